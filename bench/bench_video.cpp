// 1920x1080 BGRA -> NV12 conversion per frame (our kernels, the converter on textures, libswscale and a
// plain memcpy of the same source bytes), x264 encode of a moving 1080p picture and JPEG encode of one
// 1080p frame.
//
// Scaling: 3840x2160 -> 1920x1080 against the unscaled 4K conversion and libswscale's bilinear scaler with
// BT.709 and the same ranges. JPEG: against TurboJPEG compressing the same planes at the same level. The
// ratios are printed at the end.
//
// With IVRA_BENCH_DUMP_DIR set, the program writes there the input of ffmpeg's libx264 run,
// frames60.nv12 (60 NV12 frames of the moving picture, looped to 300 by ffmpeg), and the first frame of
// our stream, ours.h264 (its SEI holds x264's settings text). bench/compare_video_encoders.sh uses them.
#include <benchmark/benchmark.h>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <turbojpeg.h>

#include "Platform/gfx/gfx.h"
#include "Platform/gfx/nv12.h"
#include "Subsystems/IvraVideo/Ivra_JPEGEncoder.h"
#include "Subsystems/IvraVideo/Ivra_RGBToNV12.h"
#include "Subsystems/IvraVideo/Ivra_X264Encoder.h"

using namespace Platform::gfx;

namespace {

std::string g_dumpDir;  // IVRA_BENCH_DUMP_DIR, when set

constexpr int kW = 1920;
constexpr int kH = 1080;

// A desktop-like BGRA picture: gradients, a moving block and some noise.
std::vector<uint8_t> DesktopPicture(int frame) {
    std::vector<uint8_t> px(static_cast<size_t>(kW) * kH * 4);
    std::mt19937 rng(static_cast<unsigned>(frame));
    for (int y = 0; y < kH; ++y) {
        for (int x = 0; x < kW; ++x) {
            uint8_t* p = &px[(static_cast<size_t>(y) * kW + x) * 4];
            const bool block = x >= (frame * 8) % kW && x < (frame * 8) % kW + 300 && y > 300 && y < 600;
            p[0] = block ? 240 : static_cast<uint8_t>((x + frame) * 255 / kW);
            p[1] = block ? 240 : static_cast<uint8_t>(y * 255 / kH);
            p[2] = block ? 30 : static_cast<uint8_t>(((x ^ y) & 0x3F) + 64 + (rng() & 3));
            p[3] = 255;
        }
    }
    return px;
}

std::vector<uint8_t> Nv12Of(const std::vector<uint8_t>& bgra) {
    std::vector<uint8_t> nv12(static_cast<size_t>(kW) * kH * 3 / 2);
    nv12::ConvertBgraToNv12(bgra.data(), kW * 4, nv12.data(), kW, nv12.data() + static_cast<size_t>(kW) * kH, kW, kW, kH,
                            false);
    return nv12;
}

void BM_Memcpy1080pBgra(benchmark::State& state) {
    const std::vector<uint8_t> src = DesktopPicture(0);
    std::vector<uint8_t> dst(src.size());
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), src.size());
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(src.size()));
}
BENCHMARK(BM_Memcpy1080pBgra)->Unit(benchmark::kMicrosecond);

