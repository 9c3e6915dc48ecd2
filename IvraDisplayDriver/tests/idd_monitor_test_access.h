// Tests make a monitor's render device fail.
#pragma once

#include "IvraDisplayDriver/IddMonitor.h"

namespace IvraDisplay {

struct IddMonitorTestAccess {
    // The next render device fails its initialisation.
    static void FailNextRenderDevice() { IddMonitor::FailNextRenderDevice(); }
};

}  // namespace IvraDisplay
