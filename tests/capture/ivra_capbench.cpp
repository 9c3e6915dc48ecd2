// ivra-capbench: captures an X display (or one of its monitors; --display wayland: the GNOME Wayland
// session's compositor, through its screen-cast service) through the real capturer and video
// pipeline for a while, writes the encoded stream (Annex B for x264, JPEG after JPEG for jpeg) and ends
// with one line of figures:
//   frames=N fps=X cpu_ms_per_frame=C latency_p50_ms=A latency_p99_ms=B stage_ms=capture:X,convert:Y,encode:Z,send:W
// CPU is the whole process's; latency runs from the capture of a frame to its encoded output. The stages
// are CPU milliseconds per delivered frame: capture (acquiring the image), convert (BGRA to the encoder's
// format), send (handing the encoded frame to the session) on their threads, encode the rest of the
// process (the encoder and its threads).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "Platform/gfx/duplication.h"
#include "Subsystems/IvraVideo/Ivra_DuplicateDesktop.h"
#include "Subsystems/IvraVideo/Ivra_VideoPipeline.h"
#include "tests/stream_bench_support.h"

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
                 "usage: ivra-capbench --display :N|wayland [--monitor INDEX] --seconds S --fps F --encoder x264|jpeg --out FILE\n");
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
            if (!stream_bench::ParseSeconds(v, &o->seconds)) return false;
        } else if (a == "--fps") {
            if (!stream_bench::ParseFps(v, &o->fps)) return false;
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

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!Parse(argc, argv, &o)) return Usage();
    static stream_bench::StreamRecorder recorder;
    if (!recorder.Open("ivra-capbench", o.out)) return 1;
    if (o.display != "wayland") Platform::gfx::SetDesktopName(o.display);
    // The encoder the run measures comes first in the order.
    ::setenv("IVRA_FORCE_ENCODER", o.encoder == "jpeg" ? "5" : "4", 1);

    // One stream session that writes what it receives.
    Ivra::Video::Ivra_VideoSession* session = recorder.InstallSession();

    Ivra::Video::Ivra_DuplicateDesktop* capturer = Ivra::Video::Ivra_DuplicateDesktop::Acquire(o.monitor, 0);
    Ivra_VideoPipeline* pipeline = nullptr;
    {
        std::lock_guard<std::recursive_mutex> l(Ivra::Video::Ivra_DuplicateDesktop::RegistryLock());
        if (!capturer->Initialize()) {
            std::fprintf(stderr, "ivra-capbench: cannot capture monitor %d of %s (error 0x%X)\n", o.monitor,
                         o.display.c_str(), static_cast<unsigned>(capturer->GetLastCaptureError()));
            capturer->ReleaseShared();
            return 1;
        }
        pipeline = new Ivra_VideoPipeline(recorder.Program(), session);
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
    capturer->StartDXGICapture();
    // The first frame (the encoder's start-up) falls before the measured time.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const Ivra_VideoPipeline::StageTimes s0 = pipeline->GetStageTimes();
    const uint64_t capture0 = capturer->GetCaptureCpuNs();
    recorder.StartCounting();
    std::this_thread::sleep_for(std::chrono::duration<double>(o.seconds));
    recorder.StopCounting();
    const Ivra_VideoPipeline::StageTimes s1 = pipeline->GetStageTimes();
    stream_bench::StreamRecorder::StageTotals stages;
    stages.captureNs = capturer->GetCaptureCpuNs() - capture0;
    stages.convertNs = s1.convertNs - s0.convertNs;
    stages.sendNs = s1.sendNs - s0.sendNs;
    capturer->StopDXGICapture();
    capturer->ReleaseShared();
    return recorder.Finish(&stages);
}
