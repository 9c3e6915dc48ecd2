// The viewer's decoders: the received-frame parser, and the FFmpeg decoder on streams of the project's
// own x264 encoder (pictures back within 30 dB, refused frames, recovery at the next key frame).
#include <gtest/gtest.h>
#include <thread>
#include <algorithm>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
}

#include <cstring>

#include "Subsystems/IvraVideo/Decoder/Ivra_DecoderFrameParser.h"
#include "Subsystems/IvraVideo/Decoder/Ivra_FFMPEGDecoder.h"
#include "decoder_stream_support.h"

using namespace ivra_video_test;
using namespace Ivra::Video::Decoder;

namespace {

// Decodes frames and records what each picture looked like in BGRA (at its own size, with a padded pitch).
struct DecodeRun {
    Ivra_FFMPEGDecoder dec;
    int w, h;
    std::vector<std::vector<uint8_t>> pictures;
    DecodeRun(int width, int height) : w(width), h(height) {
        EXPECT_TRUE(dec.Initialize());
        EXPECT_TRUE(dec.Configure(w, h, 0));
    }
    bool Feed(const std::vector<uint8_t>& frame, int* count = nullptr) {
        int n = 0;
        const bool ok = dec.DecodeFrame(frame.data(), frame.size(), [&](void* picture, uint64_t size) {
            ++n;
            EXPECT_EQ(size, static_cast<uint64_t>(w) * h * 4);
            const int stride = w * 4 + 64;  // a destination wider than its rows
            std::vector<uint8_t> img(static_cast<size_t>(stride) * h, 0xEE);
            dec.ConvertToImage(picture, stride, img.data(), w, h);
            std::vector<uint8_t> rows;
            for (int y = 0; y < h; ++y) {
                rows.insert(rows.end(), img.begin() + y * stride, img.begin() + y * stride + w * 4);
                for (int x = w * 4; x < stride; ++x) EXPECT_EQ(img[y * stride + x], 0xEE) << "wrote past a row";
            }
            pictures.push_back(std::move(rows));
        }, 250);
        if (count) *count = n;
        return ok;
    }
};

}  // namespace

TEST(VideoDecoderBase, UnconfiguredDecoderAndItsModes) {
    Ivra_FFMPEGDecoder d;
    EXPECT_FALSE(d.IsInitialized());
    EXPECT_TRUE(d.GetOutputMode());
    d.SetOutputMode(false);
    EXPECT_FALSE(d.GetOutputMode());
    EXPECT_TRUE(d.Initialize());
    EXPECT_FALSE(d.Configure(0, 720, 0));
    EXPECT_FALSE(d.Configure(1280, 0, 0));
    EXPECT_FALSE(d.IsInitialized());
    const uint8_t b[8] = {0, 0, 0, 1, 0x65, 0, 0, 0};
    bool called = false;
    EXPECT_FALSE(d.DecodeFrame(b, sizeof b, [&](void*, uint64_t) { called = true; }, 250)) << "not configured";
    EXPECT_FALSE(called);
    // Every non-zero stream kind is HEVC.
    for (int kind : {0, 1, 2}) {
        ASSERT_TRUE(d.Configure(1280, 720, kind));
        EXPECT_TRUE(d.IsInitialized());
        EXPECT_EQ(d.GetStreamKind(), kind);
        EXPECT_EQ(d.GetThreadCount(), 1) << "a 720p picture is one thread's work";
    }
    // Both codecs thread by slices, one thread per 960x540 of picture, at most 8 and the machine's cores.
    const int cores = std::max(1, int(std::thread::hardware_concurrency()));
    const struct { int w, h, threads; } sizes[] = {{640, 360, 1}, {1920, 1080, 4}, {2560, 1440, 7}, {3840, 2160, 8}};
    for (int kind : {0, 1}) {
        for (const auto& c : sizes) {
            ASSERT_TRUE(d.Configure(c.w, c.h, kind));
            EXPECT_EQ(d.GetThreadCount(), std::min(c.threads, cores)) << c.w << "x" << c.h << " kind " << kind;
        }
    }
}

