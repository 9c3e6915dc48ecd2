#include "Subsystems/IvraVideo/Ivra_CursorPipeline.h"

#include <algorithm>
#include <climits>

#include <cstring>

#include "Platform/gfx/duplication.h"
#include "Subsystems/utility/Ivra_Log.h"
#include "Subsystems/utility/Ivra_Time.h"

using Ivra::Video::CursorImage;

namespace {
const Ivra::Logger::UnitLog s_log(L"Ivra_CursorPipeline");

inline bool Bit(const uint8_t* base, int32_t pitch, int32_t row, int32_t col) {
    return (base[static_cast<size_t>(row) * pitch + col / 8] >> (7 - (col % 8))) & 1;
}
}  // namespace

namespace Ivra::Video {

bool IsCursorShapeValid(const IddCursorInfo& r) {
    if (r.width < 1 || r.width > 256 || r.height < 1 || r.pitch < 1) return false;
    int64_t rowBytes;
    if (r.shapeType == kCursorShapeMonochrome) {
        if (r.height > 512 || (r.height % 2) != 0) return false;
        rowBytes = (r.width + 7) / 8;
    } else if (r.shapeType == kCursorShapeColor || r.shapeType == kCursorShapeMaskedColor) {
        if (r.height > 256) return false;
        rowBytes = static_cast<int64_t>(r.width) * 4;
    } else {
        return false;
    }
    if (r.pitch < rowBytes) return false;
    // The last row needs only its own bytes, not a whole pitch.
    return static_cast<int64_t>(r.pitch) * (r.height - 1) + rowBytes <= static_cast<int64_t>(kCursorPixelBytes);
}

}  // namespace Ivra::Video

Ivra_CursorPipeline::Ivra_CursorPipeline(Ivra::Video::Ivra_VideoSession& session) : m_session(session) {}

Ivra_CursorPipeline::~Ivra_CursorPipeline() = default;

bool Ivra_CursorPipeline::RenderShape(const IddCursorInfo& r, const CursorImage* screen, CursorImage* out) {
    if (!out || !Ivra::Video::IsCursorShapeValid(r)) return false;
    const int32_t w = r.width;
    if (r.shapeType == kCursorShapeMonochrome) {
        const int32_t h = r.height / 2;
        out->width = w;
        out->height = h;
        out->bgra.assign(static_cast<size_t>(w) * h * 4, 0);
        const uint8_t* andMask = r.pixels;
        const uint8_t* xorMask = r.pixels + static_cast<size_t>(r.pitch) * h;
        const bool haveScreen = screen && screen->width == w && screen->height == h &&
                                screen->bgra.size() == static_cast<size_t>(w) * h * 4;
        for (int32_t i = 0; i < h; ++i) {
            for (int32_t j = 0; j < w; ++j) {
                uint8_t* p = out->bgra.data() + (static_cast<size_t>(i) * w + j) * 4;
                const bool x = Bit(xorMask, r.pitch, i, j);
                const uint8_t c = x ? 0xFF : 0x00;  // the XOR mask as opaque white or black
                if (Bit(andMask, r.pitch, i, j)) {
                    if (x) {
                        const uint8_t* s = haveScreen ? screen->bgra.data() + (static_cast<size_t>(i) * w + j) * 4 : nullptr;
                        p[0] = static_cast<uint8_t>((s ? s[0] : 0) ^ c);
                        p[1] = static_cast<uint8_t>((s ? s[1] : 0) ^ c);
                        p[2] = static_cast<uint8_t>((s ? s[2] : 0) ^ c);
                        p[3] = 0xFF;
                    }  // else transparent
                } else {
                    p[0] = p[1] = p[2] = c;
                    p[3] = 0xFF;
                }
            }
        }
        return true;
    }
    const int32_t h = r.height;
    out->width = w;
    out->height = h;
    out->bgra.resize(static_cast<size_t>(w) * h * 4);
    for (int32_t i = 0; i < h; ++i)
        std::memcpy(out->bgra.data() + static_cast<size_t>(i) * w * 4, r.pixels + static_cast<size_t>(i) * r.pitch,
                    static_cast<size_t>(w) * 4);
    if (r.shapeType == kCursorShapeMaskedColor) {
        for (size_t k = 0; k < out->bgra.size(); k += 4) {
            uint8_t* p = out->bgra.data() + k;
            if (p[3] == 0) {
                p[3] = 0xFF;
            } else if (p[3] == 0xFF) {
                p[0] ^= 0xFF;
                p[1] ^= 0xFF;
                p[2] ^= 0xFF;
                if (p[0] == 0xFF && p[1] == 0xFF && p[2] == 0xFF) p[0] = p[1] = p[2] = p[3] = 0;
            }
        }
    }
    return true;
}

