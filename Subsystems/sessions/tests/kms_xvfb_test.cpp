// Keyboard-and-mouse sharing on a real X server: a pointer pushed past the right edge goes over (the cursor
// hidden, the input grabbed, the transparent window shown) and a push back brings it out at the re-entry
// point, with nothing grabbed any more.
#include "Subsystems/sessions/tests/kms_test_support.h"

#include "IvraDisplayQt/gui/IvraKMSOverlayWindow.h"
#include "Platform/display/tests/screen_layout.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QWidget>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include "Platform/x11/x11.h"
// After the test framework: it names a type None, which Xlib makes a macro.
#include "IvraDisplayDriver/tests/x_screen.h"

#include <csignal>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

using namespace kms_test;
using Ivra::Sessions::KMSManager;

namespace {

// These tests move, warp and grab the whole server's pointer: they run on an X server of their own, so that
// no other test's pointer or grab (run at the same time on the shared display) can move them.
class KmsXvfbTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::string name;
        s_xvfb = display_test::StartXvfb("1920x1080x24", &name);
        if (name.empty()) {
            StopXvfb();
            return;
        }
        setenv("DISPLAY", name.c_str(), 1);
    }
    static void TearDownTestSuite() { StopXvfb(); }
    static void StopXvfb() {
        if (s_xvfb <= 0) return;
        kill(s_xvfb, SIGTERM);
        Platform::process::WaitForExit(s_xvfb, 10000, nullptr);
        s_xvfb = 0;
    }
    static inline pid_t s_xvfb = 0;

    void SetUp() override {
        if (s_xvfb <= 0) GTEST_SKIP() << "Xvfb could not be started for the pointer tests";
        Ivra::Input::resetCaptureState();
        layout = std::make_unique<Platform::display::TestLayout>(
            std::vector<Platform::display::TestLayout::Monitor>{{"IVRA-K", 0, 0, 1920, 1080, true}});
        ASSERT_TRUE(layout->Ok());
        d = static_cast<Display*>(Platform::x11::OpenDisplay());
        ASSERT_NE(d, nullptr);
        XChangePointerControl(d, True, True, 1, 1, 1000);  // no acceleration
        XSync(d, False);
        static int argc = 1;
        static char name[] = "kms_xvfb_test";
        static char* argv[] = {name, nullptr};
        if (!QApplication::instance()) app = std::make_unique<QApplication>(argc, argv);
        overlay = std::make_unique<IvraKMSOverlayWindow>();
    }
    void TearDown() override {
        overlay.reset();
        if (d) XCloseDisplay(d);
        Ivra::Input::resetCaptureState();
    }
    void Pointer(int& x, int& y) {
        Window root, child;
        int wx, wy;
        unsigned mask;
        XQueryPointer(d, DefaultRootWindow(d), &root, &child, &x, &y, &wx, &wy, &mask);
    }
    bool OtherCanGrab() {
        const int r = XGrabPointer(d, DefaultRootWindow(d), False, 0, GrabModeAsync, GrabModeAsync, None, None,
                                   CurrentTime);
        if (r == GrabSuccess) XUngrabPointer(d, CurrentTime);
        XSync(d, False);
        return r == GrabSuccess;
    }
    template <class P>
    bool Eventually(P pred, int ms = 10000) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            QCoreApplication::processEvents();  // the window is shown on this thread
            if (pred()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return pred();
    }
    QWidget* Overlay() {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w->windowOpacity() < 0.1) return w;
        return nullptr;
    }

    std::unique_ptr<Platform::display::TestLayout> layout;
    // The sharing on the X server with the program's overlay window.
    std::unique_ptr<KMSManager> Sharing(RecordingConnection& conn) {
        return std::make_unique<KMSManager>(&conn, Ivra::Sessions::MakeX11KMSDesktop(*overlay));
    }

    std::unique_ptr<QApplication> app;
    std::unique_ptr<IvraKMSOverlayWindow> overlay;
    Display* d = nullptr;
};

