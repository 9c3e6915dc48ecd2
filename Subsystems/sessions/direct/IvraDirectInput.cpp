// What the host does with the device's input and control packets: touches, pencil strokes, mouse
// gestures, clicks, pinches, scrolling with inertia, keys, manual connections and display settings.
// Every handler runs on the link's receive thread under the listener's receive mutex.
#include "Subsystems/sessions/direct/IvraDirect.h"

#include "Subsystems/sessions/direct/IvraInstance.h"
#include "Subsystems/sessions/direct/IvraManager.h"
#include "Subsystems/utility/Ivra_Log.h"
#include "Platform/input/input.h"

#include <arpa/inet.h>

#include <cmath>
#include <cstring>

namespace {
const Ivra::Logger::UnitLog kLog(L"ivradirect");
using Ivra::Input::INPUT;
namespace pin = Platform::input;

struct TouchRecord {
    double x = 0, y = 0, force = 0, azimuth = 0, altitude = 0;
};
double leDouble(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    double d;
    std::memcpy(&d, &v, sizeof d);
    return d;
}
// Positions, forces and deltas from the device must be numbers a screen can hold; anything else (NaN,
// infinities, absurd magnitudes that no integer conversion survives) refuses the packet.
bool sane(double v) { return std::isfinite(v) && std::fabs(v) <= 1e5; }

// The bounded copy: a payload above the limit is refused; a shorter one fills the start, the rest is zero.
bool copyRecord(const uint8_t* payload, uint32_t length, size_t limit, uint8_t* out) {
    if (length > limit) return false;
    std::memset(out, 0, limit);
    if (length) std::memcpy(out, payload, length);
    return true;
}
bool touchRecord(const uint8_t* payload, uint32_t length, TouchRecord& r) {
    uint8_t raw[72];
    if (!copyRecord(payload, length, 72, raw)) return false;
    r.x = leDouble(raw + 8);
    r.y = leDouble(raw + 16);
    r.force = leDouble(raw + 24);
    r.azimuth = leDouble(raw + 32);
    r.altitude = leDouble(raw + 40);
    return sane(r.x) && sane(r.y) && sane(r.force) && sane(r.azimuth) && sane(r.altitude);
}
Ivra::Input::InputSink& sinkOf(IvraInstance* instance) {
    Ivra::Input::InputSink* s = instance->services().inputSink;
    return s ? *s : Ivra::Input::DefaultSink();
}
// The key (a virtual key standing for a key position) of the layout for the character. A record with
// modifiers names a key to press with them (Shift and "a" is the key of "a" with Shift, Ctrl and "c" a
// shortcut): the key that carries the character. A record without is a character to type: the key that
// types it as it is (with the machine's Caps Lock), or 0 when none does (the character is behind Shift or
// AltGr there, or not on the layout), so that it is typed as itself.
uint16_t layoutKey(Platform::input::Keymap* layout, char16_t c, uint8_t flags) {
    if (c >= 0xD800 && c <= 0xDFFF) return 0;
    if (!layout) {
        // No key map to ask: US key positions for letters, digits and space.
        if (c >= 'a' && c <= 'z') return static_cast<uint16_t>(c - 'a' + 'A');
        if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ') return c;
        return 0;
    }
    const int16_t scan = layout->VkKeyScan(char32_t(c));
    if (scan == -1) return 0;
    const uint16_t vk = static_cast<uint16_t>(scan & 0xFF);
    if (flags & (0x01 | 0x02 | 0x04 | 0x08)) return vk;
    char32_t typed = 0;
    if (layout->ToUnicode(vk, false, layout->CapsLockOn(), typed) == 1 && typed == char32_t(c)) return vk;
    return 0;
}

bool touchLikeType(uint32_t type) {
    return (type >= 133 && type <= 138) || type == 144 || type == 145 || type == 148 || (type >= 156 && type <= 158);
}
}  // namespace

