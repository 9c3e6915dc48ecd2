// The delegate's viewer role: frames make one viewer window and one decode pipeline (a new size
// reconfigures them), peer sizes and codecs are checked, the host's monitor list is walked within its
// body, bad cursor images are ignored, and against the delegate's own host role on a private X server the
// stream is decoded into the window and the viewer's pointer moves the host's pointer.
#include <gtest/gtest.h>

#include <turbojpeg.h>

#include <QBuffer>
#include <QImage>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "Platform/gfx/duplication.h"
#include "Subsystems/IvraVideo/tests/video_test_access.h"
#include "Subsystems/IvraVideo/Ivra_VideoPipeline.h"
#include "Subsystems/IvraVideo/Viewer/Ivra_VideoDecodePipeline.h"
#include "Subsystems/IvraVideo/Viewer/tests/viewer_doubles.h"
#include "Subsystems/IvraVideo/tests/video_test_support.h"
#include "Subsystems/protocol/Ivra_RDPEncryptionSettings.h"
#include "Subsystems/protocol/Ivra_RDPFrameStats.h"
#include "Subsystems/protocol/tests/roles_support.h"
#include "Subsystems/sessions/delegate/Ivra_DelegateController.h"
#include "Subsystems/sessions/delegate/Ivra_MainAppConnectionDelegate.h"
#include "Subsystems/sessions/tests/delegate_test_support.h"
#include "Subsystems/sessions/delegate/Ivra_ScreenChoice.h"
// Xlib last: its macros clash with the protocol buffers headers.
#include "Subsystems/IvraVideo/tests/x11_capture_support.h"

namespace {

using namespace Ivra::Protocol::RDS;
using ivra_viewer_test::RecordingViewer;

class ViewerController : public ivra_delegate_test::QuietController {
public:
    void desktopConnectSuccessful(const std::wstring&) override { ++connected; }
    void connectionEnded(const std::wstring&) override { ++ended; }

    void setDesktopViewer(Ivra::Video::Viewer::Ivra_DesktopViewer* v) override {
        std::lock_guard<std::mutex> l(lock);
        viewer = v;
    }
    void haveScreenFrames() override { ++haveFrames; }
    void setDesktopViewerCursorPosition(double, double, bool) override { ++cursorMoves; }
    void setDesktopViewerCursorImage(const QImage& image, uint32_t hx, uint32_t, uint32_t, uint32_t) override {
        std::lock_guard<std::mutex> l(lock);
        cursorSizes.push_back(image.width());
        cursorHotX = hx;
    }
    void reportScreens(const std::vector<Ivra_ScreenChoice>& s, const std::wstring& id) override {
        std::lock_guard<std::mutex> l(lock);
        screens = s;
        screensFor = id;
        ++screenReports;
    }

    std::mutex lock;
    Ivra::Video::Viewer::Ivra_DesktopViewer* viewer = nullptr;
    std::vector<Ivra_ScreenChoice> screens;
    std::wstring screensFor;
    std::vector<int> cursorSizes;
    uint32_t cursorHotX = 0;
    std::atomic<int> connected{0}, ended{0}, haveFrames{0}, cursorMoves{0}, screenReports{0};
};

std::vector<uint8_t> Jpeg(int w, int h) {
    std::vector<uint8_t> rgb(size_t(w) * h * 3);
    for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = uint8_t(i * 7);
    tjhandle tj = tjInitCompress();
    unsigned char* out = nullptr;
    unsigned long size = 0;
    tjCompress2(tj, rgb.data(), w, 0, h, TJPF_RGB, &out, &size, TJSAMP_420, 80, 0);
    std::vector<uint8_t> bytes(out, out + size);
    tjFree(out);
    tjDestroy(tj);
    return bytes;
}

void PutBE32(std::vector<uint8_t>& v, uint32_t x) {
    for (int s = 24; s >= 0; s -= 8) v.push_back(uint8_t(x >> s));
}
std::vector<uint8_t> Record(uint32_t index, const std::vector<uint8_t>& image, uint32_t claimedLength) {
    std::vector<uint8_t> r;
    for (uint32_t x : {1u, index, 64u, 48u, claimedLength}) PutBE32(r, x);
    r.insert(r.end(), image.begin(), image.end());
    return r;
}

class DelegateViewerTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_delegate = std::make_unique<Ivra_MainAppConnectionDelegate>(&m_controller);
        m_delegate->setConnectionId(L"viewer-1");
        m_delegate->desktopViewerFactoryForTest = [this] {
            ++m_viewersMade;
            return new RecordingViewer();
        };
    }
    ViewerController m_controller;
    std::unique_ptr<Ivra_MainAppConnectionDelegate> m_delegate;
    std::atomic<int> m_viewersMade{0};
};

