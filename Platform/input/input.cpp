#include "Platform/input/input.h"
#include "Platform/input/compositor.h"
#include "Platform/input/guard.h"
#include "Platform/input/keymap.h"
#include "Platform/input/uinput.h"
#include "Platform/x11/x11.h"

#include <xkbcommon/xkbcommon.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/XKBlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xfixes.h>
#include <X11/keysym.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <map>
#include <mutex>
#include <chrono>
#include <thread>
#include <vector>

namespace Platform::input {
namespace {

// One connection for injection and device changes, kept while its server lives, used under its lock.
std::mutex& XMutex() {
    static std::mutex m;
    return m;
}
Display* XDisplay() {
    static Platform::x11::SharedConnection display;
    Platform::x11::InitThreads();
    return display.Get();
}

std::mutex g_observerMutex;
std::function<void(uint32_t)> g_observer;

void Observe(uint32_t count) {
    std::function<void(uint32_t)> observer;
    {
        std::lock_guard<std::mutex> lock(g_observerMutex);
        observer = g_observer;
    }
    if (observer) observer(count);
}

// Scan codes of set 1 are the kernel's key codes for the keys they share; X key codes are 8 above them.
unsigned KeyCodeOfScanCode(uint16_t scan, bool extended) {
    if (!extended) return scan < 0x80 ? scan + 8u : 0u;
    static const std::map<uint16_t, unsigned> table = {
        {0x1C, 96}, {0x1D, 97},  {0x35, 98},  {0x38, 100}, {0x47, 102}, {0x48, 103}, {0x49, 104},
        {0x4B, 105}, {0x4D, 106}, {0x4F, 107}, {0x50, 108}, {0x51, 109}, {0x52, 110}, {0x53, 111},
        {0x5B, 125}, {0x5C, 126}, {0x5D, 127},
    };
    auto it = table.find(scan);
    return it == table.end() ? 0u : it->second + 8u;
}

// What this process holds and how it injects; used under XMutex.
struct Injector {
    bool chosen = false;
    bool useUinput = false;
    std::unique_ptr<uinput::Writer> uTouch, uPen, uKeyboard, uPointer;
    uinput::TouchEncoder touchEncoder;
    uinput::PenEncoder penEncoder;
    uinput::KeyEncoder keyEncoder;
    uinput::PointerEncoder pointerEncoder;

    // Desktop size, kept current from the root window's configure events.
    bool watching = false;
    int width = 1, height = 1;

    // XTest state.
    std::array<bool, 256> keysDown{};
    std::array<bool, 32> buttonsDown{};
    int64_t touchPrimary = -1;
    int lastX = -1, lastY = -1;
    bool penContact = false;
    int32_t wheelRest[2] = {0, 0};  // vertical, horizontal: wheel units short of a notch
    bool cursorHidden = false;

