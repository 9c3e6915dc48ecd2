#include "Platform/x11/x11.h"

#include <atomic>
#include <sys/mman.h>
#include <sys/shm.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <unordered_set>

#include <X11/extensions/XInput.h>
#include <X11/extensions/XI.h>

namespace Platform::x11 {
namespace {

std::atomic<bool> g_lost{false};
std::mutex g_setupMutex;  // see CloseDisplay

// The connections whose server went away. A dead connection is never freed, so its address is never
// handed out again and the set only grows by the connections lost. Never destroyed either: a thread of the
// program may still ask about its connection while the process exits.
struct DeadConnections {
    std::mutex lock;
    std::unordered_set<const Display*> set;
};
DeadConnections& Dead() {
    static DeadConnections* dead = new DeadConnections;
    return *dead;
}

int OnIoError(Display* d) {
    bool first = false;
    {
        std::lock_guard<std::mutex> lock(Dead().lock);
        first = d && Dead().set.insert(d).second;
    }
    g_lost.store(true);
    if (first) std::fprintf(stderr, "X connection to %s lost; going on without it\n", DisplayString(d));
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
    if (!display || IsDead(display)) return;
    std::lock_guard<std::mutex> lock(g_setupMutex);
    XCloseDisplay(display);
    // A server found gone while closing: the structure is freed all the same, and its address may come back.
    std::lock_guard<std::mutex> dead(Dead().lock);
    Dead().set.erase(display);
}

bool IsDead(Display* display) {
    if (!display) return true;
    std::lock_guard<std::mutex> lock(Dead().lock);
    return Dead().set.count(display) != 0;
}

bool AnyConnectionLost() { return g_lost.load(); }

Display* SharedConnection::Get(bool retry, bool* renewed) {
    if (renewed) *renewed = false;
    if (m_display && IsDead(m_display)) {
        CloseDisplay(m_display);
        m_display = nullptr;
        if (renewed) *renewed = true;
    }
    if (!m_display) m_display = OpenDisplay(retry);
    if (!m_display && renewed) *renewed = false;
    return m_display;
}

char* AttachSharedMemory(int shmid, size_t bytes) {
    // The segment goes over a fresh private mapping of the same size (SHM_REMAP), not at an address the
    // kernel picks: the memory checkers follow mmap but not shmat, and would otherwise take what they
    // remember of these addresses (the stack of a thread that ended, an earlier segment) for this memory,
    // which the X server writes from its own process.
    void* reserved = mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (reserved == MAP_FAILED) return nullptr;
    void* mapping = shmat(shmid, reserved, SHM_REMAP);
    if (mapping == reinterpret_cast<void*>(-1)) {
        munmap(reserved, bytes);
        return nullptr;
    }
    return static_cast<char*>(mapping);
}

}  // namespace Platform::x11
