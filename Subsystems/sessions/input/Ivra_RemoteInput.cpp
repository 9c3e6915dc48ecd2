#include "Subsystems/sessions/input/Ivra_RemoteInput.h"

#include "Platform/display/display.h"
#include "Platform/windows/windows.h"
#include "Subsystems/protocol/Ivra_RDSProtocol.h"
#include "Subsystems/utility/Ivra_Log.h"
#include "Subsystems/utility/Ivra_Time.h"


#include <algorithm>
#include <cmath>
#include <cstring>

namespace Ivra::Sessions {
namespace {

const Ivra::Logger::UnitLog s_log{L"Connection Delegate"};
namespace pi = Platform::input;
using Ivra::Input::INPUT;

constexpr uint16_t VK_SHIFT = 0x10, VK_CONTROL = 0x11, VK_MENU = 0x12, VK_CAPITAL = 0x14, VK_RETURN = 0x0D,
                   VK_DELETE = 0x2E, VK_LWIN = 0x5B, VK_LSHIFT = 0xA0, VK_RSHIFT = 0xA1, VK_LCONTROL = 0xA2,
                   VK_RCONTROL = 0xA3, VK_LMENU = 0xA4, VK_RMENU = 0xA5;

bool IsExtendedKey(uint16_t vk) {
    static const uint16_t keys[] = {163, 165, 45, 46, 36, 35, 33, 34, 38, 40, 37, 39, 144, 111, 92, 93};
    if (vk >= 166 && vk <= 183) return true;
    return std::find(std::begin(keys), std::end(keys), vk) != std::end(keys);
}

uint32_t BE32(const uint8_t* p) { return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3]; }
double LEDouble(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    double d;
    std::memcpy(&d, &v, 8);
    return d;
}

bool IsLetter(char32_t c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    return c >= 0xC0 && c <= 0x24F && c != 0xD7 && c != 0xF7;
}
bool IsLower(char32_t c) {
    if (c >= 'a' && c <= 'z') return true;
    if (c >= 0xDF && c <= 0xFF && c != 0xF7) return true;
    return c >= 0x100 && c <= 0x17F && (c % 2) == 1;
}
char32_t ToUpper(char32_t c) {
    if (c >= 'a' && c <= 'z') return c - 32;
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return c - 32;
    if (c >= 0x100 && c <= 0x17F && (c % 2) == 1) return c - 1;
    return c;
}

bool Portrait(int rotation) { return rotation == 2 || rotation == 4; }

}  // namespace

// Bodies ---------------------------------------------------------------------------------------------------

bool ParseTouchBody(const uint8_t* p, size_t length, Ivra_TouchBody& out) {
    if (!p || length < Ivra::Protocol::RDS::kTouchPayloadSize) return false;
    Ivra_TouchBody b;
    b.phase = BE32(p + 4);
    b.button = BE32(p + 8);
    b.x = LEDouble(p + 12);
    b.y = LEDouble(p + 20);
    b.touchId = BE32(p + 36);
    b.flags = p[40];
    if (!std::isfinite(b.x) || !std::isfinite(b.y) || std::fabs(b.x) > 1e7 || std::fabs(b.y) > 1e7) return false;
    out = b;
    return true;
}

bool ParseKeyBody(const uint8_t* p, size_t length, Ivra_KeyBody& out) {
    if (!p || length < Ivra::Protocol::RDS::kKeyPayloadSize) return false;
    Ivra_KeyBody b;
    b.flags = p[40];
    b.specialKey = p[41];
    const uint32_t textLength = BE32(p + 42);
    if (textLength > length - Ivra::Protocol::RDS::kKeyPayloadSize) return false;
    const uint8_t* t = p + Ivra::Protocol::RDS::kKeyPayloadSize;
    size_t n = textLength;
    // Two forms: UTF-16LE with a two-byte terminator (an even length), or the byte-order mark 0xFF 0xFE,
    // UTF-16LE and one zero byte (the form this program's viewer writes). Anything else is not whole units.
    if (n >= 3 && t[0] == 0xFF && t[1] == 0xFE && (n % 2) == 1) {
        if (t[n - 1] != 0) return false;
        t += 2;
        n -= 3;
    } else if ((n % 2) != 0) {
        return false;
    }
    for (size_t i = 0; i + 1 < n; i += 2) b.text.push_back(char16_t(t[i] | (t[i + 1] << 8)));
    while (!b.text.empty() && b.text.back() == 0) b.text.pop_back();
    out = std::move(b);
    return true;
}

