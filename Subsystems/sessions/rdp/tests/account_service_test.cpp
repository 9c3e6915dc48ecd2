// The account user signs this PC in through the program's web manager against the test account
// service (HTTPS on a free loopback port).
#include "Subsystems/protocol/tests/rds_test_ports.h"
#include "Subsystems/sessions/delegate/Ivra_MainAppConnectionDelegate.h"
#include "Subsystems/sessions/rdp/IvraRDPWebManagerServices.h"
#include "Subsystems/sessions/delegate/IvraRDPWebManagerStateReporter.h"
#include "Subsystems/sessions/tests/delegate_test_access.h"
#include "Subsystems/sessions/rdp/Ivra_MainAppPKIServiceDelegate.h"
#include "Subsystems/sessions/rdp/Ivra_RDPUser.h"
#include "Subsystems/sessions/tests/rdp_test_support.h"
#include "Subsystems/utility/Ivra_Log.h"
#include "Subsystems/utility/Ivra_ProtectedData.h"
#include "Subsystems/utility/IvraPasswordHash.h"
#include "Subsystems/web/IvraWebManager.h"
#include "tests/peers/account_service/TestAccountService.h"

#include <chrono>
#include <thread>

using namespace RdpTest;

class RdpAccountServiceTest : public RootFixture {
protected:
    void SetUp() override {
        RootFixture::SetUp();
        ASSERT_TRUE(IvraTestPeer::MakeSelfSignedCertificate(m_dir, &m_cert, &m_key)) << "openssl req failed";
        m_service = std::make_unique<IvraTestPeer::TestAccountService>();
        m_service->SetAccount("user@example.com", HashAccountPassword("correct horse"));
        ASSERT_TRUE(m_service->Start(m_cert, m_key));
        m_web = std::make_unique<IvraWebManager>(false, 10);
        const std::string base = m_service->BaseUrl();
        m_web->SetServicesBaseOverride(std::wstring(base.begin(), base.end()));
        m_web->SetTrustedCAFile(m_cert);
        m_web->SetAppVersion(L"3.0.9.1");
        m_web->SetServerEnvironment(0);
        m_web->SetThisDeviceUUID(L"pc-uuid-1");
        m_services = std::make_unique<IvraRDPWebManagerServices>(*m_web);
    }
    void TearDown() override {
        m_services.reset();
        m_web.reset();
        m_service.reset();
        RootFixture::TearDown();
    }
    void StoreCredentials(const std::string& email, const std::string& password) {
        m_settings->setValue(IvraSettingsStore::MainStore, "IvraEmailForRDP", QString::fromStdString(email));
        m_settings->setValue(IvraSettingsStore::MainStore, "IvraPasswordForRDP",
                             QString::fromStdString(ProtectString(password)));
    }

    std::string m_cert, m_key;
    std::unique_ptr<IvraTestPeer::TestAccountService> m_service;
    std::unique_ptr<IvraWebManager> m_web;
    std::unique_ptr<IvraRDPWebManagerServices> m_services;
    RecordingController m_controller;
};

TEST_F(RdpAccountServiceTest, SignInStoresTheTokenAndTheNextCheckAcceptsIt) {
    StoreCredentials("user@example.com", "correct horse");
    {
        Ivra_RDPUser user(m_services.get(), &m_controller, m_settings.get());
        user.startSignIn();
        EXPECT_EQ(m_controller.Count(L"loggedIn"), 1);
        EXPECT_TRUE(user.isSignedIn());
        std::string token;
        ASSERT_TRUE(UnprotectString(Setting("IvraRDPAuthToken").toStdString(), token));
        EXPECT_TRUE(m_service->IsValidToken(token));
        user.waitForThreads(20000);
    }
    // A fresh start: the stored token is handed over and checked.
    m_web = std::make_unique<IvraWebManager>(false, 10);
    const std::string base = m_service->BaseUrl();
    m_web->SetServicesBaseOverride(std::wstring(base.begin(), base.end()));
    m_web->SetTrustedCAFile(m_cert);
    m_web->SetServerEnvironment(0);
    m_services = std::make_unique<IvraRDPWebManagerServices>(*m_web);
    RecordingController controller;
    Ivra_RDPUser user(m_services.get(), &controller, m_settings.get());
    user.checkAuthToken();
    EXPECT_EQ(controller.Count(L"loggedIn"), 1);
    EXPECT_TRUE(user.isSignedIn());
    user.waitForThreads(20000);
}

TEST_F(RdpAccountServiceTest, AWrongPasswordFailsAndForgetsTheStoredOne) {
    StoreCredentials("user@example.com", "wrong horse");
    Ivra_RDPUser user(m_services.get(), &m_controller, m_settings.get());
    user.startSignIn();
    EXPECT_EQ(m_controller.Count(L"loginFailed"), 1);
    EXPECT_FALSE(user.isSignedIn());
    EXPECT_TRUE(Setting("IvraPasswordForRDP").isEmpty());
}

TEST_F(RdpAccountServiceTest, AnUnreachableServiceIsANetworkFailure) {
    m_service->Stop();
    m_web = std::make_unique<IvraWebManager>(false, 2);
    const std::string base = m_service->BaseUrl();
    m_web->SetServicesBaseOverride(std::wstring(base.begin(), base.end()));
    m_web->SetTrustedCAFile(m_cert);
    m_web->SetServerEnvironment(0);
    m_services = std::make_unique<IvraRDPWebManagerServices>(*m_web);
    StoreCredentials("user@example.com", "correct horse");
    Ivra_RDPUser user(m_services.get(), &m_controller, m_settings.get());
    user.startSignIn();
    EXPECT_EQ(m_controller.Count(L"internetFailed"), 1);
    EXPECT_FALSE(Setting("IvraPasswordForRDP").isEmpty());
}

