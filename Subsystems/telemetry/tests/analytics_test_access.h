// Tests make the reporter's process-wide state as it is at the process's start.
#pragma once

#include "Subsystems/telemetry/Ivra_MixPanelAnalytics.h"

namespace Ivra::Analytics {

struct MixPanelAnalyticsTestAccess {
    // The next display-driver status is sent whatever its value.
    static void OweFirstDisplayDriverReport() { Ivra_MixPanelAnalytics::OweFirstDisplayDriverReport(); }
};

}  // namespace Ivra::Analytics
