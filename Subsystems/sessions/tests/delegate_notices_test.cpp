// The host's notices while it streams a private X server to the protocol's real viewer over loopback:
// protected content is announced to the viewer, and the cursor location stays put while the pointer
// rests over a window the viewer's input cannot reach.
#include <gtest/gtest.h>
#include "Subsystems/protocol/tests/encryption_settings_test_access.h"
#include "Subsystems/protocol/tests/frame_stats_test_access.h"
#include "Subsystems/protocol/tests/rds_test_ports.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "Subsystems/IvraVideo/tests/video_test_access.h"
#include "Subsystems/IvraVideo/Ivra_DuplicateDesktop.h"
#include "Subsystems/IvraVideo/Ivra_VideoPipeline.h"
#include "Subsystems/IvraVideo/tests/video_test_support.h"
#include "Subsystems/protocol/Ivra_RDPEncryptionSettings.h"
#include "Subsystems/protocol/Ivra_RDPFrameStats.h"
#include "Subsystems/protocol/tests/roles_support.h"
#include "Subsystems/sessions/delegate/DXGIDisplayManager.h"
#include "Subsystems/sessions/delegate/Ivra_DelegateController.h"
#include "Subsystems/sessions/delegate/Ivra_MainAppConnectionDelegate.h"
#include "Subsystems/sessions/delegate/Ivra_RDPThumbnailGenerator.h"
#include "Subsystems/sessions/tests/delegate_test_access.h"
#include "Subsystems/sessions/tests/delegate_test_support.h"
// Xlib last: its macros clash with the protocol buffers headers.
#include "Subsystems/IvraVideo/tests/x11_capture_support.h"

