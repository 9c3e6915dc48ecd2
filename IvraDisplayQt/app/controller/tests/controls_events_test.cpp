// Connected-session controls and the engine's connection events: the resolution write-back, no controls
// for a mirror, the properties record, the scaling choices, the lock at the end of a remote stream, the
// device lists.
#include "IvraDisplayQt/app/controller/IvraConnectedControls.h"
#include "IvraDisplayQt/app/controller/IvraConnectionEvents.h"
#include "IvraDisplayQt/app/controller/IvraViewerGlue.h"
#include "controller_doubles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

using namespace IvraController;
using namespace ControllerTest;

namespace {
struct Controls : ::testing::Test {
    FreshStore fresh;
    UiSignals& ui = *UiSignals::instance();
    RecordingEngine engine;
    SharedState state;
    RecordingMessages messages;
    FakeLock lock;
    FakeClock clock;
    EventRelay relay;
    ConnectedControls controls{ui, *fresh.store, engine, state};
    ViewerGlue glue{ui, *fresh.store, engine, state, controls, messages};
    ConnectionEvents events{ui, *fresh.store, engine, state, controls, glue, messages, lock, clock, relay};
    UiRecorder rec{ui};

    void extendedDisplay(const QString& id) {
        ConnectionState c;
        c.instance = c.activeWithDisplay = true;
        engine.connections[id] = c;
    }
};
}  // namespace