    // Spare key codes for characters: code -> keysym (NoSymbol when free), most recently used last.
    bool sparesFound = false;
    std::vector<std::pair<unsigned, KeySym>> spares;
};
Injector g_injector;  // under XMutex

bool Write(const std::unique_ptr<uinput::Writer>& w, const std::vector<uinput::Event>& events) {
    return events.empty() || (w && w->Write(events.data(), events.size()));
}

void ReleaseAllLocked(Display* d);

void AtExitRelease() { ReleaseAllInjected(); }

void Choose() {
    Injector& in = g_injector;
    if (in.chosen) return;
    in.chosen = true;
    const char* forced = std::getenv("IVRA_INPUT_BACKEND");
    if (uinput::Available() && !(forced && std::string(forced) == "xtest")) {
        in.uTouch = uinput::CreateDevice(uinput::DeviceKind::Touch);
        in.uPen = uinput::CreateDevice(uinput::DeviceKind::Pen);
        in.uKeyboard = uinput::CreateDevice(uinput::DeviceKind::Keyboard);
        in.uPointer = uinput::CreateDevice(uinput::DeviceKind::Pointer);
        in.useUinput = in.uTouch && in.uPen && in.uKeyboard && in.uPointer;
        if (!in.useUinput) in.uTouch.reset(), in.uPen.reset(), in.uKeyboard.reset(), in.uPointer.reset();
    }
    static std::once_flag atExit;
    std::call_once(atExit, [] { std::atexit(AtExitRelease); });
}

void UpdateDesktop(Display* d) {
    Injector& in = g_injector;
    const Window root = DefaultRootWindow(d);
    if (!in.watching) {
        in.watching = true;
        XSelectInput(d, root, StructureNotifyMask);
        Window r;
        int x, y;
        unsigned w = 1, h = 1, bw, depth;
        if (XGetGeometry(d, root, &r, &x, &y, &w, &h, &bw, &depth)) in.width = int(w), in.height = int(h);
    }
    while (!Platform::x11::IsDead(d) && XPending(d) > 0) {
        XEvent ev;
        XNextEvent(d, &ev);
        if (ev.type == ConfigureNotify && ev.xconfigure.window == root) {
            in.width = ev.xconfigure.width;
            in.height = ev.xconfigure.height;
        }
    }
}

uinput::Desktop CurrentDesktop() { return uinput::Desktop{g_injector.width, g_injector.height}; }

void XKey(Display* d, unsigned keycode, bool press) {
    XTestFakeKeyEvent(d, keycode, press, CurrentTime);
    if (keycode < 256 && g_injector.keysDown[keycode] != press) {
        g_injector.keysDown[keycode] = press;
        guard::MarkKey(keycode, press);
    }
}

void XButton(Display* d, unsigned button, bool press) {
    XTestFakeButtonEvent(d, button, press, CurrentTime);
    if (button < 32 && g_injector.buttonsDown[button] != press) {
        g_injector.buttonsDown[button] = press;
        guard::MarkButton(button, press);
    }
}

void XMove(Display* d, int x, int y) {
    XTestFakeMotionEvent(d, DefaultScreen(d), x, y, CurrentTime);
    g_injector.lastX = x;
    g_injector.lastY = y;
}

// The key code that types this keysym: a spare key code mapped to it (kept until the code is needed for
// another character, so a client that reads the event late still finds the mapping). The codes are reused
// least recently used first, and there are many of them: a client that reads its events in a batch takes
// every mapping change of the batch before it looks its keys up, so a code mapped twice within one batch
// would give the second character for both.
constexpr size_t kSpareKeyCodes = 64;
unsigned SpareKeyCodeFor(Display* d, KeySym sym) {
    Injector& in = g_injector;
    if (!in.sparesFound) {
        in.sparesFound = true;
        int minCode = 0, maxCode = 0, perCode = 0;
        XDisplayKeycodes(d, &minCode, &maxCode);
        KeySym* map = XGetKeyboardMapping(d, KeyCode(minCode), maxCode - minCode + 1, &perCode);
        if (map) {
            for (int code = maxCode; code >= minCode && in.spares.size() < kSpareKeyCodes; --code) {
                bool empty = true;
                for (int i = 0; i < perCode; ++i) empty = empty && map[(code - minCode) * perCode + i] == NoSymbol;
                if (empty) in.spares.emplace_back(unsigned(code), NoSymbol);
            }
            XFree(map);
        }
    }
    // What the server maps the code to now: a new layout (setxkbmap) replaces the whole map, ours too.
    auto holds = [&](unsigned code, KeySym want) {
        int per = 0;
        KeySym* now = XGetKeyboardMapping(d, KeyCode(code), 1, &per);
        bool same = now != nullptr;
        for (int i = 0; now && i < per; ++i) same = same && (now[i] == want || (i >= 2 && now[i] == NoSymbol));
        if (now) XFree(now);
        return same;
    };
    for (size_t i = 0; i < in.spares.size(); ++i) {
        if (in.spares[i].second == sym) {
            auto entry = in.spares[i];
            in.spares.erase(in.spares.begin() + long(i));
            if (holds(entry.first, sym)) {
                in.spares.push_back(entry);
                return entry.first;
            }
            in.spares.insert(in.spares.begin(), {entry.first, NoSymbol});  // mapped anew below
            break;
        }
    }
    for (size_t i = 0; i < in.spares.size(); ++i) {
        const unsigned code = in.spares[i].first;
        if (in.keysDown[code]) continue;  // never remap a key that is held
        // A code that the layout now uses for a key of its own is no longer spare.
        if (!holds(code, in.spares[i].second) && !holds(code, NoSymbol)) continue;
        KeySym syms[2] = {sym, sym};
        XChangeKeyboardMapping(d, int(code), 2, syms, 1);
        XSync(d, False);
        in.spares.erase(in.spares.begin() + long(i));
        in.spares.emplace_back(code, sym);
        return code;
    }
    return 0;
}

thread_local uint16_t t_highSurrogate = 0;

bool InjectKey(Display* d, const KeyboardInput& ki) {
    Injector& in = g_injector;
    const bool press = (ki.flags & kKeyUp) == 0;
    if (ki.flags & kKeyUnicode) {
        uint32_t cp = ki.scan;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            t_highSurrogate = uint16_t(cp);
            return true;  // typed with its low half
        }
        if (cp >= 0xDC00 && cp <= 0xDFFF) {
            if (!t_highSurrogate) return false;
            cp = 0x10000 + ((uint32_t(t_highSurrogate) - 0xD800) << 10) + (cp - 0xDC00);
            if (!press) t_highSurrogate = 0;
        }
        const KeySym sym = xkb_utf32_to_keysym(cp);
        if (sym == NoSymbol || cp == 0) return false;
        const unsigned keycode = SpareKeyCodeFor(d, sym);
        if (keycode == 0) return false;
        XKey(d, keycode, press);
        return true;
    }
    const uint16_t evdev = compositor::EvdevCodeOf(ki);
    if (evdev == 0 || evdev + 8 > 255) return false;
    if (in.useUinput) return Write(in.uKeyboard, in.keyEncoder.Encode(evdev, press));
    XKey(d, evdev + 8u, press);
    return true;
}

bool InjectMouse(Display* d, const MouseInput& mi) {
    Injector& in = g_injector;
    const int screen = DefaultScreen(d);
    if (mi.flags & kMouseMove) {
        if (mi.flags & kMouseAbsolute) {
            // The inverse of ceil(pixel * 65535 / size): every pixel has its own value.
            const long w = in.width, h = in.height;
            long x = long(mi.dx) * w / 65535, y = long(mi.dy) * h / 65535;
            x = std::clamp(x, 0L, w - 1);
            y = std::clamp(y, 0L, h - 1);
            if (in.useUinput) {
                if (!Write(in.uPointer, in.pointerEncoder.Move(int32_t(x), int32_t(y), CurrentDesktop()))) return false;
            } else {
                XMove(d, int(x), int(y));
            }
        } else {
            XTestFakeRelativeMotionEvent(d, mi.dx, mi.dy, CurrentTime);
        }
    }
    (void)screen;
    const struct {
        uint32_t flag;
        unsigned button;
        bool press;
    } buttons[] = {{kMouseLeftDown, 1, true},   {kMouseLeftUp, 1, false},  {kMouseRightDown, 3, true},
                   {kMouseRightUp, 3, false},   {kMouseMiddleDown, 2, true}, {kMouseMiddleUp, 2, false}};
    for (const auto& b : buttons) {
        if (!(mi.flags & b.flag)) continue;
        if (in.useUinput) {
            if (!Write(in.uPointer, in.pointerEncoder.Button(int(b.button == 2 ? 2 : b.button), b.press))) return false;
        } else {
            XButton(d, b.button, b.press);
        }
    }
    if (mi.flags & (kMouseXDown | kMouseXUp)) {
        const unsigned button = mi.mouseData == 2 ? 9 : 8;
        if (mi.flags & kMouseXDown) XButton(d, button, true);
        if (mi.flags & kMouseXUp) XButton(d, button, false);
    }
    if (mi.flags & (kMouseWheel | kMouseHWheel)) {
        const int delta = static_cast<int32_t>(mi.mouseData);
        const bool horizontal = (mi.flags & kMouseHWheel) != 0;
        if (in.useUinput) return Write(in.uPointer, in.pointerEncoder.Wheel(delta, horizontal));
        const unsigned button = horizontal ? (delta > 0 ? 7 : 6) : (delta > 0 ? 4 : 5);
        // A click per notch (120 units): small amounts add up until they make one; a turn to the other
        // direction starts the count anew.
        int32_t& rest = in.wheelRest[horizontal ? 1 : 0];
        if ((rest > 0 && delta < 0) || (rest < 0 && delta > 0)) rest = 0;
        rest += std::clamp<int32_t>(delta, -120 * 1000, 120 * 1000);
        const int clicks = std::abs(rest / 120);
        rest %= 120;
        for (int i = 0; i < clicks; ++i) {
            XTestFakeButtonEvent(d, button, True, CurrentTime);
            XTestFakeButtonEvent(d, button, False, CurrentTime);
        }
    }
    return true;
}

void ReleaseAllLocked(Display* d) {
    Injector& in = g_injector;
    if (in.useUinput) {
        Write(in.uTouch, in.touchEncoder.ReleaseAll());
        Write(in.uPen, in.penEncoder.ReleaseAll());
        Write(in.uKeyboard, in.keyEncoder.ReleaseAll());
        Write(in.uPointer, in.pointerEncoder.ReleaseAll());
    }
    if (!d) return;
    for (unsigned b = 1; b < in.buttonsDown.size(); ++b) {
        if (in.buttonsDown[b]) XButton(d, b, false);
    }
    for (unsigned k = 8; k < in.keysDown.size(); ++k) {
        if (in.keysDown[k]) XKey(d, k, false);
    }
    in.touchPrimary = -1;
    in.penContact = false;
    if (in.cursorHidden) {
        XFixesShowCursor(d, DefaultRootWindow(d));
        in.cursorHidden = false;
    }
    for (auto& [code, sym] : in.spares) {
        if (sym == NoSymbol) continue;
        KeySym none[2] = {NoSymbol, NoSymbol};
        XChangeKeyboardMapping(d, int(code), 2, none, 1);
        sym = NoSymbol;
    }
    XSync(d, False);
}

// Local input blocking ---------------------------------------------------------------------------------
// Devices are disabled only once the release guard (guard.h) runs; it enables them again when this process
// ends in any way (a crash, SIGKILL), so a crash never leaves the user without keyboard and mouse.
std::vector<int> g_disabledDevices;  // under XMutex
bool g_blocked = false;

bool SetDeviceEnabled(Display* d, int device, bool enabled) {
    const Atom prop = XInternAtom(d, "Device Enabled", False);
    unsigned char value = enabled ? 1 : 0;
    XIChangeProperty(d, device, prop, XA_INTEGER, 8, PropModeReplace, &value, 1);
    return true;
}

bool UnblockLocked(Display* d) {
    for (int device : g_disabledDevices) {
        SetDeviceEnabled(d, device, true);
        guard::MarkDeviceDisabled(device, false);
    }
    g_disabledDevices.clear();
    g_blocked = false;
    XSync(d, False);
    return true;
}

void UnblockAtExit() {
    std::lock_guard<std::mutex> lock(XMutex());
    if (Display* d = XDisplay(); d && g_blocked) UnblockLocked(d);
}

// Desktops ------------------------------------------------------------------------------------------------
std::mutex g_desktopMutex;
std::wstring g_inputDesktop = L"Default";
int g_nextListener = 1;
std::map<int, std::function<void()>> g_listeners;
thread_local std::wstring t_threadDesktop;

}  // namespace

