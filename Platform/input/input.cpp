#include "Platform/input/input.h"
#include "Platform/x11/x11.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/XKBlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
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

// One connection for injection and device changes, kept for the life of the process, used under its lock.
std::mutex& XMutex() {
    static std::mutex m;
    return m;
}
Display* XDisplay() {
    static Display* display = nullptr;
    if (!display) {
        Platform::x11::InitThreads();
        display = Platform::x11::OpenDisplay();
    }
    return display;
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

KeySym KeySymOfVirtualKey(uint16_t vk) {
    if (vk >= 'A' && vk <= 'Z') return XK_a + (vk - 'A');
    if (vk >= '0' && vk <= '9') return XK_0 + (vk - '0');
    if (vk >= 0x60 && vk <= 0x69) return XK_KP_0 + (vk - 0x60);
    if (vk >= 0x70 && vk <= 0x87) return XK_F1 + (vk - 0x70);
    static const std::map<uint16_t, KeySym> table = {
        {0x08, XK_BackSpace}, {0x09, XK_Tab},       {0x0C, XK_Clear},     {0x0D, XK_Return},
        {0x10, XK_Shift_L},   {0x11, XK_Control_L}, {0x12, XK_Alt_L},     {0x13, XK_Pause},
        {0x14, XK_Caps_Lock}, {0x1B, XK_Escape},    {0x20, XK_space},     {0x21, XK_Prior},
        {0x22, XK_Next},      {0x23, XK_End},       {0x24, XK_Home},      {0x25, XK_Left},
        {0x26, XK_Up},        {0x27, XK_Right},     {0x28, XK_Down},      {0x2C, XK_Print},
        {0x2D, XK_Insert},    {0x2E, XK_Delete},    {0x5B, XK_Super_L},   {0x5C, XK_Super_R},
        {0x5D, XK_Menu},      {0x6A, XK_KP_Multiply}, {0x6B, XK_KP_Add},  {0x6C, XK_KP_Separator},
        {0x6D, XK_KP_Subtract}, {0x6E, XK_KP_Decimal}, {0x6F, XK_KP_Divide}, {0x90, XK_Num_Lock},
        {0x91, XK_Scroll_Lock}, {0xA0, XK_Shift_L}, {0xA1, XK_Shift_R},   {0xA2, XK_Control_L},
        {0xA3, XK_Control_R}, {0xA4, XK_Alt_L},     {0xA5, XK_Alt_R},     {0xBA, XK_semicolon},
        {0xBB, XK_equal},     {0xBC, XK_comma},     {0xBD, XK_minus},     {0xBE, XK_period},
        {0xBF, XK_slash},     {0xC0, XK_grave},     {0xDB, XK_bracketleft}, {0xDC, XK_backslash},
        {0xDD, XK_bracketright}, {0xDE, XK_apostrophe},
    };
    auto it = table.find(vk);
    return it == table.end() ? NoSymbol : it->second;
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

bool InjectMouse(Display* d, const MouseInput& mi) {
    const int screen = DefaultScreen(d);
    if (mi.flags & kMouseMove) {
        if (mi.flags & kMouseAbsolute) {
            const long w = DisplayWidth(d, screen), h = DisplayHeight(d, screen);
            const int x = static_cast<int>(static_cast<long>(mi.dx) * (w - 1) / 65535);
            const int y = static_cast<int>(static_cast<long>(mi.dy) * (h - 1) / 65535);
            XTestFakeMotionEvent(d, screen, x, y, CurrentTime);
        } else {
            XTestFakeRelativeMotionEvent(d, mi.dx, mi.dy, CurrentTime);
        }
    }
    const struct {
        uint32_t flag;
        unsigned button;
        bool press;
    } buttons[] = {{kMouseLeftDown, 1, true},   {kMouseLeftUp, 1, false},  {kMouseRightDown, 3, true},
                   {kMouseRightUp, 3, false},   {kMouseMiddleDown, 2, true}, {kMouseMiddleUp, 2, false}};
    for (const auto& b : buttons) {
        if (mi.flags & b.flag) XTestFakeButtonEvent(d, b.button, b.press, CurrentTime);
    }
    if (mi.flags & (kMouseXDown | kMouseXUp)) {
        const unsigned button = mi.mouseData == 2 ? 9 : 8;
        if (mi.flags & kMouseXDown) XTestFakeButtonEvent(d, button, True, CurrentTime);
        if (mi.flags & kMouseXUp) XTestFakeButtonEvent(d, button, False, CurrentTime);
    }
    if (mi.flags & (kMouseWheel | kMouseHWheel)) {
        const int delta = static_cast<int32_t>(mi.mouseData);
        const bool horizontal = (mi.flags & kMouseHWheel) != 0;
        const unsigned button = horizontal ? (delta > 0 ? 7 : 6) : (delta > 0 ? 4 : 5);
        int clicks = std::abs(delta) / 120;
        if (clicks == 0 && delta != 0) clicks = 1;
        for (int i = 0; i < clicks; ++i) {
            XTestFakeButtonEvent(d, button, True, CurrentTime);
            XTestFakeButtonEvent(d, button, False, CurrentTime);
        }
    }
    return true;
}

bool InjectKey(Display* d, const KeyboardInput& ki) {
    unsigned keycode = 0;
    const bool press = (ki.flags & kKeyUp) == 0;
    if (ki.flags & kKeyUnicode) {
        const KeySym sym = ki.scan < 0x100 ? static_cast<KeySym>(ki.scan) : 0x01000000 | ki.scan;
        keycode = XKeysymToKeycode(d, sym);
    } else if (ki.flags & kKeyScanCode) {
        keycode = KeyCodeOfScanCode(ki.scan, (ki.flags & kKeyExtended) != 0);
    } else {
        const KeySym sym = KeySymOfVirtualKey(ki.vk);
        if (sym != NoSymbol) keycode = XKeysymToKeycode(d, sym);
    }
    if (keycode == 0) return false;
    XTestFakeKeyEvent(d, keycode, press, CurrentTime);
    return true;
}

// Local input blocking ---------------------------------------------------------------------------------
// While local input is blocked a guard process watches the read end of a pipe whose write end only this
// process holds. When this process ends in any way (a crash, SIGKILL) the pipe reports end of file and the
// guard enables the devices again over an X connection of its own, opened here before the fork. The guard
// runs only async-signal-safe calls: its requests are prepared as raw protocol bytes before the fork.
std::vector<int> g_disabledDevices;  // under XMutex
bool g_blocked = false;

struct InputGuard {
    pid_t pid = -1;
    int writeFd = -1;
    Display* display = nullptr;  // the guard's connection; this process leaves it alone while the guard runs
};
InputGuard g_guard;  // under XMutex

bool SetDeviceEnabled(Display* d, int device, bool enabled) {
    const Atom prop = XInternAtom(d, "Device Enabled", False);
    unsigned char value = enabled ? 1 : 0;
    XIChangeProperty(d, device, prop, XA_INTEGER, 8, PropModeReplace, &value, 1);
    return true;
}

void Put16(std::vector<uint8_t>& out, uint16_t v) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(&v);  // the connection speaks our byte order
    out.insert(out.end(), p, p + 2);
}
void Put32(std::vector<uint8_t>& out, uint32_t v) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(&v);
    out.insert(out.end(), p, p + 4);
}

