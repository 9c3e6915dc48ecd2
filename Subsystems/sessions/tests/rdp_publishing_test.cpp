// The session manager's construction steps and its link to publishing and the device web socket: the boot
// line and the process-wide boot flag, the push delegate's registration, the one device list, the publish
// record, the extra-session clean-up, the key republish after a deauthorizing sign-out, and a whole signed-in
// round against the test account service (sign-in starts the loop, the port is mapped on a fake router and
// this PC published, the pushed list reaches a viewer start, a pushed relay join starts a relayed host
// session, sign-out ends the loop and removes the mapping).
#include "Subsystems/protocol/Ivra_RDPEncryptionSettings.h"
#include "Subsystems/protocol/tests/rds_test_ports.h"
#include "Subsystems/sessions/rdp/IvraRDP.h"
#include "Subsystems/sessions/rdp/IvraRDPWebManagerServices.h"
#include "Subsystems/sessions/tests/publish_test_support.h"
#include "Subsystems/sessions/tests/rdp_manager_fixture.h"
#include "Subsystems/sessions/tests/rdp_test_support.h"
#include "Subsystems/utility/Ivra_ProtectedData.h"
#include "Subsystems/utility/IvraPasswordHash.h"
#include "Subsystems/web/IvraWebManager.h"
#include "tests/peers/account_service/TestAccountService.h"

#include <thread>

using namespace RdpTest;
using IvraPublishTest::FakeNatPmpRouter;
using IvraPublishTest::FakeUpnpRouter;
using IvraPublishTest::waitFor;

namespace {

// A controller whose flags the test sets; it records what the manager tells it.
class FlagController : public RecordingController {
public:
    std::atomic<bool> rdpDisabled{false}, screenSharing{true}, files{false}, filesCwc{false}, kms{false}, cast{false};
    void devicesUpdated() override { Add(L"devicesUpdated"); }
    void EndTransaction() override { Add(L"endTransaction"); }
    bool isRDPDisabled() override { return rdpDisabled; }
    bool isScreenSharingAllowed() override { return screenSharing; }
    bool isFileTransferAvailable() override { return files; }
    bool isConnectWithCodeFileTransferAvailable() override { return filesCwc; }
    bool isKMSAvailable() override { return kms; }
    bool isCastEnabled() override { return cast; }
};

class RdpPublishingTest : public RdpManagerFixture {
protected:
    // Services over the given web services; the routers are fakes the test keeps pointers to.
    IvraRDPServices Services(Ivra_RDPWebServices* web) {
        IvraRDPServices services;
        services.web = web;
        services.settings = m_settings.get();
        services.protocolPlatform = &rds_test::SharedPorts().platform;
        services.controller = &m_controller;
        services.eventLogger = &m_events;
        services.localAddresses = [] { return std::set<std::string>{"127.0.0.9"}; };
        services.createDelegate = [this] {
            auto d = std::make_unique<TestDelegate>();
            d->deleted = &m_deleted[m_delegateCount.load() % 8];
            std::lock_guard<std::mutex> lock(m_delegatesMutex);
            m_delegates.push_back(d.get());
            ++m_delegateCount;
            return std::unique_ptr<Ivra_RDPSessionDelegate>(std::move(d));
        };
        services.makeUpnpRouter = [this] {
            auto r = std::make_unique<FakeUpnpRouter>();
            m_upnp = r.get();
            return std::unique_ptr<Ivra::Sessions::Ivra_IUpnpRouter>(std::move(r));
        };
        services.makeNatPmpRouter = [] { return std::unique_ptr<Ivra::Sessions::Ivra_INatPmpRouter>(new FakeNatPmpRouter); };
        services.publishEnvironment.nowMs = [this] { return m_nowMs.load(); };
        services.publishEnvironment.defaultRouteAddress = [](std::string& address, int& family) {
            address = "192.168.1.10";
            family = AF_INET;
            return true;
        };
        services.publishEnvironment.localAddresses = [](std::set<std::string>& all, std::set<std::string>& tb) {
            all = {"192.168.1.10", "169.254.3.4", "10.9.9.9"};
            tb = {"10.9.9.9"};
        };
        services.uptimeSeconds = [] { return uint64_t(3600); };
        services.isUserSystem = [] { return false; };
        services.signOutWaitMs = 2000;
        services.authCheckWaitMs = 20000;
        return services;
    }
    TestDelegate* Delegate(size_t i) {
        std::lock_guard<std::mutex> lock(m_delegatesMutex);
        return i < m_delegates.size() ? m_delegates[i] : nullptr;
    }