bool IvraDirect::mapToDesktop(double& x, double& y) {
    IvraSessionDisplay* display = m_instance->display();
    if (!display) return false;
    Ivra::Input::mapDirectToDesktop(x, y, display->directDisplayView());
    return true;
}

Platform::input::Keymap* IvraDirect::keymap() {
    if (!m_keymapOpened) {
        m_keymapOpened = true;
        m_keymap = Platform::input::OpenXKeymap();
        if (!m_keymap) kLog.Normal("No keyboard layout of the desktop: keys go to US key positions");
    }
    return m_keymap.get();
}

void IvraDirect::setCursorShown(bool show) {
    // Kept balanced: a touch down without its up does not leave the pointer hidden twice.
    if (show == !m_cursorHidden) return;
    m_cursorHidden = !show;
    sinkOf(m_instance).showCursor(show);
}

void IvraDirect::legacyMouse(uint32_t flags, int32_t data) {
    INPUT in;
    in.type = pin::kInputMouse;
    in.mi.flags = flags;
    in.mi.mouseData = static_cast<uint32_t>(data);
    sinkOf(m_instance).sendInput(1, &in);
}

void IvraDirect::wheel(bool horizontal, int32_t amount) {
    legacyMouse(horizontal ? pin::kMouseHWheel : pin::kMouseWheel, amount);
}

void IvraDirect::mouseButtons(double x, double y, uint32_t button, int clicks) {
    Ivra::Input::mouse* m = m_instance->mouseInjector();
    if (!m) return;
    Ivra::Input::TouchEvent e;
    e.x = static_cast<float>(x);
    e.y = static_cast<float>(y);
    e.button = button;
    for (int i = 0; i < clicks; ++i) {
        if (button == 0) kLog.Detailed("leftMouseDown");
        e.phase = 0;
        m->handleMouse(e);
        if (button == 0) kLog.Detailed("leftMouseUp");
        e.phase = 2;
        m->handleMouse(e);
    }
}