TEST_F(Controls, AStoredResolutionBeyondTheListBecomesTheLastAndIsWrittenBack) {
    extendedDisplay(QString());
    engine.resolutions = QStringList{QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")};
    engine.resolutionKey = QStringLiteral("resolution-dev1");
    fresh.store->setValue(IvraSettingsStore::MainStore, engine.resolutionKey, 9);
    controls.setControlsForConnected(QString());
    EXPECT_EQ(rec.only("toUI_setResolutionIndex"), (std::vector<std::string>{"toUI_setResolutionIndex(2,\"\")"}));
    EXPECT_EQ(fresh.store->value(IvraSettingsStore::MainStore, engine.resolutionKey).toInt(), 2);
    EXPECT_EQ(rec.count("toUI_setMonitorOrientationAnimationButtonVisible(true"), 1);
    EXPECT_EQ(rec.count("toUI_connectionStarted"), 1);
    // No stored choice: the last one, nothing written.
    rec.clear();
    engine.resolutionKey = QStringLiteral("resolution-dev2");
    controls.setControlsForConnected(QString());
    EXPECT_EQ(rec.only("toUI_setResolutionIndex"), (std::vector<std::string>{"toUI_setResolutionIndex(2,\"\")"}));
    EXPECT_FALSE(fresh.store->value(IvraSettingsStore::MainStore, engine.resolutionKey).isValid());
    // An empty list sets no index.
    rec.clear();
    engine.resolutions.clear();
    controls.setControlsForConnected(QString());
    EXPECT_EQ(rec.count("toUI_setResolutionIndex"), 0);
}

TEST_F(Controls, AMirrorOrTheCloneTopologyGetsNoDisplayControls) {
    ConnectionState c;
    c.instance = c.activeWithDisplay = c.activeRemoteSession = c.streamsRealMonitor = c.session = true;
    engine.connections[QStringLiteral("m")] = c;
    controls.setControlsForConnected(QStringLiteral("m"));
    extendedDisplay(QString());
    engine.mirrored = true;
    controls.setControlsForConnected(QString());
    for (const char* n : {"toUI_setResolution", "toUI_setScaling", "toUI_setMonitorOrientation"}) EXPECT_EQ(rec.count(n), 0) << n;
    EXPECT_EQ(rec.count("toUI_connectionStarted"), 2);
}

TEST_F(Controls, ThePropertiesRecord) {
    ConnectionState c;
    c.session = true;
    c.peerClientType = 2;
    engine.connections[QStringLiteral("k")] = c;
    state.clientRequestKind = KindKMS;
    UiSignals::ConnectionProperties p = controls.buildConnectionProperties(QStringLiteral("k"));
    EXPECT_TRUE(p.isKMS);  // host connection missing: the request kind decides
    EXPECT_EQ(p.clientType, UiSignals::ClientTypeMacOS);
    EXPECT_EQ(p.connectionType, UiSignals::ConnectionTypeRDP);
    EXPECT_EQ(p.name, QStringLiteral("Remote Mac Device"));
    EXPECT_FALSE(p.isHost);
    struct Case { int code; UiSignals::ClientType type; };
    for (const Case& k : {Case{0, UiSignals::ClientTypeUnknown}, Case{1, UiSignals::ClientTypeMacOS}, Case{3, UiSignals::ClientTypeiOS},
                          Case{4, UiSignals::ClientTypeWindows}, Case{5, UiSignals::ClientTypeAndroid},
                          Case{6, UiSignals::ClientTypeChromeOS}, Case{77, UiSignals::ClientTypeUnknown}})
        EXPECT_EQ(ConnectedControls::clientTypeForCode(k.code), k.type) << k.code;
    // The wireless device's name from its announcement: plain text.
    engine.wireless = true;
    p = controls.buildConnectionProperties(QString());
    EXPECT_EQ(p.connectionType, UiSignals::ConnectionTypeMorva);
    EXPECT_EQ(p.name, QStringLiteral("Tab<b>X</b>"));
}

TEST_F(Controls, ScalingChoicesWithinTheMonitorsLimits) {
    extendedDisplay(QString());
    engine.dpi[0] = 100, engine.dpi[1] = 175, engine.dpi[2] = 150, engine.dpi[3] = 125;
    controls.updateDpiSelection(QString());
    EXPECT_EQ(rec.only("toUI_setScaling"), (std::vector<std::string>{"toUI_setScalingOptions([100%|125% (Default)|150%|175%],\"\")",
                                                                      "toUI_setScalingIndex(2,\"\")"}));
    EXPECT_FALSE(state.fillingScalingOptions.load());
}

TEST_F(Controls, TheLockAtTheEndOfARemoteStream) {
    struct Case { bool system; int setting; bool relock; bool locks; };
    for (const Case& k : {Case{true, 1, false, true}, Case{true, 0, true, true}, Case{true, 0, false, false},
                          Case{true, 2, true, false}, Case{false, 1, true, false}, Case{true, 77, true, true}}) {
        engine.calls.clear();
        engine.system = k.system;
        fresh.store->setValue(IvraSettingsStore::MainStore, QStringLiteral("rdpDisconnectLock"), k.setting);
        ConnectionState c;
        c.session = c.hostConnectionUp = true;
        engine.connections[QStringLiteral("h")] = c;
        lock.locked = k.relock;  // a stream that starts while locked asks for the relock
        lock.relock = false;
        events.rdpStartStream(QStringLiteral("h"));
        EXPECT_TRUE(events.remoteStreamStarted());
        events.triggerDisplayEnded(QStringLiteral("h"), true);
        const auto calls = engine.snapshot();
        EXPECT_EQ(std::count(calls.begin(), calls.end(), std::string("lockWorkstation")), k.locks ? 1 : 0)
            << k.system << " " << k.setting << " " << k.relock;
        EXPECT_FALSE(events.remoteStreamStarted());
    }
    // A display that stops while its connection stays ends nothing.
    rec.clear();
    events.triggerDisplayEnded(QStringLiteral("h"), false);
    EXPECT_EQ(rec.count("toUI_connectionEnded"), 0);
}

TEST_F(Controls, AHostStreamStopKeepsATabletsDisplay) {
    engine.wired = true;
    events.rdpStopStream(QStringLiteral("h"));
    EXPECT_EQ(rec.count("toUI_connectionEnded"), 0);
    engine.wired = false;
    events.rdpStopStream(QStringLiteral("h"));
    EXPECT_EQ(rec.only("toUI_connectionEnded"), (std::vector<std::string>{"toUI_connectionEnded(\"\")"}));
}

TEST_F(Controls, SeenAndAccountDevices) {
    state.wifiStuffEnabled = true;
    engine.seen = {qMakePair(QStringLiteral("My iPad/Pro"), QStringLiteral("10.0.0.5")),
                   qMakePair(QStringLiteral("IPAD chromebook"), QStringLiteral("10.0.0.6")),
                   qMakePair(QStringLiteral("Phone\u202e<b>"), QStringLiteral("10.0.0.7"))};
    events.updateSeenDeviceList();
    ASSERT_EQ(rec.morva.size(), 3);
    EXPECT_EQ(rec.morva[0].deviceType, QStringLiteral("iPad"));
    EXPECT_EQ(rec.morva[0].imageIndex, 2);
    EXPECT_EQ(rec.morva[0].color, QStringLiteral("#F68D8D"));
    EXPECT_EQ(rec.morva[1].deviceType, QStringLiteral("Chromebook"));
    EXPECT_EQ(rec.morva[1].imageIndex, 4);
    EXPECT_EQ(rec.morva[2].name, QStringLiteral("Phone<b>"));
    EXPECT_EQ(rec.morva[2].imageIndex, 0);
    AccountDevice win, mac;
    win.uuid = QStringLiteral("w");
    win.os = QStringLiteral("WINDOWS 11");
    mac.uuid = QStringLiteral("m");
    mac.deviceType = QStringLiteral("MacBook Air");
    engine.account = {win, mac};
    events.updateRDPDeviceList();
    ASSERT_EQ(rec.rdp.size(), 2);
    EXPECT_EQ(rec.rdp[0].color, QStringLiteral("#B1E5FC"));
    EXPECT_EQ(rec.rdp[1].color, QStringLiteral("#C5B3EA"));
    engine.accountReady = false;
    rec.rdp.clear();
    events.updateRDPDeviceList();
    EXPECT_TRUE(rec.rdp.isEmpty());
}

TEST_F(Controls, ADeviceDialogClosedResendsTheListsAfter3000Ms) {
    state.wifiStuffEnabled = true;
    events.handleIsDeviceDialogOpen(false);
    clock.advance(2999);
    EXPECT_EQ(rec.count("toUI_updated"), 0);
    clock.advance(1);
    EXPECT_EQ(rec.only("toUI_updated").size(), 2u);
}

TEST_F(Controls, EngineEventsArriveThroughTheRelay) {
    ConnectionState c;
    c.session = true;
    engine.connections[QStringLiteral("s")] = c;
    std::thread t([&] {
        events.sendDeviceConnected(QStringLiteral("s"));
        events.sendConnectFailed();
        events.sendDesktopConnectionClosed(QStringLiteral("s"));
    });
    t.join();
    EXPECT_TRUE(rec.calls.empty());
    relay.drain();
    EXPECT_EQ(rec.only("toUI_connection"),
              (std::vector<std::string>{"toUI_connectionIsKMS(false,\"s\")", "toUI_connectionStarted(\"s\")",
                                        "toUI_connectionEnded(\"\")", "toUI_connectionEnded(\"s\")"}));
    EXPECT_EQ(messages.shown, (std::vector<std::string>{"Ivra Display|Connection failed."}));
    EXPECT_FALSE(state.connectionStarting.load());
}

TEST_F(Controls, DescribeConnectionTexts) {
    QString type, device;
    events.describeConnection(QStringLiteral("none"), type, device);
    EXPECT_EQ(type, QStringLiteral("Unknown"));
    EXPECT_EQ(device, QStringLiteral("Unknown"));
    ConnectionState c;
    c.session = true;
    c.relayed = true;
    c.peerClientType = 4;
    engine.connections[QStringLiteral("r")] = c;
    events.describeConnection(QStringLiteral("r"), type, device);
    EXPECT_EQ(type, QStringLiteral("TCP Proxy"));
    EXPECT_EQ(device, QStringLiteral("PC"));
    ConnectionState d;
    d.instance = true;
    d.androidDevice = true;
    engine.connections[QString()] = d;
    engine.wired = true;
    events.describeConnection(QString(), type, device);
    EXPECT_EQ(type, QStringLiteral("USB"));
    EXPECT_EQ(device, QStringLiteral("Android"));
    engine.wireless = true;
    events.describeConnection(QString(), type, device);
    EXPECT_EQ(type, QStringLiteral("Wireless"));
}

TEST_F(Controls, ADeviceConnectedForKeyboardAndMouseSharingTakesTheStoredSide) {
    ConnectionState c;
    c.session = true;  // the viewer side: no host connection
    engine.connections[QStringLiteral("k")] = c;
    engine.kms = true;
    state.clientRequestKind = KindKMS;
    fresh.store->setValue(IvraSettingsStore::MainStore, QStringLiteral("IvraKMSPos"), 2);
    events.deviceConnectedResponse(QStringLiteral("k"));
    EXPECT_EQ(engine.kmsPosition, 2);
    EXPECT_EQ(rec.only("toUI_connectionIsKMS"),
              (std::vector<std::string>{"toUI_connectionIsKMS(false,\"k\")", "toUI_connectionIsKMS(true,\"k\")"}));
    EXPECT_EQ(rec.only("toUI_setKMSDirectionIndex"), (std::vector<std::string>{"toUI_setKMSDirectionIndex(2,\"k\")"}));
    EXPECT_TRUE(state.connectionStarting.load());
    EXPECT_TRUE(rec.started.back().isKMS);
}