void BM_ConvertKernel(benchmark::State& state) {
    const auto kernel = static_cast<nv12::Kernel>(state.range(0));
    const std::vector<uint8_t> src = DesktopPicture(0);
    std::vector<uint8_t> y(static_cast<size_t>(kW) * kH), uv(static_cast<size_t>(kW) * kH / 2);
    state.SetLabel(nv12::KernelName(kernel == nv12::Kernel::Auto ? nv12::BestKernel() : kernel));
    for (auto _ : state) {
        nv12::ConvertBgraToNv12(src.data(), kW * 4, y.data(), kW, uv.data(), kW, kW, kH, false, kernel);
        benchmark::DoNotOptimize(y.data());
        benchmark::DoNotOptimize(uv.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(src.size()));
}
BENCHMARK(BM_ConvertKernel)
    ->Arg(static_cast<int>(nv12::Kernel::Scalar))
    ->Arg(static_cast<int>(nv12::Kernel::SSE2))
    ->Arg(static_cast<int>(nv12::Kernel::AVX2))
    ->Unit(benchmark::kMicrosecond);

// The whole converter as the pipeline calls it: textures, cached processor and views, one Blt.
void BM_ConverterOnTextures(benchmark::State& state) {
    DevicePtr device;
    DeviceContextPtr context;
    if (Failed(CreateDevice(nullptr, &device, &context))) {
        state.SkipWithError("no device");
        return;
    }
    const std::vector<uint8_t> px = DesktopPicture(0);
    Texture2DDesc d;
    d.Width = kW;
    d.Height = kH;
    d.Format = TextureFormat::B8G8R8A8_UNORM;
    SubresourceData init{px.data(), kW * 4, 0};
    Texture2DPtr src, dst;
    device->CreateTexture2D(d, &init, &src);
    d.Format = TextureFormat::NV12;
    d.BindFlags = BIND_RENDER_TARGET;
    device->CreateTexture2D(d, nullptr, &dst);
    Ivra::Video::Ivra_RGBToNV12 converter(device, context);
    converter.Init();
    converter.Convert(src, dst, nullptr, nullptr, 0);  // the probe, once
    for (auto _ : state) {
        benchmark::DoNotOptimize(converter.Convert(src, dst, nullptr, nullptr, converter.GetProbedRange()));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(px.size()));
}
BENCHMARK(BM_ConverterOnTextures)->Unit(benchmark::kMicrosecond);

// A source whose size differs from the target (an odd-sized display, a 4K display streamed at 1080p).
void BM_ConverterScaled(benchmark::State& state) {
    const uint32_t sw = static_cast<uint32_t>(state.range(0)), sh = static_cast<uint32_t>(state.range(1));
    const uint32_t dw = static_cast<uint32_t>(state.range(2)), dh = static_cast<uint32_t>(state.range(3));
    DevicePtr device;
    DeviceContextPtr context;
    CreateDevice(nullptr, &device, &context);
    Texture2DDesc d;
    d.Width = sw;
    d.Height = sh;
    d.Format = TextureFormat::B8G8R8A8_UNORM;
    Texture2DPtr src, dst;
    device->CreateTexture2D(d, nullptr, &src);
    d.Width = dw;
    d.Height = dh;
    d.Format = TextureFormat::NV12;
    d.BindFlags = BIND_RENDER_TARGET;
    device->CreateTexture2D(d, nullptr, &dst);
    Ivra::Video::Ivra_RGBToNV12 converter(device, context);
    converter.Init();
    for (auto _ : state) benchmark::DoNotOptimize(converter.Convert(src, dst, nullptr, nullptr, 1));
}
BENCHMARK(BM_ConverterScaled)->Args({1366, 767, 1366, 768})->Args({3840, 2160, 1920, 1080})->Unit(benchmark::kMicrosecond);

void BM_SwsScaleBgraToNv12(benchmark::State& state) {
    const int flags = static_cast<int>(state.range(0));
    SwsContext* sws = sws_getContext(kW, kH, AV_PIX_FMT_BGRA, kW, kH, AV_PIX_FMT_NV12, flags, nullptr, nullptr, nullptr);
    if (!sws) {
        state.SkipWithError("sws_getContext failed");
        return;
    }
    const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
    sws_setColorspaceDetails(sws, bt709, 1, bt709, 0, 0, 1 << 16, 1 << 16);  // as ours: BT.709, limited out
    state.SetLabel(flags == SWS_POINT ? "SWS_POINT BT.709" : "SWS_FAST_BILINEAR BT.709");
    const std::vector<uint8_t> src = DesktopPicture(0);
    std::vector<uint8_t> y(static_cast<size_t>(kW) * kH), uv(static_cast<size_t>(kW) * kH / 2);
    const uint8_t* srcPlanes[4] = {src.data(), nullptr, nullptr, nullptr};
    const int srcStride[4] = {kW * 4, 0, 0, 0};
    uint8_t* dstPlanes[4] = {y.data(), uv.data(), nullptr, nullptr};
    const int dstStride[4] = {kW, kW, 0, 0};
    for (auto _ : state) {
        sws_scale(sws, srcPlanes, srcStride, 0, kH, dstPlanes, dstStride);
        benchmark::DoNotOptimize(y.data());
        benchmark::ClobberMemory();
    }
    sws_freeContext(sws);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(src.size()));
}
BENCHMARK(BM_SwsScaleBgraToNv12)->Arg(SWS_FAST_BILINEAR)->Arg(SWS_POINT)->Unit(benchmark::kMicrosecond);