uint16_t compositor::EvdevCodeOf(const KeyboardInput& ki) {
    if (ki.flags & kKeyScanCode) {
        const unsigned kc = KeyCodeOfScanCode(ki.scan, (ki.flags & kKeyExtended) != 0);
        return kc >= 8 ? uint16_t(kc - 8) : 0;
    }
    return EvdevCodeOfVirtualKey(ki.vk);
}

uint32_t SendInput(uint32_t count, const Input* inputs, int size) {
    if (size != static_cast<int>(sizeof(Input)) || (count > 0 && !inputs)) return 0;
    Observe(count);
    if (compositor::Active()) return compositor::SendInput(count, inputs);
    std::lock_guard<std::mutex> lock(XMutex());
    Display* d = XDisplay();
    if (!d) return 0;
    Choose();
    UpdateDesktop(d);
    uint32_t injected = 0;
    for (uint32_t i = 0; i < count; ++i) {
        bool ok = false;
        if (inputs[i].type == kInputMouse) ok = InjectMouse(d, inputs[i].mi);
        else if (inputs[i].type == kInputKeyboard) ok = InjectKey(d, inputs[i].ki);
        if (!ok) break;
        ++injected;
    }
    XSync(d, False);
    return injected;
}

bool InjectTouch(uint32_t count, const TouchContact* contacts) {
    if (count == 0 || !contacts) return false;
    Observe(count);
    if (compositor::Active()) return compositor::InjectTouch(count, contacts);
    std::lock_guard<std::mutex> lock(XMutex());
    Display* d = XDisplay();
    if (!d) return false;
    Choose();
    UpdateDesktop(d);
    Injector& in = g_injector;
    if (in.useUinput) return Write(in.uTouch, in.touchEncoder.Encode(count, contacts, CurrentDesktop()));
    // The pointer follows the contact that went down first while no other was down; its down and up are
    // the first button's.
    // A held contact is passed again and again unchanged: only a change reaches the server.
    bool sent = false;
    for (uint32_t i = 0; i < count; ++i) {
        const TouchContact& c = contacts[i];
        const bool down = (c.pointerFlags & kPointerFlagDown) != 0;
        const bool up = (c.pointerFlags & (kPointerFlagUp | kPointerFlagCanceled)) != 0;
        if (in.touchPrimary < 0 && down) {
            in.touchPrimary = c.pointerId;
            XMove(d, c.x, c.y);
            XButton(d, 1, true);
            sent = true;
            continue;
        }
        if (int64_t(c.pointerId) != in.touchPrimary) continue;
        if (c.x != in.lastX || c.y != in.lastY) {
            XMove(d, c.x, c.y);
            sent = true;
        }
        if (up) {
            XButton(d, 1, false);
            in.touchPrimary = -1;
            sent = true;
        }
    }
    if (sent) XSync(d, False);
    return true;
}

