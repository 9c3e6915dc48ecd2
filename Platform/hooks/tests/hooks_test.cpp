// The hooks against a real X server: raw events from XTest reach the chain, swallow mode holds the grab
// that keeps other clients from the input, and a process killed while it holds the grab leaves nothing
// grabbed.
#include "Platform/hooks/hooks.h"

#include "Platform/display/tests/screen_layout.h"

#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include "Platform/x11/x11.h"
#include <X11/extensions/XTest.h>

// After the test framework: it names a type None, which Xlib makes a macro.
#include "IvraDisplayDriver/tests/x_screen.h"

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace Platform::hooks;

namespace {

// The grabs these tests make and look for are the whole server's: they run on an X server of their own,
// so that no other test's grab (run at the same time on the shared display) can make them fail.
class HooksXTest : public ::testing::Test {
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
        if (s_xvfb <= 0) GTEST_SKIP() << "Xvfb could not be started for the grab tests";
        lock = std::make_unique<Platform::display::ScreenLock>();
        d = static_cast<Display*>(Platform::x11::OpenDisplay());
        ASSERT_NE(d, nullptr);
        XChangePointerControl(d, True, True, 1, 1, 1000);  // no acceleration: a push moves as far as it says
        XSync(d, False);
    }
    void TearDown() override {
        if (d) XCloseDisplay(d);
    }
    // Whether another client can grab the pointer now (and lets it go again).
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
            if (pred()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return pred();
    }
    std::unique_ptr<Platform::display::ScreenLock> lock;
    Display* d = nullptr;
};

struct Recorder {
    std::mutex m;
    std::condition_variable cv;
    std::vector<MouseEvent> mouse;
    std::vector<KeyEvent> keys;
    template <class P>
    bool Wait(P pred) {
        std::unique_lock<std::mutex> l(m);
        return cv.wait_for(l, std::chrono::seconds(10), [&] { return pred(); });
    }
};

TEST_F(HooksXTest, RawEventsReachTheChainAndAPushPastTheEdgeLandsBeyondIt) {
    const int w = DisplayWidth(d, DefaultScreen(d));
    XWarpPointer(d, None, DefaultRootWindow(d), 0, 0, 0, 0, w - 2, 300);
    XSync(d, False);
    InputHooks hooks;
    Recorder r;
    const int id = hooks.addMouseHook([&](const MouseEvent& e) {
        std::lock_guard<std::mutex> l(r.m);
        r.mouse.push_back(e);
        r.cv.notify_all();
        return Verdict::Pass;
    });
    ASSERT_NE(id, 0);
    const int keyId = hooks.addKeyboardHook([&](const KeyEvent& e) {
        std::lock_guard<std::mutex> l(r.m);
        r.keys.push_back(e);
        r.cv.notify_all();
        return Verdict::Pass;
    });
    XTestFakeRelativeMotionEvent(d, 5, 0, 0);
    XTestFakeButtonEvent(d, 3, True, 0);
    XTestFakeButtonEvent(d, 3, False, 0);
    XTestFakeButtonEvent(d, 4, True, 0);
    XTestFakeButtonEvent(d, 4, False, 0);
    XTestFakeKeyEvent(d, 50, True, 0);  // left Shift
    XTestFakeKeyEvent(d, 50, False, 0);
    XSync(d, False);
    ASSERT_TRUE(r.Wait([&] { return r.mouse.size() >= 4 && r.keys.size() >= 2; }));
    hooks.removeHook(id);
    hooks.removeHook(keyId);
    EXPECT_EQ(r.mouse[0].message, MouseMessage::Move);
    EXPECT_EQ(r.mouse[0].x, w - 2 + 5);  // not clipped to the screen
    EXPECT_EQ(r.mouse[0].y, 300);
    EXPECT_EQ(r.mouse[0].dx, 5);
    EXPECT_EQ(r.mouse[1].message, MouseMessage::RightDown);
    EXPECT_EQ(r.mouse[2].message, MouseMessage::RightUp);
    EXPECT_EQ(r.mouse[3].message, MouseMessage::Wheel);
    EXPECT_EQ(r.mouse[3].wheelDelta, kWheelDelta);  // the wheel's release is no event of its own
    EXPECT_EQ(r.keys[0].vk, 0xA0);
    EXPECT_TRUE(r.keys[0].down);
    EXPECT_FALSE(r.keys[1].down);
}

