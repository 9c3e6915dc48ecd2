// The Media Foundation encoders over scripted transforms (negotiation, fall-backs, the asynchronous event
// path and its time-out) and over the real software transform, whose stream is decoded back.
#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "Platform/mf/mf_encode.h"
#include "Platform/mf/tests/mf_encode_test_access.h"
#include "Subsystems/IvraVideo/Ivra_MFEncoder.h"
#include "Subsystems/IvraVideo/tests/encoder_test_access.h"
#include "video_test_support.h"

using namespace ivra_video_test;
using namespace Ivra::Video::Encoder;
namespace mf = Platform::mf;

namespace {

constexpr uint32_t kW = 320, kH = 240;

class Decoder {
public:
    Decoder() {
        const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
        m_ctx = avcodec_alloc_context3(codec);
        EXPECT_EQ(avcodec_open2(m_ctx, codec, nullptr), 0);
        m_packet = av_packet_alloc();
        m_frame = av_frame_alloc();
    }
    ~Decoder() {
        av_frame_free(&m_frame);
        av_packet_free(&m_packet);
        avcodec_free_context(&m_ctx);
    }
    // The luma plane of the picture this access unit gives, empty when none came out.
    std::vector<uint8_t> Decode(const std::vector<uint8_t>& au, int w, int h) {
        std::vector<uint8_t> out;
        std::vector<uint8_t> padded(au);
        padded.resize(au.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
        m_packet->data = padded.data();
        m_packet->size = static_cast<int>(au.size());
        if (avcodec_send_packet(m_ctx, m_packet) < 0) return out;
        if (avcodec_receive_frame(m_ctx, m_frame) == 0 && m_frame->width == w && m_frame->height == h) {
            for (int y = 0; y < h; ++y)
                out.insert(out.end(), m_frame->data[0] + y * m_frame->linesize[0],
                           m_frame->data[0] + y * m_frame->linesize[0] + w);
        }
        return out;
    }

private:
    AVCodecContext* m_ctx = nullptr;
    AVPacket* m_packet = nullptr;
    AVFrame* m_frame = nullptr;
};

bool Contains(const std::vector<std::string>& lines, const std::string& what) {
    return std::find(lines.begin(), lines.end(), what) != lines.end();
}

// The lines from the first one that starts with prefix on.
std::vector<std::string> From(const std::vector<std::string>& lines, const std::string& prefix) {
    for (size_t i = 0; i < lines.size(); ++i)
        if (lines[i].rfind(prefix, 0) == 0) return std::vector<std::string>(lines.begin() + static_cast<long>(i), lines.end());
    return {};
}

class MFEncoderTest : public VideoFixture {
protected:
    void SetUp() override {
        VideoFixture::SetUp();
        MakeDevice();
        log_start((m_dir / "log.txt").wstring().c_str(), 2);
        log_enable_all_modules(true);
        m_log = std::make_shared<mf::TransformCallLog>();
        m_activated = std::make_shared<std::weak_ptr<mf::EncoderTransform>>();
    }
    void TearDown() override {
        log_stop();
        mf::EncodeTestAccess::SetExtraEncoderTransforms({});
        mf::EncodeTestAccess::SetRealEncoderTransformsHidden(false);
        mf::EncodeTestAccess::SetPlatformModule(true, true);
        Ivra_MFEncoderTestAccess::SetPerformanceCounter(nullptr, 0);
        VideoFixture::TearDown();
    }
    // A scripted transform, enumerated alone: software unless hardware.
    mf::EncoderTransformScript Script(bool hardware = false) {
        mf::EncoderTransformScript s;
        s.hardware = hardware;
        s.friendlyName = L"scripted";
        s.log = m_log;
        s.activated = m_activated;
        return s;
    }
    void Offer(const mf::EncoderTransformScript& s) {
        mf::EncodeTestAccess::SetRealEncoderTransformsHidden(true);
        mf::EncodeTestAccess::SetExtraEncoderTransforms({s});
    }
    std::unique_ptr<Ivra_MFSWEncoder> Software(const mf::EncoderTransformScript& s) {
        Offer(s);
        auto e = std::make_unique<Ivra_MFSWEncoder>();
        EXPECT_TRUE(e->FindEncoder());
        return e;
    }
    DxgiDevicePtr Dxgi() {
        DxgiDevicePtr d;
        EXPECT_EQ(m_device->QueryDxgiDevice(&d), S_OK);
        return d;
    }
    Luid DeviceLuid() {
        AdapterPtr a;
        Dxgi()->GetAdapter(&a);
        return a->Desc().AdapterLuid;
    }
    // Encodes one moving frame; the access unit it gave (empty when none) and the result.
    bool EncodeFrame(Ivra_MFEncoder& e, int frame, std::vector<uint8_t>* au = nullptr, uint32_t timeoutMs = 5000,
                     uint32_t w = kW, uint32_t h = kH) {
        Texture2DPtr t = MakeNv12(w, h, MovingNv12(w, h, frame));
        std::vector<uint8_t> out;
        const bool ok = e.Encode(t, [&](const uint8_t* d, uint64_t n) { out.insert(out.end(), d, d + n); }, timeoutMs);
        if (au) *au = out;
        return ok;
    }
    static std::string Ring() { return Ivra::Logger::log_get_ring(); }

