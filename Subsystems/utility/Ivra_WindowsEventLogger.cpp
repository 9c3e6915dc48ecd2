#include "Subsystems/utility/Ivra_WindowsEventLogger.h"

#include "Platform/text/utf.h"
#include "Subsystems/utility/Ivra_Log.h"

namespace Ivra::Logger {

namespace {
const UnitLog s_log{L"Ivra_WindowsEventLogger"};

std::string Narrow(const std::wstring& w) { return Platform::text::ToUtf8Lenient(w); }
}  // namespace

Ivra_WindowsEventLogger::Ivra_WindowsEventLogger() : m_sourceName(L"IvraDisplay") {}

Ivra_WindowsEventLogger::~Ivra_WindowsEventLogger() = default;

bool Ivra_WindowsEventLogger::Open() {
    int error = 0;
    m_eventSource = Platform::eventlog::Source::Register(Narrow(m_sourceName), &error);
    if (!m_eventSource) {
        s_log.Normal(L"Failed to open event log for source %ls Error = %d", m_sourceName.c_str(), error);
        return false;
    }
    return true;
}

bool Ivra_WindowsEventLogger::WriteEvent(int kind, const std::wstring& text) {
    if (!m_eventSource) {
        s_log.Normal(L"Event log handle is not initialized!");
        return false;
    }
    uint32_t eventId = 0;
    uint16_t eventType = 0;
    GetEventIdAndType(kind, &eventId, &eventType);
    int error = 0;
    if (!m_eventSource->Report(eventType, 0, eventId, Narrow(text), &error)) {
        s_log.Normal(L"Failed to write event to event log. Error = %d", error);
        return false;
    }
    return true;
}

uint16_t Ivra_WindowsEventLogger::GetEventIdAndType(int kind, uint32_t* eventId, uint16_t* eventType) {
    uint32_t id;
    uint16_t type;
    switch (kind) {
    case 0: id = 0xC0020001u; type = Platform::eventlog::kTypeError; break;
    case 1: id = 0x80020002u; type = Platform::eventlog::kTypeWarning; break;
    case 3: id = 0x80020004u; type = Platform::eventlog::kTypeWarning; break;
    case 4: id = 0x40020005u; type = Platform::eventlog::kTypeInformation; break;
    default: id = 0x40020003u; type = Platform::eventlog::kTypeInformation; break;
    }
    if (eventId) *eventId = id;
    if (eventType) *eventType = type;
    return type;
}

}  // namespace Ivra::Logger
