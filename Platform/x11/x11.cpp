#include "Platform/x11/x11.h"

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace Platform::x11 {

void InitThreads() {
    static std::once_flag once;
    std::call_once(once, [] {
        XInitThreads();
        XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    });
}

Display* OpenDisplay() {
    for (int attempt = 0; attempt < 20; ++attempt) {
        if (Display* d = XOpenDisplay(nullptr)) return d;
        if (!std::getenv("DISPLAY")) return nullptr;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return nullptr;
}

}  // namespace Platform::x11
