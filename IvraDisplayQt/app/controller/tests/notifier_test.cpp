// Connection notices: counted with balloons off, the USB-debugging notice at most every 300,000 ms, the
// device's name escaped for the notification service.
#include "IvraDisplayQt/app/controller/IvraConnectionNotifier.h"
#include "controller_doubles.h"

#include <gtest/gtest.h>

using namespace IvraController;
using namespace ControllerTest;

namespace {
struct Notices : ::testing::Test {
    FreshStore fresh;
    SharedState state;
    RecordingTray tray;
    FakeClock clock;
    EventRelay relay;
    ConnectionNotifier notifier{*fresh.store, state, tray, clock, relay};
    void run() { relay.drain(); }
    int count() { return fresh.store->value(IvraSettingsStore::MainStore, QStringLiteral("NumberOfTimesConnectedCount"), -1).toInt(); }
};
}  // namespace

TEST_F(Notices, CountedWithBalloonsOffAndShownWithThemOn) {
    state.showConnectionNotifications = false;
    notifier.newAppleUSBConnection();
    run();
    EXPECT_TRUE(tray.shown.empty());
    EXPECT_EQ(count(), 1);
    state.showConnectionNotifications = true;
    notifier.newAndroidUSBConnection();
    notifier.rdpStarted();
    run();
    EXPECT_EQ(count(), 3);
    EXPECT_EQ(notifier.numberOfTimesConnected(), 3);
    EXPECT_EQ(tray.shown, (std::vector<std::string>{
                              "Ivra Display|New Connection:  An Android device has connected through USB.|10000",
                              "Ivra Display|A remote desktop connection has been started.|10000"}));
}

TEST_F(Notices, AGarbledCounterStartsAgain) {
    fresh.store->setValue(IvraSettingsStore::MainStore, QStringLiteral("NumberOfTimesConnectedCount"), QStringLiteral("lots"));
    notifier.newNetworkConnection();
    run();
    EXPECT_EQ(count(), 1);
}

TEST_F(Notices, ConnectingToNamesTheDeviceAsPlainText) {
    notifier.connectingTo(QStringLiteral("<a href=\"x\">Pad</a>\n"));
    run();
    ASSERT_EQ(tray.shown.size(), 1u);
    EXPECT_EQ(tray.shown[0], "Ivra Display|Connecting to &lt;a href=&quot;x&quot;&gt;Pad&lt;/a&gt;|10000");
}

TEST_F(Notices, UsbDebuggingNoticeAtMostEvery300000Ms) {
    clock.now = 5;  // the machine started moments ago: the first notice still shows
    notifier.androidUSBDebuggingDisabled();
    run();
    ASSERT_EQ(tray.shown.size(), 1u);
    clock.now += 299999;
    notifier.androidUSBDebuggingDisabled();
    run();
    EXPECT_EQ(tray.shown.size(), 1u);
    clock.now += 1;  // 300,000 after the shown one: still not more than the repeat time
    notifier.androidUSBDebuggingDisabled();
    run();
    EXPECT_EQ(tray.shown.size(), 1u);
    clock.now += 1;
    notifier.androidUSBDebuggingDisabled();
    run();
    EXPECT_EQ(tray.shown.size(), 2u);
    EXPECT_EQ(count(), -1);  // never counted
}