TEST_F(RdpAccountServiceTest, PeerKeysComeThroughTheWebManagerAndOnlyTheExpectedAccountsAreTrusted) {
    StoreCredentials("user@example.com", "correct horse");
    m_web->SetUserCredentials(L"user@example.com", L"correct horse");
    ASSERT_EQ(m_web->SignIn(), IWR_OK);
    Ivra_MainAppPKIServiceDelegate pki(m_services.get(), m_settings.get());
    ASSERT_TRUE(pki.FetchDeviceID());
    const uint64_t self = pki.GetDeviceID();
    EXPECT_NE(self, 0u);
    EXPECT_EQ(pki.GetUserID(), static_cast<uint64_t>(m_service->UserId()));
    bool preferences[3] = {false, true, true};
    EXPECT_EQ(m_services->GetPreferences(preferences), IWR_OK);

    // A key of another account's device is refused while this account is expected; our own is trusted.
    m_service->AddForeignKey(1, 777, "PEM-OTHER", 4242);
    m_service->AddForeignKey(1, 778, "PEM-OURS", m_service->UserId());
    pki.SetExpectedPeerOwner(777, static_cast<uint64_t>(m_service->UserId()));
    pki.SetExpectedPeerOwner(778, static_cast<uint64_t>(m_service->UserId()));
    std::string key;
    uint64_t owner = 0;
    EXPECT_FALSE(pki.FetchDeviceCertificate(777, key, owner));
    ASSERT_TRUE(pki.FetchDeviceCertificate(778, key, owner));
    EXPECT_EQ(key, "PEM-OURS");
    EXPECT_EQ(owner, static_cast<uint64_t>(m_service->UserId()));
}

// A session's state reports go through the web manager to the account service's device web socket, each
// with the session's fields; one the service cannot take is refused.
TEST_F(RdpAccountServiceTest, SessionStateReportsReachTheServiceWithTheirFields) {
    m_web->SetUserCredentials(L"user@example.com", L"correct horse");
    ASSERT_EQ(m_web->SignIn(), IWR_OK);
    IvraRDPWebManagerStateReporter reporter(*m_web);
    {
        auto delegate = std::make_unique<Ivra_MainAppConnectionDelegate>(nullptr, rds_test::SharedPorts().Ports());
        Ivra_RDPConnectionMonitor& monitor = delegate->connectionMonitor();
        ConnectionMonitorTestAccess::SetReportPeriod(monitor, 50);
        monitor.Start(delegate.get(), &reporter, L"user@example.com");
        // The thread starts its meter afresh: the traffic counted after the first report is in a later one.
        const int first = m_service->WaitForFrame("STATE ", std::chrono::seconds(20));
        ASSERT_GE(first, 0);
        delegate->RecordBytesSent(100);
        delegate->RecordBytesSent(50);
        delegate->RecordBytesReceived(7);
        delegate->RecordLatency(12);
        std::string frame;
        for (size_t from = size_t(first) + 1; frame.empty();) {
            const int next = m_service->WaitForFrame("STATE ", std::chrono::seconds(20), from);
            ASSERT_GE(next, 0) << "no report with the new traffic";
            const std::string f = m_service->ReceivedFrames()[size_t(next)];
            if (f.find("\"sentbytes\":150") != std::string::npos) frame = f;
            from = size_t(next) + 1;
        }
        monitor.Stop();
        for (const char* field : {"\"myrole\":\"sender\"", "\"type\":\"extend\"", "\"myemail\":\"user@example.com\"",
                                  "\"localos\":\"windows\"", "\"remoteres\":\"0x0\"", "\"proto\":\"tcp-direct\"",
                                  "\"sentpackets\":2", "\"recvbytes\":7", "\"recvpackets\":1", "\"rttdelayms\":12"})
            EXPECT_NE(frame.find(field), std::string::npos) << field << " in " << frame;
    }
    // The service gone: the report is refused, not taken for sent.
    m_service->CloseAllSockets();
    m_service->Stop();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (m_web->IsDeviceWebSocketConnected() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_FALSE(m_web->IsDeviceWebSocketConnected());
    IvraConnectionStateData state;
    state.m_myRole = L"sender";
    EXPECT_FALSE(reporter.ReportRDPConnectionState(state));
}

// The relay route and the PKI switch go through the web manager: its sign-in guard and its log lines.
TEST_F(RdpAccountServiceTest, RelayRouteAndPkiSwitchGoThroughTheWebManager) {
    const std::string logFile = m_dir + "/relay.log";
    log_start(std::wstring(logFile.begin(), logFile.end()).c_str(), 1);
    log_enable_all_modules(true);
    IvraProxyRouteInfo route;
    route.m_port = 1;
    EXPECT_EQ(m_services->GetProxyRouteInfo("TARGET-UUID", 7, route), IWR_BAD_PARAMETER);  // nobody signed in
    // The switch is read once per process: it is set before anything asks (each test runs in its own).
    setenv("IVRA_PKI_FORCE_ENABLE", "1", 1);
    const bool pki = m_services->IsPkiEnabled();
    unsetenv("IVRA_PKI_FORCE_ENABLE");
    const std::string ring = Ivra::Logger::log_get_ring();
    log_stop();
    EXPECT_NE(ring.find("IvraWebManager::GetProxyRouteInfo"), std::string::npos) << ring;
    EXPECT_NE(ring.find("authToken is empty, skipping."), std::string::npos) << ring;
    EXPECT_TRUE(pki);
    EXPECT_NE(ring.find("Forcing PKI Encryption ON with IVRA_PKI_FORCE_ENABLE environment variable"), std::string::npos)
        << ring;
}
