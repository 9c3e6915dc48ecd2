// Writes a few events of the remote-desktop session manager to the application event log.
#pragma once

#include "Platform/eventlog/eventlog.h"

#include <cstdint>
#include <memory>
#include <string>

namespace Ivra::Logger {

class Ivra_WindowsEventLogger {
public:
    Ivra_WindowsEventLogger();
    virtual ~Ivra_WindowsEventLogger();

    virtual bool Open();
    // Kinds: 0 error, 1 and 3 warnings, 4 information, 2 and any other value information.
    virtual bool WriteEvent(int kind, const std::wstring& text);
    virtual uint16_t GetEventIdAndType(int kind, uint32_t* eventId, uint16_t* eventType);

private:
    std::unique_ptr<Platform::eventlog::Source> m_eventSource;
    std::wstring m_sourceName;
};

}  // namespace Ivra::Logger