bool InjectPen(const PenFrame& f) {
    Observe(1);
    if (compositor::Active()) return compositor::InjectPen(f);
    std::lock_guard<std::mutex> lock(XMutex());
    Display* d = XDisplay();
    if (!d) return false;
    Choose();
    UpdateDesktop(d);
    Injector& in = g_injector;
    if (in.useUinput) return Write(in.uPen, in.penEncoder.Encode(f, CurrentDesktop()));
    // As the pointer: moves while in range, the first button while in contact.
    const bool inRange = (f.pointerFlags & kPointerFlagInRange) && !(f.pointerFlags & kPointerFlagCanceled);
    const bool contact = inRange && (f.pointerFlags & kPointerFlagInContact) && !(f.pointerFlags & kPointerFlagUp);
    if (inRange && (f.x != in.lastX || f.y != in.lastY)) XMove(d, f.x, f.y);
    if (contact != in.penContact) {
        XButton(d, 1, contact);
        in.penContact = contact;
    }
    XSync(d, False);
    return true;
}

bool ShowCursor(bool show) {
    // The compositor shows its pointer as it sees fit: no client hides it.
    if (compositor::Active()) return false;
    std::lock_guard<std::mutex> lock(XMutex());
    Display* d = XDisplay();
    if (!d) return false;
    Choose();
    Injector& in = g_injector;
    int event = 0, error = 0;
    if (!XFixesQueryExtension(d, &event, &error)) return false;
    if (in.cursorHidden == !show) return true;
    if (show) XFixesShowCursor(d, DefaultRootWindow(d));
    else XFixesHideCursor(d, DefaultRootWindow(d));
    XSync(d, False);
    in.cursorHidden = !show;
    return true;
}

