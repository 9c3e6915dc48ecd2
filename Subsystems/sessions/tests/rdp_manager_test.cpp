// The session manager over real TCP on loopback: the one-shot listener with the allow list and the
// delegate choice, shut-down while it waits, the relay join, the viewer start, sign-out and the browser
// sign-in answer.
#include "Subsystems/protocol/Ivra_RDPEncryptionSettings.h"
#include "Subsystems/protocol/tests/rds_test_ports.h"
#include "Subsystems/protocol/Ivra_RDPPublicKeyCrypto.h"
#include "Subsystems/sessions/rdp/IvraRDP.h"
#include "Subsystems/sessions/tests/rdp_manager_fixture.h"
#include "Subsystems/sessions/tests/rdp_test_support.h"
#include "Subsystems/utility/Ivra_ProtectedData.h"

#include <thread>

using namespace RdpTest;
using Clock = std::chrono::steady_clock;

namespace {
int64_t MsSince(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}
std::string ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}
const wchar_t* const kListening = L"analytics:RDP Listening for Incoming TCP Connection";
}  // namespace

class RdpManagerTest : public RdpManagerFixture {
protected:
    void SetUp() override {
        RdpManagerFixture::SetUp();
        IvraRDPServices services;
        services.web = &m_web;
        services.settings = m_settings.get();
        services.protocolPlatform = &rds_test::SharedPorts().platform;
        services.controller = &m_controller;
        services.eventLogger = &m_events;
        services.localAddresses = [] { return std::set<std::string>{"127.0.0.9"}; };
        services.directInstanceExists = [this] { return m_directInstance.load(); };
        services.createDelegate = [this] {
            auto d = std::make_unique<TestDelegate>();
            std::lock_guard<std::mutex> lock(m_delegatesMutex);
            m_delegates.push_back(d.get());
            return std::unique_ptr<Ivra_RDPSessionDelegate>(std::move(d));
        };
        services.signOutWaitMs = 300;
        services.authCheckWaitMs = 300;
        m_rdp = std::make_unique<IvraRDP>(services);
        m_rdp->portMapping().setPorts(0, 0);
    }
    TestDelegate* Delegate(size_t i) {
        std::lock_guard<std::mutex> lock(m_delegatesMutex);
        return i < m_delegates.size() ? m_delegates[i] : nullptr;
    }
    // Runs one listener call on its own thread; returns its port once it listens.
    int StartListen(int listensSoFar) {
        m_listenResult = -1;
        m_listenThread = std::thread([this] { m_listenResult = m_rdp->rdpHost_ListenForTcpChecked() ? 1 : 0; });
        if (!m_controller.WaitFor(kListening, listensSoFar + 1)) return 0;
        return m_rdp->listeningPort();
    }
    int FinishListen() {
        if (m_listenThread.joinable()) m_listenThread.join();
        return m_listenResult.load();
    }

    RecordingWeb m_web;
    RecordingController m_controller;
    RecordingEventLogger m_events;
    std::atomic<bool> m_directInstance{false};
    std::mutex m_delegatesMutex;
    std::vector<TestDelegate*> m_delegates;
    std::thread m_listenThread;
    std::atomic<int> m_listenResult{-1};
};

TEST_F(RdpManagerTest, AnAdmittedClientStartsAHostSessionOnThePrimaryDelegate) {
    const int port = StartListen(0);
    ASSERT_GT(port, 0);
    const int client = ConnectLoopback(port);
    ASSERT_GE(client, 0);
    ASSERT_EQ(FinishListen(), 1);
    TestDelegate* primary = Delegate(0);
    ASSERT_EQ(primary->starts.size(), 1u);
    EXPECT_TRUE(primary->starts[0].host);
    EXPECT_FALSE(primary->starts[0].relayed);
    EXPECT_EQ(primary->starts[0].id.rfind(L"RDPHost_00_", 0), 0u);
    EXPECT_EQ(m_rdp->listeningPort(), 0);  // the listening socket is closed after the accept
    EXPECT_EQ(m_controller.Count(L"analytics:RDP Incoming TCP Connection Accepted"), 1);
    EXPECT_EQ(m_controller.Count(L"thunderbolt:0"), 1);
    ASSERT_EQ(m_events.events.size(), 1u);
    EXPECT_EQ(m_events.events[0], std::make_pair(4, std::wstring(L"127.0.0.1")));
    EXPECT_EQ(m_rdp->getNumberOfHostConnections(), 1);
    // Only one host at a time: with the primary connected the next call does not listen.
    EXPECT_FALSE(m_rdp->rdpHost_ListenForTcpChecked());
    EXPECT_EQ(m_controller.Count(kListening), 1);
    close(client);
}