    RecordingWeb m_web;
    FlagController m_controller;
    RecordingEventLogger m_events;
    std::atomic<uint64_t> m_nowMs{100000};
    FakeUpnpRouter* m_upnp = nullptr;
    std::mutex m_delegatesMutex;
    std::vector<TestDelegate*> m_delegates;
    std::atomic<size_t> m_delegateCount{0};
    std::atomic<bool> m_deleted[8] = {};
};

}  // namespace

TEST_F(RdpPublishingTest, TheBootLineAndFlagOnlyForTheSystemAccountWithinAMinuteOfTheStart) {
    struct Case {
        uint64_t seconds;
        bool system;
        bool boot;
    };
    for (const Case& c : {Case{59, true, true}, Case{60, true, false}, Case{0, true, true}, Case{59, false, false},
                          Case{3600, true, false}}) {
        IvraRDPServices services = Services(&m_web);
        services.uptimeSeconds = [&] { return c.seconds; };
        services.isUserSystem = [&] { return c.system; };
        m_rdp = std::make_unique<IvraRDP>(services);
        EXPECT_EQ(IvraRDP::startedAsSystemOnBoot(), c.boot) << c.seconds << " " << c.system;
        const std::string line = "Ivra started as system on boot, " + std::to_string(c.seconds) + " secs after windows";
        // Each read starts the log afresh, so a case sees its own lines only.
        EXPECT_EQ(ReadLog().find(line) != std::string::npos, c.boot) << c.seconds << " " << c.system;
        m_rdp.reset();
    }
}

TEST_F(RdpPublishingTest, ThePushDelegateIsRegisteredAndFeedsTheOneDeviceList) {
    m_rdp = std::make_unique<IvraRDP>(Services(&m_web));
    ASSERT_EQ(m_web.pushDelegate.load(), &m_rdp->deviceUpdateDelegate());
    // This PC and invalid records are left out; the list the viewer start searches is the pushed one.
    IvraWebDevice self, tablet, bad;
    self.m_uuid = m_rdp->getUuid();
    tablet.m_uuid = "tab-1";
    tablet.m_deviceId = 42;
    bad.m_uuid = "bad";
    bad.m_publicPort = 70000;
    m_rdp->deviceUpdateDelegate().OnDeviceListReceived({self, tablet, bad});
    ASSERT_EQ(m_rdp->remoteDevices().size(), 1u);
    EXPECT_EQ(m_rdp->remoteDevices()[0].m_uuid, "tab-1");
    EXPECT_EQ(m_controller.Count(L"devicesUpdated"), 1);
    m_rdp->deviceUpdateDelegate().OnDeviceListReceived({});
    EXPECT_TRUE(m_rdp->remoteDevices().empty());
    EXPECT_EQ(m_controller.Count(L"devicesUpdated"), 2);

    // A pushed relay join goes through the checks (the web socket forgets the route) to a relayed host session.
    Listener relay(16, "127.0.0.1");
    IvraProxyRouteInfo route;
    route.m_address = L"127.0.0.1";
    route.m_port = relay.port;
    m_rdp->deviceUpdateDelegate().OnProxyJoinReceived(route);
    const int server = relay.Accept();
    ASSERT_GE(server, 0);
    ASSERT_TRUE(m_rdp->pushHandling().WaitIdle(10000));
    EXPECT_EQ(m_web.Count("ResetProxy"), 1);
    EXPECT_EQ(m_controller.Count(L"proxy:127.0.0.1:" + std::to_wstring(relay.port)), 1);
    ASSERT_EQ(Delegate(0)->starts.size(), 1u);
    EXPECT_TRUE(Delegate(0)->starts[0].relayed);
    close(server);

    // Gone with the manager: the web socket no longer points at it.
    m_rdp.reset();
    EXPECT_EQ(m_web.pushDelegate.load(), nullptr);
}

