// Tests read the trace text that goes to the debugger output.
#pragma once

#include "Platform/debugout/debugout.h"

#include <functional>
#include <string_view>

namespace Platform::debugout {

struct DebugOutTestAccess {
    // Sends the text to the sink in place of its destination (an empty function restores the default).
    static void SetSink(std::function<void(std::string_view)> sink) { Destination::Replace(std::move(sink)); }
};

}  // namespace Platform::debugout
