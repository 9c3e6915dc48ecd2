// 1080p encode times per frame, measured alternately frame by frame so that both sides see the same machine
// load: the Media Foundation software encoder, libavcodec's libx264 driven directly with the transform's
// settings (the peer for the transform path's overhead), and the x264 encoder at the same rate and preset.
// Prints medians and ratios. Usage: bench_mf_encoders [frames] (default 240).
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
}

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "Subsystems/IvraVideo/Ivra_MFEncoder.h"
#include "Subsystems/IvraVideo/Ivra_X264Encoder.h"

using namespace Platform::gfx;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint32_t kW = 1920, kH = 1080;
// Both encoders at 6 Mbit/s, ultrafast, zero latency: the transform gets 2 x 6,000,000 x 50 / 100 ...
constexpr int32_t kMfBitRate = 6000000;
constexpr uint32_t kMfQuality = 50;
// ... and x264 12,000 kbit/s x 50 / 100.
constexpr int32_t kX264BitRate = 12000000;
constexpr uint32_t kX264Quality = 50;

std::vector<uint8_t> Picture(int frame) {
    std::vector<uint8_t> p(static_cast<size_t>(kW) * kH * 3 / 2);
    for (uint32_t y = 0; y < kH; ++y)
        for (uint32_t x = 0; x < kW; ++x) {
            int v = 30 + static_cast<int>(((x + 6 * frame) * 150) / kW + (y * 50) / kH);
            if (((x / 64 + y / 64 + static_cast<uint32_t>(frame) / 8) % 7) == 0) v = 200 + static_cast<int>(x % 40);
            p[static_cast<size_t>(y) * kW + x] = static_cast<uint8_t>(v);
        }
    uint8_t* uv = p.data() + static_cast<size_t>(kW) * kH;
    for (uint32_t y = 0; y < kH / 2; ++y)
        for (uint32_t x = 0; x < kW / 2; ++x) {
            uv[static_cast<size_t>(y) * kW + 2 * x] = static_cast<uint8_t>(110 + (x * 40) / kW + frame % 6);
            uv[static_cast<size_t>(y) * kW + 2 * x + 1] = static_cast<uint8_t>(140 - (y * 30) / kH);
        }
    return p;
}