// 4K: unscaled conversion, our fused scaling to 1080p, and libswscale's bilinear BGRA->NV12 with the same
// scaling, matrix (BT.709) and ranges (full-range RGB in, limited-range YUV out).
constexpr int k4KW = 3840;
constexpr int k4KH = 2160;

const std::vector<uint8_t>& Picture4K() {
    static const std::vector<uint8_t> px = [] {
        std::vector<uint8_t> p(static_cast<size_t>(k4KW) * k4KH * 4);
        std::mt19937 rng(3);
        for (int y = 0; y < k4KH; ++y) {
            for (int x = 0; x < k4KW; ++x) {
                uint8_t* q = &p[(static_cast<size_t>(y) * k4KW + x) * 4];
                q[0] = static_cast<uint8_t>(x * 255 / k4KW);
                q[1] = static_cast<uint8_t>(y * 255 / k4KH);
                q[2] = static_cast<uint8_t>(((x ^ y) & 0x3F) + 64 + (rng() & 3));
                q[3] = 255;
            }
        }
        return p;
    }();
    return px;
}

void BM_Memcpy4KBgra(benchmark::State& state) {
    const std::vector<uint8_t>& src = Picture4K();
    std::vector<uint8_t> dst(src.size());
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), src.size());
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(src.size()));
}
BENCHMARK(BM_Memcpy4KBgra)->Unit(benchmark::kMicrosecond);

