// The viewer window under a real X server: a known frame shown and scaled in each orientation (checked by
// the pixels of a screenshot of the window), the video ring, and mouse, wheel and keys injected with XTest
// coming out as the protocol's events; keys typed into another window of the process are not sent.
#include <gtest/gtest.h>

#include <QAbstractVideoSurface>
#include <QGuiApplication>
#include <QPainter>
#include <QCursor>
#include <QRasterWindow>
#include <QTabletEvent>
#include <thread>
#include <QQuickItem>
#include <QQuickWindow>
#include <QScreen>

#include <QVideoSurfaceFormat>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <set>

#include "Subsystems/IvraVideo/Viewer/DesktopViewerController.h"
#include "Subsystems/IvraVideo/Viewer/Ivra_D3D11DesktopViewer.h"
#include "Subsystems/IvraVideo/Viewer/Ivra_QtDesktopViewerQML.h"
#include "Subsystems/IvraVideo/Viewer/Ivra_ViewerPresentPath.h"
#include "viewer_doubles.h"
#include "viewer_test_access.h"

#include <atomic>
#include "xtest_support.h"

using namespace ivra_viewer_test;
using namespace Ivra::Video::Viewer;

namespace {

// Red left half, blue right half, a green block in the top-left corner.
QImage* KnownFrame(int w, int h) {
    auto* img = new QImage(w, h, QImage::Format_RGB32);
    QPainter p(img);
    p.fillRect(0, 0, w / 2, h, QColor(255, 0, 0));
    p.fillRect(w / 2, 0, w - w / 2, h, QColor(0, 0, 255));
    p.fillRect(0, 0, w / 8, h / 8, QColor(0, 255, 0));
    return img;
}

enum class Colour { Red, Green, Blue, Black, Other };
Colour ColourOf(QRgb c) {
    const int r = qRed(c), g = qGreen(c), b = qBlue(c);
    if (r > 200 && g < 60 && b < 60) return Colour::Red;
    if (g > 200 && r < 60 && b < 60) return Colour::Green;
    if (b > 200 && r < 60 && g < 60) return Colour::Blue;
    if (r < 30 && g < 30 && b < 30) return Colour::Black;
    return Colour::Other;
}

class ViewerWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (QGuiApplication::platformName() != "xcb") GTEST_SKIP() << "needs an X display ($DISPLAY)";
        ASSERT_TRUE(m_x.ok());
        m_viewer = std::make_unique<Ivra_QtDesktopViewerQML>(m_host, m_session, m_ui);
        ASSERT_TRUE(WaitFor([&] { return m_viewer->GetWindow() != nullptr; }));
        m_window = m_viewer->GetWindow();
        m_host.viewer = m_viewer.get();
    }
    void TearDown() override {
        m_viewer.reset();
    }
    // Shows the window at this size with the frame and waits until it is on screen.
    void ShowWith(QImage* frame, int w, int h) {
        m_viewer->Initialize(frame->width(), frame->height(), nullptr);
        m_viewer->ResetFrame();
        m_viewer->Start();
        m_window->resize(w, h);
        ASSERT_TRUE(WaitFor([&] { return m_window->isExposed() && m_window->width() == w && m_window->height() == h; }));
        ASSERT_TRUE(WaitFor([&] { return m_viewer->GetController()->videoSurface() != nullptr; }));
        Present(frame);
    }
    void Present(QImage* frame) {
        int swapped = 0;
        auto c = QObject::connect(m_window, &QQuickWindow::frameSwapped, [&] { ++swapped; });
        m_viewer->PresentImage(frame);
        m_window->update();
        ASSERT_TRUE(WaitFor([&] { return swapped >= 1; }));
        QObject::disconnect(c);
    }
    // What the X server holds for the window (its own pixels, even under another test's window).
    QImage Screenshot() {
        m_x.Sync();
        QCoreApplication::processEvents();
        int w = 0, h = 0;
        std::vector<uint32_t> px;
        if (!m_x.GrabWindow(m_window->winId(), w, h, px)) return QImage();
        QImage img(w, h, QImage::Format_RGB32);
        for (int y = 0; y < h; ++y) std::memcpy(img.scanLine(y), px.data() + static_cast<size_t>(y) * w, static_cast<size_t>(w) * 4);
        return img;
    }
    void Activate() {
        m_window->requestActivate();
        ASSERT_TRUE(WaitFor([&] { return m_window->isActive(); }));
    }
    void MoveTo(int x, int y) {
        const QPoint g = m_window->mapToGlobal(QPoint(x, y));
        m_x.MoveTo(g.x(), g.y());
    }
    void Click(int x, int y, unsigned button = 1) {
        MoveTo(x, y);
        m_x.Button(button, true);
        m_x.Button(button, false);
    }
    void Type(uint32_t keysym) { m_x.Type(keysym); }
    size_t Pointers() {
        std::lock_guard<std::mutex> l(m_session.m);
        return m_session.pointers.size();
    }
    // Waits for an event of this touch type after index from; its index, or -1.
    int WaitForPointer(size_t from, uint32_t touchType) {
        int found = -1;
        WaitFor([&] {
            std::lock_guard<std::mutex> l(m_session.m);
            for (size_t i = from; i < m_session.pointers.size(); ++i) {
                if (m_session.pointers[i].touchType == touchType) {
                    found = static_cast<int>(i);
                    return true;
                }
            }
            return false;
        });
        return found;
    }
    PointerEvent PointerAt(int i) {
        std::lock_guard<std::mutex> l(m_session.m);
        return m_session.pointers.at(static_cast<size_t>(i));
    }
    // Moves are limited to one every 9 ms: let that interval pass since the last event sent.
    void LetRateLimitPass() {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(15);
        WaitFor([&] { return std::chrono::steady_clock::now() > end; });
    }
    size_t Keys() {
        std::lock_guard<std::mutex> l(m_session.m);
        return m_session.keys.size();
    }

    XTestInput m_x;
    RecordingSession m_session;
    RecordingHost m_host;
    RecordingUi m_ui;
    std::unique_ptr<Ivra_QtDesktopViewerQML> m_viewer;
    QQuickWindow* m_window = nullptr;
};

}  // namespace

