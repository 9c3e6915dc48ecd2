// The NVENC and AMF encoders against the test runtimes (tests/fakes), which the machine profile names by
// their absolute paths. A runtime is loaded only from a folder that only root can write, which a build
// folder in the temporary folder is not: the runtimes are copied into such a folder that the test makes
// itself (under /run, so it needs root). The test keeps its own handle on each runtime to read its
// counters and set its switches; the encoders load the same copy. The tests that need no runtime (the
// driver checks, the machine without runtimes) run wherever the tests run.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "../video_test_support.h"
#include "Platform/gfx/runtime.h"
#include "Subsystems/IvraVideo/Ivra_AMFEncoder.h"
#include "Subsystems/IvraVideo/Ivra_EncoderPolicy.h"
#include "Subsystems/IvraVideo/Ivra_NVidiaEncoder.h"
#include "Subsystems/IvraVideo/Ivra_VideoPipeline.h"
#include "Subsystems/IvraVideo/tests/encoder_test_access.h"
#include "Subsystems/IvraVideo/tests/video_ports_support.h"
#include "Subsystems/IvraVideo/tests/video_test_access.h"
#include "Subsystems/utility/Ivra_Log.h"

using namespace ivra_video_test;
using namespace Ivra::Video::Encoder;

namespace {

// The test runtimes copied into a folder of this process that only root can write; removed at exit.
struct SafeRuntimes {
    SafeRuntimes() {
        for (const char* base : {"/run", "/var/lib"}) {
            std::string templ = std::string(base) + "/ivra-test-runtimes-XXXXXX";
            if (!::mkdtemp(templ.data())) continue;
            folder = templ;
            break;
        }
        if (folder.empty()) {
            why = "no folder that only root can write could be made (the test runs without root)";
            return;
        }
        std::error_code ec;
        for (auto [from, to] : {std::pair{IVRA_FAKE_NVENC, &nvenc}, std::pair{IVRA_FAKE_AMF, &amf},
                                std::pair{IVRA_FAKE_CUDA, &cuda}}) {
            *to = folder + "/" + std::filesystem::path(from).filename().string();
            std::filesystem::copy_file(from, *to, ec);
            if (ec || !Platform::gfx::IsTrustedLibraryPath(*to)) {
                why = "the test runtimes could not be put where only root can write: " + *to;
                return;
            }
        }
        ok = true;
    }
    ~SafeRuntimes() {
        std::error_code ec;
        if (!folder.empty()) std::filesystem::remove_all(folder, ec);
    }
    bool ok = false;
    std::string why, folder, nvenc, amf, cuda;
};
SafeRuntimes& Runtimes() {
    static SafeRuntimes r;
    return r;
}

struct Fake {
    Fake(const std::string& path, const char* prefix) {
        if (path.empty()) return;
        handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) return;
        const std::string p(prefix);
        set = reinterpret_cast<void (*)(const char*, long)>(::dlsym(handle, (p + "_set").c_str()));
        get = reinterpret_cast<long (*)(const char*)>(::dlsym(handle, (p + "_get").c_str()));
        reset = reinterpret_cast<void (*)()>(::dlsym(handle, (p + "_reset").c_str()));
    }
    void* handle = nullptr;
    void (*set)(const char*, long) = nullptr;
    long (*get)(const char*) = nullptr;
    void (*reset)() = nullptr;
};

Fake& Nvenc() { static Fake f(Runtimes().nvenc, "ivra_fake_nvenc"); return f; }
Fake& Amf() { static Fake f(Runtimes().amf, "ivra_fake_amf"); return f; }
int CudaLive() {
    static void* h = ::dlopen(Runtimes().cuda.c_str(), RTLD_NOW | RTLD_LOCAL);
    static auto live = h ? reinterpret_cast<int (*)()>(::dlsym(h, "ivra_fake_cuda_live")) : nullptr;
    return live ? live() : -1;
}

// NAL unit types of an Annex B stream (H.264: 5 bits, HEVC: 6 bits after the start code's byte).
std::vector<int> NalTypes(const std::vector<uint8_t>& s, bool hevc) {
    std::vector<int> types;
    for (size_t i = 0; i + 3 < s.size(); ++i) {
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) types.push_back(hevc ? (s[i + 3] >> 1) & 0x3F : s[i + 3] & 0x1F);
    }
    return types;
}
bool Has(const std::vector<int>& v, int x) { return std::find(v.begin(), v.end(), x) != v.end(); }
bool IsIdr(const std::vector<uint8_t>& au, bool hevc) {
    const auto t = NalTypes(au, hevc);
    return hevc ? (Has(t, 19) || Has(t, 20)) && Has(t, 33) && Has(t, 34) : Has(t, 5) && Has(t, 7) && Has(t, 8);
}

