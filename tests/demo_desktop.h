// The desktop a demo works on: the X display its --display names (for capture, input and the monitor
// list alike, also when started in a Wayland session), else the GNOME Wayland session it runs in (the
// compositor's services on the session bus). False, with the reason on standard error, when there is
// neither.
#pragma once

#include "Platform/gfx/duplication.h"
#include "Platform/mutter/mutter.h"

#include <cstdio>
#include <cstdlib>
#include <string>

inline bool ChooseDemoDesktop(const char* program, const std::string& display) {
    if (!display.empty()) {
        ::setenv("DISPLAY", display.c_str(), 1);
        ::unsetenv("WAYLAND_DISPLAY");
        Platform::gfx::SetDesktopName(display);
        return true;
    }
    const std::string why = Platform::mutter::WhyUnavailable();
    if (why.empty()) return true;
    std::fprintf(stderr, "%s: no --display and no GNOME Wayland session: %s\n", program, why.c_str());
    return false;
}
