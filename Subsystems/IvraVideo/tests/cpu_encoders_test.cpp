// The encoder interface's shared state and the x264 and JPEG encoders, checked by decoding their output.
#include <gtest/gtest.h>
#include <turbojpeg.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include <string>
#include <thread>

#include "Subsystems/IvraVideo/Ivra_JPEGEncoder.h"
#include "Subsystems/IvraVideo/Ivra_X264Encoder.h"
#include "video_test_support.h"

using namespace ivra_video_test;
using namespace Ivra::Video::Encoder;

namespace {

// NAL unit types of an Annex B stream.
std::vector<int> NalTypes(const std::vector<uint8_t>& s) {
    std::vector<int> types;
    for (size_t i = 0; i + 3 < s.size(); ++i) {
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) types.push_back(s[i + 3] & 0x1F);
    }
    return types;
}

bool Has(const std::vector<int>& v, int x) { return std::find(v.begin(), v.end(), x) != v.end(); }

// x264's settings text in an access unit's SEI ("options: k=v ..."), with a blank after the last value.
std::string SettingsText(const std::vector<uint8_t>& au) {
    const std::string s(au.begin(), au.end());
    const size_t at = s.find("options: ");
    if (at == std::string::npos) return {};
    size_t end = at + 9;
    while (end < s.size() && s[end] >= 0x20 && s[end] < 0x7F) ++end;
    return s.substr(at + 9, end - at - 9) + " ";
}

// profile_idc of the access unit's sequence parameter set, -1 without one.
int SpsProfile(const std::vector<uint8_t>& au) {
    for (size_t i = 0; i + 4 < au.size(); ++i) {
        if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1 && (au[i + 3] & 0x1F) == 7) return au[i + 4];
    }
    return -1;
}

class H264Decoder {
public:
    H264Decoder() {
        const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
        m_ctx = avcodec_alloc_context3(codec);
        EXPECT_EQ(avcodec_open2(m_ctx, codec, nullptr), 0);
        m_packet = av_packet_alloc();
        m_frame = av_frame_alloc();
    }
    ~H264Decoder() {
        av_frame_free(&m_frame);
        av_packet_free(&m_packet);
        avcodec_free_context(&m_ctx);
    }
    // Decodes one access unit; the luma plane (width x height) when a picture came out.
    std::vector<uint8_t> Decode(const std::vector<uint8_t>& au, int w, int h) {
        std::vector<uint8_t> out;
        m_packet->data = const_cast<uint8_t*>(au.data());
        m_packet->size = static_cast<int>(au.size());
        if (avcodec_send_packet(m_ctx, m_packet) < 0) return out;
        if (avcodec_receive_frame(m_ctx, m_frame) == 0 && m_frame->width == w && m_frame->height == h) {
            for (int y = 0; y < h; ++y) out.insert(out.end(), m_frame->data[0] + y * m_frame->linesize[0],
                                                   m_frame->data[0] + y * m_frame->linesize[0] + w);
        }
        return out;
    }

    // The colour range of the last decoded picture (AVCOL_RANGE_MPEG limited, AVCOL_RANGE_JPEG full).
    int ColorRange() const { return m_frame->color_range; }

private:
    AVCodecContext* m_ctx = nullptr;
    AVPacket* m_packet = nullptr;
    AVFrame* m_frame = nullptr;
};

class CpuEncoderTest : public VideoFixture {
protected:
    void SetUp() override {
        VideoFixture::SetUp();
        MakeDevice();
    }
    // Encodes one frame; the access unit (empty when the callback was not called).
    std::vector<uint8_t> EncodeFrame(Ivra_VideoEncoder& e, const Texture2DPtr& t, bool* ok = nullptr) {
        std::vector<uint8_t> out;
        const bool r = e.Encode(t, [&](const uint8_t* d, uint64_t n) { out.insert(out.end(), d, d + n); }, 2000);
        if (ok) *ok = r;
        return out;
    }
};

}  // namespace

