// ivra-vmbench: plugs a virtual monitor into the running display driver, streams it through the image
// loop, the shared-surface reader and the real video pipeline for a while, writes the encoded stream
// (Annex B) and ends with one line of figures:
//   frames=N fps=X cpu_ms_per_frame=C latency_p50_ms=A latency_p99_ms=B
// CPU is the whole process's (the driver host's work is not in it: a real monitor's compositor is not
// in ivra-capbench's either); latency runs from the reader's frame time to the encoded output.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Subsystems/IvraVideo/Ivra_CursorTypes.h"
#include "Subsystems/IvraVideo/Ivra_DisplayDriverInterface.h"
#include "Subsystems/IvraVideo/Ivra_VideoPipeline.h"
#include "Subsystems/utility/Ivra_Time.h"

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
        char* end = nullptr;
        if (a == "--seconds") {
            o->seconds = std::strtod(v, &end);
            if (*end || !(o->seconds > 0) || o->seconds > 3600) return false;
        } else if (a == "--fps") {
            o->fps = static_cast<int>(std::strtol(v, &end, 10));
            if (*end || o->fps < 1 || o->fps > 240) return false;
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

double CpuSeconds() {
    struct rusage u;
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

struct Sink {
    FILE* file = nullptr;
    std::mutex lock;
    std::vector<int64_t> latencies;
    std::atomic<uint64_t> frames{0};
    std::atomic<bool> counting{false};
    bool writeFailed = false;
};
Sink g_sink;

class NoCursor : public Ivra::Video::Ivra_ICursorPipeline {
public:
    bool ProcessCursor(const IddCursorInfo&) override { return true; }
};

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!Parse(argc, argv, &o)) {
        std::fprintf(stderr, "usage: ivra-vmbench --seconds S --fps F [--size WxH] --out FILE\n");
        return 2;
    }
    g_sink.file = std::fopen(o.out.c_str(), "wb");
    if (!g_sink.file) {
        std::fprintf(stderr, "ivra-vmbench: cannot write %s\n", o.out.c_str());
        return 1;
    }
    ::setenv("IVRA_FORCE_ENCODER", "4", 1);  // x264 first, as ivra-capbench measures it
    static int session;
    IvraInstance* instance = reinterpret_cast<IvraInstance*>(&session);
    Ivra::Video::Ivra_VideoSessionHooks h;
    h.isActiveWithDisplay = [](IvraInstance*) { return true; };
    h.isActiveRDPSession = [](IvraInstance*) { return true; };
    h.sendVideoData = [](IvraInstance*, const uint8_t* data, int32_t length, VideoCodec, uint64_t captureMs) {
        const int64_t latency = GetSystemTimeMs() - static_cast<int64_t>(captureMs);
        std::lock_guard<std::mutex> l(g_sink.lock);
        if (std::fwrite(data, 1, static_cast<size_t>(length), g_sink.file) != static_cast<size_t>(length))
            g_sink.writeFailed = true;
        if (g_sink.counting.load()) {
            g_sink.latencies.push_back(latency);
            ++g_sink.frames;
        }
    };
    Ivra::Video::SetVideoSessionHooks(h);

    auto handle = Ivra::Video::Ivra_DisplayDriverInterface::OpenDriver();
    if (!handle) {
        std::fprintf(stderr, "ivra-vmbench: no display driver is running (start ivra-devhost with it)\n");
        return 1;
    }
    auto* driver = Ivra::Video::Ivra_DisplayDriverInterface::AcquireDisplayDriverInterface();
    Ivra_VideoPipeline pipeline(instance);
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
    const double cpu0 = CpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    g_sink.counting = true;
    std::this_thread::sleep_for(std::chrono::duration<double>(o.seconds));
    g_sink.counting = false;
    const double cpu1 = CpuSeconds();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    Ivra::Video::Ivra_DisplayDriverInterface::ReleaseDisplayDriverInterface(driver);  // stops and unplugs

    std::vector<int64_t> lat;
    uint64_t frames;
    bool failed;
    {
        std::lock_guard<std::mutex> l(g_sink.lock);
        lat = g_sink.latencies;
        frames = g_sink.frames.load();
        failed = g_sink.writeFailed;
    }
    if (std::fclose(g_sink.file) != 0 || failed) {
        std::fprintf(stderr, "ivra-vmbench: writing %s failed\n", o.out.c_str());
        return 1;
    }
    std::sort(lat.begin(), lat.end());
    auto pct = [&](double q) -> double {
        if (lat.empty()) return 0;
        return static_cast<double>(lat[std::min(lat.size() - 1, static_cast<size_t>(q * (lat.size() - 1) + 0.5))]);
    };
    std::printf("frames=%llu fps=%.1f cpu_ms_per_frame=%.2f latency_p50_ms=%.0f latency_p99_ms=%.0f\n",
                static_cast<unsigned long long>(frames), frames / wall, frames ? (cpu1 - cpu0) * 1000.0 / frames : 0.0,
                pct(0.5), pct(0.99));
    return 0;
}
