// The X side of the framework's monitors: placing a RandR monitor beyond the real outputs (growing the
// screen where the server allows), deleting it again (shrinking the screen back), and the guard process
// that does the same when the host ends without it.
#pragma once

#include <X11/Xlib.h>

#include <cstdint>
#include <string>
#include <vector>

namespace Platform::wdf::xdesktop {

struct Area {
    int x = 0, y = 0, width = 0, height = 0;
};

// Adds the monitor (replacing one of the same name) to the right of every output and monitor on the
// screen, growing the screen when it is too small. False when the server cannot make room or there is no
// display.
bool AddMonitor(const std::string& name, int width, int height, int mmWidth, int mmHeight, Area* placed);
// Deletes the monitor and shrinks the screen back as far as the remaining outputs and monitors allow, but
// never below its size before our first monitor.
void DeleteMonitor(const std::string& name);

// The extents that the monitors other than those named (and, withCrtcs, the active CRTCs) take up.
void Extents(Display* display, Window root, const std::vector<Atom>& excluded, int* width, int* height,
             bool withCrtcs);
// Shrinks the screen to the larger of the extents and the given minimum, when it is bigger.
void ShrinkScreen(Display* display, Window root, const std::vector<Atom>& excluded, int minWidth, int minHeight);

// Sends one line to the guard process (started on first use).
void TellGuard(const std::string& line);

}  // namespace Platform::wdf::xdesktop