// "Device Enabled" = 1 for every device, then one request with a reply so the guard knows all were handled.
std::vector<uint8_t> EnableRequests(Display* d, int xiOpcode, const std::vector<int>& devices) {
    const uint32_t prop = static_cast<uint32_t>(XInternAtom(d, "Device Enabled", False));
    std::vector<uint8_t> out;
    for (int device : devices) {
        out.push_back(static_cast<uint8_t>(xiOpcode));
        out.push_back(57);  // XIChangeProperty
        Put16(out, 6);      // 20-byte header and one padded item, in 4-byte units
        Put16(out, static_cast<uint16_t>(device));
        out.push_back(PropModeReplace);
        out.push_back(8);  // format
        Put32(out, prop);
        Put32(out, XA_INTEGER);
        Put32(out, 1);  // items
        out.insert(out.end(), {1, 0, 0, 0});
    }
    out.push_back(43);  // GetInputFocus
    out.push_back(0);
    Put16(out, 1);
    return out;
}

[[noreturn]] void GuardMain(int readFd, int xFd, const std::vector<uint8_t>& requests) {
    // Signals meant for this process group (Ctrl+C, a hang-up) must not end the guard before its owner.
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGTSTP, SIGTTIN, SIGTTOU}) signal(sig, SIG_IGN);
    char c = 0;
    ssize_t n;
    do {
        n = read(readFd, &c, 1);
    } while (n < 0 && errno == EINTR);
    if (n == 1 && c == 'U') _exit(0);  // the owner enabled the devices itself
    size_t done = 0;
    while (done < requests.size()) {
        const ssize_t w = write(xFd, requests.data() + done, requests.size() - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) _exit(1);
        done += static_cast<size_t>(w);
    }
    // Wait for the reply to the last request (errors for devices that went away come first).
    uint8_t event[32];
    size_t have = 0;
    for (;;) {
        pollfd p{xFd, POLLIN, 0};
        if (poll(&p, 1, 5000) <= 0) _exit(1);
        const ssize_t r = read(xFd, event + have, sizeof(event) - have);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) _exit(1);
        have += static_cast<size_t>(r);
        if (have < sizeof(event)) continue;
        if (event[0] == 1) _exit(0);  // the reply
        have = 0;
    }
}

