// What the stream protocol needs of the layers beside it, as a few replaceable calls.
//
// Unset hooks of the process identity and protected data call the core utilities' functions; the screen
// metrics are filled in by the program once the monitor utilities exist. Tests install fakes.
#pragma once

#include <functional>
#include <string>

namespace Ivra::Protocol::RDS {

struct Ivra_RDSPlatformHooks {
    // Whether the process runs as SYSTEM (key files then live in the program-data folder).
    // Unset: Ivra_Process::IsUserSystem.
    std::function<bool()> isUserSystem;
    // Turns a stored Base64 text of protected bytes back into the plain text. Unset: UnprotectString.
    std::function<bool(const std::string& protectedBase64, std::string& plain)> unprotectString;
    // The size of the primary screen in pixels. Unset: 0 x 0.
    std::function<void(int& width, int& height)> getScreenSize;
    // The largest mode of the primary display. Unset: fails.
    std::function<bool(int& width, int& height)> getMaximumResolution;
};

// Replaces the hooks (for the whole process).
void SetRDSPlatformHooks(Ivra_RDSPlatformHooks hooks);
// A copy of the current hooks.
Ivra_RDSPlatformHooks GetRDSPlatformHooks();

// Helpers that apply the defaults above.
bool RdsIsUserSystem();
bool RdsUnprotectString(const std::string& protectedBase64, std::string& plain);
void RdsGetScreenSize(int& width, int& height);
bool RdsGetMaximumResolution(int& width, int& height);

}  // namespace Ivra::Protocol::RDS
