// Privacy mode for a host that runs as SYSTEM and is controlled from a remote viewer: every input desktop
// that becomes active gets a privacy window of its own, on a thread attached to that desktop, that blocks
// the local keyboard and mouse while its desktop receives input (except on "Winlogon") and through which the
// viewer's input is injected. Aero Peek is off for the console user while privacy windows exist.
#pragma once

#include "Platform/input/input.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Ivra::Utility {

// What the privacy mode asks of its neighbours.
class PrivacyModeNeighbours {
public:
    virtual ~PrivacyModeNeighbours() = default;
    // Whether the process runs as SYSTEM.
    virtual bool IsUserSystem() = 0;
    // The console user's SID text; empty when there is none.
    virtual std::wstring ConsoleUserSid() = 0;
    // Writes a DWORD value of a key under HKEY_USERS; the Windows status as result.
    virtual long SetDWORDRegValue(const std::wstring& keyUnderUsers, const std::wstring& valueName,
                                  uint32_t value) = 0;
    // Whether desktop composition is on.
    virtual bool IsCompositionEnabled() = 0;
    // The name of the input desktop.
    virtual std::wstring InputDesktopName() = 0;
};

// The real neighbours: Ivra_Process::IsUserSystem, GetSIDForCurrentConsoleUser with the longest wait,
// SetDWORDRegValue under HKEY_USERS, composition from the overlay windows, the input desktop of the input
// layer.
class SystemPrivacyModeNeighbours : public PrivacyModeNeighbours {
public:
    bool IsUserSystem() override;
    std::wstring ConsoleUserSid() override;
    long SetDWORDRegValue(const std::wstring& keyUnderUsers, const std::wstring& valueName, uint32_t value) override;
    bool IsCompositionEnabled() override;
    std::wstring InputDesktopName() override;
};

// One privacy mode: its setting, its flag, its watcher and window threads and its table of windows. The
// neighbours outlive it; the destructor ends privacy mode and waits for its threads.
class IvraPrivacyMode {
public:
    using INPUT = Platform::input::Input;
    using POINTER_TOUCH_INFO = Platform::input::TouchContact;

    explicit IvraPrivacyMode(PrivacyModeNeighbours& neighbours);
    ~IvraPrivacyMode();
    IvraPrivacyMode(const IvraPrivacyMode&) = delete;
    IvraPrivacyMode& operator=(const IvraPrivacyMode&) = delete;

    // The privacy-mode setting, written by the controller; Enable does nothing while it is off.
    void SetSetting(bool on);
    bool Setting() const;

    bool Enable();
    void Disable();

    // The injection wrappers: directly while privacy mode is off, else through the privacy window of the
    // current input desktop.
    uint32_t SendInput(uint32_t count, const INPUT* inputs, int size);
    bool SendTouchInput(uint32_t count, const POINTER_TOUCH_INFO* contacts);

private:
    friend struct PrivacyModeTestAccess;  // tests/privacy_mode_test_access.h
    struct State {
        bool enabled = false;
        int runningWatchers = 0;
        int runningWindowThreads = 0;
        std::vector<std::wstring> desktops;    // the table's names, in order
        std::map<std::wstring, int> failures;  // failed window starts per desktop, since the last success
    };
    State GetState() const;
    // Waits until the predicate holds for the state (checked after every change), up to the time-out.
    bool WaitForState(const std::function<bool(const State&)>& predicate, uint32_t timeoutMs) const;
    // The X window of a desktop's privacy window, 0 when there is none.
    uint32_t WindowOfDesktop(const std::wstring& desktop) const;
    // The pause before a desktop whose window failed this many times in a row is tried again.
    static uint32_t BackoffDelayMs(int failures);

    struct Unit;
    std::shared_ptr<Unit> m_unit;  // shared with the unit's threads, which may outlive a call
};

// The process's privacy mode, over the real neighbours: made on first use and kept for the life of the
// process. The functions below are its operations, for the session layer, the display manager, the viewer
// and the controller.
IvraPrivacyMode& ProcessPrivacyMode();

void SetPrivacyModeSetting(bool on);
bool GetPrivacyModeSetting();

bool enablePrivacyMode();
void disablePrivacyMode();

namespace PrivacyMode {

using INPUT = IvraPrivacyMode::INPUT;
using POINTER_TOUCH_INFO = IvraPrivacyMode::POINTER_TOUCH_INFO;

uint32_t sendInput(uint32_t count, const INPUT* inputs, int size);
bool sendTouchInput(uint32_t count, const POINTER_TOUCH_INFO* contacts);

}  // namespace PrivacyMode
}  // namespace Ivra::Utility