TEST_F(CpuEncoderTest, SharedStateAndIdentityOfBothEncoders) {
    Ivra_X264Encoder x264;
    Ivra_JPEGEncoder jpeg;
    for (Ivra_VideoEncoder* e : {static_cast<Ivra_VideoEncoder*>(&x264), static_cast<Ivra_VideoEncoder*>(&jpeg)}) {
        EXPECT_EQ(e->GetWidth(), 0);
        EXPECT_EQ(e->GetHeight(), 0);
        EXPECT_EQ(e->GetColorRange(), 1);
        EXPECT_FALSE(e->IsFullRange());
        EXPECT_FALSE(e->IsInitialized());
        e->SetColorRange(2);
        EXPECT_TRUE(e->IsFullRange());
        std::string message = "untouched";
        EXPECT_TRUE(e->IsGPUDriverUpToDateForEncoder(message));
        EXPECT_EQ(message, "untouched");
        EXPECT_EQ(e->GetInputFormat(), TextureFormat::NV12);
    }
    EXPECT_EQ(x264.GetName(), "x264");
    EXPECT_EQ(x264.GetEncoderKind(), EncoderKind::X264);
    EXPECT_EQ(jpeg.GetName(), "jpeg");
    EXPECT_EQ(jpeg.GetEncoderKind(), EncoderKind::JPEG);
}

TEST_F(CpuEncoderTest, X264RateRules) {
    struct Case { int32_t bitRate; uint32_t quality; int32_t kbps; };
    const Case cases[] = {{8000000, 67, 5360}, {8000000, 100, 8000}, {8000000, 10, 2000}, {0, 100, 12000},
                          {0, 10, 3000},       {-1, 67, 8040},       {20000000, 33, 6600}};
    for (const Case& c : cases) EXPECT_EQ(Ivra_X264Encoder::CalculateRateKbps(c.bitRate, c.quality), c.kbps) << c.bitRate;
}

// What the encoder was really opened with, as x264 writes it into the stream (its settings text) and as the
// parameter sets say: the pipeline's rate and buffer, intra refresh, baseline profile, the colour range.
TEST_F(CpuEncoderTest, X264StreamCarriesThePipelineSettings) {
    const uint32_t w = 320, h = 192;
    Ivra_X264Encoder enc;
    ASSERT_TRUE(enc.Initialize(m_device, m_context));
    ASSERT_TRUE(enc.Configure(w, h, 8000000, 67));
    int frame = 0;
    auto next = [&] { return EncodeFrame(enc, MakeNv12(w, h, MovingNv12(w, h, frame++))); };
    const std::vector<uint8_t> first = next();
    const std::string settings = SettingsText(first);
    for (const char* want : {"vbv_maxrate=5360 ", "vbv_bufsize=13400 ", "intra_refresh=1 ", "rc=crf ", "bframes=0 ",
                             "cabac=0 "}) {
        EXPECT_NE(settings.find(want), std::string::npos) << want << " in " << settings;
    }
    EXPECT_EQ(SpsProfile(first), 66) << "baseline";
    H264Decoder limited;
    ASSERT_FALSE(limited.Decode(first, w, h).empty());
    EXPECT_NE(limited.ColorRange(), AVCOL_RANGE_JPEG);  // limited (unsignalled: the default)

    // Full range asked for: the same sizes and rates reopen the encoder, whose stream says full range.
    next();
    enc.SetColorRange(2);
    ASSERT_TRUE(enc.Configure(w, h, 8000000, 67));
    const std::vector<uint8_t> full = next();
    EXPECT_TRUE(Has(NalTypes(full), 5) && Has(NalTypes(full), 7)) << "reopened with a new IDR";
    H264Decoder fullDecoder;
    ASSERT_FALSE(fullDecoder.Decode(full, w, h).empty());
    EXPECT_EQ(fullDecoder.ColorRange(), AVCOL_RANGE_JPEG);
    EXPECT_EQ(SpsProfile(full), 66);

    // A new quality alone reopens it too, with the new rate.
    next();
    ASSERT_TRUE(enc.Configure(w, h, 8000000, 100));
    const std::vector<uint8_t> better = next();
    EXPECT_TRUE(Has(NalTypes(better), 5) && Has(NalTypes(better), 7));
    EXPECT_NE(SettingsText(better).find("vbv_maxrate=8000 "), std::string::npos) << SettingsText(better);
    EXPECT_EQ(enc.GetQuality(), 100u);
}

