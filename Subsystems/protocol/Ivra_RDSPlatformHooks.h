// What the stream protocol needs of the layers beside it, as a few replaceable calls.
//
// The program fills these in at start with the real functions (process identity, protected data, screen
// metrics); tests install fakes. A hook that is not set gives the safe answer noted beside it.
#pragma once

#include <functional>
#include <string>

namespace Ivra::Protocol::RDS {

struct Ivra_RDSPlatformHooks {
    // Whether the process runs as SYSTEM (key files then live in the program-data folder). Unset: false.
    std::function<bool()> isUserSystem;
    // Turns a stored Base64 text of protected bytes back into the plain text. Unset: fails.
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
