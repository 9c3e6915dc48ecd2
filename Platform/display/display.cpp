#include "Platform/display/display.h"
#include "Platform/x11/x11.h"

#include "Platform/mutter/mutter.h"
#include "Platform/paths/paths.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>

namespace Platform::display {
namespace {

std::wstring Widen(const std::string& s) {
    std::wstring out;
    out.reserve(s.size());
    for (unsigned char c : s) out.push_back(static_cast<wchar_t>(c));
    return out;
}

// One connection for every query, kept while its server lives and used under its lock. (It also keeps a
// server that resets when its last client leaves from resetting between two calls.)
std::mutex& ConnectionMutex() {
    static std::mutex m;
    return m;
}

struct XConnection {
    Display* display = nullptr;
    std::unique_lock<std::mutex> lock{ConnectionMutex()};
    XConnection() {
        // A failed request (a monitor that went away between two calls) must not end the program.
        Platform::x11::InitThreads();
        static Platform::x11::SharedConnection shared;
        display = shared.Get();
    }
    XConnection(const XConnection&) = delete;
    XConnection& operator=(const XConnection&) = delete;
};

struct Entry {
    DeviceRecord device;
    std::string monitorName;
    bool attached = false;
    bool isVirtual = false;
    VirtualTarget target;
    Mode current;
    std::vector<Mode> modes;
    RROutput output = None;
    RRCrtc crtc = None;
};

uint32_t BitsPerPixel(Display* d) {
    const int depth = DefaultDepth(d, DefaultScreen(d));
    int count = 0;
    XPixmapFormatValues* formats = XListPixmapFormats(d, &count);
    uint32_t bpp = static_cast<uint32_t>(depth);
    for (int i = 0; i < count; ++i) {
        if (formats[i].depth == depth) bpp = static_cast<uint32_t>(formats[i].bits_per_pixel);
    }
    if (formats) XFree(formats);
    return bpp;
}

uint32_t ModeRefresh(const XRRModeInfo& m) {
    if (m.hTotal == 0 || m.vTotal == 0) return 0;
    return static_cast<uint32_t>(std::lround(static_cast<double>(m.dotClock) /
                                             (static_cast<double>(m.hTotal) * m.vTotal)));
}

const XRRModeInfo* FindModeInfo(XRRScreenResources* res, RRMode id) {
    for (int i = 0; i < res->nmode; ++i) {
        if (res->modes[i].id == id) return &res->modes[i];
    }
    return nullptr;
}

int OrientationOf(Rotation r) {
    if (r & RR_Rotate_90) return 1;
    if (r & RR_Rotate_180) return 2;
    if (r & RR_Rotate_270) return 3;
    return 0;
}

}  // namespace

int ActiveMonitorCount() {
    if (Platform::mutter::AvailableNow()) {
        std::vector<Platform::mutter::Monitor> monitors;
        return Platform::mutter::ListMonitors(&monitors) ? static_cast<int>(monitors.size()) : -1;
    }
    XConnection x;
    if (!x.display) return -1;
    Display* d = x.display;
    int count = 0;
    int n = 0;
    int event = 0, error = 0;
    if (XRRQueryExtension(d, &event, &error)) {
        if (XRRMonitorInfo* monitors = XRRGetMonitors(d, DefaultRootWindow(d), True, &n)) {
            count = n;
            XRRFreeMonitors(monitors);
        }
    }
    if (count == 0) count = ScreenCount(d);
    return count;
}

namespace {

// In a GNOME Wayland session: the compositor's logical monitors, each a device attached to the desktop
// with its current mode only (the compositor chooses modes itself).
bool CompositorSnapshot(std::vector<Entry>& out) {
    std::vector<Platform::mutter::Monitor> monitors;
    if (!Platform::mutter::ListMonitors(&monitors)) return false;
    const std::vector<VirtualTarget> targets = ListVirtualTargets();
    for (const Platform::mutter::Monitor& m : monitors) {
        Entry e;
        e.monitorName = m.connector;
        e.attached = true;
        for (const VirtualTarget& t : targets) {
            if (t.monitorName == e.monitorName) {
                e.isVirtual = true;
                e.target = t;
            }
        }
        e.current.bitsPerPixel = 32;
        e.current.width = static_cast<uint32_t>(m.width);
        e.current.height = static_cast<uint32_t>(m.height);
        e.current.x = m.x;
        e.current.y = m.y;
        e.current.refreshHz = e.isVirtual ? e.target.refreshHz : 60;
        e.modes.push_back(e.current);
        const std::wstring index = std::to_wstring(out.size() + 1);
        e.device.name = L"\\\\.\\DISPLAY" + index;
        e.device.description = e.isVirtual ? std::wstring(kVirtualTargetName) : Widen(m.displayName);
        e.device.deviceId = L"MUTTER\\" + Widen(e.monitorName);
        e.device.key = L"mutter/monitor/" + Widen(e.monitorName);
        e.device.stateFlags = kAttachedToDesktop | (m.primary ? kPrimaryDevice : 0u);
        MonitorRecord mon;
        mon.name = e.device.name + L"\\Monitor0";
        mon.description = Widen(e.monitorName);
        mon.deviceId = L"MONITOR\\" + Widen(e.monitorName);
        mon.key = e.device.key + L"/0";
        mon.stateFlags = kAttachedToDesktop;
        e.device.monitors.push_back(mon);
        out.push_back(std::move(e));
    }
    return true;
}

// Takes one look at the server: every device with its modes.
bool Snapshot(std::vector<Entry>& out) {
    out.clear();
    if (Platform::mutter::AvailableNow()) return CompositorSnapshot(out);
    XConnection x;
    if (!x.display) return false;
    Display* d = x.display;
    int eventBase = 0, errorBase = 0, major = 0, minor = 0;
    if (!XRRQueryExtension(d, &eventBase, &errorBase) || !XRRQueryVersion(d, &major, &minor) ||
        major < 1 || (major == 1 && minor < 5)) {
        return false;
    }
    const Window root = DefaultRootWindow(d);
    const uint32_t bpp = BitsPerPixel(d);
    const std::vector<VirtualTarget> targets = ListVirtualTargets();
    XRRScreenResources* res = XRRGetScreenResourcesCurrent(d, root);
    int count = 0;
    XRRMonitorInfo* monitors = XRRGetMonitors(d, root, False, &count);
    std::vector<RROutput> claimed;
    int primaryIndex = -1;
    for (int i = 0; i < count; ++i) {
        if (monitors[i].primary && primaryIndex < 0) primaryIndex = i;
    }
    if (primaryIndex < 0) {
        for (int i = 0; i < count; ++i) {
            if (monitors[i].x == 0 && monitors[i].y == 0 && monitors[i].width > 0 && monitors[i].height > 0) {
                primaryIndex = i;
                break;
            }
        }
    }
    for (int i = 0; i < count; ++i) {
        const XRRMonitorInfo& m = monitors[i];
        Entry e;
        char* atomName = XGetAtomName(d, m.name);
        e.monitorName = atomName ? atomName : "";
        if (atomName) XFree(atomName);
        e.attached = m.width > 0 && m.height > 0;
        for (const VirtualTarget& t : targets) {
            if (t.monitorName == e.monitorName) {
                e.isVirtual = true;
                e.target = t;
            }
        }
        e.current.bitsPerPixel = bpp;
        e.current.width = static_cast<uint32_t>(m.width);
        e.current.height = static_cast<uint32_t>(m.height);
        e.current.x = m.x;
        e.current.y = m.y;
        e.current.refreshHz = 60;
        if (m.noutput > 0 && res) {
            e.output = m.outputs[0];
            for (int o = 0; o < m.noutput; ++o) claimed.push_back(m.outputs[o]);
            XRROutputInfo* oi = XRRGetOutputInfo(d, res, e.output);
            if (oi) {
                if (oi->crtc) {
                    e.crtc = oi->crtc;
                    XRRCrtcInfo* ci = XRRGetCrtcInfo(d, res, oi->crtc);
                    if (ci) {
                        if (const XRRModeInfo* mi = FindModeInfo(res, ci->mode)) {
                            if (uint32_t hz = ModeRefresh(*mi)) e.current.refreshHz = hz;
                        }
                        e.current.orientation = OrientationOf(ci->rotation);
                        XRRFreeCrtcInfo(ci);
                    }
                }
                for (int k = 0; k < oi->nmode; ++k) {
                    if (const XRRModeInfo* mi = FindModeInfo(res, oi->modes[k])) {
                        Mode mode = e.current;
                        mode.width = mi->width;
                        mode.height = mi->height;
                        if (uint32_t hz = ModeRefresh(*mi)) mode.refreshHz = hz;
                        e.modes.push_back(mode);
                    }
                }
                XRRFreeOutputInfo(oi);
            }
        }
        if (e.isVirtual) e.current.refreshHz = e.target.refreshHz;
        if (e.modes.empty() && e.attached) e.modes.push_back(e.current);
        const std::wstring index = std::to_wstring(out.size() + 1);
        e.device.name = L"\\\\.\\DISPLAY" + index;
        e.device.description = e.isVirtual ? std::wstring(kVirtualTargetName) : std::wstring(L"X11 RandR Display");
        e.device.deviceId = L"RANDR\\" + Widen(e.monitorName);
        e.device.key = L"randr/monitor/" + Widen(e.monitorName);
        e.device.stateFlags = (e.attached ? kAttachedToDesktop : 0u) |
                              (e.attached && i == primaryIndex ? kPrimaryDevice : 0u);
        MonitorRecord mon;
        mon.name = e.device.name + L"\\Monitor0";
        mon.description = Widen(e.monitorName);
        mon.deviceId = L"MONITOR\\" + Widen(e.monitorName);
        mon.key = e.device.key + L"/0";
        mon.stateFlags = e.attached ? kAttachedToDesktop : 0u;
        e.device.monitors.push_back(mon);
        out.push_back(std::move(e));
    }
    if (monitors) XRRFreeMonitors(monitors);
    // Outputs that show nothing are devices that are not attached to the desktop.
    if (res) {
        for (int o = 0; o < res->noutput; ++o) {
            bool taken = false;
            for (RROutput c : claimed) taken = taken || c == res->outputs[o];
            if (taken) continue;
            XRROutputInfo* oi = XRRGetOutputInfo(d, res, res->outputs[o]);
            if (!oi) continue;
            if (!oi->crtc) {
                Entry e;
                e.monitorName = std::string(oi->name, static_cast<size_t>(oi->nameLen));
                e.output = res->outputs[o];
                e.device.name = L"\\\\.\\DISPLAY" + std::to_wstring(out.size() + 1);
                e.device.description = L"X11 RandR Display";
                e.device.deviceId = L"RANDR\\" + Widen(e.monitorName);
                e.device.key = L"randr/output/" + Widen(e.monitorName);
                if (oi->connection == RR_Connected) {
                    MonitorRecord mon;
                    mon.name = e.device.name + L"\\Monitor0";
                    mon.description = Widen(e.monitorName);
                    mon.deviceId = L"MONITOR\\" + Widen(e.monitorName);
                    mon.key = e.device.key + L"/0";
                    e.device.monitors.push_back(mon);
                }
                out.push_back(std::move(e));
            }
            XRRFreeOutputInfo(oi);
        }
        XRRFreeScreenResources(res);
    }
    return true;
}

const Entry* FindByName(const std::vector<Entry>& entries, const std::wstring& name) {
    for (const Entry& e : entries) {
        if (e.device.name == name) return &e;
    }
    return nullptr;
}

// The store ----------------------------------------------------------------------------------------
std::string StorePath() { return paths::RuntimeDir() + "/display/targets"; }

struct StoreLock {
    int fd = -1;
    StoreLock() {
        const std::string folder = paths::RuntimeDir() + "/display";
        paths::MakeFolders(folder, 0700);
        fd = ::open((folder + "/targets.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0) ::flock(fd, LOCK_EX);
    }
    ~StoreLock() {
        if (fd >= 0) ::close(fd);
    }
};

std::vector<VirtualTarget> ReadStore() {
    std::vector<VirtualTarget> out;
    std::ifstream in(StorePath());
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        VirtualTarget t;
        if (fields >> t.monitorName >> t.connectorInstance >> t.dpi.minimum >> t.dpi.current >> t.dpi.maximum >>
            t.refreshHz) {
            out.push_back(t);
        }
    }
    return out;
}

bool WriteStore(const std::vector<VirtualTarget>& targets) {
    const std::string path = StorePath();
    const std::string temp = path + ".new";
    {
        std::ofstream outFile(temp, std::ios::trunc);
        if (!outFile) return false;
        for (const VirtualTarget& t : targets) {
            outFile << t.monitorName << ' ' << t.connectorInstance << ' ' << t.dpi.minimum << ' ' << t.dpi.current
                    << ' ' << t.dpi.maximum << ' ' << t.refreshHz << '\n';
        }
        if (!outFile.flush()) return false;
    }
    return std::rename(temp.c_str(), path.c_str()) == 0;
}

bool ValidMonitorName(const std::string& name) {
    if (name.empty() || name.size() > 200) return false;
    for (char c : name) {
        if (c == ' ' || c == '\n' || c == '\t' || c == '\r') return false;
    }
    return true;
}

bool UpdateTarget(const std::string& monitorName, const std::function<void(VirtualTarget&)>& change) {
    StoreLock lock;
    std::vector<VirtualTarget> targets = ReadStore();
    for (VirtualTarget& t : targets) {
        if (t.monitorName == monitorName) {
            change(t);
            return WriteStore(targets);
        }
    }
    return false;
}

}  // namespace

bool GetDevice(uint32_t index, DeviceRecord& out) {
    std::vector<Entry> entries;
    if (!Snapshot(entries) || index >= entries.size()) return false;
    out = entries[index].device;
    return true;
}

bool GetCurrentMode(const std::wstring& deviceName, Mode& out) {
    std::vector<Entry> entries;
    if (!Snapshot(entries)) return false;
    const Entry* e = FindByName(entries, deviceName);
    if (!e || !e->attached) return false;
    out = e->current;
    return true;
}

bool GetMode(const std::wstring& deviceName, uint32_t modeNumber, Mode& out) {
    std::vector<Entry> entries;
    if (!Snapshot(entries)) return false;
    const Entry* e = nullptr;
    if (deviceName.empty()) {
        for (const Entry& c : entries) {
            if (c.device.stateFlags & kPrimaryDevice) e = &c;
        }
    } else {
        e = FindByName(entries, deviceName);
    }
    if (!e || modeNumber >= e->modes.size()) return false;
    out = e->modes[modeNumber];
    return true;
}

int ChangeRefreshRate(const std::wstring& deviceName, uint32_t refreshHz) {
    std::vector<Entry> entries;
    if (!Snapshot(entries)) return kChangeFailed;
    const Entry* e = FindByName(entries, deviceName);
    if (!e || !e->attached || refreshHz == 0) return kChangeBadMode;
    if (e->isVirtual) {
        return UpdateTarget(e->monitorName, [&](VirtualTarget& t) { t.refreshHz = refreshHz; }) ? kChangeSuccessful
                                                                                                : kChangeFailed;
    }
    if (e->crtc == None) return kChangeBadMode;
    XConnection x;
    if (!x.display) return kChangeFailed;
    Display* d = x.display;
    XRRScreenResources* res = XRRGetScreenResourcesCurrent(d, DefaultRootWindow(d));
    if (!res) return kChangeFailed;
    int result = kChangeBadMode;
    XRRCrtcInfo* ci = XRRGetCrtcInfo(d, res, e->crtc);
    XRROutputInfo* oi = XRRGetOutputInfo(d, res, e->output);
    if (ci && oi) {
        for (int k = 0; k < oi->nmode; ++k) {
            const XRRModeInfo* mi = FindModeInfo(res, oi->modes[k]);
            if (mi && mi->width == ci->width && mi->height == ci->height && ModeRefresh(*mi) == refreshHz) {
                const Status s = XRRSetCrtcConfig(d, res, e->crtc, CurrentTime, ci->x, ci->y, mi->id, ci->rotation,
                                                  ci->outputs, ci->noutput);
                result = s == RRSetConfigSuccess ? kChangeSuccessful : kChangeFailed;
                break;
            }
        }
    }
    if (oi) XRRFreeOutputInfo(oi);
    if (ci) XRRFreeCrtcInfo(ci);
    XRRFreeScreenResources(res);
    return result;
}

namespace {
int SetPrimaryModeOnce(uint32_t width, uint32_t height);
}

int SetPrimaryMode(uint32_t width, uint32_t height) {
    // Another client (the display driver adding or removing a monitor) may change the configuration
    // between our look and our change, which the server then refuses: look again.
    int result = kChangeFailed;
    for (int attempt = 0; attempt < 5 && result == kChangeFailed; ++attempt) result = SetPrimaryModeOnce(width, height);
    return result;
}

namespace {
int SetPrimaryModeOnce(uint32_t width, uint32_t height) {
    if (width == 0 || height == 0) return kChangeBadMode;
    std::vector<Entry> entries;
    if (!Snapshot(entries)) return kChangeFailed;
    const Entry* e = nullptr;
    for (const Entry& c : entries) {
        if ((c.device.stateFlags & kPrimaryDevice) && !c.isVirtual) e = &c;
    }
    if (!e || e->crtc == None || e->output == None) return kChangeBadMode;
    XConnection x;
    if (!x.display) return kChangeFailed;
    Display* d = x.display;
    const Window root = DefaultRootWindow(d);
    XRRScreenResources* res = XRRGetScreenResourcesCurrent(d, root);
    if (!res) return kChangeFailed;
    int result = kChangeBadMode;
    XRRCrtcInfo* ci = XRRGetCrtcInfo(d, res, e->crtc);
    XRROutputInfo* oi = XRRGetOutputInfo(d, res, e->output);
    if (ci && oi) {
        const XRRModeInfo* chosen = nullptr;
        const XRRModeInfo* current = FindModeInfo(res, ci->mode);
        const uint32_t hz = current ? ModeRefresh(*current) : 0;
        for (int k = 0; k < oi->nmode; ++k) {
            const XRRModeInfo* mi = FindModeInfo(res, oi->modes[k]);
            if (!mi || mi->width != width || mi->height != height) continue;
            if (!chosen || (ModeRefresh(*mi) == hz && ModeRefresh(*chosen) != hz)) chosen = mi;
        }
        if (chosen && chosen->id == ci->mode) {
            result = kChangeSuccessful;
        } else if (chosen) {
            // Turned a quarter, the mode covers its height across.
            const bool turned = (ci->rotation & (RR_Rotate_90 | RR_Rotate_270)) != 0;
            const int needW = ci->x + static_cast<int>(turned ? height : width);
            const int needH = ci->y + static_cast<int>(turned ? width : height);
            int minW = 0, minH = 0, maxW = 0, maxH = 0;
            XRRGetScreenSizeRange(d, root, &minW, &minH, &maxW, &maxH);
            const int screenW = DisplayWidth(d, DefaultScreen(d)), screenH = DisplayHeight(d, DefaultScreen(d));
            if (needW > maxW || needH > maxH) {
                result = kChangeBadMode;
            } else {
                if (needW > screenW || needH > screenH) {
                    const int w = std::max(needW, screenW), h = std::max(needH, screenH);
                    XRRSetScreenSize(d, root, w, h, w * 254 / 960, h * 254 / 960);
                }
                const Status st = XRRSetCrtcConfig(d, res, e->crtc, CurrentTime, ci->x, ci->y, chosen->id, ci->rotation,
                                                   ci->outputs, ci->noutput);
                XSync(d, False);
                result = st == RRSetConfigSuccess ? kChangeSuccessful : kChangeFailed;
            }
        }
    }
    if (oi) XRRFreeOutputInfo(oi);
    if (ci) XRRFreeCrtcInfo(ci);
    XRRFreeScreenResources(res);
    return result;
}
}  // namespace

int AttachDevice(const std::wstring& deviceName) {
    std::vector<Entry> entries;
    if (!Snapshot(entries)) return kChangeFailed;
    const Entry* e = FindByName(entries, deviceName);
    if (!e) return kChangeBadMode;
    if (e->attached) return kChangeSuccessful;
    if (e->output == None || e->crtc != None) return kChangeBadMode;  // a monitor of no size: no size to give it
    XConnection x;
    if (!x.display) return kChangeFailed;
    Display* d = x.display;
    const Window root = DefaultRootWindow(d);
    XRRScreenResources* res = XRRGetScreenResourcesCurrent(d, root);
    if (!res) return kChangeFailed;
    int result = kChangeBadMode;
    XRROutputInfo* oi = XRRGetOutputInfo(d, res, e->output);
    if (oi && oi->connection == RR_Connected && oi->nmode > 0) {
        // The preferred mode (RandR lists the preferred ones first) and a CRTC that drives nothing.
        const XRRModeInfo* mode = FindModeInfo(res, oi->modes[0]);
        RRCrtc crtc = None;
        for (int i = 0; i < oi->ncrtc && crtc == None; ++i) {
            XRRCrtcInfo* ci = XRRGetCrtcInfo(d, res, oi->crtcs[i]);
            if (ci && ci->noutput == 0 && ci->mode == None) crtc = oi->crtcs[i];
            if (ci) XRRFreeCrtcInfo(ci);
        }
        int right = 0;
        for (const Entry& other : entries)
            if (other.attached) right = std::max(right, other.current.x + static_cast<int>(other.current.width));
        if (mode && crtc != None) {
            const int needW = right + static_cast<int>(mode->width), needH = static_cast<int>(mode->height);
            int minW = 0, minH = 0, maxW = 0, maxH = 0;
            XRRGetScreenSizeRange(d, root, &minW, &minH, &maxW, &maxH);
            const int screenW = DisplayWidth(d, DefaultScreen(d)), screenH = DisplayHeight(d, DefaultScreen(d));
            if (needW <= maxW && needH <= maxH) {
                if (needW > screenW || needH > screenH) {
                    const int w = std::max(needW, screenW), h = std::max(needH, screenH);
                    XRRSetScreenSize(d, root, w, h, w * 254 / 960, h * 254 / 960);
                }
                RROutput output = e->output;
                const Status st = XRRSetCrtcConfig(d, res, crtc, CurrentTime, right, 0, mode->id, RR_Rotate_0, &output, 1);
                XSync(d, False);
                result = st == RRSetConfigSuccess ? kChangeSuccessful : kChangeFailed;
            }
        }
    }
    if (oi) XRRFreeOutputInfo(oi);
    XRRFreeScreenResources(res);
    return result;
}

int QueryActivePaths(std::vector<Path>& out) {
    out.clear();
    std::vector<Entry> entries;
    if (!Snapshot(entries)) return kErrorNoDisplay;
    for (size_t i = 0; i < entries.size(); ++i) {
        if (!entries[i].attached) continue;
        out.push_back(Path{kAdapterId, static_cast<uint32_t>(i), kAdapterId, static_cast<uint32_t>(i)});
    }
    return kSuccess;
}

int GetTargetName(uint64_t adapter, uint32_t targetId, TargetName& out) {
    std::vector<Entry> entries;
    if (!Snapshot(entries)) return kErrorNoDisplay;
    if (adapter != kAdapterId || targetId >= entries.size() || !entries[targetId].attached) {
        return kErrorInvalidParameter;
    }
    const Entry& e = entries[targetId];
    out.friendlyName = e.isVirtual ? std::wstring(kVirtualTargetName) : Widen(e.monitorName);
    out.connectorInstance = e.isVirtual ? e.target.connectorInstance : 0;
    return kSuccess;
}

int GetSourceName(uint64_t adapter, uint32_t sourceId, std::wstring& deviceName) {
    std::vector<Entry> entries;
    if (!Snapshot(entries)) return kErrorNoDisplay;
    if (adapter != kAdapterId || sourceId >= entries.size() || !entries[sourceId].attached) {
        return kErrorInvalidParameter;
    }
    deviceName = entries[sourceId].device.name;
    return kSuccess;
}

int GetDpiSteps(uint64_t adapter, uint32_t sourceId, DpiSteps& out) {
    std::vector<Entry> entries;
    if (!Snapshot(entries)) return kErrorNoDisplay;
    if (adapter != kAdapterId || sourceId >= entries.size() || !entries[sourceId].attached) {
        return kErrorInvalidParameter;
    }
    out = entries[sourceId].isVirtual ? entries[sourceId].target.dpi : DpiSteps{};
    return kSuccess;
}

int SetDpiStep(uint64_t adapter, uint32_t sourceId, int32_t step) {
    std::vector<Entry> entries;
    if (!Snapshot(entries)) return kErrorNoDisplay;
    if (adapter != kAdapterId || sourceId >= entries.size() || !entries[sourceId].attached) {
        return kErrorInvalidParameter;
    }
    const Entry& e = entries[sourceId];
    if (!e.isVirtual) return step == 0 ? kSuccess : kErrorInvalidParameter;
    if (step < e.target.dpi.minimum || step > e.target.dpi.maximum) return kErrorInvalidParameter;
    return UpdateTarget(e.monitorName, [&](VirtualTarget& t) { t.dpi.current = step; }) ? kSuccess : kErrorNotFound;
}

bool SetVirtualTarget(const VirtualTarget& target) {
    if (!ValidMonitorName(target.monitorName)) return false;
    StoreLock lock;
    std::vector<VirtualTarget> targets = ReadStore();
    bool replaced = false;
    for (VirtualTarget& t : targets) {
        if (t.monitorName == target.monitorName) {
            t = target;
            replaced = true;
        }
    }
    if (!replaced) targets.push_back(target);
    return WriteStore(targets);
}

bool RemoveVirtualTarget(const std::string& monitorName) {
    StoreLock lock;
    std::vector<VirtualTarget> targets = ReadStore();
    const size_t before = targets.size();
    std::erase_if(targets, [&](const VirtualTarget& t) { return t.monitorName == monitorName; });
    return targets.size() != before && WriteStore(targets);
}

std::vector<VirtualTarget> ListVirtualTargets() {
    StoreLock lock;
    return ReadStore();
}

}  // namespace Platform::display
