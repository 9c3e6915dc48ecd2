#include "Platform/display/tests/screen_layout.h"

#include "Platform/x11/x11.h"

#include <X11/extensions/Xrandr.h>

namespace Platform::display {

TestLayout::TestLayout(const std::vector<Monitor>& monitors) {
    m_lockFd = screen_lock_detail::TakeScreenLock();
    if (m_lockFd < 0) return;
    Display* d = Platform::x11::OpenDisplay();
    if (!d) return;
    m_connection = d;
    const Window root = DefaultRootWindow(d);
    XRRScreenResources* res = XRRGetScreenResourcesCurrent(d, root);
    bool first = true;
    for (const Monitor& m : monitors) {
        XRRMonitorInfo* info = XRRAllocateMonitor(d, first && res ? res->noutput : 0);
        info->name = XInternAtom(d, m.name.c_str(), False);
        info->primary = m.primary;
        info->x = m.x;
        info->y = m.y;
        info->width = m.width;
        info->height = m.height;
        info->mwidth = m.width * 254 / 960;
        info->mheight = m.height * 254 / 960;
        if (first && res) {
            for (int o = 0; o < res->noutput; ++o) info->outputs[o] = res->outputs[o];
        } else {
            info->noutput = 0;
        }
        XRRSetMonitor(d, root, info);
        XFree(info);
        m_names.push_back(m.name);
        first = false;
    }
    if (res) XRRFreeScreenResources(res);
    XSync(d, False);
    m_ok = true;
}

TestLayout::~TestLayout() {
    if (Display* d = static_cast<Display*>(m_connection)) {
        for (const std::string& name : m_names) {
            XRRDeleteMonitor(d, DefaultRootWindow(d), XInternAtom(d, name.c_str(), False));
        }
        XSync(d, False);
        Platform::x11::CloseDisplay(d);
    }
    if (m_lockFd >= 0) ::close(m_lockFd);
}

}  // namespace Platform::display
