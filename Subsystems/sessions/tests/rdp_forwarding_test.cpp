// The session manager's requests and questions that it passes on to the primary session: each reaches the
// session with its arguments and brings its answer back; without a session each is a no-op with the empty
// answer; and a shut-down that removes the session while other threads still call is safe.
#include "KMS.pb.h"
#include "Subsystems/protocol/tests/rds_test_ports.h"
#include "Subsystems/IvraVideo/Ivra_BitRateSteps.h"
#include "Subsystems/protocol/Ivra_RDSFeatures.h"
#include "Subsystems/protocol/Ivra_RDPEncryptionSettings.h"
#include "Subsystems/protocol/Ivra_RDPHostConnection.h"
#include "Subsystems/sessions/delegate/Ivra_MainAppConnectionDelegate_rdp.h"
#include "Subsystems/sessions/direct/IvraInstance.h"
#include "Subsystems/sessions/direct/tests/direct_doubles.h"
#include "Subsystems/sessions/rdp/IvraRDP.h"
#include "Subsystems/sessions/tests/rdp_manager_fixture.h"
#include "Subsystems/sessions/tests/rdp_test_support.h"

#include <stdexcept>
#include <thread>

using namespace RdpTest;

namespace {

// One passed-on operation: how to call it, what the session records, and for a question the answer the
// session gives (0 for a request).
struct Forwarded {
    const char* name;
    std::function<int64_t(IvraRDP&)> call;
    std::string recorded;
    int64_t answer = 0;
};

int64_t Flag(bool b) { return b ? 1 : 0; }

const std::vector<Forwarded>& Table() {
    static const IvraKMSProto::StartKMSSession message;
    static Ivra_BitRateSteps ladder;
    static const std::vector<Forwarded> table = {
        {"selectDisplayToMirror", [](IvraRDP& r) { return r.selectDisplayToMirror(3), 0; }, "selectDisplayToMirror(3)"},
        {"changeMirroredDisplay", [](IvraRDP& r) { return r.changeMirroredDisplay(2), 0; }, "changeMirroredDisplay(2)"},
        {"requestDisplayList", [](IvraRDP& r) { return r.requestDisplayList(), 0; }, "requestDisplayList()"},
        {"closeConnection", [](IvraRDP& r) { return r.closeConnection(), 0; }, "closeConnection"},
        {"sendExtendModifyRequest", [](IvraRDP& r) { return r.sendExtendModifyRequest(1280, -720), 0; },
         "sendExtendModifyRequest(1280,-720)"},
        {"restartStream", [](IvraRDP& r) { return r.restartStream(), 0; }, "restartStream()"},
        {"applyAudioSharingSetting", [](IvraRDP& r) { return r.applyAudioSharingSetting(), 0; },
         "applyAudioSharingSetting()"},
        {"modifyConnectionToMirror", [](IvraRDP& r) { return r.modifyConnectionToMirror(), 0; },
         "modifyConnectionToMirror()"},
        {"modifyConnectionToExtend", [](IvraRDP& r) { return r.modifyConnectionToExtend(), 0; },
         "modifyConnectionToExtend()"},
        {"notifyConnectionStarting", [](IvraRDP& r) { return r.notifyConnectionStarting(), 0; },
         "notifyConnectionStarting()"},
        {"setClipboardSharingEnabled", [](IvraRDP& r) { return r.setClipboardSharingEnabled(true), 0; },
         "SetClipboardSharingEnabled(1)"},
        {"sendPointerEvent", [](IvraRDP& r) { return r.sendPointerEvent(1, 2, 0.25, 0.75, 2, 128), 0; },
         "sendPointerEvent(1,2,0.25,0.75,2,128)"},
        {"sendStylusEvent", [](IvraRDP& r) { return r.sendStylusEvent(3, 1, 0.5, 0.125, 0.875, 45, 30), 0; },
         "sendStylusEvent(3,1,0.5,0.125,0.875,45,30)"},
        {"sendKeyEvent",
         [](IvraRDP& r) {
             // The text is the caller's temporary: the session gets a copy of its own.
             r.sendKeyEvent(1, std::string("\xc3\xa9z"), 4);
             return 0;
         },
         "sendKeyEvent(1,\xc3\xa9z,4)"},
        {"sendProtoPacket", [](IvraRDP& r) { return r.sendProtoPacket(7, 9, message), 0; },
         "sendProtoPacket(7,9,IvraKMSProto.StartKMSSession)"},
        {"setConnectWithCodeTexts", [](IvraRDP& r) { return r.setConnectWithCodeTexts("code", "a@b.example", true), 0; },
         "setConnectWithCodeTexts(code,a@b.example,1)"},
        {"sendKMSStartResponse", [](IvraRDP& r) { return r.sendKMSStartResponse(), 0; }, "sendKMSStartResponse()"},
        {"notifyInputDesktopChanged", [](IvraRDP& r) { return r.notifyInputDesktopChanged(), 0; },
         "notifyInputDesktopChanged()"},
        {"setSessionLocked", [](IvraRDP& r) { return r.setSessionLocked(true), 0; }, "setSessionLocked(1)"},
        {"requestCaptureRestart", [](IvraRDP& r) { return r.requestCaptureRestart(), 0; }, "requestCaptureRestart()"},
        {"setBitRateSteps", [](IvraRDP& r) { return r.setBitRateSteps(&ladder), 0; }, "setBitRateSteps(ladder)"},
        // Questions.
        {"getMirroredDisplay", [](IvraRDP& r) { return int64_t(r.getMirroredDisplay()); }, "getMirroredDisplay()", 4},
        {"isViewerConnectionActive", [](IvraRDP& r) { return Flag(r.isViewerConnectionActive()); },
         "isViewerConnectionActive()", 1},
        {"isViewerMirroring", [](IvraRDP& r) { return Flag(r.isViewerMirroring()); }, "isViewerMirroring()", 1},
        {"isHostMirroring", [](IvraRDP& r) { return Flag(r.isHostMirroring()); }, "isHostMirroring()", 1},
        {"isConnectWithCodeConnection", [](IvraRDP& r) { return Flag(r.isConnectWithCodeConnection()); },
         "isConnectWithCodeConnection()", 1},
        {"isProxyConnection", [](IvraRDP& r) { return Flag(r.isProxyConnection()); }, "isProxyConnection()", 1},
        {"IsDXGIStreamRunning", [](IvraRDP& r) { return Flag(r.isDXGIStreamRunning()); }, "IsDXGIStreamRunning()", 1},
        {"getCapturedMonitorIndex", [](IvraRDP& r) { return int64_t(r.getCapturedMonitorIndex()); },
         "getCapturedMonitorIndex()", 2},
        {"getConnectWithCodeAccessLevel", [](IvraRDP& r) { return int64_t(r.getConnectWithCodeAccessLevel()); },
         "getConnectWithCodeAccessLevel()", 2},
        {"isClientConnectionStarted", [](IvraRDP& r) { return Flag(r.isClientConnectionStarted()); },
         "isClientConnectionStarted()", 1},
        {"remoteSupportsKeyUpEvents", [](IvraRDP& r) { return Flag(r.remoteSupportsKeyUpEvents()); },
         "remoteSupportsKeyUpEvents()", 1},
        {"remoteSupportsCtrlAltDel", [](IvraRDP& r) { return Flag(r.remoteSupportsCtrlAltDel()); },
         "remoteSupportsCtrlAltDel()", 1},
        {"remoteSupportsIndependentSpecialKeys",
         [](IvraRDP& r) { return Flag(r.remoteSupportsIndependentSpecialKeys()); },
         "remoteSupportsIndependentSpecialKeys()", 1},
        {"remoteRequiresFakePortrait", [](IvraRDP& r) { return Flag(r.remoteRequiresFakePortrait()); },
         "remoteRequiresFakePortrait()", 1},
        {"remoteSupportsCursorPackets", [](IvraRDP& r) { return Flag(r.remoteSupportsCursorPackets()); },
         "remoteSupportsCursorPackets()", 1},
        {"getRemoteClientType", [](IvraRDP& r) { return int64_t(r.getRemoteClientType()); }, "getRemoteClientType()",
         3},
        {"supportsHiDPI", [](IvraRDP& r) { return Flag(r.supportsHiDPI()); }, "supportsHiDPI()", 1},
        {"remoteSupportsMirroredScreenSwitching",
         [](IvraRDP& r) { return Flag(r.remoteSupportsMirroredScreenSwitching()); },
         "remoteSupportsMirroredScreenSwitching()", 1},
        {"getRemoteApplicationVersion",
         [](IvraRDP& r) {
             const std::wstring v = r.getRemoteApplicationVersion();
             return v.empty() ? int64_t(0) : int64_t(std::stoll(v));
         },
         "getRemoteApplicationVersion()", 3091},
    };
    return table;
}

}  // namespace

