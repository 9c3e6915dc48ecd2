#include "Subsystems/IvraVideo/Viewer/Ivra_ViewerPlaneFrames.h"

#include <QAbstractPlanarVideoBuffer>

#include <cstdlib>
#include <cstring>
#include <new>

namespace Ivra::Video::Viewer {

// One picture's planes, one after another in one allocation; the rows keep the decoder's strides, so that
// each plane is copied in one piece.
class Ivra_ViewerPlaneBuffer : public QAbstractPlanarVideoBuffer {
public:
    Ivra_ViewerPlaneBuffer(std::weak_ptr<Ivra_ViewerPlaneFrames> pool, const Ivra_ViewerPlaneFrames::Layout& layout,
                           uint8_t* memory)
        : QAbstractPlanarVideoBuffer(NoHandle), m_pool(std::move(pool)), m_layout(layout), m_memory(memory) {
        size_t offset = 0;
        for (int i = 0; i < 3; ++i) {
            m_planes[i] = m_memory + offset;
            offset += size_t(layout.stride[i]) * size_t(layout.rows[i]);
        }
    }
    ~Ivra_ViewerPlaneBuffer() override { std::free(m_memory); }

    const Ivra_ViewerPlaneFrames::Layout& layout() const { return m_layout; }
    uint8_t* plane(int i) const { return m_planes[i]; }
    // Mapped as YV12 (Cr before Cb) instead of YUV420P.
    void setCrFirst(bool crFirst) { m_crFirst = crFirst; }

    MapMode mapMode() const override { return m_mode; }
    int map(MapMode mode, int* numBytes, int bytesPerLine[4], uchar* data[4]) override {
        if (mode == NotMapped) return 0;
        m_mode = mode;
        if (numBytes) *numBytes = int(m_layout.Bytes());
        for (int i = 0; i < 3; ++i) {
            const int plane = m_crFirst && i > 0 ? 3 - i : i;
            bytesPerLine[i] = m_layout.stride[plane];
            data[i] = m_planes[plane];
        }
        return 3;
    }
    void unmap() override { m_mode = NotMapped; }
    // Qt let go of the frame's last copy (on the GUI or the render thread): back to the pool, while it is there.
    void release() override {
        if (std::shared_ptr<Ivra_ViewerPlaneFrames> pool = m_pool.lock()) {
            m_mode = NotMapped;
            if (pool->Keep(this)) return;
        }
        delete this;
    }

private:
    std::weak_ptr<Ivra_ViewerPlaneFrames> m_pool;
    const Ivra_ViewerPlaneFrames::Layout m_layout;
    uint8_t* const m_memory;
    uint8_t* m_planes[3] = {};
    MapMode m_mode = NotMapped;
    bool m_crFirst = false;
};

bool Ivra_ViewerPlaneFrames::Layout::operator==(const Layout& o) const {
    for (int i = 0; i < 3; ++i) {
        if (stride[i] != o.stride[i] || rows[i] != o.rows[i]) return false;
    }
    return width == o.width && height == o.height;
}

size_t Ivra_ViewerPlaneFrames::Layout::Bytes() const {
    size_t n = 0;
    for (int i = 0; i < 3; ++i) n += size_t(stride[i]) * size_t(rows[i]);
    return n;
}

std::shared_ptr<Ivra_ViewerPlaneFrames> Ivra_ViewerPlaneFrames::Create() {
    return std::shared_ptr<Ivra_ViewerPlaneFrames>(new Ivra_ViewerPlaneFrames());
}

Ivra_ViewerPlaneFrames::~Ivra_ViewerPlaneFrames() {
    for (Ivra_ViewerPlaneBuffer* b : m_free) delete b;
}

uint64_t Ivra_ViewerPlaneFrames::BuffersMade() const {
    std::lock_guard<std::mutex> l(m_lock);
    return m_made;
}

bool Ivra_ViewerPlaneFrames::Keep(Ivra_ViewerPlaneBuffer* buffer) {
    std::lock_guard<std::mutex> l(m_lock);
    if (!(buffer->layout() == m_layout) || m_free.size() >= kKeptBuffers) return false;
    m_free.push_back(buffer);
    return true;
}

QVideoFrame Ivra_ViewerPlaneFrames::Copy(const Decoder::PicturePlanes& planes) {
    if (planes.width <= 0 || planes.height <= 0) return QVideoFrame();
    Layout layout;
    layout.width = planes.width;
    layout.height = planes.height;
    const int32_t widths[3] = {planes.width, (planes.width + 1) / 2, (planes.width + 1) / 2};
    layout.rows[0] = planes.height;
    layout.rows[1] = layout.rows[2] = (planes.height + 1) / 2;
    for (int i = 0; i < 3; ++i) {
        if (!planes.data[i] || planes.stride[i] < widths[i]) return QVideoFrame();
        layout.stride[i] = planes.stride[i];
    }
    Ivra_ViewerPlaneBuffer* buffer = nullptr;
    std::vector<Ivra_ViewerPlaneBuffer*> stale;
    {
        std::lock_guard<std::mutex> l(m_lock);
        if (!(layout == m_layout)) {
            m_layout = layout;
            stale.swap(m_free);
        } else if (!m_free.empty()) {
            buffer = m_free.back();
            m_free.pop_back();
        }
    }
    for (Ivra_ViewerPlaneBuffer* b : stale) delete b;
    if (!buffer) {
        const size_t bytes = (layout.Bytes() + 63) / 64 * 64;
        auto* memory = static_cast<uint8_t*>(std::aligned_alloc(64, bytes));
        if (!memory) return QVideoFrame();
        buffer = new Ivra_ViewerPlaneBuffer(weak_from_this(), layout, memory);
        std::lock_guard<std::mutex> l(m_lock);
        ++m_made;
    }
    for (int i = 0; i < 3; ++i) {
        // The rows but the last in one piece; of the last only its picture (the decoder's padding after it
        // need not be there).
        const size_t stride = size_t(layout.stride[i]);
        const size_t rows = size_t(layout.rows[i]);
        std::memcpy(buffer->plane(i), planes.data[i], stride * (rows - 1) + size_t(widths[i]));
    }
    // The frame owns the buffer from here: Qt hands it back through release().
    buffer->setCrFirst(planes.fullRange);
    return QVideoFrame(buffer, QSize(planes.width, planes.height),
                       planes.fullRange ? QVideoFrame::Format_YV12 : QVideoFrame::Format_YUV420P);
}

}  // namespace Ivra::Video::Viewer
