// ivra-capbench: captures an X display (or one of its monitors) through the real capturer and video
// pipeline for a while, writes the encoded stream (Annex B for x264, JPEG after JPEG for jpeg) and ends
// with one line of figures:
//   frames=N fps=X cpu_ms_per_frame=C latency_p50_ms=A latency_p99_ms=B
// CPU is the whole process's; latency runs from the capture of a frame to its encoded output.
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

#include "Platform/gfx/duplication.h"
#include "Subsystems/IvraVideo/Ivra_DuplicateDesktop.h"
#include "Subsystems/IvraVideo/Ivra_VideoPipeline.h"
#include "Subsystems/utility/Ivra_Time.h"

namespace {

struct Options {
    std::string display;
    int monitor = 0;
    double seconds = 10;
    int fps = 60;
    std::string encoder = "x264";
    std::string out;
};

int Usage() {
    std::fprintf(stderr,
                 "usage: ivra-capbench --display :N [--monitor INDEX] --seconds S --fps F --encoder x264|jpeg --out FILE\n");
    return 2;
}

bool Parse(int argc, char** argv, Options* o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (i + 1 >= argc) return false;
        const char* v = argv[++i];
        char* end = nullptr;
        if (a == "--display") {
            o->display = v;
        } else if (a == "--monitor") {
            o->monitor = static_cast<int>(std::strtol(v, &end, 10));
            if (*end || o->monitor < 0) return false;
        } else if (a == "--seconds") {
            o->seconds = std::strtod(v, &end);
            if (*end || !(o->seconds > 0) || o->seconds > 3600) return false;
        } else if (a == "--fps") {
            o->fps = static_cast<int>(std::strtol(v, &end, 10));
            if (*end || o->fps < 1 || o->fps > 240) return false;
        } else if (a == "--encoder") {
            o->encoder = v;
            if (o->encoder != "x264" && o->encoder != "jpeg") return false;
        } else if (a == "--out") {
            o->out = v;
        } else {
            return false;
        }
    }
    return !o->display.empty() && !o->out.empty();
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

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!Parse(argc, argv, &o)) return Usage();
    g_sink.file = std::fopen(o.out.c_str(), "wb");
    if (!g_sink.file) {
        std::fprintf(stderr, "ivra-capbench: cannot write %s\n", o.out.c_str());
        return 1;
    }
    Platform::gfx::SetDesktopName(o.display);
    // The encoder the run measures comes first in the order.
    ::setenv("IVRA_FORCE_ENCODER", o.encoder == "jpeg" ? "5" : "4", 1);

    // One stream session that writes what it receives.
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

    Ivra::Video::Ivra_DuplicateDesktop* capturer = Ivra::Video::Ivra_DuplicateDesktop::Acquire(o.monitor, 0);
    {
        std::lock_guard<std::recursive_mutex> l(Ivra::Video::Ivra_DuplicateDesktop::RegistryLock());
        if (!capturer->Initialize()) {
            std::fprintf(stderr, "ivra-capbench: cannot capture monitor %d of %s (error 0x%X)\n", o.monitor,
                         o.display.c_str(), static_cast<unsigned>(capturer->GetLastCaptureError()));
            capturer->ReleaseShared();
            return 1;
        }
        auto* pipeline = new Ivra_VideoPipeline(instance);
        pipeline->SetFrameRate(o.fps);
        const Platform::gfx::OutputDesc d = capturer->GetOutputDesc();
        const int32_t w = d.DesktopCoordinates.right - d.DesktopCoordinates.left;
        const int32_t ht = d.DesktopCoordinates.bottom - d.DesktopCoordinates.top;
        const int32_t state = pipeline->Configure(capturer->GetDevice(), capturer->GetDeviceContext(), w, ht, 0, 0);
        capturer->SetVideoPipeline(pipeline);
        if (state != 2) {
            std::fprintf(stderr, "ivra-capbench: the pipeline is not ready (state %d)\n", state);
            capturer->ReleaseShared();
            return 1;
        }
        capturer->SetDrawCursorOnFrame(false);
    }
    const double cpu0 = CpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    g_sink.counting = true;
    capturer->StartDXGICapture();
    std::this_thread::sleep_for(std::chrono::duration<double>(o.seconds));
    g_sink.counting = false;
    const double cpu1 = CpuSeconds();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    capturer->StopDXGICapture();
    capturer->ReleaseShared();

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
        std::fprintf(stderr, "ivra-capbench: writing %s failed\n", o.out.c_str());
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
