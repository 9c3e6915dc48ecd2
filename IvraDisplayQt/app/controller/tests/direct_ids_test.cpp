// The direct session's connection id on the interface: given when it connects, the engine still drives it
// by its own empty id, the id goes with the session's end; and the statistics records on their way to the
// card, with a direct session's route and device told by the controller.
#include "IvraDisplayQt/app/controller/IvraConnectedControls.h"
#include "IvraDisplayQt/app/controller/IvraConnectionEvents.h"
#include "IvraDisplayQt/app/controller/IvraConnectionRequests.h"
#include "IvraDisplayQt/app/controller/IvraDirectSessionIds.h"
#include "IvraDisplayQt/app/controller/IvraViewerGlue.h"
#include "Subsystems/sessions/direct/IvraInstance.h"
#include "controller_doubles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

using namespace IvraController;
using namespace ControllerTest;

namespace {
struct DirectIds : ::testing::Test {
    FreshStore fresh;
    UiSignals& ui = *UiSignals::instance();
    RecordingEngine inner;
    DirectSessionIds ids;
    DirectIdEngine engine{inner, ids};
    SharedState state;
    RecordingMessages messages;
    FakeLock lock;
    FakeClock clock;
    EventRelay relay;
    ConnectedControls controls{ui, *fresh.store, engine, state};
    ViewerGlue glue{ui, *fresh.store, engine, state, controls, messages};
    ConnectionEvents events{ui, *fresh.store, engine, state, controls, glue, messages, lock, clock, relay};
    UiRecorder rec{ui};
    std::vector<std::pair<UiSignals::ConnectionStatistics, QString>> statistics;

    void SetUp() override {
        QObject::connect(&ui, &UiSignals::toUI_updateConnectionStatistics, &rec,
                         [this](UiSignals::ConnectionStatistics s, QString id) { statistics.emplace_back(s, id); });
        ConnectionState direct;
        direct.instance = direct.activeWithDisplay = direct.displayControllerRunning = true;
        inner.connections[QString()] = direct;
    }
    void drain() { QCoreApplication::processEvents(); }
    int calls(const std::string& call) { return int(std::count(inner.calls.begin(), inner.calls.end(), call)); }
};
}  // namespace

TEST_F(DirectIds, ATabletSessionIsOneConnectionFromItsStartToItsEndAndTheNextIsAnother) {
    inner.wired = true;
    const QString first = ids.connected(QString());
    ASSERT_FALSE(first.isEmpty());
    EXPECT_EQ(ids.connected(QString()), first) << "a second notice of the same session gave it another id";
    EXPECT_EQ(ids.connected(QStringLiteral("rdp-7")), QStringLiteral("rdp-7")) << "a remote session's id changed";
    events.deviceConnectedResponse(first);
    ASSERT_EQ(rec.started.size(), 1u);
    EXPECT_EQ(rec.only("toUI_connectionStarted"), (std::vector<std::string>{"toUI_connectionStarted(\"" +
                                                                                 first.toStdString() + "\")"}));
    // The wired tablet's card carries the name it announced (as plain text), not a made-up one.
    EXPECT_EQ(rec.started[0].name, QStringLiteral("Tab<b>X</b>"));
    EXPECT_EQ(rec.started[0].connectionType, UiSignals::ConnectionTypeUSB);

    // The interface's requests for the card reach the engine's direct session.
    EXPECT_TRUE(engine.connection(first).instance);
    EXPECT_TRUE(engine.connection(first).directSession);
    engine.startStatistics(first);
    engine.setMonitorFrequency(first, 30);
    EXPECT_EQ(calls("startStatistics "), 1);
    EXPECT_EQ(calls("setMonitorFrequency  30"), 1);

    // Ended: the id goes; a request for it reaches nothing, and the next session has an id of its own.
    EXPECT_EQ(ids.ended(QString()), first);
    EXPECT_TRUE(ids.current().isEmpty());
    EXPECT_FALSE(engine.connection(first).instance);
    EXPECT_FALSE(engine.connection(first).directSession);
    EXPECT_EQ(ids.toInterface(QString()), QString());
    const QString second = ids.connected(QString());
    EXPECT_NE(second, first);
    EXPECT_EQ(ids.toEngine(second), QString());
    EXPECT_EQ(ids.toEngine(first), first);
}