TEST_F(KmsXvfbTest, PushPastTheRightEdgeGoesOverAndComesBackAtTheReentryPoint) {
    RecordingConnection conn;
    conn.SetRemote({{0, 0, 1280, 720}});
    XWarpPointer(d, None, DefaultRootWindow(d), 0, 0, 0, 0, 1915, 300);
    XSync(d, False);
    auto manager = Sharing(conn);
    ASSERT_TRUE(manager->hooked());
    manager->setHostPosition(KMSManager::kSideRight);
    ASSERT_NE(Overlay(), nullptr);
    EXPECT_FALSE(Overlay()->isVisible());
    auto& hooks = Platform::hooks::InputHooks::system();

    XTestFakeRelativeMotionEvent(d, 10, 0, 0);
    XSync(d, False);
    ASSERT_TRUE(Eventually([&] { return manager->overRemote() && hooks.grabbed(); }));
    EXPECT_TRUE(hooks.cursorHidden());
    EXPECT_FALSE(OtherCanGrab());
    EXPECT_TRUE(Eventually([&] { return Overlay()->isVisible(); }));
    {
        std::lock_guard<std::mutex> l(conn.m);
        ASSERT_FALSE(conn.pointers.empty());
        EXPECT_EQ(conn.pointers.front().x, 0);  // the entry point at the remote left bound
        EXPECT_EQ(conn.pointers.front().y, 300);
    }
    int x = 0, y = 0;
    Pointer(x, y);
    EXPECT_EQ(x, 960);  // parked in the middle of the monitor it left
    EXPECT_EQ(y, 540);

    // Over there: a move right and down stays; then back out through the left edge.
    XTestFakeRelativeMotionEvent(d, 40, 25, 0);
    XSync(d, False);
    ASSERT_TRUE(Eventually([&] {
        int32_t rx = 0, ry = 0;
        manager->remotePosition(rx, ry);
        return rx == 40 && ry == 325;
    }));
    XTestFakeRelativeMotionEvent(d, -60, 0, 0);
    XSync(d, False);
    ASSERT_TRUE(Eventually([&] { return !manager->overRemote() && !hooks.grabbed(); }));
    EXPECT_FALSE(hooks.cursorHidden());
    EXPECT_TRUE(OtherCanGrab());
    EXPECT_TRUE(Eventually([&] { return !Overlay()->isVisible(); }));
    Pointer(x, y);
    EXPECT_EQ(x, 1919);  // the local right edge at the remote y
    EXPECT_EQ(y, 325);
    manager.reset();
    EXPECT_TRUE(OtherCanGrab());
}

TEST_F(KmsXvfbTest, AConnectionLostWhileOverRemoteGivesTheMouseBack) {
    RecordingConnection conn;
    conn.SetRemote({{0, 0, 1280, 720}});
    XWarpPointer(d, None, DefaultRootWindow(d), 0, 0, 0, 0, 1915, 500);
    XSync(d, False);
    auto manager = Sharing(conn);
    auto& hooks = Platform::hooks::InputHooks::system();
    XTestFakeRelativeMotionEvent(d, 10, 0, 0);
    XSync(d, False);
    ASSERT_TRUE(Eventually([&] { return manager->overRemote() && hooks.grabbed(); }));
    conn.Drop();
    XTestFakeRelativeMotionEvent(d, 3, 0, 0);
    XSync(d, False);
    ASSERT_TRUE(Eventually([&] { return !manager->overRemote() && !hooks.grabbed(); }));
    EXPECT_FALSE(hooks.cursorHidden());
    EXPECT_TRUE(OtherCanGrab());
    manager.reset();
}