// Decodes access units and counts the pictures of the expected size.
class Decoder {
public:
    explicit Decoder(bool hevc) {
        const AVCodec* codec = avcodec_find_decoder(hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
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
    int Decode(const std::vector<uint8_t>& au, int w, int h) {
        int pictures = 0;
        m_packet->data = const_cast<uint8_t*>(au.data());
        m_packet->size = static_cast<int>(au.size());
        if (avcodec_send_packet(m_ctx, m_packet) < 0) return -1;
        while (avcodec_receive_frame(m_ctx, m_frame) == 0) pictures += m_frame->width == w && m_frame->height == h;
        return pictures;
    }
    int Flush(int w, int h) {
        int pictures = 0;
        avcodec_send_packet(m_ctx, nullptr);
        while (avcodec_receive_frame(m_ctx, m_frame) == 0) pictures += m_frame->width == w && m_frame->height == h;
        return pictures;
    }

private:
    AVCodecContext* m_ctx = nullptr;
    AVPacket* m_packet = nullptr;
    AVFrame* m_frame = nullptr;
};

// What the finished-frame thread delivered, in order, with the tag of the picture's callback.
class Outputs {
public:
    EncodedDataCallback For(int tag) {
        return [this, tag](const uint8_t* d, uint64_t n) {
            std::lock_guard<std::mutex> guard(m_lock);
            m_units.emplace_back(d, d + n);
            m_tags.push_back(tag);
            m_changed.notify_all();
        };
    }
    bool WaitFor(size_t count, int ms = 10000) {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_changed.wait_for(lock, std::chrono::milliseconds(ms), [&] { return m_units.size() >= count; });
    }
    size_t Count() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_units.size();
    }
    std::vector<std::vector<uint8_t>> Units() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_units;
    }
    std::vector<int> Tags() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_tags;
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<std::vector<uint8_t>> m_units;
    std::vector<int> m_tags;
};

constexpr uint32_t W = 320, H = 192;

class VendorEncoderTest : public VideoFixture {
protected:
    void SetUp() override {
        VideoFixture::SetUp();
        if (NeedsRuntimes()) {
            if (!Runtimes().ok) GTEST_SKIP() << Runtimes().why;
            ASSERT_NE(Nvenc().handle, nullptr) << ::dlerror();
            ASSERT_NE(Amf().handle, nullptr) << ::dlerror();
            Nvenc().reset();
            Amf().reset();
        }
        UseVendor("551.76", "23.1.1");
        MakeDevice();
        m_frame = MakeNv12(W, H, MovingNv12(W, H, 0));
    }
    // False for the tests of a machine whose runtimes are missing or never reached.
    virtual bool NeedsRuntimes() const { return true; }
    void UseVendor(const std::string& nvidia, const std::string& radeon) {
        std::string text = "[adapter0]\ndescription = NVIDIA GeForce RTX 3060\nvendor = 0x10DE\n"
                           "[adapter1]\ndescription = AMD Radeon RX 6600\nvendor = 0x1002\n[runtimes]\n";
        if (Runtimes().ok)
            text += "nvEncodeAPI64.dll = lib:" + Runtimes().nvenc + "\nnvcuda.dll = lib:" + Runtimes().cuda +
                    "\namfrt64.dll = lib:" + Runtimes().amf + "\n";
        text += "[drivers]\n";
        if (!nvidia.empty()) text += "nvidia = " + nvidia + "\n";
        if (!radeon.empty()) text += "amd_radeon_software = " + radeon + "\namd_driver = 22.40.00.24\n";
        UseProfile(text);
    }
    std::unique_ptr<Ivra_NVidiaEncoder> MakeNvenc(bool hevc = false) {
        if (hevc) return std::make_unique<Ivra_NVidiaHEVCEncoder>(m_device, m_context);
        return std::make_unique<Ivra_NVidiaEncoder>(m_device, m_context);
    }
    Texture2DPtr Frame(int i) { return MakeNv12(W, H, MovingNv12(W, H, i)); }
    // The sum of a picture's luma plane, as the fake runtime records it for the pictures it takes.
    static long LumaSum(const Texture2DPtr& t) {
        long sum = 0;
        for (uint32_t y = 0; y < t->Desc().Height; ++y)
            for (uint32_t x = 0; x < t->Desc().Width; ++x) sum += t->Bits()[size_t(y) * t->RowPitch() + x];
        return sum;
    }

    Texture2DPtr m_frame;
};

// Tests whose runtimes are never loaded: the driver checks stop first, or the machine has none.
class VendorWithoutRuntimeTest : public VendorEncoderTest {
protected:
    bool NeedsRuntimes() const override { return false; }
};

