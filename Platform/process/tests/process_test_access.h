// Tests put stand-ins in place of the desktop's tools (xdg-open, xdg-email).
#pragma once

#include "Platform/process/process.h"

#include <string>

namespace Platform::process {

struct DesktopToolsTestAccess {
    // Empty texts: the system's tools again. A stand-in mailer of "" leaves the system's.
    static void Replace(const std::string& opener, const std::string& mailer = {}) {
        DesktopTools::Replace(opener, mailer);
    }
    static void Restore() { DesktopTools::Replace({}, {}); }
};

}  // namespace Platform::process
