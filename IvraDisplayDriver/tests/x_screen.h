// The screen layout the display driver's tests and fuzzing start from: one output of 1920x1080 at the
// origin on a screen that may grow beyond it.
#pragma once

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

namespace display_test {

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