    std::shared_ptr<mf::TransformCallLog> m_log;
    std::shared_ptr<std::weak_ptr<mf::EncoderTransform>> m_activated;
};

TEST_F(MFEncoderTest, TargetRateIsTwiceTheQualityScaledRateAndReachesTheTransform) {
    struct Case { int32_t bitRate; uint32_t quality; uint32_t expected; };
    const Case cases[] = {
        {20000000, 67, 26800000},
        {0, 100, 20000000},
        {-1, 100, 20000000},
        {50000000, 100, 100000000},
        {2000000000, 100, 4000000000u},  // the product is formed in 64 bits
    };
    for (const Case& c : cases) EXPECT_EQ(Ivra_MFEncoder::CalculateTargetBitRate(c.bitRate, c.quality), c.expected);

    auto e = Software(Script());
    ASSERT_TRUE(e->Configure(kW, kH, 20000000, 67));
    const auto lines = m_log->Lines();
    EXPECT_TRUE(Contains(lines, "SetOutputType:0x00000000 rate=26800000"));
    EXPECT_TRUE(Contains(lines, "SetInputType:0x00000000 sample=115200"));  // an NV12 picture: w x h x 3/2
    EXPECT_TRUE(Contains(lines, "Codec:CODECAPI_AVEncCommonMeanBitRate=26800000"));
    EXPECT_TRUE(Contains(lines, "Codec:CODECAPI_AVEncCommonRateControlMode=4"));
    EXPECT_TRUE(Contains(lines, "Codec:CODECAPI_AVEncCommonQualityVsSpeed=67"));
    EXPECT_EQ(e->GetName(), "MFSoftware");
    EXPECT_EQ(e->GetEncoderKind(), EncoderKind::MediaFoundation);
    EXPECT_EQ(e->GetInputFormat(), TextureFormat::NV12);
    EXPECT_TRUE(e->IsInitialized());
}

TEST_F(MFEncoderTest, OutputTypeFallsBackToTheOfferedH264TypeAtIndexOne) {
    mf::EncoderTransformScript s = Script();
    s.rejectBuiltOutputType = true;
    s.h264OutputIndex = 1;  // index 0 is HEVC
    auto e = Software(s);
    ASSERT_TRUE(e->Configure(kW, kH, 8000000, 100));
    const std::string ring = Ring();
    EXPECT_NE(ring.find("hr=0xc00d36b4 at line 318"), std::string::npos) << ring;  // the built type refused
    EXPECT_NE(ring.find("false at line 333"), std::string::npos) << ring;           // index 0 is not H.264
    EXPECT_EQ(ring.find("at line 326"), std::string::npos) << ring;
    std::vector<uint8_t> au;
    EXPECT_TRUE(EncodeFrame(*e, 0, &au));
    EXPECT_FALSE(au.empty());
}

TEST_F(MFEncoderTest, InputFallBackWithoutAnNv12TypeFailsConfigure) {
    mf::EncoderTransformScript s = Script();
    s.rejectBuiltInputType = true;
    s.offersNoNv12Input = true;
    auto e = Software(s);
    EXPECT_FALSE(e->Configure(kW, kH, 8000000, 100));
    EXPECT_FALSE(e->IsInitialized());
    const std::string ring = Ring();
    EXPECT_NE(ring.find("hr=0xc00d36b4 at line 378"), std::string::npos) << ring;
    EXPECT_NE(ring.find("false at line 404"), std::string::npos) << ring;
    EXPECT_NE(ring.find("hr=0xc00d36b9 at line 397"), std::string::npos) << ring;  // no more types
    EXPECT_FALSE(EncodeFrame(*e, 0));
    EXPECT_NE(Ring().find("Encoder not ready or interrupted."), std::string::npos);
}

TEST_F(MFEncoderTest, WithoutCodecApiTheMediaTypesAloneConfigureAndForceKeyFrameDoesNothing) {
    mf::EncoderTransformScript s = Script();
    s.codecApi = false;
    auto e = Software(s);
    ASSERT_TRUE(e->Configure(kW, kH, 8000000, 100));
    e->ForceKeyFrame();
    std::vector<uint8_t> au;
    EXPECT_TRUE(EncodeFrame(*e, 0, &au));
    EXPECT_FALSE(au.empty());
    for (const std::string& l : m_log->Lines()) EXPECT_NE(l.rfind("Codec:", 0), 0u) << l;
    // Same size, new rate: without a codec API only the output type carries it.
    EXPECT_TRUE(e->Configure(kW, kH, 4000000, 100));
    EXPECT_EQ(e->GetBitRate(), 4000000);
}

TEST_F(MFEncoderTest, ForceKeyFrameGoesThroughTheCodecApiOnlyOnceConfigured) {
    auto e = Software(Script());
    e->ForceKeyFrame();
    EXPECT_FALSE(Contains(m_log->Lines(), "Codec:CODECAPI_AVEncVideoForceKeyFrame=1"));
    ASSERT_TRUE(e->Configure(kW, kH, 8000000, 100));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(EncodeFrame(*e, i));
    e->ForceKeyFrame();
    EXPECT_TRUE(Contains(m_log->Lines(), "Codec:CODECAPI_AVEncVideoForceKeyFrame=1"));
    std::vector<uint8_t> au;
    ASSERT_TRUE(EncodeFrame(*e, 3, &au));
    bool idr = false;
    for (size_t i = 0; i + 3 < au.size(); ++i)
        if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1 && (au[i + 3] & 0x1F) == 5) idr = true;
    EXPECT_TRUE(idr);
}

TEST_F(MFEncoderTest, AsyncTimeOutInterruptsUntilANewSizeConfigures) {
    mf::EncoderTransformScript s = Script(true);
    s.async = true;
    s.withholdHaveOutputFrames = 1;
    Offer(s);
    Ivra_MFHWEncoder e(nullptr);
    ASSERT_TRUE(e.FindEncoder());
    EXPECT_TRUE(Ivra_MFEncoderTestAccess::IsAsynchronous(e));
    ASSERT_TRUE(e.Configure(kW, kH, 8000000, 100));
    EXPECT_FALSE(EncodeFrame(e, 0, nullptr, 50));
    EXPECT_NE(Ring().find("Failed to get next output event in async mode."), std::string::npos) << Ring();
    EXPECT_FALSE(EncodeFrame(e, 1, nullptr, 50));
    EXPECT_NE(Ring().find("Encoder not ready or interrupted."), std::string::npos);
    // Only the rate: still interrupted.
    EXPECT_TRUE(e.Configure(kW, kH, 6000000, 100));
    EXPECT_FALSE(EncodeFrame(e, 2, nullptr, 50));
    // A new size restarts streaming.
    ASSERT_TRUE(e.Configure(kW + 32, kH + 32, 6000000, 100));
    for (int i = 0; i < 3; ++i) {
        std::vector<uint8_t> au;
        EXPECT_TRUE(EncodeFrame(e, 3 + i, &au, 5000, kW + 32, kH + 32)) << i;
        EXPECT_FALSE(au.empty());
    }
}

TEST_F(MFEncoderTest, AMarkerOfAnEarlierWaitDoesNotEndALaterOne) {
    mf::EncoderTransformScript s = Script(true);
    s.async = true;
    Offer(s);
    Ivra_MFHWEncoder e(nullptr);
    ASSERT_TRUE(e.FindEncoder());
    ASSERT_TRUE(e.Configure(kW, kH, 8000000, 100));
    auto transform = m_activated->lock();
    ASSERT_NE(transform, nullptr);
    // A marker queued by a timer of a wait that had already ended (wait numbers start at 1).
    ASSERT_EQ(transform->QueryEventGenerator()->QueueEvent(mf::MEExtendedType, kEncodeTimeoutEventType, S_OK, 0), S_OK);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(EncodeFrame(e, i)) << i;
    // Another extended event is ignored.
    ASSERT_EQ(transform->QueryEventGenerator()->QueueEvent(mf::MEExtendedType, "{0}", S_OK, 0), S_OK);
    EXPECT_TRUE(EncodeFrame(e, 3));
}

TEST_F(MFEncoderTest, SameSizeQualityChangeDrainsSetsTheOutputTypeFlushesAndRestarts) {
    for (bool async : {false, true}) {
        SCOPED_TRACE(async);
        m_log->Clear();
        mf::EncoderTransformScript s = Script(async);
        s.async = async;
        Offer(s);
        std::unique_ptr<Ivra_MFEncoder> e;
        if (async) e = std::make_unique<Ivra_MFHWEncoder>(nullptr); else e = std::make_unique<Ivra_MFSWEncoder>();
        ASSERT_TRUE(e->FindEncoder());
        ASSERT_TRUE(e->Configure(kW, kH, 10000000, 80));
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(EncodeFrame(*e, i));
        m_log->Clear();
        ASSERT_TRUE(e->Configure(kW, kH, 10000000, 60));
        const std::vector<std::string> expected = {
            "ProcessMessage:Drain",
            "Codec:CODECAPI_AVEncCommonMeanBitRate=12000000",
            "SetOutputType:0x00000000 rate=12000000",
            "ProcessMessage:Flush",
            "ProcessMessage:StartOfStream",
            "Codec:CODECAPI_AVEncCommonQualityVsSpeed=60",
        };
        EXPECT_EQ(m_log->Lines(), expected);
        EXPECT_EQ(e->GetQuality(), 60u);
        EXPECT_EQ(e->GetBitRate(), 10000000);
        // The stream goes on, one output per input, with nothing stale left in the event queue.
        for (int i = 0; i < 5; ++i) {
            std::vector<uint8_t> au;
            EXPECT_TRUE(EncodeFrame(*e, 3 + i, &au)) << i;
            EXPECT_FALSE(au.empty());
        }
        // Nothing changed: nothing happens.
        m_log->Clear();
        EXPECT_TRUE(e->Configure(kW, kH, 10000000, 60));
        EXPECT_TRUE(m_log->Lines().empty());
    }
}

TEST_F(MFEncoderTest, AFailingSameSizeRateUpdateKeepsTheStoredRate) {
    mf::EncoderTransformScript s = Script();
    s.failSetOutputWhileStreaming = true;
    auto e = Software(s);
    ASSERT_TRUE(e->Configure(kW, kH, 8000000, 100));
    EXPECT_FALSE(e->Configure(kW, kH, 4000000, 100));
    EXPECT_EQ(e->GetBitRate(), 8000000);  // the pipeline sees the rate it asked for is not in use
    EXPECT_NE(Ring().find("ERROR - Unable to set output type transform.  Error = 0x80004005"), std::string::npos);
    EXPECT_TRUE(EncodeFrame(*e, 0));  // the encoder keeps working at its former rate
}

TEST_F(MFEncoderTest, HardwareEncoderEnumeratesByAdapterOrWithoutDeviceAll) {
    mf::EncoderTransformScript s = Script(true);
    s.vendorId = L"VEN_8086";
    s.async = true;
    s.d3d11Aware = true;
    s.adapterLuid = Luid{0x4242u, 0};
    Offer(s);
    {
        Ivra_MFHWEncoder e(nullptr);
        EXPECT_TRUE(e.FindEncoder());  // no adapter filter
        EXPECT_EQ(e.GetName(), "Device Not Ready");
    }
    {
        Ivra_MFHWEncoder e(Dxgi());
        EXPECT_FALSE(e.FindEncoder());  // the transform is on another adapter
    }
    s.adapterLuid = DeviceLuid();
    Offer(s);
    {
        Ivra_MFHWEncoder e(Dxgi());
        ASSERT_TRUE(e.FindEncoder());
        EXPECT_EQ(e.GetName(), "MFHardware_VEN_8086");
        EXPECT_TRUE(Contains(m_log->Lines(), "ProcessMessage:SetD3DManager"));
        ASSERT_TRUE(e.Configure(kW, kH, 8000000, 100));
        EXPECT_TRUE(EncodeFrame(e, 0));
    }
    s.vendorId.clear();
    Offer(s);
    {
        Ivra_MFHWEncoder e(Dxgi());
        ASSERT_TRUE(e.FindEncoder());
        EXPECT_EQ(e.GetName(), "MFHardware_Unknown");
    }
}

TEST_F(MFEncoderTest, FindEncoderTriesTheNextTransformWhenOneFailsToActivate) {
    mf::EncoderTransformScript bad = Script();
    bad.activationFails = true;
    mf::EncoderTransformScript ids = Script();
    ids.streamIdsImplemented = true;
    ids.inputStreamId = 3;
    ids.outputStreamId = 7;
    mf::EncodeTestAccess::SetRealEncoderTransformsHidden(true);
    mf::EncodeTestAccess::SetExtraEncoderTransforms({bad, ids});
    Ivra_MFSWEncoder e;
    ASSERT_TRUE(e.FindEncoder());
    EXPECT_NE(Ring().find("hr=0x80004005 at line 123"), std::string::npos);
    ASSERT_TRUE(e.Configure(kW, kH, 8000000, 100));  // streams 3 and 7 are used throughout
    EXPECT_TRUE(EncodeFrame(e, 0));

    mf::EncodeTestAccess::SetExtraEncoderTransforms({bad});
    Ivra_MFSWEncoder none;
    EXPECT_FALSE(none.FindEncoder());
    EXPECT_FALSE(none.Configure(kW, kH, 8000000, 100));
    EXPECT_NE(Ring().find("m_transform is null!"), std::string::npos);
}

TEST_F(MFEncoderTest, SynchronousNeedMoreInputFailsTheFrame) {
    mf::EncoderTransformScript s = Script();
    s.needMoreInput = true;
    auto e = Software(s);
    ASSERT_TRUE(e->Configure(kW, kH, 8000000, 100));
    EXPECT_FALSE(EncodeFrame(*e, 0));
    EXPECT_NE(Ring().find("Failed to process output, hr=0xc00d6d72"), std::string::npos) << Ring();
}

TEST_F(MFEncoderTest, SampleTimeDoesNotOverflowAfterDaysOfUptime) {
    struct Case { int64_t counter, frequency, expected; };
    const Case cases[] = {
        {0, 10000000, 0},
        {10000000, 10000000, 10000000},
        {3 * 86400LL * 10000000 + 5, 10000000, 3 * 86400LL * 10000000 + 5},  // 10 MHz: product past 2^63
        {2 * 86400LL * 1000000000 + 123456789, 1000000000, 2 * 86400LL * 10000000 + 1234567},
        {1001, 3, 3336666666},
    };
    for (const Case& c : cases) EXPECT_EQ(Ivra_MFEncoder::SampleTime(c.counter, c.frequency), c.expected) << c.counter;

    const int64_t twoDays = 2 * 86400LL * 1000000000 + 123456789;
    Ivra_MFEncoderTestAccess::SetPerformanceCounter([=] { return twoDays; }, 1000000000);
    auto e = Software(Script());
    ASSERT_TRUE(e->Configure(kW, kH, 8000000, 100));
    ASSERT_TRUE(EncodeFrame(*e, 0));
    EXPECT_TRUE(Contains(m_log->Lines(), "Input:time=1728001234567 duration=166666"));
}

TEST_F(MFEncoderTest, InputSampleIsReusedForTheSameTextureAndNewSizeRestarts) {
    mf::EncoderTransformScript s = Script(true);
    s.async = true;
    Offer(s);
    Ivra_MFHWEncoder e(nullptr);
    ASSERT_TRUE(e.FindEncoder());
    ASSERT_TRUE(e.Configure(kW, kH, 8000000, 100));
    Texture2DPtr t = MakeNv12(kW, kH, MovingNv12(kW, kH, 0));
    const long before = t.use_count();
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(e.Encode(t, [](const uint8_t*, uint64_t) {}, 5000));
    EXPECT_EQ(t.use_count(), before + 1);  // one surface buffer holds it
    m_log->Clear();
    ASSERT_TRUE(e.Configure(kW * 2, kH * 2, 8000000, 100));
    EXPECT_EQ(t.use_count(), before);  // released with the old size
    const auto lines = m_log->Lines();
    const std::vector<std::string> head(lines.begin(), lines.begin() + std::min<size_t>(3, lines.size()));
    EXPECT_EQ(head, (std::vector<std::string>{"ProcessMessage:EndOfStream", "ProcessMessage:EndStreaming",
                                              "ProcessMessage:Flush"}));
    const auto tail = From(lines, "ProcessMessage:BeginStreaming");
    EXPECT_EQ(tail, (std::vector<std::string>{"ProcessMessage:BeginStreaming", "ProcessMessage:StartOfStream"}));
    EXPECT_FALSE(e.Encode(t, [](const uint8_t*, uint64_t) {}, 5000));  // the old size is refused
    EXPECT_TRUE(EncodeFrame(e, 1, nullptr, 5000, kW * 2, kH * 2));
}

TEST_F(MFEncoderTest, ConfigureThenDestroyEndsStreamingAndShutsTheTransformDown) {
    mf::EncoderTransformScript s = Script(true);
    s.async = true;
    Offer(s);
    {
        Ivra_MFHWEncoder e(nullptr);
        ASSERT_TRUE(e.FindEncoder());
        ASSERT_TRUE(e.Configure(kW, kH, 8000000, 100));
    }
    const auto tail = From(m_log->Lines(), "ProcessMessage:EndOfStream");
    EXPECT_EQ(tail, (std::vector<std::string>{"ProcessMessage:EndOfStream", "ProcessMessage:EndStreaming",
                                              "ProcessMessage:Flush", "Shutdown"}));
    EXPECT_TRUE(m_activated->expired());
}

TEST_F(MFEncoderTest, SoftwareTransformStreamDecodesBackToTheInput) {
    for (bool full : {false, true}) {
        SCOPED_TRACE(full);
        Ivra_MFSWEncoder e;
        ASSERT_TRUE(e.FindEncoder());  // the real transform over libx264
        if (full) e.SetColorRange(kColorRangeFull);
        ASSERT_TRUE(e.Configure(kW, kH, 4000000, 100));
        Decoder dec;
        double worst = 99;
        int pictures = 0;
        for (int i = 0; i < 30; ++i) {
            const std::vector<uint8_t> planes = MovingNv12(kW, kH, i);
            std::vector<uint8_t> au;
            Texture2DPtr t = MakeNv12(kW, kH, planes);
            ASSERT_TRUE(e.Encode(t, [&](const uint8_t* d, uint64_t n) { au.insert(au.end(), d, d + n); }, 5000)) << i;
            ASSERT_FALSE(au.empty()) << i;  // one access unit per frame
            const std::vector<uint8_t> luma = dec.Decode(au, kW, kH);
            if (luma.empty()) continue;
            ++pictures;
            worst = std::min(worst, Psnr(luma.data(), planes.data(), static_cast<size_t>(kW) * kH));
        }
        EXPECT_EQ(pictures, 30);
        EXPECT_GE(worst, 30.0);
    }
}

TEST_F(MFEncoderTest, CreateEncoderMakesTheSoftwareEncoderAndTheHardwareOneFailsOverHere) {
    // A machine whose capture runs on an Intel adapter that the profile describes (no render node of it).
    UseProfile("[adapter0]\ndescription = Intel(R) UHD Graphics 770\nvendor = 0x8086\nluid = 0:0x00D00210\n");
    MakeDevice();
    ASSERT_EQ(DeviceLuid(), (Luid{0x00D00210u, 0}));
    auto sw = CreateEncoder(EncoderType::MFSoftware, m_device, m_context);
    ASSERT_NE(sw, nullptr);
    EXPECT_EQ(sw->GetName(), "MFSoftware");
    EXPECT_EQ(sw->GetEncoderKind(), EncoderKind::MediaFoundation);
    EXPECT_TRUE(sw->Configure(kW, kH, 4000000, 100));
    // No hardware transform is on that adapter: the hardware encoder fails over.
    mf::EncodeTestAccess::SetRealEncoderTransformsHidden(true);
    EXPECT_EQ(CreateEncoder(EncoderType::MFHardware, m_device, m_context), nullptr);
    // A hardware transform on the device's adapter is taken.
    mf::EncoderTransformScript s = Script(true);
    s.async = true;
    s.adapterLuid = DeviceLuid();
    s.vendorId = L"VEN_1234";
    mf::EncodeTestAccess::SetExtraEncoderTransforms({s});
    auto hw = CreateEncoder(EncoderType::MFHardware, m_device, m_context);
    ASSERT_NE(hw, nullptr);
    EXPECT_EQ(hw->GetName(), "MFHardware_VEN_1234");
}

TEST_F(MFEncoderTest, HardwareTransformOverVaapiEncodesWhereARenderNodeOffersH264) {
    const auto nodes = mf::FindVaapiH264EncodeNodes();
    if (nodes.empty()) GTEST_SKIP() << "no VA-API render node offers H.264 encoding on this machine";
    // The machine as it is: the node's device is one of the adapters, with the node's adapter id.
    FactoryPtr factory;
    ASSERT_EQ(CreateFactory(&factory), S_OK);
    AdapterPtr adapter, found;
    for (uint32_t i = 0; factory->EnumAdapters1(i, &adapter) != DXGI_ERROR_NOT_FOUND; ++i)
        if (adapter && adapter->Desc().AdapterLuid == nodes[0].luid) found = adapter;
    ASSERT_NE(found, nullptr) << "no adapter has the render node's adapter id";
    DevicePtr device;
    DeviceContextPtr context;
    ASSERT_EQ(CreateDevice(found, &device, &context), S_OK);
    DxgiDevicePtr dxgi;
    ASSERT_EQ(device->QueryDxgiDevice(&dxgi), S_OK);
    Ivra_MFHWEncoder e(dxgi);
    ASSERT_TRUE(e.FindEncoder());
    char vendor[32];
    std::snprintf(vendor, sizeof vendor, "MFHardware_VEN_%04X", nodes[0].vendorId);
    EXPECT_EQ(e.GetName(), vendor);
    ASSERT_TRUE(e.Configure(kW, kH, 4000000, 100));
    Decoder dec;
    int pictures = 0;
    for (int i = 0; i < 10; ++i) {
        const std::vector<uint8_t> planes = MovingNv12(kW, kH, i);
        std::vector<uint8_t> au;
        ASSERT_TRUE(e.Encode(MakeNv12(kW, kH, planes), [&](const uint8_t* d, uint64_t n) { au.insert(au.end(), d, d + n); },
                             5000));
        const std::vector<uint8_t> luma = dec.Decode(au, kW, kH);
        if (luma.empty()) continue;
        ++pictures;
        EXPECT_GE(Psnr(luma.data(), planes.data(), static_cast<size_t>(kW) * kH), 30.0);
    }
    EXPECT_GT(pictures, 0);
}

}  // namespace