void IvraDirect::processPacket(const IvraDirectHeader& header, const uint8_t* payload) {
    const uint32_t type = header.type;
    const uint32_t length = header.length;
    if (m_instance->isBeingDestroyed()) return;
    const uint32_t previous = m_lastTouchType;
    if (touchLikeType(type)) m_lastTouchType = type;
    double x = 0, y = 0;
    auto legacyPosition = [&]() {
        // Two doubles; a shorter payload is refused rather than read past its end.
        if (length < 16) return false;
        x = leDouble(payload);
        y = leDouble(payload + 8);
        if (!sane(x) || !sane(y)) return false;
        mapToDesktop(x, y);
        return true;
    };
    Ivra::Input::mouse* m = m_instance->mouseInjector();
    switch (type) {
    case IvraDisplayDataTypeKeepAliveReply:
        processUpdate(header, payload, IvraManager::isWirelessSessionActive());
        break;
    case IvraDisplayDataTypeLegacyLeftClick:
        kLog.Detailed("oldLeftClick");
        if (legacyPosition()) mouseButtons(x, y, 0, 1);
        break;
    case IvraDisplayDataTypeLegacyRightClick:
        kLog.Detailed("oldScrollRightClick");
        if (legacyPosition() && m) {
            m->moveTo(x, y);
            sleepMs(1);
            legacyMouse(pin::kMouseRightDown, 0);
            sleepMs(1);
            legacyMouse(pin::kMouseRightUp, 0);
        }
        break;
    case IvraDisplayDataTypeLegacyPointerMove:
        if (legacyPosition() && m) {
            m->moveTo(x, y);
            legacyMouse(pin::kMouseMove, 0);
        }
        break;
    case IvraDisplayDataTypeLegacyDragEnded:
        kLog.Detailed("oldDragEnded");
        // The drag holds the primary button: with swapped buttons the physical right one.
        if (legacyPosition() && m) {
            m->moveTo(x, y);
            legacyMouse(pin::ButtonsSwapped() ? pin::kMouseRightUp : pin::kMouseLeftUp, 0);
        }
        break;
    case IvraDisplayDataTypeLegacyDragBegan:
        kLog.Detailed("oldDragBegan");
        if (legacyPosition() && m) {
            m->moveTo(x, y);
            legacyMouse(pin::ButtonsSwapped() ? pin::kMouseRightDown : pin::kMouseLeftDown, 0);
        }
        break;
    case IvraDisplayDataTypeLegacyWheel:
        if (length >= 16) {
            const double a = leDouble(payload), b = leDouble(payload + 8);
            if (!sane(a) || !sane(b)) break;
            wheel(false, static_cast<int32_t>(b * 3));
            wheel(false, static_cast<int32_t>(a * -10));
        }
        break;
    case IvraDisplayDataTypeLegacyScrollBegan:
        kLog.Detailed("oldScrollBegan");
        if (legacyPosition() && m) m->moveTo(x, y);
        break;
    case IvraDisplayDataTypeTouchDragged:
    case IvraDisplayDataTypeTouchUp:
    case IvraDisplayDataTypeTouchDown:
    case IvraDisplayDataTypeHoverMove:
        // The touch up needs the type before this one.
        m_lastTouchType = previous;
        touchLike(type, payload, length);
        m_lastTouchType = type;
        break;
    case IvraDisplayDataTypePinchBegan:
    case IvraDisplayDataTypePinchChanged:
    case IvraDisplayDataTypePinchEnded:
        pinch(type, payload, length);
        break;
    case IvraDisplayDataTypeLeftClick:
    case IvraDisplayDataTypeRightClick:
    case IvraDisplayDataTypeDoubleClick: {
        kLog.Detailed(type == IvraDisplayDataTypeLeftClick    ? "processLeftClick"
                      : type == IvraDisplayDataTypeRightClick ? "processRightClick"
                                                              : "doubleClick");
        TouchRecord r;
        if (!touchRecord(payload, length, r)) break;
        mapToDesktop(r.x, r.y);
        mouseButtons(r.x, r.y, type == IvraDisplayDataTypeRightClick ? 2 : 0,
                     type == IvraDisplayDataTypeDoubleClick ? 2 : 1);
        break;
    }
    case IvraDisplayDataTypeScrollBegan:
        scrollBegan(payload, length);
        break;
    case IvraDisplayDataTypeScrollEnded:
        scrollEnded(payload, length);
        break;
    case IvraDisplayDataTypeScrollStep:
        scrollStep(payload, length);
        break;
    case IvraDisplayDataTypeKeyboardEvent:
        keyEvent(payload, length);
        break;
    case IvraDisplayDataTypeUndoGesture:
        if (auto* t = m_instance->touchInjector()) t->sendUndo();
        break;
    case IvraDisplayDataTypeThreeFingerTap: {
        kLog.Detailed("threeFingerTap");
        TouchRecord r;
        if (touchRecord(payload, length, r))
            if (auto* t = m_instance->touchInjector()) t->sendRedo();
        break;
    }
    case IvraDisplayDataTypeManualConnection: {
        std::string text(reinterpret_cast<const char*>(payload), std::min<uint32_t>(length, 64));
        for (char& c : text)
            if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) c = '?';
        kLog.Detailed("makeManualConnectionFromIP '%s'", text.c_str());
        in_addr a;
        if (length <= 15 && inet_pton(AF_INET, text.c_str(), &a) == 1) IvraManager::makeManualConnection(text);
        break;
    }
    case IvraDisplayDataTypeDisplaySettingsRequest:
        sendSettingsChangeRequest();
        break;
    case IvraDisplayDataTypeDisplaySettings:
        settingsChange(payload, length);
        break;
    case IvraDisplayDataTypeRestartEncoder:
        if (IvraSessionDisplay* d = m_instance->display()) d->restartEncoder();
        break;
    default:
        break;
    }
}

