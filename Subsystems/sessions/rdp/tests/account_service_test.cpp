// The account user signs this PC in through the program's web manager against the test account
// service (HTTPS on a free loopback port).
#include "Subsystems/sessions/rdp/IvraRDPWebManagerServices.h"
#include "Subsystems/sessions/rdp/Ivra_RDPUser.h"
#include "Subsystems/sessions/tests/rdp_test_support.h"
#include "Subsystems/utility/Ivra_ProtectedData.h"
#include "Subsystems/web/IvraPasswordHash.h"
#include "Subsystems/web/IvraWebManager.h"
#include "tests/peers/account_service/TestAccountService.h"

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
        Ivra_RDPUser user(m_services.get(), &m_controller);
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
    Ivra_RDPUser user(m_services.get(), &controller);
    user.checkAuthToken();
    EXPECT_EQ(controller.Count(L"loggedIn"), 1);
    EXPECT_TRUE(user.isSignedIn());
    user.waitForThreads(20000);
}

TEST_F(RdpAccountServiceTest, AWrongPasswordFailsAndForgetsTheStoredOne) {
    StoreCredentials("user@example.com", "wrong horse");
    Ivra_RDPUser user(m_services.get(), &m_controller);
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
    Ivra_RDPUser user(m_services.get(), &m_controller);
    user.startSignIn();
    EXPECT_EQ(m_controller.Count(L"internetFailed"), 1);
    EXPECT_FALSE(Setting("IvraPasswordForRDP").isEmpty());
}
