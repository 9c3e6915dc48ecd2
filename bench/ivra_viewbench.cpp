// ivra-viewbench: a recorded Annex B H.264 stream through the viewer's decode pipeline into the viewer
// window on $DISPLAY, fed at a fixed rate, with the CPU per frame, the dropped pictures and the latency
// from handing a frame to the pipeline to its presentation.
//
//   ivra-viewbench --in FILE.h264 --fps F [--width W --height H] [--scene-graph auto|opengl|software]
//       ends with: presented=N dropped=D cpu_ms_per_frame=C latency_p50_ms=A latency_p99_ms=B
//                  scene_graph=opengl|software pictures=planes|decoders|images direct_draws=N image_draws=M
//       (--scene-graph: the present path the viewer chooses for the machine, or the one forced; on the
//       OpenGL scene graph the decoder's planes are converted in the video output's shader, on the software
//       one the decoder's pictures into the window's backing store: directly, or through an image where
//       the window cannot take them directly)
//   ivra-viewbench --in FILE.h264 --decode-only [--width W --height H]
//       decodes and converts to BGRA as fast as it can (no window): frames=N cpu_ms_per_frame=C wall_ms_per_frame=W
//   ivra-viewbench --make-stream FILE.h264 --frames N [--width W --height H]
//       writes a stream made by the project's x264 encoder (a moving test picture)
#include <sys/resource.h>

#include <QEventLoop>
#include <QGuiApplication>
#include <QImage>
#include <QQuickWindow>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Platform/gfx/gfx.h"
#include "Subsystems/IvraVideo/Decoder/Ivra_FFMPEGDecoder.h"
#include "Subsystems/IvraVideo/Ivra_X264Encoder.h"
#include "Subsystems/IvraVideo/Viewer/Ivra_QtDesktopViewerQML.h"
#include "Subsystems/IvraVideo/Viewer/Ivra_LocalViewerPorts.h"
#include "Subsystems/IvraVideo/Viewer/Ivra_VideoDecodePipeline.h"
#include "Subsystems/IvraVideo/Viewer/Ivra_ViewerSeams.h"

using namespace Ivra::Video;
using Clock = std::chrono::steady_clock;

namespace {

double CpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

// Access units of an Annex B stream: a new one begins at a parameter set, SEI or delimiter after a slice,
// or at a slice whose first macroblock is 0.
std::vector<std::vector<uint8_t>> SplitAccessUnits(const std::vector<uint8_t>& s) {
    std::vector<size_t> starts;
    for (size_t i = 0; i + 3 < s.size(); ++i) {
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
            starts.push_back(i > 0 && s[i - 1] == 0 ? i - 1 : i);
            i += 2;
        }
    }
    std::vector<std::vector<uint8_t>> units;
    std::vector<uint8_t> current;
    bool haveSlice = false;
    for (size_t k = 0; k < starts.size(); ++k) {
        const size_t b = starts[k], e = k + 1 < starts.size() ? starts[k + 1] : s.size();
        const size_t hdr = b + (s[b + 2] == 1 ? 3 : 4);
        if (hdr >= e) continue;
        const int type = s[hdr] & 0x1F;
        const bool slice = type == 1 || type == 5;
        const bool firstSlice = slice && hdr + 1 < e && (s[hdr + 1] & 0x80);
        if (haveSlice && (firstSlice || type == 6 || type == 7 || type == 8 || type == 9)) {
            units.push_back(std::move(current));
            current.clear();
            haveSlice = false;
        }
        current.insert(current.end(), s.begin() + b, s.begin() + e);
        haveSlice = haveSlice || slice;
    }
    if (!current.empty()) units.push_back(std::move(current));
    return units;
}

std::vector<uint8_t> ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