TEST_F(VendorWithoutRuntimeTest, NvencDriverCheckPadsTheMinorNumberAndDrawsTheLineAt55176) {
    struct Case { uint32_t version; bool ok; const char* message; };
    const Case cases[] = {
        {55175, false, "Minimum NVidia Driver NOT installed! Requires 551.76 but 551.75 found.\n"},
        {55176, true, "NVidia Installed Driver Version OK: 551.76\n"},
        {55204, true, "NVidia Installed Driver Version OK: 552.04\n"},
        {47103, false, "Minimum NVidia Driver NOT installed! Requires 551.76 but 471.03 found.\n"},
    };
    for (const Case& c : cases) {
        std::string message;
        EXPECT_EQ(Ivra_NVidiaEncoder::DriverCheckMessage(c.version, message), c.ok) << c.version;
        EXPECT_EQ(message, c.message);
    }
    // From the profile, and a too old driver also stops the set-up.
    UseVendor("551.75", "");
    auto e = MakeNvenc();
    std::string message;
    EXPECT_FALSE(e->IsGPUDriverUpToDateForEncoder(message));
    EXPECT_FALSE(e->Configure(W, H, 8000000, 100));
    if (Runtimes().ok) {
        EXPECT_EQ(Nvenc().get("instances"), 0) << "the runtime was used with a driver too old";
    }
    UseVendor("garbage", "");
    EXPECT_FALSE(MakeNvenc()->IsGPUDriverUpToDateForEncoder(message));
    EXPECT_EQ(message, "Failed to fetch NVidia driver version.");
}

TEST_F(VendorEncoderTest, NvencNeedsApi122AndTheSessionEntry) {
    struct Case { long maxVersion; long noSessionEntry; bool ok; };
    for (const Case& c : {Case{193, 0, false}, Case{194, 0, true}, Case{194, 1, false}}) {
        Nvenc().set("max_version", c.maxVersion);
        Nvenc().set("no_session_entry", c.noSessionEntry);
        auto e = MakeNvenc();
        EXPECT_EQ(e->Configure(W, H, 8000000, 100), c.ok) << c.maxVersion << " " << c.noSessionEntry;
        EXPECT_EQ(e->IsInitialized(), c.ok);
    }
    Nvenc().set("no_session_entry", 0);
    Nvenc().set("max_version", 0);
    EXPECT_FALSE(MakeNvenc()->Configure(0, H, 8000000, 100));  // no size
}

TEST_F(VendorEncoderTest, NvencPresetsRatesAndSessionParameters) {
    struct Case { uint32_t quality; int32_t bitRate; long preset; long rate; };
    const Case cases[] = {
        {55, 12000000, 1, 6600000}, {56, 12000000, 2, 6720000}, {80, 12000000, 2, 9600000},
        {81, 12000000, 3, 9720000}, {10, 12000000, 1, 3000000}, {100, 0, 3, 10000000}, {100, -1, 3, 10000000},
    };
    for (const Case& c : cases) {
        auto e = MakeNvenc();
        ASSERT_TRUE(e->Configure(W, H, c.bitRate, c.quality));
        EXPECT_EQ(Nvenc().get("last_preset"), c.preset) << c.quality;
        EXPECT_EQ(Nvenc().get("last_avg_bitrate"), c.rate) << c.quality;
    }
    EXPECT_EQ(Nvenc().get("last_device_type"), NV_ENC_DEVICE_TYPE_CUDA);
    EXPECT_EQ(Nvenc().get("last_colour_matrix"), 1);  // BT.709, as the converter writes it
    EXPECT_EQ(Nvenc().get("last_async"), 0);
    EXPECT_EQ(Nvenc().get("last_rc_mode"), NV_ENC_PARAMS_RC_CBR);
    EXPECT_EQ(Nvenc().get("last_tuning"), NV_ENC_TUNING_INFO_ULTRA_LOW_LATENCY);
    EXPECT_EQ(static_cast<uint32_t>(Nvenc().get("last_gop")), NVENC_INFINITE_GOPLENGTH);
    Nvenc().set("lookahead", 3);
    auto e = MakeNvenc();
    ASSERT_TRUE(e->Configure(W, H, 8000000, 100));
    EXPECT_EQ(e->SlotCount(), 1u + 3u + 10u);
    EXPECT_EQ(e->GetName(), "NVENC_AVC_NVIDIA GeForce RTX 3060");
    EXPECT_EQ(MakeNvenc(true)->GetName(), "NVENC_HEVC_NVIDIA GeForce RTX 3060");
    EXPECT_EQ(Ivra_NVidiaEncoder(nullptr, m_context).GetName(), "NVENC_AVC");
}

class NvencStreamTest : public VendorEncoderTest, public ::testing::WithParamInterface<bool> {};