TEST_F(ViewerWindowTest, ShowsAKnownFrameScaledInEachOrientation) {
    m_session.mode = 0;
    ShowWith(KnownFrame(640, 360), 640, 360);
    EXPECT_FALSE(m_window->icon().availableSizes().isEmpty()) << "the window's icon is a resource that exists";
    // Where the green corner, the red half and the blue half land, as fractions of the window.
    struct Case {
        int orientation, w, h;
        double greenX, greenY, redX, redY, blueX, blueY;
    };
    const Case cases[] = {
        {0, 640, 360, 0.03, 0.05, 0.25, 0.7, 0.75, 0.5},
        {2, 640, 360, 0.97, 0.95, 0.75, 0.3, 0.25, 0.5},    // turned over
        {0, 1280, 720, 0.03, 0.05, 0.25, 0.7, 0.75, 0.5},   // scaled up
        {1, 360, 640, 0.95, 0.03, 0.5, 0.25, 0.5, 0.75},    // a quarter turn clockwise
        {3, 360, 640, 0.05, 0.97, 0.5, 0.75, 0.5, 0.25},    // a quarter turn the other way
    };
    for (const Case& c : cases) {
        m_viewer->SetDisplayOrientation(c.orientation);
        m_window->resize(c.w, c.h);
        ASSERT_TRUE(WaitFor([&] { return m_window->width() == c.w && m_window->height() == c.h; }));
        Present(KnownFrame(640, 360));
        QImage shot;
        auto at = [&](double fx, double fy) { return ColourOf(shot.pixel(int(fx * c.w), int(fy * c.h))); };
        // The scene may need a frame or two to follow the new size and orientation.
        WaitFor([&] {
            shot = Screenshot();
            m_window->update();
            return shot.size() == QSize(c.w, c.h) && at(c.greenX, c.greenY) == Colour::Green &&
                   at(c.redX, c.redY) == Colour::Red && at(c.blueX, c.blueY) == Colour::Blue;
        }, 5000);
        ASSERT_EQ(shot.size(), QSize(c.w, c.h));
        if (getenv("IVRA_SAVE_SHOTS")) {
            shot.save(QString("/tmp/ivra-16/shot-%1-%2.png").arg(c.orientation).arg(c.w));
            m_window->grabWindow().save(QString("/tmp/ivra-16/scene-%1-%2.png").arg(c.orientation).arg(c.w));
        }
        EXPECT_EQ(at(c.greenX, c.greenY), Colour::Green) << "orientation " << c.orientation << " " << c.w;
        EXPECT_EQ(at(c.redX, c.redY), Colour::Red) << "orientation " << c.orientation << " " << c.w;
        EXPECT_EQ(at(c.blueX, c.blueY), Colour::Blue) << "orientation " << c.orientation << " " << c.w;
    }
    // A window wider than the picture shows black bars beside it.
    m_viewer->SetDisplayOrientation(0);
    m_window->resize(900, 360);
    ASSERT_TRUE(WaitFor([&] { return m_window->width() == 900; }));
    Present(KnownFrame(640, 360));
    QImage shot;
    WaitFor([&] {
        shot = Screenshot();
        return shot.width() == 900 && ColourOf(shot.pixel(50, 180)) == Colour::Black;
    }, 5000);
    EXPECT_EQ(ColourOf(shot.pixel(50, 180)), Colour::Black);
    EXPECT_EQ(ColourOf(shot.pixel(850, 180)), Colour::Black);
    EXPECT_EQ(ColourOf(shot.pixel(300, 300)), Colour::Red);
}

TEST_F(ViewerWindowTest, RingOfSixImagesAndSecureDesktopLock) {
    m_session.mode = 0;
    ShowWith(KnownFrame(320, 180), 320, 180);
    EXPECT_EQ(m_viewer->LiveImageCount(), 1);
    for (int i = 0; i < 7; ++i) Present(KnownFrame(320, 180));
    EXPECT_EQ(m_viewer->LiveImageCount(), 6) << "the seventh image freed the first";
    m_viewer->ShowSecureDesktopLock();
    ASSERT_TRUE(WaitFor([&] { return m_viewer->GetController()->secureDesktopLockVisible(); }));
    Present(KnownFrame(320, 180));
    EXPECT_FALSE(m_viewer->GetController()->secureDesktopLockVisible()) << "the next frame clears the lock";
    // A new picture size restarts the surface at that size.
    Present(KnownFrame(640, 360));
    EXPECT_EQ(m_viewer->GetController()->videoSurface()->surfaceFormat().frameSize(), QSize(640, 360));
    // The same surface set again keeps it running.
    QAbstractVideoSurface* s = m_viewer->GetController()->videoSurface();
    m_viewer->GetController()->setVideoSurface(s);
    EXPECT_TRUE(s->isActive());
}

// Pictures that left the ring come back for the next ones of their size: a steady stream allocates no
// frame-sized image per frame. The present path follows the machine's OpenGL: a software rasteriser (this
// machine's Xvfb) gets the software scene graph's picture item, the video output stays hidden there.
TEST_F(ViewerWindowTest, SparePicturesAreReusedAndThePresentPathFollowsTheRenderer) {
    m_session.mode = 0;
    ShowWith(KnownFrame(320, 180), 320, 180);
    std::set<QImage*> seen;
    for (int i = 0; i < 20; ++i) {
        QImage* image = m_viewer->CreateFrameImage(320, 180);
        ASSERT_NE(image, nullptr);
        seen.insert(image);
        image->fill(Qt::red);
        m_viewer->PresentImage(image);
        QCoreApplication::processEvents();
    }
    EXPECT_LE(seen.size(), size_t(6 + 2 + 1)) << "the ring, the spares and the one being filled";
    QImage* other = m_viewer->CreateFrameImage(640, 360);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(other->size(), QSize(640, 360)) << "a spare of another size is not handed out";
    delete other;

    const bool software = QQuickWindow::sceneGraphBackend() == QLatin1String("software");
    EXPECT_EQ(software, ChoosePresentPath() == PresentPath::SoftwareSceneGraph);
    QObject* picture = m_window->findChild<QObject*>("softwarePicture");
    QObject* video = m_window->findChild<QObject*>("videoOutput");
    ASSERT_TRUE(picture && video);
    EXPECT_EQ(picture->property("visible").toBool(), software);
    EXPECT_EQ(video->property("visible").toBool(), !software);
}