TEST_F(DelegateViewerTest, FirstFrameMakesOneWindowAndPipelineAndANewSizeReconfiguresThem) {
    const uint8_t junk[16] = {0, 0, 0, 1, 0x65};
    EXPECT_EQ(m_delegate->handleDisplayFramePacket(1280, 720, 1, junk, sizeof(junk), 1), 0);
    auto* pipeline = m_delegate->decodePipeline();
    ASSERT_NE(pipeline, nullptr);
    EXPECT_EQ(m_viewersMade.load(), 1);
    EXPECT_EQ(m_controller.viewer, m_delegate->desktopViewer());
    EXPECT_EQ(m_delegate->desktopViewer()->GetStreamWidth(), 1280);
    EXPECT_EQ(m_controller.haveFrames.load(), 1);
    // The same size and codec: nothing is made again.
    m_delegate->handleDisplayFramePacket(1280, 720, 1, junk, sizeof(junk), 2);
    EXPECT_EQ(m_delegate->decodePipeline(), pipeline);
    EXPECT_EQ(m_controller.haveFrames.load(), 1);
    // Another size, then another codec: the same pipeline and window, reconfigured.
    m_delegate->handleDisplayFramePacket(800, 600, 1, junk, sizeof(junk), 3);
    EXPECT_EQ(m_delegate->decodePipeline(), pipeline);
    EXPECT_EQ(pipeline->GetWidth(), 800);
    EXPECT_EQ(m_delegate->desktopViewer()->GetStreamHeight(), 600);
    m_delegate->handleDisplayFramePacket(800, 600, 2, junk, sizeof(junk), 4);
    EXPECT_EQ(pipeline->GetStreamType(), 2);
    EXPECT_EQ(m_viewersMade.load(), 1);
    EXPECT_EQ(m_controller.haveFrames.load(), 3);
    EXPECT_EQ(m_delegate->framesReceived(), 4u);
    // destroyDecoder ends both and clears the controller's pointer.
    m_delegate->destroyDecoder();
    EXPECT_EQ(m_delegate->decodePipeline(), nullptr);
    EXPECT_EQ(m_delegate->desktopViewer(), nullptr);
    EXPECT_EQ(m_controller.viewer, nullptr);
}

TEST_F(DelegateViewerTest, FramesOfImpossibleSizesOrUnknownCodecsAreRefused) {
    const uint8_t junk[8] = {0, 0, 0, 1};
    struct Case { uint32_t w, h, codec; };
    for (const Case& c : {Case{0, 720, 1}, Case{1280, 0, 1}, Case{8193, 720, 1}, Case{1280, 8193, 1},
                          Case{0xFFFFFFFFu, 720, 1}, Case{1280, 720, 0}, Case{1280, 720, 3}}) {
        EXPECT_EQ(m_delegate->handleDisplayFramePacket(c.w, c.h, c.codec, junk, sizeof(junk), 1), -1)
            << c.w << "x" << c.h << " codec " << c.codec;
    }
    EXPECT_EQ(m_delegate->decodePipeline(), nullptr);
    EXPECT_EQ(m_viewersMade.load(), 0);
    EXPECT_EQ(m_delegate->handleDisplayFramePacket(8192, 8192, 2, junk, sizeof(junk), 1), 0);  // the largest allowed
    EXPECT_EQ(m_viewersMade.load(), 1);
}

