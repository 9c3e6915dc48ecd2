// The private X server the display driver's tests and fuzzing start, and the screen layout they start
// from: one output of 1920x1080 at the origin on a screen that may grow beyond it.
#pragma once

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <string>

#include "Platform/process/process.h"

namespace display_test {

// Starts Xvfb on a display it picks itself, with one screen of the given size ("5760x1080x24"); its
// process id (0 when it did not start) and its display name (":N").
inline pid_t StartXvfb(const char* screen, std::string* displayName) {
    int fds[2];
    if (pipe(fds) != 0) return 0;
    fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    Platform::process::SpawnOptions options;
    options.closeStandardStreams = true;
    const pid_t pid = Platform::process::Spawn(
        "/usr/bin/Xvfb",
        {"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", screen, "-nolisten", "tcp", "-noreset",
         "+extension", "RANDR"},
        options);
    close(fds[1]);
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    char buf[32];
    while (pid > 0 && poll(&p, 1, 20000) == 1) {
        const ssize_t n = read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        number.append(buf, static_cast<size_t>(n));
        if (number.find('\n') != std::string::npos) break;
    }
    close(fds[0]);
    while (!number.empty() && (number.back() == '\n' || number.back() == ' ')) number.pop_back();
    if (number.empty()) return pid;  // the caller ends it
    *displayName = ":" + number;
    return pid;
}

// Sets the first output to a 1920x1080 mode at the origin and the screen to that size (the server's
// maximum stays what it was started with). False when the server has no output or CRTC.
inline bool ShrinkFirstOutput(Display* d) {
    const Window root = DefaultRootWindow(d);
    XRRScreenResources* res = XRRGetScreenResources(d, root);
    if (!res || res->noutput <= 0 || res->ncrtc <= 0) {
        if (res) XRRFreeScreenResources(res);
        return false;
    }
    char name[] = "1920x1080";
    XRRModeInfo* mode = XRRAllocModeInfo(name, static_cast<int>(sizeof name - 1));
    mode->width = 1920;
    mode->height = 1080;
    const RRMode id = XRRCreateMode(d, root, mode);
    XRRFreeModeInfo(mode);
    RROutput output = res->outputs[0];
    XRRAddOutputMode(d, output, id);
    XRRSetCrtcConfig(d, res, res->crtcs[0], CurrentTime, 0, 0, id, RR_Rotate_0, &output, 1);
    XRRSetScreenSize(d, root, 1920, 1080, 508, 286);
    XRRFreeScreenResources(res);
    XSync(d, False);
    return true;
}

}  // namespace display_test