TEST_P(NvencStreamTest, StreamDecodesAndKeyFramesFollowTheRule) {
    const bool hevc = GetParam();
    auto e = MakeNvenc(hevc);
    uint64_t now = 100000;
    Ivra_NVidiaEncoderTestAccess::SetClock(*e, [&] { return now; });
    ASSERT_TRUE(e->Configure(W, H, 4000000, 100));
    Outputs out;
    Decoder decoder(hevc);
    int frame = 0;
    auto encode = [&](size_t expectCount) {
        ASSERT_TRUE(e->Encode(Frame(frame), out.For(frame), 2000));
        ++frame;
        ASSERT_TRUE(out.WaitFor(expectCount));
    };
    encode(1);
    EXPECT_EQ(Nvenc().get("last_flags"), NV_ENC_PIC_FLAG_FORCEIDR | NV_ENC_PIC_FLAG_OUTPUT_SPSPPS);
    for (size_t i = 2; i <= 4; ++i) encode(i);
    EXPECT_EQ(Nvenc().get("last_flags"), 0);
    e->ForceKeyFrame();
    encode(5);
    EXPECT_EQ(Nvenc().get("last_flags"), 6);
    encode(6);
    EXPECT_EQ(Nvenc().get("last_flags"), 0);
    now += 6001;  // more than 6 s since the last forced IDR
    encode(7);
    EXPECT_EQ(Nvenc().get("last_flags"), 6);
    auto units = out.Units();
    int pictures = 0;
    for (size_t i = 0; i < units.size(); ++i) {
        EXPECT_EQ(IsIdr(units[i], hevc), i == 0 || i == 4 || i == 6) << i << " " << ::testing::PrintToString(NalTypes(units[i], hevc));
        pictures += decoder.Decode(units[i], W, H);
    }
    pictures += decoder.Flush(W, H);
    EXPECT_EQ(pictures, 7);
    // Without requests an IDR comes on the 302nd picture after the last one.
    Nvenc().set("idr", 0);
    for (size_t i = 0; i < 302; ++i) encode(8 + i);
    EXPECT_EQ(Nvenc().get("idr"), 1);
    EXPECT_EQ(Nvenc().get("last_flags"), 6);
}
INSTANTIATE_TEST_SUITE_P(Codecs, NvencStreamTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "HEVC" : "H264"; });

TEST_F(VendorEncoderTest, NvencFullRingRefusesAndStuckOutputsKeepTheirOrder) {
    auto e = MakeNvenc();
    ASSERT_TRUE(e->Configure(W, H, 4000000, 100));
    const uint32_t slots = e->SlotCount();
    ASSERT_EQ(slots, 11u);
    Outputs out;
    Nvenc().set("stuck", 1);
    uint32_t accepted = 0;
    for (uint32_t i = 0; i < slots + 3; ++i) accepted += e->Encode(m_frame, out.For(static_cast<int>(i)), 30) ? 1 : 0;
    EXPECT_EQ(accepted, slots);  // the ring is full: no slot is overwritten
    // The completion wait times out (30 ms) and is retried: nothing is delivered and nothing skipped.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(out.Count(), 0u);
    Nvenc().set("stuck", 0);
    ASSERT_TRUE(out.WaitFor(slots));
    std::vector<int> expected;
    for (uint32_t i = 0; i < slots; ++i) expected.push_back(static_cast<int>(i));
    EXPECT_EQ(out.Tags(), expected);
    EXPECT_TRUE(e->Encode(m_frame, out.For(99), 2000));
    ASSERT_TRUE(out.WaitFor(slots + 1));
}

TEST_F(VendorEncoderTest, NvencReconfiguresInPlaceAndKeepsTheOldSetWhenThatFails) {
    auto e = MakeNvenc();
    ASSERT_TRUE(e->Configure(W, H, 4000000, 100));
    Outputs out;
    ASSERT_TRUE(e->Encode(m_frame, out.For(0), 2000));
    ASSERT_TRUE(out.WaitFor(1));
    ASSERT_TRUE(e->Configure(W, H, 2000000, 100));
    EXPECT_EQ(Nvenc().get("reconfigures"), 1);
    EXPECT_EQ(Nvenc().get("last_force_idr"), 1);
    EXPECT_EQ(Nvenc().get("last_reset"), 0);
    EXPECT_EQ(Nvenc().get("last_avg_bitrate"), 2000000);
    EXPECT_EQ(Nvenc().get("sessions_live"), 1);
    EXPECT_EQ(e->GetBitRate(), 2000000);
    ASSERT_TRUE(e->Encode(m_frame, out.For(1), 2000));  // the thread starts again
    ASSERT_TRUE(out.WaitFor(2));

    Nvenc().set("fail_reconfigure", 1);
    EXPECT_FALSE(e->Configure(W, H, 1000000, 100));
    EXPECT_EQ(Nvenc().get("last_avg_bitrate"), 2000000);
    EXPECT_TRUE(e->IsInitialized());
    ASSERT_TRUE(e->Encode(m_frame, out.For(2), 2000));
    ASSERT_TRUE(out.WaitFor(3));
    Nvenc().set("fail_reconfigure", 0);

    // A new size: pictures of the old one still come out, then a session of the new size takes over.
    Nvenc().set("slow_ms", 100);
    ASSERT_TRUE(e->Encode(m_frame, out.For(3), 2000));
    ASSERT_TRUE(e->Configure(W / 2, H / 2, 2000000, 100));
    Nvenc().set("slow_ms", 0);
    EXPECT_EQ(out.Count(), 4u);
    EXPECT_EQ(e->GetWidth(), static_cast<int32_t>(W / 2));
    EXPECT_EQ(Nvenc().get("sessions_live"), 1);
    EXPECT_FALSE(e->Encode(m_frame, out.For(4), 2000));  // the old size is refused, not copied half
    ASSERT_TRUE(e->Encode(MakeNv12(W / 2, H / 2, MovingNv12(W / 2, H / 2, 1)), out.For(5), 2000));
    ASSERT_TRUE(out.WaitFor(5));
    Decoder decoder(false);
    EXPECT_EQ(decoder.Decode(out.Units()[4], W / 2, H / 2) + decoder.Flush(W / 2, H / 2), 1);
}

