#include "Platform/display/display.h"
#include "Platform/display/tests/screen_layout.h"
#include "Platform/display/tests/display_test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace pd = Platform::display;

namespace {

class DisplayTest : public display_test::RuntimeDirXTest {
protected:
    DisplayTest() : RuntimeDirXTest("display") {}
};

TEST_F(DisplayTest, DevicesFollowTheRandrMonitorsWithAnInactiveOneBetween) {
    pd::TestLayout layout({{"IVRA-T-A", 0, 0, 960, 1080, true},
                           {"IVRA-T-OFF", 0, 0, 0, 0, false},
                           {"IVRA-T-C", 960, 0, 960, 540, false}});
    ASSERT_TRUE(layout.Ok());
    pd::DeviceRecord a, off, c, none;
    ASSERT_TRUE(pd::GetDevice(0, a));
    ASSERT_TRUE(pd::GetDevice(1, off));
    ASSERT_TRUE(pd::GetDevice(2, c));
    EXPECT_FALSE(pd::GetDevice(3, none));
    EXPECT_EQ(a.name, L"\\\\.\\DISPLAY1");
    EXPECT_EQ(a.stateFlags, pd::kAttachedToDesktop | pd::kPrimaryDevice);
    EXPECT_EQ(off.stateFlags, 0u);
    EXPECT_EQ(c.stateFlags, pd::kAttachedToDesktop);
    ASSERT_EQ(c.monitors.size(), 1u);
    EXPECT_EQ(c.monitors[0].description, L"IVRA-T-C");

    pd::Mode mode;
    EXPECT_FALSE(pd::GetCurrentMode(off.name, mode));
    ASSERT_TRUE(pd::GetCurrentMode(c.name, mode));
    EXPECT_EQ(mode.x, 960);
    EXPECT_EQ(mode.width, 960u);
    EXPECT_EQ(mode.height, 540u);
    EXPECT_EQ(mode.bitsPerPixel, 32u);

    std::vector<pd::Path> paths;
    ASSERT_EQ(pd::QueryActivePaths(paths), pd::kSuccess);
    ASSERT_EQ(paths.size(), 2u);
    EXPECT_EQ(paths[1].sourceId, 2u);
    std::wstring source;
    EXPECT_EQ(pd::GetSourceName(pd::kAdapterId, 2, source), pd::kSuccess);
    EXPECT_EQ(source, c.name);
    EXPECT_EQ(pd::GetSourceName(pd::kAdapterId, 1, source), pd::kErrorInvalidParameter);
}

TEST_F(DisplayTest, AttachingTakesOnlyDevicesItCanGiveAPlace) {
    // A monitor of no size (a virtual target that left the desktop) has no size to come back with; an
    // attached one needs nothing; an unknown name is refused.
    pd::TestLayout layout({{"IVRA-T-A", 0, 0, 960, 1080, true}, {"IVRA-T-OFF", 0, 0, 0, 0, false}});
    ASSERT_TRUE(layout.Ok());
    ASSERT_TRUE(pd::SetVirtualTarget({"IVRA-T-OFF", 1, {}, 60}));
    pd::DeviceRecord a, off;
    ASSERT_TRUE(pd::GetDevice(0, a));
    ASSERT_TRUE(pd::GetDevice(1, off));
    EXPECT_EQ(off.description, pd::kVirtualTargetName);
    struct Case {
        std::wstring name;
        int expected;
    } cases[] = {{a.name, pd::kChangeSuccessful}, {off.name, pd::kChangeBadMode}, {L"\\\\.\\DISPLAY9", pd::kChangeBadMode}};
    for (const Case& c : cases) EXPECT_EQ(pd::AttachDevice(c.name), c.expected) << c.name.size();
    ASSERT_TRUE(pd::GetDevice(1, off));
    EXPECT_EQ(off.stateFlags & pd::kAttachedToDesktop, 0u);
    pd::RemoveVirtualTarget("IVRA-T-OFF");
}

TEST_F(DisplayTest, VirtualTargetsComeFromTheStore) {
    pd::TestLayout layout({{"IVRA-T-MAIN", 0, 0, 960, 1080, true}, {"IVRA-T-VIRT", 960, 0, 960, 1080, false}});
    ASSERT_TRUE(layout.Ok());
    ASSERT_TRUE(pd::SetVirtualTarget({"IVRA-T-VIRT", 3, {-2, 1, 3}, 60}));
    EXPECT_FALSE(pd::SetVirtualTarget({"bad name", 0, {}, 60}));

    pd::DeviceRecord v;
    ASSERT_TRUE(pd::GetDevice(1, v));
    EXPECT_EQ(v.description, L"Ivra Display");
    pd::TargetName name;
    ASSERT_EQ(pd::GetTargetName(pd::kAdapterId, 1, name), pd::kSuccess);
    EXPECT_EQ(name.friendlyName, L"Ivra Display");
    EXPECT_EQ(name.connectorInstance, 3u);

    pd::DpiSteps steps;
    ASSERT_EQ(pd::GetDpiSteps(pd::kAdapterId, 1, steps), pd::kSuccess);
    EXPECT_EQ(steps.minimum, -2);
    EXPECT_EQ(steps.current, 1);
    EXPECT_EQ(pd::SetDpiStep(pd::kAdapterId, 1, 4), pd::kErrorInvalidParameter);
    EXPECT_EQ(pd::SetDpiStep(pd::kAdapterId, 1, -1), pd::kSuccess);
    ASSERT_EQ(pd::GetDpiSteps(pd::kAdapterId, 1, steps), pd::kSuccess);
    EXPECT_EQ(steps.current, -1);

    EXPECT_EQ(pd::ChangeRefreshRate(v.name, 75), pd::kChangeSuccessful);
    pd::Mode mode;
    ASSERT_TRUE(pd::GetCurrentMode(v.name, mode));
    EXPECT_EQ(mode.refreshHz, 75u);

    EXPECT_TRUE(pd::RemoveVirtualTarget("IVRA-T-VIRT"));
    ASSERT_TRUE(pd::GetDevice(1, v));
    EXPECT_NE(v.description, L"Ivra Display");
}

}  // namespace
