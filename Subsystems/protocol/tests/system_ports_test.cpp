// The machine's own answers to the protocol's ports, on the test's X server.
#include "Subsystems/protocol/Ivra_RDSSystemPorts.h"
#include "Subsystems/utility/Ivra_MonitorUtil.h"
#include "Subsystems/utility/Ivra_Time.h"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace Ivra::Protocol::RDS;

namespace {

bool HaveDisplay() { return std::getenv("DISPLAY") && Ivra::Utility::Ivra_MonitorUtil::EnumerateDisplayDevices().size(); }

}  // namespace

TEST(SystemPorts, ScreenAndMonitorsComeFromTheXScreen) {
    if (!HaveDisplay()) GTEST_SKIP() << "no X server";
    Ivra_RDSSystemPorts system;
    int width = 0, height = 0;
    system.platform.GetScreenSize(width, height);
    EXPECT_GT(width, 0) << "the packet builders get a real screen, not 0 x 0";
    EXPECT_GT(height, 0);
    int maxWidth = 0, maxHeight = 0;
    if (system.platform.GetMaximumResolution(maxWidth, maxHeight))
        EXPECT_GE(int64_t(maxWidth) * maxHeight, int64_t(width) * height) << "the largest mode is no smaller";

    const auto rects = system.display.MonitorRects();
    ASSERT_FALSE(rects.empty());
    EXPECT_EQ(system.display.ActiveMonitorCount(), int(rects.size()));
    bool screenIsAMonitor = false;
    for (const auto& r : rects) {
        EXPECT_LT(r.left, r.right);
        EXPECT_LT(r.top, r.bottom);
        if (r.right - r.left == width && r.bottom - r.top == height) screenIsAMonitor = true;
    }
    EXPECT_TRUE(screenIsAMonitor) << "the screen size is one monitor's size";
    EXPECT_EQ(system.display.DisplayOrientation(L"\\\\.\\DISPLAY1"), 0);
    EXPECT_EQ(system.display.DisplayOrientation(L"no such display"), 0);
}

TEST(SystemPorts, ClocksAreTheSystemClocks) {
    Ivra_RDSSystemPorts system;
    const int64_t wall = GetSystemTimeMs();
    EXPECT_LE(std::llabs(system.display.WallClockMs() - wall), 1000);
    const int64_t a = system.display.MonotonicClockMs();
    EXPECT_GE(system.display.MonotonicClockMs(), a);
    EXPECT_FALSE(system.platform.IsUserSystem()) << "tests do not run as SYSTEM";
    std::string plain = "left over";
    EXPECT_FALSE(system.platform.UnprotectString("not protected data", plain));
}
