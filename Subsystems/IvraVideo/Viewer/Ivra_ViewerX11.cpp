#include "Subsystems/IvraVideo/Viewer/Ivra_ViewerX11.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>

#include <mutex>

#include "Platform/x11/x11.h"

namespace Ivra::Video::Viewer {

bool ViewerCapsLockOn() {
    static std::mutex m;
    static Platform::x11::SharedConnection connection;
    std::lock_guard<std::mutex> lock(m);
    Display* d = connection.Get(false);
    if (!d) return false;
    unsigned int state = 0;
    if (XkbGetIndicatorState(d, XkbUseCoreKbd, &state) != Success) return false;
    return (state & 1u) != 0;
}

}  // namespace Ivra::Video::Viewer
