#include "Subsystems/utility/Ivra_GDITopMostWindow.h"
#include "Subsystems/utility/Ivra_MonitorOrientationCueOverlay.h"
#include "Subsystems/utility/tests/gdi_test_access.h"

#include "Platform/display/display.h"
#include "Platform/display/tests/screen_layout.h"
#include "Platform/display/tests/display_test_support.h"
#include "Platform/windows/windows.h"
#include "Subsystems/IvraVideo/tests/x11_capture_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

using namespace Ivra::Utility;
using namespace Ivra::Utility::GDI;
namespace pd = Platform::display;
namespace pw = Platform::windows;
using GDIAccess = GDITopMostWindowTestAccess;
using CueAccess = OrientationCueOverlayTestAccess;

namespace {

std::vector<pw::Point> Arrow(int cx, int cy) {
    std::vector<pw::Point> points;
    for (pw::Point p : std::vector<pw::Point>{{0, 0}, {25, 50}, {0, 100}, {100, 50}}) {
        points.push_back({cx + p.x - 50, cy + p.y - 50});
    }
    return points;
}

TEST(GDIPolygonTest, MovesBouncesAndTurnsAtEachSide) {
    Ivra_GDIPolygon polygon(Arrow(600, 540));
    polygon.m_velocityX = 15;
    polygon.m_rotateOnBounce = true;
    const GDIRect client{0, 0, 1200, 1080};
    EXPECT_EQ(polygon.m_bounds.left, 550);
    polygon.Move(client);
    EXPECT_EQ(polygon.m_bounds.left, 565);
    EXPECT_EQ(polygon.m_points[3].x, 665);  // the tip still points right
    int reversals = 0;
    int lastVelocity = polygon.m_velocityX;
    for (int tick = 0; tick < 200; ++tick) {
        polygon.Move(client);
        polygon.UpdateBounds();
        EXPECT_GE(polygon.m_bounds.left, -15);
        EXPECT_LE(polygon.m_bounds.right, 1215);
        if (polygon.m_velocityX != lastVelocity) {
            ++reversals;
            // Turned by 180°: the tip points the way the arrow now moves.
            const int tipX = polygon.m_points[3].x;
            const int centre = polygon.m_bounds.left + (polygon.m_bounds.right - polygon.m_bounds.left) / 2;
            if (polygon.m_velocityX < 0) EXPECT_LT(tipX, centre);
            else EXPECT_GT(tipX, centre);
            lastVelocity = polygon.m_velocityX;
        }
        EXPECT_EQ(polygon.m_velocityY, 0);
        EXPECT_EQ(std::abs(polygon.m_velocityX), 15);
    }
    EXPECT_GE(reversals, 3);
}

TEST(GDIPolygonTest, RotateByNinetyTurnsTheArrowDown) {
    Ivra_GDIPolygon polygon(Arrow(50, 50));
    polygon.Rotate(90);
    polygon.UpdateBounds();
    // The tip (100, 50) moves below the centre (50, 50).
    EXPECT_EQ(polygon.m_points[3].x, 50);
    EXPECT_EQ(polygon.m_points[3].y, 100);
}

TEST(GDITopMostWindowTest, WithoutBackgroundOnlyTheDrawablesPaint) {
    Ivra_GDITopMostWindow window;
    Ivra_GDIPolygon polygon(Arrow(100, 100));
    polygon.SetFillColor(0x010101);
    polygon.SetPen(pw::kPenSolid, 4, 0xFFFFFF);
    window.AddObject(&polygon);
    pw::Canvas canvas(200, 200);
    GDIAccess::PaintInto(window, canvas);  // not running: drawables are not painted
    EXPECT_EQ(canvas.Pixel(100, 100), 0u);
    window.SetHatch(pw::kHatchBackwardDiagonal, 0xFFFFFF);
    window.SetBackgroundColor(0x614D40);
    window.SetBorder(pw::kPenDash, 4, 0xFFFFFF);
    GDIAccess::PaintInto(window, canvas);
    EXPECT_EQ(canvas.Pixel(2, 2), 0xFFFFFFu);  // border
    EXPECT_EQ(canvas.Pixel(50, 51), 0x404D61u);   // background, off the hatch lines
    EXPECT_EQ(canvas.Pixel(50, 53), 0xFFFFFFu);   // (50 + 53) % 8 == 7: a hatch line
    window.ClearObjects();
}

// The overlay tests draw on an X server of their own (one for the process: the platform layer's X connections
// open on it and stay with it): what they read back from the screen is their own drawing only, and their
// overlays never reach another test's screen.
class OverlayTest : public display_test::RuntimeDirXTest {
protected:
    OverlayTest() : RuntimeDirXTest("overlay") {}
    void SetUp() override {
        RuntimeDirXTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        if (ivra_capture_test::ProcessXServer().Name().empty()) GTEST_SKIP() << "Xvfb could not be started here";
        if (const char* display = std::getenv("DISPLAY")) m_oldDisplay = display;
        setenv("DISPLAY", ivra_capture_test::ProcessXServer().Name().c_str(), 1);
    }
    void TearDown() override {
        RuntimeDirXTest::TearDown();
        if (!m_oldDisplay.empty()) setenv("DISPLAY", m_oldDisplay.c_str(), 1);
    }
    std::string m_oldDisplay;
};

TEST_F(OverlayTest, WindowAnimatesRefusesASecondStartAndStops) {
    pd::ScreenLock lock;
    ASSERT_TRUE(lock.Ok());
    Ivra_GDITopMostWindow window;
    window.Stop();  // no window: nothing happens
    Ivra_GDIPolygon polygon(Arrow(300, 100));
    polygon.SetFillColor(0x010101);
    polygon.m_velocityX = 15;
    window.AddObject(&polygon);
    window.Start(0, 0, 600, 200);
    ASSERT_TRUE(GDIAccess::WaitForPaints(window, 5, 5000));
    const uint32_t id = GDIAccess::WindowId(window);
    EXPECT_NE(id, 0u);
    window.Start(10, 10, 50, 50);  // refused: the first one still runs
    EXPECT_EQ(GDIAccess::WindowId(window), id);
    window.Stop();
    EXPECT_EQ(GDIAccess::WindowId(window), 0u);
    window.ClearObjects();
    EXPECT_NE(polygon.m_bounds.left, 250);  // it moved
}

// Mapped top-level windows of overlays on the screen.
int OverlaysOnScreen() {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return -1;
    Window root = 0, parent = 0, *children = nullptr;
    unsigned n = 0;
    int count = 0;
    if (XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &n)) {
        for (unsigned i = 0; i < n; ++i) {
            XWindowAttributes attributes;
            char* name = nullptr;
            if (XGetWindowAttributes(d, children[i], &attributes) && attributes.map_state == IsViewable &&
                XFetchName(d, children[i], &name) && name) {
                if (std::string(name).rfind("Ivra GDI Window", 0) == 0) ++count;
            }
            if (name) XFree(name);
        }
        if (children) XFree(children);
    }
    XCloseDisplay(d);
    return count;
}

