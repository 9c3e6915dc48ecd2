#include "Platform/x11/x11.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <X11/extensions/XInput.h>
#include <X11/extensions/XI.h>

namespace Platform::x11 {
namespace {

std::atomic<bool> g_lost{false};
std::mutex g_setupMutex;  // see CloseDisplay

int OnIoError(Display* d) {
    if (!g_lost.exchange(true)) {
        std::fprintf(stderr, "X connection to %s lost; going on without it\n", d ? DisplayString(d) : "?");
    }
    return 0;
}

// Called after the I/O error handler; returning (instead of exit()) leaves the connection dead.
void OnIoErrorExit(Display*, void*) {}

}  // namespace

void InitThreads() {
    static std::once_flag once;
    std::call_once(once, [] {
        XInitThreads();
        XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
        XSetIOErrorHandler(&OnIoError);
    });
}

Display* OpenDisplay(bool retry) { return OpenNamedDisplay(nullptr, retry); }

Display* OpenNamedDisplay(const char* name, bool retry) {
    InitThreads();
    if (name && !*name) name = nullptr;
    for (int attempt = 0; attempt < (retry ? 20 : 1); ++attempt) {
        if (Display* d = XOpenDisplay(name)) {
            XSetIOErrorExitHandler(d, &OnIoErrorExit, nullptr);
            std::lock_guard<std::mutex> lock(g_setupMutex);
            // Registers the connection with the input-extension library now, under the lock.
            if (XExtensionVersion* version = XGetExtensionVersion(d, INAME)) XFree(version);
            return d;
        }
        if (!name && !std::getenv("DISPLAY")) return nullptr;
        if (retry) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return nullptr;
}

void CloseDisplay(Display* display) {
    if (!display) return;
    std::lock_guard<std::mutex> lock(g_setupMutex);
    XCloseDisplay(display);
}

bool AnyConnectionLost() { return g_lost.load(); }

}  // namespace Platform::x11
