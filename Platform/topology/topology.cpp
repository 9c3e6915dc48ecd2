#include "Platform/topology/topology.h"

#include "Platform/x11/x11.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>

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

std::vector<Crtc> PlanExtend(const std::vector<Crtc>& crtcs) {
    std::vector<Crtc> placed;
    int32_t right = 0;
    for (const Crtc& c : crtcs) {
        if (c.outputs <= 0 || c.width == 0 || c.height == 0) continue;
        right = std::max(right, c.x + static_cast<int32_t>(c.width));
    }
    for (const Crtc& c : crtcs) {
        if (c.outputs <= 0 || c.width == 0 || c.height == 0) continue;
        for (int k = 0; k < c.outputs; ++k) {
            Crtc area{c.x, c.y, c.width, c.height, 1};
            const bool covered = std::any_of(placed.begin(), placed.end(), [&](const Crtc& p) {
                return p.x == area.x && p.y == area.y && p.width == area.width && p.height == area.height;
            });
            if (covered) {
                area.x = right;
                area.y = 0;
                right += static_cast<int32_t>(area.width);
            }
            placed.push_back(area);
        }
    }
    return placed;
}

namespace {

struct ActiveCrtc {
    RRCrtc id = None;
    XRRCrtcInfo* info = nullptr;
};

// A CRTC that drives nothing and may drive this output.
RRCrtc FreeCrtcFor(Display* display, XRRScreenResources* resources, RROutput output, const std::vector<RRCrtc>& taken) {
    XRROutputInfo* oi = XRRGetOutputInfo(display, resources, output);
    if (!oi) return None;
    RRCrtc chosen = None;
    for (int i = 0; i < oi->ncrtc && chosen == None; ++i) {
        const RRCrtc candidate = oi->crtcs[i];
        if (std::find(taken.begin(), taken.end(), candidate) != taken.end()) continue;
        XRRCrtcInfo* ci = XRRGetCrtcInfo(display, resources, candidate);
        if (ci && ci->noutput == 0 && ci->mode == None) chosen = candidate;
        if (ci) XRRFreeCrtcInfo(ci);
    }
    XRRFreeOutputInfo(oi);
    return chosen;
}

}  // namespace

int SetExtendTopology() {
    x11::InitThreads();
    Display* display = x11::OpenDisplay();
    if (!display) return kErrorNoDisplay;
    int event = 0, error = 0;
    const Window root = DefaultRootWindow(display);
    XRRScreenResources* resources =
        XRRQueryExtension(display, &event, &error) ? XRRGetScreenResourcesCurrent(display, root) : nullptr;
    if (!resources) {
        Platform::x11::CloseDisplay(display);
        return kErrorNotSupported;
    }
    std::vector<ActiveCrtc> active;
    std::vector<Crtc> layout;
    std::vector<RRCrtc> taken;
    for (int i = 0; i < resources->ncrtc; ++i) {
        XRRCrtcInfo* info = XRRGetCrtcInfo(display, resources, resources->crtcs[i]);
        if (!info) continue;
        if (info->mode != None && info->noutput > 0) {
            active.push_back({resources->crtcs[i], info});
            layout.push_back(Crtc{info->x, info->y, info->width, info->height, info->noutput});
            taken.push_back(resources->crtcs[i]);
        } else {
            XRRFreeCrtcInfo(info);
        }
    }
    const std::vector<Crtc> plan = PlanExtend(layout);
    int result = kSuccess;
    int needW = DisplayWidth(display, DefaultScreen(display)), needH = DisplayHeight(display, DefaultScreen(display));
    for (const Crtc& p : plan) {
        needW = std::max(needW, p.x + static_cast<int>(p.width));
        needH = std::max(needH, p.y + static_cast<int>(p.height));
    }
    int minW = 0, minH = 0, maxW = 0, maxH = 0;
    XRRGetScreenSizeRange(display, root, &minW, &minH, &maxW, &maxH);
    if (needW > maxW || needH > maxH) result = kErrorNotSupported;
    if (result == kSuccess && (needW > DisplayWidth(display, DefaultScreen(display)) ||
                               needH > DisplayHeight(display, DefaultScreen(display)))) {
        XRRSetScreenSize(display, root, needW, needH, needW * 254 / 960, needH * 254 / 960);
    }
    // The plan holds one entry per output of each active CRTC, in the same order.
    size_t next = 0;
    for (const ActiveCrtc& a : active) {
        XRRCrtcInfo* ci = a.info;
        if (result == kSuccess) {
            const Crtc& first = plan[next];
            if (ci->noutput > 1 || first.x != ci->x || first.y != ci->y) {
                // The CRTC keeps its first output, at its planned place.
                if (XRRSetCrtcConfig(display, resources, a.id, CurrentTime, first.x, first.y, ci->mode, ci->rotation,
                                     ci->outputs, 1) != RRSetConfigSuccess)
                    result = kErrorNotSupported;
            }
            for (int k = 1; k < ci->noutput && result == kSuccess; ++k) {
                const Crtc& area = plan[next + static_cast<size_t>(k)];
                RROutput output = ci->outputs[k];
                const RRCrtc free = FreeCrtcFor(display, resources, output, taken);
                if (free == None ||
                    XRRSetCrtcConfig(display, resources, free, CurrentTime, area.x, area.y, ci->mode, ci->rotation,
                                     &output, 1) != RRSetConfigSuccess) {
                    result = kErrorNotSupported;
                } else {
                    taken.push_back(free);
                }
            }
        }
        next += static_cast<size_t>(ci->noutput);
        XRRFreeCrtcInfo(ci);
    }
    XSync(display, False);
    XRRFreeScreenResources(resources);
    Platform::x11::CloseDisplay(display);
    return result;
}

}  // namespace Platform::topology