TEST_F(VendorEncoderTest, NvencTeardownWithPicturesInFlightCallsNoCallbackAndReleasesEverything) {
    {
        // Made and destroyed at once; configured and destroyed at once; one picture then destroyed.
        MakeNvenc();
        ASSERT_TRUE(MakeNvenc()->Configure(W, H, 4000000, 100));
        auto e = MakeNvenc();
        ASSERT_TRUE(e->Configure(W, H, 4000000, 100));
        Outputs out;
        ASSERT_TRUE(e->Encode(m_frame, out.For(0), 2000));
    }
    Outputs out;
    auto e = MakeNvenc();
    ASSERT_TRUE(e->Configure(W, H, 4000000, 100));
    Nvenc().set("stuck", 1);
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(e->Encode(m_frame, out.For(i), 2000));
    const auto started = std::chrono::steady_clock::now();
    e.reset();
    const auto took = std::chrono::steady_clock::now() - started;
    Nvenc().set("stuck", 0);
    EXPECT_EQ(out.Count(), 0u);
    EXPECT_LT(took, std::chrono::seconds(10));  // one bounded drain, not a full wait per picture
    EXPECT_EQ(Nvenc().get("eos"), 3);  // every encoder that had a session
    EXPECT_EQ(Nvenc().get("sessions_live"), 0);
    EXPECT_EQ(Nvenc().get("objects_live"), 0);
    EXPECT_EQ(Nvenc().get("mapped_live"), 0);
    EXPECT_EQ(CudaLive(), 0);
}

TEST_F(VendorWithoutRuntimeTest, WithoutRuntimesNeitherBackEndConfigures) {
    UseProfile("[adapter0]\ndescription = NVIDIA\nvendor = 0x10DE\n[drivers]\nnvidia = 560.10\n");
    log_start((m_dir / "log.txt").wstring().c_str(), 1);
    log_enable_all_modules(true);
    EXPECT_FALSE(MakeNvenc()->Configure(W, H, 4000000, 100));
    Ivra_AMFEncoder amf(m_device);
    EXPECT_FALSE(amf.Configure(W, H, 4000000, 100));
    EXPECT_FALSE(amf.IsInitialized());
    const std::string ring = Ivra::Logger::log_get_ring();
    log_stop();
    EXPECT_NE(ring.find("Error initializing AMF Factory!"), std::string::npos) << ring;
    EXPECT_NE(ring.find("the NVENC runtime could not be loaded"), std::string::npos) << ring;
}

TEST_F(VendorEncoderTest, CreateEncoderGivesTheVendorBackEndsAndTheOrderOffersX264AfterThem) {
    auto nv = CreateEncoder(EncoderType::NVencAVC, m_device, m_context);
    ASSERT_NE(nv, nullptr);
    EXPECT_EQ(nv->GetEncoderKind(), EncoderKind::NVencH264);
    auto hevc = CreateEncoder(EncoderType::NVencHEVC, m_device, m_context);
    ASSERT_NE(hevc, nullptr);
    EXPECT_EQ(hevc->GetEncoderKind(), EncoderKind::NVencHEVC);
    auto amf = CreateEncoder(EncoderType::AMFAVC, m_device, m_context);
    ASSERT_NE(amf, nullptr);
    EXPECT_EQ(amf->GetEncoderKind(), EncoderKind::AMFH264);
    // A failing runtime fails Configure, and the next type the policy offers is a CPU one.
    Nvenc().set("fail_open", 1);
    EXPECT_FALSE(nv->Configure(W, H, 4000000, 100));
    Nvenc().set("fail_open", 0);
    ivra_video_test::RecordingVideoProgram policy;
    const auto order = Ivra_EncoderPolicy::GetEncoderOrder(m_device, nullptr, policy);
    const auto nvAt = std::find(order.begin(), order.end(), EncoderType::NVencAVC);
    ASSERT_NE(nvAt, order.end());
    EXPECT_NE(std::find(nvAt, order.end(), EncoderType::X264), order.end());
}