bool ParseStylusBody(const uint8_t* p, size_t length, Ivra_StylusBody& out) {
    if (!p || length < Ivra::Protocol::RDS::kStylusPayloadSize) return false;
    Ivra_StylusBody b;
    b.phase = BE32(p + 16);
    b.buttons = BE32(p + 20);
    b.x = LEDouble(p + 24);
    b.y = LEDouble(p + 32);
    b.pressure = LEDouble(p + 40);
    b.azimuth = LEDouble(p + 53);
    b.altitude = LEDouble(p + 61);
    for (double v : {b.x, b.y, b.pressure, b.azimuth, b.altitude}) {
        if (!std::isfinite(v) || std::fabs(v) > 1e7) return false;
    }
    out = b;
    return true;
}

bool ShiftMustBeAdded(bool shiftDown, bool layoutNeedsShift, bool isLetter, bool capsOn) {
    if (shiftDown) return false;
    return (layoutNeedsShift && (!isLetter || !capsOn)) || (!layoutNeedsShift && isLetter && capsOn);
}

// The handler ------------------------------------------------------------------------------------------------

Ivra_RemoteInput::Ivra_RemoteInput(Ivra_RemoteInputHost& host, Ivra::Input::InputSink* sink,
                                   std::shared_ptr<Platform::input::Keymap> keymap)
    : m_host(host),
      m_sink(sink ? sink : &Ivra::Input::DefaultSink()),
      m_keymap(std::move(keymap)),
      m_keymapTried(m_keymap != nullptr),
      m_heldKeys(m_sink),
      m_clock([] { return GetMonotonicTimeMs(); }) {}

Ivra_RemoteInput::~Ivra_RemoteInput() { endSession(); }

Platform::input::Keymap* Ivra_RemoteInput::keymap() {
    if (!m_keymapTried) {
        m_keymapTried = true;
        m_keymap = Platform::input::OpenXKeymap();
    }
    return m_keymap.get();
}

void Ivra_RemoteInput::endSession() {
    m_heldKeys.releaseAll();
    auto up = [&](bool& down, uint32_t button) {
        if (!down) return;
        down = false;
        if (m_lastMouse) m_lastMouse->handleMouse(Ivra::Input::TouchEvent{0, float(m_lastX), float(m_lastY), 2, button});
    };
    up(m_rightButtonDown, 2);
    up(m_middleButtonDown, 1);
    up(m_leftButtonDown, 0);
    if (m_lastPen) m_lastPen->release();
    m_lastMouse = nullptr;
    m_lastPen = nullptr;
    m_shiftHeld = m_leftShiftHeld = m_rightShiftHeld = m_ctrlHeld = m_altHeld = false;
}

void Ivra_RemoteInput::sendOne(uint16_t vk, uint32_t flags) {
    INPUT in;
    Ivra::Input::keyboard::makeKeyInput(in, vk, flags, 0);
    m_heldKeys.trackKeys(&in, 1);
    m_sink->sendInput(1, &in);
}

void Ivra_RemoteInput::addKey(uint16_t vk, uint32_t flags) {
    INPUT in;
    Ivra::Input::keyboard::makeKeyInput(in, vk, flags, 0);
    m_keyBatch.push_back(in);
}

void Ivra_RemoteInput::addUnicode(char16_t c, bool up) {
    INPUT in;
    Ivra::Input::keyboard::makeKeyInput(in, 0, pi::kKeyUnicode | (up ? pi::kKeyUp : 0), uint16_t(c));
    m_keyBatch.push_back(in);
}

void Ivra_RemoteInput::sendBatch() {
    if (m_keyBatch.empty()) return;
    m_heldKeys.trackKeys(m_keyBatch.data(), m_keyBatch.size());
    const uint32_t count = uint32_t(m_keyBatch.size());
    const uint32_t sent = m_sink->sendInput(count, m_keyBatch.data());
    if (sent == 0) s_log.Normal("SendKeysAndMouse failed with error %d", 1);
    else if (sent < count) s_log.Normal("SendKeysAndMouse failed to send all keys.  Sent %d out of %d", int(sent), int(count));
    m_keyBatch.clear();
}

