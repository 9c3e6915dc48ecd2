#include "Platform/windows/windows.h"

#include "Platform/display/tests/screen_layout.h"

#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace pw = Platform::windows;

namespace {

TEST(CanvasTest, HatchFillsOnlyItsLines) {
    pw::Canvas canvas(16, 16);
    canvas.FillRect(0, 0, 16, 16, pw::Brush{true, pw::kHatchBackwardDiagonal, 0xFFFFFF});
    int lit = 0;
    for (int y = 0; y < 16; ++y) {
        for (int x = 0; x < 16; ++x) {
            const bool on = canvas.Pixel(x, y) == 0xFFFFFF;
            EXPECT_EQ(on, (x + y) % 8 == 7) << x << "," << y;
            lit += on;
        }
    }
    EXPECT_EQ(lit, 32);
}

TEST(CanvasTest, PolygonFillAndOutline) {
    pw::Canvas canvas(120, 120);
    const std::vector<pw::Point> arrow{{10, 10}, {35, 60}, {10, 110}, {110, 60}};
    const pw::Pen pen{pw::kPenSolid, 8, 0xFFFFFF};
    const pw::Brush fill{false, 0, 0x010101};
    ASSERT_TRUE(canvas.Polygon(arrow, &pen, &fill));
    EXPECT_EQ(canvas.Pixel(60, 60), 0x010101u);   // inside
    EXPECT_EQ(canvas.Pixel(110, 60), 0xFFFFFFu);  // on the outline
    EXPECT_EQ(canvas.Pixel(20, 60), 0u);          // in the notch, outside
    EXPECT_EQ(canvas.Pixel(115, 115), 0u);
    EXPECT_FALSE(canvas.Polygon({{1, 1}}, &pen, &fill));
}

TEST(CanvasTest, DashedGeometricBorderHasGaps) {
    pw::Canvas canvas(200, 20);
    canvas.Polyline({{0, 10}, {199, 10}}, pw::Pen{pw::kPenDash | pw::kPenGeometric, 4, 0xFFFFFF});
    int on = 0, transitions = 0;
    for (int x = 0; x < 200; ++x) {
        const bool lit = canvas.Pixel(x, 10) != 0;
        on += lit;
        if (x > 0 && lit != (canvas.Pixel(x - 1, 10) != 0)) ++transitions;
    }
    EXPECT_GT(transitions, 10);
    EXPECT_GT(on, 120);
    EXPECT_LT(on, 180);
    EXPECT_EQ(canvas.Pixel(2, 8), 0xFFFFFFu);  // 4 pixels wide
}

class OverlayWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display (DISPLAY is not set)";
    }
};

TEST_F(OverlayWindowTest, ShowsTheCanvasWithColourKeyAndRecordsCaptureExclusion) {
    Platform::display::ScreenLock lock;
    ASSERT_TRUE(lock.Ok());
    std::vector<uint32_t> before;
    ASSERT_TRUE(pw::CaptureScreen(100, 100, 40, 40, before));

    pw::WindowOptions options;
    options.excludeFromCapture = true;
    options.displayAffinity = 0x11;
    options.band = 2;
    options.useAlpha = true;
    options.alpha = 128;
    int error = 0;
    auto window = pw::OverlayWindow::Create(100, 100, 40, 40, options, &error);
    ASSERT_TRUE(window) << error;
    EXPECT_TRUE(pw::IsExcludedFromCapture(window->Id()));
    const std::vector<uint32_t> excluded = pw::CaptureExcludedWindows();
    EXPECT_NE(std::find(excluded.begin(), excluded.end(), window->Id()), excluded.end());

    pw::Canvas canvas(40, 40);
    canvas.FillRect(0, 0, 20, 40, pw::Brush{false, 0, 0x614D40});  // left half coloured, right half the key
    window->Present(canvas);
    std::vector<uint32_t> after;
    ASSERT_TRUE(pw::CaptureScreen(100, 100, 40, 40, after));
    const uint32_t shown = after[10 * 40 + 5];
    // The colour shows with its alpha (premultiplied, as no compositor blends it here) or blended.
    const uint32_t r = (shown >> 16) & 0xFF, g = (shown >> 8) & 0xFF, b = shown & 0xFF;
    EXPECT_NEAR(static_cast<int>(r), 0x40 * 128 / 255, 2) << std::hex << shown;
    EXPECT_NEAR(static_cast<int>(g), 0x4D * 128 / 255, 2) << std::hex << shown;
    EXPECT_NEAR(static_cast<int>(b), 0x61 * 128 / 255, 2) << std::hex << shown;
    window.reset();
    std::vector<uint32_t> gone;
    ASSERT_TRUE(pw::CaptureScreen(100, 100, 40, 40, gone));
    EXPECT_EQ(gone, before);
}

