// Tests drive the manager's clock and waits, and where it probes the default route.
#pragma once

#include "Subsystems/web/IvraWebManager.h"

#include <cstdint>
#include <functional>
#include <string>

struct IvraWebManagerTestAccess {
    // The web clock (monotonic ms), before any use.
    static void SetClock(IvraWebManager& manager, std::function<int64_t()> clock) {
        manager.SetClock(std::move(clock));
    }
    // The sync thread's first wait and its step, before it starts.
    static void SetSyncIntervals(IvraWebManager& manager, int64_t firstDelayMs, int64_t stepMs) {
        manager.SetSyncIntervals(firstDelayMs, stepMs);
    }
    // The address whose route names the default-route address (a loopback address in tests).
    static void SetDefaultRouteProbe(IvraWebManager& manager, const std::string& probeAddress) {
        manager.SetDefaultRouteProbe(probeAddress);
    }
};
