// Tests read the clock offset of a frame-statistics record and empty the process's record between cases.
#pragma once

#include "Subsystems/protocol/Ivra_RDPFrameStats.h"

namespace Ivra::Protocol::RDS {

struct RDPFrameStatsTestAccess {
    static int64_t ClockOffset(Ivra_RDPFrameStats& stats = Ivra_RDPFrameStats::Process()) {
        return stats.ClockOffset();
    }
    static void Reset(Ivra_RDPFrameStats& stats = Ivra_RDPFrameStats::Process()) { stats.Reset(); }
};

}  // namespace Ivra::Protocol::RDS
