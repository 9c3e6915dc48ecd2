// Tests read the events that would go to syslog.
#pragma once

#include "Platform/eventlog/eventlog.h"

#include <functional>

namespace Platform::eventlog {

struct EventLogTestAccess {
    // Sends events to the sink in place of syslog (an empty function restores syslog).
    static void SetSink(std::function<void(const Event&)> sink) { Destination::Replace(std::move(sink)); }
};

}  // namespace Platform::eventlog
