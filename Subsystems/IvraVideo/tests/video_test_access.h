// Tests reach into the video objects here: the virtual-monitor objects' pauses, clocks and pipelines, the
// video pipeline's encoder and process-wide state, the cursor pipeline and the registry of capturers. Each
// struct is the one friend its class declares.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>

#include "Subsystems/IvraVideo/IvraDisplayController.h"
#include "Subsystems/IvraVideo/Ivra_CursorPipeline.h"
#include "Subsystems/IvraVideo/Ivra_DXGISharedSurface.h"
#include "Subsystems/IvraVideo/Ivra_DisplayDriverInstance.h"
#include "Subsystems/IvraVideo/Ivra_DisplayDriverInterface.h"
#include "Subsystems/IvraVideo/Ivra_DuplicateDesktop.h"
#include "Subsystems/IvraVideo/Ivra_VideoPipeline.h"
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

struct Ivra_VideoPipelineTestAccess {
    // The encoder in use (owned by the pipeline).
    static Ivra::Video::Encoder::Ivra_VideoEncoder* Encoder(Ivra_VideoPipeline& p) { return p.m_encoder.get(); }
    // The clocks of every pipeline of the process (the system's when empty).
    static void SetClocks(Ivra::Video::Ivra_PipelineClocks clocks) { Ivra_VideoPipeline::SetClocks(std::move(clocks)); }
    // Forgets the failure line and the colour-processor dialog already shown.
    static void ResetProcessState() { Ivra_VideoPipeline::ResetProcessState(); }
};

struct Ivra_CursorPipelineTestAccess {
    // The clock of the monochrome refresh.
    static void SetClock(Ivra_CursorPipeline& p, std::function<int64_t()> clock) { p.m_clock = std::move(clock); }
    // What grabs the screen under the pointer.
    static void SetScreenGrabber(Ivra_CursorPipeline& p,
                                 std::function<Ivra::Video::CursorImage(int32_t x, int32_t y, int32_t w, int32_t h)> g) {
        p.m_grabber = std::move(g);
    }
};

namespace Ivra::Video {
struct Ivra_DuplicateDesktopTestAccess {
    static size_t RegistrySize() { return Ivra_DuplicateDesktop::RegistrySize(); }
    // Every capturer reports protected content (the X server never masks any).
    static void SetProtectedContentEverywhere(bool on) { Ivra_DuplicateDesktop::SetProtectedContentEverywhere(on); }
};
}  // namespace Ivra::Video