class RdpForwardingTest : public RdpManagerFixture {
protected:
    // withSession false: a manager without any session (nothing creates one).
    void Make(bool withSession, bool withController = true) {
        IvraRDPServices services;
        services.web = &m_web;
        services.settings = m_settings.get();
        services.protocolPlatform = &rds_test::SharedPorts().platform;
        services.controller = withController ? &m_controller : nullptr;
        services.eventLogger = &m_events;
        services.localAddresses = [] { return std::set<std::string>{"127.0.0.9"}; };
        if (withSession)
            services.createDelegate = [this] {
                auto d = std::make_unique<TestDelegate>();
                d->deleted = &m_deleted;
                if (!m_delegate) m_delegate = d.get();
                for (const Forwarded& f : Table())
                    if (f.answer) d->answers[f.name] = f.answer;
                return std::unique_ptr<Ivra_RDPSessionDelegate>(std::move(d));
            };
        m_rdp = std::make_unique<IvraRDP>(services);
    }

    RecordingWeb m_web;
    RecordingController m_controller;
    RecordingEventLogger m_events;
    TestDelegate* m_delegate = nullptr;
    std::atomic<bool> m_deleted{false};
};

TEST_F(RdpForwardingTest, EveryOperationReachesThePrimarySessionWithItsArgumentsAndBringsItsAnswerBack) {
    Make(true);
    ASSERT_NE(m_delegate, nullptr);
    std::set<std::string> names;
    for (const Forwarded& f : Table()) {
        SCOPED_TRACE(f.name);
        EXPECT_TRUE(names.insert(f.name).second) << "listed twice";
        const size_t before = m_delegate->calls.size();
        EXPECT_EQ(f.call(*m_rdp), f.answer);
        EXPECT_EQ(m_delegate->calls.size(), before + 1) << "exactly one call reaches the session";
        EXPECT_EQ(m_delegate->LastCall(), f.recorded);
    }
}

