// Duplication of one monitor of a GNOME Wayland session, through the compositor's screen-cast service.
//
// Image: a screen-cast session records the monitor (RecordMonitor) with the pointer as metadata; its
// PipeWire stream's pictures are copied, only the rectangles the stream marks as changed, into the one
// texture handed out. Changes: the compositor sends a picture only when the monitor changed, so a still
// screen costs nothing. Pointer: the stream's cursor metadata (position, hot spot, shape). Layout: the
// monitor list of DisplayConfig, looked at twice a second; a monitor that moved, changed size or went
// away, a stream that ended or a session the compositor closed end the duplication with
// DXGI_ERROR_ACCESS_LOST.
#include "Platform/gfx/duplication.h"
#include "Platform/gfx/duplication_backends.h"
#include "Platform/gfx/pointer_image.h"
#include "Platform/mutter/mutter.h"
#include "Platform/mutter/pwstream.h"

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace Platform::gfx {
namespace {

int64_t NowNs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

std::wstring Widen(const std::string& s) {
    std::wstring w;
    for (unsigned char c : s) w.push_back(c);
    return w;
}

Rect RectOf(const mutter::Monitor& m) { return Rect{m.x, m.y, m.x + m.width, m.y + m.height}; }

void FillDesc(const mutter::Monitor& m, const Rect& rect, OutputDesc* desc) {
    *desc = OutputDesc{};
    desc->DeviceName = Widen(m.connector);
    desc->DesktopCoordinates = rect;
    desc->AttachedToDesktop = true;
    // The compositor's pictures are upright already.
    desc->Rotation = ModeRotation::Identity;
}

class MutterDuplication final : public OutputDuplication {
public:
    HRESULT Open(uint32_t index) {
        std::vector<mutter::Monitor> monitors;
        if (!mutter::ListMonitors(&monitors)) return DXGI_ERROR_UNSUPPORTED;
        if (index >= monitors.size()) return DXGI_ERROR_NOT_FOUND;
        m_index = index;
        m_monitor = monitors[index];
        std::string error;
        m_session = mutter::Session::Create(false, &error);
        if (!m_session) {
            std::fprintf(stderr, "ivra: no screen cast of the compositor: %s\n", error.c_str());
            return DXGI_ERROR_UNSUPPORTED;
        }
        const int stream = m_session->RecordMonitor(m_monitor.connector, mutter::kCursorMetadata);
        if (stream < 0 || !m_session->Start()) {
            std::fprintf(stderr, "ivra: the compositor does not record %s: %s\n", m_monitor.connector.c_str(),
                         m_session->LastError().c_str());
            return DXGI_ERROR_UNSUPPORTED;
        }
        m_stream = mutter::PipeWireStream::Open(m_session->NodeId(stream), 0, 0, &error);
        if (!m_stream) {
            std::fprintf(stderr, "ivra: no PipeWire stream of %s: %s\n", m_monitor.connector.c_str(), error.c_str());
            return DXGI_ERROR_UNSUPPORTED;
        }
        // The picture's size comes with the stream's format; the texture is made for it.
        uint32_t w = 0, h = 0;
        const int64_t deadline = NowNs() + 5000000000LL;
        while ((w == 0 || h == 0) && NowNs() < deadline && !m_stream->Lost()) {
            m_stream->WaitForChange(50);
            m_stream->Size(&w, &h);
        }
        if (w == 0 || h == 0) {
            std::fprintf(stderr, "ivra: the stream of %s gave no format\n", m_monitor.connector.c_str());
            return DXGI_ERROR_UNSUPPORTED;
        }
        m_rect = RectOf(m_monitor);
        // A scaled monitor has more pixels than desktop units: the output is its pictures' size.
        m_rect.right = m_rect.left + static_cast<int32_t>(w);
        m_rect.bottom = m_rect.top + static_cast<int32_t>(h);
        Texture2DDesc td;
        td.Width = w;
        td.Height = h;
        td.Format = TextureFormat::B8G8R8A8_UNORM;
        td.BindFlags = BIND_SHADER_RESOURCE | BIND_RENDER_TARGET;
        const uint32_t pitch = RowPitchFor(TextureFormat::B8G8R8A8_UNORM, w);
        m_texture = std::make_shared<Texture2D>(td, pitch, static_cast<size_t>(pitch) * h);
        if (!m_texture->Bits()) return E_OUTOFMEMORY;
        std::memset(m_texture->Bits(), 0, m_texture->SizeBytes());
        m_lastLayoutCheck = NowNs();
        return S_OK;
    }

    HRESULT AcquireNextFrame(uint32_t timeoutMs, FrameInfo* info, Texture2DPtr* image) override {
        if (!info || !image) return E_INVALIDARG;
        *info = FrameInfo{};
        image->reset();
        m_dirty.clear();
        const int64_t deadline = NowNs() + static_cast<int64_t>(timeoutMs) * 1000000;
        for (;;) {
            const int64_t now = NowNs();
            if (m_session->Closed() || m_stream->Lost()) return DXGI_ERROR_ACCESS_LOST;
            if (now - m_lastLayoutCheck > 500000000) {
                m_lastLayoutCheck = now;
                if (LayoutChanged()) return DXGI_ERROR_ACCESS_LOST;
            }
            const int64_t left = deadline - now;
            const uint32_t wait = left <= 0 ? 0u : static_cast<uint32_t>(std::min<int64_t>((left + 999999) / 1000000, 100));
            const mutter::PipeWireStream::Wait w = m_stream->WaitForChange(wait);
            if (w == mutter::PipeWireStream::Wait::Lost) return DXGI_ERROR_ACCESS_LOST;
            if (w == mutter::PipeWireStream::Wait::Changed) {
                std::vector<mutter::Area> areas;
                bool resized = false;
                const bool picture = m_stream->TakePicture(m_texture->Bits(), m_texture->RowPitch(), m_texture->Desc().Width,
                                                           m_texture->Desc().Height, &areas, &resized);
                if (resized) return DXGI_ERROR_ACCESS_LOST;
                const bool pointerChanged = TakePointer(info);
                if (picture) {
                    for (const mutter::Area& a : areas) m_dirty.push_back(Rect{a.x, a.y, a.x + a.width, a.y + a.height});
                    info->LastPresentTime = NowNs();
                    info->AccumulatedFrames = 1;
                    info->TotalMetadataBufferSize = static_cast<uint32_t>(m_dirty.size() * sizeof(Rect));
                    *image = m_texture;
                }
                if (pointerChanged) info->LastMouseUpdateTime = NowNs();
                info->Pointer = m_pointer;
                if (picture || pointerChanged) return S_OK;
            }
            if (NowNs() >= deadline) return DXGI_ERROR_WAIT_TIMEOUT;
        }
    }

    HRESULT ReleaseFrame() override { return S_OK; }

    HRESULT GetFrameDirtyRects(std::vector<Rect>* rects) override {
        if (!rects) return E_INVALIDARG;
        *rects = m_dirty;
        return S_OK;
    }

    HRESULT GetFramePointerShape(uint32_t bufferSize, void* buffer, uint32_t* required, PointerShapeInfo* info) override {
        return m_cursor.CopyShape(bufferSize, buffer, required, info);
    }

    HRESULT DrawPointer(const Texture2DPtr& target) override { return m_cursor.Draw(target, m_pointer); }

    void GetDesc(OutputDesc* desc) const override { FillDesc(m_monitor, m_rect, desc); }

    // The first picture, whole (for a one-time grab); false when none came in time.
    bool FirstPicture(uint32_t timeoutMs) {
        const int64_t deadline = NowNs() + static_cast<int64_t>(timeoutMs) * 1000000;
        while (NowNs() < deadline) {
            FrameInfo info;
            Texture2DPtr image;
            const HRESULT hr = AcquireNextFrame(100, &info, &image);
            if (Failed(hr) && hr != DXGI_ERROR_WAIT_TIMEOUT) return false;
            if (image) return true;
        }
        return false;
    }
    const Texture2DPtr& Picture() const { return m_texture; }
    const Rect& Area() const { return m_rect; }

private:
    bool LayoutChanged() {
        std::vector<mutter::Monitor> monitors;
        if (!mutter::ListMonitors(&monitors)) return true;
        return m_index >= monitors.size() || monitors[m_index].connector != m_monitor.connector ||
               RectOf(monitors[m_index]) != RectOf(m_monitor);
    }

    // True when the pointer moved, changed its shape, or came or went.
    bool TakePointer(FrameInfo* info) {
        const uint64_t known = m_pointerState.shapeSerial;
        if (!m_stream->TakePointer(&m_pointerState, known)) return false;
        const mutter::PointerState& p = m_pointerState;
        if (p.shapeSerial != known) {
            m_cursor.SetPremultiplied(p.width, p.height, p.hotX, p.hotY, p.bgra.data());
            info->PointerShapeBufferSize = p.width * p.height * 4;
        }
        const int32_t w = static_cast<int32_t>(m_texture->Desc().Width), h = static_cast<int32_t>(m_texture->Desc().Height);
        const bool inside = p.visible && p.x >= 0 && p.y >= 0 && p.x < w && p.y < h;
        m_pointer.x = p.x - m_cursor.hotX;
        m_pointer.y = p.y - m_cursor.hotY;
        m_pointer.Visible = inside && m_cursor.width > 0 ? 1u : 0u;
        return true;
    }

    uint32_t m_index = 0;
    mutter::Monitor m_monitor;
    Rect m_rect;
    std::unique_ptr<mutter::Session> m_session;
    std::unique_ptr<mutter::PipeWireStream> m_stream;
    Texture2DPtr m_texture;
    std::vector<Rect> m_dirty;
    mutter::PointerState m_pointerState;
    PointerImage m_cursor;
    PointerPosition m_pointer;
    int64_t m_lastLayoutCheck = 0;
};

bool Intersect(const Rect& a, const Rect& b, Rect* out) {
    Rect r{std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right), std::min(a.bottom, b.bottom)};
    if (r.left >= r.right || r.top >= r.bottom) return false;
    *out = r;
    return true;
}

}  // namespace

