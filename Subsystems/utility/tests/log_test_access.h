// Tests shrink the log's size check to see it work.
#pragma once

#include "Subsystems/utility/Ivra_Log.h"

#include <cstdint>

namespace Ivra::Logger {

struct LogTestAccess {
    // Past limitBytes the file keeps its last keepBytes, looking at most every intervalMs.
    static void SetSizeCheck(uint64_t limitBytes, uint64_t keepBytes, uint32_t intervalMs) {
        LogSizeCheck::Set(limitBytes, keepBytes, intervalMs);
    }
};

}  // namespace Ivra::Logger
