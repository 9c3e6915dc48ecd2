// Input injection on X: the latency from the remote touch handler's entry to the moment a listening X
// client sees the motion (XInput2 raw events), and the CPU per injected event, against a bare
// XTestFakeMotionEvent + XFlush loop measured the same way in the same run; and the idle CPU of the touch
// thread against a thread that wakes every 250 µs as a plain polling loop would.
// Run under an X server: DISPLAY=:N build/bench/bench_input [events]
#include "Subsystems/sessions/input/Ivra_InputInjectors.h"
#include "Subsystems/sessions/input/Ivra_RemoteInput.h"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <poll.h>
#include <thread>
#include <vector>

namespace is = Ivra::Sessions;
namespace ii = Ivra::Input;
using Clock = std::chrono::steady_clock;

namespace {

double CpuSeconds(clockid_t id = CLOCK_PROCESS_CPUTIME_ID) {
    timespec ts{};
    clock_gettime(id, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

class Listener {
public:
    bool Open() {
        m_d = XOpenDisplay(nullptr);
        if (!m_d) return false;
        int event, error;
        if (!XQueryExtension(m_d, "XInputExtension", &m_opcode, &event, &error)) return false;
        int major = 2, minor = 0;
        if (XIQueryVersion(m_d, &major, &minor) != Success) return false;
        unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
        XISetMask(bits, XI_RawMotion);
        XIEventMask mask{XIAllMasterDevices, int(sizeof(bits)), bits};
        XISelectEvents(m_d, DefaultRootWindow(m_d), &mask, 1);
        XSync(m_d, False);
        return true;
    }
    // Waits for the next raw motion; false after a second without one.
    bool WaitMotion() {
        const auto end = Clock::now() + std::chrono::seconds(1);
        for (;;) {
            while (XPending(m_d)) {
                XEvent ev;
                XNextEvent(m_d, &ev);
                if (ev.type == GenericEvent && ev.xcookie.extension == m_opcode && ev.xcookie.evtype == XI_RawMotion)
                    return true;
            }
            const int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
            if (left <= 0) return false;
            pollfd p{ConnectionNumber(m_d), POLLIN, 0};
            poll(&p, 1, left);
        }
    }
    void Drain() {
        XSync(m_d, False);
        while (XPending(m_d)) {
            XEvent ev;
            XNextEvent(m_d, &ev);
        }
    }

private:
    Display* m_d = nullptr;
    int m_opcode = 0;
};

struct Result {
    double p50 = 0, p99 = 0, cpuPerEventUs = 0;
    int lost = 0;
};

template <class Inject>
Result Measure(Listener& l, int events, Inject inject) {
    std::vector<double> us;
    us.reserve(size_t(events));
    Result r;
    l.Drain();
    const double cpu0 = CpuSeconds();
    for (int i = 0; i < events; ++i) {
        const auto t0 = Clock::now();
        inject(i);
        if (!l.WaitMotion()) {
            ++r.lost;
            continue;
        }
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    const double cpu1 = CpuSeconds();
    std::sort(us.begin(), us.end());
    if (!us.empty()) {
        r.p50 = us[us.size() / 2];
        r.p99 = us[std::min(us.size() - 1, us.size() * 99 / 100)];
    }
    r.cpuPerEventUs = (cpu1 - cpu0) * 1e6 / events;
    return r;
}

class Host : public is::Ivra_RemoteInputHost {
public:
    bool isStreaming() override { return true; }
    std::recursive_mutex& inputLock() override { return lock; }
    bool displayManagerTarget(is::Ivra_InjectorSet& s, is::Ivra_CaptureGeometry& g) override {
        s.mouse = &mouse;
        g = is::Ivra_CaptureGeometry{1920, 1080, 0, 1920, 1080, 0, 0};
        return true;
    }
    bool instanceTarget(is::Ivra_InjectorSet&, is::Ivra_VirtualDisplayView&) override { return false; }
    ii::mouse* controllerMouse() override { return &mouse; }
    Peer peer() override { return Peer{4}; }
    bool cursorHidden() override { return false; }
    void sendCursorLocation() override {}
    bool ctrlAltDelAllowed() override { return false; }
    std::recursive_mutex lock;
    ii::mouse mouse;
};

std::vector<uint8_t> MoveBody(double x, double y) {
    std::vector<uint8_t> b(46, 0);
    auto be = [&](size_t at, uint32_t v) {
        b[at] = uint8_t(v >> 24), b[at + 1] = uint8_t(v >> 16), b[at + 2] = uint8_t(v >> 8), b[at + 3] = uint8_t(v);
    };
    auto le = [&](size_t at, double d) {
        uint64_t v;
        std::memcpy(&v, &d, 8);
        for (int i = 0; i < 8; ++i) b[at + i] = uint8_t(v >> (8 * i));
    };
    be(0, 1);
    be(4, 1);
    be(8, 3);
    le(12, x);
    le(20, y);
    b[40] = 0x80;
    return b;
}

// CPU of a thread over a second: the touch thread with no contact down, or a 250 µs polling wait.
double IdleCpuPercentTouch() {
    ii::touch t(false);
    const double c0 = CpuSeconds();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    return (CpuSeconds() - c0) * 100.0;
}

double IdleCpuPercentPolling() {
    std::atomic<bool> run{true};
    std::mutex m;
    std::condition_variable cv;
    std::thread poller([&] {
        std::unique_lock<std::mutex> lock(m);
        while (run.load()) cv.wait_for(lock, std::chrono::microseconds(250));
    });
    const double c0 = CpuSeconds();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double c = (CpuSeconds() - c0) * 100.0;
    run = false;
    poller.join();
    return c;
}

}  // namespace

int main(int argc, char** argv) {
    const int events = argc > 1 ? std::max(100, std::atoi(argv[1])) : 2000;
    if (!std::getenv("DISPLAY")) {
        std::printf("bench_input: no X display (DISPLAY is not set)\n");
        return 0;
    }
    Listener listener;
    Display* peer = XOpenDisplay(nullptr);
    if (!listener.Open() || !peer) {
        std::printf("bench_input: cannot reach the X server\n");
        return 1;
    }
    Host host;
    is::Ivra_RemoteInput input(host);
    const auto a = MoveBody(0.25, 0.25), b = MoveBody(0.75, 0.75);
    // Warm up both paths (connections, keymap, desktop size).
    Measure(listener, 50, [&](int i) { input.processIndividualTouchEvent((i % 2 ? a : b).data(), a.size()); });
    Measure(listener, 50, [&](int i) {
        XTestFakeMotionEvent(peer, DefaultScreen(peer), i % 2 ? 480 : 1440, i % 2 ? 270 : 810, CurrentTime);
        XFlush(peer);
    });
    const Result ours = Measure(listener, events, [&](int i) {
        input.processIndividualTouchEvent((i % 2 ? a : b).data(), a.size());
    });
    const Result bare = Measure(listener, events, [&](int i) {
        XTestFakeMotionEvent(peer, DefaultScreen(peer), i % 2 ? 480 : 1440, i % 2 ? 270 : 810, CurrentTime);
        XFlush(peer);
    });
    std::printf("injection latency, handler entry -> raw motion seen by an X client (%d events, back-end %s)\n",
                events, Platform::input::BackendName().c_str());
    std::printf("  remote touch handler      p50 %7.1f us  p99 %7.1f us  cpu %6.1f us/event  lost %d\n", ours.p50,
                ours.p99, ours.cpuPerEventUs, ours.lost);
    std::printf("  XTestFakeMotionEvent+XFlush p50 %7.1f us  p99 %7.1f us  cpu %6.1f us/event  lost %d\n", bare.p50,
                bare.p99, bare.cpuPerEventUs, bare.lost);
    std::printf("  ratio (ours / bare)       p50 %.2fx  p99 %.2fx  cpu %.2fx\n", ours.p50 / bare.p50,
                ours.p99 / bare.p99, ours.cpuPerEventUs / bare.cpuPerEventUs);
    const double idleTouch = IdleCpuPercentTouch(), idlePoll = IdleCpuPercentPolling();
    std::printf("idle CPU over 1 s: touch thread %.3f %% of a core, 250 us polling wait %.3f %% of a core\n", idleTouch,
                idlePoll);
    XCloseDisplay(peer);
    return 0;
}
