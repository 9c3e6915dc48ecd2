// The X server connection shared by the X11 facilities.
#pragma once

#include <X11/Xlib.h>

namespace Platform::x11 {

// Once per process: Xlib's thread support, an error handler that records nothing (every caller checks the
// results of its own requests) and an I/O error handler that does not end the process. These are the
// only handlers the process installs; nothing swaps them per call.
void InitThreads();

// Opens the display that DISPLAY names; a server that is resetting refuses connections for a moment, so
// with retry this tries again for up to a second. Null when there is no display. When the server goes
// away later, the loss is logged once on standard error and the connection is left dead: every later
// call on it fails, and the program goes on without X.
Display* OpenDisplay(bool retry = true);
// The same for a display named explicitly (null or empty: the one DISPLAY names).
Display* OpenNamedDisplay(const char* name, bool retry = true);

// Closes a display opened above. The input-extension library frees its per-process state when its last
// connection closes, which races a thread setting up another connection at that moment; so every
// connection is set up for that extension while it is opened, and opening and closing share one lock.
void CloseDisplay(Display* display);

// Whether a connection of ours was lost since the process started.
bool AnyConnectionLost();

}  // namespace Platform::x11