// A window slower than the stream (its GUI thread takes 50 ms a picture, the stream comes at 60 a second):
// it shows the newest picture each time and counts the rest as dropped, so it never falls further behind
// than the pictures handed over while it shows one. Checked in pictures, not milliseconds.
TEST_F(ViewerWindowTest, ASlowWindowShowsTheNewestPictureAndDropsTheRest) {
    m_session.mode = 0;
    ShowWith(KnownFrame(320, 180), 320, 180);
    constexpr int kPictures = 90;
    std::atomic<int> newestHanded{-1};
    std::vector<std::pair<int, int>> shown;  // (picture shown, newest handed over at that moment)
    m_viewer->SetPresentedCallback([&] {
        const QImage picture = QtDesktopViewerTestAccess::ShownPicture(*m_viewer);
        const QRgb c = picture.pixel(0, 0);
        shown.emplace_back(qRed(c) | (qGreen(c) << 8), newestHanded.load());
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    });
    const uint64_t dropped0 = m_viewer->DroppedPictureCount();
    std::atomic<bool> fed{false};
    std::thread feeder([&] {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kPictures; ++i) {
            std::this_thread::sleep_until(start + std::chrono::microseconds(16667) * i);
            QImage* image = m_viewer->CreateFrameImage(320, 180);
            image->fill(qRgb(i & 0xFF, i >> 8, 0));
            newestHanded = i;
            m_viewer->PresentImage(image);
        }
        fed = true;
    });
    const bool drained = WaitFor([&] {
        return fed && !shown.empty() && shown.back().first == kPictures - 1;
    }, 30000);
    feeder.join();
    m_viewer->SetPresentedCallback({});
    ASSERT_TRUE(drained) << "the last picture handed over is shown in the end";
    const uint64_t dropped = m_viewer->DroppedPictureCount() - dropped0;
    EXPECT_EQ(shown.size() + dropped, size_t(kPictures)) << "every picture is shown or counted as dropped";
    EXPECT_GT(dropped, 0u) << "the window could not keep up";
    int previous = -1;
    for (const auto& [picture, newest] : shown) {
        EXPECT_GT(picture, previous) << "in order, none shown twice";
        // The one shown was the newest when the window took it: behind the stream by at most 2 pictures
        // (one handed over while it was being shown, one for a scheduling hiccup), where a queue would fall
        // behind by 2 more with every picture the window shows (its own 50 ms are 3 stream frames).
        EXPECT_LE(newest - picture, 2) << "picture " << picture << " shown while " << newest << " was handed over";
        previous = picture;
    }
}

TEST(ViewerPresentPath, SoftwareRenderersAreKnownByName) {
    const struct { const char* renderer; bool software; } cases[] = {
        {"llvmpipe (LLVM 15.0.6, 256 bits)", true}, {"softpipe", true}, {"Mesa X11 swrast", true},
        {"Software Rasterizer", true}, {"", true}, {"AMD Radeon RX 6600 (navi23, LLVM 15.0.6, DRM 3.49)", false},
        {"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", false}, {"NVIDIA GeForce GTX 1080/PCIe/SSE2", false}};
    for (const auto& c : cases) EXPECT_EQ(IsSoftwareRenderer(c.renderer), c.software) << c.renderer;
}

TEST_F(ViewerWindowTest, MouseAndWheelBecomeProtocolEventsAtPictureFractions) {
    m_session.mode = 0;
    struct Case {
        const char* what;
        int orientation, w, h, frameW, frameH, x, y;
        double u, v;
    };
    const Case cases[] = {
        {"scaled", 0, 1280, 720, 640, 360, 320, 180, 0.25, 0.25},
        {"offset (bars above and below)", 0, 1280, 900, 1280, 720, 640, 90, 0.5, 0.0},
        {"on the bar", 0, 1280, 900, 1280, 720, 640, 45, 0.5, -0.0625},
        {"rotated corner", 1, 720, 1280, 1280, 720, 0, 0, 0.0, 1.0},
        {"rotated", 1, 720, 1280, 1280, 720, 180, 320, 0.25, 0.75},
        {"turned over", 2, 640, 360, 640, 360, 0, 0, 1.0, 1.0},
    };
    ShowWith(KnownFrame(640, 360), 640, 360);
    Activate();
    for (const Case& c : cases) {
        m_viewer->SetDisplayOrientation(c.orientation);
        m_window->resize(c.w, c.h);
        ASSERT_TRUE(WaitFor([&] { return m_window->width() == c.w && m_window->height() == c.h; }));
        Present(KnownFrame(c.frameW, c.frameH));
        const size_t before = Pointers();
        Click(c.x, c.y);
        const int ip = WaitForPointer(before, 0), ir = WaitForPointer(before, 2);
        ASSERT_GE(ip, 0) << c.what;
        ASSERT_GT(ir, ip) << c.what;
        const PointerEvent press = PointerAt(ip), release = PointerAt(ir);
        EXPECT_EQ(press.buttonType, 0u);
        EXPECT_EQ(press.pressure, 128u);
        EXPECT_EQ(press.tapCount, 1u);
        EXPECT_NEAR(press.x, c.u, 0.003) << c.what;
        EXPECT_NEAR(press.y, c.v, 0.003) << c.what;
        EXPECT_NEAR(release.x, c.u, 0.003) << c.what;
        EXPECT_NEAR(release.y, c.v, 0.003) << c.what;
    }
    // A right click, a move and a wheel notch.
    m_viewer->SetDisplayOrientation(0);
    m_window->resize(640, 360);
    ASSERT_TRUE(WaitFor([&] { return m_window->width() == 640; }));
    Present(KnownFrame(640, 360));
    size_t before = Pointers();
    Click(160, 90, 3);
    const int right = WaitForPointer(before, 2);
    ASSERT_GE(right, 0);
    EXPECT_EQ(PointerAt(right).buttonType, 1u);
    before = Pointers();
    LetRateLimitPass();
    MoveTo(480, 270);
    const int move = WaitForPointer(before, 1);
    ASSERT_GE(move, 0);
    EXPECT_EQ(PointerAt(move).buttonType, 3u) << "a move without the left button";
    EXPECT_NEAR(PointerAt(move).x, 0.75, 0.003);
    EXPECT_NEAR(PointerAt(move).y, 0.75, 0.003);
    before = Pointers();
    LetRateLimitPass();
    m_x.Button(4, true);
    m_x.Button(4, false);
    const int wheel = WaitForPointer(before, 4);
    ASSERT_GE(wheel, 0);
    EXPECT_EQ(PointerAt(wheel).x, 0.0);
    EXPECT_EQ(PointerAt(wheel).y, 120.0);
    EXPECT_EQ(PointerAt(wheel).pressure, 0u);
}

