#include "Subsystems/utility/Ivra_MonitorUtil.h"

#include "Platform/display/display.h"
#include "Platform/display/tests/screen_layout.h"
#include "Platform/display/tests/display_test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

using namespace Ivra::Utility;
namespace pd = Platform::display;

namespace {

class MonitorUtilTest : public display_test::RuntimeDirXTest {
protected:
    MonitorUtilTest() : RuntimeDirXTest("monitor") {}
};

DisplayDeviceInfo Device(int x, int y, uint32_t w, uint32_t h) {
    DisplayDeviceInfo d;
    d.positionX = x;
    d.positionY = y;
    d.width = w;
    d.height = h;
    d.attached = true;
    return d;
}

TEST_F(MonitorUtilTest, RecordsAndRectanglesOfTwoMonitors) {
    pd::TestLayout layout({{"IVRA-M-A", 0, 0, 1280, 1080, true}, {"IVRA-M-B", 1280, 0, 640, 480, false}});
    ASSERT_TRUE(layout.Ok());
    const std::vector<DisplayDeviceInfo> devices = Ivra_MonitorUtil::EnumerateDisplayDevices();
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_TRUE(devices[0].primary);
    EXPECT_TRUE(devices[0].attached);
    EXPECT_FALSE(devices[1].primary);
    EXPECT_EQ(devices[1].positionX, 1280);
    EXPECT_EQ(devices[1].width, 640u);
    EXPECT_EQ(devices[1].bitsPerPixel, 32u);
    ASSERT_EQ(devices[1].monitors.size(), 1u);
    EXPECT_TRUE(devices[1].monitors[0].attached);

    std::vector<MonitorRect> rects;
    Ivra_MonitorUtil::GetMonitorRects(rects);
    ASSERT_EQ(rects.size(), 2u);
    EXPECT_EQ(rects[1].deviceIndex, 1);
    EXPECT_EQ(rects[1].left, 1280);
    EXPECT_EQ(rects[1].right, 1920);
    EXPECT_EQ(rects[1].bottom, 480);
    ScreenRect bounds;
    Ivra_MonitorUtil::GetVirtualScreenBounds(bounds);
    EXPECT_EQ(bounds.right, 1920);
    EXPECT_EQ(bounds.bottom, 1080);

    bool ok = false;
    EXPECT_EQ(Ivra_MonitorUtil::GetDisplayOrientation(devices[0].deviceName, &ok), 0);
    EXPECT_TRUE(ok);
    EXPECT_EQ(Ivra_MonitorUtil::GetDisplayOrientation(L"\\\\.\\DISPLAY9", &ok), 0);
    EXPECT_FALSE(ok);
    uint32_t w = 0, h = 0;
    ASSERT_TRUE(Ivra_MonitorUtil::GetMaximumResolution(w, h));
    EXPECT_EQ(w * h, 1920u * 1080u);  // the X screen's own output mode
}

// An inactive display between two active ones must not hide the ones after it.
TEST_F(MonitorUtilTest, InactiveDisplayBetweenActiveOnesIsSkipped) {
    pd::TestLayout layout({{"IVRA-M-A", 0, 0, 960, 1080, true},
                           {"IVRA-M-OFF", 0, 0, 0, 0, false},
                           {"IVRA-M-C", -800, 100, 800, 600, false}});
    ASSERT_TRUE(layout.Ok());
    const std::vector<DisplayDeviceInfo> devices = Ivra_MonitorUtil::EnumerateDisplayDevices();
    ASSERT_EQ(devices.size(), 3u);
    EXPECT_FALSE(devices[1].attached);
    EXPECT_EQ(devices[1].width, 0u);
    EXPECT_EQ(devices[1].bitsPerPixel, 0u);
    EXPECT_TRUE(devices[2].attached);

    std::vector<MonitorRect> rects;
    Ivra_MonitorUtil::GetMonitorRects(rects);
    ASSERT_EQ(rects.size(), 2u);
    EXPECT_EQ(rects[0].deviceIndex, 0);
    EXPECT_EQ(rects[1].deviceIndex, 2);
    EXPECT_EQ(rects[1].left, -800);
    ScreenRect bounds;
    Ivra_MonitorUtil::GetVirtualScreenBounds(bounds);
    EXPECT_EQ(bounds.left, -800);
    EXPECT_EQ(bounds.top, 0);
    EXPECT_EQ(bounds.right, 960);
    EXPECT_EQ(bounds.bottom, 1080);
}

TEST(MonitorUtilDescribe, FlagsBitsAndEmptyBrackets) {
    DisplayDeviceInfo d = Device(-1920, 0, 1920, 1080);
    d.deviceName = L"\\\\.\\DISPLAY2";
    d.description = L"Ivra Display";
    d.deviceId = L"ID";
    d.refreshRate = 60;
    d.bitsPerPixel = 32;
    EXPECT_EQ(Ivra_MonitorUtil::DescribeDisplayDevice(d),
              L"Name = [\\\\.\\DISPLAY2] Adapter Description = [Ivra Display] ID = [ID] Adapter Flags = (0x0000) [] "
              L"Monitor: 1920 x 1080 @60 Hz 32-bit color Position = (-1920, 0)");
    d.stateFlags = 0x1 | 0x4 | 0x10;
    const std::wstring text = Ivra_MonitorUtil::DescribeDisplayDevice(d);
    EXPECT_NE(text.find(L"(0x0015) [DISPLAY_DEVICE_ACTIVE | DISPLAY_DEVICE_PRIMARY_DEVICE | "
                        L"DISPLAY_DEVICE_VGA_COMPATIBLE]"),
              std::wstring::npos)
        << text;
}

TEST(MonitorUtilSharedEdge, TableOfLayouts) {
    struct Case {
        const char* what;
        DisplayDeviceInfo a, b;
        bool shared;
        int32_t x1, y1, x2, y2;
    };
    const Case cases[] = {
        {"b right of a", Device(0, 0, 1920, 1080), Device(1920, 200, 1280, 720), true, 1920, 200, 1920, 920},
        {"b left of a", Device(0, 0, 1920, 1080), Device(-1280, -100, 1280, 720), true, 0, 0, 0, 620},
        {"b below a", Device(0, 0, 1920, 1080), Device(100, 1080, 800, 600), true, 100, 1080, 900, 1080},
        {"b above a", Device(0, 0, 1920, 1080), Device(1000, -600, 1920, 600), true, 1000, 0, 1920, 0},
        {"corner only", Device(0, 0, 1920, 1080), Device(1920, 1080, 800, 600), true, 1920, 1080, 1920, 1080},
        {"gap", Device(0, 0, 1920, 1080), Device(1930, 0, 800, 600), false, 0, 0, 0, 0},
        {"side by side, no overlap", Device(0, 0, 1920, 1080), Device(1920, 1100, 800, 600), false, 0, 0, 0, 0},
        {"overlapping", Device(0, 0, 1920, 1080), Device(100, 100, 800, 600), false, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        int32_t x1 = 0, y1 = 0, x2 = 0, y2 = 0;
        EXPECT_EQ(Ivra_MonitorUtil::GetSharedEdge(c.a, c.b, x1, y1, x2, y2), c.shared) << c.what;
        if (c.shared) {
            EXPECT_EQ(x1, c.x1) << c.what;
            EXPECT_EQ(y1, c.y1) << c.what;
            EXPECT_EQ(x2, c.x2) << c.what;
            EXPECT_EQ(y2, c.y2) << c.what;
        }
    }
}

TEST_F(MonitorUtilTest, DpiStepsOfTheVirtualMonitor) {
    pd::TestLayout layout({{"IVRA-M-MAIN", 0, 0, 960, 1080, true}, {"IVRA-M-VIRT", 960, 0, 960, 1080, false}});
    ASSERT_TRUE(layout.Ok());
    struct Case {
        pd::DpiSteps steps;
        bool ok;
        uint32_t recommended, maximum, current;
    };
    const Case cases[] = {
        {{-2, 5, 3}, true, 150, 225, 225},  // current step clamped to the maximum
        {{0, 0, 0}, true, 100, 100, 100},
        {{-1, -3, 4}, true, 125, 225, 100},  // current clamped to the minimum
        {{-3, 0, 8}, true, 175, 500, 175},   // the last step
        {{-3, 0, 9}, false, 0, 0, 0},        // past the table
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(pd::SetVirtualTarget({"IVRA-M-VIRT", 0, c.steps, 60}));
        IvraDisplayConfigInfo info;
        EXPECT_EQ(Ivra_MonitorUtil::GetIvraDisplayDeviceConfigInfo(info, 0), c.ok) << c.steps.maximum;
        if (!c.ok) continue;
        EXPECT_EQ(info.friendlyName, L"Ivra Display");
        EXPECT_EQ(info.sourceId, 1u);
        EXPECT_EQ(info.minimumDpiScaling, 100u);
        EXPECT_EQ(info.recommendedDpiScaling, c.recommended);
        EXPECT_EQ(info.maximumDpiScaling, c.maximum);
        EXPECT_EQ(info.currentDpiScaling, c.current);
    }
    IvraDisplayConfigInfo info;
    EXPECT_FALSE(Ivra_MonitorUtil::GetIvraDisplayDeviceConfigInfo(info, 1));  // another monitor index

    // Setting: recommended 150 %, steps -2 .. 3 (100 % .. 225 %).
    struct SetCase {
        uint32_t percent;
        bool ok;
        int32_t stepAfter;
    };
    const SetCase sets[] = {{110, false, 0}, {500, true, 3}, {50, true, -2}, {175, true, 1}, {150, true, 0}};
    for (const SetCase& s : sets) {
        ASSERT_TRUE(pd::SetVirtualTarget({"IVRA-M-VIRT", 0, {-2, 0, 3}, 60}));
        if (s.percent == 150) {
            EXPECT_TRUE(Ivra_MonitorUtil::SetIvraDisplayDpiScaling(150, 0));  // already there
            continue;
        }
        EXPECT_EQ(Ivra_MonitorUtil::SetIvraDisplayDpiScaling(s.percent, 0), s.ok) << s.percent;
        pd::DpiSteps steps;
        ASSERT_EQ(pd::GetDpiSteps(pd::kAdapterId, 1, steps), pd::kSuccess);
        EXPECT_EQ(steps.current, s.stepAfter) << s.percent;
    }
    EXPECT_FALSE(Ivra_MonitorUtil::SetIvraDisplayDpiScaling(150, 7));
}

TEST_F(MonitorUtilTest, RefreshRateOfTheVirtualMonitor) {
    {
        pd::TestLayout layout({{"IVRA-M-MAIN", 0, 0, 1920, 1080, true}});
        ASSERT_TRUE(layout.Ok());
        EXPECT_FALSE(Ivra_MonitorUtil::SetIvraDisplayMonitorFrequency(60));  // no virtual monitor
    }
    pd::TestLayout layout({{"IVRA-M-MAIN", 0, 0, 960, 1080, true}, {"IVRA-M-VIRT", 960, 0, 960, 1080, false}});
    ASSERT_TRUE(layout.Ok());
    ASSERT_TRUE(pd::SetVirtualTarget({"IVRA-M-VIRT", 0, {}, 60}));
    EXPECT_FALSE(Ivra_MonitorUtil::SetIvraDisplayMonitorFrequency(60));  // already at that rate
    EXPECT_TRUE(Ivra_MonitorUtil::SetIvraDisplayMonitorFrequency(120));
    DisplayDeviceInfo device;
    ASSERT_TRUE(Ivra_MonitorUtil::FindIvraDisplayDevice(device));
    EXPECT_EQ(device.refreshRate, 120u);
    EXPECT_EQ(device.deviceName, L"\\\\.\\DISPLAY2");
}

TEST_F(MonitorUtilTest, NearestMonitorForATableOfLayouts) {
    struct Case {
        const char* what;
        std::vector<pd::TestLayout::Monitor> others;  // besides the virtual monitor at (960, 300) 480 x 360
        bool found;
        int relationship;
        std::wstring nearestName;
    };
    const Case cases[] = {
        {"left, touching", {{"IVRA-N-L", 0, 300, 960, 360, true}}, true, 1, L"\\\\.\\DISPLAY1"},
        {"right", {{"IVRA-N-R", 1440, 300, 480, 360, true}}, true, 2, L"\\\\.\\DISPLAY1"},
        {"below", {{"IVRA-N-B", 960, 660, 480, 420, true}}, true, 3, L"\\\\.\\DISPLAY1"},
        {"above", {{"IVRA-N-A", 960, 0, 480, 300, true}}, true, 4, L"\\\\.\\DISPLAY1"},
        {"left and right equally close: left wins",
         {{"IVRA-N-L", 0, 300, 960, 360, true}, {"IVRA-N-R", 1440, 300, 480, 360, false}},
         true,
         1,
         L"\\\\.\\DISPLAY1"},
        {"left closer than below",
         {{"IVRA-N-B", 960, 700, 480, 380, true}, {"IVRA-N-L", 0, 300, 950, 360, false}},
         true,
         1,
         L"\\\\.\\DISPLAY2"},
        {"no other monitor", {}, false, 0, L""},
    };
    for (const Case& c : cases) {
        std::vector<pd::TestLayout::Monitor> monitors = c.others;
        if (monitors.empty()) monitors.push_back({"IVRA-N-V", 960, 300, 480, 360, true});
        else monitors.push_back({"IVRA-N-V", 960, 300, 480, 360, false});
        pd::TestLayout layout(monitors);
        ASSERT_TRUE(layout.Ok());
        ASSERT_TRUE(pd::SetVirtualTarget({"IVRA-N-V", 2, {}, 60}));
        DisplayDeviceInfo nearest, ivra;
        int relationship = 0;
        EXPECT_EQ(Ivra_MonitorUtil::FindClosestMonitorToIvraDisplay(nearest, ivra, relationship, 2), c.found)
            << c.what;
        EXPECT_EQ(ivra.description, L"Ivra Display") << c.what;
        if (!c.found) continue;
        EXPECT_EQ(relationship, c.relationship) << c.what;
        EXPECT_EQ(nearest.deviceName, c.nearestName) << c.what;
        ASSERT_TRUE(pd::RemoveVirtualTarget("IVRA-N-V"));
    }
}

}  // namespace