TEST_F(RdpForwardingTest, WithoutASessionEveryOperationDoesNothingAndAnswersEmpty) {
    Make(false, /*withController=*/false);
    ASSERT_EQ(m_rdp->primaryDelegate(), nullptr);
    for (const Forwarded& f : Table()) {
        SCOPED_TRACE(f.name);
        EXPECT_EQ(f.call(*m_rdp), 0);
    }
    // The rest of the manager's questions and requests on a missing session.
    EXPECT_FALSE(m_rdp->isConnected());
    EXPECT_FALSE(m_rdp->isPrimaryConnected());
    EXPECT_FALSE(m_rdp->isClientConnected());
    EXPECT_EQ(m_rdp->getNumberOfHostConnections(), 0);
    EXPECT_EQ(m_rdp->getDelegateForConnectionID(L""), nullptr);
    EXPECT_EQ(m_rdp->getInstanceForConnectionID(L""), nullptr);
    m_rdp->disconnectHostConnections();
    m_rdp->disconnectClientConnection();
    m_rdp->reportFileTransferEvent(1, L"x");  // no controller either
    // The mirroring switch is stored only while a session exists.
    auto& platform = rds_test::SharedPorts().platform;
    platform.SetVirtualDisplayMirroringEnabled(true);
    m_rdp->setVirtualDisplayMirroringDisabled(true);
    EXPECT_TRUE(platform.VirtualDisplayMirroringEnabled());
}

