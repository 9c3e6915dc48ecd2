#include "Platform/wdf/xdesktop.h"

#include "Platform/process/process.h"
#include "Platform/x11/x11.h"

#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

namespace Platform::wdf::xdesktop {

namespace {

// The root window's size as the server has it now (Xlib's own copy follows notify events only).
void RootSize(Display* d, Window root, int* w, int* h) {
    Window r;
    int x, y;
    unsigned width = 0, height = 0, border, depth;
    if (XGetGeometry(d, root, &r, &x, &y, &width, &height, &border, &depth)) {
        *w = static_cast<int>(width);
        *h = static_cast<int>(height);
    } else {
        *w = DisplayWidth(d, DefaultScreen(d));
        *h = DisplayHeight(d, DefaultScreen(d));
    }
}

std::mutex s_mutex;             // the control connection and the screen bookkeeping
Platform::x11::SharedConnection s_connection;
Display* s_last = nullptr;      // the connection the bookkeeping below belongs to
bool s_sizeRecorded = false;    // the screen size before our first monitor
int s_originalWidth = 0, s_originalHeight = 0;
int s_guardFd = -1;
bool s_guardTried = false;

// The control connection, opened anew when its server went away (a restart of the X server, a new
// session): the old server's monitors and screen size went with it.
Display* Connection() {
    Platform::x11::InitThreads();
    Display* d = s_connection.Get();
    // A server that ended since the last request is noticed here, with one round trip.
    if (d && (XSync(d, False), Platform::x11::IsDead(d))) d = s_connection.Get();
    if (d != s_last) {
        s_last = d;
        s_sizeRecorded = false;
    }
    return d;
}

std::string GuardPath() {
    if (const char* env = getenv("IVRA_DISPLAY_GUARD"); env && *env == '/') return env;
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&GuardPath), &info) && info.dli_fname && info.dli_fname[0] == '/') {
        std::string dir = info.dli_fname;
        dir.erase(dir.rfind('/'));
        const std::string path = dir + "/ivra-display-guard";
        if (access(path.c_str(), X_OK) == 0) return path;
    }
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
        std::string dir(self, static_cast<size_t>(n));
        dir.erase(dir.rfind('/'));
        const std::string path = dir + "/ivra-display-guard";
        if (access(path.c_str(), X_OK) == 0) return path;
    }
    return {};
}

void StartGuardLocked() {
    if (s_guardTried) return;
    s_guardTried = true;
    const std::string path = GuardPath();
    if (path.empty()) {
        fprintf(stderr, "ivra display: no ivra-display-guard found; monitors are not cleaned up after a crash\n");
        return;
    }
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    fcntl(fds[0], F_SETFD, 0);
    signal(SIGPIPE, SIG_IGN);
    const pid_t pid = Platform::process::Spawn(path, {"ivra-display-guard", "--fd", std::to_string(fds[0])});
    close(fds[0]);
    if (pid <= 0) {
        close(fds[1]);
        return;
    }
    s_guardFd = fds[1];
    // The guard outlives us on purpose; nobody waits for it, and init reaps it.
}

void TellGuardLocked(const std::string& line) {
    StartGuardLocked();
    if (s_guardFd < 0) return;
    const std::string text = line + "\n";
    ssize_t ignored = write(s_guardFd, text.data(), text.size());
    (void)ignored;
}

}  // namespace

void Extents(Display* display, Window root, const std::vector<Atom>& excluded, int* width, int* height,
             bool withCrtcs) {
    int w = 0, h = 0;
    if (!withCrtcs) {
    } else if (XRRScreenResources* res = XRRGetScreenResourcesCurrent(display, root)) {
        for (int i = 0; i < res->ncrtc; ++i) {
            XRRCrtcInfo* crtc = XRRGetCrtcInfo(display, res, res->crtcs[i]);
            if (!crtc) continue;
            if (crtc->mode != None && crtc->noutput > 0) {
                w = std::max(w, crtc->x + static_cast<int>(crtc->width));
                h = std::max(h, crtc->y + static_cast<int>(crtc->height));
            }
            XRRFreeCrtcInfo(crtc);
        }
        XRRFreeScreenResources(res);
    }
    int count = 0;
    if (XRRMonitorInfo* monitors = XRRGetMonitors(display, root, False, &count)) {
        for (int i = 0; i < count; ++i) {
            if (std::find(excluded.begin(), excluded.end(), monitors[i].name) != excluded.end()) continue;
            w = std::max(w, monitors[i].x + monitors[i].width);
            h = std::max(h, monitors[i].y + monitors[i].height);
        }
        XRRFreeMonitors(monitors);
    }
    *width = w;
    *height = h;
}

