// Connection requests: the frame-rate table and limiter, the busy refusal that changes nothing, cancel,
// close of the direct connection, unknown ids, list-fill echoes, the keyboard-and-mouse direction.
#include "IvraDisplayQt/app/controller/IvraConnectedControls.h"
#include "IvraDisplayQt/app/controller/IvraConnectionRequests.h"
#include "IvraDisplayQt/app/controller/IvraViewerGlue.h"
#include "controller_doubles.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace IvraController;
using namespace ControllerTest;

namespace {

struct Requests : ::testing::Test {
    FreshStore fresh;
    UiSignals& ui = *UiSignals::instance();
    RecordingEngine engine;
    SharedState state;
    RecordingMessages messages;
    ConnectedControls controls{ui, *fresh.store, engine, state};
    ViewerGlue viewer{ui, *fresh.store, engine, state, controls, messages};
    Ivra::Utility::Ivra_Thread thread{L"Start Client Connection"};
    ConnectionRequests requests{ui, *fresh.store, engine, state, controls, viewer, thread};
    UiRecorder rec{ui};

    ~Requests() override { thread.WaitAtShutdown(); }
    bool called(const std::string& c) {
        auto calls = engine.snapshot();
        return std::find(calls.begin(), calls.end(), c) != calls.end();
    }
    QString stored(const char* key) {
        return fresh.store->value(IvraSettingsStore::MainStore, QString::fromLatin1(key), QString()).toString();
    }
    static UiSignals::DeviceDetails Device(const QString& name, const QString& nickname = QString()) {
        UiSignals::DeviceDetails d;
        d.name = name;
        d.nickname = nickname;
        d.uuid = QStringLiteral("uuid-1");
        d.ipAddress = QStringLiteral("192.168.1.20");
        return d;
    }
};

}  // namespace

TEST_F(Requests, FrameRateTableAndLimiter) {
    ConnectionState c;
    c.instance = c.activeWithDisplay = true;
    engine.connections[QString()] = c;
    struct Case { int index; const char* stored; bool limiter; };
    for (const Case& k : {Case{0, "120", false}, Case{1, "60", false}, Case{2, "30", true}, Case{7, "30", true}}) {
        engine.calls.clear();
        rec.clear();
        requests.frameRateChanged(k.index, QString());
        EXPECT_EQ(stored("IvraFramerate").toStdString(), k.stored) << k.index;
        EXPECT_TRUE(called("setFrameLimiter  " + Text(k.limiter))) << k.index;
        EXPECT_TRUE(called(std::string("setMonitorFrequency  ") + k.stored)) << k.index;
        EXPECT_EQ(rec.only("toUI_setFrameRateIndex"), (std::vector<std::string>{"toUI_setFrameRateIndex(" + std::to_string(k.index) + ",\"\")"}));
    }
    // A negative index changes nothing.
    engine.calls.clear();
    requests.frameRateChanged(-1, QString());
    EXPECT_TRUE(engine.calls.empty());
    EXPECT_EQ(stored("IvraFramerate"), QStringLiteral("30"));
}

TEST_F(Requests, ARealMonitorKeepsItsRefreshRateButItsEncoderFollows) {
    ConnectionState c;
    c.instance = c.activeRemoteSession = c.streamsRealMonitor = c.hasPipeline = c.session = true;
    engine.connections[QStringLiteral("r1")] = c;
    requests.frameRateChanged(0, QStringLiteral("r1"));
    EXPECT_FALSE(called("setMonitorFrequency r1 120"));
    EXPECT_TRUE(called("setPipelineFrameRate r1 120"));
}

