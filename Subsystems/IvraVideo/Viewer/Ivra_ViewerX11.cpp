#include "Subsystems/IvraVideo/Viewer/Ivra_ViewerX11.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>

#include <mutex>

namespace Ivra::Video::Viewer {

bool ViewerCapsLockOn() {
    static std::mutex m;
    static Display* d = nullptr;
    static bool tried = false;
    std::lock_guard<std::mutex> lock(m);
    if (!tried) {
        tried = true;
        d = XOpenDisplay(nullptr);
    }
    if (!d) return false;
    unsigned int state = 0;
    if (XkbGetIndicatorState(d, XkbUseCoreKbd, &state) != Success) return false;
    return (state & 1u) != 0;
}

}  // namespace Ivra::Video::Viewer
