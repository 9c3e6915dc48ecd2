// Input through the GNOME compositor's remote-desktop session. Absolute positions (pointer, touch, pen)
// fall on the stream of the monitor under them, in that monitor's pixels. Keys go by their evdev code
// through the compositor's keyboard layout, characters by their keysym; the wheel in its own units (a
// notch is 120, the compositor's 10). Pen frames move the pointer and hold its first button while in
// contact, as the compositor has no tablet for a remote desktop: pressure, tilt, the barrel button and
// hovering are lost. What this process holds is released by ReleaseAll, and by the compositor when the
// session ends in any way (the process's bus connection closes).
#include "Platform/input/compositor.h"
#include "Platform/mutter/mutter.h"

#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>

namespace Platform::input::compositor {
namespace {

constexpr int32_t kBtnLeft = 0x110, kBtnRight = 0x111, kBtnMiddle = 0x112, kBtnSide = 0x113, kBtnExtra = 0x114;

// What this process holds down, under the session's lock.
struct Held {
    std::set<uint32_t> keycodes;
    std::set<uint32_t> keysyms;
    std::set<int32_t> buttons;
    std::map<uint32_t, uint32_t> touchSlots;  // pointer id -> slot
    std::map<uint32_t, std::pair<int32_t, int32_t>> touchAt;
    bool penContact = false;
    int lastX = -1, lastY = -1;
    uint16_t highSurrogate = 0;
};
Held g_held;

struct Place {
    int stream = -1;
    double x = 0, y = 0;
};

// The desktop's bounding box.
void Bounds(const std::vector<mutter::Monitor>& monitors, int* x0, int* y0, int* w, int* h) {
    int l = 0, t = 0, r = 0, b = 0;
    for (size_t i = 0; i < monitors.size(); ++i) {
        const auto& m = monitors[i];
        if (i == 0 || m.x < l) l = m.x;
        if (i == 0 || m.y < t) t = m.y;
        if (i == 0 || m.x + m.width > r) r = m.x + m.width;
        if (i == 0 || m.y + m.height > b) b = m.y + m.height;
    }
    *x0 = l, *y0 = t, *w = std::max(1, r - l), *h = std::max(1, b - t);
}

// The stream (monitor) under a desktop pixel, and the pixel on it; the nearest monitor for a pixel
// between them.
Place PlaceOf(const std::vector<mutter::Monitor>& monitors, int x, int y) {
    Place best;
    long bestDistance = -1;
    for (size_t i = 0; i < monitors.size(); ++i) {
        const auto& m = monitors[i];
        const int cx = std::clamp(x, m.x, m.x + m.width - 1), cy = std::clamp(y, m.y, m.y + m.height - 1);
        const long d = long(cx - x) * (cx - x) + long(cy - y) * (cy - y);
        if (bestDistance < 0 || d < bestDistance) {
            bestDistance = d;
            best.stream = static_cast<int>(i);
            best.x = cx - m.x;
            best.y = cy - m.y;
        }
    }
    return best;
}

void Forget(bool renewed) {
    // A new session holds nothing: the old one's keys and buttons went with it.
    if (renewed) g_held = Held{};
}

bool Key(mutter::Session* s, const KeyboardInput& ki) {
    const bool press = (ki.flags & kKeyUp) == 0;
    if (ki.flags & kKeyUnicode) {
        uint32_t cp = ki.scan;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            g_held.highSurrogate = uint16_t(cp);
            return true;  // typed with its low half
        }
        if (cp >= 0xDC00 && cp <= 0xDFFF) {
            if (!g_held.highSurrogate) return false;
            cp = 0x10000 + ((uint32_t(g_held.highSurrogate) - 0xD800) << 10) + (cp - 0xDC00);
            if (!press) g_held.highSurrogate = 0;
        }
        const xkb_keysym_t sym = xkb_utf32_to_keysym(cp);
        if (sym == XKB_KEY_NoSymbol || cp == 0) return false;
        if (press) g_held.keysyms.insert(sym);
        else g_held.keysyms.erase(sym);
        return s->KeyboardKeysym(sym, press);
    }
    const uint16_t evdev = EvdevCodeOf(ki);
    if (evdev == 0) return false;
    if (press) g_held.keycodes.insert(evdev);
    else g_held.keycodes.erase(evdev);
    return s->KeyboardKeycode(evdev, press);
}

bool Button(mutter::Session* s, int32_t button, bool press) {
    if (press) g_held.buttons.insert(button);
    else g_held.buttons.erase(button);
    return s->PointerButton(button, press);
}

bool MoveTo(mutter::Session* s, const std::vector<mutter::Monitor>& monitors, int x, int y) {
    const Place p = PlaceOf(monitors, x, y);
    g_held.lastX = x;
    g_held.lastY = y;
    return p.stream >= 0 && s->PointerMotionAbsolute(p.stream, p.x, p.y);
}

bool Mouse(mutter::Session* s, const std::vector<mutter::Monitor>& monitors, const MouseInput& mi) {
    bool ok = true;
    if (mi.flags & kMouseMove) {
        if (mi.flags & kMouseAbsolute) {
            int x0, y0, w, h;
            Bounds(monitors, &x0, &y0, &w, &h);
            // The inverse of ceil(pixel * 65535 / size): every pixel has its own value.
            const long x = std::clamp(long(mi.dx) * w / 65535, 0L, long(w) - 1);
            const long y = std::clamp(long(mi.dy) * h / 65535, 0L, long(h) - 1);
            ok = MoveTo(s, monitors, int(x0 + x), int(y0 + y));
        } else {
            ok = s->PointerMotionRelative(mi.dx, mi.dy);
        }
    }
    const struct {
        uint32_t flag;
        int32_t button;
        bool press;
    } buttons[] = {{kMouseLeftDown, kBtnLeft, true},     {kMouseLeftUp, kBtnLeft, false},
                   {kMouseRightDown, kBtnRight, true},   {kMouseRightUp, kBtnRight, false},
                   {kMouseMiddleDown, kBtnMiddle, true}, {kMouseMiddleUp, kBtnMiddle, false}};
    for (const auto& b : buttons)
        if (mi.flags & b.flag) ok = Button(s, b.button, b.press) && ok;
    if (mi.flags & (kMouseXDown | kMouseXUp)) {
        const int32_t button = mi.mouseData == 2 ? kBtnExtra : kBtnSide;
        if (mi.flags & kMouseXDown) ok = Button(s, button, true) && ok;
        if (mi.flags & kMouseXUp) ok = Button(s, button, false) && ok;
    }
    if (mi.flags & (kMouseWheel | kMouseHWheel)) {
        // A notch is 120 here and 10 to the compositor; a wheel turned away from the user scrolls up.
        const double delta = static_cast<int32_t>(mi.mouseData) / 12.0;
        ok = ((mi.flags & kMouseHWheel) ? s->PointerAxis(delta, 0) : s->PointerAxis(0, -delta)) && ok;
    }
    return ok;
}

mutter::Session* Session(bool* renewed) {
    mutter::Session* s = mutter::DesktopSession::Instance().Get(renewed);
    Forget(*renewed);
    return s;
}

}  // namespace