CursorImage Ivra_CursorPipeline::RotateForPortrait(const CursorImage& image, int32_t hotX, int32_t hotY,
                                                   int32_t* rotatedHotX, int32_t* rotatedHotY) {
    // A quarter turn clockwise: the pixel at column c, row r goes to column (height - 1 - r), row c, the
    // same turn that maps a display point (x, y) to (display height - y, x).
    CursorImage out;
    out.width = image.height;
    out.height = image.width;
    out.bgra.assign(image.bgra.size(), 0);
    for (int32_t r = 0; r < image.height; ++r) {
        for (int32_t c = 0; c < image.width; ++c) {
            const uint8_t* s = image.bgra.data() + (static_cast<size_t>(r) * image.width + c) * 4;
            uint8_t* d = out.bgra.data() + (static_cast<size_t>(c) * out.width + (image.height - 1 - r)) * 4;
            std::memcpy(d, s, 4);
        }
    }
    if (rotatedHotX) *rotatedHotX = image.height - 1 - hotY;
    if (rotatedHotY) *rotatedHotY = hotX;
    return out;
}

CursorImage Ivra_CursorPipeline::GrabScreenUnderCursor(const IddCursorInfo& r) {
    int32_t left = 0, top = 0;
    m_session.outputOrigin(left, top);
    const int32_t w = r.width, ht = r.height / 2;
    if (m_grabber) return m_grabber(left + r.x, top + r.y, w, ht);
    CursorImage img;
    std::vector<uint8_t> px;
    if (w > 0 && ht > 0 && Platform::gfx::Succeeded(Platform::gfx::GrabDesktop(left + r.x, top + r.y,
                                                                                static_cast<uint32_t>(w),
                                                                                static_cast<uint32_t>(ht), &px))) {
        img.width = w;
        img.height = ht;
        img.bgra = std::move(px);
    }
    return img;
}

bool Ivra_CursorPipeline::ProcessCursor(const IddCursorInfo& r) {
    if (!m_session.isActiveRDPSession()) return false;
    const int64_t now = m_clock ? m_clock() : GetMonotonicTimeMs();
    bool rerender = m_shapeType == kCursorShapeMonochrome && now - m_lastMonochromeRender > m_monochromeRefreshMs;
    if (r.shapeUpdated != 0) {
        if (Ivra::Video::IsCursorShapeValid(r)) {
            m_shapeType = r.shapeType;
            rerender = true;
        } else {
            // A shape whose sizes do not fit its pixel block is dropped; the last good one stays.
            s_log.Normal("Ignoring a pointer shape of %d x %d, pitch %d, type %d", r.width, r.height, r.pitch,
                         r.shapeType);
            rerender = false;
        }
    }
    if (rerender && r.shapeType != m_shapeType) rerender = false;  // a refresh needs the monochrome shape itself
    const bool landscape = m_session.isLandscape();
    if (rerender) {
        CursorImage screen;
        if (r.shapeType == kCursorShapeMonochrome) {
            m_lastMonochromeRender = now;
            screen = GrabScreenUnderCursor(r);
        }
        CursorImage image;
        if (RenderShape(r, r.shapeType == kCursorShapeMonochrome ? &screen : nullptr, &image)) {
            m_hotSpotX = r.hotSpotX;
            m_hotSpotY = r.hotSpotY;
            if (landscape) {
                m_session.sendCursorImageUpdate(image, m_hotSpotX, m_hotSpotY);
            } else {
                int32_t hx = 0, hy = 0;
                const CursorImage turned = RotateForPortrait(image, m_hotSpotX, m_hotSpotY, &hx, &hy);
                m_session.sendCursorImageUpdate(turned, hx, hy);
            }
        }
    }
    // Positions come from the capture (and a peer's records): sums that leave the 32-bit range saturate.
    auto clamp = [](int64_t v) {
        return static_cast<int32_t>(std::min<int64_t>(std::max<int64_t>(v, INT32_MIN), INT32_MAX));
    };
    int32_t px, py;
    if (landscape) {
        px = clamp(int64_t{r.x} + m_hotSpotX);
        py = clamp(int64_t{r.y} + m_hotSpotY);
    } else {
        const int32_t height = m_session.virtualDisplayHeight();
        px = clamp(int64_t{height} - r.y - m_hotSpotY);
        py = clamp(int64_t{r.x} + m_hotSpotX);
    }
    return m_session.updateCursorScale(px, py, r.visible != 0);
}
