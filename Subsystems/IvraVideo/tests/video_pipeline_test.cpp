// The video pipeline: states, fail-over and blacklist with failing encoders, key frames, bit rate,
// packets byte for byte, the Annex B normaliser, the ring, fan-out and instance removal, statistics.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "Subsystems/IvraVideo/Ivra_EncoderPolicy.h"
#include "Subsystems/IvraVideo/Ivra_RGBToNV12.h"
#include "Subsystems/IvraVideo/Ivra_VideoPipeline.h"
#include "Subsystems/IvraVideo/tests/video_ports_support.h"
#include "Subsystems/IvraVideo/tests/video_test_access.h"
#include "Subsystems/IvraVideo/tests/video_test_support.h"

namespace {

using namespace ivra_video_test;
using Ivra::Video::Encoder::EncodedDataCallback;
using Ivra::Video::Encoder::Ivra_VideoEncoder;
using E = EncoderType;

const char* kNvidiaWithNvenc =
    "[adapter0]\ndescription=NVIDIA GeForce RTX 3060\nvendor=0x10DE\ndevice=0x2504\nluid=0:0x100\n"
    "[runtimes]\nnvEncodeAPI64.dll=present\n";

// What a fake encoder does; shared with the test through the factory.
struct FakeScript {
    bool configureOk = true;
    bool encodeOk = true;
    EncoderKind kind = EncoderKind::NVencH264;
    std::vector<uint8_t> output = {0, 0, 0, 1, 0x65, 0xAA};
    int created = 0;
    int configures = 0;
    int keyFrames = 0;
    int encodes = 0;
};

class FakeEncoder : public Ivra_VideoEncoder {
public:
    explicit FakeEncoder(FakeScript* s) : m_s(s) { ++m_s->created; }
    bool Configure(int32_t w, int32_t h, int32_t bitRate, uint32_t quality) override {
        ++m_s->configures;
        if (!m_s->configureOk) return false;
        m_width = w;
        m_height = h;
        m_bitRate = bitRate;
        m_quality = quality;
        m_ready = true;
        return true;
    }
    bool Encode(const Platform::gfx::Texture2DPtr&, const EncodedDataCallback& out, uint32_t) override {
        ++m_s->encodes;
        if (!m_s->encodeOk) return false;
        out(m_s->output.data(), m_s->output.size());
        return true;
    }
    void ForceKeyFrame() override { ++m_s->keyFrames; }
    std::string GetName() override { return "fake"; }
    EncoderKind GetEncoderKind() override { return m_s->kind; }
    Platform::gfx::TextureFormat GetInputFormat() override { return Platform::gfx::TextureFormat::NV12; }
    bool IsInitialized() override { return m_ready; }

private:
    FakeScript* m_s;
    bool m_ready = false;
};

// A recording session: what the pipeline delivers to it; a delivery after its removal fails the test.
struct FakeInstance : RecordingVideoSession {
    int32_t sendDirectFrame(uint8_t* p, int32_t n) override {
        EXPECT_FALSE(removed.load());
        return RecordingVideoSession::sendDirectFrame(p, n);
    }
    void sendVideoData(const uint8_t* d, int32_t n, VideoCodec c, uint64_t ms, int32_t w, int32_t h) override {
        EXPECT_FALSE(removed.load());
        RecordingVideoSession::sendVideoData(d, n, c, ms, w, h);
    }
};

class PipelineTest : public VideoFixture {
protected:
    void SetUp() override {
        VideoFixture::SetUp();
        Ivra_VideoPipelineTestAccess::ResetProcessState();
        SetMaxEncodeFailuresUntilBlacklist(-1);
        UseHWEncoding = true;
        UseHEVCEncoding = false;
        for (E t : {E::NVencAVC, E::NVencHEVC, E::MFSoftware})
            RegisterEncoderBackend(t, [this, t](const EncoderBackendArgs&) -> std::unique_ptr<Ivra_VideoEncoder> {
                return std::make_unique<FakeEncoder>(&m_scripts[t]);
            });
        m_counter = 1000000000000LL;
        Ivra::Video::Ivra_PipelineClocks clocks;
        clocks.performanceCounter = [this] { return m_counter.load(); };
        clocks.performanceFrequency = 1000;
        clocks.timeMs = [this] { return m_timeMs.load(); };
        clocks.monotonicMs = [this] { return m_monotonic.load(); };
        Ivra_VideoPipelineTestAccess::SetClocks(clocks);
    }
    void TearDown() override {
        for (E t : {E::NVencAVC, E::NVencHEVC, E::MFSoftware}) RegisterEncoderBackend(t, nullptr);
        Ivra_VideoPipelineTestAccess::SetClocks({});
        SetMaxEncodeFailuresUntilBlacklist(-1);
        VideoFixture::TearDown();
    }
    // A pipeline configured for w x h with one converted frame.
    std::unique_ptr<Ivra_VideoPipeline> Ready(FakeInstance* main, int w = 64, int h = 48) {
        if (m_onVideoData) main->onVideoData = m_onVideoData;
        auto p = std::make_unique<Ivra_VideoPipeline>(m_program, main);
        EXPECT_EQ(p->Configure(m_device, m_context, w, h, 0, 0), 2);
        auto src = MakeTexture(static_cast<uint32_t>(w), static_cast<uint32_t>(h),
                               Platform::gfx::TextureFormat::B8G8R8A8_UNORM, BIND_SHADER_RESOURCE);
        EXPECT_TRUE(p->ConvertFrame(src, nullptr));
        return p;
    }
    // Events, messages and settings go here; its mirrored flag is the display topology's.
    RecordingVideoProgram m_program;
    std::vector<std::wstring>& m_events = m_program.events;
    std::map<std::string, std::string>& m_settings = m_program.settings;
    // What every session made ready by Ready() does with an output, besides recording it.
    std::function<void(const uint8_t*, int32_t, VideoCodec, uint64_t)> m_onVideoData;
    std::map<E, FakeScript> m_scripts;
    std::atomic<int64_t> m_counter{0};
    std::atomic<uint64_t> m_timeMs{5000};
    std::atomic<int64_t> m_monotonic{100000};
};

TEST_F(PipelineTest, StatesSizesAndTheDefaultEncoder) {
    MakeDevice();
    Ivra_VideoPipeline p(m_program, nullptr);
    EXPECT_EQ(p.GetState(), 0);
    EXPECT_FALSE(p.EncodeFrame(1));  // nothing converted yet
    EXPECT_EQ(p.Configure(m_device, m_context, 0, 48, 0, 0), 0);
    EXPECT_EQ(p.Configure(nullptr, m_context, 64, 48, 0, 0), 0);
    EXPECT_EQ(p.Configure(m_device, m_context, 1366, 767, 0, 0), 2);
    int32_t w = 0, h = 0;
    EXPECT_TRUE(p.GetEncodedSize(&w, &h));
    EXPECT_EQ(std::make_pair(w, h), std::make_pair(1366, 768));
    EXPECT_EQ(p.GetCurrentEncoderType(), E::X264);
    EXPECT_EQ(p.GetEncoderName(), L"x264");
    EXPECT_EQ(m_settings["IvraLastEncoder"], "x264");
    EXPECT_EQ(p.GetKeyFramesDue(), 3);
    // A new device rebuilds everything on it.
    Platform::gfx::DevicePtr d2;
    Platform::gfx::DeviceContextPtr c2;
    ASSERT_EQ(Platform::gfx::CreateDevice(nullptr, &d2, &c2), S_OK);
    EXPECT_EQ(p.Configure(d2, c2, 64, 48, 0, 0), 2);
    Texture2DDesc td;
    td.Width = 64;
    td.Height = 48;
    td.Format = TextureFormat::B8G8R8A8_UNORM;
    td.BindFlags = BIND_SHADER_RESOURCE;
    Texture2DPtr src;
    ASSERT_EQ(d2->CreateTexture2D(td, nullptr, &src), S_OK);
    EXPECT_TRUE(p.ConvertFrame(src, nullptr));
    EXPECT_TRUE(p.EncodeFrame(1));
    p.Reset();
    EXPECT_EQ(p.GetState(), 0);
    EXPECT_FALSE(p.GetEncodedSize(&w, &h));
}

// Converting only the area that changed leaves the kept NV12 frame exactly as a whole conversion of the
// changed picture makes it (odd bounds widen to whole row pairs and column steps); no change writes
// nothing; a source the frame does not hold is converted whole.
TEST_F(PipelineTest, AChangedAreaConvertsToTheBytesOfAWholeConversion) {
    UseProfile(kNvidiaWithNvenc);
    MakeDevice();
    static constexpr int kW = 150, kH = 48;
    auto paint = [](const Texture2DPtr& t, Rect r, uint32_t seed) {
        r = Rect{std::max(r.left, 0), std::max(r.top, 0), std::min(r.right, kW), std::min(r.bottom, kH)};
        for (int y = r.top; y < r.bottom; ++y) {
            uint8_t* row = t->Bits() + static_cast<size_t>(y) * t->RowPitch();
            for (int x = r.left * 4; x < r.right * 4; ++x) row[x] = static_cast<uint8_t>((x * 7 + y * 13) ^ seed);
        }
    };
    auto planes = [](const Texture2DPtr& t) {
        std::vector<uint8_t> bytes;
        for (int y = 0; y < kH + kH / 2; ++y) {
            const uint8_t* row = t->Bits() + static_cast<size_t>(y) * t->RowPitch();
            bytes.insert(bytes.end(), row, row + kW);
        }
        return bytes;
    };
    FakeInstance main, reference;
    auto p = Ready(&main, kW, kH);
    auto whole = Ready(&reference, kW, kH);
    auto src = MakeTexture(kW, kH, TextureFormat::B8G8R8A8_UNORM, BIND_SHADER_RESOURCE);
    paint(src, Rect{0, 0, kW, kH}, 0x11);
    ASSERT_TRUE(p->ConvertFrame(src, nullptr));

    const Rect cases[] = {{33, 9, 70, 21},  {0, 0, 1, 1},     {140, 46, 150, 48}, {149, 47, 150, 48},
                          {0, 0, kW, kH},   {-5, -5, 3, 3},   {100, 40, 999, 99}, {31, 0, 33, kH},
                          {64, 11, 96, 12}, {0, 20, kW, 30}};
    uint32_t seed = 0x20;
    for (const Rect& c : cases) {
        SCOPED_TRACE(testing::Message() << c.left << "," << c.top << " .. " << c.right << "," << c.bottom);
        paint(src, c, seed++);
        ASSERT_TRUE(p->ConvertFrameChanged(src, c));
        ASSERT_TRUE(whole->ConvertFrame(src, nullptr));
        EXPECT_EQ(planes(p->GetTargetTexture()), planes(whole->GetTargetTexture()));
    }
    // A change that was not reported: an empty area writes nothing.
    const std::vector<uint8_t> before = planes(p->GetTargetTexture());
    paint(src, Rect{10, 10, 90, 20}, 0x77);
    ASSERT_TRUE(p->ConvertFrameChanged(src, Rect{12, 12, 80, 12}));
    EXPECT_EQ(planes(p->GetTargetTexture()), before);
    // Another source: converted whole whatever the area says.
    auto other = MakeTexture(kW, kH, TextureFormat::B8G8R8A8_UNORM, BIND_SHADER_RESOURCE);
    paint(other, Rect{0, 0, kW, kH}, 0x5A);
    ASSERT_TRUE(p->ConvertFrameChanged(other, Rect{}));
    ASSERT_TRUE(whole->ConvertFrame(other, nullptr));
    EXPECT_EQ(planes(p->GetTargetTexture()), planes(whole->GetTargetTexture()));
    EXPECT_TRUE(p->EncodeFrame(1));
}

TEST_F(PipelineTest, FailingEncodeIsReportedCountedAndBlacklistedThenTheNextTypeIsUsed) {
    UseProfile(kNvidiaWithNvenc);
    MakeDevice();
    SetMaxEncodeFailuresUntilBlacklist(3);
    FakeInstance main;
    auto p = Ready(&main);
    ASSERT_EQ(p->GetCurrentEncoderType(), E::NVencAVC);
    m_scripts[E::NVencAVC].encodeOk = false;
    for (int i = 1; i <= 3; ++i) {
        m_monotonic += 61000;  // every failure line is due
        EXPECT_FALSE(p->EncodeFrame(10)) << i;  // a failed encode is a failure for the caller
        EXPECT_EQ(p->GetFailureCount(E::NVencAVC), static_cast<uint32_t>(i));
    }
    EXPECT_EQ(p->GetFailedEncodeCount(), 3u);
    // The next frame rebuilds the pipeline: NVENC AVC is skipped, x264 takes over and encodes.
    EXPECT_TRUE(p->EncodeFrame(11));
    EXPECT_EQ(p->GetCurrentEncoderType(), E::X264);
    EXPECT_EQ(std::count(m_events.begin(), m_events.end(), L"Encoder NVidia NVENC AVC - Failure encoding frame"), 1);
    EXPECT_EQ(std::count(m_events.begin(), m_events.end(), L"Encoder NVidia NVENC AVC - Blacklisted"), 1);
    EXPECT_EQ(main.frames.load(), 1);
}

TEST_F(PipelineTest, FailureCountsSaturateAndASuccessClearsThem) {
    UseProfile(kNvidiaWithNvenc);
    MakeDevice();
    FakeInstance main;
    auto p = Ready(&main);
    m_scripts[E::NVencAVC].encodeOk = false;
    for (int i = 0; i < 300; ++i) p->EncodeFrame(1);
    EXPECT_EQ(p->GetFailureCount(E::NVencAVC), 300u);  // no wrap at 255
    m_scripts[E::NVencAVC].encodeOk = true;
    EXPECT_TRUE(p->EncodeFrame(1));
    EXPECT_EQ(p->GetFailureCount(E::NVencAVC), 0u);
}

TEST_F(PipelineTest, EncoderOrderWalkTable) {
    struct Case {
        const char* force;
        bool nvencConfigures;
        E expected;
    } cases[] = {
        {nullptr, true, E::NVencAVC},
        {nullptr, false, E::X264},  // a refused configuration goes on with the next type
        {"3", true, E::NVencAVC},   // the legacy type forced first is skipped, not the end of the walk
        {"2", true, E::MFSoftware}, // a forced back-end comes first
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.force ? c.force : "none");
        UseProfile(kNvidiaWithNvenc);
        MakeDevice();
        if (c.force) ::setenv("IVRA_FORCE_ENCODER", c.force, 1); else ::unsetenv("IVRA_FORCE_ENCODER");
        m_scripts.clear();
        m_scripts[E::NVencAVC].configureOk = c.nvencConfigures;
        Ivra_VideoPipeline p(m_program, nullptr);
        EXPECT_EQ(p.Configure(m_device, m_context, 64, 48, 0, 0), 2);
        EXPECT_EQ(p.GetCurrentEncoderType(), c.expected);
    }
    ::unsetenv("IVRA_FORCE_ENCODER");
}

