#include "Platform/eventlog/eventlog.h"

#include <mutex>
#include <syslog.h>

namespace Platform::eventlog {

namespace {
std::mutex g_mutex;
std::function<void(const Event&)> g_sink;
}  // namespace

void Destination::Replace(std::function<void(const Event&)> sink) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_sink = std::move(sink);
}

std::unique_ptr<Source> Source::Register(const std::string& name, int* error) {
    if (name.empty()) {
        if (error) *error = 87;
        return nullptr;
    }
    if (error) *error = 0;
    return std::unique_ptr<Source>(new Source(name));
}

Source::~Source() = default;

bool Source::Report(uint16_t type, uint16_t category, uint32_t identifier, const std::string& text,
                    int* error) const {
    if (type != kTypeError && type != kTypeWarning && type != kTypeInformation) {
        if (error) *error = 87;
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (g_sink) {
            g_sink(Event{m_name, type, category, identifier, text});
            if (error) *error = 0;
            return true;
        }
    }
    const int prio = type == kTypeError ? LOG_ERR : type == kTypeWarning ? LOG_WARNING : LOG_INFO;
    // syslog(3) with an explicit facility and the source in the text: openlog() state is process-wide
    // and must not be taken from other users of syslog in the process.
    syslog(LOG_USER | prio, "%s[%08X]: %s", m_name.c_str(), identifier, text.c_str());
    if (error) *error = 0;
    return true;
}

}  // namespace Platform::eventlog
