// Privacy mode for a host that runs as SYSTEM and is controlled from a remote viewer: every input desktop
// that becomes active gets a privacy window of its own, on a thread attached to that desktop, that blocks
// the local keyboard and mouse while its desktop receives input (except on "Winlogon") and through which the
// viewer's input is injected. Aero Peek is off for the console user while privacy windows exist.
#pragma once

#include "Platform/input/input.h"

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace Ivra::Utility {

// The privacy-mode setting, written by the controller; enablePrivacyMode does nothing while it is off.
void SetPrivacyModeSetting(bool on);
bool GetPrivacyModeSetting();

bool enablePrivacyMode();
void disablePrivacyMode();

namespace PrivacyMode {

using INPUT = Platform::input::Input;
using POINTER_TOUCH_INFO = Platform::input::TouchContact;

uint32_t sendInput(uint32_t count, const INPUT* inputs, int size);
bool sendTouchInput(uint32_t count, const POINTER_TOUCH_INFO* contacts);

// Test seams for what this unit asks of its neighbours: whether the process runs as SYSTEM, the console
// user's SID, the DWORD registry writer for a key under HKEY_USERS (the Windows status as result), whether
// composition is on, and the input desktop's name. Unset hooks are the real neighbours:
// Ivra_Process::IsUserSystem, GetSIDForCurrentConsoleUser with the longest wait, SetDWORDRegValue under
// HKEY_USERS, composition from the overlay windows, the input desktop of the input layer.
struct Hooks {
    std::function<bool()> isUserSystem;
    std::function<std::wstring()> consoleUserSid;
    std::function<long(const std::wstring& keyUnderUsers, const std::wstring& valueName, uint32_t value)>
        setDWORDRegValue;
    std::function<bool()> isCompositionEnabled;
    std::function<std::wstring()> inputDesktopName;
};
void SetHooks(const Hooks& hooks);

// Test support.
struct State {
    bool enabled = false;
    int runningWatchers = 0;
    int runningWindowThreads = 0;
    std::vector<std::wstring> desktops;  // the table's names, in order
    std::map<std::wstring, int> failures;  // failed window starts per desktop, since the last success
};
State GetState();
// Waits until the predicate holds for the state (checked after every change), up to the time-out.
bool WaitForState(const std::function<bool(const State&)>& predicate, uint32_t timeoutMs);
// The X window of a desktop's privacy window, 0 when there is none.
uint32_t WindowOfDesktop(const std::wstring& desktop);
// The pause before a desktop whose window failed this many times in a row is tried again.
uint32_t BackoffDelayMsForTest(int failures);

}  // namespace PrivacyMode
}  // namespace Ivra::Utility