// The pipeline asks its program port what the encoder policy needs: the main session's description and the
// remote flag; the adapter it chose is stored through the same port. A program with no source of its own
// answers the defaults (nothing known of the session, every flag at its default).
TEST_F(PipelineTest, TheEncoderPolicyIsAskedThroughTheProgramPort) {
    struct PolicyProgram : RecordingVideoProgram {
        EncoderPolicyInstanceInfo info;
        bool flag = true;
        std::vector<IvraInstance*> described;
        std::vector<std::string> flags;
        EncoderPolicyInstanceInfo describeInstance(IvraInstance* instance) override {
            described.push_back(instance);
            return info;
        }
        bool getBoolFeatureFlag(const char* name, bool) override {
            flags.push_back(name);
            return flag;
        }
    };
    struct Case {
        const char* name;
        bool canDecodeH264, hevcPeer, flag;
        E expected;
        int32_t maxDimension;
    } cases[] = {
        {"hevc viewer, flag on", true, true, true, E::NVencHEVC, 8192},
        {"hevc viewer, flag off", true, true, false, E::NVencAVC, 3840},
        {"peer without hevc", true, false, true, E::NVencAVC, 8192},
        {"device without h264", false, true, true, E::JPEG, 8192},
    };
    UseHEVCEncoding = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UseProfile(kNvidiaWithNvenc);
        MakeDevice();
        m_scripts.clear();
        PolicyProgram program;
        program.info.activeWithDisplay = true;
        program.info.canDecodeH264 = c.canDecodeH264;
        if (c.hevcPeer) program.info.peerFeatures = {{kIvraFeatureHEVCAnnexBSupport, 1}};
        program.flag = c.flag;
        FakeInstance main;
        Ivra_VideoPipeline p(program, &main);
        EXPECT_EQ(p.Configure(m_device, m_context, 64, 48, 0, 0), 2);
        EXPECT_EQ(p.GetCurrentEncoderType(), c.expected);
        EXPECT_EQ(program.described, std::vector<IvraInstance*>{main.instance()});
        if (c.canDecodeH264) {
            EXPECT_EQ(program.settings["IvraAdapterDesc"], "NVIDIA GeForce RTX 3060");
            if (c.hevcPeer) {
                EXPECT_EQ(program.flags, std::vector<std::string>{"pc-hevc-encode-enabled"});
            }
        } else {
            EXPECT_EQ(program.settings.count("IvraAdapterDesc"), 0u);  // JPEG alone: nothing else is read
        }
        EXPECT_EQ(GetMaxEncodeDimension(program), c.maxDimension);
    }
    // The defaults: an unknown session, the flag at its default.
    UseProfile(kNvidiaWithNvenc);
    MakeDevice();
    FakeInstance main;
    Ivra_VideoPipeline p(m_program, &main);
    EXPECT_EQ(p.Configure(m_device, m_context, 64, 48, 0, 0), 2);
    EXPECT_EQ(p.GetCurrentEncoderType(), E::NVencAVC);  // no HEVC announced
    EXPECT_EQ(m_settings["IvraAdapterDesc"], "NVIDIA GeForce RTX 3060");
    EXPECT_EQ(GetMaxEncodeDimension(m_program), 8192);
    UseHEVCEncoding = false;
    EXPECT_EQ(GetMaxEncodeDimension(m_program), 3840);
}