TEST_F(ViewerWindowTest, KeysOfTheActiveViewerOnlyWithTheirFlags) {
    m_session.mode = 0;
    m_session.features = {kFeatureSupportsKeyUpEvents};
    ShowWith(KnownFrame(320, 180), 320, 180);
    Activate();
    Type(kKeysymA);
    ASSERT_TRUE(WaitFor([&] { return Keys() >= 2; }));
    {
        std::lock_guard<std::mutex> l(m_session.m);
        EXPECT_EQ(m_session.keys[0].special, 0);
        EXPECT_EQ(m_session.keys[0].text, std::string("a\0", 2)) << "UTF-16LE";
        EXPECT_EQ(m_session.keys[0].flags & kKeyFlagUp, 0);
        EXPECT_EQ(m_session.keys[1].flags & kKeyFlagUp, kKeyFlagUp);
    }
    Type(kKeysymLeft);
    ASSERT_TRUE(WaitFor([&] { return Keys() >= 4; }));
    {
        std::lock_guard<std::mutex> l(m_session.m);
        EXPECT_EQ(m_session.keys[2].special, 4);
    }
    // F9 never leaves the machine.
    Type(kKeysymF9);
    Type(kKeysymB);
    ASSERT_TRUE(WaitFor([&] { return Keys() >= 6; }));
    {
        std::lock_guard<std::mutex> l(m_session.m);
        EXPECT_EQ(m_session.keys[4].text, std::string("b\0", 2));
    }

    // Another window of the program: what is typed there is not sent.
    QQuickWindow other;
    other.resize(200, 100);
    other.setPosition(1500, 800);
    other.show();
    ASSERT_TRUE(WaitFor([&] { return other.isExposed(); }));
    other.requestActivate();
    ASSERT_TRUE(WaitFor([&] { return other.isActive() && !m_window->isActive(); }));
    const size_t before = Keys();
    int received = 0;
    struct Counter : QObject {
        int* n;
        bool eventFilter(QObject*, QEvent* e) override {
            if (e->type() == QEvent::KeyPress) ++*n;
            return false;
        }
    } counter;
    counter.n = &received;
    other.installEventFilter(&counter);
    Type(kKeysymC);
    Type(kKeysymD);
    ASSERT_TRUE(WaitFor([&] { return received >= 2; })) << "the other window got its keys";
    QCoreApplication::processEvents();
    EXPECT_EQ(Keys(), before) << "keys typed into another window must not be sent";
}

TEST_F(ViewerWindowTest, KeyboardGrabWhileActiveInMirrorModeAndMenuCommands) {
    m_session.mode = 1;
    m_session.features = {kFeatureSupportsCtrlAltDel};
    ShowWith(KnownFrame(320, 180), 320, 180);
    Activate();
    EXPECT_TRUE(m_viewer->IsKeyboardGrabbed());
    const std::vector<int> menu = m_viewer->MenuCommands();
    EXPECT_EQ(menu, (std::vector<int>{1003, 1001, 1002}));
    ASSERT_TRUE(m_viewer->HandleMenuCommand(1003));
    {
        std::lock_guard<std::mutex> l(m_session.m);
        ASSERT_FALSE(m_session.keys.empty());
        EXPECT_EQ(m_session.keys.back().special, 9);
        EXPECT_EQ(m_session.keys.back().text, "");
        EXPECT_EQ(m_session.keys.back().flags, 12);
    }
    // F11 as the exit key: stored, and it leaves full screen without being sent.
    ASSERT_TRUE(m_viewer->HandleMenuCommand(1002));
    EXPECT_EQ(m_host.settings["IvraViewerExitFullScreenKey"], "1");
    EXPECT_EQ(m_viewer->GetExitFullScreenKey(), 1);
    m_window->showFullScreen();
    ASSERT_TRUE(WaitFor([&] { return m_window->visibility() == QWindow::FullScreen; }));
    Activate();
    const size_t before = Keys();
    Type(kKeysymF11);
    ASSERT_TRUE(WaitFor([&] { return m_window->visibility() != QWindow::FullScreen; }));
    EXPECT_EQ(Keys(), before);
    EXPECT_GE(m_host.fullscreenChanges, 1);
    ASSERT_TRUE(m_viewer->HandleMenuCommand(1001));
    EXPECT_FALSE(m_viewer->HandleMenuCommand(42));
    m_window->close();
    ASSERT_TRUE(WaitFor([&] { return m_session.closes >= 1; }));
    EXPECT_FALSE(m_viewer->IsKeyboardGrabbed()) << "closing the window ends the grab";
}

// The scene's item of this object name, searched through the visual children.
QQuickItem* SceneItem(QQuickItem* from, const QString& name) {
    if (!from) return nullptr;
    if (from->objectName() == name) return from;
    for (QQuickItem* child : from->childItems())
        if (QQuickItem* found = SceneItem(child, name)) return found;
    return nullptr;
}

