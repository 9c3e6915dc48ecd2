// The mirror source of a virtual monitor's session: while the session mirrors the desktop, its video
// pipeline takes the images of the primary real monitor instead of the virtual monitor's (which is
// unplugged meanwhile). It follows the primary monitor when it changes size, moves, or another monitor
// becomes primary. One thread uses an object.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "Platform/gfx/duplication.h"
#include "Platform/gfx/gfx.h"

namespace Ivra::Video {

class Ivra_EncoderPipeline;

// The index among the desktop's outputs (Platform::gfx::EnumOutputs) of the primary real monitor; -1
// without a desktop.
int32_t PrimaryOutputIndex(Platform::gfx::OutputDesc* desc = nullptr);

class Ivra_PrimaryMirror {
public:
    // A still desktop is encoded again after this many empty waits.
    Ivra_PrimaryMirror(Ivra_EncoderPipeline* pipeline, uint32_t retransmitCount);
    ~Ivra_PrimaryMirror();
    Ivra_PrimaryMirror(const Ivra_PrimaryMirror&) = delete;
    Ivra_PrimaryMirror& operator=(const Ivra_PrimaryMirror&) = delete;

    // Waits up to waitMs for a new image of the primary monitor and hands it to the pipeline. False when the
    // primary monitor cannot be duplicated now (the owner pauses before the next step).
    bool Step(uint32_t waitMs);
    // The rectangle of the monitor being mirrored (empty before the first successful step).
    Platform::gfx::Rect MirroredRect() const { return m_desc.DesktopCoordinates; }

private:
    bool Open();

    Ivra_EncoderPipeline* m_pipeline;
    uint32_t m_retransmitCount;
    uint32_t m_timeouts = 0;
    bool m_configured = false;
    uint32_t m_width = 0, m_height = 0;
    std::unique_ptr<Platform::gfx::OutputDuplication> m_duplication;
    Platform::gfx::OutputDesc m_desc;
    Platform::gfx::DevicePtr m_device;
    Platform::gfx::DeviceContextPtr m_context;
};

}  // namespace Ivra::Video