TEST_F(RdpForwardingTest, TheMirroringSwitchAndFileTransferEventsGoToTheProcessAndTheController) {
    Make(true);
    auto& platform = rds_test::SharedPorts().platform;
    platform.SetVirtualDisplayMirroringEnabled(true);
    m_rdp->setVirtualDisplayMirroringDisabled(true);
    EXPECT_FALSE(platform.VirtualDisplayMirroringEnabled());
    m_rdp->setVirtualDisplayMirroringDisabled(false);
    EXPECT_TRUE(platform.VirtualDisplayMirroringEnabled());
    EXPECT_TRUE(m_delegate->calls.empty()) << "neither reaches the session";

    m_rdp->reportFileTransferEvent(2, L"report.pdf");
    EXPECT_EQ(m_controller.Count(L"fileTransfer:2:report.pdf"), 1);
}

// A display that counts the resolution changes it is told about.
class CountingDisplay final : public IvraDirectTest::QuietDisplay {
public:
    explicit CountingDisplay(std::atomic<int>& n) : updates(n) {}
    bool isMirrored() override { return true; }
    bool setPrimaryMonitorResolutionToNative(bool) override { return true; }
    Ivra::Input::DirectDisplayView directDisplayView() override { return {}; }
    Ivra::Input::VirtualScreenRect virtualScreenRect() override { return {0, 0, 1920, 1080}; }
    void updateForResolutionChange() override { ++updates; }
    std::atomic<int>& updates;
};

TEST_F(RdpForwardingTest, AResolutionChangeReachesTheDisplayOfAHostSessionOnly) {
    std::atomic<int> updates{0};
    IvraDirectTest::NoticesDouble notices;
    IvraInstanceServices services;
    services.notices = &notices;
    services.createDisplay = [&](IvraInstance*) -> IvraSessionDisplay* { return new CountingDisplay(updates); };
    {
        Make(true);
        m_rdp->updateForResolutionChange();  // no instance yet
        auto instance = std::make_unique<IvraInstance>(services);
        m_delegate->instance = instance.get();
        m_rdp->updateForResolutionChange();  // a viewer session (no host connection)
        EXPECT_EQ(updates.load(), 0);
        m_delegate->host = true;
        m_rdp->updateForResolutionChange();
        EXPECT_EQ(updates.load(), 1);
        m_rdp.reset();
    }
}

TEST_F(RdpForwardingTest, ACallInProgressKeepsItsSessionUntilItReturnsAcrossAShutDown) {
    Make(true);
    std::mutex m;
    std::condition_variable cv;
    bool entered = false, release = false;
    m_delegate->duringCall = [&] {
        std::unique_lock<std::mutex> lock(m);
        entered = true;
        cv.notify_all();
        cv.wait_for(lock, std::chrono::seconds(20), [&] { return release; });
    };
    std::thread caller([&] { m_rdp->requestDisplayList(); });
    ASSERT_TRUE(WaitUntil(m, cv, [&] { return entered; }));

    m_rdp->destroySessions();
    EXPECT_FALSE(m_deleted.load()) << "the running call still holds the session";
    EXPECT_EQ(m_rdp->primaryDelegate(), nullptr);
    for (const Forwarded& f : Table()) EXPECT_EQ(f.call(*m_rdp), 0) << f.name << " after the shut-down";
    {
        std::lock_guard<std::mutex> lock(m);
        release = true;
    }
    cv.notify_all();
    caller.join();
    EXPECT_TRUE(m_deleted.load()) << "the last holder deletes the session";
}

