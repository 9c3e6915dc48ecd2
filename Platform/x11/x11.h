// The X server connection shared by the X11 facilities.
#pragma once

#include <X11/Xlib.h>

namespace Platform::x11 {

// Once per process: Xlib's thread support and an error handler that records nothing (every caller checks
// the results of its own requests).
void InitThreads();

// Opens the display that DISPLAY names; a server that is resetting refuses connections for a moment, so
// this tries again for up to a second. Null when there is no display.
Display* OpenDisplay();

}  // namespace Platform::x11