void BM_Convert4K(benchmark::State& state) {
    const std::vector<uint8_t>& src = Picture4K();
    std::vector<uint8_t> y(static_cast<size_t>(k4KW) * k4KH), uv(static_cast<size_t>(k4KW) * k4KH / 2);
    state.SetLabel(nv12::KernelName(nv12::BestKernel()));
    for (auto _ : state) {
        nv12::ConvertBgraToNv12(src.data(), k4KW * 4, y.data(), k4KW, uv.data(), k4KW, k4KW, k4KH, false);
        benchmark::DoNotOptimize(y.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_Convert4K)->Unit(benchmark::kMicrosecond);

void BM_ScaleConvert4KTo1080p(benchmark::State& state) {
    const std::vector<uint8_t>& src = Picture4K();
    std::vector<uint8_t> y(static_cast<size_t>(kW) * kH), uv(static_cast<size_t>(kW) * kH / 2);
    nv12::ScaleScratch scratch;
    state.SetLabel(nv12::KernelName(nv12::BestKernel()));
    for (auto _ : state) {
        nv12::ScaleAndConvertBgraToNv12(src.data(), k4KW * 4, k4KW, k4KH, y.data(), kW, uv.data(), kW, kW, kH, false,
                                        scratch);
        benchmark::DoNotOptimize(y.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_ScaleConvert4KTo1080p)->Unit(benchmark::kMicrosecond);

void BM_SwsBilinear4KTo1080p(benchmark::State& state) {
    SwsContext* sws = sws_getContext(k4KW, k4KH, AV_PIX_FMT_BGRA, kW, kH, AV_PIX_FMT_NV12, SWS_BILINEAR, nullptr,
                                     nullptr, nullptr);
    if (!sws) {
        state.SkipWithError("sws_getContext failed");
        return;
    }
    // BT.709 both ways; RGB full range in, YUV limited range out, as our converter by default.
    const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
    sws_setColorspaceDetails(sws, bt709, 1, bt709, 0, 0, 1 << 16, 1 << 16);
    state.SetLabel("SWS_BILINEAR BT.709 full->limited");
    const std::vector<uint8_t>& src = Picture4K();
    std::vector<uint8_t> y(static_cast<size_t>(kW) * kH), uv(static_cast<size_t>(kW) * kH / 2);
    const uint8_t* srcPlanes[4] = {src.data(), nullptr, nullptr, nullptr};
    const int srcStride[4] = {k4KW * 4, 0, 0, 0};
    uint8_t* dstPlanes[4] = {y.data(), uv.data(), nullptr, nullptr};
    const int dstStride[4] = {kW, kW, 0, 0};
    for (auto _ : state) {
        sws_scale(sws, srcPlanes, srcStride, 0, k4KH, dstPlanes, dstStride);
        benchmark::DoNotOptimize(y.data());
        benchmark::ClobberMemory();
    }
    sws_freeContext(sws);
}
BENCHMARK(BM_SwsBilinear4KTo1080p)->Unit(benchmark::kMicrosecond);

// 60 distinct frames of the moving picture, shared by the encode benchmarks and the dump.
const std::vector<std::vector<uint8_t>>& MovingFrames() {
    static const std::vector<std::vector<uint8_t>> frames = [] {
        std::vector<std::vector<uint8_t>> f;
        for (int i = 0; i < 60; ++i) f.push_back(Nv12Of(DesktopPicture(i)));
        return f;
    }();
    return frames;
}

struct Gpu {
    DevicePtr device;
    DeviceContextPtr context;
    std::vector<Texture2DPtr> textures;
    Gpu() {
        CreateDevice(nullptr, &device, &context);
        for (const auto& planes : MovingFrames()) {
            Texture2DDesc d;
            d.Width = kW;
            d.Height = kH;
            d.Format = TextureFormat::NV12;
            d.BindFlags = BIND_RENDER_TARGET;
            SubresourceData init{planes.data(), kW, 0};
            Texture2DPtr t;
            device->CreateTexture2D(d, &init, &t);
            textures.push_back(t);
        }
    }
};

// Time per frame over 300 frames (the 60-frame sequence five times), x264 at the pipeline's settings.
void BM_X264Encode300Frames1080p(benchmark::State& state) {
    Gpu gpu;
    uint64_t bytes = 0;
    double seconds = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        Ivra::Video::Encoder::Ivra_X264Encoder encoder;
        encoder.Initialize(gpu.device, gpu.context);
        if (!encoder.Configure(kW, kH, -1, 100)) {
            state.SkipWithError("configure failed");
            return;
        }
        for (int i = 0; i < 300; ++i) {
            encoder.Encode(gpu.textures[i % 60], [&](const uint8_t* data, uint64_t n) {
                bytes += n;
                // The stream's first frame carries x264's own settings text: the comparison script reads it.
                if (i == 0 && !g_dumpDir.empty()) {
                    std::ofstream(g_dumpDir + "/ours.h264", std::ios::binary)
                        .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(n));
                }
            }, 2000);
        }
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    state.counters["ms_per_frame"] = seconds * 1000.0 / (300.0 * static_cast<double>(state.iterations()));
    state.counters["kbytes_per_frame"] = static_cast<double>(bytes) / (300.0 * static_cast<double>(state.iterations())) / 1000.0;
}
BENCHMARK(BM_X264Encode300Frames1080p)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

// One 1080p frame at quality 100 (TurboJPEG level 94), read-back and de-interleave included.
void BM_JpegEncode1080p(benchmark::State& state) {
    Gpu gpu;
    Ivra::Video::Encoder::Ivra_JPEGEncoder encoder;
    encoder.Initialize(gpu.device, gpu.context);
    encoder.Configure(kW, kH, -1, 100);
    uint64_t bytes = 0;
    int i = 0;
    for (auto _ : state) {
        encoder.Encode(gpu.textures[(i++) % 60], [&](const uint8_t*, uint64_t n) { bytes = n; }, 2000);
    }
    state.counters["kbytes"] = static_cast<double>(bytes) / 1000.0;
}
BENCHMARK(BM_JpegEncode1080p)->Unit(benchmark::kMillisecond);

// The peer: TurboJPEG compressing the same planes (the frame's NV12 planes, de-interleaved once, outside the
// loop) at the same level and flags, so that the ratio is our read-back and de-interleave overhead.
void BM_TurboJpegSamePlanes1080p(benchmark::State& state) {
    const std::vector<uint8_t>& nv12 = MovingFrames()[0];
    std::vector<uint8_t> planar(static_cast<size_t>(tjBufSizeYUV(kW, kH, TJSAMP_420)));
    std::memcpy(planar.data(), nv12.data(), static_cast<size_t>(kW) * kH);
    uint8_t* u = planar.data() + static_cast<size_t>(kW) * kH;
    uint8_t* v = u + static_cast<size_t>(kW) * kH / 4;
    const uint8_t* chroma = nv12.data() + static_cast<size_t>(kW) * kH;
    for (size_t i = 0; i < static_cast<size_t>(kW) * kH / 4; ++i) {
        u[i] = chroma[2 * i];
        v[i] = chroma[2 * i + 1];
    }
    tjhandle compressor = tjInitCompress();
    std::vector<uint8_t> out(tjBufSize(kW, kH, TJSAMP_420));
    unsigned long size = 0;
    for (auto _ : state) {
        unsigned char* dst = out.data();
        size = out.size();
        if (tjCompressFromYUV(compressor, planar.data(), kW, 1, kH, TJSAMP_420, &dst, &size, 94,
                              TJFLAG_NOREALLOC | TJFLAG_FASTDCT) != 0) {
            state.SkipWithError("tjCompressFromYUV failed");
            break;
        }
    }
    tjDestroy(compressor);
    state.counters["kbytes"] = static_cast<double>(size) / 1000.0;
    state.SetLabel("TurboJPEG level 94, 4:2:0, fast DCT, same planes");
}
BENCHMARK(BM_TurboJpegSamePlanes1080p)->Unit(benchmark::kMillisecond);

// The conversions against memcpy of the same source, interleaved: each iteration times one memcpy and one
// conversion back to back, so that a neighbour's load on this shared machine falls on both; the counters
// are the medians of the per-iteration times and of their ratio.
template <typename Convert>
void InterleavedAgainstMemcpy(benchmark::State& state, const std::vector<uint8_t>& src, Convert convert) {
    std::vector<uint8_t> copy(src.size());
    std::vector<double> ratios, copies, conversions;
    using Clock = std::chrono::steady_clock;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        std::memcpy(copy.data(), src.data(), src.size());
        benchmark::ClobberMemory();
        const auto t1 = Clock::now();
        convert();
        benchmark::ClobberMemory();
        const auto t2 = Clock::now();
        const double c = std::chrono::duration<double, std::micro>(t1 - t0).count();
        const double v = std::chrono::duration<double, std::micro>(t2 - t1).count();
        copies.push_back(c);
        conversions.push_back(v);
        ratios.push_back(v / c);
    }
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.empty() ? 0.0 : v[v.size() / 2];
    };
    state.counters["memcpy_us"] = median(copies);
    state.counters["convert_us"] = median(conversions);
    state.counters["ratio"] = median(ratios);
}

void BM_Convert1080pAgainstMemcpy(benchmark::State& state) {
    const std::vector<uint8_t> src = DesktopPicture(0);
    std::vector<uint8_t> y(static_cast<size_t>(kW) * kH), uv(static_cast<size_t>(kW) * kH / 2);
    state.SetLabel(nv12::KernelName(nv12::BestKernel()));
    InterleavedAgainstMemcpy(state, src, [&] {
        nv12::ConvertBgraToNv12(src.data(), kW * 4, y.data(), kW, uv.data(), kW, kW, kH, false);
    });
}
BENCHMARK(BM_Convert1080pAgainstMemcpy)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

void BM_ScaleConvert4KAgainstMemcpy(benchmark::State& state) {
    const std::vector<uint8_t>& src = Picture4K();
    std::vector<uint8_t> y(static_cast<size_t>(kW) * kH), uv(static_cast<size_t>(kW) * kH / 2);
    nv12::ScaleScratch scratch;
    state.SetLabel(nv12::KernelName(nv12::BestKernel()));
    InterleavedAgainstMemcpy(state, src, [&] {
        nv12::ScaleAndConvertBgraToNv12(src.data(), k4KW * 4, k4KW, k4KH, y.data(), kW, uv.data(), kW, kW, kH, false,
                                        scratch);
    });
}
BENCHMARK(BM_ScaleConvert4KAgainstMemcpy)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

void DumpInputs(const std::string& dir) {
    g_dumpDir = dir;
    std::ofstream raw(dir + "/frames60.nv12", std::ios::binary);
    for (const auto& f : MovingFrames()) raw.write(reinterpret_cast<const char*>(f.data()), static_cast<std::streamsize>(f.size()));
}

// Prints as the console does and keeps each run's time per iteration, for the ratios at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            if (r.error_occurred) continue;
            if (const auto c = r.counters.find("ratio"); c != r.counters.end() && r.run_type == Run::RT_Iteration)
                interleaved[r.run_name.str()] = c->second;
            // With --benchmark_repetitions the median of the repetitions stands for the benchmark.
            if (r.run_type == Run::RT_Iteration && !medians.count(r.run_name.str())) {
                times[r.run_name.str()] = r.GetAdjustedRealTime();
            } else if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
                times[r.run_name.str()] = r.GetAdjustedRealTime();
                medians.insert(r.run_name.str());
            }
        }
    }
    std::map<std::string, double> times;
    std::set<std::string> medians;
    std::map<std::string, double> interleaved;  // the ratio counter of the interleaved runs
};

}  // namespace