void Ivra_RemoteInput::syncCapsLock(bool viewerCaps) {
    Platform::input::Keymap* k = keymap();
    if (!k || k->CapsLockOn() == viewerCaps) return;
    INPUT caps[2];
    Ivra::Input::keyboard::makeKeyInput(caps[0], VK_CAPITAL, 0, 0);
    Ivra::Input::keyboard::makeKeyInput(caps[1], VK_CAPITAL, pi::kKeyUp, 0);
    m_sink->sendInput(2, caps);
}

// Mapping --------------------------------------------------------------------------------------------------

Ivra_RemoteInput::Target Ivra_RemoteInput::target() {
    Target t;
    t.streaming = m_host.isStreaming();
    if (t.streaming) {
        t.lock = std::unique_lock<std::recursive_mutex>(m_host.inputLock());
        t.ok = m_host.displayManagerTarget(t.injectors, t.capture);
        if (t.ok) t.mouse = t.injectors.mouse;
        return t;
    }
    t.ok = m_host.instanceTarget(t.injectors, t.display);
    t.mouse = t.ok && t.injectors.mouse ? t.injectors.mouse : m_host.controllerMouse();
    return t;
}

bool Ivra_RemoteInput::processRDPTouch(double& x, double& y) {
    Target t = target();
    if (t.ok && t.streaming) {
        const Ivra_CaptureGeometry& g = t.capture;
        x *= g.sourceVideoWidth;
        y *= g.sourceVideoHeight;
        const double sx = x, sy = y;
        switch (g.rotationDegrees) {
        case 90: x = g.captureWidth - sy, y = sx; break;
        case 180: x = g.sourceVideoWidth - sx, y = g.sourceVideoHeight - sy; break;
        case 270: x = sy, y = g.captureHeight - sx; break;
        default: break;
        }
        x += g.originX;
        y += g.originY;
        return true;
    }
    // Streaming without a display manager maps through the instance's display, as extending does.
    Ivra_InjectorSet unused;
    Ivra_VirtualDisplayView v = t.display;
    if (t.streaming ? m_host.instanceTarget(unused, v) : t.ok) {
        x *= v.encodedWidth;
        y *= v.encodedHeight;
        Ivra::Input::mapPositionToDisplay(x, y, v.mirrored, v.width, v.height, v.rotation, v.maxWidth, v.maxHeight,
                                          v.encodedWidth, v.encodedHeight, v.deviceRotation, v.left, v.top);
        return true;
    }
    s_log.Normal("Unable to process RDP Touch!");
    return false;
}

void Ivra_RemoteInput::convertPointForRotation(double x, double y, int& outX, int& outY) {
    outX = outY = 0;
    Ivra_InjectorSet injectors;
    Ivra_VirtualDisplayView v;
    if (!m_host.instanceTarget(injectors, v) || !v.mirrored) return;
    if (Portrait(v.rotation) == Portrait(v.deviceRotation)) return;
    const float W = float(v.width), H = float(v.height);
    const float B = Portrait(v.rotation) ? H : W, C = Portrait(v.rotation) ? W : H;
    if (B == 0 || C == 0) return;
    outY = int((float(y) / B) * C);
    outX = int(B * (float(x) / C));
}

void Ivra_RemoteInput::mapRDPDisplay() {
    s_log.Detailed("mapRDPDisplay");
    ++m_queries;
    Ivra::Input::VirtualScreenRect bounds{};
    if (m_query) {
        bounds = m_query();
    } else {
        // The union of the attached monitors; RandR gives each monitor's rectangle as it lies on the
        // screen, a rotated one's already turned.
        bool any = false;
        Platform::display::DeviceRecord device;
        for (uint32_t i = 0; i < 64 && Platform::display::GetDevice(i, device); ++i) {
            Platform::display::Mode mode;
            if (!Platform::display::GetCurrentMode(device.name, mode)) continue;
            if (mode.width == 0 || mode.height == 0 || mode.width >= 10000 || mode.height >= 10000) continue;
            const Ivra::Input::VirtualScreenRect r{mode.x, mode.y, mode.x + int32_t(mode.width),
                                                   mode.y + int32_t(mode.height)};
            if (!any) bounds = r;
            bounds.left = std::min(bounds.left, r.left);
            bounds.top = std::min(bounds.top, r.top);
            bounds.right = std::max(bounds.right, r.right);
            bounds.bottom = std::max(bounds.bottom, r.bottom);
            any = true;
        }
        if (!any) {
            int w = 0, h = 0;
            if (!m_sink->desktopSize(w, h)) return;
            bounds = {0, 0, w, h};
        }
    }
    m_desktopBounds = bounds;
    m_lastDisplayMapTime = m_clock();
}

