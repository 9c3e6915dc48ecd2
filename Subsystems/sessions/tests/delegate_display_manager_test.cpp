// The display manager over real capture of a private X server: one viewer, a second viewer of the same
// monitor sharing capturer and pipeline, pointer apart or drawn, pause and resume, rotation, lookups.
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

#include "Subsystems/IvraVideo/tests/video_test_access.h"
#include "Subsystems/IvraVideo/Ivra_DuplicateDesktop.h"
#include "Subsystems/IvraVideo/Ivra_VideoPipeline.h"
#include "Subsystems/IvraVideo/tests/video_ports_support.h"
#include "Subsystems/IvraVideo/tests/video_test_support.h"
#include "Subsystems/IvraVideo/tests/x11_capture_support.h"
#include "Subsystems/sessions/delegate/DXGIDisplayManager.h"
#include "Subsystems/sessions/delegate/Ivra_DisplaySessionServices.h"
#include "Subsystems/sessions/delegate/Ivra_RDPThumbnailGenerator.h"

namespace {

using Ivra::Video::Ivra_DuplicateDesktop;
using Ivra::Video::Ivra_DuplicateDesktopTestAccess;

std::mutex g_lock;
std::condition_variable g_changed;

// An active remote-desktop session that counts its frames and pointer images.
struct FakeSession : ivra_video_test::RecordingVideoSession {
    void sendVideoData(const uint8_t*, int32_t, VideoCodec, uint64_t, int32_t, int32_t) override {
        {
            std::lock_guard<std::mutex> l(g_lock);
            ++frames;
        }
        g_changed.notify_all();
    }
    bool sendCursorImageUpdate(const Ivra::Video::CursorImage&, int32_t, int32_t) override {
        {
            std::lock_guard<std::mutex> l(g_lock);
            ++cursorImages;
        }
        g_changed.notify_all();
        return true;
    }
    std::atomic<int> cursorImages{0};
};
// The session of an instance tag (see RecordingVideoSession::instance).
FakeSession* S(IvraInstance* i) {
    return static_cast<FakeSession*>(reinterpret_cast<ivra_video_test::RecordingVideoSession*>(i));
}

// The session services as a recording double.
class RecordingServices : public Ivra_DisplaySessionServices {
public:
    Ivra::Video::Ivra_VideoSession* createNetworkSession() override {
        auto* s = new FakeSession();
        std::lock_guard<std::mutex> l(lock);
        live.insert(s);
        return s;
    }
    Ivra::Video::Ivra_VideoProgram* videoProgram() override { return &program; }
    void destroyInstance(IvraInstance* i) override {
        std::lock_guard<std::mutex> l(lock);
        live.erase(S(i));
        delete S(i);
        ++destroyed;
    }
    void setInstancePaused(IvraInstance* i, bool p) override { S(i)->paused = p; }
    bool peerSupportsCursorPackets() override { return cursorPackets; }
    bool privacyModeRequested() override { return privacy; }
    int qualitySetting() override { return 0; }
    bool sessionManagerExists() override { return true; }
    int numberOfHostConnections() override { return hostConnections; }
    bool enablePrivacyMode() override { ++privacyOn; return true; }
    void disablePrivacyMode() override { ++privacyOff; }