TEST_F(Requests, ASecondStartWhileTheFirstRunsIsRefusedAndChangesNothing) {
    engine.gate.lock();  // the first attempt stays in progress
    EXPECT_TRUE(requests.startClientConnection(Device(QStringLiteral("Laptop"), QStringLiteral("Work")), KindExtend));
    EXPECT_FALSE(requests.startClientConnection(Device(QStringLiteral("Tablet")), KindKMS));
    EXPECT_EQ(state.clientRequestKind.load(), int(KindExtend));
    EXPECT_EQ(requests.connectingDeviceName(), QStringLiteral("Work"));
    EXPECT_EQ(rec.only("toUI_startingConnection"), (std::vector<std::string>{"toUI_startingConnection(\"Work\",false)"}));
    engine.gate.unlock();
    ASSERT_TRUE(thread.WaitAtShutdown());
    const auto calls = engine.snapshot();
    EXPECT_EQ(calls, (std::vector<std::string>{"setRDPState 2", "setDeviceToConnect uuid-1", "startDeviceConnect"}));
    EXPECT_TRUE(state.viewerDrawsCursor.load());
    // Once it has ended the next request is taken; the interface is already showing a connection.
    EXPECT_TRUE(requests.startClientConnection(Device(QStringLiteral("Tablet")), KindMirror));
    EXPECT_EQ(rec.count("toUI_startingConnection"), 1);
    EXPECT_EQ(requests.connectingDeviceName(), QStringLiteral("Tablet"));
}

TEST_F(Requests, DeviceNamesReachTheInterfaceAsPlainTextAndADeviceWithoutIdStartsNothing) {
    EXPECT_TRUE(requests.startClientConnection(Device(QStringLiteral("Pad\u202e\n<i>x</i>")), KindMirror));
    ASSERT_TRUE(thread.WaitAtShutdown());
    EXPECT_EQ(requests.connectingDeviceName(), QStringLiteral("Pad<i>x</i>"));
    UiSignals::DeviceDetails none = Device(QStringLiteral("X"));
    none.uuid.clear();
    state.clientRequestKind = KindMirror;
    EXPECT_FALSE(requests.startClientConnection(none, KindKMS));
    EXPECT_EQ(state.clientRequestKind.load(), int(KindMirror));
}

TEST_F(Requests, AWirelessAddressThatDoesNotResolveEndsTheStartingState) {
    engine.resolves = false;
    EXPECT_FALSE(requests.startMorvaConnection(Device(QStringLiteral("Phone"))));
    EXPECT_FALSE(state.connectionStarting.load());
    EXPECT_EQ(rec.count("toUI_startingConnection"), 0);
    EXPECT_EQ(rec.only("toUI_connectionEnded"), (std::vector<std::string>{"toUI_connectionEnded(\"\")"}));
    engine.resolves = true;
    EXPECT_TRUE(requests.startMorvaConnection(Device(QStringLiteral("Phone"))));
    EXPECT_EQ(rec.only("toUI_startingConnection"), (std::vector<std::string>{"toUI_startingConnection(\"Phone\",true)"}));
}

TEST_F(Requests, CancelWithAnUnknownIdStillCancelsThePendingAttempt) {
    state.connectionStarting = true;
    requests.cancelConnectionStart(QStringLiteral("nobody"));
    EXPECT_TRUE(called("requestCancel"));
    EXPECT_FALSE(called("closeSessionConnection nobody"));
    EXPECT_FALSE(state.connectionStarting.load());
}

TEST_F(Requests, CloseOfTheDirectConnectionEndsWiFiOnlyNeverUSB) {
    engine.wireless = true;
    requests.closeConnection(QString());
    EXPECT_TRUE(called("closeWirelessSocket"));
    engine.calls.clear();
    engine.wireless = false;
    engine.wired = true;
    requests.closeConnection(QString());
    EXPECT_FALSE(called("closeWirelessSocket"));
}

TEST_F(Requests, AnUnknownConnectionIdDoesNothing) {
    rec.clear();
    const QString ghost = QStringLiteral("ghost");
    requests.frameRateChanged(0, ghost);
    requests.displayPerformanceChanged(2, ghost);
    requests.resolutionChanged(1, QStringLiteral("1920x1080"), ghost);
    requests.dpiScalingChanged(125, 1, ghost);
    requests.closeConnection(ghost);
    requests.showMonitorOrientationAnimation(ghost);
    EXPECT_TRUE(engine.calls.empty());
    EXPECT_TRUE(rec.calls.empty());
    EXPECT_EQ(stored("IvraFramerate"), QString());
    EXPECT_EQ(stored("IvraQuality"), QString());
}