TEST(DecoderFrameParser, ConversionsAndRefusals) {
    std::vector<uint8_t> out;
    size_t n = 0;
    std::string err;
    // Annex B and tiny frames pass through unchanged.
    const uint8_t annexB[6] = {0, 0, 0, 1, 0x67, 0x42};
    EXPECT_EQ(ParseReceivedFrame(annexB, sizeof annexB, false, out, n, err), FrameParseResult::PassThrough);
    EXPECT_EQ(ParseReceivedFrame(annexB + 3, 3, false, out, n, err), FrameParseResult::PassThrough);

    // One 20-byte parameter set, the 24-byte block, one 1000-byte unit: 4 + 20 + 4 + 1000 bytes.
    std::vector<uint8_t> f;
    PutU64LE(f, 1);
    PutU64LE(f, 20);
    for (int i = 0; i < 20; ++i) f.push_back(static_cast<uint8_t>(0x67 + i));
    f.insert(f.end(), 24, 0xCC);
    PutU32BE(f, 1000);
    for (int i = 0; i < 1000; ++i) f.push_back(static_cast<uint8_t>(i));
    ASSERT_EQ(ParseReceivedFrame(f.data(), f.size(), false, out, n, err), FrameParseResult::Converted);
    ASSERT_EQ(n, 4u + 20 + 4 + 1000);
    ASSERT_GE(out.size(), n + kDecoderInputPadding);
    EXPECT_EQ(std::memcmp(out.data(), "\0\0\0\1", 4), 0);
    EXPECT_EQ(out[4], 0x67);
    EXPECT_EQ(std::memcmp(out.data() + 24, "\0\0\0\1", 4), 0);
    EXPECT_EQ(out[28 + 999], static_cast<uint8_t>(999));
    for (size_t i = n; i < n + kDecoderInputPadding; ++i) EXPECT_EQ(out[i], 0) << "padding must be zero";
    // The same frame read as HEVC lacks its 56-byte block.
    EXPECT_EQ(ParseReceivedFrame(f.data(), f.size(), true, out, n, err), FrameParseResult::Invalid);

    struct Lie {
        const char* what;
        std::vector<uint8_t> bytes;
        const char* error;
    };
    auto frame = [](uint64_t count, uint64_t len, size_t have) {
        std::vector<uint8_t> v;
        PutU64LE(v, count);
        PutU64LE(v, len);
        v.insert(v.end(), have, 0x42);
        return v;
    };
    std::vector<Lie> lies = {
        {"more sets than bytes", frame(3, 4, 4 + 24), "ProcessFrame:  Invalid paramLength in frame!"},
        {"length past the end", frame(1, 100, 50), "ProcessFrame:  Invalid paramLength in frame!"},
        {"length that wraps the offset", frame(1, ~uint64_t(0) - 7, 40), "ProcessFrame:  Invalid paramLength in frame!"},
        {"count cut short", {1, 0, 0, 0, 0}, "ProcessFrame:  Invalid paramLength in frame!"},
        {"no room for the block", frame(1, 2, 2 + 10), "ProcessFrame:  Invalid frame header block"},
    };
    std::vector<uint8_t> badUnit = frame(1, 2, 2 + 24);
    PutU32BE(badUnit, 0xFFFFFFFF);
    badUnit.push_back(1);
    lies.push_back({"unit past the end", badUnit, "ProcessFrame:  Invalid NAL unit length in frame!"});
    std::vector<uint8_t> cutLength = frame(1, 2, 2 + 24);
    cutLength.insert(cutLength.end(), {0, 0});
    lies.push_back({"unit length cut short", cutLength, "ProcessFrame:  Invalid NAL unit length in frame!"});
    for (const Lie& l : lies) {
        err.clear();
        EXPECT_EQ(ParseReceivedFrame(l.bytes.data(), l.bytes.size(), false, out, n, err), FrameParseResult::Invalid)
            << l.what;
        EXPECT_EQ(err, l.error) << l.what;
    }
}