TEST_F(VendorEncoderTest, ThePipelineFailsOverFromAFailingNvencRuntimeToX264AndBlacklistsIt) {
    struct Sent { std::mutex lock; std::vector<VideoCodec> codecs; std::condition_variable arrived; } sent;
    ivra_video_test::RecordingVideoProgram program;
    ivra_video_test::RecordingVideoSession session;
    session.keepPackets = false;
    session.onVideoData = [&](const uint8_t*, int32_t, VideoCodec c, uint64_t) {
        std::lock_guard<std::mutex> guard(sent.lock);
        sent.codecs.push_back(c);
        sent.arrived.notify_all();
    };
    Ivra_VideoPipelineTestAccess::ResetProcessState();
    SetMaxEncodeFailuresUntilBlacklist(3);
    {
        Ivra_VideoPipeline p(program, &session);
        ASSERT_EQ(p.Configure(m_device, m_context, 64, 48, 0, 0), 2);
        ASSERT_EQ(p.GetCurrentEncoderType(), EncoderType::NVencAVC);  // the real encoder on the test runtime
        auto src = MakeTexture(64, 48, TextureFormat::B8G8R8A8_UNORM, BIND_SHADER_RESOURCE);
        ASSERT_TRUE(p.ConvertFrame(src, nullptr));
        ASSERT_TRUE(p.EncodeFrame(1));
        {
            std::unique_lock<std::mutex> lock(sent.lock);
            ASSERT_TRUE(sent.arrived.wait_for(lock, std::chrono::seconds(10), [&] { return !sent.codecs.empty(); }));
        }
        Nvenc().set("fail_encode", 1);
        for (int i = 0; i < 3; ++i) EXPECT_FALSE(p.EncodeFrame(2 + i));
        EXPECT_EQ(p.GetFailureCount(EncoderType::NVencAVC), 3u);
        EXPECT_TRUE(p.EncodeFrame(10));
        EXPECT_EQ(p.GetCurrentEncoderType(), EncoderType::X264);
        Nvenc().set("fail_encode", 0);
    }
    const std::vector<std::wstring> events = program.Events();
    EXPECT_EQ(std::count(events.begin(), events.end(), L"Encoder NVidia NVENC AVC - Blacklisted"), 1);
    SetMaxEncodeFailuresUntilBlacklist(-1);
    EXPECT_EQ(Nvenc().get("sessions_live"), 0);
}

// AMF ----------------------------------------------------------------------------------------------

TEST_F(VendorEncoderTest, AmfTargetsAndThePropertyListInOrder) {
    struct Case { int32_t bitRate; uint32_t quality; int64_t target; };
    for (const Case& c : {Case{12000000, 100, 6000000}, Case{12000000, 67, 4000000}, Case{12000000, 33, 3000000},
                          Case{0, 67, 4666666}, Case{-1, 100, 7000000}}) {
        EXPECT_EQ(Ivra_AMFEncoder::TargetBitRate(c.bitRate, c.quality), c.target) << c.bitRate << " " << c.quality;
    }
    Ivra_AMFEncoder e(m_device);
    e.SetColorRange(kColorRangeFull);
    ASSERT_TRUE(e.Configure(W, H, 12000000, 67));
    const char* (*props)() = reinterpret_cast<const char* (*)()>(::dlsym(Amf().handle, "ivra_fake_amf_properties"));
    EXPECT_STREQ(props(),
                 "Usage=1;BPicturesPattern=0;QualityPreset=0;FrameSize=320x192;LowLatencyInternal=true;"
                 "VBVBufferSize=100000000;FullRangeColor=true;TargetBitrate=4000000;PeakBitrate=4000000;"
                 "RateControlMethod=1;FrameRate=60/1;QueryTimeout=50;IDRPeriod=0;DeBlockingFilter=true;"
                 "HighMotionQualityBoostEnable=false;EnableVBAQ=false;RateControlPreanalysisEnable=1;"
                 "FillerDataEnable=true;");
    EXPECT_EQ(Amf().get("init_version_high"), 0x00010004);
    EXPECT_EQ(Amf().get("init_version_low"), 0x001C0000);
    EXPECT_EQ(e.GetName(), "AMF_AVC_NVIDIA GeForce RTX 3060");  // the device's adapter: the profile's first

    // A rate step goes to the running encoder; a new size builds it anew.
    ASSERT_TRUE(e.Configure(W, H, 6000000, 67));
    EXPECT_EQ(Amf().get("inits"), 1);
    EXPECT_EQ(Amf().get("components"), 1);
    EXPECT_EQ(Amf().get("target"), 2000000);
    ASSERT_TRUE(e.Configure(W / 2, H / 2, 6000000, 67));
    EXPECT_EQ(Amf().get("inits"), 2);
    EXPECT_EQ(Amf().get("components"), 2);
}

