// Video frames that carry a decoder's 4:2:0 planes to the OpenGL scene graph's video output, which uploads
// each plane as a texture and converts the colours in its shader. Their memory comes from a small pool: a
// frame's buffer goes back to it when Qt lets go of the frame's last copy (on the GUI thread or on the scene
// graph's render thread, whichever drew it last), and the next picture of the same layout is copied into
// it, so a steady stream allocates no picture-sized memory per frame. Frames may outlive the pool: their
// buffers are then freed when Qt lets go of them.
#pragma once

#include <QVideoFrame>

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "Subsystems/IvraVideo/Decoder/Ivra_VideoDecoder.h"

namespace Ivra::Video::Viewer {

class Ivra_ViewerPlaneBuffer;

class Ivra_ViewerPlaneFrames : public std::enable_shared_from_this<Ivra_ViewerPlaneFrames> {
public:
    // Buffers kept for reuse: the frame the window shows, the one its render thread may still draw, the
    // one waiting for the window and the one being filled.
    static constexpr size_t kKeptBuffers = 4;

    // Made only as a shared object (the buffers find their way back through it).
    static std::shared_ptr<Ivra_ViewerPlaneFrames> Create();
    ~Ivra_ViewerPlaneFrames();
    Ivra_ViewerPlaneFrames(const Ivra_ViewerPlaneFrames&) = delete;
    Ivra_ViewerPlaneFrames& operator=(const Ivra_ViewerPlaneFrames&) = delete;

    // A frame of the planes' size holding a copy of them; an invalid frame for planes it cannot hold. The
    // video output keeps the colour space its drawing started with for as long as the frames' pixel format
    // stays the same, so the range is told by the format: YUV420P for the video range, YV12 (the same
    // planes, Cr mapped before Cb) for the full range.
    QVideoFrame Copy(const Decoder::PicturePlanes& planes);
    // Picture-sized buffers allocated so far.
    uint64_t BuffersMade() const;

    struct Layout {
        int32_t width = 0, height = 0;
        int32_t stride[3] = {};
        int32_t rows[3] = {};
        bool operator==(const Layout& o) const;
        size_t Bytes() const;
    };

private:
    friend class Ivra_ViewerPlaneBuffer;
    Ivra_ViewerPlaneFrames() = default;
    // Takes a buffer Qt let go of; false: the caller frees it (another layout, or enough kept).
    bool Keep(Ivra_ViewerPlaneBuffer* buffer);

    mutable std::mutex m_lock;
    Layout m_layout;  // of the newest picture: buffers of another are freed
    std::vector<Ivra_ViewerPlaneBuffer*> m_free;
    uint64_t m_made = 0;
};

}  // namespace Ivra::Video::Viewer