TEST_F(RdpPublishingTest, APublishCarriesTheControllersFeaturesAndFeedsTheThunderboltCheck) {
    m_web.deviceId = 9;
    m_rdp = std::make_unique<IvraRDP>(Services(&m_web));
    m_controller.screenSharing = false;
    m_controller.files = true;
    m_controller.kms = true;
    m_controller.cast = true;
    m_rdp->setPortDataforRDP();
    ASSERT_EQ(m_web.Count("PublishCurrentDevice"), 1);
    const IvraDevicePublishData data = m_rdp->publishData();
    EXPECT_EQ(data.m_internalPort, 38383u);
    EXPECT_EQ(data.m_publicPort, 38383u);
    EXPECT_TRUE(data.m_noScreen);
    EXPECT_TRUE(data.m_files);
    EXPECT_FALSE(data.m_filesCwc);
    EXPECT_TRUE(data.m_kms);
    EXPECT_TRUE(data.m_cast);
    EXPECT_FALSE(data.m_publicKey.empty());
    EXPECT_EQ(data.m_localAddresses, (std::set<std::wstring>{L"192.168.1.10"}));
    EXPECT_EQ(data.m_thunderboltAddresses, (std::set<std::wstring>{L"10.9.9.9"}));
    EXPECT_EQ(m_rdp->m_deviceId.load(), 9u);

    // While suspended or signing out nothing is published.
    m_nowMs += 11000;
    m_rdp->m_publishEnabled = false;
    m_rdp->setPortDataforRDP();
    EXPECT_EQ(m_web.Count("PublishCurrentDevice"), 1);
    m_rdp->m_publishEnabled = true;

    // A host session makes this PC no file-transfer target.
    Listener relay(16, "127.0.0.1");
    IvraProxyRouteInfo route;
    route.m_address = L"127.0.0.1";
    route.m_port = relay.port;
    m_rdp->startTcpProxyConnection(route);
    m_rdp->setPortDataforRDP();
    ASSERT_EQ(m_web.Count("PublishCurrentDevice"), 2);
    EXPECT_FALSE(m_rdp->publishData().m_files);
    EXPECT_FALSE(m_rdp->publishData().m_kms);
}

// A session whose connection ends at once: it closes the socket it was handed before returning.
class AtOnceClosingDelegate : public TestDelegate {
public:
    bool startHostConnectionChecked(bool relayed, Ivra::Protocol::RDS::Ivra_PKIServiceDelegate* pki, int socket,
                                    const sockaddr_in& peer) override {
        TestDelegate::startHostConnectionChecked(relayed, pki, socket, peer);
        std::lock_guard<std::mutex> lock(m);
        close(socket);
        starts.back().socket = -1;
        active = connected = host = false;
        return false;
    }
};

TEST_F(RdpPublishingTest, TheThunderboltCheckReadsTheSocketBeforeTheSessionCanCloseIt) {
    m_web.deviceId = 9;
    IvraRDPServices services = Services(&m_web);
    // This PC's address on the relay's side counts as a Thunderbolt one.
    services.publishEnvironment.localAddresses = [](std::set<std::string>& all, std::set<std::string>& tb) {
        all = {"192.168.1.10", "127.0.0.1"};
        tb = {"127.0.0.1"};
    };
    services.createDelegate = [this] {
        auto d = std::make_unique<AtOnceClosingDelegate>();
        d->deleted = &m_deleted[m_delegateCount.load() % 8];
        std::lock_guard<std::mutex> lock(m_delegatesMutex);
        m_delegates.push_back(d.get());
        ++m_delegateCount;
        return std::unique_ptr<Ivra_RDPSessionDelegate>(std::move(d));
    };
    m_rdp = std::make_unique<IvraRDP>(services);
    m_rdp->setPortDataforRDP();
    ASSERT_EQ(m_rdp->publishData().m_thunderboltAddresses, (std::set<std::wstring>{L"127.0.0.1"}));
    Listener relay(16, "127.0.0.1");
    IvraProxyRouteInfo route;
    route.m_address = L"127.0.0.1";
    route.m_port = relay.port;
    m_rdp->startTcpProxyConnection(route);
    ASSERT_NE(Delegate(0), nullptr);
    ASSERT_EQ(Delegate(0)->starts.size(), 1u);  // the socket was handed over (and closed there)
    EXPECT_EQ(m_controller.Count(L"thunderbolt:1"), 1);
    EXPECT_EQ(m_controller.Count(L"thunderbolt:0"), 0);
}