void IvraDirect::touchLike(uint32_t type, const uint8_t* payload, uint32_t length) {
    TouchRecord r;
    if (type == IvraDisplayDataTypeTouchDown) {
        kLog.Detailed("leftTouchDown");
        setCursorShown(false);
    } else if (type == IvraDisplayDataTypeTouchUp) {
        kLog.Detailed("leftTouchUp");
        setCursorShown(true);
    } else {
        kLog.Extreme("leftTouchDragged");
    }
    if (!touchRecord(payload, length, r)) return;
    if (type == IvraDisplayDataTypeTouchDown) {
        m_downX = r.x;
        m_downY = r.y;
    }
    if (type == IvraDisplayDataTypeTouchUp && m_lastTouchType == IvraDisplayDataTypeTouchDown) {
        r.x = m_downX;
        r.y = m_downY;
    }
    IvraSessionDisplay* display = m_instance->display();
    const uint32_t phase = type == IvraDisplayDataTypeTouchDown ? 0 : type == IvraDisplayDataTypeTouchUp ? 2 : 1;
    if (r.force >= 0 && display) {
        Ivra::Input::PenRecord pen;
        pen.x = r.x;
        pen.y = r.y;
        mapToDesktop(pen.x, pen.y);
        pen.force = r.force;
        pen.azimuth = r.azimuth;
        pen.altitude = r.altitude;
        if (auto* s = m_instance->penInjector())
            s->handlePenEvent(phase, pen, display->virtualScreenRect(), type == IvraDisplayDataTypeHoverMove, false);
        return;
    }
    // Every drag goes on, however close behind the one before it the host reads it: packets that queued
    // up behind anything come in bunches, and dropping by the time they are read here would cut the drag's
    // path. The touch injector paces the contact's states itself, in order.
    mapToDesktop(r.x, r.y);
    if (type == IvraDisplayDataTypeHoverMove) {
        if (auto* m = m_instance->mouseInjector()) m->moveTo(r.x, r.y);
        return;
    }
    Ivra::Input::TouchEvent e;
    e.contact = 0;
    e.x = static_cast<float>(r.x);
    e.y = static_cast<float>(r.y);
    e.phase = phase;
    if (auto* t = m_instance->touchInjector()) t->handleTouch(e);
}

void IvraDirect::pinch(uint32_t type, const uint8_t* payload, uint32_t length) {
    if (type == IvraDisplayDataTypePinchBegan) kLog.Detailed("processPinchBegan");
    if (type == IvraDisplayDataTypePinchEnded) kLog.Detailed("processPinchEnded");
    uint8_t raw[48];
    if (!copyRecord(payload, length, 48, raw)) return;
    double x1 = leDouble(raw + 8), y1 = leDouble(raw + 16), x2 = leDouble(raw + 24), y2 = leDouble(raw + 32);
    if (!sane(x1) || !sane(y1) || !sane(x2) || !sane(y2)) return;
    mapToDesktop(x1, y1);
    mapToDesktop(x2, y2);
    const uint32_t phase = type - IvraDisplayDataTypePinchBegan;
    Ivra::Input::TouchEvent a, b;
    a.contact = 0;
    a.x = float(x1);
    a.y = float(y1);
    a.phase = phase;
    b.contact = 1;
    b.x = float(x2);
    b.y = float(y2);
    b.phase = phase;
    if (auto* t = m_instance->touchInjector()) t->handlePinch(a, b);
}

void IvraDirect::scrollBegan(const uint8_t* payload, uint32_t length) {
    kLog.Detailed("processScrollBegan");
    TouchRecord r;
    if (!touchRecord(payload, length, r)) return;
    mapToDesktop(r.x, r.y);
    m_scrollH.clear();
    m_scrollV.clear();
    m_fractionH = m_fractionV = 0;
    m_lastDeltaH = m_lastDeltaV = 0;
    m_scrolling.store(true);
    legacyMouse(pin::kMouseLeftUp, 0);
    if (auto* m = m_instance->mouseInjector()) m->moveTo(r.x, r.y);
    sleepMs(5);
}

