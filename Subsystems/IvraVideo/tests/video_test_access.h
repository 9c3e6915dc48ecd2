// Tests reach into the virtual-monitor objects here: shorter pauses, their own clocks and pipelines. Each struct is the one friend its class declares.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>

#include "Subsystems/IvraVideo/IvraDisplayController.h"
#include "Subsystems/IvraVideo/Ivra_DXGISharedSurface.h"
#include "Subsystems/IvraVideo/Ivra_DisplayDriverInstance.h"
#include "Subsystems/IvraVideo/Ivra_DisplayDriverInterface.h"

struct IvraDisplayControllerTestAccess {
    // The controller's pauses (2000, 1000, 500 and 100 ms) scaled by this factor in percent.
    static void SetPauseScale(uint32_t percent) { IvraDisplayController::s_pauseScale.store(percent); }
    static void CheckAndEnable(IvraDisplayController& controller) { controller.checkAndEnableIvraDisplayMonitor(); }
};

namespace Ivra::Video {

struct Ivra_DisplayDriverInterfaceTestAccess {
    // The pauses of the image loop (250, 100 and 500 ms) scaled by this factor in percent.
    static void SetPauseScale(uint32_t percent) { Ivra_DisplayDriverInterface::s_pauseScale.store(percent); }
};

struct Ivra_DisplayDriverInstanceTestAccess {
    using PipelineFactory = Ivra_DisplayDriverInstance::PipelineFactory;
    // The pipelines of the next runs; an empty factory gives the real ones back.
    static void SetPipelineFactory(PipelineFactory factory) {
        Ivra_DisplayDriverInstance::SetPipelineFactory(std::move(factory));
    }
};

struct Ivra_DXGISharedSurfaceTestAccess {
    // The limiter's clock; null gives the steady clock back.
    static void SetClock(int64_t (*nowMs)()) { Ivra_DXGISharedSurface::SetClock(nowMs); }
};

}  // namespace Ivra::Video