TEST_F(KmsXvfbTest, StartThenStopAndDeletionWhileEventsFlowLeaveNothingGrabbed) {
    RecordingConnection conn;
    conn.SetRemote({{0, 0, 1280, 720}});
    auto& hooks = Platform::hooks::InputHooks::system();
    for (int i = 0; i < 3; ++i) {
        auto manager = Sharing(conn);
        EXPECT_TRUE(manager->hooked());
    }
    EXPECT_TRUE(OtherCanGrab());
    XWarpPointer(d, None, DefaultRootWindow(d), 0, 0, 0, 0, 1915, 500);
    XSync(d, False);
    auto manager = Sharing(conn);
    // A second connection pushes back and forth across the edge while the sharing is deleted.
    std::atomic<bool> stop{false};
    std::thread pusher([&] {
        Display* p = static_cast<Display*>(Platform::x11::OpenDisplay());
        if (!p) return;
        for (int i = 0; !stop && i < 2000; ++i) {
            XTestFakeRelativeMotionEvent(p, (i % 2) ? -30 : 30, 0, 0);
            XSync(p, False);
        }
        XCloseDisplay(p);
    });
    Eventually([&] { return manager->overRemote(); }, 3000);
    manager.reset();
    stop = true;
    pusher.join();
    EXPECT_FALSE(hooks.grabbed());
    EXPECT_FALSE(hooks.cursorHidden());
    EXPECT_TRUE(OtherCanGrab());
    EXPECT_FALSE(Ivra::Input::captureState().captureActive);
}

TEST_F(KmsXvfbTest, OnlySpecialKeysAreKeptFromOtherProgramsWhenNotEveryKeyIsSent) {
    // A focused window of another client that reports the keys it gets.
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.event_mask = KeyPressMask | StructureNotifyMask;
    const Window w = XCreateWindow(d, DefaultRootWindow(d), 10, 10, 200, 200, 0, CopyFromParent, InputOutput,
                                   CopyFromParent, CWOverrideRedirect | CWEventMask, &a);
    XMapRaised(d, w);
    XEvent ev;
    do XNextEvent(d, &ev);
    while (ev.type != MapNotify);
    XSetInputFocus(d, w, RevertToParent, CurrentTime);
    XSync(d, False);
    auto windowKeys = [&](int ms) {
        std::vector<unsigned> keys;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            while (XPending(d)) {
                XNextEvent(d, &ev);
                if (ev.type == KeyPress) keys.push_back(ev.xkey.keycode);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return keys;
    };
    RecordingConnection conn;
    Platform::hooks::InputHooks hooks;
    {
        Ivra::Input::keyboardCapture capture(&conn, false, &hooks,
                                             Platform::hooks::KeyboardLayout::fromNames("us", "", "C"));
        ASSERT_TRUE(capture.hooked());
        auto press = [&](unsigned code) {
            XTestFakeKeyEvent(d, code, True, 0);
            XTestFakeKeyEvent(d, code, False, 0);
            XSync(d, False);
        };
        auto sent = [&] {
            std::lock_guard<std::mutex> l(conn.m);
            return conn.keys.size();
        };
        // The grabs are taken on the hooks' thread: a Tab that reaches the capture shows they are in place.
        ASSERT_TRUE(Eventually([&] {
            press(23);
            return sent() > 0;
        }));
        windowKeys(100);
        const size_t before = sent();
        press(23);  // Tab: sent once (down and up), not seen by the window
        press(38);  // a: the window's, not sent
        const std::vector<unsigned> seen = windowKeys(300);
        EXPECT_EQ(seen, std::vector<unsigned>{38});
        EXPECT_TRUE(Eventually([&] { return sent() == before + 2; }));
        {
            std::lock_guard<std::mutex> l(conn.m);
            ASSERT_GE(conn.keys.size(), before + 2);
            EXPECT_EQ(conn.keys[before].id, 2);
            EXPECT_EQ(conn.keys[before + 1].flags & 0x40, 0x40);
        }
        capture.setPassThrough(true);  // every key is the window's again
        EXPECT_TRUE(Eventually([&] {
            press(23);
            const auto k = windowKeys(20);
            return std::find(k.begin(), k.end(), 23u) != k.end();
        }));
    }
    XDestroyWindow(d, w);
}

}  // namespace