int MakeStream(const std::string& path, int frames, int w, int h) {
    Platform::gfx::DevicePtr device;
    Platform::gfx::DeviceContextPtr context;
    if (Platform::gfx::CreateDevice(nullptr, &device, &context) != Platform::gfx::S_OK) return 1;
    Encoder::Ivra_X264Encoder enc;
    if (!enc.Initialize(device, context) || !enc.Configure(w, h, 12000000, 100)) return 1;
    Platform::gfx::Texture2DDesc d;
    d.Width = w;
    d.Height = h;
    d.Format = Platform::gfx::TextureFormat::NV12;
    d.BindFlags = Platform::gfx::BIND_RENDER_TARGET;
    Platform::gfx::Texture2DPtr t;
    if (device->CreateTexture2D(d, nullptr, &t) != Platform::gfx::S_OK) return 1;
    std::ofstream out(path, std::ios::binary);
    std::vector<uint8_t> planes(static_cast<size_t>(w) * h * 3 / 2);
    for (int f = 0; f < frames; ++f) {
        // A desktop-like picture: a gradient with a moving window and text-like stripes.
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                int v = 60 + (x * 100) / w + (y * 40) / h;
                const int wx = (f * 8) % w;
                if (x >= wx && x < wx + w / 3 && y > h / 4 && y < h * 3 / 4) v = ((y / 4) % 3 == 0 && (x / 3) % 5) ? 30 : 230;
                planes[static_cast<size_t>(y) * w + x] = static_cast<uint8_t>(v);
            }
        }
        for (size_t i = static_cast<size_t>(w) * h; i < planes.size(); ++i) planes[i] = static_cast<uint8_t>(128 + (i % 7));
        context->UpdateSubresource(t, 0, planes.data(), w, w * h);
        enc.Encode(t, [&](const uint8_t* p, uint64_t n) { out.write(reinterpret_cast<const char*>(p), n); }, 2000);
    }
    std::printf("wrote %d frames of %dx%d to %s\n", frames, w, h, path.c_str());
    return 0;
}

int DecodeOnly(const std::vector<std::vector<uint8_t>>& units, int w, int h) {
    Decoder::Ivra_FFMPEGDecoder dec;
    if (!dec.Configure(w, h, 0)) return 1;
    std::vector<uint8_t> bgra(static_cast<size_t>(w) * h * 4);
    size_t pictures = 0;
    const double cpu0 = CpuSeconds();
    const auto t0 = Clock::now();
    for (const auto& u : units) {
        dec.DecodeFrame(u.data(), u.size(), [&](void* p, uint64_t) {
            dec.ConvertToImage(p, 0, bgra.data(), w, h);
            ++pictures;
        }, 250);
    }
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    const double cpu = CpuSeconds() - cpu0;
    std::printf("frames=%zu cpu_ms_per_frame=%.3f wall_ms_per_frame=%.3f\n", pictures, cpu * 1000 / std::max<size_t>(pictures, 1),
                wall * 1000 / std::max<size_t>(pictures, 1));
    return pictures == units.size() ? 0 : 1;
}

// The controller's part for the benchmark: the viewer's own size, frames straight to the viewer.
using BenchHost = Viewer::Ivra_LocalViewerHost;
using BenchSession = Viewer::Ivra_UnconnectedViewerSession;
using BenchUi = Viewer::Ivra_QuietViewerUi;

}  // namespace

