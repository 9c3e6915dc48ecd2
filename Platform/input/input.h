// Input on X11: injection of mouse and keyboard records, touch contacts and pen frames through one of two
// back-ends: uinput (when /dev/uinput is writable: a touch screen with slots, a pen tablet with pressure and
// tilt, a keyboard and an absolute pointer) or XTest (keys by the current keymap, characters the keymap
// lacks on a spare key code, touch and pen as the pointer). Blocking of the local keyboard and mouse (XInput2: the physical devices are disabled, the XTest
// devices that carry our injection stay enabled), and input desktops: the name of the desktop that receives
// input ("Default" at start, "Winlogon" while the lock screen or an elevation prompt shows), with switch
// notifications.
// In a GNOME Wayland session (compositor.h) injection goes through the compositor's remote-desktop
// session instead: keys, pointer, wheel, touch, and pen as the pointer; the cursor cannot be hidden and
// local input cannot be blocked there (ShowCursor and BlockLocalInput return false).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace Platform::input {

// Injected input records, laid out as the injection call expects them.
constexpr uint32_t kInputMouse = 0;
constexpr uint32_t kInputKeyboard = 1;

constexpr uint32_t kMouseMove = 0x0001;
constexpr uint32_t kMouseLeftDown = 0x0002;
constexpr uint32_t kMouseLeftUp = 0x0004;
constexpr uint32_t kMouseRightDown = 0x0008;
constexpr uint32_t kMouseRightUp = 0x0010;
constexpr uint32_t kMouseMiddleDown = 0x0020;
constexpr uint32_t kMouseMiddleUp = 0x0040;
constexpr uint32_t kMouseXDown = 0x0080;
constexpr uint32_t kMouseXUp = 0x0100;
constexpr uint32_t kMouseWheel = 0x0800;
constexpr uint32_t kMouseHWheel = 0x1000;
constexpr uint32_t kMouseVirtualDesk = 0x4000;
constexpr uint32_t kMouseAbsolute = 0x8000;

constexpr uint32_t kKeyExtended = 0x0001;
constexpr uint32_t kKeyUp = 0x0002;
constexpr uint32_t kKeyUnicode = 0x0004;
constexpr uint32_t kKeyScanCode = 0x0008;

struct MouseInput {
    int32_t dx = 0;
    int32_t dy = 0;
    uint32_t mouseData = 0;
    uint32_t flags = 0;
    uint32_t time = 0;
    uintptr_t extraInfo = 0;
};
struct KeyboardInput {
    uint16_t vk = 0;
    uint16_t scan = 0;
    uint32_t flags = 0;
    uint32_t time = 0;
    uintptr_t extraInfo = 0;
};
struct Input {
    uint32_t type = kInputMouse;
    union {
        MouseInput mi;
        KeyboardInput ki;
    };
    Input() : mi() {}
};

// Injects the records in order; returns how many were injected (0 when size is not sizeof(Input) or no X
// server can be reached). Absolute mouse positions are 0..65535 over the X screen (the virtual desktop:
// every monitor), the inverse of ceil(pixel * 65535 / size). Virtual keys stand for key positions (see
// keymap.h); a Unicode record types its UTF-16 unit (a surrogate pair as two records) whatever the keymap.
uint32_t SendInput(uint32_t count, const Input* inputs, int size);

// Touch contacts (screen pixels), injected as the pointer: the first contact moves it, down presses and up
// releases the first button.
constexpr uint32_t kPointerFlagInRange = 0x00002;
constexpr uint32_t kPointerFlagInContact = 0x00004;
constexpr uint32_t kPointerFlagDown = 0x10000;
constexpr uint32_t kPointerFlagUpdate = 0x20000;
constexpr uint32_t kPointerFlagUp = 0x40000;
constexpr uint32_t kPointerFlagCanceled = 0x08000;
struct TouchContact {
    uint32_t pointerId = 0;
    uint32_t pointerFlags = 0;
    int32_t x = 0;
    int32_t y = 0;
    uint32_t pressure = 0;
};
bool InjectTouch(uint32_t count, const TouchContact* contacts);

// One pen frame (pointer flags as for touch; desktop pixels; pressure 0..1024; tilt in degrees).
constexpr uint32_t kPenFlagBarrel = 0x1;
struct PenFrame {
    uint32_t pointerFlags = 0;
    int32_t x = 0;
    int32_t y = 0;
    uint32_t penFlags = 0;
    uint32_t pressure = 0;
    int32_t tiltX = 0;
    int32_t tiltY = 0;
};
bool InjectPen(const PenFrame& frame);

// The virtual desktop's size in pixels (the X screen, every monitor on it); false without a server.
bool DesktopSize(int& width, int& height);

// "uinput", "xtest" or "compositor" (a GNOME Wayland session's): the back-end that injects (chosen at the first injection; IVRA_INPUT_BACKEND=xtest
// keeps uinput out).
std::string BackendName();

// Hides (false) or shows (true) the pointer's cursor on the whole screen, as a touch screen has none while
// a finger is on it; repeated calls change nothing. The hiding belongs to this process's connection: the
// server shows the cursor again when the process ends in any way, and ReleaseAllInjected shows it.
// False without a server or without the XFixes extension.
bool ShowCursor(bool show);
// Whether this process hides the cursor now.
bool CursorHidden();

// Whether the pointer's buttons are swapped (a left-handed mapping: the first physical button acts as the
// third); false without a server.
bool ButtonsSwapped();

// Releases every key, button, touch contact and pen contact that this process injected and still holds.
// Runs by itself when the process ends normally; when it is killed, a small guard process that outlives
// it releases what it held and re-enables the local devices it had blocked.
void ReleaseAllInjected();

// Blocks (true) or unblocks (false) the local keyboard and mouse; our injection still passes. False when the
// devices cannot be changed. Whatever is blocked is unblocked again when the process ends, however it ends: a
// guard process enables the devices when this process crashes or is killed.
bool BlockLocalInput(bool block);
bool IsLocalInputBlocked();

// Input desktops.
std::wstring InputDesktopName();
// Makes the named desktop the input desktop and tells every listener (on the calling thread).
void SwitchInputDesktop(const std::wstring& name);
// Listeners are called after every switch; the id removes one again.
int AddDesktopSwitchListener(std::function<void()> listener);
void RemoveDesktopSwitchListener(int id);
// The desktop a thread is attached to (empty until it attaches).
bool SetThreadDesktop(const std::wstring& name);
std::wstring ThreadDesktop();

// What is called on the injecting thread for each SendInput and InjectTouch call, with the count: nothing,
// unless the test access (tests/input_test_access.h) set an observer.
class InjectionObserver {
    friend struct InputTestAccess;
    static void Set(std::function<void(uint32_t count)> observer);
};

}  // namespace Platform::input