TEST_F(DelegateViewerTest, MonitorListIsWalkedWithinItsBody) {
    const std::vector<uint8_t> a = Jpeg(64, 48), b = Jpeg(32, 24);
    std::vector<uint8_t> two = Record(0, a, uint32_t(a.size()));
    const std::vector<uint8_t> second = Record(1, b, uint32_t(b.size()));
    two.insert(two.end(), second.begin(), second.end());
    const std::vector<uint8_t> lying = Record(0, a, uint32_t(a.size() + 1));
    struct Case {
        const char* name;
        uint32_t count;
        std::vector<uint8_t> body;
        size_t expected;
    };
    const std::vector<Case> cases = {
        {"empty list", 0, {}, 0},
        {"two monitors", 2, two, 2},
        {"count beyond the records", 5, two, 2},
        {"header cut short", 1, std::vector<uint8_t>(two.begin(), two.begin() + 12), 0},
        {"image cut short", 2, std::vector<uint8_t>(two.begin(), two.end() - 1), 1},
        {"image length beyond the body", 1, lying, 0},
        {"huge image length", 1, Record(0, a, 0xFFFFFFF0u), 0},
    };
    for (const Case& c : cases) {
        m_delegate->DisplayListReceived(c.count, c.body.empty() ? nullptr : c.body.data(), c.body.size());
        std::lock_guard<std::mutex> l(m_controller.lock);
        ASSERT_EQ(m_controller.screens.size(), c.expected) << c.name;
        EXPECT_EQ(m_controller.screensFor, L"viewer-1") << c.name;
        for (size_t i = 0; i < c.expected; ++i) {
            const Ivra_ScreenChoice& s = m_controller.screens[i];
            EXPECT_EQ(s.displayId, int32_t(i)) << c.name;
            EXPECT_EQ(s.thumbnail.width(), i == 0 ? 64 : 32) << c.name;
            EXPECT_EQ(s.imageUrl.rfind("data:image/png;base64,", 0), 0u) << c.name;
            // The data URL holds a PNG of the thumbnail.
            const QByteArray png = QByteArray::fromBase64(QByteArray::fromStdString(s.imageUrl.substr(22)));
            QImage back;
            EXPECT_TRUE(back.loadFromData(png, "PNG")) << c.name;
            EXPECT_EQ(back.size(), s.thumbnail.size()) << c.name;
        }
    }
    EXPECT_EQ(m_controller.screenReports.load(), int(cases.size()));
}

TEST_F(DelegateViewerTest, BadCursorImagesAreIgnoredAndGoodOnesPassAsImages) {
    const uint8_t junk[] = {1, 2, 3, 4, 5};
    m_delegate->UpdateCursorImage(junk, sizeof(junk), 1, 1, 32, 32);
    m_delegate->UpdateCursorImage(nullptr, 0, 1, 1, 32, 32);
    QImage cursor(24, 24, QImage::Format_ARGB32);
    cursor.fill(Qt::red);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    cursor.save(&buffer, "PNG");
    m_delegate->UpdateCursorImage(reinterpret_cast<const uint8_t*>(png.data()), size_t(png.size()), 3, 4, 1280, 720);
    m_delegate->UpdateCursorLocation(0.5f, 0.25f, false);
    std::lock_guard<std::mutex> l(m_controller.lock);
    ASSERT_EQ(m_controller.cursorSizes.size(), 1u);
    EXPECT_EQ(m_controller.cursorSizes[0], 24);
    EXPECT_EQ(m_controller.cursorHotX, 3u);
    EXPECT_EQ(m_controller.cursorMoves.load(), 1);
}

TEST_F(DelegateViewerTest, RequestsWithoutAViewerConnectionDoNothing) {
    m_delegate->requestDisplayList();
    m_delegate->selectDisplayToMirror(1);
    m_delegate->changeMirroredDisplay(1);
    m_delegate->sendExtendModifyRequest();
    m_delegate->sendSettingsChangeProto();
    m_delegate->sendFitScreenChangeRequest();
    m_delegate->sendNoFitScreenChangeRequest();
    m_delegate->sendPointerEvent(1, 3, 0.5, 0.5, 1, 0);
    m_delegate->sendStylusEvent(0, 0, 0.5, 0.5, 0.5, 0, 0);
    m_delegate->sendKeyEvent(0, "a", 0);
    EXPECT_EQ(m_delegate->getMirroredDisplay(), 0u);
    EXPECT_FALSE(m_delegate->isConnectionActive());
    // A set-up on a socket that is no connection fails and leaves the session stopping nothing behind.
    EXPECT_FALSE(m_delegate->startClientConnection(1, false, 0, "token", nullptr, -1, nullptr));
}