bool Active() { return mutter::AvailableNow(); }

uint32_t SendInput(uint32_t count, const Input* inputs) {
    auto& desktop = mutter::DesktopSession::Instance();
    std::lock_guard<std::mutex> lock(desktop.Lock());
    bool renewed = false;
    mutter::Session* s = Session(&renewed);
    if (!s) return 0;
    uint32_t injected = 0;
    for (uint32_t i = 0; i < count; ++i) {
        bool ok = false;
        if (inputs[i].type == kInputMouse) ok = Mouse(s, desktop.Monitors(), inputs[i].mi);
        else if (inputs[i].type == kInputKeyboard) ok = Key(s, inputs[i].ki);
        if (!ok) break;
        ++injected;
    }
    return injected;
}

bool InjectTouch(uint32_t count, const TouchContact* contacts) {
    auto& desktop = mutter::DesktopSession::Instance();
    std::lock_guard<std::mutex> lock(desktop.Lock());
    bool renewed = false;
    mutter::Session* s = Session(&renewed);
    if (!s) return false;
    bool ok = true;
    for (uint32_t i = 0; i < count; ++i) {
        const TouchContact& c = contacts[i];
        const bool down = (c.pointerFlags & kPointerFlagDown) != 0;
        const bool up = (c.pointerFlags & (kPointerFlagUp | kPointerFlagCanceled)) != 0;
        auto slot = g_held.touchSlots.find(c.pointerId);
        const Place p = PlaceOf(desktop.Monitors(), c.x, c.y);
        if (p.stream < 0) return false;
        if (down && slot == g_held.touchSlots.end()) {
            // The lowest slot that no contact holds.
            uint32_t free = 0;
            while (std::any_of(g_held.touchSlots.begin(), g_held.touchSlots.end(),
                               [free](const auto& held) { return held.second == free; }))
                ++free;
            g_held.touchSlots[c.pointerId] = free;
            g_held.touchAt[c.pointerId] = {c.x, c.y};
            ok = s->TouchDown(p.stream, free, p.x, p.y) && ok;
            continue;
        }
        if (slot == g_held.touchSlots.end()) continue;  // a contact that never went down
        // A held contact is passed again and again unchanged: only a change reaches the compositor.
        auto& at = g_held.touchAt[c.pointerId];
        if (at.first != c.x || at.second != c.y) {
            at = {c.x, c.y};
            ok = s->TouchMotion(p.stream, slot->second, p.x, p.y) && ok;
        }
        if (up) {
            ok = s->TouchUp(slot->second) && ok;
            g_held.touchSlots.erase(slot);
            g_held.touchAt.erase(c.pointerId);
        }
    }
    return ok;
}