HRESULT MutterEnumOutputs(uint32_t index, OutputDesc* desc) {
    std::vector<mutter::Monitor> monitors;
    if (!mutter::ListMonitors(&monitors)) return DXGI_ERROR_UNSUPPORTED;
    if (index >= monitors.size()) return DXGI_ERROR_NOT_FOUND;
    const mutter::Monitor& m = monitors[index];
    // The output's size is its pictures' (the mode's pixels), as the duplication delivers them.
    Rect rect = RectOf(m);
    rect.right = rect.left + static_cast<int32_t>(m.width * m.scale + 0.5);
    rect.bottom = rect.top + static_cast<int32_t>(m.height * m.scale + 0.5);
    FillDesc(m, rect, desc);
    return S_OK;
}

HRESULT MutterDuplicateOutput(uint32_t index, std::unique_ptr<OutputDuplication>* out) {
    auto dup = std::make_unique<MutterDuplication>();
    const HRESULT hr = dup->Open(index);
    if (Failed(hr)) return hr;
    *out = std::move(dup);
    return S_OK;
}

HRESULT MutterGrabDesktop(int32_t x, int32_t y, uint32_t width, uint32_t height, std::vector<uint8_t>* bgra) {
    std::vector<mutter::Monitor> monitors;
    if (!mutter::ListMonitors(&monitors)) return DXGI_ERROR_UNSUPPORTED;
    const Rect want{x, y, x + static_cast<int32_t>(width), y + static_cast<int32_t>(height)};
    // Each monitor under the area gives its part from a short recording of its own.
    for (uint32_t i = 0; i < monitors.size(); ++i) {
        Rect part;
        if (!Intersect(want, RectOf(monitors[i]), &part)) continue;
        MutterDuplication dup;
        if (Failed(dup.Open(i)) || !dup.FirstPicture(3000)) return E_FAIL;
        const Rect& area = dup.Area();
        if (!Intersect(part, area, &part)) continue;
        const Texture2DPtr& pic = dup.Picture();
        for (int32_t row = part.top; row < part.bottom; ++row) {
            const uint8_t* src = pic->Bits() + static_cast<size_t>(row - area.top) * pic->RowPitch() +
                                 static_cast<size_t>(part.left - area.left) * 4;
            uint8_t* dst = bgra->data() + (static_cast<size_t>(row - y) * width + static_cast<size_t>(part.left - x)) * 4;
            for (int32_t col = part.left; col < part.right; ++col, src += 4, dst += 4) {
                dst[0] = src[0];
                dst[1] = src[1];
                dst[2] = src[2];
            }
        }
    }
    return S_OK;
}

}  // namespace Platform::gfx
