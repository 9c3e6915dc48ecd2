// The tablet road of the real program: `ivra` signed in to the test account service on a private X server
// laid out as scripts/run.sh lays it out (a 1920x1080 monitor on a wide screen, the driver host of the
// virtual bus and display driver running beside it), and the simulated tablet behind the test USB
// multiplexer that the main store's "UsbMuxAddress" names. Nobody clicks anything: plugging the tablet in
// must give it a session that extends the desktop.
#include "tests/program_e2e/tablet_usb_support.h"

namespace {

TEST_F(TabletRoad, AWiredTabletExtendsTheDesktopWithoutAClickAndUnpluggingEndsItsSession) {
    startIvra();
    ASSERT_TRUE(waitForSignIn()) << "the stored account did not sign in\n" << log();

    IvraTestPeers::CompanionSession& tablet = plugTablet();
    const Rect monitor = waitForVirtualMonitor(45000);
    ASSERT_EQ(monitor.w, kTabletWidth) << "no virtual monitor of the tablet's size\n" << log();
    EXPECT_EQ(monitor.h, kTabletHeight);
    EXPECT_EQ(monitor.x, 1920) << "the virtual monitor goes beside the real one";
    ASSERT_TRUE(tablet.waitForDecoded(5, 30000)) << "the tablet decoded no frames\n" << log();

    expectTabletShowsItsMonitor(tablet, monitor);
    if (HasFatalFailure()) return;
    EXPECT_EQ(tablet.decodeErrors(), 0u);
    EXPECT_EQ(tablet.decodedWidth(), kTabletWidth);
    EXPECT_EQ(tablet.decodedHeight(), kTabletHeight);

    expectDragsEndWhereTheFingerLifted(tablet, monitor);

    // Unplugged: the session ends and its monitor goes.
    unplugTablet();
    EXPECT_TRUE(waitForNoVirtualMonitor(30000)) << "the virtual monitor stayed after the tablet went\n" << log();

    // Plugged in again: a new session with a monitor of its own.
    IvraTestPeers::CompanionSession& again = plugTablet();
    EXPECT_EQ(waitForVirtualMonitor(45000).w, kTabletWidth) << "no new session after plugging in again\n" << log();
    EXPECT_TRUE(again.waitForDecoded(5, 30000)) << "the second session streams nothing";
    EXPECT_EQ(again.decodeErrors(), 0u);
    EXPECT_EQ(tablet.decodeErrors(), 0u);

    EXPECT_EQ(stopIvra(), 0) << "the program did not end well; its log ends:\n" << logTail();
    // The log is written out in full when the program ends: two sessions, each torn down whole (a link the
    // multiplexer gives while the first session is still torn down is dropped and asked for again, so the
    // wired links may be more).
    EXPECT_EQ(logCount("]: sendDeviceConnected\n"), 2u) << logTail();
    EXPECT_EQ(logCount("Finished IvraInstance destructing"), 2u) << logTail();
    EXPECT_GE(logCount("New iOS wired connection"), 2u);
    EXPECT_TRUE(waitForNoVirtualMonitor(15000)) << "the program left its virtual monitor behind";
}

TEST_F(TabletRoad, KilledDuringAnExtendSessionTheProgramLeavesNoMonitorNoGrabAndNoBlockedInput) {
    startIvra();
    ASSERT_TRUE(waitForSignIn()) << log();
    IvraTestPeers::CompanionSession& tablet = plugTablet();
    ASSERT_EQ(waitForVirtualMonitor(45000).w, kTabletWidth) << log();
    ASSERT_TRUE(tablet.waitForDecoded(5, 30000));

    kill(m_ivra, SIGKILL);
    program_test::FinishProgram(m_ivra, 10000);
    m_ivra = -1;

    EXPECT_TRUE(waitForNoVirtualMonitor(20000)) << "a virtual monitor outlived the killed program";
    // Another client can take the keyboard and the pointer, and input reaches the screen.
    const Window root = DefaultRootWindow(m_display);
    EXPECT_EQ(XGrabKeyboard(m_display, root, False, GrabModeAsync, GrabModeAsync, CurrentTime), GrabSuccess)
        << "the keyboard is still grabbed";
    XUngrabKeyboard(m_display, CurrentTime);
    EXPECT_EQ(XGrabPointer(m_display, root, False, ButtonPressMask, GrabModeAsync, GrabModeAsync, None, None,
                           CurrentTime),
              GrabSuccess)
        << "the pointer is still grabbed";
    XUngrabPointer(m_display, CurrentTime);
    for (const auto& [wantX, wantY] : {std::pair{123, 456}, std::pair{1500, 80}}) {
        XTestFakeMotionEvent(m_display, -1, wantX, wantY, CurrentTime);
        XSync(m_display, False);
        int x = 0, y = 0;
        EXPECT_TRUE(WaitUntil([&] {
            pointer(x, y);
            return x == wantX && y == wantY;
        }, 3000)) << "input is blocked: the pointer is at " << x << "," << y;
    }
}

// A machine where no virtual-monitor driver runs: the tablet's session mirrors the screen instead.
class TabletRoadWithoutDriver : public TabletRoad {
protected:
    bool withDriverHost() const override { return false; }
};

TEST_F(TabletRoadWithoutDriver, AWiredTabletMirrorsTheScreen) {
    startIvra();
    ASSERT_TRUE(waitForSignIn()) << log();
    ColourWindow window(m_display, Rect{0, 0, 5760, 1080}, 0x20A040);
    IvraTestPeers::CompanionSession& tablet = plugTablet();
    ASSERT_TRUE(tablet.waitForDecoded(5, 45000)) << "the tablet decoded no frames\n" << log();
    EXPECT_TRUE(WaitUntil([&] { return Near(tablet.probeColour(), 0x20A040, 24); }, 15000))
        << std::hex << "the tablet shows " << tablet.probeColour();
    EXPECT_EQ(tablet.decodeErrors(), 0u);
    EXPECT_TRUE(VirtualMonitors(m_display).empty());
    unplugTablet();
    EXPECT_EQ(stopIvra(), 0) << "the program did not end well; its log ends:\n" << logTail();
}

// The driver runs, but the X screen cannot grow beyond its one monitor: the driver refuses the virtual
// monitor and the session mirrors the screen rather than waiting for a monitor that never comes.
class TabletRoadWithoutRoom : public TabletRoad {
protected:
    int screenWidth() const override { return 1920; }
};

TEST_F(TabletRoadWithoutRoom, AWiredTabletMirrorsTheScreenWhenTheVirtualMonitorIsRefused) {
    startIvra();
    ASSERT_TRUE(waitForSignIn()) << log();
    ColourWindow window(m_display, Rect{0, 0, 1920, 1080}, 0x3050C0);
    IvraTestPeers::CompanionSession& tablet = plugTablet();
    ASSERT_TRUE(tablet.waitForDecoded(5, 45000)) << "the tablet decoded no frames\n" << logTail();
    EXPECT_TRUE(WaitUntil([&] { return Near(tablet.probeColour(), 0x3050C0, 24); }, 15000))
        << std::hex << "the tablet shows " << tablet.probeColour();
    // The log is written behind the program's threads: read until the line is there.
    EXPECT_TRUE(WaitUntil([&] { return logCount("the session mirrors the screen") > 0; }, 10000)) << logTail();
    EXPECT_EQ(logCount("the display driver refused it"), 1u) << logTail();
    EXPECT_TRUE(VirtualMonitors(m_display).empty());
    // No loop waits for the monitor the driver never made.
    EXPECT_EQ(logCount("Waiting for driver to generate the virtual monitor"), 0u) << logTail();
    unplugTablet();
    EXPECT_EQ(stopIvra(), 0) << "the program did not end well; its log ends:\n" << logTail();
}

}  // namespace