// The window menu is reached from the window itself, without taking any key or button from the remote
// side: Ctrl+Alt+Shift+M (kept by the viewer) opens it over the picture; Down and Return choose and run an
// item, a click runs one, Escape or a click beside the menu closes it. Nothing typed or clicked in the
// menu is sent, the combination's letter never is, and the modifiers' releases are, so that no key stays
// held on the remote side. Once it is closed, the mouse goes to the remote side again.
TEST_F(ViewerWindowTest, TheWindowMenuOpensFromTheKeyboardAndItsItemsRunByKeyAndClick) {
    m_session.mode = 1;
    m_session.features = {kFeatureSupportsCtrlAltDel, kFeatureSupportsKeyUpEvents,
                          kFeatureSupportsIndependentSpecialKeys};
    ShowWith(KnownFrame(320, 180), 640, 360);
    Activate();
    ASSERT_TRUE(m_viewer->HandleMenuCommand(1001));  // ESC leaves full screen to begin with
    DesktopViewerController* c = m_viewer->GetController();
    // Opens the menu; true once it is shown and the modifiers' presses and releases have gone out.
    const auto open = [&] {
        const size_t start = Keys();
        m_x.Key(kKeysymControlL, true);
        m_x.Key(kKeysymAltL, true);
        m_x.Key(kKeysymShiftL, true);
        m_x.Type(kKeysymM);
        m_x.Key(kKeysymShiftL, false);
        m_x.Key(kKeysymAltL, false);
        m_x.Key(kKeysymControlL, false);
        m_x.Sync();
        return WaitFor([&] { return m_viewer->IsWindowMenuOpen() && Keys() >= start + 6; });
    };
    const auto sentSince = [&](size_t from) {
        std::lock_guard<std::mutex> l(m_session.m);
        return std::vector<KeyEvent>(m_session.keys.begin() + static_cast<long>(from), m_session.keys.end());
    };

    size_t before = Keys();
    ASSERT_TRUE(open());
    // The three modifiers down and up again, and nothing else.
    QCoreApplication::processEvents();
    std::vector<KeyEvent> sent = sentSince(before);
    EXPECT_EQ(sent.size(), 6u);
    for (const KeyEvent& k : sent) {
        EXPECT_TRUE(k.text.empty()) << "the combination's letter went out";
        EXPECT_NE(k.special, 0);
    }
    EXPECT_EQ(std::count_if(sent.begin(), sent.end(), [](const KeyEvent& k) { return (k.flags & kKeyFlagUp) != 0; }), 3);
    const QVariantList items = c->windowMenuItems();
    ASSERT_EQ(items.size(), 3);
    EXPECT_EQ(items[0].toMap().value("command").toInt(), 1003);
    EXPECT_EQ(items[1].toMap().value("checked").toBool(), true);  // ESC
    EXPECT_EQ(items[2].toMap().value("checked").toBool(), false);
    QQuickItem* menu = SceneItem(m_window->contentItem(), "windowMenu");
    ASSERT_NE(menu, nullptr);
    EXPECT_TRUE(menu->isVisible());

    // Down twice and Return: the F11 item runs; none of the three keys goes out.
    before = Keys();
    Type(kKeysymDown);
    Type(kKeysymDown);
    ASSERT_TRUE(WaitFor([&] { return c->windowMenuIndex() == 2; }));
    Type(kKeysymReturn);
    ASSERT_TRUE(WaitFor([&] { return !m_viewer->IsWindowMenuOpen(); }));
    EXPECT_EQ(m_viewer->GetExitFullScreenKey(), 1);
    EXPECT_EQ(m_host.settings["IvraViewerExitFullScreenKey"], "1");
    QCoreApplication::processEvents();
    EXPECT_EQ(Keys(), before);

    // Return on the first item: Ctrl+Alt+Del reaches the remote side.
    ASSERT_TRUE(open());
    before = Keys();
    Type(kKeysymReturn);
    ASSERT_TRUE(WaitFor([&] { return Keys() == before + 1 && !m_viewer->IsWindowMenuOpen(); }));
    sent = sentSince(before);
    EXPECT_EQ(sent.back().special, 9);
    EXPECT_EQ(sent.back().flags, 12);

    // A click on the ESC item runs it; the click is not sent.
    ASSERT_TRUE(open());
    const size_t pointers = Pointers();
    // Once laid out, the menu is centred in the window, and so is ESC, the middle one of its three items
    // (the column places its new items before the next frame: until then they all lie at its top).
    QPointF centre;
    ASSERT_TRUE(WaitFor([&] {
        QQuickItem* esc = SceneItem(m_window->contentItem(), "windowMenuItem1001");
        if (!esc || !esc->isVisible() || esc->width() <= 0) return false;
        centre = esc->mapToScene(QPointF(esc->width() / 2, esc->height() / 2));
        return std::abs(centre.x() - m_window->width() / 2.0) < 2 &&
               std::abs(centre.y() - m_window->height() / 2.0) < 2;
    }));
    Click(int(centre.x()), int(centre.y()));
    ASSERT_TRUE(WaitFor([&] { return !m_viewer->IsWindowMenuOpen(); }));
    EXPECT_EQ(m_viewer->GetExitFullScreenKey(), 0);
    QCoreApplication::processEvents();
    EXPECT_EQ(Pointers(), pointers);

    // Escape closes it and runs nothing; so does a click beside it, which is not sent either.
    ASSERT_TRUE(open());
    before = Keys();
    Type(kKeysymEscape);
    ASSERT_TRUE(WaitFor([&] { return !m_viewer->IsWindowMenuOpen(); }));
    EXPECT_EQ(m_viewer->GetExitFullScreenKey(), 0);
    QCoreApplication::processEvents();
    EXPECT_EQ(Keys(), before);
    ASSERT_TRUE(open());
    Click(10, 10);
    ASSERT_TRUE(WaitFor([&] { return !m_viewer->IsWindowMenuOpen(); }));
    QCoreApplication::processEvents();
    EXPECT_EQ(Pointers(), pointers);
    // Closed, the window's clicks are the remote side's again.
    LetRateLimitPass();
    Click(100, 100);
    EXPECT_TRUE(WaitFor([&] { return Pointers() > pointers; }));
}

TEST_F(ViewerWindowTest, Nv12PicturesOfAMediaFoundationDecoderAreShown) {
    m_session.mode = 0;
    ShowWith(KnownFrame(320, 180), 320, 180);
    m_viewer->SetPixelFormat(kPixelFormatNV12);
    const int w = 320, h = 180;
    std::vector<uint8_t> nv12(static_cast<size_t>(w) * h * 3 / 2, 128);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) nv12[static_cast<size_t>(y) * w + x] = x < w / 2 ? 235 : 16;
    }
    EXPECT_FALSE(m_viewer->PresentDecodedFrame(nv12.data(), nv12.size() - 1)) << "a buffer of another size";
    ASSERT_TRUE(m_viewer->PresentDecodedFrame(nv12.data(), nv12.size()));
    QImage shot;
    const bool shown = WaitFor([&] {
        m_window->update();
        shot = Screenshot();
        return shot.width() == w && qGray(shot.pixel(w / 4, h / 2)) > 200 && qGray(shot.pixel(3 * w / 4, h / 2)) < 40;
    }, 10000);
    EXPECT_TRUE(shown) << "white left half, black right half";
    // Back to images: the surface restarts in RGB.
    Present(KnownFrame(320, 180));
    EXPECT_EQ(m_viewer->GetController()->videoSurface()->surfaceFormat().pixelFormat(), QVideoFrame::Format_RGB32);
}