// Touch ----------------------------------------------------------------------------------------------------

void Ivra_RemoteInput::injectTouch(uint32_t touchId, uint32_t phase, double x, double y) {
    Target t = target();
    if (!t.ok || !t.injectors.touch) return;
    // A touch stays on the desktop it goes to: an instance's is the one its display reports.
    Ivra::Input::VirtualScreenRect desk{};
    if (!instanceScreen(t, desk)) {
        int w = 0, h = 0;
        if (m_sink->desktopSize(w, h)) desk = {0, 0, w, h};
    }
    if (desk.right > desk.left && desk.bottom > desk.top) {
        x = std::clamp(x, double(desk.left), double(desk.right - 1));
        y = std::clamp(y, double(desk.top), double(desk.bottom - 1));
    }
    t.injectors.touch->handleTouch(Ivra::Input::TouchEvent{touchId, float(x), float(y), phase, 0});
}

bool Ivra_RemoteInput::instanceScreen(const Target& t, Ivra::Input::VirtualScreenRect& screen) {
    const Ivra::Input::VirtualScreenRect& s = t.display.screen;
    if (!t.ok || t.streaming || s.right <= s.left || s.bottom <= s.top) return false;
    screen = s;
    return true;
}

void Ivra_RemoteInput::injectMouse(uint32_t phase, uint32_t button, double x, double y) {
    auto send = [&](Ivra::Input::mouse* m) {
        if (!m) return;
        m_lastMouse = m;
        m->handleMouse(Ivra::Input::TouchEvent{0, float(x), float(y), phase, button});
    };
    Target t = target();
    send(t.mouse);
}

void Ivra_RemoteInput::moveMouse(double x, double y) { injectMouse(1, 0, x, y); }