TEST_F(PipelineTest, ThreeForcedKeyFramesOneSecondApartAcrossConfigurations) {
    UseProfile(kNvidiaWithNvenc);
    MakeDevice();
    FakeInstance main;
    auto p = Ready(&main);
    FakeScript& s = m_scripts[E::NVencAVC];
    // Three configurations within one second.
    p->Configure(m_device, m_context, 64, 48, 0, 0);
    p->Configure(m_device, m_context, 64, 48, 0, 0);
    EXPECT_TRUE(p->EncodeFrame(1));
    EXPECT_EQ(s.keyFrames, 1);
    m_counter += 500;  // half a second
    p->Configure(m_device, m_context, 64, 48, 0, 0);
    EXPECT_TRUE(p->EncodeFrame(2));
    EXPECT_EQ(s.keyFrames, 1);  // one second from the last forced one has not passed
    for (int expected : {2, 3, 4}) {
        m_counter += 1000;
        EXPECT_TRUE(p->EncodeFrame(3));
        EXPECT_EQ(s.keyFrames, expected);
    }
    m_counter += 1000;
    EXPECT_TRUE(p->EncodeFrame(4));
    EXPECT_EQ(s.keyFrames, 4);  // three after the last configuration, then no more
}

TEST_F(PipelineTest, BitRateChangeReconfiguresTheEncoderOnlyAndARefusalRebuilds) {
    UseProfile(kNvidiaWithNvenc);
    MakeDevice();
    FakeInstance main;
    auto p = Ready(&main);
    FakeScript& s = m_scripts[E::NVencAVC];
    ASSERT_EQ(s.created, 1);
    p->SetBitRate(4000000);
    EXPECT_TRUE(p->EncodeFrame(1));
    EXPECT_EQ(s.created, 1);
    EXPECT_EQ(Ivra_VideoPipelineTestAccess::Encoder(*p)->GetBitRate(), 4000000);
    s.configureOk = false;
    p->SetBitRate(2000000);
    // Refused: the whole pipeline is rebuilt on this frame, NVENC refuses again, x264 takes over.
    EXPECT_TRUE(p->EncodeFrame(2));
    EXPECT_EQ(s.created, 2);
    EXPECT_EQ(p->GetCurrentEncoderType(), E::X264);
    // Quality: stored at most 100, rebuilds at the next frame.
    p->SetQuality(250);
    EXPECT_TRUE(p->EncodeFrame(3));
    EXPECT_EQ(Ivra_VideoPipelineTestAccess::Encoder(*p)->GetQuality(), 100u);
}