TEST_F(ViewerWindowTest, PenThroughTabletEventsHoldsTheMouseOff) {
    m_session.mode = 0;
    m_host.settings["IvraEnablePenFeatures"] = "true";
    ShowWith(KnownFrame(640, 360), 640, 360);
    Activate();
    QTabletEvent press(QEvent::TabletPress, QPointF(160, 90), QPointF(m_window->mapToGlobal(QPoint(160, 90))),
                       QTabletEvent::Stylus, QTabletEvent::Pen, 0.5, 10, -20, 0, 0, 0, Qt::NoModifier, 1,
                       Qt::LeftButton, Qt::LeftButton);
    QCoreApplication::sendEvent(m_window, &press);
    {
        std::lock_guard<std::mutex> l(m_session.m);
        ASSERT_EQ(m_session.pens.size(), 1u);
        const PenEvent& p = m_session.pens[0];
        EXPECT_EQ(p.action, 0u);
        EXPECT_NEAR(p.x, 0.25, 1e-9);
        EXPECT_NEAR(p.y, 0.25, 1e-9);
        EXPECT_EQ(p.pressure, 512u);
        EXPECT_EQ(p.tiltX, 10);
        EXPECT_EQ(p.tiltY, -20);
        EXPECT_FALSE(p.hover);
    }
    EXPECT_TRUE(press.isAccepted()) << "taken: Qt makes no mouse event of it";
    // A click right after the pen is ignored; one after 300 ms is sent.
    const auto penTime = std::chrono::steady_clock::now();
    size_t before = Pointers();
    Click(320, 180);
    m_x.Sync();
    WaitFor([&] { return false; }, 50);  // let the click arrive
    if (std::chrono::steady_clock::now() - penTime < std::chrono::milliseconds(290)) {
        EXPECT_EQ(Pointers(), before) << "held off after the pen";
    }
    WaitFor([&] { return std::chrono::steady_clock::now() - penTime > std::chrono::milliseconds(320); });
    before = Pointers();
    Click(320, 180);
    EXPECT_GE(WaitForPointer(before, 2), 0) << "sent after the hold-off";
    // Without pen features the tablet event is left to Qt.
    m_host.settings["IvraEnablePenFeatures"] = "";
    QTabletEvent move(QEvent::TabletMove, QPointF(10, 10), QPointF(m_window->mapToGlobal(QPoint(10, 10))),
                      QTabletEvent::Stylus, QTabletEvent::Pen, 0.2, 0, 0, 0, 0, 0, Qt::NoModifier, 1, Qt::NoButton,
                      Qt::NoButton);
    QCoreApplication::sendEvent(m_window, &move);
    std::lock_guard<std::mutex> l(m_session.m);
    EXPECT_EQ(m_session.pens.size(), 1u);
}

TEST_F(ViewerWindowTest, RemoteCursorIsCappedScaledAndPlaced) {
    m_session.mode = 0;
    ShowWith(KnownFrame(640, 360), 640, 360);
    QImage huge(1000, 500, QImage::Format_ARGB32);
    huge.fill(Qt::white);
    m_viewer->SetCursorImage(QPixmap::fromImage(huge), 500, 250, 0, 0);
    ASSERT_TRUE(WaitFor([&] { return !m_viewer->GetController()->cursorImage().isEmpty(); }));
    const QString url = m_viewer->GetController()->cursorImage();
    ASSERT_TRUE(url.startsWith("data:image/png;base64,"));
    QImage decoded;
    ASSERT_TRUE(decoded.loadFromData(QByteArray::fromBase64(url.mid(22).toLatin1()), "PNG"));
    EXPECT_LE(decoded.width(), 256);
    EXPECT_LE(decoded.height(), 256);
    m_viewer->SetCursorPosition(0.5f, 0.25f, false);
    ASSERT_TRUE(WaitFor([&] { return m_viewer->GetController()->drawCursor(); }));
    EXPECT_FLOAT_EQ(m_viewer->GetController()->cursorX(), 320.0f);
    EXPECT_FLOAT_EQ(m_viewer->GetController()->cursorY(), 90.0f);
    m_viewer->SetCursorPosition(0.5f, 0.25f, true);
    ASSERT_TRUE(WaitFor([&] { return !m_viewer->GetController()->drawCursor(); }));
}

TEST_F(ViewerWindowTest, LocalCursorFollowsTheRemoteOneUnlessTheUserJustMovedIt) {
    m_session.mode = 0;
    ShowWith(KnownFrame(640, 360), 640, 360);
    Activate();
    MoveTo(100, 100);
    ASSERT_TRUE(WaitFor([&] { return m_window->mapFromGlobal(QCursor::pos()) == QPoint(100, 100); }));
    // The user's own move holds the warp off for 500 ms.
    LetRateLimitPass();
    MoveTo(110, 110);
    ASSERT_TRUE(WaitFor([&] { return m_window->mapFromGlobal(QCursor::pos()) == QPoint(110, 110); }));
    WaitFor([&] { return false; }, 50);
    const auto moved = std::chrono::steady_clock::now();
    m_viewer->SetCursorPosition(0.75f, 0.75f, false);
    QCoreApplication::processEvents();
    if (std::chrono::steady_clock::now() - moved < std::chrono::milliseconds(400)) {
        EXPECT_EQ(m_window->mapFromGlobal(QCursor::pos()), QPoint(110, 110)) << "not warped right after a local move";
    }
    WaitFor([&] { return std::chrono::steady_clock::now() - moved > std::chrono::milliseconds(550); });
    m_viewer->SetCursorPosition(0.5f, 0.5f, false);
    EXPECT_TRUE(WaitFor([&] {
        const QPoint p = m_window->mapFromGlobal(QCursor::pos());
        return std::abs(p.x() - 320) <= 1 && std::abs(p.y() - 180) <= 1;
    }, 5000)) << "warped to the remote cursor";
}

