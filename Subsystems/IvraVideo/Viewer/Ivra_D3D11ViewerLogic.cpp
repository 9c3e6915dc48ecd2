#include "Subsystems/IvraVideo/Viewer/Ivra_D3D11ViewerLogic.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "Subsystems/IvraVideo/Viewer/Ivra_ViewerInputMapping.h"

namespace Ivra::Video::Viewer {

void D3DInitialClientSize(int32_t sw, int32_t sh, int32_t& w, int32_t& h) {
    w = sw;
    h = sh;
    if (sw <= 0 || sh <= 0) {
        w = 1280;
        h = 720;
        return;
    }
    // Only a stream larger than 1280 x 720 both ways is scaled (1024 x 768 opens at its own size).
    if (sw <= 1280 || sh <= 720) return;
    const double k = std::min(1280.0 / sw, 720.0 / sh);
    w = static_cast<int32_t>(sw * k);
    h = static_cast<int32_t>(sh * k);
}

size_t D3DCopyFrame(const uint8_t* src, size_t length, int32_t vw, int32_t vh, uint8_t* dst, size_t pitch,
                    int32_t rows) {
    if (!src || !dst || vw <= 0 || vh <= 0 || rows <= 0) return 0;
    const size_t row = static_cast<size_t>(vw) * 4;
    if (pitch < row) return 0;
    const size_t total = std::min(length, row * static_cast<size_t>(vh));
    size_t copied = 0;
    for (int32_t y = 0; y < std::min(vh, rows) && copied < total; ++y) {
        const size_t n = std::min(row, total - copied);
        std::memcpy(dst + static_cast<size_t>(y) * pitch, src + copied, n);
        copied += n;
    }
    return copied;
}

void D3DPenAngles(double tx, double ty, double& azimuth, double& altitude) {
    constexpr double kPi = 3.14159265358979323846;
    const double a = tx * kPi / 180.0, b = ty * kPi / 180.0;
    if (tx == 0) {
        azimuth = 0;
    } else {
        azimuth = kPi / 2 - std::atan2(std::cos(a) * std::sin(b), std::sin(a) * std::cos(b));
        while (azimuth < 0) azimuth += 2 * kPi;
        while (azimuth >= 2 * kPi) azimuth -= 2 * kPi;
    }
    altitude = kPi / 2 - std::acos(std::cos(a) * std::cos(b));
}

double D3DPenPressure(uint32_t pressure, bool penFeatures) {
    if (!penFeatures) return 0.5;
    return std::min(pressure, 1024u) / 1024.0 / 2.0;
}

void PointerTrail::Add(const TrailPoint& p) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (p.pressure < 0.0001) m_points.clear();
    if (!m_points.empty()) {
        const TrailPoint& l = m_points.back();
        if (l.x == p.x && l.y == p.y && l.pressure == p.pressure && l.azimuth == p.azimuth && l.altitude == p.altitude) {
            return;
        }
    }
    m_points.push_back(p);
    while (m_points.size() > kMaxPoints ||
           (m_points.size() > 1 && m_points.back().timeMs - m_points.front().timeMs > kMaxAgeMs)) {
        m_points.pop_front();
    }
}

void PointerTrail::Clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_points.clear();
}

std::deque<TrailPoint> PointerTrail::PointsToDraw(uint64_t now) {
    std::lock_guard<std::mutex> lock(m_mutex);
    while (!m_points.empty() && now > m_points.front().timeMs && now - m_points.front().timeMs > kMaxAgeMs) {
        m_points.pop_front();
    }
    return m_points;
}

size_t PointerTrail::Size() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_points.size();
}

void D3DKeepAspectWhileSizing(DragRect& r, int edge, double aspect, int32_t bw, int32_t bh) {
    if (aspect <= 0) return;
    const int32_t cw = (r.right - r.left) - bw, ch = (r.bottom - r.top) - bh;
    switch (edge) {
    case 1:
    case 2: {  // width dragged: the height follows, centred
        const int32_t nh = static_cast<int32_t>(cw / aspect) + bh;
        const int32_t mid = (r.top + r.bottom) / 2;
        r.top = mid - nh / 2;
        r.bottom = r.top + nh;
        break;
    }
    case 3:
    case 6: {  // height dragged: the width follows, centred
        const int32_t nw = static_cast<int32_t>(ch * aspect) + bw;
        const int32_t mid = (r.left + r.right) / 2;
        r.left = mid - nw / 2;
        r.right = r.left + nw;
        break;
    }
    default: {  // a corner: the dominant dimension decides, the opposite corner stays
        int32_t nw = cw, nh = ch;
        if (cw / aspect >= ch) {
            nh = static_cast<int32_t>(cw / aspect);
        } else {
            nw = static_cast<int32_t>(ch * aspect);
        }
        if (edge == 4 || edge == 7) r.left = r.right - (nw + bw);
        else r.right = r.left + nw + bw;
        if (edge == 4 || edge == 5) r.top = r.bottom - (nh + bh);
        else r.bottom = r.top + nh + bh;
        break;
    }
    }
}

bool D3DTranslateKey(uint32_t k, const std::string& text, bool shift, bool ctrl, bool alt, uint8_t& special,
                     std::string& out, uint8_t& flags) {
    if (k == vk::SHIFT || k == vk::LSHIFT || k == vk::RSHIFT) return false;
    const uint8_t code = SpecialKeyCode(k);
    special = code <= 25 ? code : 0;
    flags = 0;
    if (shift && special) flags |= kKeyFlagShift;
    if (alt) flags |= kKeyFlagAlt;
    std::string t = text;
    if (ctrl) {
        flags |= kKeyFlagCtrl;
        if (!t.empty()) {
            if (k >= 'A' && k <= 'Z') t = std::string(1, static_cast<char>(k - 'A' + 'a'));
            else if (k >= 0x20 && k < 0x7F) t = std::string(1, static_cast<char>(k));
        }
    }
    out = Utf8ToUtf16le(t);
    return true;
}

}  // namespace Ivra::Video::Viewer