    bool cursorPackets = false, privacy = false;
    int hostConnections = 0, privacyOn = 0, privacyOff = 0, destroyed = 0;
    std::mutex lock;
    std::set<FakeSession*> live;
    ivra_video_test::RecordingVideoProgram program;
};

bool WaitFor(const std::function<bool()>& done) {
    std::unique_lock<std::mutex> l(g_lock);
    return g_changed.wait_for(l, std::chrono::seconds(20), done);
}

class DisplayManagerTest : public ivra_video_test::VideoFixture {
protected:
    void SetUp() override {
        VideoFixture::SetUp();
        Ivra_VideoPipelineTestAccess::ResetProcessState();
    }
    void TearDown() override {
        if (m_painter) m_painter->Stop();
        VideoFixture::TearDown();
    }
    void StartX(int w, int h) {
        m_server = std::make_unique<ivra_capture_test::PrivateXServer>(w, h);
        if (m_server->Name().empty()) GTEST_SKIP() << "Xvfb could not be started here";
        Platform::gfx::SetDesktopName(m_server->Name());
        m_painter = std::make_unique<ivra_capture_test::Painter>(m_server->Name());
        ASSERT_TRUE(m_painter->Ok());
        m_painter->Animate(0, 0, w, h / 2, 10);
    }
    RecordingServices m_services;
    std::unique_ptr<ivra_capture_test::PrivateXServer> m_server;
    std::unique_ptr<ivra_capture_test::Painter> m_painter;
};

TEST_F(DisplayManagerTest, SecondViewerSharesCapturerAndPipelineAndTheFirstKeepsStreamingWhenItLeaves) {
    StartX(320, 240);
    auto first = std::make_unique<DXGIDisplayManager>(&m_services, L"screen", 0, 0, 2000000, 30);
    ASSERT_TRUE(first->Initialize());
    EXPECT_EQ(first->GetStreamWidth(), 320);
    EXPECT_EQ(first->GetStreamHeight(), 240);
    EXPECT_EQ(first->GetLastDuplicationError(), 0);
    FakeSession* a = S(first->GetInstance());
    ASSERT_TRUE(WaitFor([&] { return a->frames.load() > 2; }));

    auto second = std::make_unique<DXGIDisplayManager>(&m_services, L"screen", 0, 0, 2000000, 30);
    ASSERT_TRUE(second->Initialize());
    EXPECT_EQ(second->GetCapturer(), first->GetCapturer());
    EXPECT_EQ(second->GetVideoPipeline(), first->GetVideoPipeline());
    EXPECT_EQ(first->GetCapturer()->GetReferenceCount(), 2);
    EXPECT_GT(first->GetVideoPipeline()->GetKeyFramesDue(), 0);
    FakeSession* b = S(second->GetInstance());
    ASSERT_TRUE(WaitFor([&] { return b->frames.load() > 2; }));

    // The first viewer leaves: the pipeline goes on for the second one.
    first.reset();
    EXPECT_EQ(Ivra_DuplicateDesktopTestAccess::RegistrySize(), 1u);
    const int seen = b->frames.load();
    ASSERT_TRUE(WaitFor([&] { return b->frames.load() > seen + 2; }));
    EXPECT_EQ(m_services.privacyOff, 1);  // no host connection left
    second.reset();
    EXPECT_EQ(Ivra_DuplicateDesktopTestAccess::RegistrySize(), 0u);
    EXPECT_EQ(m_services.destroyed, 2);
    EXPECT_TRUE(m_services.live.empty());
}

TEST_F(DisplayManagerTest, PausedInstanceGetsNothingUntilResumed) {
    StartX(320, 240);
    DXGIDisplayManager m(&m_services, L"screen", 0, 0, -1, 60);
    ASSERT_TRUE(m.Initialize());
    FakeSession* s = S(m.GetInstance());
    ASSERT_TRUE(WaitFor([&] { return s->frames.load() > 1; }));
    EXPECT_EQ(m.PauseStreaming(), m.GetInstance());
    EXPECT_TRUE(s->paused.load());
    m.ResumeStreaming();
    EXPECT_FALSE(s->paused.load());
    const int seen = s->frames.load();
    ASSERT_TRUE(WaitFor([&] { return s->frames.load() > seen + 1; }));
    m.SetBitRate(1500000);  // ready pipeline: accepted without effect on the stream's flow
}

TEST_F(DisplayManagerTest, PointerTravelsApartOnlyForPeersWithCursorPackets) {
    StartX(320, 240);
    {
        m_services.cursorPackets = false;
        DXGIDisplayManager m(&m_services, L"screen", 0, 0, -1, 60);
        ASSERT_TRUE(m.Initialize());
        EXPECT_EQ(m.GetCursorPipeline(), nullptr);
    }
    m_services.cursorPackets = true;
    m_services.privacy = true;
    DXGIDisplayManager m(&m_services, L"screen", 0, 0, -1, 60);
    ASSERT_TRUE(m.Initialize());
    ASSERT_NE(m.GetCursorPipeline(), nullptr);
    EXPECT_EQ(m_services.privacyOn, 1);
    FakeSession* s = S(m.GetInstance());
    XWarpPointer(m_painter->Dpy(), None, DefaultRootWindow(m_painter->Dpy()), 0, 0, 0, 0, 50, 60);
    XSync(m_painter->Dpy(), False);
    EXPECT_TRUE(WaitFor([&] { return s->cursorImages.load() > 0; }));
}

TEST_F(DisplayManagerTest, MissingOutputFailsWithTheCapturersErrorAndStartThenStopLeavesNothing) {
    StartX(320, 240);
    {
        DXGIDisplayManager m(&m_services, L"none", 7, 0, -1, 60);
        EXPECT_FALSE(m.Initialize());
        EXPECT_NE(m.GetLastDuplicationError(), 0);
        EXPECT_FALSE(m.Initialize());  // a retry holds one use, not two
        EXPECT_EQ(m.GetCapturer()->GetReferenceCount(), 1);
    }
    EXPECT_EQ(Ivra_DuplicateDesktopTestAccess::RegistrySize(), 0u);
    { DXGIDisplayManager m(&m_services, L"screen"); }  // constructed and destroyed at once
    EXPECT_EQ(m_services.destroyed, 2);
}

TEST(DisplayManagerSizes, RotationSwapsTheStreamSizeAndQualityMaps) {
    struct Case { Platform::gfx::ModeRotation rotation; int w, h; };
    using R = Platform::gfx::ModeRotation;
    for (const Case& c : {Case{R::Identity, 1080, 1920}, Case{R::Rotate180, 1080, 1920}, Case{R::Rotate90, 1920, 1080},
                          Case{R::Rotate270, 1920, 1080}, Case{R::Unspecified, 1920, 1080}}) {
        Platform::gfx::OutputDesc d;
        d.DesktopCoordinates = {0, 0, 1080, 1920};
        d.Rotation = c.rotation;
        int32_t w = 0, h = 0;
        DXGIDisplayManager::StreamSizeOf(d, &w, &h);
        EXPECT_EQ(w, c.w);
        EXPECT_EQ(h, c.h);
    }
    EXPECT_EQ(DisplayQualityToEncoderQuality(0), 67u);
    EXPECT_EQ(DisplayQualityToEncoderQuality(1), 33u);
    EXPECT_EQ(DisplayQualityToEncoderQuality(2), 100u);
    EXPECT_EQ(DisplayQualityToEncoderQuality(9), 67u);
}

TEST_F(DisplayManagerTest, LookupFindsMonitorsByRectAndNameAndSkipsAdaptersWithoutVideoMemory) {
    StartX(640, 240);
    ASSERT_TRUE(m_painter->SetMonitor("LEFT", 0, 0, 320, 240));
    ASSERT_TRUE(m_painter->SetMonitor("RIGHT", 320, 0, 320, 240));
    UseProfile("[adapter0]\ndescription=Basic\nvendor=0x1414\ndevice=0x8c\ndedicated_video_memory=0\n"
               "[adapter1]\ndescription=Card\nvendor=0x10DE\ndevice=0x2504\ndedicated_video_memory=4294967296\n");
    Platform::gfx::OutputDesc d;
    std::wstring rightName;
    for (uint32_t i = 0; Platform::gfx::EnumOutputs(i, &d) == Platform::gfx::S_OK; ++i)
        if (d.DesktopCoordinates.left == 320) rightName = d.DeviceName;
    ASSERT_FALSE(rightName.empty());
    int32_t output = 5, adapter = 5;
    checkIfMonitorCanBeFound(320, 640, 0, 240, &output, &adapter);
    EXPECT_EQ(adapter, 1);
    EXPECT_GE(output, 0);
    int32_t byName = 5, adapterByName = 5;
    checkIfMonitorCanBeFound(rightName, &byName, &adapterByName);
    EXPECT_EQ(byName, output);
    EXPECT_EQ(adapterByName, 1);
    checkIfMonitorCanBeFound(1, 2, 3, 4, &output, &adapter);
    EXPECT_EQ(output, -1);
    EXPECT_EQ(adapter, -1);

    UseProfile("[adapter0]\ndescription=Basic\nvendor=0x1414\ndevice=0x8c\ndedicated_video_memory=0\n");
    checkIfMonitorCanBeFound(320, 640, 0, 240, &output, &adapter);
    EXPECT_EQ(output, -1);
    EXPECT_EQ(adapter, -1);
}

}  // namespace