// Stop directly after Start wins: no window stays on screen, the thread is gone (a new Start is taken), and
// a destructor right after Start frees nothing its thread still uses.
TEST_F(OverlayTest, StopDirectlyAfterStartLeavesNoWindow) {
    pd::ScreenLock lock;
    ASSERT_TRUE(lock.Ok());
    Ivra_GDITopMostWindow window;
    for (int i = 0; i < 5; ++i) {
        window.Start(0, 0, 100, 100);
        window.Stop();
        EXPECT_EQ(OverlaysOnScreen(), 0) << "round " << i;
    }
    const uint64_t painted = GDIAccess::PaintCount(window);
    window.Start(0, 0, 100, 100);
    EXPECT_TRUE(GDIAccess::WaitForPaints(window, painted + 3, 5000));
    window.Stop();
    EXPECT_EQ(OverlaysOnScreen(), 0);
    for (int i = 0; i < 5; ++i) {
        auto shortLived = std::make_unique<Ivra_GDITopMostWindow>();
        shortLived->Start(0, 0, 50, 50);
        shortLived.reset();
    }
    EXPECT_EQ(OverlaysOnScreen(), 0);
}

struct CueCase {
    const char* what;
    std::vector<pd::TestLayout::Monitor> layout;  // the last one is the virtual monitor
    bool vertical;
    int bandLeft, bandTop, bandRight, bandBottom;
};