TEST_F(CpuEncoderTest, X264OutputDecodesBackToTheInputWithFourByteStartCodes) {
    const uint32_t w = 640, h = 360;
    Ivra_X264Encoder enc;
    ASSERT_TRUE(enc.Initialize(m_device, m_context));
    ASSERT_TRUE(enc.Configure(w, h, 8000000, 100));
    EXPECT_TRUE(enc.IsInitialized());
    H264Decoder dec;
    double worst = 99;
    int pictures = 0;
    for (int f = 0; f < 12; ++f) {
        const std::vector<uint8_t> planes = MovingNv12(w, h, f);
        bool ok = false;
        const std::vector<uint8_t> au = EncodeFrame(enc, MakeNv12(w, h, planes), &ok);
        ASSERT_TRUE(ok);
        ASSERT_FALSE(au.empty()) << "zero latency: every picture gives its access unit at once";
        ASSERT_GE(au.size(), 4u);
        EXPECT_TRUE(au[0] == 0 && au[1] == 0 && au[2] == 0 && au[3] == 1);
        for (size_t i = 0; i + 2 < au.size(); ++i) {
            if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) {
                ASSERT_TRUE(i > 0 && au[i - 1] == 0) << "3-byte start code at " << i;
            }
        }
        if (f == 0) {
            const auto types = NalTypes(au);
            EXPECT_TRUE(Has(types, 7) && Has(types, 8) && Has(types, 5));
        }
        const std::vector<uint8_t> luma = dec.Decode(au, w, h);
        if (!luma.empty()) {
            ++pictures;
            worst = std::min(worst, Psnr(luma.data(), planes.data(), luma.size()));
        }
    }
    EXPECT_EQ(pictures, 12);
    EXPECT_GT(worst, 30.0);
}

TEST_F(CpuEncoderTest, X264KeyFramesOnRequestAndAfterReconfigurationOnly) {
    const uint32_t w = 320, h = 192;
    Ivra_X264Encoder enc;
    ASSERT_TRUE(enc.Initialize(m_device, m_context));
    enc.ForceKeyFrame();  // before Configure: nothing to do, and nothing remembered
    ASSERT_TRUE(enc.Configure(w, h, 4000000, 67));
    int frame = 0;
    auto next = [&] { return NalTypes(EncodeFrame(enc, MakeNv12(w, h, MovingNv12(w, h, frame++)))); };
    EXPECT_TRUE(Has(next(), 5));
    EXPECT_FALSE(Has(next(), 5));
    EXPECT_FALSE(Has(next(), 5));
    // The same values keep the open encoder: no new IDR.
    ASSERT_TRUE(enc.Configure(w, h, 4000000, 67));
    EXPECT_FALSE(Has(next(), 5));
    enc.ForceKeyFrame();
    const auto forced = next();
    EXPECT_TRUE(Has(forced, 5));
    EXPECT_TRUE(Has(forced, 7));  // with its parameter sets
    EXPECT_FALSE(Has(next(), 5));
    // A new bit rate reopens the encoder: a new IDR with parameter sets.
    ASSERT_TRUE(enc.Configure(w, h, 2000000, 67));
    EXPECT_EQ(enc.GetBitRate(), 2000000);
    const auto reopened = next();
    EXPECT_TRUE(Has(reopened, 5) && Has(reopened, 7) && Has(reopened, 8));
    // Key-frame requests from another thread only set the request; the frames stay well-formed.
    std::atomic<bool> stop{false};
    std::thread requester([&] {
        while (!stop) enc.ForceKeyFrame();
    });
    for (int i = 0; i < 5; ++i) {
        const auto types = next();
        std::string list;
        for (int t : types) list += std::to_string(t) + " ";
        EXPECT_TRUE(Has(types, 1) || Has(types, 5)) << list;
    }
    stop = true;
    requester.join();
}

TEST_F(CpuEncoderTest, EncodersRefuseOddSizesAndMismatchedTextures) {
    Ivra_X264Encoder x264;
    Ivra_JPEGEncoder jpeg;
    ASSERT_TRUE(x264.Initialize(m_device, m_context));
    ASSERT_TRUE(jpeg.Initialize(m_device, m_context));
    for (Ivra_VideoEncoder* e : {static_cast<Ivra_VideoEncoder*>(&x264), static_cast<Ivra_VideoEncoder*>(&jpeg)}) {
        EXPECT_FALSE(e->Configure(0, 360, 1000000, 100));
        EXPECT_FALSE(e->Configure(641, 360, 1000000, 100));
        EXPECT_FALSE(e->Configure(640, 361, 1000000, 100));
        ASSERT_TRUE(e->Configure(640, 360, 1000000, 100));
        bool called = false;
        auto cb = [&](const uint8_t*, uint64_t) { called = true; };
        EXPECT_FALSE(e->Encode(MakeNv12(320, 180, MovingNv12(320, 180, 0)), cb, 2000)) << e->GetName();
        EXPECT_FALSE(e->Encode(MakeNv12(640, 480, MovingNv12(640, 480, 0)), cb, 2000)) << e->GetName();
        EXPECT_FALSE(e->Encode(MakeTexture(640, 360, TextureFormat::B8G8R8A8_UNORM), cb, 2000)) << e->GetName();
        EXPECT_FALSE(e->Encode(nullptr, cb, 2000));
        EXPECT_FALSE(called);
        EXPECT_TRUE(e->Encode(MakeNv12(640, 360, MovingNv12(640, 360, 0)), cb, 2000));
        EXPECT_TRUE(called);
    }
    Ivra_X264Encoder unset;
    EXPECT_FALSE(unset.Initialize(nullptr, m_context));
    EXPECT_FALSE(unset.Encode(MakeNv12(64, 64, MovingNv12(64, 64, 0)), nullptr, 2000));
}