// libavcodec's libx264 as the transform opens it, fed from the same texture memory without a copy.
class DirectEncoder {
public:
    bool Open() {
        const AVCodec* c = avcodec_find_encoder_by_name("libx264");
        if (!c) return false;
        m_ctx = avcodec_alloc_context3(c);
        const uint32_t rate = Ivra::Video::Encoder::Ivra_MFEncoder::CalculateTargetBitRate(kMfBitRate, kMfQuality);
        m_ctx->width = kW;
        m_ctx->height = kH;
        m_ctx->time_base = AVRational{1, 10000000};
        m_ctx->framerate = AVRational{60, 1};
        m_ctx->bit_rate = rate;
        m_ctx->rc_max_rate = rate;
        m_ctx->rc_buffer_size = static_cast<int>(rate);
        m_ctx->max_b_frames = 0;
        m_ctx->gop_size = 600;
        m_ctx->color_range = AVCOL_RANGE_MPEG;
        m_ctx->pix_fmt = AV_PIX_FMT_NV12;
        AVDictionary* o = nullptr;
        av_dict_set(&o, "preset", "ultrafast", 0);
        av_dict_set(&o, "tune", "zerolatency", 0);
        av_dict_set(&o, "forced-idr", "1", 0);
        av_dict_set(&o, "x264-params", "log=0", 0);
        const int r = avcodec_open2(m_ctx, c, &o);
        av_dict_free(&o);
        m_frame = av_frame_alloc();
        m_packet = av_packet_alloc();
        return r >= 0;
    }
    ~DirectEncoder() {
        av_frame_free(&m_frame);
        av_packet_free(&m_packet);
        avcodec_free_context(&m_ctx);
    }
    size_t Encode(const Texture2DPtr& t) {
        av_frame_unref(m_frame);
        m_frame->format = AV_PIX_FMT_NV12;
        m_frame->width = kW;
        m_frame->height = kH;
        m_frame->buf[0] = av_buffer_create(t->Bits(), t->SizeBytes(), [](void*, uint8_t*) {}, nullptr, AV_BUFFER_FLAG_READONLY);
        m_frame->data[0] = t->Bits();
        m_frame->data[1] = t->Bits() + static_cast<size_t>(t->RowPitch()) * kH;
        m_frame->linesize[0] = m_frame->linesize[1] = static_cast<int>(t->RowPitch());
        m_frame->pts = m_pts++ * 166666;
        size_t bytes = 0;
        if (avcodec_send_frame(m_ctx, m_frame) < 0) return 0;
        while (avcodec_receive_packet(m_ctx, m_packet) == 0) {
            bytes += static_cast<size_t>(m_packet->size);
            av_packet_unref(m_packet);
        }
        av_frame_unref(m_frame);
        return bytes;
    }

private:
    AVCodecContext* m_ctx = nullptr;
    AVFrame* m_frame = nullptr;
    AVPacket* m_packet = nullptr;
    int64_t m_pts = 0;
};

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int frames = argc > 1 ? std::max(30, std::atoi(argv[1])) : 240;
    DevicePtr device;
    DeviceContextPtr context;
    if (CreateDevice(nullptr, &device, &context) < 0) return 1;
    std::vector<Texture2DPtr> textures;
    for (int i = 0; i < 60; ++i) {
        const std::vector<uint8_t> planes = Picture(i);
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

    Ivra::Video::Encoder::Ivra_MFSWEncoder mf;
    if (!mf.FindEncoder() || !mf.Configure(kW, kH, kMfBitRate, kMfQuality)) {
        std::fprintf(stderr, "the software transform could not be configured\n");
        return 1;
    }
    DirectEncoder direct;
    if (!direct.Open()) {
        std::fprintf(stderr, "libavcodec's libx264 could not be opened\n");
        return 1;
    }
    Ivra::Video::Encoder::Ivra_X264Encoder x264;
    if (!x264.Initialize(device, context) || !x264.Configure(kW, kH, kX264BitRate, kX264Quality)) {
        std::fprintf(stderr, "the x264 encoder could not be configured\n");
        return 1;
    }

    std::vector<double> tMf, tDirect, tX264;
    size_t bMf = 0, bDirect = 0, bX264 = 0;
    auto ms = [](Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::milli>(b - a).count(); };
    for (int i = 0; i < frames; ++i) {
        const Texture2DPtr& t = textures[static_cast<size_t>(i) % textures.size()];
        auto a = Clock::now();
        mf.Encode(t, [&](const uint8_t*, uint64_t n) { bMf += n; }, 2000);
        auto b = Clock::now();
        bDirect += direct.Encode(t);
        auto c = Clock::now();
        x264.Encode(t, [&](const uint8_t*, uint64_t n) { bX264 += n; }, 2000);
        auto d = Clock::now();
        if (i >= 10) {  // past the start-up frames
            tMf.push_back(ms(a, b));
            tDirect.push_back(ms(b, c));
            tX264.push_back(ms(c, d));
        }
    }
    const double mMf = Median(tMf), mDirect = Median(tDirect), mX264 = Median(tX264);
    const double n = frames;
    std::printf("1080p, %d frames, medians per frame after 10 start-up frames\n", frames);
    std::printf("  MF software encoder:             %8.3f ms  %7.1f kB/frame\n", mMf, bMf / n / 1000);
    std::printf("  libavcodec libx264, same settings:%7.3f ms  %7.1f kB/frame\n", mDirect, bDirect / n / 1000);
    std::printf("  x264 encoder (same rate, preset): %7.3f ms  %7.1f kB/frame\n", mX264, bX264 / n / 1000);
    std::printf("transform path overhead over libavcodec: %.3f ms per frame (goal < 1 ms)\n", mMf - mDirect);
    std::printf("MF software / libavcodec direct: %.3f (1.00 = no overhead)\n", mDirect > 0 ? mMf / mDirect : 0);
    std::printf("MF software / x264 encoder: %.3f (lower is faster)\n", mX264 > 0 ? mMf / mX264 : 0);
    return 0;
}