TEST(FFmpegDecoder, X264StreamDecodesBackInBothFormsWithinThirtyDecibels) {
    const int w = 640, h = 360;
    const EncodedStream s = EncodeStream(w, h, 10);
    for (bool prefixed : {false, true}) {
        DecodeRun run(w, h);
        for (size_t i = 0; i < s.units.size(); ++i) {
            int pictures = 0;
            ASSERT_TRUE(run.Feed(prefixed ? ToLengthPrefixed(s.units[i]) : s.units[i], &pictures)) << i;
            EXPECT_EQ(pictures, 1) << "low delay: each frame gives its picture at once (frame " << i << ")";
        }
        ASSERT_EQ(run.pictures.size(), s.units.size());
        for (size_t i = 0; i < s.units.size(); ++i) {
            const std::vector<uint8_t> ref = Nv12ToBgra(s.planes[i], w, h);
            EXPECT_GT(Psnr(run.pictures[i].data(), ref.data(), ref.size()), 30.0) << "frame " << i;
        }
    }
}

TEST(FFmpegDecoder, ConvertsToTheDestinationSize) {
    const int w = 320, h = 192;
    const EncodedStream s = EncodeStream(w, h, 1);
    Ivra_FFMPEGDecoder dec;
    ASSERT_TRUE(dec.Configure(w, h, 0));
    std::vector<uint8_t> small(160 * 96 * 4, 0), big(640 * 384 * 4, 0), again(160 * 96 * 4, 0);
    std::vector<uint8_t> strided(200 * 4 * 96, 0x11);
    ASSERT_TRUE(dec.DecodeFrame(s.units[0].data(), s.units[0].size(), [&](void* p, uint64_t) {
        dec.ConvertToImage(p, 0, small.data(), 160, 96);
        dec.ConvertToImage(p, 0, big.data(), 640, 384);
        dec.ConvertToImage(p, 0, nullptr, 640, 384);  // nothing happens
        // Back to the first size, into other memory, once packed and once with rows 200 pixels apart.
        dec.ConvertToImage(p, 0, again.data(), 160, 96);
        dec.ConvertToImage(p, 200 * 4, strided.data(), 160, 96);
        dec.ConvertToImage(p, 100 * 4, strided.data(), 160, 96);  // rows narrower than the picture: refused
    }, 250));
    EXPECT_EQ(again, small) << "the same picture at the same size gives the same bytes wherever it goes";
    for (int y = 0; y < 96; ++y) {
        ASSERT_EQ(0, std::memcmp(strided.data() + size_t(y) * 800, small.data() + size_t(y) * 640, 640)) << "row " << y;
        ASSERT_EQ(strided[size_t(y) * 800 + 640], 0x11) << "nothing written between the rows, row " << y;
    }
    // The moving square (luma 220) sits at x 0..52, y 64..96 of the source: bright in both images.
    auto lum = [](const std::vector<uint8_t>& img, int stride, int x, int y) { return img[(y * stride + x) * 4 + 1]; };
    EXPECT_GT(lum(small, 160, 12, 40), 180);
    EXPECT_GT(lum(big, 640, 50, 160), 180);
    EXPECT_LT(lum(big, 640, 600, 40), 180);
}