TEST_F(VendorEncoderTest, AmfEncodesKeyFramesByRuleAndKeepsRefusedPictures) {
    uint64_t now = 50000;
    std::vector<std::vector<uint8_t>> units;
    {
        Ivra_AMFEncoder e(m_device);
        Ivra_AMFEncoderTestAccess::SetClock(e, [&] { return now; });
        ASSERT_TRUE(e.Configure(W, H, 8000000, 100));
        auto collect = [&](const uint8_t* d, uint64_t n) { units.emplace_back(d, d + n); };
        int frame = 0;
        auto encode = [&] { return e.Encode(Frame(frame++), collect, 2000); };
        ASSERT_TRUE(encode());
        EXPECT_EQ(Amf().get("last_forced"), 1);  // the first picture
        ASSERT_TRUE(encode());
        EXPECT_EQ(Amf().get("last_forced"), 0);
        // REPEAT: no output now; the late one comes with the next call, before that call's own.
        Amf().set("repeat_next", 1);
        ASSERT_TRUE(encode());
        EXPECT_EQ(units.size(), 2u);
        ASSERT_TRUE(encode());
        EXPECT_EQ(units.size(), 4u);
        // A full runtime gives what is ready and takes the picture when it is offered again.
        e.ForceKeyFrame();
        Amf().set("input_full_next", 1);
        ASSERT_TRUE(encode());
        EXPECT_EQ(Amf().get("last_forced"), 1);
        EXPECT_EQ(Amf().get("forced_idr"), 2);
        // Still full the second time: the picture is kept, which is no failure, and goes first on the next
        // call with its key-frame request; that call's own picture follows as an ordinary one.
        e.ForceKeyFrame();
        long pictures = Amf().get("pictures");
        const int refused = frame;
        Amf().set("input_full_next", 2);
        EXPECT_TRUE(encode());
        EXPECT_EQ(Amf().get("pictures"), pictures);
        EXPECT_EQ(Amf().get("forced_idr"), 2);
        ASSERT_TRUE(encode());
        EXPECT_EQ(Amf().get("pictures"), pictures + 2);
        EXPECT_EQ(Amf().get("previous_sum"), LumaSum(Frame(refused))) << "the kept picture goes first";
        EXPECT_EQ(Amf().get("previous_forced"), 1) << "with its key-frame request";
        EXPECT_EQ(Amf().get("last_sum"), LumaSum(Frame(refused + 1)));
        EXPECT_EQ(Amf().get("last_forced"), 0) << "the request is spent";
        EXPECT_EQ(Amf().get("forced_idr"), 3);
        // A runtime full over two calls: the newer picture waits in the older one's place, keeping its
        // key-frame marking, and goes first once there is room.
        e.ForceKeyFrame();
        pictures = Amf().get("pictures");
        Amf().set("input_full_next", 4);
        EXPECT_TRUE(encode());
        EXPECT_TRUE(encode());
        EXPECT_EQ(Amf().get("pictures"), pictures);
        const int newest = frame - 1;
        ASSERT_TRUE(encode());
        EXPECT_EQ(Amf().get("pictures"), pictures + 2);
        EXPECT_EQ(Amf().get("previous_sum"), LumaSum(Frame(newest)));
        EXPECT_EQ(Amf().get("previous_forced"), 1);
        EXPECT_EQ(Amf().get("last_sum"), LumaSum(Frame(newest + 1)));
        EXPECT_EQ(Amf().get("last_forced"), 0);
        EXPECT_EQ(Amf().get("forced_idr"), 4);
        // A request made while a picture waits is not lost either.
        Amf().set("input_full_next", 2);
        EXPECT_TRUE(encode());
        e.ForceKeyFrame();
        ASSERT_TRUE(encode());
        EXPECT_EQ(Amf().get("previous_forced"), 0);
        EXPECT_EQ(Amf().get("last_forced"), 1);
        EXPECT_EQ(Amf().get("forced_idr"), 5);
        now += 6001;
        ASSERT_TRUE(encode());
        EXPECT_EQ(Amf().get("last_forced"), 1);
        for (int i = 0; i < 301; ++i) ASSERT_TRUE(encode());
        EXPECT_EQ(Amf().get("last_forced"), 0);
        ASSERT_TRUE(encode());
        EXPECT_EQ(Amf().get("last_forced"), 1);  // the 302nd after the last forced one
        // A picture still waiting when the encoder ends is released with it (no runtime object stays).
        Amf().set("input_full_next", 2);
        EXPECT_TRUE(encode());
    }
    EXPECT_EQ(Amf().get("objects_live"), 0);
    EXPECT_GE(Amf().get("drains"), 1);
    Decoder decoder(false);
    int pictures = 0;
    for (const auto& u : units) pictures += decoder.Decode(u, W, H);
    pictures += decoder.Flush(W, H);
    EXPECT_EQ(pictures, static_cast<int>(units.size()));
    EXPECT_TRUE(IsIdr(units[0], false));
}

