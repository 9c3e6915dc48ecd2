// A remote-desktop viewer's input on the host: the touch, key and pen events that the host connection
// unwraps are mapped to desktop pixels and injected through the display manager's injectors while a
// monitor is mirrored by desktop duplication, or through the session's device instance (or the
// controller's mouse injector) while a virtual display is extended.
//
// One Ivra_RemoteInput belongs to one connection delegate (one session): the keyboard and touch state it
// keeps (held modifiers, the last touch phase, toggled buttons, held keys) is that session's alone, and
// endSession (also run by the destructor) releases every key and button the session still holds.
#pragma once

#include "Platform/input/keymap.h"
#include "Subsystems/sessions/input/Ivra_InputInjectors.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Ivra::Sessions {

// The injectors of one target.
struct Ivra_InjectorSet {
    Ivra::Input::touch* touch = nullptr;
    Ivra::Input::mouse* mouse = nullptr;
    Ivra::Input::stylus* pen = nullptr;
};

// The capture of the mirrored monitor (desktop duplication).
struct Ivra_CaptureGeometry {
    int sourceVideoWidth = 0, sourceVideoHeight = 0;
    int rotationDegrees = 0;               // of the captured output: 0, 90, 180, 270
    int captureWidth = 0, captureHeight = 0;  // m_captureRect's size
    int originX = 0, originY = 0;          // m_captureOrigin
};

// The session's virtual display while it is extended (the device instance's display state). Rotations are
// display-configuration values: 1 none, 2 90°, 3 180°, 4 270°.
struct Ivra_VirtualDisplayView {
    bool mirrored = false;
    int rotation = 1;        // the display's
    int deviceRotation = 1;  // the device's (the native orientation)
    int maxWidth = 0, maxHeight = 0;
    int encodedWidth = 0, encodedHeight = 0;
    int left = 0, top = 0, width = 0, height = 0;  // the display's desktop rectangle
    Ivra::Input::VirtualScreenRect screen{};        // the desktop the display's pen points are placed in
};

// What the input handlers need of their connection delegate; the delegate implements it.
class Ivra_RemoteInputHost {
public:
    virtual ~Ivra_RemoteInputHost() = default;
    virtual bool isStreaming() = 0;                 // m_streaming
    virtual std::recursive_mutex& inputLock() = 0;  // m_inputLock
    // Called under inputLock while streaming: the display manager's injectors and its capture; false
    // when there is no display manager.
    virtual bool displayManagerTarget(Ivra_InjectorSet& injectors, Ivra_CaptureGeometry& capture) = 0;
    // The session's instance when it is active with a display; false otherwise.
    virtual bool instanceTarget(Ivra_InjectorSet& injectors, Ivra_VirtualDisplayView& display) = 0;
    virtual Ivra::Input::mouse* controllerMouse() = 0;

    struct Peer {
        int clientType = 0;                      // feature 17
        bool modifiersAsSeparateEvents = false;  // the viewer sends modifier keys as key events of their own
        bool secondKeyboard = false;             // re-enables the shift-state comparison for client types 1-3
        bool supportsCursorPackets = false;      // feature 23
        bool closing = false;
        bool extendedDisplayActive = false;
    };
    virtual Peer peer() = 0;
    virtual bool cursorHidden() = 0;        // m_cursorHidden
    virtual void sendCursorLocation() = 0;  // the cursor location packet with parameter 0
    // Ctrl+Alt+Del is honoured only when this program runs as the service and announced the feature.
    virtual bool ctrlAltDelAllowed() = 0;
};

// Wrapped event bodies, as the host reads them.
struct Ivra_TouchBody {
    uint32_t phase = 0, button = 0, touchId = 0;
    double x = 0, y = 0;
    uint8_t flags = 0;
};
struct Ivra_KeyBody {
    uint8_t flags = 0, specialKey = 0;
    std::u16string text;
};
struct Ivra_StylusBody {
    uint32_t phase = 0, buttons = 0;
    double x = 0, y = 0, pressure = 0, azimuth = 0, altitude = 0;
};
// False for a body that is too short, a text block that does not lie inside the body or is not whole
// UTF-16 units, or numbers that are not finite.
bool ParseTouchBody(const uint8_t* payload, size_t length, Ivra_TouchBody& out);
bool ParseKeyBody(const uint8_t* payload, size_t length, Ivra_KeyBody& out);
bool ParseStylusBody(const uint8_t* payload, size_t length, Ivra_StylusBody& out);