TEST_F(RdpManagerTest, APortHeldByAnotherProgramGivesAFreePortThatIsPublishedInItsPlace) {
    Listener other(16, "0.0.0.0", 0);  // another program listening on the configured port
    ASSERT_GE(other.fd, 0);
    m_rdp->portMapping().setPorts(other.port, other.port);
    const int port = StartListen(0);
    ASSERT_GT(port, 0);
    EXPECT_NE(port, other.port);
    EXPECT_EQ(m_rdp->internalRDPPort(), port);
    EXPECT_EQ(m_rdp->externalRDPPort(), port);
    // A viewer reaches this listener on the port it publishes.
    const int client = ConnectLoopback(m_rdp->internalRDPPort());
    ASSERT_GE(client, 0);
    EXPECT_EQ(FinishListen(), 1);
    EXPECT_EQ(Delegate(0)->starts.size(), 1u);
    close(client);
}

TEST_F(RdpManagerTest, ARefusedClientIsClosedWithAWarningAndTheNextCallListensAgain) {
    SetAllowList(L"10.0.0.0/8");
    int port = StartListen(0);
    ASSERT_GT(port, 0);
    const int client = ConnectLoopback(port);
    ASSERT_GE(client, 0);
    EXPECT_EQ(FinishListen(), 0);
    EXPECT_TRUE(PeerClosed(client));
    close(client);
    EXPECT_TRUE(Delegate(0)->starts.empty());
    ASSERT_EQ(m_events.events.size(), 1u);
    EXPECT_EQ(m_events.events[0], std::make_pair(3, std::wstring(L"127.0.0.1")));

    SetAllowList(L"127.0.0.0/8");
    port = StartListen(1);
    ASSERT_GT(port, 0);
    const int second = ConnectLoopback(port);
    EXPECT_EQ(FinishListen(), 1);
    close(second);
}

TEST_F(RdpManagerTest, StopWakesAWaitingListenerAndReleasesThePort) {
    const int port = StartListen(0);
    ASSERT_GT(port, 0);
    const auto start = Clock::now();
    m_rdp->requestStop();
    EXPECT_EQ(FinishListen(), 0);
    EXPECT_LT(MsSince(start), 5000);
    Listener again(16, "0.0.0.0", port);  // bindable at once
    EXPECT_GE(again.fd, 0);
    EXPECT_FALSE(m_rdp->rdpHost_ListenForTcpChecked());  // stopped: no further listen
}

TEST_F(RdpManagerTest, ConstructThenStopAtOnce) {
    m_rdp->requestStop();
    EXPECT_FALSE(m_rdp->rdpHost_ListenForTcpChecked());
    m_rdp.reset();
}

TEST_F(RdpManagerTest, WithSeveralHostsAllowedABusyPrimaryGetsAnExtraDelegate) {
    m_web.multipleDisabled = false;
    m_rdp->user().setMultipleConnectionsEnabled();
    ASSERT_TRUE(m_rdp->multipleHostConnectionsAllowed());
    int port = StartListen(0);
    const int a = ConnectLoopback(port);
    ASSERT_EQ(FinishListen(), 1);
    port = StartListen(1);
    const int b = ConnectLoopback(port);
    ASSERT_EQ(FinishListen(), 1);
    ASSERT_EQ(m_rdp->extraDelegateCount(), 1u);
    TestDelegate* extra = Delegate(1);
    ASSERT_NE(extra, nullptr);
    ASSERT_EQ(extra->starts.size(), 1u);
    EXPECT_EQ(extra->starts[0].id.rfind(L"RDPHost_01_", 0), 0u);
    EXPECT_EQ(m_rdp->getNumberOfHostConnections(), 2);
    EXPECT_EQ(m_rdp->getDelegateForConnectionID(extra->starts[0].id), extra);
    // A finished extra session counts no more.
    extra->closeConnection();
    EXPECT_EQ(m_rdp->getNumberOfHostConnections(), 1);
    m_rdp->disconnectHostConnections();
    EXPECT_EQ(m_rdp->getNumberOfHostConnections(), 0);
    close(a);
    close(b);
}

TEST_F(RdpManagerTest, LookUpsByConnectionId) {
    TestDelegate* primary = Delegate(0);
    EXPECT_EQ(m_rdp->getDelegateForConnectionID(L""), nullptr);  // primary idle
    primary->setConnectionId(L"RDPHost_00_1");
    primary->active = true;
    EXPECT_EQ(m_rdp->getDelegateForConnectionID(L"RDPHost_00_1"), primary);
    EXPECT_EQ(m_rdp->getDelegateForConnectionID(L"RDPHost_00_2"), nullptr);
    EXPECT_EQ(m_rdp->getDelegateForConnectionID(L""), primary);
    m_directInstance = true;
    EXPECT_EQ(m_rdp->getDelegateForConnectionID(L""), nullptr);
}