// Starts the guard for the devices about to be disabled; false when it cannot run (then nothing is blocked).
bool StartGuardLocked(int xiOpcode, const std::vector<int>& devices) {
    Display* gd = Platform::x11::OpenDisplay();
    if (!gd) return false;
    int major = 2, minor = 0;
    if (XIQueryVersion(gd, &major, &minor) != Success) {
        XCloseDisplay(gd);
        return false;
    }
    XSync(gd, False);
    const std::vector<uint8_t> requests = EnableRequests(gd, xiOpcode, devices);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        XCloseDisplay(gd);
        return false;
    }
    const int xFd = ConnectionNumber(gd);
    const pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        XCloseDisplay(gd);
        return false;
    }
    if (pid == 0) {
        // Keep only the pipe's read end and the guard's X connection, so that no socket or file of the
        // owner lives on in the guard.
        int readFd = fds[0], guardX = xFd;
        if (readFd < 3) readFd = fcntl(readFd, F_DUPFD, 3);
        if (guardX < 3) guardX = fcntl(guardX, F_DUPFD, 3);
        if (dup2(readFd, 0) < 0 || dup2(guardX, 1) < 0) _exit(1);
        const int devnull = open("/dev/null", O_WRONLY);
        if (devnull >= 0 && devnull != 2) dup2(devnull, 2);
        if (syscall(SYS_close_range, 3u, ~0u, 0u) != 0) {
            const long max = sysconf(_SC_OPEN_MAX);
            for (long fd = 3; fd < (max > 0 ? max : 1024); ++fd) close(static_cast<int>(fd));
        }
        GuardMain(0, 1, requests);
    }
    close(fds[0]);
    g_guard.pid = pid;
    g_guard.writeFd = fds[1];
    g_guard.display = gd;
    return true;
}

// The owner has enabled the devices: the guard ends without touching them.
void StopGuardLocked() {
    if (g_guard.pid <= 0) return;
    const char c = 'U';
    while (write(g_guard.writeFd, &c, 1) < 0 && errno == EINTR) {
    }
    close(g_guard.writeFd);
    while (waitpid(g_guard.pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    XCloseDisplay(g_guard.display);
    g_guard = InputGuard{};
}

bool UnblockLocked(Display* d) {
    for (int device : g_disabledDevices) SetDeviceEnabled(d, device, true);
    g_disabledDevices.clear();
    g_blocked = false;
    XSync(d, False);
    StopGuardLocked();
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

uint32_t SendInput(uint32_t count, const Input* inputs, int size) {
    if (size != static_cast<int>(sizeof(Input)) || (count > 0 && !inputs)) return 0;
    Observe(count);
    std::lock_guard<std::mutex> lock(XMutex());
    Display* d = XDisplay();
    if (!d) return 0;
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
    std::lock_guard<std::mutex> lock(XMutex());
    Display* d = XDisplay();
    if (!d) return false;
    const TouchContact& c = contacts[0];
    XTestFakeMotionEvent(d, DefaultScreen(d), c.x, c.y, CurrentTime);
    if (c.pointerFlags & kPointerFlagDown) XTestFakeButtonEvent(d, 1, True, CurrentTime);
    if (c.pointerFlags & kPointerFlagUp) XTestFakeButtonEvent(d, 1, False, CurrentTime);
    XSync(d, False);
    return true;
}

bool BlockLocalInput(bool block) {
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
    if (!StartGuardLocked(opcode, local)) return false;
    for (int device : local) SetDeviceEnabled(d, device, false);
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

void SetInjectionObserver(std::function<void(uint32_t)> observer) {
    std::lock_guard<std::mutex> lock(g_observerMutex);
    g_observer = std::move(observer);
}

}  // namespace Platform::input