TEST_F(VendorEncoderTest, AnAmfRuntimeOfAnotherObjectLayoutIsFoundButItsFactoryNeverCalled) {
    log_start((m_dir / "log.txt").wstring().c_str(), 1);
    log_enable_all_modules(true);
    Amf().set("foreign_interface", 1);
    {
        Ivra_AMFEncoder e(m_device);
        EXPECT_FALSE(e.Configure(W, H, 4000000, 100));
        EXPECT_EQ(Amf().get("inits"), 0) << "AMFInit was called on a runtime whose objects are laid out otherwise";
    }
    const std::string ring = Ivra::Logger::log_get_ring();
    EXPECT_NE(ring.find("(version 1.4.33.0) found; its object interface is not the one this encoder drives"),
              std::string::npos) << ring;
    Amf().set("foreign_interface", 0);
    Ivra_AMFEncoder e(m_device);
    EXPECT_TRUE(e.Configure(W, H, 4000000, 100));
    log_stop();
}

TEST_F(VendorEncoderTest, AFullAmfRuntimeIsNeitherRebuiltNorBlacklistedByThePipeline) {
    UseProfile("[adapter0]\ndescription = AMD Radeon RX 6600\nvendor = 0x1002\n[runtimes]\namfrt64.dll = lib:" +
               Runtimes().amf + "\n[drivers]\namd_radeon_software = 23.1.1\n");
    MakeDevice();
    ivra_video_test::RecordingVideoProgram program;
    ivra_video_test::RecordingVideoSession session;
    session.keepPackets = false;
    std::atomic<int> sent{0};
    session.onVideoData = [&](const uint8_t*, int32_t, VideoCodec, uint64_t) { ++sent; };
    Ivra_VideoPipelineTestAccess::ResetProcessState();
    SetMaxEncodeFailuresUntilBlacklist(3);
    {
        Ivra_VideoPipeline p(program, &session);
        ASSERT_EQ(p.Configure(m_device, m_context, 64, 48, 0, 0), 2);
        ASSERT_EQ(p.GetCurrentEncoderType(), EncoderType::AMFAVC);
        auto src = MakeTexture(64, 48, TextureFormat::B8G8R8A8_UNORM, BIND_SHADER_RESOURCE);
        ASSERT_TRUE(p.ConvertFrame(src, nullptr));
        ASSERT_TRUE(p.EncodeFrame(1));
        const long inits = Amf().get("inits");
        Amf().set("input_full_next", 12);  // six frames find it full twice
        for (int i = 0; i < 6; ++i) EXPECT_TRUE(p.EncodeFrame(2 + i)) << i;
        EXPECT_EQ(p.GetFailureCount(EncoderType::AMFAVC), 0u);
        EXPECT_TRUE(p.EncodeFrame(10));
        EXPECT_EQ(p.GetCurrentEncoderType(), EncoderType::AMFAVC);
        EXPECT_EQ(Amf().get("inits"), inits) << "the runtime was loaded again";
    }
    EXPECT_GE(sent.load(), 2);
    SetMaxEncodeFailuresUntilBlacklist(-1);
}

TEST_F(VendorWithoutRuntimeTest, AmfDriverCheckThroughTheVersionTable) {
    struct Case { const char* version; bool ok; const char* message; };
    const Case cases[] = {
        {"22.12.1", true, "AMD Installed Driver Version OK: 22.12.1\n"},
        {"23.1.1", true, "AMD Installed Driver Version OK: 23.1.1\n"},
        {"22.12.0", false, "Minimum AMD Driver NOT installed! Requires 22.12.1 but 22.12.0 found.\n"},
        {"22.5.1", false, "Minimum AMD Driver NOT installed! Requires 22.12.1 but 22.5.1 found.\n"},
        {"22.12", false, "Failed to fetch AMD driver version."},
        {"22.b.1", false, "Minimum AMD Driver NOT installed! Requires 22.12.1 but 22.b.1 found.\n"},
    };
    for (const Case& c : cases) {
        UseVendor("551.76", c.version);
        std::string message;
        EXPECT_EQ(Ivra_AMFEncoder(m_device).IsGPUDriverUpToDateForEncoder(message), c.ok) << c.version;
        EXPECT_EQ(message, c.message) << c.version;
    }
    UseVendor("551.76", "");
    std::string message;
    EXPECT_FALSE(Ivra_AMFEncoder(m_device).IsGPUDriverUpToDateForEncoder(message));
    EXPECT_EQ(message, "Failed to fetch AMD driver version.");
}

}  // namespace