TEST_F(ViewerWindowTest, ProtectedContentWarningOncePerStart) {
    m_session.mode = 0;
    ShowWith(KnownFrame(320, 180), 320, 180);
    m_viewer->ShowProtectedContentWarning();
    m_viewer->ShowProtectedContentWarning();
    QCoreApplication::processEvents();
    EXPECT_EQ(m_host.events, (std::vector<std::string>{"Protected Content Detected",
                                                       "Protected Content Warning Disabled by Feature Flag"}));
    m_viewer->Start();
    m_viewer->ShowProtectedContentWarning();
    QCoreApplication::processEvents();
    EXPECT_EQ(m_host.events.size(), 4u) << "a new start re-arms it";
    m_host.settings["HideProtectedContentWarningPrompt"] = "1";
    m_viewer->Start();
    m_viewer->ShowProtectedContentWarning();
    QCoreApplication::processEvents();
    EXPECT_EQ(m_host.events.size(), 4u) << "suppressed by the setting";
}

TEST(ViewerLifetime, StartDirectlyFollowedByDestroyAndDestroyFromAnotherThread) {
    if (QGuiApplication::platformName() != "xcb") GTEST_SKIP() << "needs an X display ($DISPLAY)";
    RecordingHost host;
    RecordingSession session;
    RecordingUi ui;
    for (int i = 0; i < 3; ++i) {
        Ivra_QtDesktopViewerQML v(host, session, ui);
        v.Start();
        v.PresentImage(KnownFrame(64, 36));
    }
    // Made and presented to from a session thread, destroyed there while the GUI thread runs its loop.
    std::atomic<bool> done{false};
    std::thread sessionThread([&] {
        auto* v = new Ivra_QtDesktopViewerQML(host, session, ui);
        v->PresentImage(KnownFrame(64, 36));
        v->SetCursorPosition(0.5f, 0.5f, false);
        delete v;
        done = true;
    });
    ASSERT_TRUE(WaitFor([&] { return done.load(); }));
    sessionThread.join();
    QCoreApplication::processEvents();
}

TEST_F(ViewerWindowTest, PortraitDisplayAsksThePeerForAPortraitExtension) {
    struct Recorder : RecordingSession {
        void sendExtendModifyRequest(int32_t w, int32_t h) override { requests.push_back({w, h}); }
        std::vector<std::pair<int32_t, int32_t>> requests;
    };
    Recorder s;
    s.features = {kFeatureRequiresFakePortrait};
    Ivra_QtDesktopViewerQML viewer(m_host, s, m_ui);
    ASSERT_TRUE(WaitFor([&] { return viewer.GetController() != nullptr; }));
    using Access = QtDesktopViewerTestAccess;
    Access::DisplayChanged(viewer, 1080, 1920);
    EXPECT_TRUE(viewer.GetController()->viewerInFakePortraitOrientation());
    Access::DisplayChanged(viewer, 1080, 1920);
    Access::DisplayChanged(viewer, 0, 1920);
    Access::DisplayChanged(viewer, 1920, 1080);
    EXPECT_FALSE(viewer.GetController()->viewerInFakePortraitOrientation());
    EXPECT_EQ(s.requests, (std::vector<std::pair<int32_t, int32_t>>{{1080, 1920}, {1920, 1080}}));
}

TEST_F(ViewerWindowTest, SizesBeforeAndAfterMeasurement) {
    EXPECT_EQ(m_viewer->GetWidth(), 1280);
    EXPECT_EQ(m_viewer->GetHeight(), 720);
    QImage* img = m_viewer->CreateFrameImage(100, 50);
    EXPECT_EQ(img->format(), QImage::Format_RGB32);
    delete img;
    // A 1920 x 1080 stream on this 1920 x 1080 screen opens at 5/6 of it.
    m_session.streamWidth = 1920;
    m_session.streamHeight = 1080;
    m_session.mode = 0;
    m_viewer->ResetFrame();
    m_viewer->Start();
    ASSERT_TRUE(WaitFor([&] { return m_window->isVisible() && m_window->width() == 1600; }));
    EXPECT_EQ(m_window->height(), 900);
}

// The second viewer on its software window: a frame handed as bytes is shown stretched, a click maps to
// fractions of the client area, and a short frame is copied as far as it goes.
TEST(D3DViewerWindow, ShowsBytesStretchedAndMapsClicks) {
    if (QGuiApplication::platformName() != "xcb") GTEST_SKIP() << "needs an X display ($DISPLAY)";
    RecordingSession session;
    RecordingHost host;
    XTestInput x;
    ASSERT_TRUE(x.ok());
    {
        Ivra_D3D11DesktopViewer viewer(host, session);
        viewer.Initialize(2560, 1440, nullptr);
        viewer.Start();
        ASSERT_TRUE(WaitFor([&] { return viewer.GetWindow() && viewer.GetWindow()->isExposed(); }));
        QRasterWindow* win = viewer.GetWindow();
        EXPECT_EQ(win->size(), QSize(1280, 720)) << "2560 x 1440 opens a 1280 x 720 client area";
        QImage* frame = KnownFrame(viewer.GetWidth(), viewer.GetHeight());
        ASSERT_TRUE(viewer.PresentDecodedFrame(frame->bits(), static_cast<uint64_t>(frame->sizeInBytes())));
        delete frame;
        int w = 0, h = 0;
        std::vector<uint32_t> px;
        ASSERT_TRUE(WaitFor([&] {
            win->update();
            if (!x.GrabWindow(win->winId(), w, h, px) || w != 1280) return false;
            return ColourOf(px[static_cast<size_t>(h / 2) * w + w / 4]) == Colour::Red &&
                   ColourOf(px[static_cast<size_t>(h / 2) * w + 3 * w / 4]) == Colour::Blue &&
                   ColourOf(px[static_cast<size_t>(10) * w + 10]) == Colour::Green;
        }, 10000));
        win->requestActivate();
        ASSERT_TRUE(WaitFor([&] { return win->isActive(); }));
        const QPoint g = win->mapToGlobal(QPoint(320, 540));
        x.MoveTo(g.x(), g.y());
        x.Button(1, true);
        x.Button(1, false);
        ASSERT_TRUE(WaitFor([&] {
            std::lock_guard<std::mutex> l(session.m);
            return !session.pointers.empty() && session.pointers.back().touchType == 2;
        }));
        std::lock_guard<std::mutex> l(session.m);
        const PointerEvent& up = session.pointers.back();
        EXPECT_NEAR(up.x, 0.25, 0.002);
        EXPECT_NEAR(up.y, 0.75, 0.002);
    }
}