TEST(FFmpegDecoder, RefusesDamagedAndLyingFramesAndRecoversAtTheNextKeyFrame) {
    const int w = 640, h = 360;
    const EncodedStream s = EncodeStream(w, h, 12, {6});
    ASSERT_EQ(SplitNals(s.units[6]).back().type, 5) << "frame 6 is a key frame";

    struct Damage {
        const char* what;
        std::function<std::vector<uint8_t>(const std::vector<uint8_t>&)> make;
    };
    const std::vector<Damage> damages = {
        {"truncated", [](const std::vector<uint8_t>& au) { return std::vector<uint8_t>(au.begin(), au.begin() + au.size() / 3); }},
        {"corrupted", [](const std::vector<uint8_t>& au) {
             std::vector<uint8_t> v = au;
             const Nal slice = SplitNals(v).back();
             for (size_t i = slice.begin + 2; i < slice.end; i += 3) v[i] ^= 0x5A;
             return v;
         }},
        {"lying length", [](const std::vector<uint8_t>& au) {
             std::vector<uint8_t> v = ToLengthPrefixed(au);
             v[0] = 5;  // claims five parameter sets: the block bytes become a length past the end
             return v;
         }},
    };
    for (const Damage& d : damages) {
        DecodeRun run(w, h);
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(run.Feed(s.units[i])) << d.what;
        EXPECT_FALSE(run.Feed(d.make(s.units[3]))) << d.what << " frame refused";
        const size_t before = run.pictures.size();
        for (int i = 4; i < 6; ++i) run.Feed(s.units[i]);
        EXPECT_EQ(run.pictures.size(), before) << d.what << ": nothing shown that refers to the lost picture";
        for (int i = 6; i < 12; ++i) ASSERT_TRUE(run.Feed(s.units[i])) << d.what << " frame " << i;
        ASSERT_EQ(run.pictures.size(), before + 6) << d.what;
        const std::vector<uint8_t> ref = Nv12ToBgra(s.planes[11], w, h);
        EXPECT_GT(Psnr(run.pictures.back().data(), ref.data(), ref.size()), 30.0) << d.what;
    }
}

// A picture's planes as the decoder gives them to a window that converts them itself, and the range the
// CPU conversion reads in them: the JPEG format and a full-range tag on the plain format (how HEVC says
// it) are both full range, so that a dark grey of 16 stays 16 instead of becoming black. Formats without
// 4:2:0 planes, and rows stored bottom up, have none.
TEST(FFmpegDecoder, PlanesOfItsPicturesAndTheRangeTheirConversionReads) {
    const int w = 64, h = 32;
    Ivra_FFMPEGDecoder dec;
    ASSERT_TRUE(dec.Configure(w, h, 0));
    const struct {
        AVPixelFormat format;
        AVColorRange range;
        bool planes, fullRange;
        int grey;  // of luma 16
    } cases[] = {
        {AV_PIX_FMT_YUV420P, AVCOL_RANGE_MPEG, true, false, 0},
        {AV_PIX_FMT_YUV420P, AVCOL_RANGE_UNSPECIFIED, true, false, 0},
        {AV_PIX_FMT_YUV420P, AVCOL_RANGE_JPEG, true, true, 16},
        {AV_PIX_FMT_YUVJ420P, AVCOL_RANGE_JPEG, true, true, 16},
        {AV_PIX_FMT_NV12, AVCOL_RANGE_MPEG, false, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(av_get_pix_fmt_name(c.format) + std::string(" range ") + std::to_string(c.range));
        AVFrame* f = av_frame_alloc();
        f->format = c.format;
        f->width = w;
        f->height = h;
        f->color_range = c.range;
        ASSERT_EQ(av_frame_get_buffer(f, 0), 0);
        std::memset(f->data[0], 16, size_t(f->linesize[0]) * h);
        for (int i = 1; i < 3 && f->data[i]; ++i) std::memset(f->data[i], 128, size_t(f->linesize[i]) * ((h + 1) / 2));
        PicturePlanes planes;
        ASSERT_EQ(dec.GetPlanes(f, planes), c.planes);
        if (c.planes) {
            EXPECT_EQ(planes.width, w);
            EXPECT_EQ(planes.height, h);
            for (int i = 0; i < 3; ++i) {
                EXPECT_EQ(planes.data[i], f->data[i]);
                EXPECT_EQ(planes.stride[i], f->linesize[i]);
            }
            EXPECT_EQ(planes.fullRange, c.fullRange);
            // The same planes stored bottom up (negative strides): none.
            AVFrame flipped = *f;
            flipped.data[0] += ptrdiff_t(f->linesize[0]) * (h - 1);
            flipped.linesize[0] = -f->linesize[0];
            PicturePlanes none;
            EXPECT_FALSE(dec.GetPlanes(&flipped, none));
            std::vector<uint8_t> bgra(size_t(w) * h * 4, 0xEE);
            dec.ConvertToImage(f, 0, bgra.data(), w, h);
            EXPECT_NEAR(bgra[(size_t(h / 2) * w + w / 2) * 4 + 1], c.grey, 2);
        }
        av_frame_free(&f);
    }
}