bool InjectPen(const PenFrame& f) {
    auto& desktop = mutter::DesktopSession::Instance();
    std::lock_guard<std::mutex> lock(desktop.Lock());
    bool renewed = false;
    mutter::Session* s = Session(&renewed);
    if (!s) return false;
    const bool inRange = (f.pointerFlags & kPointerFlagInRange) && !(f.pointerFlags & kPointerFlagCanceled);
    const bool contact = inRange && (f.pointerFlags & kPointerFlagInContact) && !(f.pointerFlags & kPointerFlagUp);
    bool ok = true;
    if (inRange && (f.x != g_held.lastX || f.y != g_held.lastY)) ok = MoveTo(s, desktop.Monitors(), f.x, f.y);
    if (contact != g_held.penContact) {
        ok = Button(s, kBtnLeft, contact) && ok;
        g_held.penContact = contact;
    }
    return ok;
}

bool DesktopSize(int& width, int& height) {
    std::vector<mutter::Monitor> monitors;
    if (!mutter::ListMonitors(&monitors) || monitors.empty()) return false;
    int x0, y0;
    Bounds(monitors, &x0, &y0, &width, &height);
    return true;
}

void ReleaseAll() {
    auto& desktop = mutter::DesktopSession::Instance();
    std::lock_guard<std::mutex> lock(desktop.Lock());
    bool renewed = false;
    mutter::Session* s = Session(&renewed);
    if (!s) return;
    for (uint32_t k : g_held.keycodes) s->KeyboardKeycode(k, false);
    for (uint32_t k : g_held.keysyms) s->KeyboardKeysym(k, false);
    for (int32_t b : g_held.buttons) s->PointerButton(b, false);
    for (const auto& [id, slot] : g_held.touchSlots) s->TouchUp(slot);
    g_held = Held{};
}

}  // namespace Platform::input::compositor