// The second viewer's pen: down and up at once, moves in contact as stylus events with the pen's angles and
// a trail drawn on the frame, hovering as pointer moves that clear the trail, leaving as a release; and a
// window dragged to another size keeps the stream's aspect.
TEST(D3DViewerWindow, PenStrokesTheirTrailAndAnAspectKeepingDrag) {
    if (QGuiApplication::platformName() != "xcb") GTEST_SKIP() << "needs an X display ($DISPLAY)";
    RecordingSession session;
    RecordingHost host;
    host.settings["IvraEnablePenFeatures"] = "true";
    host.settings["IvraEnableLineLead"] = "true";
    {
        Ivra_D3D11DesktopViewer viewer(host, session);
        viewer.Initialize(1280, 720, nullptr);
        viewer.Start();
        ASSERT_TRUE(WaitFor([&] { return viewer.GetWindow() && viewer.GetWindow()->isExposed(); }));
        QRasterWindow* win = viewer.GetWindow();
        ASSERT_EQ(win->size(), QSize(1280, 720));
        QImage* black = new QImage(viewer.GetWidth(), viewer.GetHeight(), QImage::Format_RGB32);
        black->fill(Qt::black);
        viewer.PresentImage(black);
        auto tablet = [&](QEvent::Type type, QPointF at, double pressure, Qt::MouseButtons buttons) {
            QTabletEvent e(type, at, QPointF(win->mapToGlobal(at.toPoint())), QTabletEvent::Stylus, QTabletEvent::Pen,
                           pressure, 30, 0, 0, 0, 0, Qt::NoModifier, 1, Qt::LeftButton, buttons);
            QCoreApplication::sendEvent(win, &e);
            return e.isAccepted();
        };
        EXPECT_TRUE(tablet(QEvent::TabletPress, QPointF(320, 180), 0.5, Qt::LeftButton));
        const auto firstMove = std::chrono::steady_clock::now();
        for (int i = 1; i <= 5; ++i) {
            tablet(QEvent::TabletMove, QPointF(320 + 60 * i, 180 + 30 * i), 0.5, Qt::LeftButton);
            std::this_thread::sleep_for(std::chrono::milliseconds(12));  // past the pen's own limit
        }
        // The trail keeps half a second: on a slow (sanitized) build the first points may have aged out.
        if (std::chrono::steady_clock::now() - firstMove < std::chrono::milliseconds(400))
            EXPECT_EQ(viewer.Trail().Size(), 5u);
        else
            EXPECT_GE(viewer.Trail().Size(), 1u);
        {
            std::lock_guard<std::mutex> l(session.m);
            ASSERT_GE(session.styluses.size(), 6u);
            const StylusEvent& down = session.styluses[0];
            EXPECT_EQ(down.phase, 0u);
            EXPECT_NEAR(down.x, 0.25, 1e-9);
            EXPECT_NEAR(down.y, 0.25, 1e-9);
            EXPECT_NEAR(down.pressure, 0.25, 1e-9);  // half of the pen's half pressure
            double azimuth = 0, altitude = 0;
            D3DPenAngles(30, 0, azimuth, altitude);
            EXPECT_DOUBLE_EQ(down.azimuth, azimuth);
            EXPECT_DOUBLE_EQ(down.altitude, altitude);
            EXPECT_NE(altitude, 0.0);
            for (size_t i = 1; i < session.styluses.size(); ++i) EXPECT_EQ(session.styluses[i].phase, 1u) << i;
        }
        // The lead line is on the frame between the points, in its colour.
        std::vector<uint32_t> px;
        XTestInput x;
        ASSERT_TRUE(x.ok());
        int w = 0, h = 0;
        ASSERT_TRUE(WaitFor([&] {
            win->update();
            if (!x.GrabWindow(win->winId(), w, h, px) || w != 1280) return false;
            // Around the third point (the frame is scaled to the window, the line with it).
            for (int dy = -3; dy <= 3; ++dy)
                for (int dx = -3; dx <= 3; ++dx) {
                    const QRgb c = px[static_cast<size_t>(240 + dy) * w + 440 + dx];
                    if (qRed(c) > 100 && qGreen(c) > 130 && qBlue(c) > 180) return true;
                }
            return false;
        }, 10000)) << "no trail line on the frame";
        // Hovering clears the trail and moves the pointer without a button; leaving releases it.
        const size_t pointers = session.pointers.size();
        tablet(QEvent::TabletMove, QPointF(640, 360), 0.0, Qt::NoButton);
        EXPECT_EQ(viewer.Trail().Size(), 0u);
        tablet(QEvent::TabletLeaveProximity, QPointF(640, 360), 0.0, Qt::NoButton);
        {
            std::lock_guard<std::mutex> l(session.m);
            ASSERT_GE(session.pointers.size(), pointers + 1);
            EXPECT_EQ(session.pointers.back().touchType, 2u);
            EXPECT_EQ(session.pointers.back().buttonType, 3u);
        }
        // Without pen features: pressure 0.5 and no tilt.
        host.settings["IvraEnablePenFeatures"] = "";
        tablet(QEvent::TabletRelease, QPointF(640, 360), 0.9, Qt::NoButton);
        {
            std::lock_guard<std::mutex> l(session.m);
            EXPECT_EQ(session.styluses.back().phase, 2u);
            EXPECT_EQ(session.styluses.back().pressure, 0.5);
            EXPECT_EQ(session.styluses.back().altitude, 0.0);
        }
        // A drag of the right edge: the height follows at 16:9, centred on the old middle.
        const QRect before = win->geometry();
        win->resize(960, 720);
        ASSERT_TRUE(WaitFor([&] { return win->size() == QSize(960, 540); })) << win->width() << "x" << win->height();
        EXPECT_EQ(win->geometry().center().y(), before.center().y());
        // A drag of the bottom edge: the width follows.
        win->resize(960, 360);
        ASSERT_TRUE(WaitFor([&] { return win->size() == QSize(640, 360); })) << win->width() << "x" << win->height();
    }
}