TEST_F(OverlayWindowTest, PostWakesTheOwner) {
    auto window = pw::OverlayWindow::Create(0, 0, 10, 10, {});
    ASSERT_TRUE(window);
    uint32_t message = 0;
    EXPECT_FALSE(window->TakeMessage(message));
    std::thread poster([&] { window->Post(0x10); });
    bool taken = false;
    for (int i = 0; i < 50 && !taken; ++i) {
        taken = window->TakeMessage(message);
        if (!taken) window->Wait(1000);
        window->TakeExposed();
    }
    poster.join();
    EXPECT_TRUE(taken);
    EXPECT_EQ(message, 0x10u);
    window->Post(0x11);
    EXPECT_EQ(window->Wait(1000), 1);  // a queued message ends the wait at once
    EXPECT_TRUE(window->TakeMessage(message));
    EXPECT_EQ(message, 0x11u);
}

// Windows of other clients, found by their titles: a top-level window titled by WM_NAME, a client below a
// frame titled by _NET_WM_NAME, a matching window that names no process, and one too deep to count.
TEST_F(OverlayWindowTest, ProcessOfWindowTitledLooksAtTopLevelsAndFramedClients) {
    Display* d = XOpenDisplay(nullptr);
    ASSERT_NE(d, nullptr);
    const std::string tag = "ivra-probe-" + std::to_string(getpid());
    const Window root = DefaultRootWindow(d);
    const Atom netName = XInternAtom(d, "_NET_WM_NAME", False);
    const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
    const Atom netPid = XInternAtom(d, "_NET_WM_PID", False);
    auto make = [&](Window parent, const std::string& title, bool net, long pid) {
        const Window w = XCreateSimpleWindow(d, parent, 0, 0, 10, 10, 0, 0, 0);
        if (!title.empty() && net)
            XChangeProperty(d, w, netName, utf8, 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(title.data()), static_cast<int>(title.size()));
        if (!title.empty() && !net) XStoreName(d, w, title.c_str());
        if (pid) XChangeProperty(d, w, netPid, XA_CARDINAL, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&pid), 1);
        return w;
    };
    const Window top = make(root, tag + "-second window", false, 4242);
    const Window frame = make(root, "", false, 0);
    make(frame, "title " + tag + "-first (framed)", true, 4343);
    const Window unnamed = make(root, tag + "-first, without a process", true, 0);
    const Window inner = make(frame, "", false, 0);
    make(inner, tag + "-deep", true, 4545);
    XSync(d, False);

    struct Case {
        std::vector<std::string> texts;
        uint32_t pid;
    } cases[] = {
        {{tag + "-first"}, 4343},                   // the framed client; the match without a process is passed over
        {{tag + "-second"}, 4242},                  // the top-level window, by WM_NAME
        {{tag + "-second", tag + "-first"}, 4242},  // an earlier text wins
        {{tag + "-first", tag + "-second"}, 4343},
        {{tag + "-missing", tag + "-second"}, 4242},
        {{tag + "-deep"}, 0},                       // two levels below a frame: not a program's window
        {{tag + "-missing"}, 0},
        {{""}, 0},
        {{}, 0},
    };
    for (const Case& c : cases) {
        std::string what;
        for (const std::string& t : c.texts) what += "[" + t + "]";
        EXPECT_EQ(pw::ProcessOfWindowTitled(c.texts), c.pid) << what;
    }
    for (Window w : {top, frame, unnamed}) XDestroyWindow(d, w);
    XSync(d, False);
    EXPECT_EQ(pw::ProcessOfWindowTitled({tag + "-second"}), 0u);  // gone with its window
    XCloseDisplay(d);
}

}  // namespace