void Ivra_RemoteInput::processIndividualTouchEvent(const uint8_t* payload, size_t length) {
    Ivra_TouchBody b;
    if (!ParseTouchBody(payload, length, b)) {
        s_log.Normal("Touch event refused: body too short or numbers out of range");
        return;
    }
    const double rawX = b.x, rawY = b.y;
    double x = b.x, y = b.y;
    processRDPTouch(x, y);
    int rx = 0, ry = 0;
    convertPointForRotation(x, y, rx, ry);
    if (rx || ry) x = rx, y = ry;

    // Modifiers held for the event; Caps Lock is left to the key events (pressing it here would toggle it).
    static const struct {
        uint8_t bit;
        uint16_t vk;
    } kMods[] = {{0x02, VK_SHIFT}, {0x01, VK_LWIN}, {0x04, VK_MENU}, {0x08, VK_CONTROL}};
    std::vector<uint16_t> pressed;
    for (const auto& m : kMods) {
        if ((b.flags & m.bit) && !m_heldKeys.isHeld(m.vk)) {
            sendOne(m.vk, 0);
            pressed.push_back(m.vk);
        }
    }
    // The viewer marks its mouse events with 0x80 (its touches leave it clear).
    const bool treatAsMouse = (b.flags & 0x80) != 0;
    const char yn = treatAsMouse ? 'Y' : 'N';
    switch (b.button) {
    case 1:
        s_log.Normal("IvraTouchRightClick xPos=%G yPos=%G", x, y);
        m_rightButtonDown = !m_rightButtonDown;
        s_log.Normal(m_rightButtonDown ? "IvraTouchRightClickDown xPos=%G yPos=%G" : "IvraTouchRightClickUp xPos=%G yPos=%G", x, y);
        injectMouse(m_rightButtonDown ? 0 : 2, 2, x, y);
        break;
    case 2:
        m_middleButtonDown = !m_middleButtonDown;
        s_log.Normal(m_middleButtonDown ? "IvraTouchMiddleClickDown xPos=%G yPos=%G" : "IvraTouchMiddleClickUp xPos=%G yPos=%G", x, y);
        injectMouse(m_middleButtonDown ? 0 : 2, 1, x, y);
        break;
    case 3:
        s_log.Detailed("IvraTouchMove xPos=%G yPos=%G", x, y);
        moveMouse(x, y);
        m_lastX = x, m_lastY = y, m_lastPointerTime = m_clock();
        break;
    case 0:
        switch (b.phase) {
        case 0:
            m_beganX = x, m_beganY = y;
            s_log.Detailed("IvraTouchBegan xPos=%G yPos=%G treatAsMouse=%c", x, y, yn);
            if (treatAsMouse) {
                m_leftButtonDown = true;
                m_lastX = x, m_lastY = y;
                injectMouse(0, 0, x, y);
            } else {
                injectTouch(b.touchId, 0, x, y);
            }
            break;
        case 1:
            s_log.Detailed("IvraTouchMoved xPos=%G yPos=%G treatAsMouse=%c", x, y, yn);
            m_lastX = x, m_lastY = y, m_lastPointerTime = m_clock();
            if (treatAsMouse) moveMouse(x, y);
            else injectTouch(b.touchId, 1, x, y);
            break;
        case 2:
            s_log.Detailed("IvraTouchEnded xPos=%G yPos=%G treatAsMouse=%c", x, y, yn);
            if (m_lastTouchPhase == 135) x = m_beganX, y = m_beganY;
            if (treatAsMouse) {
                m_leftButtonDown = false;
                injectMouse(2, 0, x, y);
            } else {
                injectTouch(b.touchId, 2, x, y);
            }
            break;
        case 3: s_log.Detailed("IvraTouchCancelled xPos=%G yPos=%G", x, y); break;
        case 4:
            s_log.Detailed("IvraTouchScroll xPos=%G yPos=%G", x, y);
            m_scrollHappened = true;
            Ivra::Input::handleScroll(rawX, rawY, m_sink);
            break;
        case 5:
        case 6: {
            s_log.Normal(b.phase == 5 ? "IvraTouchUndo xPos=%G yPos=%G" : "IvraTouchRedo xPos=%G yPos=%G", x, y);
            auto gesture = [&](Ivra::Input::touch* t) {
                if (!t) return;
                if (b.phase == 5) t->sendUndo();
                else t->sendRedo();
            };
            Target t = target();
            if (t.ok) gesture(t.injectors.touch);
            break;
        }
        case 7:
        case 8:
        case 9:
            s_log.Detailed("IvraTouchPinch xPos=%G yPos=%G", x, y);
            processGestureEvent(b.phase, m_lastX, m_lastY, rawX);
            break;
        default: s_log.Normal("IvraTouchUnknownAction"); break;
        }
        break;
    default: s_log.Normal("Received an unexpected button in touch! [%d]", int(b.phase)); break;
    }
    m_lastTouchPhase = b.phase;
    for (uint16_t vk : pressed) sendOne(vk, pi::kKeyUp);
    if (treatAsMouse) {
        const Ivra_RemoteInputHost::Peer peer = m_host.peer();
        if (m_host.cursorHidden() && peer.supportsCursorPackets && !peer.closing && peer.extendedDisplayActive) {
            m_host.sendCursorLocation();
        }
    }
}

void Ivra_RemoteInput::processGestureEvent(uint32_t type, double x, double y, double scale) {
    if (m_host.peer().clientType == 5) {
        s_log.Normal("WARNING - Ignoring Pinch Action from Android Client.");
        return;
    }
    if (type < 7 || type > 9 || !std::isfinite(scale) || !std::isfinite(x) || !std::isfinite(y)) return;
    moveMouse(x, y);
    // The window under the point bounds the spread of the two contacts.
    double d = 0;
    int wx = 0, wy = 0, ww = 0, wh = 0;
    if (Platform::windows::TopWindowRectAt(int(x), int(y), &wx, &wy, &ww, &wh)) {
        const double top = wy, bottom = double(wy) + wh;
        d = double(int(std::min(y - top, bottom - y) * (1.0 / 3.0) * scale));
    }
    const uint32_t phase = type - 7;
    // Both contacts stay on the desktop, whatever scale the viewer sent.
    int w = 0, h = 0;
    if (!m_sink->desktopSize(w, h) || w <= 0 || h <= 0) w = h = 1;
    auto cx = [&](double v) { return float(std::clamp(v, 0.0, double(w - 1))); };
    auto cy = [&](double v) { return float(std::clamp(v, 0.0, double(h - 1))); };
    const Ivra::Input::TouchEvent first{0, cx(x + d), cy(y - d), phase, 0};
    const Ivra::Input::TouchEvent second{1, cx(x - d), cy(y + d), phase, 0};
    Target t = target();
    if (t.ok && t.injectors.touch) t.injectors.touch->handlePinch(first, second);
}

// Keys -----------------------------------------------------------------------------------------------------