TEST_F(DirectIds, DisconnectOnAWifiTabletsCardClosesItsLink) {
    inner.wireless = true;
    const QString id = ids.connected(QString());
    Ivra::Utility::Ivra_Thread thread{L"Start Client Connection"};
    ConnectionRequests requests{ui, *fresh.store, engine, state, controls, glue, thread};
    requests.disconnectClicked(id);
    EXPECT_EQ(calls("closeWirelessSocket"), 1);
    // The id of a session that ended closes nothing.
    ids.ended(QString());
    requests.disconnectClicked(id);
    EXPECT_EQ(calls("closeWirelessSocket"), 1);
}

TEST_F(DirectIds, StatisticsReachTheCardWithTheDirectSessionsRouteAndDevice) {
    inner.wired = true;
    const QString id = ids.connected(QString());
    IvraConnectionStatistics s;
    s.connectionType = 1;
    s.encoder = L"x264\x1b[31m";
    s.encodeTime = L"4 ms";
    s.averageLatency = L"12 ms";
    s.encryptionType = L"AES128";
    // From the session's statistics thread.
    std::thread([&] { events.sendConnectionStatistics(s, id); }).join();
    drain();
    ASSERT_EQ(statistics.size(), 1u);
    const UiSignals::ConnectionStatistics& got = statistics[0].first;
    EXPECT_EQ(statistics[0].second, id);
    EXPECT_EQ(got.connectionType, UiSignals::SenderTypeExtend);
    EXPECT_EQ(got.connectionMode, QStringLiteral("USB"));
    EXPECT_EQ(got.clientType, QStringLiteral("iOS"));
    EXPECT_EQ(got.encodeTime, QStringLiteral("4 ms"));
    EXPECT_EQ(got.averageLatency, QStringLiteral("12 ms"));
    EXPECT_EQ(got.encoder, QStringLiteral("x264[31m")) << "control characters of the encoder's name reach the page";
    // A type outside the known ones is unknown; a remote session's route stays what its session said.
    s.connectionType = 9;
    s.connectionMode = L"TCP Proxy";
    s.clientType = L"PC";
    events.sendConnectionStatistics(s, QStringLiteral("rdp-1"));
    drain();
    ASSERT_EQ(statistics.size(), 2u);
    EXPECT_EQ(statistics[1].first.connectionType, UiSignals::SenderTypeUnknown);
    EXPECT_EQ(statistics[1].first.connectionMode, QStringLiteral("TCP Proxy"));
    EXPECT_EQ(statistics[1].first.clientType, QStringLiteral("PC"));
}

TEST_F(DirectIds, TheAccountsListShownWhenTheSessionManagerBecomesReadyWithItsSupportFlags) {
    AccountDevice pc;
    pc.uuid = QStringLiteral("pc-1");
    pc.name = QStringLiteral("Office PC");
    pc.supportsKMS = pc.supportsFileTransfer = true;
    inner.account = {pc};
    {
        IvraSettingsStore::GroupGuard group(*fresh.store, IvraSettingsStore::DeviceOptionsStore, QStringLiteral("pc-1"));
        fresh.store->setValue(IvraSettingsStore::DeviceOptionsStore, QStringLiteral("nickname"), QStringLiteral("Desk"));
    }
    inner.accountReady = false;
    events.updateRDPDeviceList();
    EXPECT_TRUE(rec.rdp.isEmpty());
    inner.accountReady = true;
    clock.advance(ConnectionEvents::kDeviceListRetryMs);
    ASSERT_EQ(rec.rdp.size(), 1);
    EXPECT_EQ(rec.rdp[0].nickname, QStringLiteral("Desk"));
    EXPECT_TRUE(rec.rdp[0].supportsKMS);
    EXPECT_TRUE(rec.rdp[0].supportsFileTranfer);
    // Never ready (the policy turned remote sessions off): the tries end.
    inner.accountReady = false;
    events.updateRDPDeviceList();
    for (int i = 0; i <= ConnectionEvents::kDeviceListRetries + 1; ++i) clock.advance(ConnectionEvents::kDeviceListRetryMs);
    EXPECT_TRUE(clock.pending.empty()) << "the list is tried for ever";
}