TEST_F(HooksXTest, SwallowHoldsTheGrabUntilSwitchedOffOrTheLastHookGoes) {
    InputHooks hooks;
    const int id = hooks.addMouseHook([](const MouseEvent&) { return Verdict::Pass; });
    ASSERT_NE(id, 0);
    EXPECT_TRUE(OtherCanGrab());
    hooks.setSwallow(true);
    hooks.setCursorHidden(true);
    ASSERT_TRUE(Eventually([&] { return hooks.grabbed(); }));
    EXPECT_TRUE(Eventually([&] { return hooks.cursorHidden(); }));
    EXPECT_FALSE(OtherCanGrab());
    hooks.setSwallow(false);
    ASSERT_TRUE(Eventually([&] { return !hooks.grabbed(); }));
    EXPECT_TRUE(OtherCanGrab());
    hooks.setSwallow(true);
    ASSERT_TRUE(Eventually([&] { return hooks.grabbed(); }));
    hooks.removeHook(id);  // the event thread ends and takes the grab and the hidden cursor with it
    EXPECT_FALSE(hooks.grabbed());
    EXPECT_FALSE(hooks.cursorHidden());
    EXPECT_TRUE(OtherCanGrab());
}

TEST_F(HooksXTest, AKillWhileGrabbedLeavesNothingGrabbed) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(ready[0]);
        InputHooks hooks;
        if (!hooks.addMouseHook([](const MouseEvent&) { return Verdict::Swallow; })) _exit(2);
        hooks.setSwallow(true);
        hooks.setCursorHidden(true);
        for (int i = 0; i < 2000 && !hooks.grabbed(); ++i) usleep(5000);
        const char c = hooks.grabbed() ? 'g' : 'n';
        [[maybe_unused]] ssize_t n = write(ready[1], &c, 1);
        for (;;) pause();
    }
    close(ready[1]);
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    EXPECT_EQ(c, 'g');
    EXPECT_FALSE(OtherCanGrab());
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(Eventually([&] { return OtherCanGrab(); }));
}

TEST(HooksSyntheticTest, ChainRunsNewestFirstAndStopsAtSwallow) {
    InputHooks hooks(InputHooks::kSyntheticOnly);
    std::vector<int> order;
    const int a = hooks.addKeyboardHook([&](const KeyEvent&) {
        order.push_back(1);
        return Verdict::Pass;
    });
    const int b = hooks.addKeyboardHook([&](const KeyEvent& e) {
        order.push_back(2);
        return e.vk == 9 ? Verdict::Swallow : Verdict::Pass;
    });
    ASSERT_NE(a, 0);
    ASSERT_NE(b, 0);
    EXPECT_EQ(hooks.feedKey({65, 38, true}), Verdict::Pass);
    EXPECT_EQ(hooks.feedKey({9, 23, true}), Verdict::Swallow);
    EXPECT_EQ(order, (std::vector<int>{2, 1, 2}));
    hooks.removeHook(b);
    EXPECT_EQ(hooks.feedKey({9, 23, true}), Verdict::Pass);
    EXPECT_EQ(VirtualKeyOfKeycode(50), 0xA0);
    EXPECT_EQ(VirtualKeyOfKeycode(62), 0xA1);
    EXPECT_EQ(VirtualKeyOfKeycode(37), 0xA2);
    EXPECT_EQ(VirtualKeyOfKeycode(64), 0xA4);
    EXPECT_EQ(VirtualKeyOfKeycode(38), 'A');
    EXPECT_EQ(VirtualKeyOfKeycode(3), 0);
}

}  // namespace