// The shift rule of both key handlers.
bool ShiftMustBeAdded(bool shiftPhysicallyDown, bool layoutNeedsShift, bool isLetter, bool capsLockOn);

class Ivra_RemoteInput {
public:
    Ivra_RemoteInput(Ivra_RemoteInputHost& host, Ivra::Input::InputSink* sink = nullptr,
                     std::shared_ptr<Platform::input::Keymap> keymap = nullptr);
    ~Ivra_RemoteInput();
    Ivra_RemoteInput(const Ivra_RemoteInput&) = delete;
    Ivra_RemoteInput& operator=(const Ivra_RemoteInput&) = delete;

    void processIndividualTouchEvent(const uint8_t* payload, size_t length);
    void processIndividualKeyEvent(const uint8_t* payload, size_t length);
    void processIndividualRawKeyEvent(const uint8_t* payload, size_t length);
    void processIndividualStylusEvent(const uint8_t* payload, size_t length);

    bool processRDPTouch(double& x, double& y);
    void convertPointForRotation(double x, double y, int& outX, int& outY);
    void processGestureEvent(uint32_t type, double x, double y, double scale);
    void mapRDPDisplay();

    // Releases every key and button this session holds (its held keys, toggled buttons, a pen in contact).
    void endSession();

    Ivra::Input::keyboard& heldKeys() { return m_heldKeys; }
    Ivra::Input::VirtualScreenRect desktopBounds() const { return m_desktopBounds; }

private:
    friend struct RemoteInputTestAccess;  // tests/remote_input_test_access.h
    // Where input goes now: while streaming, the display manager's injectors, used under the input lock
    // that the target holds; otherwise the session's instance (and, for the mouse, the controller's
    // injector when the instance has none). ok is false without either.
    struct Target {
        std::unique_lock<std::recursive_mutex> lock;
        Ivra_InjectorSet injectors;
        Ivra_CaptureGeometry capture;
        Ivra_VirtualDisplayView display;
        bool streaming = false;
        bool ok = false;
        Ivra::Input::mouse* mouse = nullptr;  // the mouse target, with the controller's fall-back
    };
    Target target();
    // The desktop of an instance target, as its display reports it; false for any other target.
    static bool instanceScreen(const Target& t, Ivra::Input::VirtualScreenRect& screen);
    Platform::input::Keymap* keymap();
    void sendBatch();
    void sendOne(uint16_t vk, uint32_t flags);
    void addKey(uint16_t vk, uint32_t flags);
    void addUnicode(char16_t c, bool up);
    void syncCapsLock(bool viewerCaps);
    void injectTouch(uint32_t touchId, uint32_t phase, double x, double y);
    void injectMouse(uint32_t phase, uint32_t button, double x, double y);
    void moveMouse(double x, double y);

    Ivra_RemoteInputHost& m_host;
    Ivra::Input::InputSink* m_sink;
    std::shared_ptr<Platform::input::Keymap> m_keymap;
    bool m_keymapTried = false;

    std::vector<Ivra::Input::INPUT> m_keyBatch;
    Ivra::Input::keyboard m_heldKeys;
    bool m_rightButtonDown = false, m_middleButtonDown = false, m_leftButtonDown = false;
    Ivra::Input::mouse* m_lastMouse = nullptr;
    Ivra::Input::stylus* m_lastPen = nullptr;

    // Keyboard state between key events.
    bool m_shiftHeld = false, m_leftShiftHeld = false, m_rightShiftHeld = false, m_ctrlHeld = false,
         m_altHeld = false, m_deletePressed = false;
    // Touch state between touch events.
    uint32_t m_lastTouchPhase = 0;
    double m_beganX = 0, m_beganY = 0, m_lastX = 0, m_lastY = 0;
    int64_t m_lastPointerTime = 0;
    bool m_scrollHappened = false;

    Ivra::Input::VirtualScreenRect m_desktopBounds{};
    int64_t m_lastDisplayMapTime = 0;
    std::function<int64_t()> m_clock;
    std::function<Ivra::Input::VirtualScreenRect()> m_query;
    int m_queries = 0;
};

}  // namespace Ivra::Sessions