int main(int argc, char** argv) {
    if (const char* dir = std::getenv("IVRA_BENCH_DUMP_DIR"); dir && *dir) DumpInputs(dir);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto ratio = [&](const char* what, const char* a, const char* b, const char* target) {
        const auto ia = reporter.times.find(a), ib = reporter.times.find(b);
        if (ia == reporter.times.end() || ib == reporter.times.end() || ib->second <= 0) return;
        std::printf("%s: %.2f (%s)\n", what, ia->second / ib->second, target);
    };
    for (const auto& [name, value] : reporter.interleaved) {
        const bool scaled = name.find("4K") != std::string::npos;
        std::printf("%s, interleaved with memcpy of the same source: %.2f (target <= %s)\n",
                    scaled ? "scaled 4K->1080p / memcpy of the 4K source" : "BGRA->NV12 1080p / memcpy of the 1080p source",
                    value, scaled ? "1.5" : "1.0");
    }
    ratio("BGRA->NV12 1080p (best kernel) / memcpy of the 1080p source", "BM_ConvertKernel/3", "BM_Memcpy1080pBgra",
          "target <= 1.0");
    ratio("scaled 4K->1080p / memcpy of the 4K source", "BM_ScaleConvert4KTo1080p", "BM_Memcpy4KBgra", "target <= 1.5");
    ratio("scaled 4K->1080p / unscaled 4K conversion", "BM_ScaleConvert4KTo1080p", "BM_Convert4K", "target <= 1.5");
    ratio("libswscale bilinear 4K->1080p / ours", "BM_SwsBilinear4KTo1080p", "BM_ScaleConvert4KTo1080p",
          "target >= 3");
    ratio("libswscale fast bilinear 1080p / ours", "BM_SwsScaleBgraToNv12/1", "BM_ConvertKernel/3", "higher is better");
    ratio("JPEG 1080p ours / TurboJPEG on the same planes", "BM_JpegEncode1080p", "BM_TurboJpegSamePlanes1080p",
          "our read-back and de-interleave on top");
    benchmark::Shutdown();
    return 0;
}
