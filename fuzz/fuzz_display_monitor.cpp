// The display driver's per-monitor control paths with a live monitor: frame status and frame data, the
// cursor query, the shared and CPU-copy surfaces, frame options and the monitor target, with records whose
// monitor id is mostly that of the plugged-in monitor and whose other fields and output sizes are the
// input's. A private wide Xvfb is started for the run (where none can start, the monitor never arrives and
// the requests take the no-monitor paths).
#include "IvraDisplayDriver/IddAdapter.h"
#include "IvraDisplayDriver/tests/x_screen.h"
#include "Platform/random/random.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace IvraDisplay;

constexpr uint32_t kLiveMonitor = 0;

const uint32_t kCodes[] = {
    IOCTL_IDD_GET_FRAME_STATUS,   IOCTL_IDD_GET_FRAME_DATA,          IOCTL_IDD_QUERY_CURSOR,
    IOCTL_IDD_GET_SHARED_SURFACE, IOCTL_IDD_INIT_SHARED_SURFACE,     IOCTL_IDD_INIT_CPU_COPY,
    IOCTL_IDD_SET_FRAME_OPTION,   IOCTL_IDD_RELEASE_FRAME_RESOURCES, IOCTL_IDD_ENABLE_HARDWARE_CURSOR,
    IOCTL_IDD_GET_MONITOR_TARGET, IOCTL_IDD_SET_REENCODE_FRAME_COUNT, IOCTL_IDD_SET_RENDER_ADAPTER,
};

pid_t g_xvfb = 0;
std::string g_folder;

uint32_t Send(uint32_t code, const void* in, uint32_t inSize, std::vector<uint8_t>& out) {
    IddRequest r;
    r.code = code;
    r.in = static_cast<const uint8_t*>(in);
    r.inSize = in ? inSize : 0;
    r.out = out.empty() ? nullptr : out.data();
    r.outSize = static_cast<uint32_t>(out.size());
    const uint32_t status = IvraDisplayDeviceIoControl(r);
    if (r.bytesWritten > r.outSize) abort();
    return status;
}

void StopEverything() {
    IddMonitorRequest m{1, kLiveMonitor};
    std::vector<uint8_t> none;
    Send(IOCTL_IDD_UNPLUG_MONITOR, &m, sizeof m, none);
    IvraDisplayDeviceCleanup();
    if (g_xvfb > 0) {
        kill(g_xvfb, SIGTERM);
        waitpid(g_xvfb, nullptr, 0);
    }
    std::error_code ec;
    if (!g_folder.empty()) std::filesystem::remove_all(g_folder, ec);
}

// Starts Xvfb with a screen that can take the monitor; false when it cannot start.
bool StartXvfb() {
    std::string display;
    g_xvfb = display_test::StartXvfb("3840x1080x24", &display);
    if (display.empty()) return false;
    setenv("DISPLAY", display.c_str(), 1);
    // The output at 1920x1080, the rest of the screen room for the monitor.
    Display* d = XOpenDisplay(nullptr);
    if (!d) return false;
    const bool shrunk = display_test::ShrinkFirstOutput(d);
    XCloseDisplay(d);
    return shrunk;
}

bool Setup() {
    char folder[] = "/tmp/ivra-fuzz-XXXXXX";
    if (!mkdtemp(folder)) return false;
    g_folder = folder;
    std::filesystem::create_directories(g_folder + "/root");
    std::filesystem::create_directories(g_folder + "/run");
    std::filesystem::permissions(g_folder + "/run", std::filesystem::perms::owner_all);
    setenv("IVRA_ROOT", (g_folder + "/root").c_str(), 1);
    setenv("IVRA_RUNTIME_DIR", (g_folder + "/run").c_str(), 1);
    if (!StartXvfb()) unsetenv("DISPLAY");
    // Frame-status requests answer at once: the driver's waits for a frame on a still screen would hold each
    // one for up to 200 ms, and whether a frame is ready is the copy thread's, not the input's.
    if (IvraDisplayDeviceAdd(nullptr, FrameStatusWaits{0, 0}) != STATUS_SUCCESS) return false;
    // The random source's library sets up its own clean-up at its first use: it must run after ours, which
    // ends the monitors' threads (and with them their per-thread state of that library).
    uint8_t warm[4];
    Platform::random::Bytes(warm, sizeof warm);
    atexit(StopEverything);
    const IddPlugInRequest plug{1, kLiveMonitor, 640, 480};
    std::vector<uint8_t> none, status(sizeof(IddFrameStatus));
    bool arrived = Send(IOCTL_IDD_PLUG_IN_MONITOR, &plug, sizeof plug, none) == STATUS_SUCCESS;
    // The monitor has arrived once its frame status answers.
    const IddMonitorRequest m{1, kLiveMonitor};
    for (int i = 0; arrived && i < 500; ++i) {
        if (Send(IOCTL_IDD_GET_FRAME_STATUS, &m, sizeof m, status) == STATUS_SUCCESS) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (i == 499) arrived = false;
    }
    std::fprintf(stderr, arrived ? "fuzz_display_monitor: monitor %u is live\n"
                                 : "fuzz_display_monitor: no monitor arrived (monitor %u); the no-monitor paths run\n",
                 kLiveMonitor);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = Setup();
    if (!ready) return 0;
    // Each request: a code selector (its top bit: keep the input's monitor id), two bytes output size, one
    // byte record length, the record.
    size_t at = 0;
    while (at + 4 <= size) {
        const uint8_t selector = data[at];
        const uint32_t code = kCodes[(selector & 0x7F) % (sizeof kCodes / sizeof kCodes[0])];
        size_t outSize = data[at + 1] | (data[at + 2] << 8);
        // Now and then the sizes the records have, and one byte short of them.
        if ((selector & 0x60) == 0x60) outSize = sizeof(IddCursorInfo) - (outSize & 1);
        else if ((selector & 0x60) == 0x40) outSize = sizeof(IddFrameHeader) + (outSize & 0xFFF) - 1;
        const size_t inSize = std::min<size_t>(data[at + 3], size - at - 4);
        at += 4;
        std::vector<uint8_t> in(data + at, data + at + inSize);
        at += inSize;
        // The live monitor, unless the selector keeps the record's own id.
        if (!(selector & 0x80) && in.size() >= 8) std::memcpy(in.data() + 4, &kLiveMonitor, 4);
        std::vector<uint8_t> out(outSize);
        Send(code, in.empty() ? nullptr : in.data(), static_cast<uint32_t>(in.size()), out);
    }
    return 0;
}