TEST_F(RdpPublishingTest, AFinishedExtraSessionIsDeletedByThePublishStep) {
    m_web.multipleDisabled = false;
    m_web.deviceId = 9;
    m_rdp = std::make_unique<IvraRDP>(Services(&m_web));
    m_rdp->user().setMultipleConnectionsEnabled();
    ASSERT_TRUE(m_rdp->multipleHostConnectionsAllowed());
    Listener relay(16, "127.0.0.1");
    IvraProxyRouteInfo route;
    route.m_address = L"127.0.0.1";
    route.m_port = relay.port;
    m_rdp->startTcpProxyConnection(route);
    m_rdp->startTcpProxyConnection(route);
    m_rdp->startTcpProxyConnection(route);
    ASSERT_EQ(m_rdp->extraDelegateCount(), 2u);
    Delegate(1)->closeConnection();  // one extra session ended, the other runs on
    m_rdp->setPortDataforRDP();
    EXPECT_EQ(m_rdp->extraDelegateCount(), 1u);
    EXPECT_TRUE(m_deleted[1].load());
    EXPECT_FALSE(m_deleted[2].load());
    EXPECT_EQ(m_rdp->getNumberOfHostConnections(), 2);
}

TEST_F(RdpPublishingTest, ADeauthorizingSignOutMakesTheNextPublishRepublishTheKeys) {
    m_web.deviceId = 9;
    m_rdp = std::make_unique<IvraRDP>(Services(&m_web));
    m_rdp->setPortDataforRDP();
    EXPECT_EQ(m_rdp->publisher().lastPkiPublishTime(), 100000u);
    m_nowMs += 11000;
    m_rdp->setPortDataforRDP();
    EXPECT_EQ(m_rdp->publisher().lastPkiPublishTime(), 100000u);  // keys once an hour only

    m_rdp->signOutRDP(true);
    EXPECT_EQ(m_rdp->publisher().lastPkiPublishTime(), 0u);
    ASSERT_TRUE(waitFor([&] { return m_web.Count("Deauthorize") == 1; }, 10000));
    m_nowMs += 11000;
    m_rdp->setPortDataforRDP();
    EXPECT_EQ(m_rdp->publisher().lastPkiPublishTime(), 122000u);
}

// The whole signed-in round against the test account service.
class RdpPublishingServiceTest : public RdpPublishingTest {
protected:
    void SetUp() override {
        RdpPublishingTest::SetUp();
        ASSERT_TRUE(IvraTestPeer::MakeSelfSignedCertificate(m_dir, &m_cert, &m_key)) << "openssl req failed";
        m_service = std::make_unique<IvraTestPeer::TestAccountService>();
        m_service->SetAccount("user@example.com", HashAccountPassword("correct horse"));
        ASSERT_TRUE(m_service->Start(m_cert, m_key));
        m_manager = std::make_unique<IvraWebManager>(false, 10);
        const std::string base = m_service->BaseUrl();
        m_manager->SetServicesBaseOverride(std::wstring(base.begin(), base.end()));
        m_manager->SetTrustedCAFile(m_cert);
        m_manager->SetAppVersion(L"3.0.9.1");
        m_manager->SetServerEnvironment(0);
        m_manager->SetThisDeviceName(L"test-pc");
        m_webServices = std::make_unique<IvraRDPWebManagerServices>(*m_manager);
        m_settings->setValue(IvraSettingsStore::MainStore, "IvraEmailForRDP", QString("user@example.com"));
        m_settings->setValue(IvraSettingsStore::MainStore, "IvraPasswordForRDP",
                             QString::fromStdString(ProtectString("correct horse")));
    }
    void TearDown() override {
        m_rdp.reset();
        m_webServices.reset();
        m_manager.reset();
        m_service.reset();
        RdpPublishingTest::TearDown();
    }

    std::string m_cert, m_key;
    std::unique_ptr<IvraTestPeer::TestAccountService> m_service;
    std::unique_ptr<IvraWebManager> m_manager;
    std::unique_ptr<IvraRDPWebManagerServices> m_webServices;
};