// The delegate as viewer of the delegate as host, over loopback TCP, with the capture of a private X server.
class DelegateViewerStreamTest : public ivra_video_test::VideoFixture {
protected:
    void SetUp() override {
        VideoFixture::SetUp();
        Ivra_VideoPipelineTestAccess::ResetProcessState();
        Ivra_RDPEncryptionSettings::ResetProcessStateForTest();
        ResetFrameStatsForTest();
        m_server = std::make_unique<ivra_capture_test::PrivateXServer>(320, 240);
        if (m_server->Name().empty()) GTEST_SKIP() << "Xvfb could not be started here";
        Platform::gfx::SetDesktopName(m_server->Name());
        // Input is injected on the display of DISPLAY.
        if (const char* d = getenv("DISPLAY")) m_oldDisplay = d;
        ::setenv("DISPLAY", m_server->Name().c_str(), 1);
        m_painter = std::make_unique<ivra_capture_test::Painter>(m_server->Name());
        ASSERT_TRUE(m_painter->Ok());
        m_painter->Animate(0, 0, 320, 120, 10);
    }
    void TearDown() override {
        m_viewer.reset();
        m_host.reset();
        if (m_painter) m_painter->Stop();
        Ivra_RDPEncryptionSettings::ResetProcessStateForTest();
        if (m_oldDisplay.empty()) ::unsetenv("DISPLAY");
        else ::setenv("DISPLAY", m_oldDisplay.c_str(), 1);
        VideoFixture::TearDown();
    }
    void Connect() {
        ASSERT_TRUE(m_pair.Ok());
        m_host = std::make_unique<Ivra_MainAppConnectionDelegate>(&m_hostController);
        m_host->setConnectionId(L"host-1");
        m_viewer = std::make_unique<Ivra_MainAppConnectionDelegate>(&m_viewerController);
        m_viewer->setConnectionId(L"viewer-1");
        m_viewer->desktopViewerFactoryForTest = [this] {
            auto* v = new RecordingViewer();
            m_window = v;
            return v;
        };
        ASSERT_TRUE(m_viewer->startClientConnection(1, false, 0, "host-token", &m_pki, m_pair.viewer, nullptr));
        ASSERT_TRUE(m_host->startHostConnectionChecked(false, &m_pki, m_pair.host, &m_pair.viewerAddress));
    }
    template <class F>
    bool WaitUntil(F f, int seconds = 20) {
        for (int i = 0; i < seconds * 50; ++i) {
            if (f()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return f();
    }
    bool PointerAt(int x, int y) {
        Window root, child;
        int px, py, wx, wy;
        unsigned mask;
        XQueryPointer(m_painter->Dpy(), DefaultRootWindow(m_painter->Dpy()), &root, &child, &px, &py, &wx, &wy, &mask);
        return std::abs(px - x) <= 2 && std::abs(py - y) <= 2;
    }
    ViewerController m_hostController, m_viewerController;
    rds_test::FakePKI m_pki;
    rds_test::LoopbackPair m_pair;
    std::unique_ptr<Ivra_MainAppConnectionDelegate> m_host, m_viewer;
    std::atomic<RecordingViewer*> m_window{nullptr};
    std::unique_ptr<ivra_capture_test::PrivateXServer> m_server;
    std::unique_ptr<ivra_capture_test::Painter> m_painter;
    std::string m_oldDisplay;
};

TEST_F(DelegateViewerStreamTest, StreamIsDecodedIntoTheWindowAndThePointerMovesTheHost) {
    Connect();
    EXPECT_TRUE(WaitUntil([&] { return m_viewerController.connected.load() > 0; }));
    EXPECT_TRUE(WaitUntil([&] { return m_window.load() != nullptr; }));
    ASSERT_NE(m_window.load(), nullptr);
    EXPECT_TRUE(m_window.load()->WaitForImages(3));
    EXPECT_EQ(m_viewer->decodePipeline()->GetWidth(), 320);
    EXPECT_EQ(m_viewer->decodePipeline()->GetHeight(), 240);
    EXPECT_TRUE(WaitUntil([&] { return m_viewerController.screenReports.load() > 0; }));
    // The viewer's pointer moves the host's (fractions of the picture).
    EXPECT_TRUE(WaitUntil([&] {
        m_viewer->sendPointerEvent(1, 3, 0.25, 0.5, 1, 0);
        return PointerAt(80, 120);
    }));
    EXPECT_TRUE(WaitUntil([&] { return m_viewerController.cursorMoves.load() > 0; }));
    // The viewer closes: nothing more is sent, the window and pipeline are gone, the host notices.
    m_viewer->closeConnection();
    EXPECT_TRUE(m_viewer->isStopping());
    EXPECT_EQ(m_viewer->decodePipeline(), nullptr);
    EXPECT_EQ(m_viewerController.viewer, nullptr);
    m_viewer->sendPointerEvent(1, 3, 0.75, 0.75, 1, 0);
    EXPECT_TRUE(WaitUntil([&] { return m_hostController.ended.load() > 0; }));
    EXPECT_TRUE(PointerAt(80, 120));
}

TEST_F(DelegateViewerStreamTest, HostThatGoesAwayMidStreamEndsTheViewerSession) {
    Connect();
    EXPECT_TRUE(WaitUntil([&] { return m_window.load() != nullptr; }));
    ASSERT_NE(m_window.load(), nullptr);
    EXPECT_TRUE(m_window.load()->WaitForImages(1));
    m_host.reset();
    EXPECT_TRUE(WaitUntil([&] { return m_viewerController.ended.load() > 0; }));
    EXPECT_FALSE(m_viewer->isConnected());
    // Deleting the viewer session right after start (its threads still running) is clean.
    m_viewer.reset();
}

}  // namespace
