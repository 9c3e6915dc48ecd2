#include "Platform/topology/topology.h"

#include "Platform/x11/x11.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

namespace Platform::topology {

int ClassifyTopology(const std::vector<Crtc>& crtcs) {
    int active = 0;
    for (size_t i = 0; i < crtcs.size(); ++i) {
        const Crtc& a = crtcs[i];
        if (a.outputs <= 0 || a.width == 0 || a.height == 0) continue;
        ++active;
        if (a.outputs > 1) return kTopologyClone;
        for (size_t j = i + 1; j < crtcs.size(); ++j) {
            const Crtc& b = crtcs[j];
            if (b.outputs > 0 && a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height)
                return kTopologyClone;
        }
    }
    return active > 1 ? kTopologyExtend : kTopologyInternal;
}

int QueryTopology(int* topology) {
    x11::InitThreads();
    Display* display = x11::OpenDisplay();
    if (!display) return kErrorNoDisplay;
    int event = 0, error = 0;
    if (!XRRQueryExtension(display, &event, &error)) {
        Platform::x11::CloseDisplay(display);
        return kErrorNotSupported;
    }
    XRRScreenResources* resources = XRRGetScreenResourcesCurrent(display, DefaultRootWindow(display));
    if (!resources) {
        Platform::x11::CloseDisplay(display);
        return kErrorNotSupported;
    }
    std::vector<Crtc> crtcs;
    for (int i = 0; i < resources->ncrtc; ++i) {
        XRRCrtcInfo* info = XRRGetCrtcInfo(display, resources, resources->crtcs[i]);
        if (!info) continue;
        if (info->mode != None && info->noutput > 0)
            crtcs.push_back(Crtc{info->x, info->y, info->width, info->height, info->noutput});
        XRRFreeCrtcInfo(info);
    }
    XRRFreeScreenResources(resources);
    Platform::x11::CloseDisplay(display);
    if (topology) *topology = ClassifyTopology(crtcs);
    return kSuccess;
}

}  // namespace Platform::topology