TEST_F(RdpManagerTest, RelayJoinStartsARelayedHostSession) {
    Listener relay(16, "127.0.0.1");
    m_rdp->m_deviceId.store(5);
    IvraProxyRouteInfo route;
    route.m_address = L"127.0.0.1";
    route.m_port = relay.port;
    route.m_senderDeviceId = 5;
    route.m_receiverDeviceId = 9;
    m_rdp->startTcpProxyConnection(route);
    const int server = relay.Accept();
    ASSERT_GE(server, 0);
    TestDelegate* primary = Delegate(0);
    ASSERT_EQ(primary->starts.size(), 1u);
    EXPECT_TRUE(primary->starts[0].relayed);
    EXPECT_EQ(m_controller.Count(L"proxy:127.0.0.1:" + std::to_wstring(relay.port)), 1);
    // The primary is busy now: a second join gets an extra delegate, whatever the multi-host switch says.
    m_rdp->startTcpProxyConnection(route);
    EXPECT_EQ(m_rdp->extraDelegateCount(), 1u);
    // The relay goes away mid-session: the session's socket reports the end to its delegate.
    close(server);
    char c;
    pollfd p{primary->starts[0].socket, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    EXPECT_EQ(recv(primary->starts[0].socket, &c, 1, 0), 0);

    IvraProxyRouteInfo dead = route;
    dead.m_port = ClosedPort();
    m_rdp->startTcpProxyConnection(dead);
    EXPECT_EQ(m_controller.Count(L"proxyFailure:WSAConnect"), 1);
    IvraProxyRouteInfo named = route;
    named.m_address = L"r\u00e9lais.invalid";
    m_rdp->startTcpProxyConnection(named);
    EXPECT_EQ(m_controller.Count(L"proxyFailure:getaddrinfo"), 1);
    EXPECT_NE(ReadLog().find("startTcpProxyConnection  IP='r\xc3\xa9lais.invalid'"), std::string::npos);
}

TEST_F(RdpManagerTest, ViewerReachesAListedDeviceOverTheLocalRoute) {
    Listener host(16, "127.0.0.1");
    IvraWebDevice device;
    device.m_uuid = "abc-DEF";
    device.m_deviceId = 31;
    device.m_ipv4 = L"127.0.0.1";
    device.m_internalPort = host.port;
    m_rdp->replaceRemoteDevices({device});
    m_web.userId = 8;

    m_rdp->rdpClient_SetDeviceToConnect("ABC-def");
    m_rdp->setRDPState(2);
    ASSERT_TRUE(m_rdp->rdpClient_StartDeviceConnect());
    TestDelegate* primary = Delegate(0);
    ASSERT_EQ(primary->starts.size(), 1u);
    EXPECT_FALSE(primary->starts[0].host);
    EXPECT_EQ(primary->starts[0].clientType, 2);
    EXPECT_EQ(primary->starts[0].remoteDeviceId, 31);
    EXPECT_GE(primary->starts[0].socket, 0);
    EXPECT_EQ(primary->starts[0].id.rfind(L"RDPClient_01_", 0), 0u);
    {
        std::unique_lock<std::mutex> lock(m_web.m);
        EXPECT_TRUE(m_web.cv.wait_for(lock, std::chrono::seconds(10), [&] {
            for (auto& c : m_web.calls)
                if (c == "UnpublishCurrentDevice") return true;
            return false;
        }));
    }
    const int s1 = host.Accept();
    ASSERT_GE(s1, 0);
    close(s1);
}

TEST_F(RdpManagerTest, TheExpectedOwnerOfATargetEndsWithItsConnection) {
    // Many targets, one after the other: the owner table never holds more than the current one's, and
    // nothing once this side has ended the connection.
    Listener host(64, "127.0.0.1");
    m_web.userId = 8;
    m_rdp->setRDPState(2);
    for (int i = 0; i < 12; ++i) {
        IvraWebDevice device;
        device.m_uuid = "target-" + std::to_string(i);
        device.m_deviceId = 100 + i;
        device.m_ipv4 = L"127.0.0.1";
        device.m_internalPort = host.port;
        m_rdp->replaceRemoteDevices({device});
        m_rdp->rdpClient_SetDeviceToConnect(QString::fromStdString(device.m_uuid));
        ASSERT_TRUE(m_rdp->rdpClient_StartDeviceConnect()) << i;
        EXPECT_EQ(m_rdp->pkiDelegate().ExpectedOwnerCount(), 1u) << i;
        const int s = host.Accept();
        if (s >= 0) close(s);
        if (i % 2 == 1) {
            m_rdp->disconnectClientConnection();
            EXPECT_EQ(m_rdp->pkiDelegate().ExpectedOwnerCount(), 0u) << i;
        }
    }
    m_rdp->disconnectClientConnection();
    EXPECT_EQ(m_rdp->pkiDelegate().ExpectedOwnerCount(), 0u);
}

TEST_F(RdpManagerTest, AnInvalidClientTypeClosesTheSocketAndKeepsThePCPublished) {
    Listener host(16, "127.0.0.1");
    IvraWebDevice device;
    device.m_uuid = "abc";
    device.m_ipv4 = L"127.0.0.1";
    device.m_internalPort = host.port;
    m_rdp->replaceRemoteDevices({device});
    m_rdp->rdpClient_SetDeviceToConnect("abc");
    EXPECT_FALSE(m_rdp->rdpClient_StartDeviceConnect());  // m_RDPState still 99
    const int server = host.Accept();
    ASSERT_GE(server, 0);
    EXPECT_TRUE(PeerClosed(server));
    close(server);
    EXPECT_TRUE(Delegate(0)->starts.empty());
    EXPECT_EQ(m_controller.Count(L"error:Invalid RDP Client type specified!"), 1);
    EXPECT_EQ(m_web.Count("UnpublishCurrentDevice"), 0);

    m_rdp->rdpClient_SetDeviceToConnect("missing");
    EXPECT_FALSE(m_rdp->rdpClient_StartDeviceConnect());
    EXPECT_EQ(m_controller.Count(L"error:Not found in device list!  m_Uuid = missing"), 1);
}

TEST_F(RdpManagerTest, SignOutWithDeauthorizeRenewsTheKeysAndDoesNotWaitForAHungService) {
    Ivra::Protocol::RDS::Ivra_RDPPublicKeyCrypto& keys = Ivra::Protocol::RDS::GetRDPPublicKeyCrypto();
    const std::string before = ReadFile(keys.PublicKeyPath());
    ASSERT_FALSE(before.empty());
    m_web.blockUnpublish = true;
    const auto start = Clock::now();
    m_rdp->signOutRDP(true);
    EXPECT_LT(MsSince(start), 5000);
    m_web.Release();
    EXPECT_NE(ReadFile(keys.PublicKeyPath()), before);
    EXPECT_EQ(m_rdp->publisher().lastPkiPublishTime(), 0u);
    EXPECT_FALSE(m_rdp->m_signingOut.load());
    EXPECT_TRUE(Delegate(0)->calls.size() >= 1u);
    std::unique_lock<std::mutex> lock(m_web.m);
    ASSERT_TRUE(m_web.cv.wait_for(lock, std::chrono::seconds(10), [&] {
        for (auto& c : m_web.calls)
            if (c == "Deauthorize") return true;
        return false;
    }));
    const std::vector<std::string> expected = {"FetchDeviceID", "SetThisDeviceID:0", "DeleteCertificate:1:4242",
                                               "DeleteCertificate:2:4242", "Deauthorize"};
    std::vector<std::string> tail(m_web.calls.end() - 5, m_web.calls.end());
    EXPECT_EQ(tail, expected);
    EXPECT_NE(std::find(m_web.calls.begin(), m_web.calls.end(), "SignOut"), m_web.calls.end());
}

TEST_F(RdpManagerTest, ABrowserAnswerIsTakenOnlyOnceAndOnlyWhileThisProgramWaitsForIt) {
    const QString answer = "ivra://signin?email=a%40b.example&token=tok&pubtoken=pub&emailVerified=true&skey=0a0b";
    EXPECT_FALSE(m_rdp->handleSignInAuthResponse(answer));
    EXPECT_EQ(m_web.Count("SetAuthToken"), 0);
    EXPECT_TRUE(Setting("IvraEmailForRDP").isEmpty());

    m_rdp->user().beginBrowserSignIn();
    EXPECT_TRUE(m_rdp->handleSignInAuthResponse(answer));
    EXPECT_GE(m_web.Count("SetAuthToken"), 1);
    EXPECT_EQ(Setting("IvraEmailForRDP"), "a@b.example");
    EXPECT_TRUE(m_controller.WaitFor(L"loggedIn"));
    const int tokens = m_web.Count("SetAuthToken");
    EXPECT_FALSE(m_rdp->handleSignInAuthResponse(answer));  // a replay
    EXPECT_EQ(m_web.Count("SetAuthToken"), tokens);
    m_rdp->user().endSignInLoop();
}

TEST_F(RdpManagerTest, TheAuthTokenCheckDoesNotHoldItsCallerOnAHungService) {
    m_settings->setValue(IvraSettingsStore::MainStore, "IvraRDPAuthToken",
                         QString::fromStdString(ProtectString("stored-token")));
    {
        std::lock_guard<std::mutex> lock(m_web.m);
        m_web.blocked.insert("CheckAuthToken");
    }
    const auto start = Clock::now();
    m_rdp->checkAuthToken();
    EXPECT_LT(MsSince(start), 5000);
    EXPECT_EQ(m_web.Count("CheckAuthToken"), 1);
    m_web.Release();
}
