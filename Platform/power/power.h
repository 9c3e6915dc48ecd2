// Power and screen-saver requests with the execution-state semantics of the original platform, on the real
// Linux facilities:
//   - a continuous "system required" request holds a logind "sleep" inhibitor (org.freedesktop.login1 on
//     the system bus, the address DBUS_SYSTEM_BUS_ADDRESS names or the standard socket);
//   - a continuous "display required" request also holds an "idle" inhibitor and suspends the X screen
//     saver (XScreenSaverSuspend) while the request stands;
//   - a one-shot "display required" resets the X server's idle timer (XResetScreenSaver);
//   - ES_CONTINUOUS alone drops every standing request.
// What neither a system bus nor an X server can take is only reported back in the result.
#pragma once

#include <cstdint>
#include <string>

namespace Platform::power {

constexpr uint32_t ES_SYSTEM_REQUIRED = 0x00000001;
constexpr uint32_t ES_DISPLAY_REQUIRED = 0x00000002;
constexpr uint32_t ES_CONTINUOUS = 0x80000000;

struct Result {
    uint32_t previous = 0;          // the standing request before this call (ES_CONTINUOUS set when any)
    bool sleepInhibited = false;    // a logind sleep inhibitor is held after the call
    bool idleInhibited = false;     // a logind idle inhibitor is held after the call
    bool screenSaverSuspended = false;  // the X screen saver is suspended after the call
    bool screenSaverReset = false;  // this call reset the X idle timer
    bool unserved = false;          // part of the request reached neither logind nor X
};

// Applies one request; any thread may call it.
Result SetThreadExecutionState(uint32_t flags);

// Drops every standing request (inhibitors and the screen-saver suspension). For tests and shut-down.
void ReleaseAll();

}  // namespace Platform::power