bool CursorHidden() {
    std::lock_guard<std::mutex> lock(XMutex());
    return g_injector.cursorHidden;
}

bool ButtonsSwapped() {
    std::lock_guard<std::mutex> lock(XMutex());
    Display* d = XDisplay();
    if (!d) return false;
    unsigned char map[32] = {};
    const int n = XGetPointerMapping(d, map, int(sizeof map));
    return n >= 3 && map[0] == 3;
}

bool DesktopSize(int& width, int& height) {
    if (compositor::Active()) return compositor::DesktopSize(width, height);
    std::lock_guard<std::mutex> lock(XMutex());
    Display* d = XDisplay();
    if (!d) return false;
    UpdateDesktop(d);
    width = g_injector.width;
    height = g_injector.height;
    return true;
}

std::string BackendName() {
    if (compositor::Active()) return "compositor";
    std::lock_guard<std::mutex> lock(XMutex());
    Choose();
    return g_injector.useUinput ? "uinput" : "xtest";
}

void ReleaseAllInjected() {
    if (compositor::Active()) compositor::ReleaseAll();
    std::lock_guard<std::mutex> lock(XMutex());
    if (!g_injector.chosen) return;
    ReleaseAllLocked(XDisplay());
}

bool BlockLocalInput(bool block) {
    // A Wayland compositor lets no client turn its devices off.
    if (compositor::Active()) return false;
    std::lock_guard<std::mutex> lock(XMutex());
    Display* d = XDisplay();
    if (!d) return false;
    int opcode = 0, event = 0, error = 0;
    if (!XQueryExtension(d, "XInputExtension", &opcode, &event, &error)) return false;
    int major = 2, minor = 0;
    if (XIQueryVersion(d, &major, &minor) != Success) return false;
    if (!block) return UnblockLocked(d);
    if (g_blocked) return true;
    static std::once_flag atExit;
    std::call_once(atExit, [] { std::atexit(UnblockAtExit); });
    int n = 0;
    std::vector<int> local;
    XIDeviceInfo* devices = XIQueryDevice(d, XIAllDevices, &n);
    for (int i = 0; i < n; ++i) {
        const XIDeviceInfo& dev = devices[i];
        const bool slave = dev.use == XISlavePointer || dev.use == XISlaveKeyboard || dev.use == XIFloatingSlave;
        if (!slave || !dev.enabled || std::strstr(dev.name, "XTEST") != nullptr) continue;
        local.push_back(dev.deviceid);
    }
    if (devices) XIFreeDeviceInfo(devices);
    // No guard, no block: without it a crash would leave the user without keyboard and mouse.
    if (!guard::Start()) return false;
    for (int device : local) {
        guard::MarkDeviceDisabled(device, true);
        SetDeviceEnabled(d, device, false);
    }
    g_disabledDevices = std::move(local);
    g_blocked = true;
    XSync(d, False);
    return true;
}

