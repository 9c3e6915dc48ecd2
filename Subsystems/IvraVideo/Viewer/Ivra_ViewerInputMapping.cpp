#include "Subsystems/IvraVideo/Viewer/Ivra_ViewerInputMapping.h"

#include <cmath>
#include <cstdlib>

namespace Ivra::Video::Viewer {

bool MapWindowPointToPicture(const ViewerGeometry& g, double x, double y, double& outX, double& outY) {
    const double Ew = g.windowWidth, Eh = g.windowHeight, W = g.imageWidth, H = g.imageHeight;
    if (Ew <= 0 || Eh <= 0 || W <= 0 || H <= 0) return false;
    const int t = g.orientation;
    const bool P = g.fakePortrait;
    const double r = (t == 1 || t == 3) ? H / W : W / H;
    const double v = Ew / Eh;
    const bool wide = P ? (r > v) : (v > r);
    double u = 0, w = 0;
    if (P) {
        if (wide) {
            u = (x - (Eh - Ew * H / W) / 2) / (r * (H / W) * Ew);
            w = (y / Ew) * r;
        } else {
            w = ((y - (Ew - Eh * W / H) / 2) / (Eh * W / H)) * r;
            u = (x / Eh) / r;
        }
    } else if (wide) {
        if (t == 1) {
            u = 1 - (x - (Ew - Eh * H / W) / 2) / (Eh * H / W);
            w = y / Eh;
        } else if (t == 3) {
            u = (x - (Ew - Eh * H / W) / 2) / (Eh * H / W);
            w = 1 - y / Eh;
        } else {
            u = (x - (Ew - Eh * W / H) / 2) / (Eh * W / H);
            w = y / Eh;
            if (t == 2) {
                u = 1 - u;
                w = 1 - w;
            }
        }
    } else {
        if (t == 1) {
            u = 1 - x / Ew;
            w = (y - (Eh - Ew * W / H) / 2) / (Ew * W / H);
        } else if (t == 3) {
            u = x / Ew;
            w = 1 - (y - (Eh - Ew * W / H) / 2) / (Ew * W / H);
        } else {
            u = x / Ew;
            w = (y - (Eh - Ew * H / W) / 2) / (Ew * H / W);
            if (t == 2) {
                u = 1 - u;
                w = 1 - w;
            }
        }
    }
    if (t == 1 || t == 3) {
        outX = w;
        outY = u;
    } else {
        outX = u;
        outY = w;
    }
    return true;
}

namespace {

// One corner of the picture for fractions (a, b).
void PicturePoint(const ViewerGeometry& g, double a, double b, int32_t& px, int32_t& py) {
    const int t = g.orientation;
    const bool P = g.fakePortrait;
    double Ew = g.windowWidth, Eh = g.windowHeight;
    if (P || t == 1 || t == 3) std::swap(Ew, Eh);
    const double W = g.imageWidth, H = g.imageHeight;
    if (Eh <= 0 || W <= 0 || H <= 0) {
        px = py = 0;
        return;
    }
    if (Ew / Eh > W / H) {
        const double e = (W / H) * Eh, gap = (Ew - e) / 2;
        double x = std::round(e * a + gap);
        const double y = std::round(Eh * b);
        if (t == 2 || t == 3) x = -std::round(Ew * a) - gap;
        px = static_cast<int32_t>(x);
        py = static_cast<int32_t>(y);
    } else {
        const double x = std::round(Ew * a);
        const double f = (H / W) * Ew, gap = (Eh - f) / 2;
        double y = std::round(f * b + gap);
        if (P || t == 1 || t == 2) {
            y = std::round(Eh * b) - gap;
        } else if (t == 3) {
            y = std::round(Eh * b) + gap;
        }
        px = static_cast<int32_t>(x);
        py = static_cast<int32_t>(y);
    }
}

}  // namespace

PictureBounds ComputePictureBounds(const ViewerGeometry& g) {
    PictureBounds b;
    PicturePoint(g, 0, 0, b.left, b.top);
    PicturePoint(g, 1, 1, b.right, b.bottom);
    return b;
}

bool IsOutsidePicture(const PictureBounds& b, const ViewerGeometry& g, int32_t x, int32_t y) {
    if (g.fakePortrait || g.orientation == 1 || g.orientation == 3) {
        return x < std::abs(b.top) || x > std::abs(b.bottom) || y < std::abs(b.left) || y > std::abs(b.right);
    }
    return x < b.left || x > b.right || y < b.top || y > b.bottom;
}

uint32_t VirtualKeyFromKeysym(uint32_t ks, bool sided) {
    if (ks >= 'a' && ks <= 'z') return ks - 'a' + 'A';
    if ((ks >= 'A' && ks <= 'Z') || (ks >= '0' && ks <= '9')) return ks;
    if (ks >= 0xFFBE && ks <= 0xFFD5) return vk::F1 + (ks - 0xFFBE);  // F1..F24
    switch (ks) {
    case ' ': return vk::SPACE;
    case 0xFF08: return vk::BACK;
    case 0xFF09: case 0xFE20: return vk::TAB;  // Tab, ISO_Left_Tab (Shift+Tab)
    case 0xFF0D: case 0xFF8D: return vk::RETURN;
    case 0xFF13: return vk::PAUSE;
    case 0xFF14: return vk::SCROLL;
    case 0xFF15: return vk::SNAPSHOT;  // Sys_Req
    case 0xFF1B: return vk::ESCAPE;
    case 0xFF50: case 0xFF95: return vk::HOME;
    case 0xFF51: case 0xFF96: return vk::LEFT;
    case 0xFF52: case 0xFF97: return vk::UP;
    case 0xFF53: case 0xFF98: return vk::RIGHT;
    case 0xFF54: case 0xFF99: return vk::DOWN;
    case 0xFF55: case 0xFF9A: return vk::PRIOR;
    case 0xFF56: case 0xFF9B: return vk::NEXT;
    case 0xFF57: case 0xFF9C: return vk::END;
    case 0xFF61: return vk::SNAPSHOT;  // Print
    case 0xFF63: case 0xFF9E: return vk::INSERT;
    case 0xFF67: return vk::APPS;  // Menu
    case 0xFF6A: return vk::HELP;
    case 0xFFFF: case 0xFF9F: return vk::DELETE_;
    case 0xFFAA: return vk::MULTIPLY;
    case 0xFFAB: return vk::ADD;
    case 0xFFE1: return sided ? vk::LSHIFT : vk::SHIFT;
    case 0xFFE2: return sided ? vk::RSHIFT : vk::SHIFT;
    case 0xFFE3: return sided ? vk::LCONTROL : vk::CONTROL;
    case 0xFFE4: return sided ? vk::RCONTROL : vk::CONTROL;
    case 0xFFE9: case 0xFFE7: return sided ? vk::LMENU : vk::MENU;
    case 0xFFEA: case 0xFFE8: case 0xFE03: return sided ? vk::RMENU : vk::MENU;  // Alt_R, Meta_R, AltGr
    case 0xFFE5: return vk::CAPITAL;
    case 0xFFEB: return vk::LWIN;
    case 0xFFEC: return vk::RWIN;
    case 0x1008FF10: return vk::SLEEP;  // XF86Standby
    case 0x1008FF2F: return vk::SLEEP;  // XF86Sleep
    case 0x1008FF12: return vk::VOLUME_MUTE;
    case 0x1008FF11: return vk::VOLUME_DOWN;
    case 0x1008FF13: return vk::VOLUME_UP;
    case 0x1008FF17: return vk::MEDIA_NEXT_TRACK;
    case 0x1008FF16: return vk::MEDIA_PREV_TRACK;
    case 0x1008FF15: return vk::MEDIA_STOP;
    case 0x1008FF14: case 0x1008FF31: return vk::MEDIA_PLAY_PAUSE;
    case 0x1008FF26: return vk::BROWSER_BACK;
    case 0x1008FF27: return vk::BROWSER_FORWARD;
    case 0x1008FF29: return vk::BROWSER_REFRESH;
    case 0x1008FF28: return vk::BROWSER_STOP;
    case 0x1008FF1B: return vk::BROWSER_SEARCH;
    case 0x1008FF30: return vk::BROWSER_FAVORITES;
    case 0x1008FF18: return vk::BROWSER_HOME;
    case 0x1008FF19: return vk::LAUNCH_MAIL;
    default: break;
    }
    return 0;
}

uint8_t SpecialKeyCode(uint32_t k) {
    if (k >= vk::F1 && k <= vk::F12) return static_cast<uint8_t>(14 + (k - vk::F1));
    switch (k) {
    case vk::BACK: return 1;
    case vk::TAB: return 2;
    case vk::ESCAPE: return 3;
    case vk::LEFT: return 4;
    case vk::RIGHT: return 5;
    case vk::UP: return 6;
    case vk::DOWN: return 7;
    case vk::RETURN: return 8;
    case vk::DELETE_: return 9;
    case vk::HOME: return 10;
    case vk::END: return 11;
    case vk::PRIOR: return 12;
    case vk::NEXT: return 13;
    case vk::VOLUME_MUTE: return 26;
    case vk::VOLUME_UP: return 27;
    case vk::VOLUME_DOWN: return 28;
    case vk::MEDIA_NEXT_TRACK: return 29;
    case vk::MEDIA_PREV_TRACK: return 30;
    case vk::MEDIA_STOP: return 31;
    case vk::MEDIA_PLAY_PAUSE: return 32;
    case vk::BROWSER_BACK: return 33;
    case vk::BROWSER_FORWARD: return 34;
    case vk::BROWSER_REFRESH: return 35;
    case vk::BROWSER_STOP: return 36;
    case vk::BROWSER_SEARCH: return 37;
    case vk::BROWSER_FAVORITES: return 38;
    case vk::BROWSER_HOME: return 39;
    case vk::PRINT: return 40;
    case vk::SCROLL: return 41;
    case vk::PAUSE: return 42;
    case vk::INSERT: return 43;
    case vk::SNAPSHOT: return 44;
    case vk::APPS: return 45;
    case vk::HELP: return 46;
    case vk::SLEEP: return 47;
    case vk::LAUNCH_MAIL: return 48;
    case vk::ADD: return 49;
    case vk::MULTIPLY: return 50;
    case vk::LSHIFT: return 51;
    case vk::RSHIFT: return 52;
    case vk::LWIN: return 53;
    case vk::RWIN: return 54;
    case vk::LMENU: return 55;
    case vk::RMENU: return 56;
    case vk::LCONTROL: return 57;
    case vk::RCONTROL: return 58;
    default: return 0;
    }
}

bool IsGrabTakenKey(uint32_t k, bool exitKeyIsF11) {
    switch (k) {
    case vk::TAB: case vk::PAUSE: case vk::CAPITAL: case vk::PRINT: case vk::SNAPSHOT: case vk::INSERT:
    case vk::HELP: case vk::LWIN: case vk::RWIN: case vk::APPS: case vk::SLEEP: case vk::MULTIPLY: case vk::ADD:
    case vk::SCROLL:
        return true;
    case vk::ESCAPE:
        return exitKeyIsF11;
    default:
        return k >= 160 && k <= 180;
    }
}

uint8_t KeyDownFlags(KeyModifierMemory& m, const KeyState& now, bool independentSpecialKeys) {
    if (!independentSpecialKeys) {
        m.shift = now.shift;
        m.alt = now.alt;
        m.ctrl = now.ctrl;
        m.windows = now.windows;
    }
    m.capsLock = now.capsLockOn;
    m.key255 = now.key255Down;
    uint8_t f = 0;
    if (m.ctrl) f |= kKeyFlagCtrl;
    if (m.alt) f |= kKeyFlagAlt;
    if (m.windows) f |= kKeyFlagWindows;
    if (m.shift) f |= kKeyFlagShift;
    if (m.capsLock) f |= kKeyFlagCapsLock;
    if (m.key255) f |= kKeyFlag255;
    return f;
}

uint8_t KeyUpFlags(KeyModifierMemory& m, const KeyState& now, bool independentSpecialKeys) {
    uint8_t f = kKeyFlagUp;
    if (!independentSpecialKeys) {
        if (m.shift && !now.shift) { m.shift = false; f |= kKeyFlagShift; }
        if (m.alt && !now.alt) { m.alt = false; f |= kKeyFlagAlt; }
        if (m.ctrl && !now.ctrl) { m.ctrl = false; f |= kKeyFlagCtrl; }
        if (m.windows && !now.windows) { m.windows = false; f |= kKeyFlagWindows; }
    }
    m.capsLock = now.capsLockOn;
    if (m.capsLock) f |= kKeyFlagCapsLock;
    if (m.key255 && !now.key255Down) {
        m.key255 = false;
        f |= kKeyFlag255;
    }
    return f;
}

std::string Utf8ToUtf16le(const std::string& s) {
    std::string out;
    size_t i = 0;
    auto put = [&](uint32_t u) {
        out.push_back(static_cast<char>(u & 0xFF));
        out.push_back(static_cast<char>((u >> 8) & 0xFF));
    };
    while (i < s.size()) {
        const uint8_t c = static_cast<uint8_t>(s[i]);
        uint32_t cp = 0xFFFD;
        size_t n = 1;
        if (c < 0x80) {
            cp = c;
        } else if ((c >> 5) == 6 && i + 1 < s.size()) {
            cp = ((c & 0x1F) << 6) | (s[i + 1] & 0x3F);
            n = 2;
        } else if ((c >> 4) == 14 && i + 2 < s.size()) {
            cp = ((c & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F);
            n = 3;
        } else if ((c >> 3) == 30 && i + 3 < s.size()) {
            cp = ((c & 0x07) << 18) | ((s[i + 1] & 0x3F) << 12) | ((s[i + 2] & 0x3F) << 6) | (s[i + 3] & 0x3F);
            n = 4;
        }
        i += n;
        if (cp >= 0x10000 && cp <= 0x10FFFF) {
            cp -= 0x10000;
            put(0xD800 + (cp >> 10));
            put(0xDC00 + (cp & 0x3FF));
        } else {
            put(cp);
        }
    }
    return out;
}

int32_t AbsoluteMouseCoordinate(double point, int32_t screenExtent) {
    if (screenExtent <= 0) return 0;
    return static_cast<int32_t>(65535.0 / screenExtent * point);
}

}  // namespace Ivra::Video::Viewer
