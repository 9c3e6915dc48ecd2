// Tests look into the video pipeline, the cursor pipeline and the capturer: the encoder in use, the
// clocks, the process-wide state, the registry of capturers.
#pragma once

#include <functional>

#include "Subsystems/IvraVideo/Ivra_CursorPipeline.h"
#include "Subsystems/IvraVideo/Ivra_DuplicateDesktop.h"
#include "Subsystems/IvraVideo/Ivra_VideoPipeline.h"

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