bool IsLocalInputBlocked() {
    std::lock_guard<std::mutex> lock(XMutex());
    return g_blocked;
}

std::wstring InputDesktopName() {
    std::lock_guard<std::mutex> lock(g_desktopMutex);
    return g_inputDesktop;
}

void SwitchInputDesktop(const std::wstring& name) {
    std::vector<std::function<void()>> listeners;
    {
        std::lock_guard<std::mutex> lock(g_desktopMutex);
        g_inputDesktop = name;
        for (auto& [id, listener] : g_listeners) listeners.push_back(listener);
    }
    for (auto& listener : listeners) listener();
}

int AddDesktopSwitchListener(std::function<void()> listener) {
    std::lock_guard<std::mutex> lock(g_desktopMutex);
    const int id = g_nextListener++;
    g_listeners[id] = std::move(listener);
    return id;
}

void RemoveDesktopSwitchListener(int id) {
    std::lock_guard<std::mutex> lock(g_desktopMutex);
    g_listeners.erase(id);
}

bool SetThreadDesktop(const std::wstring& name) {
    if (name.empty()) return false;
    t_threadDesktop = name;
    return true;
}

std::wstring ThreadDesktop() { return t_threadDesktop; }

void InjectionObserver::Set(std::function<void(uint32_t)> observer) {
    std::lock_guard<std::mutex> lock(g_observerMutex);
    g_observer = std::move(observer);
}

}  // namespace Platform::input