TEST_F(RdpForwardingTest, CallsFromSeveralThreadsRacingTheShutDownAreSafe) {
    Make(true);
    std::atomic<int> rounds{0};
    std::atomic<bool> done{false};
    std::atomic<int> emptyAfterShutDown{0};
    std::atomic<bool> shutDown{false};
    std::vector<std::thread> callers;
    for (int t = 0; t < 3; ++t)
        callers.emplace_back([&] {
            while (!done.load()) {
                const bool wasShutDown = shutDown.load();
                int64_t sum = 0;
                for (const Forwarded& f : Table()) sum += f.call(*m_rdp);
                if (wasShutDown && sum == 0) ++emptyAfterShutDown;
                ++rounds;
            }
        });
    // Shut down while the callers run, then let them see the session gone.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (rounds.load() < 20 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    m_rdp->destroySessions();
    shutDown.store(true);
    while (emptyAfterShutDown.load() < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    done.store(true);
    EXPECT_GE(emptyAfterShutDown.load(), 3);
    for (auto& c : callers) c.join();
    EXPECT_TRUE(m_deleted.load());
    EXPECT_FALSE(m_rdp->isConnected());
}

// The connection delegate as the manager's session: without a connection every question answers empty and
// every request does nothing; with a host connection the questions read it and the requests set its flags.
class RdpConnectionDelegateSessionTest : public RdpForwardingTest {
protected:
    void MakeReal() {
        IvraRDPServices services;
        services.web = &m_web;
        services.settings = m_settings.get();
        services.protocolPlatform = &rds_test::SharedPorts().platform;
        services.controller = &m_controller;
        services.eventLogger = &m_events;
        services.localAddresses = [] { return std::set<std::string>{"127.0.0.9"}; };
        services.createDelegate = [] {
            return std::make_unique<Ivra_MainAppRDPSession>(nullptr, rds_test::SharedPorts().Ports());
        };
        m_rdp = std::make_unique<IvraRDP>(services);
        m_session = static_cast<Ivra_MainAppRDPSession*>(m_rdp->primaryDelegate());
    }
    Ivra_MainAppRDPSession* m_session = nullptr;
};

TEST_F(RdpConnectionDelegateSessionTest, WithoutAConnectionEveryOperationIsSafeAndAnswersEmpty) {
    MakeReal();
    ASSERT_NE(m_session, nullptr);
    for (const Forwarded& f : Table()) {
        SCOPED_TRACE(f.name);
        EXPECT_EQ(f.call(*m_rdp), 0);
    }
    EXPECT_FALSE(m_rdp->isConnected());
    EXPECT_EQ(m_rdp->getNumberOfHostConnections(), 0);
    // No host connection takes the user's answer to a connect-with-code request.
    EXPECT_FALSE(m_session->respondToConnectWithCodeRequest(true, false));
}

TEST_F(RdpConnectionDelegateSessionTest, TheQuestionsReadTheHostConnectionAndTheRequestsSetItsFlags) {
    MakeReal();
    ASSERT_NE(m_session, nullptr);
    auto* host = new Ivra::Protocol::RDS::Ivra_RDPHostConnection(rds_test::SharedPorts().Ports());  // the delegate owns it from here
    m_session->delegate().setHostConnection(host);

    struct Peer {
        std::atomic<bool>* flag;
        std::function<bool()> ask;
    };
    const std::vector<Peer> peer = {
        {&host->m_PeerSupportsKeyUpEvents, [&] { return m_rdp->remoteSupportsKeyUpEvents(); }},
        {&host->m_PeerSupportsCtrlAltDel, [&] { return m_rdp->remoteSupportsCtrlAltDel(); }},
        {&host->m_PeerSupportsIndependentSpecialKeys, [&] { return m_rdp->remoteSupportsIndependentSpecialKeys(); }},
        {&host->m_PeerRequiresFakePortrait, [&] { return m_rdp->remoteRequiresFakePortrait(); }},
        {&host->m_PeerSupportsCursorPackets, [&] { return m_rdp->remoteSupportsCursorPackets(); }},
        {&host->m_CrossAccount, [&] { return m_rdp->isConnectWithCodeConnection(); }},
    };
    for (size_t i = 0; i < peer.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_FALSE(peer[i].ask());
        peer[i].flag->store(true);
        EXPECT_TRUE(peer[i].ask());
    }
    // Access level of a connect-with-code peer: view only, then full control.
    host->m_ViewOnly = true;
    EXPECT_EQ(m_rdp->getConnectWithCodeAccessLevel(), 1);
    host->m_ViewOnly = false;
    EXPECT_EQ(m_rdp->getConnectWithCodeAccessLevel(), 2);
    host->m_PeerClientType = 3;
    EXPECT_EQ(m_rdp->getRemoteClientType(), 3);
    host->m_StreamDisplayId = 2;
    EXPECT_EQ(m_rdp->getMirroredDisplay(), 2);
    // HiDPI counts once this side's feature list went out with it.
    EXPECT_FALSE(m_rdp->supportsHiDPI());
    host->m_FeatureListSent = true;
    EXPECT_TRUE(m_rdp->supportsHiDPI());
    host->m_PeerVersionText = L"4.1.0.2";
    EXPECT_EQ(m_rdp->getRemoteApplicationVersion(), L"4.1.0.2");
    host->m_IsRelayed = true;
    EXPECT_TRUE(m_rdp->isProxyConnection());
    // A mirroring host that starts closing no longer counts as mirroring.
    host->m_MirrorMode = true;
    EXPECT_TRUE(m_rdp->isHostMirroring());
    host->m_IsClosing = true;
    EXPECT_FALSE(m_rdp->isHostMirroring());
    // Viewer-only questions are false on a host connection.
    EXPECT_FALSE(m_rdp->isViewerConnectionActive());
    EXPECT_FALSE(m_rdp->isViewerMirroring());
    EXPECT_FALSE(m_rdp->isClientConnectionStarted());

    m_rdp->notifyInputDesktopChanged();
    EXPECT_TRUE(host->m_DesktopSwitchPending.load());
    m_rdp->setSessionLocked(true);
    EXPECT_TRUE(host->m_SessionLocked.load());
    m_rdp->setSessionLocked(false);
    EXPECT_FALSE(host->m_SessionLocked.load());
    // The connect-with-code reset clears the peer's cross-account state.
    m_rdp->setConnectWithCodeTexts("code", "mail", false);  // a host connection takes none: nothing happens
    m_rdp->rdpClient_SetDeviceToConnect(QString("x"));        // resets the connect-with-code state
    EXPECT_FALSE(host->m_CrossAccount.load());
    EXPECT_EQ(m_rdp->getConnectWithCodeAccessLevel(), 0);

    // The user's answer to an attended request reaches the host connection of the session found by its
    // connection id, through the session interface the manager holds.
    m_session->setConnectionId(L"RDPHost_cwc");
    Ivra_RDPSessionDelegate* found = m_rdp->getDelegateForConnectionID(L"RDPHost_cwc");
    ASSERT_NE(found, nullptr);
    host->m_CrossAccount = true;
    EXPECT_TRUE(found->respondToConnectWithCodeRequest(true, true));
    EXPECT_TRUE(host->m_AccessGranted.load());
    EXPECT_EQ(m_rdp->getConnectWithCodeAccessLevel(), 1);
}

TEST(RdpSessionPorts, AMissingProtocolPortIsRefusedAtConstruction) {
    IvraRDPServices services;
    EXPECT_THROW(IvraRDP rdp(services), std::invalid_argument) << "no platform port";
    rds_test::FakePorts ports;
    EXPECT_THROW(Ivra_MainAppConnectionDelegate(nullptr, {nullptr, &ports.platform}), std::invalid_argument);
    EXPECT_THROW(Ivra_MainAppRDPSession(nullptr, {&ports.display, nullptr}), std::invalid_argument);
    Ivra_MainAppRDPSession built(nullptr, ports.Ports());
    EXPECT_FALSE(built.hasHostConnection());
}