int main(int argc, char** argv) {
    std::string in, make;
    double fps = 60;
    int w = 1920, h = 1080, frames = 600;
    bool decodeOnly = false;
    std::string sceneGraph = "auto";
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (a == "--in") in = next();
        else if (a == "--fps") fps = std::atof(next().c_str());
        else if (a == "--width") w = std::atoi(next().c_str());
        else if (a == "--height") h = std::atoi(next().c_str());
        else if (a == "--decode-only") decodeOnly = true;
        else if (a == "--make-stream") make = next();
        else if (a == "--frames") frames = std::atoi(next().c_str());
        else if (a == "--scene-graph") sceneGraph = next();
        else {
            std::fprintf(stderr, "usage: ivra-viewbench --in FILE.h264 --fps F [--width W --height H] "
                                 "[--scene-graph auto|opengl|software] | "
                                 "--in FILE.h264 --decode-only | --make-stream FILE --frames N\n");
            return 2;
        }
    }
    if (w <= 0 || h <= 0 || w % 2 || h % 2) {
        std::fprintf(stderr, "ivra-viewbench: bad size %dx%d\n", w, h);
        return 2;
    }
    if (!make.empty()) return MakeStream(make, frames, w, h);
    const std::vector<uint8_t> stream = ReadFile(in);
    if (stream.empty()) {
        std::fprintf(stderr, "ivra-viewbench: cannot read %s\n", in.c_str());
        return 2;
    }
    const auto units = SplitAccessUnits(stream);
    if (decodeOnly) return DecodeOnly(units, w, h);
    if (fps <= 0) fps = 60;
    if (sceneGraph == "opengl" || sceneGraph == "software") {
        ::setenv("QT_QUICK_BACKEND", sceneGraph.c_str(), 1);  // kept by the viewer's choice of present path
    } else if (sceneGraph != "auto") {
        std::fprintf(stderr, "ivra-viewbench: --scene-graph is auto, opengl or software\n");
        return 2;
    }

    ::setenv("QSG_RENDER_LOOP", "basic", 0);
    QGuiApplication app(argc, argv);
    BenchHost host;
    BenchSession session;
    BenchUi ui;
    Viewer::Ivra_QtDesktopViewerQML viewer(host, session, ui);
    host.setViewer(&viewer);
    QCoreApplication::processEvents();
    if (!viewer.GetWindow()) {
        std::fprintf(stderr, "ivra-viewbench: no viewer window\n");
        return 1;
    }
    viewer.Initialize(w, h, nullptr);
    viewer.ResetFrame();
    viewer.Start();
    viewer.GetWindow()->resize(w, h);
    while (!viewer.GetWindow()->isExposed()) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    viewer.ResetFrame();

    std::mutex m;
    std::vector<Clock::time_point> handed(units.size() + 1);  // by frame number
    std::deque<uint64_t> toPresent;                           // frame numbers on their way to the window
    std::vector<double> latencies, decodeLatencies;
    std::atomic<size_t> presented{0};
    viewer.SetPresentedCallback([&] {
        const auto now = Clock::now();
        std::lock_guard<std::mutex> l(m);
        // The window shows the newest picture handed to it; the older ones waiting were dropped.
        if (!toPresent.empty()) {
            latencies.push_back(std::chrono::duration<double, std::milli>(now - handed[toPresent.back()]).count());
            toPresent.clear();
        }
        ++presented;
    });
    Decoder::Ivra_VideoDecodePipeline pipeline(&viewer, host);
    pipeline.SetPictureObserver([&](uint64_t n, bool shown) {
        std::lock_guard<std::mutex> l(m);
        if (shown) {
            toPresent.push_back(n);
            decodeLatencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - handed[n]).count());
        }
    });
    if (!pipeline.ConfigureDecoder(w, h, Decoder::kStreamH264)) {
        std::fprintf(stderr, "ivra-viewbench: no decoder for %dx%d\n", w, h);
        return 1;
    }
    std::atomic<bool> fed{false};
    const double cpu0 = CpuSeconds();
    std::thread feeder([&] {
        const auto period = std::chrono::duration<double>(1.0 / fps);
        const auto start = Clock::now();
        for (size_t i = 0; i < units.size(); ++i) {
            std::this_thread::sleep_until(start + std::chrono::duration_cast<Clock::duration>(period * i));
            {
                std::lock_guard<std::mutex> l(m);
                handed[i + 1] = Clock::now();
            }
            pipeline.ProcessFrame(units[i].data(), units[i].size(), i + 1);
        }
        fed = true;
    });
    const auto deadline = Clock::now() + std::chrono::seconds(static_cast<int>(units.size() / fps) + 30);
    // The window's own event loop, looked at every 5 ms (waiting, not spinning, so that the CPU figure
    // is the viewer's).
    QEventLoop loop;
    QTimer check;
    QObject::connect(&check, &QTimer::timeout, &loop, [&] {
        const bool done = fed && presented + static_cast<size_t>(pipeline.GetDroppedFrameCount()) +
                                         pipeline.GetSkippedFrameCount() + viewer.DroppedPictureCount() >=
                                     units.size();
        if (done || Clock::now() >= deadline) loop.quit();
    });
    check.start(5);
    loop.exec();
    check.stop();
    feeder.join();
    const double cpu = CpuSeconds() - cpu0;
    std::sort(latencies.begin(), latencies.end());
    std::sort(decodeLatencies.begin(), decodeLatencies.end());
    auto pctOf = [](const std::vector<double>& v, double p) {
        return v.empty() ? 0.0 : v[std::min(v.size() - 1, static_cast<size_t>(p * v.size()))];
    };
    auto pct = [&](double p) { return pctOf(latencies, p); };
    // The part of the latency up to the hand-over to the window (decode and conversion), on stderr.
    std::fprintf(stderr, "decoded_p50_ms=%.3f decoded_p99_ms=%.3f\n", pctOf(decodeLatencies, 0.5),
                 pctOf(decodeLatencies, 0.99));
    const bool software = QQuickWindow::sceneGraphBackend() == QLatin1String("software");
    std::printf("presented=%zu dropped=%d cpu_ms_per_frame=%.3f latency_p50_ms=%.3f latency_p99_ms=%.3f "
                "scene_graph=%s pictures=%s direct_draws=%llu image_draws=%llu\n",
                presented.load(),
                pipeline.GetDroppedFrameCount() + static_cast<int>(pipeline.GetSkippedFrameCount()) +
                    static_cast<int>(viewer.DroppedPictureCount()),
                cpu * 1000 / std::max<size_t>(units.size(), 1), pct(0.50), pct(0.99), software ? "software" : "opengl",
                viewer.PresentsPlanes() ? "planes" : viewer.PresentsHeldPictures() ? "decoders" : "images",
                (unsigned long long)viewer.HeldPictureDraws().first,
                (unsigned long long)viewer.HeldPictureDraws().second);
    return 0;
}
