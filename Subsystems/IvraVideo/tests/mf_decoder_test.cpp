// The Media Foundation decoder over the transform model: a real x264 stream through the asynchronous
// software transform (NV12 out, the format change at the first picture), the configuration rules, and a
// silent transform that stalls the decoder until it is configured again.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>

#include "Platform/mf/mf.h"
#include "Platform/mf/tests/mf_test_access.h"
#include "Subsystems/IvraVideo/Decoder/Ivra_MFDecoder.h"
#include "decoder_stream_support.h"

using namespace ivra_video_test;
using namespace Ivra::Video::Decoder;
namespace mf = Platform::mf;

namespace {

// A transform that records what it is told and answers no event unless told to.
class ScriptedTransform : public mf::Transform {
public:
    bool IsAsync() override { return true; }
    void SetAsyncUnlock(bool) override {}
    bool IsD3D11Aware() override { return false; }
    mf::HRESULT SetLowLatencyMode(bool) override { return mf::S_OK; }
    mf::HRESULT SetCodecValue(const std::string&, uint32_t) override { return mf::S_OK; }
    mf::HRESULT GetStreamIDs(uint32_t&, uint32_t&) override { return mf::E_NOTIMPL; }
    mf::HRESULT SetInputType(uint32_t, const mf::MediaType& t) override {
        inputTypes.push_back(t);
        return rejectFirstInput && inputTypes.size() == 1 ? mf::MF_E_INVALIDMEDIATYPE : mf::S_OK;
    }
    mf::HRESULT SetOutputType(uint32_t, const mf::MediaType& t) override {
        outputTypes.push_back(t);
        return mf::S_OK;
    }
    mf::HRESULT GetInputAvailableType(uint32_t, uint32_t i, mf::MediaType& t) override {
        if (i > 0) return mf::MF_E_NO_MORE_TYPES;
        t = mf::MediaType();
        t.subtype = mf::Subtype::H264;
        return mf::S_OK;
    }
    mf::HRESULT GetOutputAvailableType(uint32_t, uint32_t, mf::MediaType&) override { return mf::MF_E_NO_MORE_TYPES; }
    mf::HRESULT GetInputStreamInfo(uint32_t, uint32_t& s) override {
        s = 0;
        return mf::S_OK;
    }
    mf::HRESULT ProcessMessage(mf::Message m) override {
        messages.push_back(m);
        return mf::S_OK;
    }
    mf::HRESULT ProcessInput(uint32_t, const uint8_t*, size_t) override { return mf::S_OK; }
    mf::HRESULT ProcessOutput(uint32_t, uint32_t&, std::vector<std::vector<uint8_t>>&) override {
        return mf::MF_E_TRANSFORM_NEED_MORE_INPUT;
    }
    mf::HRESULT GetEvent(mf::Event& e) override {
        std::unique_lock<std::mutex> l(m);
        cv.wait(l, [&] { return !events.empty(); });
        e = events.front();
        events.pop_front();
        return mf::S_OK;
    }
    mf::HRESULT GetEventNoWait(mf::Event& e) override {
        std::lock_guard<std::mutex> l(m);
        if (events.empty()) return mf::MF_E_NO_EVENTS_AVAILABLE;
        e = events.front();
        events.pop_front();
        return mf::S_OK;
    }
    mf::HRESULT QueueEvent(const mf::Event& e) override {
        std::lock_guard<std::mutex> l(m);
        events.push_back(e);
        cv.notify_all();
        return mf::S_OK;
    }
    mf::HRESULT Shutdown() override { return mf::S_OK; }

    bool rejectFirstInput = false;
    std::vector<mf::MediaType> inputTypes, outputTypes;
    std::vector<mf::Message> messages;
    std::mutex m;
    std::condition_variable cv;
    std::deque<mf::Event> events;
};

class MFDecoderTest : public VideoFixture {
protected:
    void TearDown() override {
        mf::DecodeTestAccess::SetExtraTransforms(nullptr);
        VideoFixture::TearDown();
    }
    std::shared_ptr<ScriptedTransform> UseScripted() {
        auto t = std::make_shared<ScriptedTransform>();
        mf::DecodeTestAccess::SetExtraTransforms([t] {
            return std::vector<mf::Activate>{{L"Scripted", [t] { return t; }}};
        });
        return t;
    }
};

}  // namespace