TEST_F(PipelineTest, DirectModePacketsByteForByte) {
    UseProfile(kNvidiaWithNvenc);
    MakeDevice();
    FakeInstance main;
    main.direct = true;
    main.rdp = false;
    FakeScript& s = m_scripts[E::NVencAVC];
    s.output = {0, 0, 0, 1, 0x65, 0x11, 0x22};
    auto p = Ready(&main, 64, 48);
    ASSERT_TRUE(p->EncodeFrame(1));
    ASSERT_EQ(main.packets.size(), 1u);
    const std::vector<uint8_t> expected200 = {
        0, 0, 0, 1, 0, 0, 0, 200, 0, 0, 0, 0, 0, 0, 0, 39,  // header: version, type, frame 0, 32 + 7
        0, 0, 0, 0, 0, 0, 0, 64, 0, 0, 0, 48, 0, 0, 0, 0,   // codec H.264, width, height, 0
        0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0, 0,     // length, flags
        0, 0, 0, 1, 0x65, 0x11, 0x22};
    EXPECT_EQ(main.packets[0], expected200);
    ASSERT_TRUE(p->EncodeFrame(2));
    EXPECT_EQ(main.packets[1][11], 1);  // the frame number counts outputs

    // JPEG output of 100,000 bytes for a mirrored display.
    m_program.mirrored = true;
    s.kind = EncoderKind::JPEG;
    s.output.assign(100000, 0x5A);
    p->RequestReconfigure();
    ASSERT_TRUE(p->EncodeFrame(3));
    const std::vector<uint8_t>& j = main.packets.back();
    ASSERT_EQ(j.size(), 100072u);
    const std::vector<uint8_t> header116 = {0, 0, 0, 1, 0, 0, 0, 116, 0, 0, 0, 0, 0, 0x01, 0x86, 0xD8};  // 100,056
    EXPECT_EQ(std::vector<uint8_t>(j.begin(), j.begin() + 16), header116);
    double d1, d2;
    std::memcpy(&d1, j.data() + 16, 8);
    std::memcpy(&d2, j.data() + 24, 8);
    EXPECT_EQ(d1, 4096.0);
    EXPECT_EQ(d2, 4096.0);
    EXPECT_EQ(std::vector<uint8_t>(j.begin() + 32, j.begin() + 56), std::vector<uint8_t>(24, 0));
    EXPECT_EQ(std::vector<uint8_t>(j.begin() + 56, j.begin() + 72),
              (std::vector<uint8_t>{0xA0, 0x86, 0x01, 0, 0, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(j[72], 0x5A);
}

TEST_F(PipelineTest, AnnexBNormaliserKeepsEveryParameterSet) {
    struct Case {
        std::vector<uint8_t> in;
        int64_t start;
        std::vector<uint8_t> out;  // from the start on
    } cases[] = {
        // AUD, SPS, PPS, IDR: from the SPS, header bytes rewritten.
        {{0, 0, 0, 1, 0x09, 0xF0, 0, 0, 0, 1, 0x27, 0xAA, 0, 0, 0, 1, 0x28, 0xBB, 0, 0, 0, 1, 0x65, 0xCC}, 6,
         {0, 0, 0, 1, 0x67, 0xAA, 0, 0, 0, 1, 0x68, 0xBB, 0, 0, 0, 1, 0x65, 0xCC}},
        // PPS and a slice: the PPS goes out too.
        {{0, 0, 0, 1, 0x08, 0xBB, 0, 0, 0, 1, 0x41, 0xCC}, 0, {0, 0, 0, 1, 0x68, 0xBB, 0, 0, 0, 1, 0x41, 0xCC}},
        // A slice alone.
        {{0, 0, 0, 1, 0x41, 0xCC}, 0, {0, 0, 0, 1, 0x41, 0xCC}},
        // No start code, or too short: nothing.
        {{1, 2, 3, 4, 5}, -1, {}},
        {{0, 0, 1}, -1, {}},
        // Leading garbage before the first unit is skipped.
        {{7, 7, 0, 0, 0, 1, 0x65, 1}, 2, {0, 0, 0, 1, 0x65, 1}},
    };
    for (auto& c : cases) {
        std::vector<uint8_t> d = c.in;
        const int64_t s = Ivra_VideoPipeline::NormaliseAnnexB(d.data(), d.size());
        EXPECT_EQ(s, c.start);
        if (s >= 0) {
            EXPECT_EQ(std::vector<uint8_t>(d.begin() + s, d.end()), c.out);
        }
    }
}

TEST_F(PipelineTest, OutputRingWrapsAndRefusesTooLargePackets) {
    Ivra_VideoPipeline p(m_program, nullptr);
    uint8_t* a = p.AllocateOutputPacket(5000000);
    uint8_t* b = p.AllocateOutputPacket(3000000);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(b, a + 5000000);
    uint8_t* c = p.AllocateOutputPacket(1000000);  // does not fit behind: back to the start
    EXPECT_EQ(c, a);
    EXPECT_EQ(p.AllocateOutputPacket(Ivra::Video::kOutputRingBytes + 1), nullptr);
    EXPECT_EQ(p.AllocateOutputPacket(Ivra::Video::kOutputRingBytes), a);
}

TEST_F(PipelineTest, FanOutPausedInstancesAndRemoval) {
    UseProfile(kNvidiaWithNvenc);
    MakeDevice();
    FakeInstance main, x1, x2, inactive;
    inactive.active = false;
    auto p = Ready(&main);
    p->AddSession(x1);
    p->AddSession(x2);
    p->AddSession(inactive);
    x2.paused = true;
    ASSERT_TRUE(p->EncodeFrame(1));
    EXPECT_EQ(main.frames.load(), 1);
    EXPECT_EQ(x1.frames.load(), 1);
    EXPECT_EQ(x2.frames.load(), 0);  // paused: nothing, and counted as sent
    EXPECT_EQ(inactive.frames.load(), 0);
    EXPECT_EQ(main.codecs.back(), VideoCodec::H264);
    // Each frame carries the encoded picture's size (Ready's 64 x 48).
    ASSERT_FALSE(main.sizes.empty());
    EXPECT_EQ(main.sizes.back(), std::make_pair(int32_t(64), int32_t(48)));
    p->SetCursorHidden(1);
    EXPECT_EQ(main.hidden, 1);
    EXPECT_EQ(x1.hidden, 1);

    p->RemoveSession(x1);
    ASSERT_TRUE(p->EncodeFrame(2));
    EXPECT_EQ(x1.frames.load(), 1);
    EXPECT_EQ(main.frames.load(), 2);
    // Removing the main instance makes the lowest extra one the main one.
    p->RemoveSession(main);
    FakeInstance* lowest = std::min(&x2, &inactive);
    EXPECT_EQ(p->GetMainSession(), lowest);
    EXPECT_EQ(p->GetMainInstance(), lowest->instance());
    p->RemoveSession(x2);
    p->RemoveSession(inactive);
    EXPECT_EQ(p->GetMainInstance(), nullptr);
    EXPECT_TRUE(p->EncodeFrame(3));  // nobody left: nothing sent, no crash
}

TEST_F(PipelineTest, InstanceRemovedWhileFramesAreSentIsNeverUsedAfterwards) {
    UseProfile(kNvidiaWithNvenc);
    MakeDevice();
    FakeInstance main;
    auto p = Ready(&main);
    std::atomic<bool> stop{false};
    std::thread encoder([&] {
        while (!stop.load()) p->EncodeFrame(1);
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (int round = 0; (round < 200 || main.frames.load() < 50) && std::chrono::steady_clock::now() < deadline;
         ++round) {
        auto extra = std::make_unique<FakeInstance>();
        p->AddSession(*extra);
        std::this_thread::yield();
        p->RemoveSession(*extra);
        extra->removed = true;  // the session fails the test when a removed one is still called
    }
    stop = true;
    encoder.join();
    EXPECT_GT(main.frames.load(), 0);
}

TEST_F(PipelineTest, StatisticsFromEncodeTimes) {
    UseProfile(kNvidiaWithNvenc);
    MakeDevice();
    FakeInstance main;
    auto p = Ready(&main);
    EXPECT_EQ(p->GetAverageEncodeTime(), 0);
    EXPECT_EQ(p->GetEncodeTimeDeviation(), 0.0);
    // Encode times 2 and 4 ms: average 3, deviation 1, maximum 4; a clock going backwards counts 0.
    for (uint64_t t : {2u, 4u}) {
        const uint64_t start = m_timeMs.load();
        EXPECT_TRUE(p->OnEncodedData(reinterpret_cast<const uint8_t*>("\0\0\0\1\x65"), 5, 0, start - t, EncoderKind::X264));
    }
    EXPECT_EQ(p->GetAverageEncodeTime(), 3);
    EXPECT_DOUBLE_EQ(p->GetEncodeTimeDeviation(), 1.0);
    EXPECT_EQ(p->GetMaxEncodeTime(), 4u);
    p->OnEncodedData(reinterpret_cast<const uint8_t*>("\0\0\0\1\x65"), 5, 0, m_timeMs.load() + 100, EncoderKind::X264);
    EXPECT_EQ(p->GetMaxEncodeTime(), 4u);
    // Rates: 125,000 bytes in a second is 1 Mbit/s.
    m_timeMs += 1000;
    std::vector<uint8_t> big(125000 - 10, 0);
    p->SendEncodedFrame(big.data(), big.size(), 0);
    EXPECT_NEAR(p->GetCurrentMbps(), 1.0, 0.01);
    p->Reset();
    int32_t avg;
    uint64_t mx;
    double dev;
    Ivra_VideoPipeline::GetLastPublishedStatistics(&avg, &mx, &dev);
    EXPECT_EQ(mx, 4u);
}

TEST_F(PipelineTest, ColourProcessorFailurePostsOneMessagePerProcess) {
    UseProfile("[video]\nprocessor=0\n");
    MakeDevice();
    Ivra_VideoPipeline a(m_program, nullptr), b(m_program, nullptr);
    const int32_t sa = a.Configure(m_device, m_context, 64, 48, 0, 0);
    const int32_t sb = b.Configure(m_device, m_context, 64, 48, 0, 0);
    EXPECT_EQ(sa, 0);
    EXPECT_EQ(sb, 0);
    EXPECT_EQ(m_program.messages.size(), 1u);
    EXPECT_EQ(std::count(m_events.begin(), m_events.end(), L"Encoder UNDEFINED - Color Space Processor Initialization Failure"), 1);
}

// An encoder that keeps up to `depth` frames and delivers them later, in order, on a thread of its own,
// as the NVENC back-end does; its destructor waits for that thread, which finishes the frame it holds.
class ThreadedEncoder : public Ivra_VideoEncoder {
public:
    explicit ThreadedEncoder(uint32_t depth) : m_depth(depth), m_thread([this] { Run(); }) {}
    ~ThreadedEncoder() override {
        {
            std::lock_guard<std::mutex> l(m_lock);
            m_stop = true;
        }
        m_wake.notify_all();
        m_thread.join();
    }
    bool Configure(int32_t w, int32_t h, int32_t bitRate, uint32_t quality) override {
        m_width = w;
        m_height = h;
        m_bitRate = bitRate;
        m_quality = quality;
        return true;
    }
    bool Encode(const Platform::gfx::Texture2DPtr&, const EncodedDataCallback& out, uint32_t) override {
        std::lock_guard<std::mutex> l(m_lock);
        if (m_queue.size() >= m_depth) return false;
        m_queue.emplace_back(out, m_next++);
        m_wake.notify_all();
        return true;
    }
    void ForceKeyFrame() override {}
    std::string GetName() override { return "threaded"; }
    EncoderKind GetEncoderKind() override { return EncoderKind::NVencH264; }
    Platform::gfx::TextureFormat GetInputFormat() override { return Platform::gfx::TextureFormat::NV12; }
    bool IsInitialized() override { return m_width > 0; }
    uint32_t GetMaxFramesInFlight() override { return m_depth; }
    // Frames are held back until this many are waiting (0: delivered as they come).
    void HoldUntil(size_t waiting) { m_holdUntil = waiting; }

private:
    void Run() {
        std::unique_lock<std::mutex> l(m_lock);
        for (;;) {
            m_wake.wait_for(l, std::chrono::milliseconds(1),
                            [this] { return m_stop || (!m_queue.empty() && m_queue.size() >= m_holdUntil.load()); });
            if (m_queue.empty() || (!m_stop && m_queue.size() < m_holdUntil.load())) {
                if (m_stop) return;
                continue;
            }
            auto [callback, number] = std::move(m_queue.front());
            m_queue.pop_front();
            l.unlock();
            // Encoding takes a moment; a stop that comes meanwhile still gets this frame delivered.
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            const uint8_t unit[9] = {0, 0, 0, 1, 0x65, static_cast<uint8_t>(number >> 24),
                                     static_cast<uint8_t>(number >> 16), static_cast<uint8_t>(number >> 8),
                                     static_cast<uint8_t>(number)};
            callback(unit, sizeof(unit));
            l.lock();
            if (m_stop) return;
        }
    }
    const uint32_t m_depth;
    std::mutex m_lock;
    std::condition_variable m_wake;
    std::deque<std::pair<EncodedDataCallback, uint32_t>> m_queue;
    uint32_t m_next = 0;
    std::atomic<size_t> m_holdUntil{0};
    bool m_stop = false;
    std::thread m_thread;
};

class ThreadedPipelineTest : public PipelineTest {
protected:
    void SetUp() override {
        PipelineTest::SetUp();
        UseProfile(kNvidiaWithNvenc);
        MakeDevice();
        RegisterEncoderBackend(E::NVencAVC, [this](const EncoderBackendArgs&) -> std::unique_ptr<Ivra_VideoEncoder> {
            auto e = std::make_unique<ThreadedEncoder>(m_depth);
            e->HoldUntil(m_holdUntil);
            m_lastEncoder = e.get();
            return e;
        });
        // Each output's frame number and the capture time it was sent with.
        m_onVideoData = [this](const uint8_t* d, int32_t n, VideoCodec, uint64_t captureMs) {
            ASSERT_EQ(n, 9);
            const uint32_t number = (uint32_t{d[5]} << 24) | (uint32_t{d[6]} << 16) | (uint32_t{d[7]} << 8) | d[8];
            std::lock_guard<std::mutex> l(m_sentLock);
            m_sent.emplace_back(number, captureMs);
        };
    }
    // Waits until n outputs were sent (or 10 s passed).
    size_t WaitForSent(size_t n) {
        for (int i = 0; i < 10000; ++i) {
            {
                std::lock_guard<std::mutex> l(m_sentLock);
                if (m_sent.size() >= n) return m_sent.size();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        std::lock_guard<std::mutex> l(m_sentLock);
        return m_sent.size();
    }
    uint32_t m_depth = 12;
    size_t m_holdUntil = 0;
    ThreadedEncoder* m_lastEncoder = nullptr;
    std::mutex m_sentLock;
    std::vector<std::pair<uint32_t, uint64_t>> m_sent;
};

TEST_F(ThreadedPipelineTest, EveryOutputOfADeepEncoderGoesOutWithItsOwnCaptureTime) {
    // Twelve frames wait in the encoder before the first comes out, more than a small fixed ring holds.
    m_depth = 64;
    m_holdUntil = 12;
    FakeInstance main;
    auto p = Ready(&main);
    ASSERT_EQ(p->GetEncoderName(), L"threaded");
    std::vector<uint64_t> taken;
    for (uint64_t frame = 0; frame < 40; ++frame) {
        const uint64_t captureMs = 100000 + frame * 16;
        if (p->EncodeFrame(captureMs)) taken.push_back(captureMs);
    }
    ASSERT_EQ(taken.size(), 40u);
    m_lastEncoder->HoldUntil(0);  // the frames still held come out now
    ASSERT_EQ(WaitForSent(taken.size()), taken.size());
    std::lock_guard<std::mutex> l(m_sentLock);
    for (size_t i = 0; i < m_sent.size(); ++i) {
        EXPECT_EQ(m_sent[i].first, i);
        EXPECT_EQ(m_sent[i].second, taken[i]) << "output " << i << " went out with another frame's capture time";
    }
}

TEST_F(ThreadedPipelineTest, ReplacingOrDroppingAnEncoderThatDeliversOnItsOwnThreadNeverHangs) {
    // The encoder's thread is nearly always inside a delivery when the pipeline lets the encoder go: by
    // reconfiguration, by reset and by the pipeline's own end. A watchdog turns a hang into a failure.
    std::atomic<bool> done{false};
    std::thread watchdog([&] {
        for (int i = 0; i < 600 && !done.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (!done.load()) {
            ADD_FAILURE() << "the pipeline hung while releasing its encoder";
            std::abort();
        }
    });
    FakeInstance main;
    for (int round = 0; round < 60; ++round) {
        auto p = Ready(&main);
        for (int frame = 0; frame < 20; ++frame) {
            p->EncodeFrame(static_cast<uint64_t>(frame));
            if (frame == 7) p->Configure(m_device, m_context, 64, 48, 0, 0);
            if (frame == 13) {
                p->Reset();
                p->Configure(m_device, m_context, 64, 48, 0, 0);
                auto src = MakeTexture(64, 48, TextureFormat::B8G8R8A8_UNORM, BIND_SHADER_RESOURCE);
                p->ConvertFrame(src, nullptr);
            }
        }
        p.reset();  // with frames in flight
    }
    done = true;
    watchdog.join();
    EXPECT_GT(WaitForSent(1), 0u);
}

}  // namespace