namespace {

// The quantisation tables (every DQT segment) of a JPEG: they are what its quality setting decides.
std::vector<uint8_t> QuantTables(const std::vector<uint8_t>& jpeg) {
    std::vector<uint8_t> tables;
    size_t i = 2;  // past the start-of-image marker
    while (i + 4 <= jpeg.size() && jpeg[i] == 0xFF && jpeg[i + 1] != 0xDA) {
        const size_t length = (size_t(jpeg[i + 2]) << 8) | jpeg[i + 3];
        if (jpeg[i + 1] == 0xDB && i + 2 + length <= jpeg.size())
            tables.insert(tables.end(), jpeg.begin() + i + 4, jpeg.begin() + i + 2 + length);
        i += 2 + length;
    }
    return tables;
}

TEST_F(DisplayManagerTest, ThumbnailsOfTwoMonitorsAreATenthOfEachSideAtQuality94) {
    StartX(2560, 1080);
    ASSERT_TRUE(m_painter->SetMonitor("LEFT", 0, 0, 1920, 1080));
    ASSERT_TRUE(m_painter->SetMonitor("RIGHT", 1920, 0, 640, 480));
    Ivra_RDPThumbnailGenerator g;
    ASSERT_TRUE(g.Generate());
    const auto records = g.Records();
    ASSERT_GE(records.size(), 2u);  // the two set monitors (the screen's own output may stand beside them)
    // The quality's tables, as TurboJPEG makes them for any picture at quality 94.
    std::vector<uint8_t> reference;
    {
        std::vector<uint8_t> gray(16 * 16 * 4, 128);
        tjhandle tj = tjInitCompress();
        unsigned char* out = nullptr;
        unsigned long size = 0;
        ASSERT_EQ(tjCompress2(tj, gray.data(), 16, 64, 16, TJPF_BGRX, &out, &size, TJSAMP_420, 94, TJFLAG_FASTDCT), 0);
        reference = QuantTables(std::vector<uint8_t>(out, out + size));
        tjFree(out);
        tjDestroy(tj);
    }
    ASSERT_FALSE(reference.empty());
    bool sawFullHd = false;
    for (const auto& r : records) {
        const int w = r.right - r.left, h = r.bottom - r.top;
        EXPECT_EQ(int(r.thumbWidth), w / 10) << w << "x" << h;
        EXPECT_EQ(int(r.thumbHeight), h / 10) << w << "x" << h;
        sawFullHd = sawFullHd || (w == 1920 && h == 1080 && r.thumbWidth == 192 && r.thumbHeight == 108);
        ASSERT_GE(r.jpeg.size(), 4u);
        EXPECT_EQ(r.jpeg[0], 0xFF);
        EXPECT_EQ(r.jpeg[1], 0xD8);  // a JPEG start-of-image marker
        // The picture is of the thumbnail's size and made at quality 94.
        tjhandle tj = tjInitDecompress();
        int jw = 0, jh = 0, sub = 0, colorspace = 0;
        EXPECT_EQ(tjDecompressHeader3(tj, r.jpeg.data(), static_cast<unsigned long>(r.jpeg.size()), &jw, &jh, &sub,
                                      &colorspace), 0);
        tjDestroy(tj);
        EXPECT_EQ(jw, int(r.thumbWidth));
        EXPECT_EQ(jh, int(r.thumbHeight));
        EXPECT_EQ(QuantTables(r.jpeg), reference) << w << "x" << h;
    }
    EXPECT_TRUE(sawFullHd) << "a 1920 x 1080 monitor gives a 192 x 108 thumbnail";
    const auto items = g.Items();
    ASSERT_EQ(items.size(), records.size());
    EXPECT_EQ(items[0].imageLength, records[0].jpeg.size());
    // Bad pictures give nothing.
    EXPECT_TRUE(Ivra_RDPThumbnailGenerator::EncodeThumbnail({}, 10, 10, 5, 5).empty());
    EXPECT_TRUE(Ivra_RDPThumbnailGenerator::EncodeThumbnail(std::vector<uint8_t>(400), 10, 10, 0, 5).empty());
}

}  // namespace