void ShrinkScreen(Display* display, Window root, const std::vector<Atom>& excluded, int minWidth, int minHeight) {
    int w = 0, h = 0;
    Extents(display, root, excluded, &w, &h, true);
    w = std::max(w, minWidth);
    h = std::max(h, minHeight);
    const int screen = DefaultScreen(display);
    int curW = 0, curH = 0;
    RootSize(display, root, &curW, &curH);
    if (w <= 0 || h <= 0 || (w >= curW && h >= curH)) return;
    w = std::min(w, curW);
    h = std::min(h, curH);
    const int mmW = std::max(1, DisplayWidthMM(display, screen) * w / std::max(1, curW));
    const int mmH = std::max(1, DisplayHeightMM(display, screen) * h / std::max(1, curH));
    XRRSetScreenSize(display, root, w, h, mmW, mmH);
    XSync(display, False);
}

bool AddMonitor(const std::string& name, int width, int height, int mmWidth, int mmHeight, Area* placed) {
    std::lock_guard<std::mutex> lock(s_mutex);
    Display* d = Connection();
    if (!d || width <= 0 || height <= 0) return false;
    int major = 0, minor = 0;
    if (!XRRQueryVersion(d, &major, &minor) || major < 1 || (major == 1 && minor < 5)) return false;
    const Window root = DefaultRootWindow(d);
    const int screen = DefaultScreen(d);
    const Atom atom = XInternAtom(d, name.c_str(), False);
    int right = 0, bottom = 0;
    // The layout window managers see is the monitor list: every output's own monitor, or the monitor
    // that claims it, and the other added ones. A CRTC wider than its monitor is room for ours.
    Extents(d, root, {atom}, &right, &bottom, false);
    int curW = 0, curH = 0;
    RootSize(d, root, &curW, &curH);
    const int needW = right + width, needH = std::max(bottom, height);
    if (needW > curW || needH > curH) {
        int minW = 0, minH = 0, maxW = 0, maxH = 0;
        if (!XRRGetScreenSizeRange(d, root, &minW, &minH, &maxW, &maxH)) return false;
        const int newW = std::max(curW, needW), newH = std::max(curH, needH);
        if (newW > maxW || newH > maxH) {
            fprintf(stderr, "ivra display: no room for a %dx%d monitor: the screen can grow to %dx%d only\n", width,
                    height, maxW, maxH);
            return false;
        }
        if (!s_sizeRecorded) {
            s_sizeRecorded = true;
            s_originalWidth = curW;
            s_originalHeight = curH;
            TellGuardLocked("S " + std::to_string(curW) + " " + std::to_string(curH));
        }
        const int mmW = std::max(1, DisplayWidthMM(d, screen) * newW / std::max(1, curW));
        const int mmH = std::max(1, DisplayHeightMM(d, screen) * newH / std::max(1, curH));
        XRRSetScreenSize(d, root, newW, newH, mmW, mmH);
        XSync(d, False);
        int nowW = 0, nowH = 0;
        RootSize(d, root, &nowW, &nowH);
        if (nowW < newW || nowH < newH) return false;
    }
    TellGuardLocked("M+ " + name);
    XRRMonitorInfo* info = XRRAllocateMonitor(d, 0);
    if (!info) return false;
    info->name = atom;
    info->primary = False;
    info->automatic = False;
    info->x = right;
    info->y = 0;
    info->width = width;
    info->height = height;
    info->mwidth = mmWidth;
    info->mheight = mmHeight;
    XRRSetMonitor(d, root, info);
    XFree(info);
    XSync(d, False);
    bool present = false;
    int count = 0;
    if (XRRMonitorInfo* monitors = XRRGetMonitors(d, root, False, &count)) {
        for (int i = 0; i < count; ++i)
            if (monitors[i].name == atom && monitors[i].x == right && monitors[i].width == width) present = true;
        XRRFreeMonitors(monitors);
    }
    if (!present) {
        TellGuardLocked("M- " + name);
        return false;
    }
    *placed = Area{right, 0, width, height};
    return true;
}

void DeleteMonitor(const std::string& name) {
    std::lock_guard<std::mutex> lock(s_mutex);
    Display* d = Connection();
    if (!d) return;
    const Window root = DefaultRootWindow(d);
    const Atom atom = XInternAtom(d, name.c_str(), False);
    XRRDeleteMonitor(d, root, atom);
    XSync(d, False);
    if (s_sizeRecorded) ShrinkScreen(d, root, {atom}, s_originalWidth, s_originalHeight);
    TellGuardLocked("M- " + name);
}

void TellGuard(const std::string& line) {
    std::lock_guard<std::mutex> lock(s_mutex);
    TellGuardLocked(line);
}

}  // namespace Platform::wdf::xdesktop