TEST_F(CpuEncoderTest, JpegQualityLevelsAndPlaneSizes) {
    Ivra_JPEGEncoder jpeg;
    ASSERT_TRUE(jpeg.Initialize(m_device, m_context));
    struct Case { uint32_t quality; int level; };
    for (const Case& c : {Case{100, 94}, Case{67, 62}, Case{33, 31}, Case{0, 0}}) {
        ASSERT_TRUE(jpeg.Configure(1920, 1080, -1, c.quality));
        EXPECT_EQ(jpeg.GetQualityLevel(), c.level) << c.quality;
    }
    EXPECT_EQ(jpeg.GetPlanarBufferSize(), 2073600u + 518400u + 518400u);
}

TEST_F(CpuEncoderTest, JpegOutputDecodesToTheInputSize) {
    const uint32_t w = 640, h = 360;
    Ivra_JPEGEncoder jpeg;
    ASSERT_TRUE(jpeg.Initialize(m_device, m_context));
    ASSERT_TRUE(jpeg.Configure(w, h, 0, 100));
    jpeg.ForceKeyFrame();  // no effect
    const std::vector<uint8_t> planes = MovingNv12(w, h, 5);
    bool ok = false;
    const std::vector<uint8_t> image = EncodeFrame(jpeg, MakeNv12(w, h, planes), &ok);
    ASSERT_TRUE(ok);
    ASSERT_GT(image.size(), 2u);
    EXPECT_EQ(image[0], 0xFF);
    EXPECT_EQ(image[1], 0xD8);

    tjhandle d = tjInitDecompress();
    int jw = 0, jh = 0, sub = -1, cs = -1;
    ASSERT_EQ(tjDecompressHeader3(d, image.data(), image.size(), &jw, &jh, &sub, &cs), 0);
    EXPECT_EQ(jw, static_cast<int>(w));
    EXPECT_EQ(jh, static_cast<int>(h));
    EXPECT_EQ(sub, TJSAMP_420);
    std::vector<uint8_t> yuv(tjBufSizeYUV2(w, 1, h, TJSAMP_420));
    ASSERT_EQ(tjDecompressToYUV2(d, image.data(), image.size(), yuv.data(), w, 1, h, 0), 0);
    tjDestroy(d);
    EXPECT_GT(Psnr(yuv.data(), planes.data(), static_cast<size_t>(w) * h), 30.0);
    // The chroma planes come back from the interleaved input, U from the even and V from the odd bytes,
    // over the whole picture (the two planes swapped, or V cut short, would show here).
    const size_t cw = w / 2, ch = h / 2;
    const uint8_t* uOut = yuv.data() + static_cast<size_t>(w) * h;
    const uint8_t* vOut = uOut + cw * ch;
    const uint8_t* uvIn = planes.data() + static_cast<size_t>(w) * h;
    double uErr = 0, vErr = 0, swapped = 0;
    for (size_t row = 0; row < ch; ++row) {
        for (size_t x = 0; x < cw; ++x) {
            const int u = uvIn[row * w + 2 * x], v = uvIn[row * w + 2 * x + 1];
            uErr += std::abs(uOut[row * cw + x] - u);
            vErr += std::abs(vOut[row * cw + x] - v);
            swapped += std::abs(uOut[row * cw + x] - v);
        }
    }
    EXPECT_LT(uErr / (cw * ch), 4.0);
    EXPECT_LT(vErr / (cw * ch), 4.0);
    EXPECT_GT(swapped / (cw * ch), 8.0) << "the test picture must tell U from V";
}
