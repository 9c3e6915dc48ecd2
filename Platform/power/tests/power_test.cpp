// Power requests on the real facilities: the X screen saver of the test display, and a system bus that is
// not there (the request is then reported as unserved, never as held).
#include <gtest/gtest.h>

#include "Platform/power/power.h"
#include "Platform/x11/x11.h"

#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>

#include <cstdlib>
#include <string>

using namespace Platform::power;

namespace {

class PowerTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/ivra-no-bus", 1);
        ReleaseAll();
    }
    void TearDown() override { ReleaseAll(); }
};

bool haveDisplay() {
    const char* display = getenv("DISPLAY");
    if (!display || !*display) return false;
    Display* d = Platform::x11::OpenDisplay();
    if (!d) return false;
    XCloseDisplay(d);
    return true;
}

}  // namespace

TEST_F(PowerTest, WithoutBusTheSleepRequestIsUnservedAndNothingIsHeld) {
    Result r = SetThreadExecutionState(ES_CONTINUOUS | ES_SYSTEM_REQUIRED);
    EXPECT_FALSE(r.sleepInhibited);
    EXPECT_TRUE(r.unserved);
    EXPECT_EQ(r.previous, 0u);
    Result cleared = SetThreadExecutionState(ES_CONTINUOUS);
    EXPECT_EQ(cleared.previous, ES_CONTINUOUS | ES_SYSTEM_REQUIRED);
    EXPECT_FALSE(cleared.unserved);
    EXPECT_EQ(SetThreadExecutionState(ES_CONTINUOUS).previous, 0u);
}

TEST_F(PowerTest, DisplayRequestSuspendsAndResumesTheXScreenSaver) {
    if (!haveDisplay()) GTEST_SKIP() << "no X display (start Xvfb and set DISPLAY)";
    Result held = SetThreadExecutionState(ES_CONTINUOUS | ES_DISPLAY_REQUIRED);
    EXPECT_TRUE(held.screenSaverSuspended);
    EXPECT_FALSE(held.unserved);  // the screen saver serves the display request without logind
    // A repeated request keeps the one suspension.
    EXPECT_TRUE(SetThreadExecutionState(ES_CONTINUOUS | ES_DISPLAY_REQUIRED).screenSaverSuspended);
    Result dropped = SetThreadExecutionState(ES_CONTINUOUS);
    EXPECT_FALSE(dropped.screenSaverSuspended);
}

TEST_F(PowerTest, OneShotDisplayRequestResetsTheIdleTimer) {
    if (!haveDisplay()) GTEST_SKIP() << "no X display (start Xvfb and set DISPLAY)";
    Result r = SetThreadExecutionState(ES_DISPLAY_REQUIRED | ES_SYSTEM_REQUIRED);
    EXPECT_TRUE(r.screenSaverReset);
    EXPECT_FALSE(r.screenSaverSuspended);  // one-shot: nothing stands afterwards
    Display* d = Platform::x11::OpenDisplay();
    ASSERT_NE(d, nullptr);
    XScreenSaverInfo* info = XScreenSaverAllocInfo();
    ASSERT_TRUE(XScreenSaverQueryInfo(d, DefaultRootWindow(d), info));
    EXPECT_LT(info->idle, 5000u);
    XFree(info);
    XCloseDisplay(d);
}

TEST(PowerNoDisplay, OneShotWithoutDisplayIsUnserved) {
    const char* saved = getenv("DISPLAY");
    std::string keep = saved ? saved : "";
    setenv("DISPLAY", ":999", 1);
    Result r = SetThreadExecutionState(ES_DISPLAY_REQUIRED);
    EXPECT_FALSE(r.screenSaverReset);
    EXPECT_TRUE(r.unserved);
    if (saved) setenv("DISPLAY", keep.c_str(), 1);
    else unsetenv("DISPLAY");
}