TEST_F(RdpPublishingServiceTest, SignInPublishesThisPCThePushedListAndRelayReachTheSessionsAndSignOutEndsIt) {
    Listener host(16, "127.0.0.1");  // the tablet's listener, reached by the viewer start
    m_service->SetDevicesJson(R"([{"device_name":"Tablet","device_id":42,"device_uuid":"tab-1","public_token":"t1",)"
                              R"("server_info":{"ipv4":"127.0.0.1","public_port":)" + std::to_string(host.port) +
                              R"(,"internal_port":)" + std::to_string(host.port) + R"(,"supports_proxies":false}}])");
    m_nowMs = 120000;  // past a minute of uptime: the first pass maps the port
    m_rdp = std::make_unique<IvraRDP>(Services(m_webServices.get()));
    m_rdp->publisher().setPassMs(50);
    ASSERT_NE(m_upnp, nullptr);

    m_rdp->startSignIn();
    ASSERT_TRUE(m_controller.WaitFor(L"loggedIn", 1, 20000));
    ASSERT_TRUE(waitFor([&] { return m_rdp->isPortLoopRunning(); }, 10000));
    // The router forwards the listener's port to this PC and the service hears of this PC.
    ASSERT_TRUE(waitFor([&] { return m_upnp->Has(38383, "192.168.1.10"); }, 10000));
    ASSERT_GE(m_service->WaitForFrame("ONLINE ", std::chrono::seconds(10)), 0);
    // The mapping thread publishes first; the pass that waited for it marks the loop ready after.
    EXPECT_TRUE(waitFor([&] { return m_rdp->isReadyToSend(); }, 10000));

    // The service pushes the account's devices: the one list the viewer start searches.
    ASSERT_TRUE(m_controller.WaitFor(L"devicesUpdated", 1, 10000));
    ASSERT_EQ(m_rdp->remoteDevices().size(), 1u);

    // A relay join pushed by the service starts a relayed host session on the primary session.
    Listener relay(16, "127.0.0.1");
    m_service->PushToAll("PROXYJOIN 0 {\"ipv4\":\"127.0.0.1\",\"port\":" + std::to_string(relay.port) +
                         ",\"sender\":7,\"receiver\":8}");
    const int relayed = relay.Accept();
    ASSERT_GE(relayed, 0);
    ASSERT_TRUE(m_rdp->pushHandling().WaitIdle(10000));
    ASSERT_EQ(Delegate(0)->starts.size(), 1u);
    EXPECT_TRUE(Delegate(0)->starts[0].relayed);
    Delegate(0)->closeConnection();
    close(relayed);

    // A device the list does not hold: an error for the interface; the crash reporter's transaction ends.
    m_rdp->rdpClient_SetDeviceToConnect("tab-2");
    m_rdp->setRDPState(1);
    EXPECT_FALSE(m_rdp->rdpClient_StartDeviceConnect());
    EXPECT_EQ(m_controller.Count(L"error:Not found in device list!  m_Uuid = tab-2"), 1);
    EXPECT_EQ(m_controller.Count(L"endTransaction"), 1);

    m_rdp->rdpClient_SetDeviceToConnect("TAB-1");
    m_rdp->setRDPState(1);
    ASSERT_TRUE(m_rdp->rdpClient_StartDeviceConnect());
    ASSERT_EQ(Delegate(0)->starts.size(), 2u);
    EXPECT_FALSE(Delegate(0)->starts[1].host);
    EXPECT_EQ(Delegate(0)->starts[1].remoteDeviceId, 42);
    EXPECT_EQ(m_controller.Count(L"endTransaction"), 2);
    const int viewer = host.Accept();
    ASSERT_GE(viewer, 0);
    close(viewer);
    Delegate(0)->closeConnection();

    // Sign-out: the list is emptied, the loop ends and the router no longer forwards to this PC.
    m_rdp->signOutRDP(false);
    EXPECT_TRUE(m_rdp->remoteDevices().empty());
    ASSERT_TRUE(waitFor([&] { return !m_rdp->isPortLoopRunning(); }, 15000));
    EXPECT_FALSE(m_upnp->Has(38383, "192.168.1.10"));
}