void IvraDirect::scrollStep(const uint8_t* payload, uint32_t length) {
    TouchRecord r;
    if (!touchRecord(payload, length, r)) return;
    m_scrolling.store(true);
    const double h = r.x * -0.75, v = r.y * 1.55;
    int32_t H = static_cast<int32_t>(std::trunc(h)), V = static_cast<int32_t>(std::trunc(v));
    m_fractionH += h - H;
    m_fractionV += v - V;
    if (std::fabs(m_fractionH) > 1) {
        const int s = m_fractionH > 0 ? 1 : -1;
        H += s;
        m_fractionH -= s;
    }
    if (std::fabs(m_fractionV) > 1) {
        const int s = m_fractionV > 0 ? 1 : -1;
        V += s;
        m_fractionV -= s;
    }
    if (m_scrollH.size() >= 5) m_scrollH.pop_front();
    if (m_scrollV.size() >= 5) m_scrollV.pop_front();
    m_scrollH.push_back(H);
    m_scrollV.push_back(V);
    m_lastDeltaH = H;
    m_lastDeltaV = V;
    wheel(true, H);
    wheel(false, V);
}

void IvraDirect::scrollEnded(const uint8_t* payload, uint32_t length) {
    kLog.Detailed("processScrollEnded");
    TouchRecord r;
    if (!touchRecord(payload, length, r)) return;
    m_scrolling.store(false);
    if (m_lastDeltaH.load() == 0 && m_lastDeltaV.load() == 0) return;
    auto largest = [](const std::deque<int32_t>& h) {
        int32_t best = 0;
        for (int32_t d : h)
            if (std::abs(d) > std::abs(best)) best = d;
        return best;
    };
    if (m_inertiaThread.joinable()) m_inertiaThread.join();
    m_velocityH = largest(m_scrollH);
    m_velocityV = largest(m_scrollV);
    m_inertiaThread = std::thread([this]() { scrollInertiaThread(); });
}

void IvraDirect::scrollInertiaThread() {
    const uint64_t start = now();
    while (now() - start < 3000 && !terminating()) {
        double vh = m_velocityH.load(), vv = m_velocityV.load();
        m_lastDeltaH = static_cast<int32_t>(vh);
        m_lastDeltaV = static_cast<int32_t>(vv);
        if (std::fabs(vh) >= 1 || std::fabs(vv) >= 1) {
            wheel(true, static_cast<int32_t>(vh));
            wheel(false, static_cast<int32_t>(vv));
        } else if (vh > vv) {
            wheel(true, vh > 0 ? 1 : -1);
        } else {
            wheel(false, vv > 0 ? 1 : (vv < 0 ? -1 : 0));
        }
        vh *= 0.96;
        vv *= 0.96;
        m_velocityH = vh;
        m_velocityV = vv;
        const double big = std::max(std::fabs(vh), std::fabs(vv));
        const uint32_t pause = big >= 1 ? 5 : static_cast<uint32_t>((1 - big) * 15 + 5);
        m_terminate.Wait(pause);
        if ((std::fabs(vh) < 0.2 && std::fabs(vv) < 0.2) || m_scrolling.load()) break;
    }
}

