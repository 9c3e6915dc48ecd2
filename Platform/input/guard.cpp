#include "Platform/input/guard.h"
#include "Platform/x11/x11.h"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>

#include <atomic>
#include <cerrno>
#include <new>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <mutex>
#include <sys/mman.h>
#include <unistd.h>

namespace Platform::input::guard {
namespace {

constexpr int kMaxDevices = 64;

struct Page {
    std::atomic<uint8_t> keys[256];
    std::atomic<uint8_t> buttons[32];
    std::atomic<int32_t> devices[kMaxDevices];  // disabled device ids, 0 for a free place
};

Page* g_page = nullptr;
std::once_flag g_once;
bool g_ok = false;

void PutU16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }
void PutU32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }

void WriteAll(int fd, const uint8_t* p, size_t n) {
    while (n > 0) {
        const ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        p += w;
        n -= size_t(w);
    }
}

// Runs in the forked child: only async-signal-safe calls from here on.
[[noreturn]] void GuardMain(int pipeFd, int xFd, uint8_t xtestOpcode, uint8_t xiOpcode, uint32_t root,
                            uint32_t enabledAtom) {
    setsid();  // a signal to our parent's process group does not end the guard too
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGINT, &ignore, nullptr);
    sigaction(SIGHUP, &ignore, nullptr);
    sigaction(SIGTERM, &ignore, nullptr);
    sigaction(SIGPIPE, &ignore, nullptr);
    // Keep only the pipe and our X connection open; nothing of the parent's output stays held.
    const int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
    }
    const int lo = pipeFd < xFd ? pipeFd : xFd, hi = pipeFd < xFd ? xFd : pipeFd;
    if (lo > 3) close_range(3, unsigned(lo - 1), 0);
    if (hi > lo + 1) close_range(unsigned(lo + 1), unsigned(hi - 1), 0);
    close_range(unsigned(hi + 1), ~0u, 0);
    char byte;
    for (;;) {
        const ssize_t n = read(pipeFd, &byte, 1);
        if (n < 0 && errno == EINTR) continue;
        break;  // end of file: the parent is gone
    }
    uint8_t req[36];
    auto fake = [&](uint8_t type, uint8_t detail) {
        std::memset(req, 0, sizeof(req));
        req[0] = xtestOpcode;
        req[1] = 2;  // FakeInput
        PutU16(req + 2, 9);
        req[4] = type;
        req[5] = detail;
        PutU32(req + 12, root);
        WriteAll(xFd, req, 36);
    };
    for (int b = 1; b < 32; ++b) {
        if (g_page->buttons[b].load()) fake(5 /* ButtonRelease */, uint8_t(b));
    }
    for (int k = 8; k < 256; ++k) {
        if (g_page->keys[k].load()) fake(3 /* KeyRelease */, uint8_t(k));
    }
    if (xiOpcode) {
        for (int i = 0; i < kMaxDevices; ++i) {
            const int32_t id = g_page->devices[i].load();
            if (id <= 0) continue;
            uint8_t prop[24] = {};
            prop[0] = xiOpcode;
            prop[1] = 57;  // XIChangeProperty
            PutU16(prop + 2, 6);
            PutU16(prop + 4, uint16_t(id));
            prop[6] = 0;  // replace
            prop[7] = 8;  // format
            PutU32(prop + 8, enabledAtom);
            PutU32(prop + 12, 19);  // INTEGER
            PutU32(prop + 16, 1);
            prop[20] = 1;
            WriteAll(xFd, prop, 24);
        }
    }
    // A request with a reply makes sure the server read everything before the connection closes. The
    // connection was non-blocking in the parent: wait on it (bounded), skipping events and errors.
    const int flags = fcntl(xFd, F_GETFL);
    if (flags >= 0) fcntl(xFd, F_SETFL, flags & ~O_NONBLOCK);
    uint8_t sync[4] = {43 /* GetInputFocus */, 0, 0, 0};
    PutU16(sync + 2, 1);
    WriteAll(xFd, sync, 4);
    auto readAll = [&](uint8_t* p, size_t n) {
        while (n > 0) {
            pollfd pfd{xFd, POLLIN, 0};
            if (poll(&pfd, 1, 2000) <= 0) return false;
            const ssize_t r = read(xFd, p, n);
            if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (r <= 0) return false;
            p += r;
            n -= size_t(r);
        }
        return true;
    };
    uint8_t chunk[32];
    for (int i = 0; i < 10000 && readAll(chunk, sizeof(chunk)); ++i) {
        uint32_t extra = 0;
        std::memcpy(&extra, chunk + 4, 4);
        if (chunk[0] == 1) break;  // the reply
        if (chunk[0] == 35) {      // a generic event carries more
            uint8_t skip[256];
            size_t left = size_t(extra) * 4;
            while (left > 0) {
                const size_t n = left < sizeof(skip) ? left : sizeof(skip);
                if (!readAll(skip, n)) _exit(0);
                left -= n;
            }
        }
    }
    _exit(0);
}

bool StartOnce() {
    void* mem = mmap(nullptr, sizeof(Page), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) return false;
    g_page = new (mem) Page{};
    Platform::x11::InitThreads();
    // The guard's own connection: opened here, used only by the guard after the fork.
    Display* d = Platform::x11::OpenDisplay();
    if (!d) return false;
    int op = 0, ev = 0, err = 0;
    if (!XQueryExtension(d, "XTEST", &op, &ev, &err)) {
        Platform::x11::CloseDisplay(d);
        return false;
    }
    const uint8_t xtestOpcode = uint8_t(op);
    uint8_t xiOpcode = 0;
    if (XQueryExtension(d, "XInputExtension", &op, &ev, &err)) {
        // The server takes XI2 requests only from a client that announced its version.
        int major = 2, minor = 0;
        if (XIQueryVersion(d, &major, &minor) == Success) xiOpcode = uint8_t(op);
    }
    const uint32_t root = uint32_t(DefaultRootWindow(d));
    const uint32_t enabledAtom = uint32_t(XInternAtom(d, "Device Enabled", False));
    XSync(d, False);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        Platform::x11::CloseDisplay(d);
        return false;
    }
    const int xFd = ConnectionNumber(d);
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[1]);
        GuardMain(fds[0], xFd, xtestOpcode, xiOpcode, root, enabledAtom);
    }
    close(fds[0]);
    if (pid < 0) {
        close(fds[1]);
        Platform::x11::CloseDisplay(d);
        return false;
    }
    // The write end stays open (close-on-exec) for the life of the process; the display stays open and
    // unused here, so that Xlib sends nothing on the guard's connection.
    return true;
}

}  // namespace

bool Start() {
    std::call_once(g_once, [] { g_ok = StartOnce(); });
    return g_ok;
}

void MarkKey(unsigned keycode, bool down) {
    if (!Start() || keycode >= 256) return;
    g_page->keys[keycode].store(down ? 1 : 0);
}

void MarkButton(unsigned button, bool down) {
    if (!Start() || button >= 32) return;
    g_page->buttons[button].store(down ? 1 : 0);
}

void MarkDeviceDisabled(int deviceId, bool disabled) {
    if (!Start() || deviceId <= 0) return;
    for (auto& slot : g_page->devices) {
        if (slot.load() == deviceId) {
            if (!disabled) slot.store(0);
            return;
        }
    }
    if (!disabled) return;
    for (auto& slot : g_page->devices) {
        int32_t expected = 0;
        if (slot.compare_exchange_strong(expected, deviceId)) return;
    }
}


}  // namespace Platform::input::guard
