// Local input capture while this PC controls another computer: the keyboard and mouse hooks that turn the
// local keys and mouse into key and pointer events of the session's viewer connection, and the converter of
// the viewer window's pen messages into its pen events.
//
// The hooks sit on the global input hooks of the platform (X11 raw events). Which events they swallow is
// their answer to the hook chain; what is kept from the other clients is the hooks' swallow mode (a grab),
// which the keyboard-and-mouse sharing switches on while the cursor is over the remote computer, and, for a
// keyboard capture that sends only the special keys, a grab of each special key it swallows. Each
// capture object is reached only by its own hook, which its destructor removes before anything of the
// object goes away.
//
// The keyboard path never writes a key, a key code or a text to the log.
#pragma once

#include "Platform/hooks/hooks.h"
#include "Platform/hooks/keyboard_layout.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace Ivra::Protocol::RDS {
class Ivra_RDPClientConnection;
}

namespace Ivra::Input {

using Ivra::Protocol::RDS::Ivra_RDPClientConnection;

// The capture state of the process (one sharing session at a time).
struct CaptureState {
    std::atomic<bool> keyboardPassThrough{false};
    std::atomic<bool> sendAllKeys{false};
    std::atomic<bool> windowsKeyDown{false};
    std::atomic<bool> mouseCaptureOn{true};
    std::atomic<bool> captureActive{false};
    std::atomic<bool> leftButtonDown{false};
    std::atomic<int32_t> captureX{0};
    std::atomic<int32_t> captureY{0};
    std::atomic<bool> positionValid{false};
    std::atomic<bool> positionReset{false};
};
CaptureState& captureState();
// Sets the capture position with position valid and position reset.
void setCapturePosition(int32_t x, int32_t y);
// Test support: every flag back to its start value.
void resetCaptureState();

// Key flags of a key event.
constexpr uint8_t kKeyFlagWindows = 0x01;
constexpr uint8_t kKeyFlagShift = 0x02;
constexpr uint8_t kKeyFlagAlt = 0x04;
constexpr uint8_t kKeyFlagControl = 0x08;
constexpr uint8_t kKeyFlagCapsLock = 0x10;
constexpr uint8_t kKeyFlagKey255 = 0x20;
constexpr uint8_t kKeyFlagUp = 0x40;

// Keys that are sent in every mode; of these, left and right Shift and Caps Lock also reach this PC.
bool isAlwaysSentKey(uint16_t vk);
bool isPassedOnKey(uint16_t vk);
// The key id of a virtual key (0 for keys without one, Caps Lock among them).
uint8_t keyIdOf(uint16_t vk);

class keyboardCapture {
public:
    // hooks: the process's hooks when null; layout: the X server's when null.
    keyboardCapture(Ivra_RDPClientConnection* target, bool sendAllKeys, Platform::hooks::InputHooks* hooks = nullptr,
                    std::unique_ptr<Platform::hooks::KeyboardLayout> layout = nullptr);
    virtual ~keyboardCapture();
    keyboardCapture(const keyboardCapture&) = delete;
    keyboardCapture& operator=(const keyboardCapture&) = delete;

    void setPassThrough(bool on);
    virtual void sendKey(uint8_t keyId, const std::string& text, uint8_t flags);
    bool hooked() const { return m_hookId != 0; }

    // The hook (the hook chain calls it; public for the tests' event feed).
    Platform::hooks::Verdict hookEvent(const Platform::hooks::KeyEvent& event);

private:
    void handleKey(const Platform::hooks::KeyEvent& event);
    // Without every key sent, the special keys that are swallowed are kept from the other programs by a
    // grab of each while the capture does not pass keys through.
    void updateKeyGrabs();
    uint8_t flagsFor(const Platform::hooks::KeyEvent& event, bool capsOn);

    Ivra_RDPClientConnection* m_target;
    Platform::hooks::InputHooks* m_hooks;
    std::unique_ptr<Platform::hooks::KeyboardLayout> m_layout;
    int m_hookId = 0;
    // Modifier memory of the last key event (the hook thread's alone).
    bool m_shift = false, m_control = false, m_alt = false, m_windows = false, m_capsLock = false, m_key255 = false;
};

class mouseCapture {
public:
    explicit mouseCapture(Ivra_RDPClientConnection* target, Platform::hooks::InputHooks* hooks = nullptr);
    virtual ~mouseCapture();
    mouseCapture(const mouseCapture&) = delete;
    mouseCapture& operator=(const mouseCapture&) = delete;

    void setCaptureOn(bool on);
    // kind 0 down, 1 move, 2 up, 4 wheel; button 0 left, 1 right, 2 middle, 3 none. The viewer connection
    // gets the marker value 128 (a mouse event, not a touch) in its flags byte, and the button event as
    // its tap count.
    virtual void sendPointer(uint32_t kind, uint32_t button, double x, double y, uint32_t fifth, bool buttonEvent);
    bool hooked() const { return m_hookId != 0; }

    Platform::hooks::Verdict hookEvent(const Platform::hooks::MouseEvent& event);

private:
    Ivra_RDPClientConnection* m_target;
    Platform::hooks::InputHooks* m_hooks;
    int m_hookId = 0;
};

class stylusCapture {
public:
    explicit stylusCapture(Ivra_RDPClientConnection* target);
    virtual ~stylusCapture();

    // phase 0 down, 1 move in contact, 2 up, leave or hover; raw pressure 0..1024; tilts in whole degrees;
    // x, y in the remote desktop's coordinates.
    void handlePointerEvent(uint32_t phase, bool barrelButton, double x, double y, double rawPressure, int tiltX,
                            int tiltY, bool hovering, int pressureCurve);
    virtual void sendPen(uint32_t phase, uint32_t buttons, double x, double y, double pressure, double azimuth,
                         double altitude);

    // Azimuth (0 to 2π) and altitude (π/2 upright) of a pen from its tilts in degrees.
    static void penAngles(int tiltX, int tiltY, double& azimuth, double& altitude);

private:
    Ivra_RDPClientConnection* m_target;
};

}  // namespace Ivra::Input
