// The X server connection shared by the X11 facilities.
#pragma once

#include <cstddef>

#include <X11/Xlib.h>

namespace Platform::x11 {

// Once per process: Xlib's thread support, an error handler that records nothing (every caller checks the
// results of its own requests) and an I/O error handler that does not end the process. These are the
// only handlers the process installs; nothing swaps them per call.
void InitThreads();

// Opens the display that DISPLAY names; a server that is resetting refuses connections for a moment, so
// with retry this tries again for up to a second. Null when there is no display. When the server goes
// away later, the loss is logged once on standard error and the connection is marked dead: Xlib leaves a
// connection in an unusable state after that (a later call may wait for ever on its lock), so no
// facility calls into a dead connection again (IsDead), and the program goes on without it.
Display* OpenDisplay(bool retry = true);
// Maps a shared-memory segment for the X server's images (null when it cannot be). The range is new memory
// to this process's checks, whatever the same addresses held before.
char* AttachSharedMemory(int shmid, size_t bytes);
// The same for a display named explicitly (null or empty: the one DISPLAY names).
Display* OpenNamedDisplay(const char* name, bool retry = true);

// Closes a display opened above. The input-extension library frees its per-process state when its last
// connection closes, which races a thread setting up another connection at that moment; so every
// connection is set up for that extension while it is opened, and opening and closing share one lock.
// A dead connection is not closed through Xlib (that would talk to it): it is left as it is.
void CloseDisplay(Display* display);

// Whether the server of this connection went away (null counts as dead). Checked before every call a
// facility makes on a connection it keeps; a facility that finds its connection dead drops it and opens
// a new one when it next needs the server.
bool IsDead(Display* display);

// Whether a connection of ours was lost since the process started.
bool AnyConnectionLost();

// A connection that a facility keeps between calls: opened on first use, and opened anew once its server
// went away (the X server restarted, the session ended and a new one began). Calls on it are serialised
// by its owner.
class SharedConnection {
public:
    // Null without a display. renewed (when given) tells whether a new connection replaced a dead one.
    Display* Get(bool retry = true, bool* renewed = nullptr);

private:
    Display* m_display = nullptr;
};

}  // namespace Platform::x11