TEST_F(MFDecoderTest, X264StreamThroughTheAsynchronousSoftwareTransform) {
    const int w = 640, h = 368;
    const EncodedStream s = EncodeStream(w, h, 8);
    Ivra_MFDecoder d;
    ASSERT_TRUE(d.Initialize());
    EXPECT_TRUE(d.IsAsync());
    EXPECT_FALSE(d.GetName().empty());
    ASSERT_TRUE(d.Configure(w, h, 0));
    int pictures = 0;
    for (size_t i = 0; i < s.units.size(); ++i) {
        ASSERT_TRUE(d.DecodeFrame(s.units[i].data(), s.units[i].size(), [&](void* p, uint64_t n) {
            ++pictures;
            ASSERT_EQ(n, static_cast<uint64_t>(w) * h * 3 / 2) << "NV12";
            EXPECT_GT(Psnr(static_cast<const uint8_t*>(p), s.planes[i].data(), static_cast<size_t>(w) * h), 30.0) << i;
        }, 250)) << i;
    }
    EXPECT_EQ(pictures, 8);
    // The first picture brought the format change: the first offered NV12 type, fixed samples of w*h*3/2.
    EXPECT_EQ(d.GetLastOutputType().subtype, mf::Subtype::NV12);
    EXPECT_TRUE(d.GetLastOutputType().fixedSizeSamples);
    EXPECT_EQ(d.GetLastOutputType().sampleSize, static_cast<uint32_t>(w * h * 3 / 2));
    EXPECT_FALSE(d.IsStalled());

    // A 1920 x 1088 configuration whose stream is 1920 x 1080: the change brings a sample size of 3,110,400.
    const EncodedStream big = EncodeStream(1920, 1080, 1);
    Ivra_MFDecoder e;
    ASSERT_TRUE(e.Initialize());
    ASSERT_TRUE(e.Configure(1920, 1088, 0));
    uint64_t size = 0;
    ASSERT_TRUE(e.DecodeFrame(big.units[0].data(), big.units[0].size(), [&](void*, uint64_t n) { size = n; }, 1000));
    EXPECT_EQ(size, 3110400u);
    EXPECT_EQ(e.GetLastOutputType().sampleSize, 3110400u);
    EXPECT_EQ(e.GetOutputHeight(), 1080u);
}

TEST_F(MFDecoderTest, ConfigurationRules) {
    auto t = UseScripted();
    Ivra_MFDecoder d;
    ASSERT_TRUE(d.Initialize());
    EXPECT_EQ(d.GetName(), L"Scripted");
    EXPECT_FALSE(d.Configure(0, 1080, 0));
    ASSERT_TRUE(d.Configure(1920, 1088, 2));
    ASSERT_EQ(t->inputTypes.size(), 1u);
    EXPECT_EQ(t->inputTypes[0].subtype, mf::Subtype::H264) << "only exactly 1 selects HEVC";
    EXPECT_EQ(t->inputTypes[0].frameRateNum, 60u);
    EXPECT_EQ(t->outputTypes[0].frameRateMaxNum, 120u);
    const size_t messages = t->messages.size();
    ASSERT_TRUE(d.Configure(1920, 1088, 1));
    EXPECT_EQ(t->inputTypes.size(), 1u) << "the same size touches nothing";
    EXPECT_EQ(t->messages.size(), messages);
    ASSERT_TRUE(d.Configure(1280, 720, 1));
    EXPECT_EQ(t->inputTypes.back().subtype, mf::Subtype::HEVC);

    // A refused input type falls back to the first offered one, with the size set on it.
    auto r = UseScripted();
    r->rejectFirstInput = true;
    Ivra_MFDecoder e;
    ASSERT_TRUE(e.Initialize());
    ASSERT_TRUE(e.Configure(1280, 720, 0));
    ASSERT_EQ(r->inputTypes.size(), 2u);
    EXPECT_EQ(r->inputTypes[1].width, 1280u);
    EXPECT_EQ(r->inputTypes[1].lowLatencyKey, ~uint64_t(0));
    // An HEVC stream cannot fall back to an offered H.264 type.
    auto h = UseScripted();
    h->rejectFirstInput = true;
    Ivra_MFDecoder f;
    ASSERT_TRUE(f.Initialize());
    EXPECT_FALSE(f.Configure(1280, 720, 1));
}

TEST_F(MFDecoderTest, SilentTransformStallsUntilConfiguredAgain) {
    auto t = UseScripted();
    Ivra_MFDecoder d;
    ASSERT_TRUE(d.Initialize());
    ASSERT_TRUE(d.Configure(1280, 720, 0));
    const uint8_t frame[8] = {0, 0, 0, 1, 0x65, 1, 2, 3};
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(d.DecodeFrame(frame, sizeof frame, nullptr, 100));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
    EXPECT_TRUE(d.IsStalled());
    EXPECT_FALSE(d.DecodeFrame(frame, sizeof frame, nullptr, 100)) << "fails at once while stalled";
    // Configuring again (also at the same size) restarts streaming.
    ASSERT_TRUE(d.Configure(1280, 720, 0));
    EXPECT_FALSE(d.IsStalled());
    // An event in time is taken; a stall event of an earlier wait that comes late is not a stall.
    mf::Event stale;
    stale.type = mf::MEExtendedType;
    stale.extendedType = Ivra_MFDecoder::kStallEventType;
    stale.value = 0;
    t->QueueEvent(stale);
    mf::Event need;
    need.type = mf::METransformNeedInput;
    t->QueueEvent(need);
    mf::Event have;
    have.type = mf::METransformHaveOutput;
    t->QueueEvent(have);
    EXPECT_TRUE(d.DecodeFrame(frame, sizeof frame, nullptr, 2000)) << "NEED_MORE_INPUT after have-output: no picture";
    EXPECT_FALSE(d.IsStalled());
    // Lying frames are refused before they reach the transform.
    const uint8_t lie[12] = {9, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4};
    EXPECT_FALSE(d.DecodeFrame(lie, sizeof lie, nullptr, 100));
    EXPECT_FALSE(d.IsStalled());
}

TEST_F(MFDecoderTest, ActivationArrayToVector) {
    std::vector<mf::Activate> a(3);
    a[1].friendlyName = L"second";
    const auto v = Ivra_MFDecoder::MFActivateArrayToVector(a.data(), 3);
    ASSERT_EQ(v.size(), 3u);
    EXPECT_EQ(v[1].friendlyName, L"second");
    EXPECT_TRUE(Ivra_MFDecoder::MFActivateArrayToVector(nullptr, 2).empty());
}