void Ivra_RemoteInput::processIndividualKeyEvent(const uint8_t* payload, size_t length) {
    s_log.Detailed("processIndividualKeyEvent");
    m_keyBatch.clear();
    Ivra_KeyBody b;
    if (!ParseKeyBody(payload, length, b)) {
        s_log.Normal("Key event refused: its text does not lie inside the body or is not whole characters");
        return;
    }
    Platform::input::Keymap* layout = keymap();
    if (!layout) return;
    syncCapsLock((b.flags & 0x10) != 0);
    const bool keyUp = (b.flags & 0x40) != 0;
    const uint32_t up = keyUp ? pi::kKeyUp : 0;
    const Ivra_RemoteInputHost::Peer peer = m_host.peer();

    if (!peer.modifiersAsSeparateEvents) {
        if (b.flags & 0x02) addKey(VK_SHIFT, up);
        if (b.flags & 0x01) addKey(VK_LWIN, up);
        if (b.flags & 0x04) addKey(VK_MENU, up);
        if (b.flags & 0x08) addKey(VK_CONTROL, up);
        m_shiftHeld = (b.flags & 0x02) && !keyUp;
        m_altHeld = (b.flags & 0x04) && !keyUp;
        m_ctrlHeld = (b.flags & 0x08) && !keyUp;
    }

    if (b.specialKey != 0) {
        const int mapped = Ivra::Protocol::RDS::MapSpecialKeyToVirtualKey(b.specialKey);
        if (mapped <= 0) {
            s_log.Normal("WARNING - Received unsupported Raw Key [%d]", int(b.specialKey));
            sendBatch();
            return;
        }
        const uint16_t vk = uint16_t(mapped);
        addKey(vk, up | (IsExtendedKey(vk) ? pi::kKeyExtended : 0));
        if (peer.modifiersAsSeparateEvents) {
            if (vk == VK_LMENU || vk == VK_RMENU || vk == VK_MENU) m_altHeld = !keyUp;
            if (vk == VK_LCONTROL || vk == VK_RCONTROL || vk == VK_CONTROL) m_ctrlHeld = !keyUp;
            if (vk == VK_LSHIFT) m_leftShiftHeld = !keyUp;
            if (vk == VK_RSHIFT) m_rightShiftHeld = !keyUp;
            if (vk == VK_SHIFT) m_shiftHeld = !keyUp;
        }
        if (vk == VK_DELETE) m_deletePressed = !keyUp;
        if (m_ctrlHeld && m_altHeld && vk == VK_DELETE && !keyUp) {
            s_log.Normal("Ctrl+Alt+Del keys pressed");
            // There is no secure attention sequence on X; the keys are never passed on to the desktop.
            if (m_host.ctrlAltDelAllowed()) s_log.Normal("Ctrl+Alt+Del: this system has no secure attention sequence to send");
            else s_log.Normal("Ctrl+Alt+Del ignored: only the service takes it");
            m_keyBatch.clear();
            return;
        }
        sendBatch();
        return;
    }

    const std::u16string& text = b.text;
    if (text.empty()) {
        sendBatch();
        return;
    }
    if (text == u"\n") {
        addKey(VK_RETURN, up);
        sendBatch();
        return;
    }
    const bool shiftAny = m_shiftHeld || m_leftShiftHeld || m_rightShiftHeld;
    const bool localCaps = layout->CapsLockOn();
    for (char16_t c : text) {
        uint16_t keyValue = 0;
        if (c == 8 || c == 9 || c == 13 || c == 27) keyValue = c;
        if (c < 32) {
            if (keyValue) addKey(keyValue, up);
            continue;  // other control characters type nothing
        }
        const int16_t scan = (c >= 0xD800 && c <= 0xDFFF) ? int16_t(-1) : layout->VkKeyScan(char32_t(c));
        if (scan == -1) {
            addUnicode(c, keyUp);
            continue;
        }
        const uint16_t vk = uint16_t(scan & 0xFF);
        const uint8_t shiftState = uint8_t((uint16_t(scan) >> 8) & 0xFF);
        const uint16_t asIs = vk <= 13 ? uint16_t(vk + 64) : vk;
        const bool plainViewer = peer.clientType == 1 || peer.clientType == 2 || (peer.clientType == 3 && (b.flags & 0x0F));
        if (plainViewer && !peer.secondKeyboard) {
            addKey(asIs, up);
            continue;
        }
        if (shiftState & (pi::kShiftStateShift | pi::kShiftStateCtrl | pi::kShiftStateAlt | pi::kShiftStateHankaku)) {
            if (keyUp || m_ctrlHeld || m_altHeld) {
                addKey(asIs, up);
                continue;
            }
            char32_t produced = 0, toggled = 0;
            const int r = layout->ToUnicode(vk, shiftAny, localCaps, produced);
            if (r < 0) continue;  // a dead key
            if (r > 0 && produced == char32_t(c)) {
                addKey(asIs, 0);
            } else if (layout->ToUnicode(vk, !shiftAny, localCaps, toggled) > 0 && toggled == char32_t(c)) {
                if (shiftAny) {
                    addKey(VK_SHIFT, pi::kKeyUp);
                    addKey(asIs, 0);
                    addKey(asIs, pi::kKeyUp);
                    addKey(VK_SHIFT, 0);
                } else {
                    addKey(VK_SHIFT, 0);
                    addKey(asIs, 0);
                    addKey(VK_SHIFT, pi::kKeyUp);
                }
            } else {
                // The key gives something else here: the character itself, pressed and released at once.
                addUnicode(c, false);
                addUnicode(c, true);
            }
            continue;
        }
        const bool letter = IsLetter(c);
        const bool physicalShift = layout->IsKeyDown(VK_SHIFT);
        if (!shiftAny && !keyUp && ShiftMustBeAdded(physicalShift, false, letter, localCaps)) {
            addKey(VK_SHIFT, 0);
            addKey(asIs, 0);
            addKey(VK_SHIFT, pi::kKeyUp);
        } else if (shiftAny && !keyUp && letter && (IsLower(c) != localCaps) && !peer.secondKeyboard) {
            const uint16_t held = m_shiftHeld ? VK_SHIFT : m_leftShiftHeld ? VK_LSHIFT : VK_RSHIFT;
            addKey(held, pi::kKeyUp);
            addKey(asIs, 0);
            addKey(asIs, pi::kKeyUp);
            addKey(held, 0);
        } else {
            addKey(asIs, up);
        }
    }
    sendBatch();
}

