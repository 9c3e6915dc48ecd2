// The mirror source of a virtual monitor's session: while the session mirrors the desktop, its video
// pipeline takes the images of the primary real monitor instead of the virtual monitor's (which is
// unplugged meanwhile). The images and the pointer come from the desktop capturer of that monitor, so the
// pointer goes to the cursor pipeline as records relative to the mirrored monitor, or is drawn into the
// frames, exactly as for desktop capture. It follows the primary monitor when it changes size, moves, or
// another monitor becomes primary. One thread uses an object.
#pragma once

#include <cstdint>
#include <memory>

#include "Platform/gfx/duplication.h"
#include "Platform/gfx/gfx.h"

namespace Ivra::Video {

class Ivra_EncoderPipeline;
class Ivra_ICursorPipeline;
class Ivra_DuplicateDesktop;

// The index among the desktop's outputs (Platform::gfx::EnumOutputs) of the primary real monitor; -1
// without a desktop.
int32_t PrimaryOutputIndex(Platform::gfx::OutputDesc* desc = nullptr);

class Ivra_PrimaryMirror {
public:
    // The pipelines stay the caller's; the cursor pipeline may be null.
    Ivra_PrimaryMirror(Ivra_EncoderPipeline* pipeline, Ivra_ICursorPipeline* cursorPipeline);
    ~Ivra_PrimaryMirror();
    Ivra_PrimaryMirror(const Ivra_PrimaryMirror&) = delete;
    Ivra_PrimaryMirror& operator=(const Ivra_PrimaryMirror&) = delete;

    // Waits (up to half a second) for a new image or pointer change of the primary monitor and hands it on;
    // the pointer is drawn into the frames when drawPointer, else sent as cursor records. False when the
    // primary monitor cannot be duplicated now (the owner pauses before the next step).
    bool Step(bool drawPointer);
    // The rectangle of the monitor being mirrored (empty before the first successful step).
    Platform::gfx::Rect MirroredRect() const { return m_rect; }

private:
    bool Open();

    Ivra_EncoderPipeline* m_pipeline;
    Ivra_ICursorPipeline* m_cursorPipeline;
    std::unique_ptr<Ivra_DuplicateDesktop> m_capture;
    Platform::gfx::Rect m_rect{};
    bool m_drawPointer = false;
};

}  // namespace Ivra::Video