namespace {

using namespace Ivra::Protocol::RDS;
using Ivra::Video::Ivra_DuplicateDesktop;
using Ivra::Video::Ivra_DuplicateDesktopTestAccess;

// Within a few pixels of a 320-pixel-wide screen (the pointer's hot spot).
bool Near(float a, float b) { return a > b - 0.05f && a < b + 0.05f; }

using ivra_delegate_test::QuietController;

class NoticeViewerDelegate : public rds_test::RoleDelegate {
public:
    void ProtectedContentShown() override { Record("ProtectedContentShown"); }
};

class DelegateNoticesTest : public ivra_video_test::VideoFixture {
protected:
    void SetUp() override {
        VideoFixture::SetUp();
        Ivra_VideoPipelineTestAccess::ResetProcessState();
        Ivra::Protocol::RDS::RDPEncryptionSettingsTestAccess::ResetProcessState();
        Ivra::Protocol::RDS::RDPFrameStatsTestAccess::Reset();
    }
    void TearDown() override {
        m_viewer.reset();
        m_delegate.reset();
        if (m_painter) m_painter->Stop();
        Ivra_DuplicateDesktopTestAccess::SetProtectedContentEverywhere(false);
        Ivra_DuplicateDesktop::SetWindowAccessibleTest(nullptr);
        Ivra::Protocol::RDS::RDPEncryptionSettingsTestAccess::ResetProcessState();
        VideoFixture::TearDown();
    }
    void StartAndConnect() {
        m_server = std::make_unique<ivra_capture_test::PrivateXServer>(320, 240);
        if (m_server->Name().empty()) GTEST_SKIP() << "Xvfb could not be started here";
        Platform::gfx::SetDesktopName(m_server->Name());
        m_painter = std::make_unique<ivra_capture_test::Painter>(m_server->Name());
        ASSERT_TRUE(m_painter->Ok());
        m_painter->Animate(0, 0, 320, 120, 10);
        ASSERT_TRUE(m_pair.Ok());
        m_delegate = std::make_unique<Ivra_MainAppConnectionDelegate>(&m_controller, rds_test::SharedPorts().Ports(), &m_controller);
        m_delegate->setConnectionId(L"notice-conn");
        m_viewer = std::make_unique<rds_test::TestViewer>();
        ASSERT_TRUE(m_viewer->Init(1, false, 0, "host-token", &m_pki, &m_viewerDelegate));
        ASSERT_TRUE(m_viewer->StartConnection(m_pair.viewer, nullptr, false));
        ASSERT_TRUE(m_delegate->startHostConnectionChecked(false, &m_pki, m_pair.host, &m_pair.viewerAddress));
        ASSERT_TRUE(m_viewerDelegate.WaitFor("handleDisplayFramePacket", 1, 20000));
    }
    std::string Locations() {
        std::lock_guard<std::mutex> l(m_viewerDelegate.Mutex());
        std::string out;
        for (const auto& c : m_viewerDelegate.cursorLocations)
            out += "(" + std::to_string(c[0]) + "," + std::to_string(c[1]) + "," + std::to_string(c[2]) + ") ";
        return out;
    }
    void Warp(int x, int y) {
        XWarpPointer(m_painter->Dpy(), None, DefaultRootWindow(m_painter->Dpy()), 0, 0, 0, 0, x, y);
        XSync(m_painter->Dpy(), False);
    }
    QuietController m_controller;
    rds_test::FakePKI m_pki;
    NoticeViewerDelegate m_viewerDelegate;
    rds_test::LoopbackPair m_pair;
    std::unique_ptr<rds_test::TestViewer> m_viewer;
    std::unique_ptr<Ivra_MainAppConnectionDelegate> m_delegate;
    std::unique_ptr<ivra_capture_test::PrivateXServer> m_server;
    std::unique_ptr<ivra_capture_test::Painter> m_painter;
};

TEST_F(DelegateNoticesTest, ProtectedContentIsAnnouncedToTheViewer) {
    Ivra_DuplicateDesktopTestAccess::SetProtectedContentEverywhere(true);
    StartAndConnect();
    // The watchdog tells the viewer once the stream has run for a second (and then at most every 5 s).
    EXPECT_TRUE(m_viewerDelegate.WaitFor("ProtectedContentShown", 1, 20000));
}

TEST_F(DelegateNoticesTest, CursorLocationHoldsOverAnInaccessibleWindow) {
    std::atomic<bool> accessible{true};
    Ivra_DuplicateDesktop::SetWindowAccessibleTest([&](int32_t, int32_t) { return accessible.load(); });
    StartAndConnect();
    Warp(80, 60);
    ASSERT_TRUE(m_viewerDelegate.WaitUntil([&] {
        return !m_viewerDelegate.cursorLocations.empty() && Near(m_viewerDelegate.cursorLocations.back()[0], 0.25f);
    }, 20000)) << Locations();
    // Over a window the viewer cannot reach, the capturer shows the not-allowed pointer ...
    accessible = false;
    Warp(240, 180);
    DXGIDisplayManager* manager = DelegateTestAccess::DisplayManager(*m_delegate);
    auto* capturer = manager ? manager->GetCapturer() : nullptr;
    ASSERT_NE(capturer, nullptr);
    for (int i = 0; i < 2000 && capturer->IsWindowAccessible(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_FALSE(capturer->IsWindowAccessible());
    // ... and a cursor tick leaves the location where it was.
    float x0 = 0, y0 = 0, x = 0, y = 0;
    uint8_t hidden = 0;
    m_delegate->GetCursorLocation(x0, y0, hidden);
    m_delegate->updateCursorPosition(20, 200, true);
    m_delegate->sendCursorInfo();
    m_delegate->GetCursorLocation(x, y, hidden);
    EXPECT_EQ(x, x0);
    EXPECT_EQ(y, y0);
    EXPECT_FALSE(Near(x, 20.f / 320.f));
    // Reachable again: the location follows.
    accessible = true;
    Warp(160, 120);
    ASSERT_TRUE(m_viewerDelegate.WaitUntil([&] {
        return !m_viewerDelegate.cursorLocations.empty() && Near(m_viewerDelegate.cursorLocations.back()[0], 0.5f);
    }, 20000));
}

TEST_F(DelegateNoticesTest, ThumbnailsPutThePrimaryMonitorFirstWhateverTheEnumerationOrder) {
    m_server = std::make_unique<ivra_capture_test::PrivateXServer>(480, 240);
    if (m_server->Name().empty()) GTEST_SKIP() << "Xvfb could not be started here";
    Platform::gfx::SetDesktopName(m_server->Name());
    m_painter = std::make_unique<ivra_capture_test::Painter>(m_server->Name());
    ASSERT_TRUE(m_painter->Ok());
    // The primary monitor is made last, so that the desktop lists it after the other one.
    ASSERT_TRUE(m_painter->SetMonitor("B-SIDE", 240, 0, 240, 240));
    ASSERT_TRUE(m_painter->SetMonitor("A-PRIMARY", 0, 0, 240, 240));
    std::vector<std::wstring> enumerated;
    Platform::gfx::OutputDesc d;
    for (uint32_t i = 0; Platform::gfx::EnumOutputs(i, &d) == Platform::gfx::S_OK; ++i)
        if (d.AttachedToDesktop) enumerated.push_back(d.DeviceName);
    const auto at = [&](const std::wstring& n) { return std::find(enumerated.begin(), enumerated.end(), n) - enumerated.begin(); };
    ASSERT_LT(at(L"B-SIDE"), at(L"A-PRIMARY")) << "the set-up must list the primary monitor after the other";
    Ivra_RDPThumbnailGenerator g;
    ASSERT_TRUE(g.Generate());
    const auto records = g.Records();
    ASSERT_GE(records.size(), 2u);
    EXPECT_EQ(records[0].left, 0);
    EXPECT_EQ(records[0].top, 0);
    // Every monitor at the origin comes before the others, which keep the desktop's order.
    bool pastPrimary = false;
    std::vector<std::wstring> others;
    for (const auto& r : records) {
        const bool primary = r.left == 0 && r.top == 0;
        EXPECT_FALSE(primary && pastPrimary) << "a primary record after another monitor";
        pastPrimary = pastPrimary || !primary;
        if (!primary) others.push_back(r.deviceName);
    }
    std::vector<std::wstring> expectedOthers;
    for (const auto& n : enumerated)
        for (const auto& r : records)
            if (r.deviceName == n && !(r.left == 0 && r.top == 0)) expectedOthers.push_back(n);
    EXPECT_EQ(others, expectedOthers);
}

}  // namespace