void Ivra_RemoteInput::processIndividualRawKeyEvent(const uint8_t* payload, size_t length) {
    Ivra_KeyBody b;
    if (!ParseKeyBody(payload, length, b)) {
        s_log.Normal("Key event refused: its text does not lie inside the body or is not whole characters");
        return;
    }
    Platform::input::Keymap* layout = keymap();
    if (!layout) return;
    static const struct {
        uint8_t bit;
        uint16_t vk;
    } kMods[] = {{0x02, VK_SHIFT}, {0x01, VK_LWIN}, {0x04, VK_MENU}, {0x08, VK_CONTROL}};
    const bool viewerCaps = (b.flags & 0x10) != 0;
    syncCapsLock(viewerCaps);

    std::vector<INPUT> pressed;
    // Keys pressed for the event are released at its end; a Shift pressed around one character is
    // released right after it.
    auto press = [&](uint16_t vk, uint32_t flags, uint16_t scan, bool releaseAtEnd = true) {
        INPUT in;
        Ivra::Input::keyboard::makeKeyInput(in, vk, flags, scan);
        m_heldKeys.trackKeys(&in, 1);
        m_sink->sendInput(1, &in);
        if (releaseAtEnd) pressed.push_back(in);
    };
    auto tap = [&](uint16_t vk, char16_t c) {
        INPUT in[2];
        Ivra::Input::keyboard::makeKeyInput(in[0], vk, pi::kKeyUnicode, uint16_t(c));
        Ivra::Input::keyboard::makeKeyInput(in[1], vk, pi::kKeyUnicode | pi::kKeyUp, uint16_t(c));
        m_sink->sendInput(1, &in[0]);
        m_sink->sendInput(1, &in[1]);
    };
    auto release = [&](uint16_t vk) {
        INPUT in;
        Ivra::Input::keyboard::makeKeyInput(in, vk, pi::kKeyUp, 0);
        m_heldKeys.trackKeys(&in, 1);
        m_sink->sendInput(1, &in);
    };

    int keyVk = 0;
    uint32_t keyFlags = pi::kKeyExtended;
    bool textKeys = false;
    if (b.specialKey != 0) {
        keyVk = Ivra::Protocol::RDS::MapSpecialKeyToVirtualKey(b.specialKey);
        if (keyVk <= 0) {
            s_log.Normal("WARNING - Received unsupported Raw Key [%d]", int(b.specialKey));
            keyVk = 0;
        }
    } else if (b.text == u"\n") {
        keyVk = VK_RETURN;
    } else {
        textKeys = true;
    }
    for (const auto& m : kMods) {
        if (b.flags & m.bit) press(m.vk, 0, 0);
    }
    if (keyVk && (b.flags & 0x0C) == 0x0C && keyVk == VK_DELETE) {
        s_log.Normal("Ctrl+Alt+Del keys pressed");
        if (m_host.ctrlAltDelAllowed()) s_log.Normal("Ctrl+Alt+Del: this system has no secure attention sequence to send");
        else s_log.Normal("Ctrl+Alt+Del ignored: only the service takes it");
        keyVk = 0;
    }
    if (keyVk) press(uint16_t(keyVk), keyFlags, 0);

    if (textKeys) {
        for (char16_t c : b.text) {
            const int16_t scan = (c >= 0xD800 && c <= 0xDFFF) ? int16_t(-1) : layout->VkKeyScan(char32_t(c));
            if (scan == -1) {
                tap(0, c);
                continue;
            }
            uint16_t vk = uint16_t(scan & 0xFF);
            const bool needsShift = ((uint16_t(scan) >> 8) & pi::kShiftStateShift) != 0;
            const bool shiftDown = layout->IsKeyDown(VK_SHIFT);
            const bool localCaps = layout->CapsLockOn();
            const bool letter = IsLetter(c);
            if (!viewerCaps && ShiftMustBeAdded(shiftDown, needsShift, letter, localCaps) && !shiftDown) {
                press(VK_SHIFT, 0, 0, false);
                tap(vk, c);
                release(VK_SHIFT);
            } else if (viewerCaps && localCaps && !shiftDown && letter) {
                tap(vk, c);
            } else if (!viewerCaps && localCaps && shiftDown && letter) {
                release(VK_SHIFT);
                tap(vk, char16_t(ToUpper(c)));
            } else if (viewerCaps && !shiftDown && letter) {
                press(VK_SHIFT, 0, 0, false);
                tap(vk, c);
                release(VK_SHIFT);
            } else if (viewerCaps && !localCaps && shiftDown && letter) {
                release(VK_SHIFT);
                tap(vk, c);
            } else {
                if (vk <= 13) vk = uint16_t(vk + 64);
                tap(vk, c);
            }
        }
    }
    for (const INPUT& in : pressed) release(in.ki.vk);
}

