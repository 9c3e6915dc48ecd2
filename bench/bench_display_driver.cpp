// A virtual monitor's frames end to end: a 1920x1080 area of a private Xvfb, animated at 60 fps, taken by
// the display driver into its shared texture and out on the reader side, for 10 s. Reported: frames
// delivered, hand-over latency (the driver's release to the reader's acquire) p50/p99, and the CPU time
// per frame against the plain peer of the same run: XShmGetImage of the same area plus a memcpy, 60 times
// a second. Both runs include the animating client's own CPU.
//
//   bench_display_driver [--seconds S]
#include "IvraDisplayDriver/IddAdapter.h"
#include "Platform/process/process.h"
#include "Platform/sharedtex/sharedtex.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace IvraDisplay;
using Clock = std::chrono::steady_clock;

namespace {

double CpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

uint64_t NowNs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1000000000ull + static_cast<uint64_t>(t.tv_nsec);
}

pid_t StartXvfb(std::string* display) {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    Platform::process::SpawnOptions options;
    options.closeStandardStreams = true;
    const pid_t pid = Platform::process::Spawn(
        "/usr/bin/Xvfb",
        {"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "3840x1080x24", "-nolisten", "tcp", "-noreset"},
        options);
    close(fds[1]);
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    char buf[32];
    while (poll(&p, 1, 20000) == 1) {
        const ssize_t n = read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        number.append(buf, static_cast<size_t>(n));
        if (number.find('\n') != std::string::npos) break;
    }
    close(fds[0]);
    while (!number.empty() && (number.back() == '\n' || number.back() == ' ')) number.pop_back();
    *display = ":" + number;
    return number.empty() ? -1 : pid;
}

// Claims the first 1920 columns of the output's CRTC as the real monitor; the rest is room for ours.
void ClaimOutput(Display* d) {
    const Window root = DefaultRootWindow(d);
    XRRScreenResources* res = XRRGetScreenResources(d, root);
    XRRMonitorInfo* m = XRRAllocateMonitor(d, 1);
    m->name = XInternAtom(d, "REAL-OUTPUT", False);
    m->primary = True;
    m->width = 1920;
    m->height = 1080;
    m->mwidth = 508;
    m->mheight = 286;
    m->outputs[0] = res->outputs[0];
    XRRSetMonitor(d, root, m);
    XFree(m);
    XRRFreeScreenResources(res);
    XSync(d, False);
}

// Repaints a full-area window with a new colour 60 times a second.
struct Animator {
    std::atomic<bool> stop{false};
    std::thread thread;
    void Start(const std::string& name, int x) {
        thread = std::thread([this, name, x] {
            Display* d = XOpenDisplay(name.c_str());
            XSetWindowAttributes a{};
            a.override_redirect = True;
            a.background_pixel = 0;
            const Window w = XCreateWindow(d, DefaultRootWindow(d), x, 0, 1920, 1080, 0, CopyFromParent, InputOutput,
                                           CopyFromParent, CWOverrideRedirect | CWBackPixel, &a);
            XMapRaised(d, w);
            XSync(d, False);
            auto next = Clock::now();
            for (unsigned long i = 1; !stop.load(); ++i) {
                XSetWindowBackground(d, w, (i * 2654435761ul) & 0xFFFFFF);
                XClearWindow(d, w);
                XSync(d, False);
                next += std::chrono::microseconds(16667);
                std::this_thread::sleep_until(next);
            }
            XDestroyWindow(d, w);
            XCloseDisplay(d);
        });
    }
    void Stop() {
        stop.store(true);
        if (thread.joinable()) thread.join();
        stop.store(false);
    }
};

uint32_t Send(uint32_t code, const void* in, uint32_t inSize, void* out, uint32_t outSize) {
    IddRequest r;
    r.code = code;
    r.in = static_cast<const uint8_t*>(in);
    r.inSize = inSize;
    r.out = static_cast<uint8_t*>(out);
    r.outSize = outSize;
    return IvraDisplayDeviceIoControl(r);
}

struct Result {
    uint64_t frames = 0;
    double cpuMsPerFrame = 0, p50 = 0, p99 = 0, seconds = 0;
};

double Percentile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

Result RunDriver(int seconds) {
    Result result;
    const IddMonitorRequest request{1, 1};
    std::unique_ptr<Platform::sharedtex::SharedTexture> texture;
    const auto openEnd = Clock::now() + std::chrono::seconds(10);
    while (!texture && Clock::now() < openEnd) {
        IddFrameStatus status{};
        Send(IOCTL_IDD_GET_FRAME_STATUS, &request, sizeof request, &status, sizeof status);
        IddSharedSurfaceInfo info{};
        if (Send(IOCTL_IDD_GET_SHARED_SURFACE, &request, sizeof request, &info, sizeof info) == STATUS_SUCCESS)
            texture = Platform::sharedtex::SharedTexture::Open(std::string("Global\\") + info.name);
    }
    if (!texture) return result;
    std::vector<uint8_t> sink(static_cast<size_t>(texture->Pitch()) * texture->Height());
    std::vector<double> latencies;
    const double cpu0 = CpuSeconds();
    const auto start = Clock::now(), end = start + std::chrono::seconds(seconds);
    while (Clock::now() < end) {
        if (texture->AcquireSync(1, 100) != Platform::sharedtex::kWaitObject0) continue;
        const uint64_t released = texture->LastReleaseNs();
        latencies.push_back(static_cast<double>(NowNs() - released) / 1e6);
        // The reader side's own use of the frame: one pass over the pixels (what a converter reads).
        memcpy(sink.data(), texture->Bits(), sink.size());
        texture->ReleaseSync(0);
        ++result.frames;
    }
    result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    result.cpuMsPerFrame = result.frames ? (CpuSeconds() - cpu0) * 1000.0 / static_cast<double>(result.frames) : 0;
    result.p50 = Percentile(latencies, 0.50);
    result.p99 = Percentile(latencies, 0.99);
    return result;
}

Result RunPeer(const std::string& name, int x, int seconds) {
    Result result;
    Display* d = XOpenDisplay(name.c_str());
    const int screen = DefaultScreen(d);
    XShmSegmentInfo shm{};
    XImage* image = XShmCreateImage(d, DefaultVisual(d, screen), DefaultDepth(d, screen), ZPixmap, nullptr, &shm,
                                    1920, 1080);
    shm.shmid = shmget(IPC_PRIVATE, static_cast<size_t>(image->bytes_per_line) * image->height, IPC_CREAT | 0600);
    shm.shmaddr = image->data = static_cast<char*>(shmat(shm.shmid, nullptr, 0));
    XShmAttach(d, &shm);
    XSync(d, False);
    shmctl(shm.shmid, IPC_RMID, nullptr);
    std::vector<uint8_t> copy(static_cast<size_t>(image->bytes_per_line) * image->height);
    std::vector<uint8_t> sink(copy.size());
    const double cpu0 = CpuSeconds();
    const auto start = Clock::now(), end = start + std::chrono::seconds(seconds);
    auto next = start;
    while (Clock::now() < end) {
        XShmGetImage(d, DefaultRootWindow(d), image, x, 0, AllPlanes);
        memcpy(copy.data(), image->data, copy.size());  // into the texture
        memcpy(sink.data(), copy.data(), copy.size());  // the reader's pass
        ++result.frames;
        next += std::chrono::microseconds(16667);
        std::this_thread::sleep_until(next);
    }
    result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    result.cpuMsPerFrame = (CpuSeconds() - cpu0) * 1000.0 / static_cast<double>(std::max<uint64_t>(1, result.frames));
    XShmDetach(d, &shm);
    image->data = nullptr;
    XDestroyImage(image);
    shmdt(shm.shmaddr);
    XCloseDisplay(d);
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    int seconds = 10;
    for (int i = 1; i + 1 < argc; ++i)
        if (strcmp(argv[i], "--seconds") == 0) seconds = std::max(1, atoi(argv[i + 1]));
    char folder[] = "/tmp/ivra-bench-dd-XXXXXX";
    if (!mkdtemp(folder)) return 1;
    const std::string root = std::string(folder) + "/root", run = std::string(folder) + "/run";
    mkdir(root.c_str(), 0700);
    mkdir(run.c_str(), 0700);
    setenv("IVRA_ROOT", root.c_str(), 1);
    setenv("IVRA_RUNTIME_DIR", run.c_str(), 1);
    std::string name;
    const pid_t xvfb = StartXvfb(&name);
    if (xvfb <= 0) {
        fprintf(stderr, "bench_display_driver: Xvfb did not start\n");
        return 1;
    }
    setenv("DISPLAY", name.c_str(), 1);
    Display* control = XOpenDisplay(name.c_str());
    ClaimOutput(control);

    IvraDisplayDeviceAdd(nullptr);
    const IddPlugInRequest plug{1, 1, 1920, 1080};
    Send(IOCTL_IDD_PLUG_IN_MONITOR, &plug, sizeof plug, nullptr, 0);
    Animator animator;
    animator.Start(name, 1920);
    const Result driver = RunDriver(seconds);
    animator.Stop();
    const IddMonitorRequest unplug{1, 1};
    Send(IOCTL_IDD_UNPLUG_MONITOR, &unplug, sizeof unplug, nullptr, 0);
    IvraDisplayDeviceCleanup();

    animator.Start(name, 1920);
    const Result peer = RunPeer(name, 1920, seconds);
    animator.Stop();

    printf("display driver, 1920x1080 at 60 fps for %d s (private Xvfb %s)\n", seconds, name.c_str());
    printf("  driver -> shared texture -> reader: frames=%llu fps=%.1f handover_p50_ms=%.3f handover_p99_ms=%.3f "
           "cpu_ms_per_frame=%.3f\n",
           static_cast<unsigned long long>(driver.frames), driver.frames / std::max(0.001, driver.seconds), driver.p50,
           driver.p99, driver.cpuMsPerFrame);
    printf("  peer XShmGetImage + memcpy:          frames=%llu fps=%.1f cpu_ms_per_frame=%.3f\n",
           static_cast<unsigned long long>(peer.frames), peer.frames / std::max(0.001, peer.seconds), peer.cpuMsPerFrame);
    printf("  ratio cpu per frame driver/peer: %.2f\n",
           peer.cpuMsPerFrame > 0 ? driver.cpuMsPerFrame / peer.cpuMsPerFrame : 0.0);
    XCloseDisplay(control);
    kill(xvfb, SIGTERM);
    Platform::process::WaitForExit(xvfb, 10000);
    Platform::process::Spawn("/bin/rm", {"rm", "-rf", folder});
    return 0;
}
