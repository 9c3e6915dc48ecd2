#include "Subsystems/sessions/kms/Ivra_LocalInputCapture.h"

#include "Subsystems/protocol/Ivra_RDPClientConnection.h"
#include "Subsystems/sessions/input/Ivra_InputInjectors.h"
#include "Subsystems/utility/Ivra_Log.h"
#include "Platform/input/keymap.h"

#include <cmath>

namespace Ivra::Input {
namespace {

namespace ph = Platform::hooks;

const Ivra::Logger::UnitLog s_log{L"inputCapture"};

constexpr uint16_t VK_CAPITAL = 20;
constexpr uint16_t VK_LWIN = 91;
constexpr uint16_t VK_RWIN = 92;
constexpr uint16_t VK_255 = 255;

bool isShiftKey(uint16_t vk) { return vk == 160 || vk == 161 || vk == 16; }
bool isAltKey(uint16_t vk) { return vk == 164 || vk == 165 || vk == 18; }
bool isControlKey(uint16_t vk) { return vk == 162 || vk == 163 || vk == 17; }

struct KeyId {
    uint16_t vk;
    uint8_t id;
};
constexpr KeyId kKeyIds[] = {
    {8, 1},    {9, 2},    {13, 8},   {19, 42},  {27, 3},   {33, 12},  {34, 13},  {35, 11},  {36, 10},
    {37, 4},   {38, 6},   {39, 5},   {40, 7},   {42, 40},  {44, 44},  {45, 43},  {46, 9},   {47, 46},
    {91, 53},  {92, 54},  {93, 45},  {95, 47},  {106, 50}, {107, 49}, {145, 41}, {160, 51}, {161, 52},
    {162, 57}, {163, 58}, {164, 55}, {165, 56}, {166, 33}, {167, 34}, {168, 35}, {169, 36}, {170, 37},
    {171, 38}, {172, 39}, {173, 26}, {174, 28}, {175, 27}, {176, 29}, {177, 30}, {178, 31}, {179, 32},
    {180, 48},
};

std::string Utf16LeBytes(const std::u16string& units) {
    std::string out;
    for (char16_t u : units) {
        out.push_back(char(u & 0xFF));
        out.push_back(char(u >> 8));
    }
    return out;
}

}  // namespace

CaptureState& captureState() {
    static CaptureState state;
    return state;
}

void setCapturePosition(int32_t x, int32_t y) {
    CaptureState& s = captureState();
    s.captureX = x;
    s.captureY = y;
    s.positionValid = true;
    s.positionReset = true;
}

void resetCaptureState() {
    CaptureState& s = captureState();
    s.keyboardPassThrough = false;
    s.sendAllKeys = false;
    s.windowsKeyDown = false;
    s.mouseCaptureOn = true;
    s.captureActive = false;
    s.leftButtonDown = false;
    s.captureX = 0;
    s.captureY = 0;
    s.positionValid = false;
    s.positionReset = false;
}

bool isAlwaysSentKey(uint16_t vk) {
    switch (vk) {
    case 9: case 19: case 20: case 27: case 42: case 44: case 45: case 47: case 91: case 92: case 93: case 95:
    case 106: case 107: case 145:
        return true;
    default: return vk >= 160 && vk <= 180;
    }
}

bool isPassedOnKey(uint16_t vk) { return vk == 160 || vk == 161 || vk == VK_CAPITAL; }

uint8_t keyIdOf(uint16_t vk) {
    if (vk >= 112 && vk <= 123) return uint8_t(14 + (vk - 112));  // F1 to F12
    for (const KeyId& k : kKeyIds)
        if (k.vk == vk) return k.id;
    return 0;
}

// Keyboard ---------------------------------------------------------------------------------------------

keyboardCapture::keyboardCapture(Ivra_RDPClientConnection* target, bool sendAllKeys, ph::InputHooks* hooks,
                                 std::unique_ptr<ph::KeyboardLayout> layout)
    : m_target(target), m_hooks(hooks ? hooks : &ph::InputHooks::system()), m_layout(std::move(layout)) {
    captureState().sendAllKeys = sendAllKeys;
    if (!m_layout) m_layout = ph::KeyboardLayout::fromServer();
    m_hookId = m_hooks->addKeyboardHook([this](const ph::KeyEvent& e) { return hookEvent(e); });
    if (!m_hookId) s_log.Normal("Failed to set keyboard hook");
    updateKeyGrabs();
}

keyboardCapture::~keyboardCapture() {
    if (m_hookId) m_hooks->removeHook(m_hookId);  // the hook is not running once this returns
    captureState().keyboardPassThrough = true;
    updateKeyGrabs();
}

void keyboardCapture::setPassThrough(bool on) {
    captureState().keyboardPassThrough = on;
    updateKeyGrabs();
}

void keyboardCapture::updateKeyGrabs() {
    const CaptureState& s = captureState();
    std::vector<uint32_t> keys;
    if (m_hookId && !s.keyboardPassThrough && !s.sendAllKeys) {
        for (uint16_t vk = 1; vk < 256; ++vk) {
            if (!isAlwaysSentKey(vk) || isPassedOnKey(vk)) continue;
            const uint16_t code = Platform::input::EvdevCodeOfVirtualKey(vk);
            if (code) keys.push_back(uint32_t(code) + 8);
        }
    }
    m_hooks->setKeyGrabs(keys);
}

void keyboardCapture::sendKey(uint8_t keyId, const std::string& text, uint8_t flags) {
    if (m_target) m_target->sendSingleKeyEvent(keyId, text, flags);
}

ph::Verdict keyboardCapture::hookEvent(const ph::KeyEvent& event) {
    CaptureState& s = captureState();
    ph::Verdict verdict = ph::Verdict::Pass;
    if (!s.keyboardPassThrough) {
        if (event.vk == VK_LWIN || event.vk == VK_RWIN) s.windowsKeyDown = event.down;
        if (isAlwaysSentKey(event.vk)) {
            handleKey(event);
            verdict = isPassedOnKey(event.vk) ? ph::Verdict::Pass : ph::Verdict::Swallow;
        } else if (s.sendAllKeys) {
            handleKey(event);
            verdict = ph::Verdict::Swallow;
        }
    }
    // The layout's own state (a layout that does not read the server's) sees every key, as the server does.
    if (m_layout) m_layout->updateKey(event.keycode, event.down);
    return verdict;
}

uint8_t keyboardCapture::flagsFor(const ph::KeyEvent& event, bool capsOn) {
    const uint16_t vk = event.vk;
    const bool key255Down = false;  // no key of an X keyboard carries virtual key 255
    uint8_t flags = 0;
    if (m_target && m_target->m_PeerSupportsIndependentSpecialKeys) {
        if (event.down) {
            m_capsLock = capsOn;
            m_key255 = key255Down;
            flags = uint8_t((m_key255 ? kKeyFlagKey255 : 0) | (m_capsLock ? kKeyFlagCapsLock : 0));
        } else {
            flags = uint8_t(kKeyFlagUp | (m_key255 ? kKeyFlagKey255 : 0) | (m_capsLock ? kKeyFlagCapsLock : 0));
        }
        if (flags == 0) m_capsLock = m_key255 = false;
        return flags;
    }
    if (event.down) {
        m_shift = isShiftKey(vk);
        m_alt = isAltKey(vk);
        m_control = isControlKey(vk);
        m_windows = captureState().windowsKeyDown;
        m_capsLock = capsOn;
        m_key255 = key255Down;
        if (m_windows) flags |= kKeyFlagWindows;
        if (m_shift) flags |= kKeyFlagShift;
        if (m_alt) flags |= kKeyFlagAlt;
        if (m_control) flags |= kKeyFlagControl;
        if (m_capsLock) flags |= kKeyFlagCapsLock;
        if (m_key255) flags |= kKeyFlagKey255;
        return flags;
    }
    flags = kKeyFlagUp;
    if (m_shift && isShiftKey(vk)) m_shift = false, flags |= kKeyFlagShift;
    if (m_alt && isAltKey(vk)) m_alt = false, flags |= kKeyFlagAlt;
    if (m_control && isControlKey(vk)) m_control = false, flags |= kKeyFlagControl;
    if (m_windows && !captureState().windowsKeyDown) m_windows = false, flags |= kKeyFlagWindows;
    if (capsOn) flags |= kKeyFlagCapsLock;
    if (m_key255 && !key255Down) m_key255 = false, flags |= kKeyFlagKey255;
    return flags;
}

void keyboardCapture::handleKey(const ph::KeyEvent& event) {
    s_log.Detailed("HandleKeyPressEvent");
    std::string text;
    bool capsOn = false;
    if (!m_layout) {
        s_log.Normal("Failed to get keyboard state");
    } else {
        capsOn = m_layout->capsLockOn();
        std::u16string units;
        const int count = m_layout->translate(event.keycode, event.down, units);
        if (count > 0) text = Utf16LeBytes(units);
        else if (count < 0) s_log.Normal("Unable to get unicode value for key.");
    }
    const uint8_t flags = flagsFor(event, capsOn);
    sendKey(keyIdOf(event.vk), text, flags);
}

// Mouse ------------------------------------------------------------------------------------------------

mouseCapture::mouseCapture(Ivra_RDPClientConnection* target, ph::InputHooks* hooks)
    : m_target(target), m_hooks(hooks ? hooks : &ph::InputHooks::system()) {
    captureState().mouseCaptureOn = true;
    m_hookId = m_hooks->addMouseHook([this](const ph::MouseEvent& e) { return hookEvent(e); });
    if (!m_hookId) s_log.Normal("Failed to set mouse hook");
}

mouseCapture::~mouseCapture() {
    if (m_hookId) m_hooks->removeHook(m_hookId);
}

void mouseCapture::setCaptureOn(bool on) { captureState().mouseCaptureOn = on; }

void mouseCapture::sendPointer(uint32_t kind, uint32_t button, double x, double y, uint32_t /*fifth*/,
                               bool buttonEvent) {
    if (m_target) m_target->sendSingleTouchEvent(kind, button, x, y, buttonEvent ? 1 : 0, 128);
}

ph::Verdict mouseCapture::hookEvent(const ph::MouseEvent& event) {
    CaptureState& s = captureState();
    if (!s.mouseCaptureOn) return ph::Verdict::Pass;
    uint32_t kind = 0, button = 0;
    bool buttonEvent = true;
    switch (event.message) {
    case ph::MouseMessage::Move:
        kind = 1, button = s.leftButtonDown ? 0 : 3, buttonEvent = false;
        break;
    case ph::MouseMessage::LeftDown: s.leftButtonDown = true, kind = 0, button = 0; break;
    case ph::MouseMessage::LeftUp: s.leftButtonDown = false, kind = 2, button = 0; break;
    case ph::MouseMessage::RightDown: kind = 0, button = 1; break;
    case ph::MouseMessage::RightUp: kind = 2, button = 1; break;
    case ph::MouseMessage::MiddleDown: kind = 0, button = 2; break;
    case ph::MouseMessage::MiddleUp: kind = 2, button = 2; break;
    case ph::MouseMessage::Wheel:
        sendPointer(4, 0, 0, event.wheelDelta, 0, false);
        return ph::Verdict::Pass;
    case ph::MouseMessage::HWheel:
        sendPointer(4, 0, event.wheelDelta, 0, 0, false);
        return ph::Verdict::Pass;
    default: return ph::Verdict::Pass;
    }
    int32_t x = event.x, y = event.y;
    if (s.positionValid) {
        if (s.positionReset.exchange(false)) {
            x = s.captureX, y = s.captureY;
        } else {  // the movement since the last event, added to the position on the other side
            x = s.captureX += event.dx;
            y = s.captureY += event.dy;
        }
    }
    sendPointer(kind, button, x, y, 0, buttonEvent);
    return s.captureActive ? ph::Verdict::Swallow : ph::Verdict::Pass;
}

// Pen --------------------------------------------------------------------------------------------------

stylusCapture::stylusCapture(Ivra_RDPClientConnection* target) : m_target(target) {}
stylusCapture::~stylusCapture() = default;

void stylusCapture::penAngles(int tiltX, int tiltY, double& azimuth, double& altitude) {
    const double tx = tiltX * M_PI / 180.0, ty = tiltY * M_PI / 180.0;
    azimuth = std::atan2(std::sin(ty), std::sin(tx));
    if (azimuth < 0) azimuth += 2 * M_PI;
    altitude = M_PI / 2 - std::acos(std::cos(tx) * std::cos(ty));
}

void stylusCapture::handlePointerEvent(uint32_t phase, bool barrelButton, double x, double y, double rawPressure,
                                       int tiltX, int tiltY, bool hovering, int curve) {
    const double pressure = hovering ? -1.0 : pressureCurve(rawPressure / 1024.0, curve);
    double azimuth = 0, altitude = 0;
    penAngles(tiltX, tiltY, azimuth, altitude);
    sendPen(phase, barrelButton ? 2u : 0u, x, y, pressure, azimuth, altitude);
}

void stylusCapture::sendPen(uint32_t phase, uint32_t buttons, double x, double y, double pressure, double azimuth,
                            double altitude) {
    if (m_target) m_target->sendSingleStylusEvent(phase, buttons, x, y, pressure, azimuth, altitude);
}

}  // namespace Ivra::Input
