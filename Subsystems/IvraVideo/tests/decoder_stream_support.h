// Streams for the decoder tests: pictures encoded by the project's x264 encoder, one access unit each.
#pragma once

extern "C" {
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include <cstdint>
#include <vector>

#include "Subsystems/IvraVideo/Ivra_X264Encoder.h"
#include "video_test_support.h"

namespace ivra_video_test {

struct EncodedStream {
    uint32_t width = 0, height = 0;
    std::vector<std::vector<uint8_t>> planes;  // the NV12 source of each frame
    std::vector<std::vector<uint8_t>> units;   // the access unit of each frame
};

// frames NV12 pictures made by picture(f), in the colour range asked for; key frames forced at the listed
// indices (frame 0 always is one).
template <typename Picture>
inline EncodedStream EncodePictures(uint32_t w, uint32_t h, int frames, Picture&& picture, bool fullRange = false,
                                    std::vector<int> keyFrames = {}) {
    EncodedStream s;
    s.width = w;
    s.height = h;
    Platform::gfx::DevicePtr device;
    Platform::gfx::DeviceContextPtr context;
    EXPECT_EQ(Platform::gfx::CreateDevice(nullptr, &device, &context), S_OK);
    Ivra::Video::Encoder::Ivra_X264Encoder enc;
    enc.SetColorRange(fullRange ? Ivra::Video::Encoder::kColorRangeFull : Ivra::Video::Encoder::kColorRangeLimited);
    EXPECT_TRUE(enc.Initialize(device, context));
    EXPECT_TRUE(enc.Configure(w, h, 8000000, 100));
    for (int f = 0; f < frames; ++f) {
        for (int k : keyFrames) {
            if (k == f) enc.ForceKeyFrame();
        }
        s.planes.push_back(picture(f));
        Platform::gfx::Texture2DDesc d;
        d.Width = w;
        d.Height = h;
        d.Format = Platform::gfx::TextureFormat::NV12;
        d.BindFlags = Platform::gfx::BIND_RENDER_TARGET;
        Platform::gfx::Texture2DPtr t;
        EXPECT_EQ(device->CreateTexture2D(d, nullptr, &t), S_OK);
        context->UpdateSubresource(t, 0, s.planes.back().data(), w, w * h);
        std::vector<uint8_t> au;
        EXPECT_TRUE(enc.Encode(t, [&](const uint8_t* p, uint64_t n) { au.insert(au.end(), p, p + n); }, 2000));
        s.units.push_back(std::move(au));
    }
    return s;
}

// frames pictures of MovingNv12; key frames forced at the listed indices (frame 0 always is one).
inline EncodedStream EncodeStream(uint32_t w, uint32_t h, int frames, std::vector<int> keyFrames = {}) {
    return EncodePictures(w, h, frames, [&](int f) { return MovingNv12(w, h, f); }, false, std::move(keyFrames));
}

// The NV12 source in BGRA at its own size, converted the way the decoder converts (bicubic).
inline std::vector<uint8_t> Nv12ToBgra(const std::vector<uint8_t>& planes, int w, int h) {
    std::vector<uint8_t> out(static_cast<size_t>(w) * h * 4);
    SwsContext* s = sws_getContext(w, h, AV_PIX_FMT_NV12, w, h, AV_PIX_FMT_BGRA, SWS_BICUBIC, nullptr, nullptr,
                                   nullptr);
    const uint8_t* src[4] = {planes.data(), planes.data() + static_cast<size_t>(w) * h, nullptr, nullptr};
    int srcStride[4] = {w, w, 0, 0};
    uint8_t* dst[4] = {out.data(), nullptr, nullptr, nullptr};
    int dstStride[4] = {w * 4, 0, 0, 0};
    sws_scale(s, src, srcStride, 0, h, dst, dstStride);
    sws_freeContext(s);
    return out;
}

// Start offsets and types of the NAL units of an Annex B access unit (4-byte start codes).
struct Nal {
    size_t begin, end;
    int type;
};
inline std::vector<Nal> SplitNals(const std::vector<uint8_t>& au) {
    std::vector<size_t> starts;
    for (size_t i = 0; i + 3 < au.size(); ++i) {
        if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 0 && au[i + 3] == 1) starts.push_back(i + 4);
    }
    std::vector<Nal> nals;
    for (size_t k = 0; k < starts.size(); ++k) {
        const size_t end = k + 1 < starts.size() ? starts[k + 1] - 4 : au.size();
        nals.push_back({starts[k], end, au[starts[k]] & 0x1F});
    }
    return nals;
}

inline void PutU64LE(std::vector<uint8_t>& v, uint64_t x) {
    for (int i = 0; i < 8; ++i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}
inline void PutU32BE(std::vector<uint8_t>& v, uint32_t x) {
    for (int i = 3; i >= 0; --i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}

// The access unit in the length-prefixed form: SPS and PPS as parameter sets, the 24-byte block, the rest
// behind 32-bit lengths.
inline std::vector<uint8_t> ToLengthPrefixed(const std::vector<uint8_t>& au) {
    std::vector<Nal> params, units;
    for (const Nal& n : SplitNals(au)) (n.type == 7 || n.type == 8 ? params : units).push_back(n);
    std::vector<uint8_t> out;
    PutU64LE(out, params.size());
    for (const Nal& n : params) {
        PutU64LE(out, n.end - n.begin);
        out.insert(out.end(), au.begin() + n.begin, au.begin() + n.end);
    }
    out.insert(out.end(), 24, 0xAB);
    for (const Nal& n : units) {
        PutU32BE(out, static_cast<uint32_t>(n.end - n.begin));
        out.insert(out.end(), au.begin() + n.begin, au.begin() + n.end);
    }
    return out;
}

}  // namespace ivra_video_test