// Pen ------------------------------------------------------------------------------------------------------

void Ivra_RemoteInput::processIndividualStylusEvent(const uint8_t* payload, size_t length) {
    Ivra_StylusBody b;
    if (!ParseStylusBody(payload, length, b)) {
        s_log.Normal("Pen event refused: body too short or numbers out of range");
        return;
    }
    s_log.Detailed("processIndividualStylusEvent xPos=%G yPos=%G", b.x, b.y);
    double x = b.x, y = b.y;
    processRDPTouch(x, y);
    int rx = 0, ry = 0;
    convertPointForRotation(x, y, rx, ry);
    if (rx || ry) x = rx, y = ry;
    s_log.Detailed("  after offsetting, xPos=%G yPos=%G", x, y);
    const Ivra::Input::PenRecord pen{x, y, b.pressure, b.azimuth, b.altitude};
    const bool hover = b.pressure == -1;
    const bool barrel = b.buttons == 2;
    // The pen's pixels are relative to the virtual screen's top-left corner (the union of the monitors),
    // which the mapped point already is relative to; the bounds are taken before the first pen event.
    auto boundsDue = [&] {
        const int64_t now = m_clock();
        const bool empty = m_desktopBounds.right <= m_desktopBounds.left || m_desktopBounds.bottom <= m_desktopBounds.top;
        return empty || (now > 5000 && now - m_lastDisplayMapTime > 1000);
    };
    Target t = target();
    if (!t.ok || !t.injectors.pen) return;
    // An instance's pen is placed in the desktop its display reports, as its own session places it.
    Ivra::Input::VirtualScreenRect screen{};
    const bool ofInstance = instanceScreen(t, screen);
    if (!ofInstance && boundsDue()) mapRDPDisplay();
    m_lastPen = t.injectors.pen;
    t.injectors.pen->handlePenEvent(b.phase, pen, ofInstance ? screen : m_desktopBounds, hover, barrel);
}

}  // namespace Ivra::Sessions
