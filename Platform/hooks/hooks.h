// Global input hooks on X11: every key, button and pointer motion of the local devices, seen from one thread
// of their own with an X connection of their own (XInput2 raw events on the root window; while the hooks
// hold their grab the server hands the input to the grab instead, and its events are read), handed to a
// chain of hook functions, newest first. A hook answers pass or swallow; swallow ends the chain for that event.
//
// X has no per-event veto over another client's input, so swallowing is a mode: while it is on, the hooks'
// connection holds an active grab of the pointer and the keyboard, and no other client receives key, button
// or motion events. Modifier and lock state still follows the physical keys under a grab (the server keeps
// it, not the receiving client), so a Shift or Caps Lock that a hook "passes on" during a grab reaches the
// local keyboard state; the wheel and everything else that is passed on during a grab goes nowhere, as it
// would on a screen covered by a transparent window. Without the mode every event reaches its client
// whatever the hooks answer, but for single keys the hooks grab for themselves (setKeyGrabs).
//
// The grab and the hidden cursor belong to the hooks' connection: they end when the mode is switched off,
// when the last hook is removed, and when the process ends in any way (the server drops the grabs and the
// cursor hiding of a client that goes away, a killed one included).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace Platform::hooks {

enum class Verdict { Pass, Swallow };

enum class MouseMessage : uint32_t {
    Move,
    LeftDown,
    LeftUp,
    RightDown,
    RightUp,
    MiddleDown,
    MiddleUp,
    Wheel,   // vertical
    HWheel,  // horizontal
};

// One step of one wheel notch.
constexpr int32_t kWheelDelta = 120;

struct MouseEvent {
    MouseMessage message = MouseMessage::Move;
    // Where the pointer goes with this event in desktop pixels, not clipped to the screen: a push past the
    // screen's edge lands beyond it.
    int32_t x = 0, y = 0;
    // The movement of this event in pixels; while the pointer is parked, the distance from the park point.
    int32_t dx = 0, dy = 0;
    // Wheel: multiples of kWheelDelta, positive away from the user (vertical) or to the right (horizontal).
    int32_t wheelDelta = 0;
};

struct KeyEvent {
    uint16_t vk = 0;       // virtual key; left and right Shift, Control and Alt told apart (160 to 165)
    uint32_t keycode = 0;  // X key code
    bool down = false;
};

using MouseHook = std::function<Verdict(const MouseEvent&)>;
using KeyboardHook = std::function<Verdict(const KeyEvent&)>;

class InputHooks {
public:
    // Without a server the hooks are fed only by feedMouse/feedKey (tests); the modes are then recorded.
    enum Source { kXServer, kSyntheticOnly };
    explicit InputHooks(Source source = kXServer);
    ~InputHooks();
    InputHooks(const InputHooks&) = delete;
    InputHooks& operator=(const InputHooks&) = delete;

    // The process's hooks on the X server that DISPLAY names.
    static InputHooks& system();

    // Adds a hook at the head of the chain; the id, or 0 when no event source can run (no X server, no
    // XInput 2.2). The first hook starts the event thread.
    int addMouseHook(MouseHook hook);
    int addKeyboardHook(KeyboardHook hook);
    // Removes a hook; once this returns the hook is not running and is never called again. The last hook
    // out stops the event thread, which releases the grab and shows the cursor. Not from inside a hook.
    void removeHook(int id);

    // Swallow mode (the grab of pointer and keyboard). Asked from any thread; the grab is taken on the event
    // thread and tried again at the next events while another client holds one.
    void setSwallow(bool on);
    bool swallowWanted() const;
    // Whether the grab is held now (test support; true in synthetic mode when wanted).
    bool grabbed() const;

    // Keys (X key codes) that reach the hooks alone, in any mode: a passive grab of each, so no other client
    // sees them. Replaces the set before; an empty set ends them.
    void setKeyGrabs(const std::vector<uint32_t>& keycodes);

    // Hides or shows the pointer's cursor (XFixes) on every window.
    void setCursorHidden(bool hidden);
    bool cursorHidden() const;

    // The pointer position; false without a server.
    bool cursorPosition(int32_t& x, int32_t& y);
    // Moves the pointer without an input event (no hook sees it).
    void warpCursor(int32_t x, int32_t y);
    // While parked, motion events carry their distance from the park point as dx, dy.
    void setPark(bool on, int32_t x = 0, int32_t y = 0);

    // Test support: runs the chain on the calling thread as for an event from a device.
    Verdict feedMouse(const MouseEvent& event);
    Verdict feedKey(const KeyEvent& event);

private:
    struct Impl;
    std::unique_ptr<Impl> m;
};

// The virtual key of an X key code (0 when it has none).
uint16_t VirtualKeyOfKeycode(uint32_t keycode);

}  // namespace Platform::hooks