TEST_F(Requests, EchoesOfAListBeingFilledAreIgnoredAndOnlyOfferedValuesApply) {
    ConnectionState c;
    c.instance = c.activeWithDisplay = true;
    engine.connections[QString()] = c;
    engine.resolutions = QStringList{QStringLiteral("1280x720"), QStringLiteral("1920x1080")};
    state.fillingResolutionOptions = true;
    state.fillingScalingOptions = true;
    requests.resolutionChanged(1, QStringLiteral("1920x1080"), QString());
    requests.dpiScalingChanged(150, 2, QString());
    EXPECT_TRUE(engine.calls.empty());
    EXPECT_TRUE(rec.calls.empty());
    state.fillingResolutionOptions = false;
    state.fillingScalingOptions = false;
    requests.resolutionChanged(5, QStringLiteral("?"), QString());  // not in the list
    EXPECT_TRUE(engine.calls.empty());
    requests.resolutionChanged(1, QStringLiteral("1920x1080"), QString());
    EXPECT_TRUE(called("setDisplayResolution  1"));
    // Scaling: only a step that was offered reaches the display.
    requests.dpiScalingChanged(137, 1, QString());
    EXPECT_FALSE(called("setDpiScaling  137"));
    engine.dpi[0] = 100, engine.dpi[1] = 175, engine.dpi[2] = 150, engine.dpi[3] = 125;
    controls.updateDpiSelection(QString());
    requests.dpiScalingChanged(175, 3, QString());
    EXPECT_TRUE(called("setDpiScaling  175"));
    EXPECT_EQ(rec.only("toUI_setScalingIndex").back(), "toUI_setScalingIndex(3,\"\")");
}

TEST_F(Requests, AKeyboardAndMouseDirectionEqualToTheCurrentOneWritesAndTellsNothing) {
    engine.kms = true;
    engine.kmsPosition = 2;
    requests.kmsDirectionChanged(2, QString());
    EXPECT_EQ(rec.count("toUI_setKMSDirectionIndex"), 0);
    EXPECT_EQ(stored("IvraKMSPos"), QString());
    requests.kmsDirectionChanged(3, QString());
    EXPECT_EQ(stored("IvraKMSPos"), QStringLiteral("3"));
    EXPECT_EQ(rec.only("toUI_setKMSDirectionIndex"), (std::vector<std::string>{"toUI_setKMSDirectionIndex(3,\"\")"}));
    requests.kmsDirectionChanged(9, QString());  // no such side
    EXPECT_EQ(engine.kmsPosition, 3);
}

TEST_F(Requests, DisplayRequestsNeedALiveSessionManager) {
    engine.rdpConnected = false;
    requests.mirroredDisplayQuery();
    requests.requestDisplayList();
    EXPECT_EQ(rec.count("toUI_reportMirroredDisplay"), 0);
    EXPECT_TRUE(engine.calls.empty());
    engine.rdpConnected = true;
    requests.mirroredDisplayQuery();
    EXPECT_EQ(rec.only("toUI_reportMirroredDisplay"), (std::vector<std::string>{"toUI_reportMirroredDisplay(2)"}));
}

TEST(RequestsTable, QualityToEncoderQuality) {
    EXPECT_EQ(ConnectionRequests::qualityToEncoderQuality(0), 67);
    EXPECT_EQ(ConnectionRequests::qualityToEncoderQuality(1), 33);
    EXPECT_EQ(ConnectionRequests::qualityToEncoderQuality(2), 100);
    EXPECT_EQ(ConnectionRequests::qualityToEncoderQuality(3), 0);
}

TEST_F(Requests, MirrorAndExtendSwitchesNeedTheSessionManager) {
    engine.rdp = false;
    requests.modifyToMirror();
    requests.selectDisplayToMirror(1);
    EXPECT_TRUE(engine.calls.empty());
    EXPECT_FALSE(state.viewerDrawsCursor.load());
    engine.rdp = true;
    requests.modifyToExtend();
    requests.modifyToMirror();
    requests.selectDisplayToMirror(1);
    EXPECT_EQ(engine.calls, (std::vector<std::string>{"modifyConnectionToExtend", "modifyConnectionToMirror", "selectDisplayToMirror 1"}));
    EXPECT_TRUE(state.viewerDrawsCursor.load());
}
