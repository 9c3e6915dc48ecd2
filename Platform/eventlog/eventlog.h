// The application event log, written to syslog(3).
//
// An event source is opened by name; each event carries a type (1 error, 2 warning, 4 information),
// an identifier and one insertion string, and becomes one syslog line
// "<source>[<identifier in hex>]: <text>" at the matching priority under the LOG_USER facility.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace Platform::eventlog {

constexpr uint16_t kTypeError = 1;
constexpr uint16_t kTypeWarning = 2;
constexpr uint16_t kTypeInformation = 4;

struct Event {
    std::string source;
    uint16_t type = 0;
    uint16_t category = 0;
    uint32_t identifier = 0;
    std::string text;  // UTF-8
};

class Source {
public:
    // Opens a source; null with *error set (87 for an empty name) on failure.
    static std::unique_ptr<Source> Register(const std::string& name, int* error = nullptr);
    ~Source();

    // Reports one event; false with *error set when it could not be written.
    bool Report(uint16_t type, uint16_t category, uint32_t identifier, const std::string& text,
                int* error = nullptr) const;

    const std::string& Name() const { return m_name; }

private:
    explicit Source(std::string name) : m_name(std::move(name)) {}
    std::string m_name;
};

// Where events go: syslog, unless the test access (tests/eventlog_test_access.h) sends them elsewhere.
class Destination {
    friend struct EventLogTestAccess;
    static void Replace(std::function<void(const Event&)> sink);  // an empty function restores syslog
};

}  // namespace Platform::eventlog
