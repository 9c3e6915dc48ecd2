// ivra-vmbench: plugs a virtual monitor into the running display driver, streams it through the image
// loop, the shared-surface reader and the real video pipeline for a while, writes the encoded stream
// (Annex B) and ends with one line of figures:
//   frames=N fps=X cpu_ms_per_frame=C latency_p50_ms=A latency_p99_ms=B
// CPU is the whole process's (the driver host's work is not in it: a real monitor's compositor is not
// in ivra-capbench's either); latency runs from the reader's frame time to the encoded output.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "Subsystems/IvraVideo/Ivra_CursorTypes.h"
#include "Subsystems/IvraVideo/Ivra_DisplayDriverInterface.h"
#include "Subsystems/IvraVideo/Ivra_VideoPipeline.h"
#include "tests/stream_bench_support.h"

namespace {

struct Options {
    uint32_t width = 1920, height = 1080;
    double seconds = 10;
    int fps = 60;
    std::string out;
};

bool Parse(int argc, char** argv, Options* o) {
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        const char* v = argv[i + 1];
        if (a == "--seconds") {
            if (!stream_bench::ParseSeconds(v, &o->seconds)) return false;
        } else if (a == "--fps") {
            if (!stream_bench::ParseFps(v, &o->fps)) return false;
        } else if (a == "--size") {
            if (std::sscanf(v, "%ux%u", &o->width, &o->height) != 2 || o->width < 64 || o->height < 64 ||
                o->width > 8192 || o->height > 8192)
                return false;
        } else if (a == "--out") {
            o->out = v;
        } else {
            return false;
        }
    }
    return argc % 2 == 1 && !o->out.empty();
}

class NoCursor : public Ivra::Video::Ivra_ICursorPipeline {
public:
    bool ProcessCursor(const IddCursorInfo&) override { return true; }
};

}  // namespace

// The bench is the display's owner: a driver it cannot use ends the measurement with the notice.
class BenchDriverListener final : public Ivra::Video::Ivra_DisplayDriverListener {
public:
    void OnIncompatibleDisplayDriver(const std::wstring&, const std::wstring& text) override {
        std::fprintf(stderr, "ivra-vmbench: %ls\n", text.c_str());
    }
};

int main(int argc, char** argv) {
    Options o;
    if (!Parse(argc, argv, &o)) {
        std::fprintf(stderr, "usage: ivra-vmbench --seconds S --fps F [--size WxH] --out FILE\n");
        return 2;
    }
    static stream_bench::StreamRecorder recorder;
    if (!recorder.Open("ivra-vmbench", o.out)) return 1;
    ::setenv("IVRA_FORCE_ENCODER", "4", 1);  // x264 first, as ivra-capbench measures it
    Ivra::Video::Ivra_VideoSession* session = recorder.InstallSession();

    auto handle = Ivra::Video::Ivra_DisplayDriverInterface::OpenDriver();
    if (!handle) {
        std::fprintf(stderr, "ivra-vmbench: no display driver is running (start ivra-devhost with it)\n");
        return 1;
    }
    static BenchDriverListener listener;
    auto* driver = Ivra::Video::Ivra_DisplayDriverInterface::AcquireDisplayDriverInterface(listener);
    Ivra_VideoPipeline pipeline(recorder.Program(), session);
    pipeline.SetFrameRate(o.fps);
    NoCursor cursor;
    driver->Initialize(handle);
    driver->SetVideoPipeline(&pipeline);
    driver->SetCursorPipeline(&cursor);
    driver->SetScreenSize(o.width, o.height);
    driver->SetStreamingEnabled(true);
    driver->Start(true);
    // Counting starts with the first encoded frame, so that plug-in and encoder set-up are left out.
    const auto setupEnd = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (pipeline.GetFrameNumber() == 0 && std::chrono::steady_clock::now() < setupEnd)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (pipeline.GetFrameNumber() == 0) {
        std::fprintf(stderr, "ivra-vmbench: no frame arrived from the virtual monitor\n");
        Ivra::Video::Ivra_DisplayDriverInterface::ReleaseDisplayDriverInterface(driver);
        return 1;
    }
    recorder.StartCounting();
    std::this_thread::sleep_for(std::chrono::duration<double>(o.seconds));
    recorder.StopCounting();
    Ivra::Video::Ivra_DisplayDriverInterface::ReleaseDisplayDriverInterface(driver);  // stops and unplugs
    return recorder.Finish();
}