void IvraDirect::keyEvent(const uint8_t* payload, uint32_t length) {
    kLog.Detailed("processKeyboardEvent");
    if (length < 16) return;  // a short record would be read from stale bytes
    uint64_t code = 0;
    for (int i = 7; i >= 0; --i) code = (code << 8) | payload[i];
    const uint8_t flags = payload[8];
    const uint32_t version = m_instance->clientAppVersion();
    INPUT key;
    key.type = pin::kInputKeyboard;
    bool haveKey = false;
    if (code >= 10001 && code <= 10004) {
        static const uint16_t arrows[] = {0x25, 0x27, 0x28, 0x26};
        key.ki.vk = arrows[code - 10001];
        key.ki.flags = pin::kKeyExtended;
        haveKey = true;
    } else if (code != 0 && code <= 0xFFFF) {
        const char16_t c = static_cast<char16_t>(code);
        if (c == '\n' || c == '\r') key.ki.vk = 0x0D;
        else if (c == '\b') key.ki.vk = 0x08;
        else if (c == '\t') key.ki.vk = 0x09;
        else key.ki.vk = layoutKey(keymap(), c, flags);
        if (key.ki.vk == 0) {
            // A character that no key of the layout types with the record's modifiers is typed as itself.
            key.ki.scan = c;
            key.ki.flags = pin::kKeyUnicode;
        }
        haveKey = true;
    }
    std::vector<uint16_t> modifiers;
    bool capsAs20 = false;
    if (flags & 0x01) modifiers.push_back(16);
    if (flags & 0x04) modifiers.push_back(17);
    if (flags & 0x10) {
        capsAs20 = version == 0 || haveKey;
        modifiers.push_back(capsAs20 ? 20 : 0);
    }
    if (flags & 0x08) modifiers.push_back(18);
    if (flags & 0x02) modifiers.push_back(91);
    if (flags & 0x20) modifiers.push_back(255);
    if (!haveKey && modifiers.empty()) {
        kLog.Normal("Received Keyboard event but no keys pressed!");
        return;
    }
    Ivra::Input::InputSink& sink = sinkOf(m_instance);
    auto press = [&](uint16_t vk, uint32_t f) {
        INPUT in;
        in.type = pin::kInputKeyboard;
        in.ki.vk = vk;
        in.ki.flags = f;
        sink.sendInput(1, &in);
    };
    for (uint16_t vk : modifiers) press(vk, 0);
    if (haveKey) sink.sendInput(1, &key);
    sleepMs(3);
    for (uint16_t vk : modifiers) press(vk, pin::kKeyUp);
    if (haveKey) {
        INPUT up = key;
        up.ki.flags = pin::kKeyUp | (key.ki.flags & (pin::kKeyExtended | pin::kKeyUnicode));
        sink.sendInput(1, &up);
    }
    if (version > 0 && capsAs20) {
        press(20, 0);
        sleepMs(3);
        press(20, pin::kKeyUp);
    }
}

void IvraDirect::settingsChange(const uint8_t* payload, uint32_t length) {
    if (length < 8) return;
    const uint32_t count = (uint32_t(payload[4]) << 24) | (uint32_t(payload[5]) << 16) | (uint32_t(payload[6]) << 8) | payload[7];
    IvraSessionDisplay* display = m_instance->display();
    for (uint64_t k = 0; k < count; ++k) {
        // Entry k lies at 8 + 8k and needs its 8 bytes within the payload.
        if (8 + 8 * (k + 1) > length) {
            kLog.Normal("Got Settings change request past end of buffer! Aborting...");
            return;
        }
        const uint8_t* e = payload + 8 + 8 * k;
        const uint16_t id = static_cast<uint16_t>((e[0] << 8) | e[1]);
        const uint32_t value = (uint32_t(e[4]) << 24) | (uint32_t(e[5]) << 16) | (uint32_t(e[6]) << 8) | e[7];
        if (id != 1 || !display) continue;
        if (value == 1) {
            if (display->isMirrored()) kLog.Normal("Ignoring Settings change request because we are already mirrored!");
            else display->forceMirror();
        } else if (value == 0) {
            if (!display->isMirrored()) kLog.Normal("Ignoring Settings change request because we are already extended!");
            else display->forceUnmirror();
        }
    }
}