class CueTest : public OverlayTest, public ::testing::WithParamInterface<CueCase> {};

int CountNear(const std::vector<uint32_t>& pixels, uint32_t rgb, int tolerance) {
    int count = 0;
    for (uint32_t p : pixels) {
        const int dr = static_cast<int>((p >> 16) & 0xFF) - static_cast<int>((rgb >> 16) & 0xFF);
        const int dg = static_cast<int>((p >> 8) & 0xFF) - static_cast<int>((rgb >> 8) & 0xFF);
        const int db = static_cast<int>(p & 0xFF) - static_cast<int>(rgb & 0xFF);
        if (std::abs(dr) <= tolerance && std::abs(dg) <= tolerance && std::abs(db) <= tolerance) ++count;
    }
    return count;
}

TEST_P(CueTest, ShowsBandAndArrowOverTheSharedEdge) {
    const CueCase& c = GetParam();
    pd::TestLayout layout(c.layout);
    ASSERT_TRUE(layout.Ok());
    ASSERT_TRUE(pd::SetVirtualTarget({c.layout.back().name, 0, {}, 60}));
    Ivra_MonitorOrientationCueOverlay overlay;
    ASSERT_TRUE(overlay.Start(60000, 0));
    ASSERT_TRUE(GDIAccess::WaitForPaints(overlay.m_bandWindow, 3, 5000));
    ASSERT_TRUE(GDIAccess::WaitForPaints(overlay.m_arrowWindow, 3, 5000));
    EXPECT_TRUE(overlay.Start(60000, 0));  // refused while showing, reported as success
    ASSERT_NE(overlay.m_arrowPolygon, nullptr);
    if (c.vertical) {
        EXPECT_EQ(overlay.m_arrowPolygon->m_velocityY, 0);
        EXPECT_EQ(std::abs(overlay.m_arrowPolygon->m_velocityX), 15);
    } else {
        EXPECT_EQ(overlay.m_arrowPolygon->m_velocityX, 0);
        EXPECT_EQ(std::abs(overlay.m_arrowPolygon->m_velocityY), 15);
    }

    // The band: its colour at alpha 128 (premultiplied where no compositor blends it), or blended.
    std::vector<uint32_t> band;
    const int w = c.bandRight - c.bandLeft, h = c.bandBottom - c.bandTop;
    ASSERT_TRUE(pw::CaptureScreen(c.bandLeft, c.bandTop, w, h, band));
    const uint32_t premultiplied = ((0x40 * 128 / 255) << 16) | ((0x4D * 128 / 255) << 8) | (0x61 * 128 / 255);
    const int bandPixels = CountNear(band, premultiplied, 2) + CountNear(band, 0x404D61, 2);
    EXPECT_GT(bandPixels, w * h / 2) << c.what;
    // Hatch and border: white at the same alpha.
    EXPECT_GT(CountNear(band, 0x808080, 1) + CountNear(band, 0xFFFFFF, 0), w * h / 20) << c.what;
    // The arrow: its fill, one step above the colour key, somewhere along its run across the edge.
    std::vector<uint32_t> screen;
    ASSERT_TRUE(pw::CaptureScreen(0, 0, 1920, 1080, screen));
    // (Part of its run may lie outside the X screen, as the arrow window is 1200 pixels across the edge.)
    EXPECT_GT(CountNear(screen, 0x010101, 0), 300) << c.what;

    CueAccess::Terminate(overlay);
    EXPECT_EQ(CueAccess::WaitForFinish(overlay, 5000), 0);
    EXPECT_EQ(GDIAccess::WindowId(overlay.m_bandWindow), 0u);
    EXPECT_EQ(GDIAccess::WindowId(overlay.m_arrowWindow), 0u);
    EXPECT_EQ(overlay.m_arrowPolygon, nullptr);
    ASSERT_TRUE(pw::CaptureScreen(0, 0, 1920, 1080, screen));
    EXPECT_EQ(CountNear(screen, 0x010101, 0), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, CueTest,
    ::testing::Values(CueCase{"virtual monitor on the right",
                              {{"IVRA-C-MAIN", 0, 0, 960, 1080, true}, {"IVRA-C-VIRT", 960, 0, 960, 1080, false}},
                              true, 810, 0, 1110, 1080},
                      CueCase{"virtual monitor below",
                              {{"IVRA-C-MAIN", 0, 0, 1920, 540, true}, {"IVRA-C-VIRT", 0, 540, 1920, 540, false}},
                              false, 0, 390, 1920, 690}));

TEST_F(OverlayTest, TimeOutEndsTheCue) {
    pd::TestLayout layout({{"IVRA-C-MAIN", 0, 0, 960, 1080, true}, {"IVRA-C-VIRT", 960, 0, 960, 1080, false}});
    ASSERT_TRUE(layout.Ok());
    ASSERT_TRUE(pd::SetVirtualTarget({"IVRA-C-VIRT", 0, {}, 60}));
    Ivra_MonitorOrientationCueOverlay overlay;
    ASSERT_TRUE(overlay.Start(200, 0));
    EXPECT_EQ(CueAccess::WaitForFinish(overlay, 10000), 0);
    EXPECT_FALSE(CueAccess::IsShowing(overlay));
    EXPECT_EQ(GDIAccess::WindowId(overlay.m_arrowWindow), 0u);
    EXPECT_EQ(overlay.m_arrowPolygon, nullptr);
    // It can be shown again, and the destructor ends a showing cue.
    ASSERT_TRUE(overlay.Start(60000, 0));
    EXPECT_TRUE(CueAccess::IsShowing(overlay));
}

TEST_F(OverlayTest, NoCueWithoutASharedEdge) {
    const std::vector<std::vector<pd::TestLayout::Monitor>> layouts = {
        {{"IVRA-C-MAIN", 0, 0, 960, 540, true}, {"IVRA-C-VIRT", 960, 540, 960, 540, false}},   // corner only
        {{"IVRA-C-MAIN", 0, 0, 900, 1080, true}, {"IVRA-C-VIRT", 960, 0, 960, 1080, false}},  // a gap
        {{"IVRA-C-VIRT", 0, 0, 1920, 1080, true}},                                              // nothing else
    };
    for (const auto& monitors : layouts) {
        pd::TestLayout layout(monitors);
        ASSERT_TRUE(layout.Ok());
        ASSERT_TRUE(pd::SetVirtualTarget({"IVRA-C-VIRT", 0, {}, 60}));
        Ivra_MonitorOrientationCueOverlay overlay;
        EXPECT_FALSE(overlay.Start(8000, 0)) << monitors.size();
        EXPECT_FALSE(CueAccess::IsShowing(overlay));
        EXPECT_EQ(GDIAccess::WindowId(overlay.m_bandWindow), 0u);
    }
    Ivra_MonitorOrientationCueOverlay overlay;
    EXPECT_FALSE(overlay.Start(8000, 4));  // no virtual monitor with that index
}

}  // namespace
