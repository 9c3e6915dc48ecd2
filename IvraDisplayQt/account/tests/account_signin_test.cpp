// The account flow against the test account service: the browser sign-in end to end through the system's
// opener and a BROWSER stand-in (the PC published, the device web socket open, the pushed device list at the
// interface), the silent sign-in of the next start, sign-out, verification pending, a service that refuses
// or closes the web socket, and the answers that must change nothing.
#include "IvraDisplayQt/account/tests/account_test_support.h"


#include <QUrlQuery>

#include <sys/stat.h>

using namespace AccountTest;

namespace {

class AccountSignInTest : public ServiceFixture {
protected:
    void SetUp() override {
        ServiceFixture::SetUp();
        m_service->SetDevicesJson(R"([{"device_name":"Tablet","device_id":42,"device_uuid":"tab-1","public_token":"t1",)"
                                  R"("server_info":{"ipv4":"127.0.0.1","public_port":5000,"internal_port":5000,)"
                                  R"("supports_proxies":false}}])");
    }
    // Signs in through the browser pages; the page address the browser got.
    std::wstring BrowserSignIn(bool verified = true) {
        std::string token, publicToken;
        BrowserTokens(token, publicToken);
        m_token = token;
        emit m_ui->signIn();
        EXPECT_EQ(m_opener.urls.size(), 1u);
        if (m_opener.urls.empty()) return {};
        const std::wstring page = m_opener.urls.back();
        m_signIn->handleBrowserAnswer(Answer(token, publicToken, StateOf(page), verified));
        return page;
    }
    QString Stored(const char* key) { return Setting(key); }
    std::string m_token;
};

TEST_F(AccountSignInTest, ABrowserSignInPublishesThisPCOpensTheWebSocketAndBringsTheDevices) {
    // The system's opener (xdg-open) hands the page to the browser the BROWSER variable names.
    const std::string record = m_dir + "/page.txt", browser = m_dir + "/browser.sh";
    std::ofstream(browser) << "#!/bin/sh\nprintf '%s' \"$1\" > '" << record << ".new' && mv '" << record << ".new' '"
                           << record << "'\n";
    chmod(browser.c_str(), 0700);
    const std::string data = m_dir + "/xdg-data";
    std::filesystem::create_directories(data);
    for (const char* v : {"XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION", "GNOME_DESKTOP_SESSION_ID"})
        unsetenv(v);
    setenv("XDG_DATA_HOME", data.c_str(), 1);
    setenv("XDG_DATA_DIRS", data.c_str(), 1);
    setenv("BROWSER", browser.c_str(), 1);
    IvraLinkOpener systemOpener;
    BuildStack(&systemOpener);
    m_signIn->start();  // nothing stored yet: no sign-in
    ASSERT_TRUE(m_signIn->waitForWorker(30000));
    EXPECT_FALSE(m_signIn->isSignedIn());

    std::string token, publicToken;
    BrowserTokens(token, publicToken);
    emit m_ui->signIn();
    ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(record); }, 20000)) << "the browser got no page";
    unsetenv("BROWSER");
    unsetenv("XDG_DATA_HOME");
    unsetenv("XDG_DATA_DIRS");
    std::ifstream f(record);
    const std::string page((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const QUrl url(QString::fromStdString(page));
    EXPECT_EQ(url.path(), "/ivra/sign-in");
    const QUrlQuery query(url);
    EXPECT_EQ(query.queryItemValue("product"), "ivra");
    EXPECT_EQ(query.queryItemValue("platform"), "Linux");
    EXPECT_EQ(query.queryItemValue("device_os"), QString::number(IvraAccountSignIn::OsMajorVersion()));
    EXPECT_EQ(query.queryItemValue("device_name"), IvraAccountSignIn::LocalComputerName());
    const QString state = query.queryItemValue("state");
    EXPECT_EQ(state.size(), 32);
    EXPECT_TRUE(QRegularExpression("^[0-9a-f]{32}$").match(state).hasMatch()) << state.toStdString();

    // The browser's answer (forwarded by the single-instance guard) signs this PC in.
    QElapsedTimer took;
    took.start();
    m_signIn->handleBrowserAnswer(Answer(token, publicToken, state));
    ASSERT_TRUE(WaitUntil([&] { return m_signIn->isSignedIn(); })) << "not signed in";
    EXPECT_TRUE(m_recorder->Has("signedIn"));
    EXPECT_TRUE(m_recorder->Has("raise"));
    EXPECT_TRUE(m_recorder->Has(QString("email:") + kEmail));
    EXPECT_TRUE(m_signIn->isOnlineCheckRunning());
    EXPECT_EQ(m_signIn->onlineCheckInterval(), 10000);
    // Published, the device web socket open, and the account's devices at the interface.
    ASSERT_GE(m_service->WaitForFrame("ONLINE ", std::chrono::seconds(20)), 0);
    EXPECT_TRUE(WaitUntil([&] { return m_web->IsDeviceWebSocketConnected(); }));
    // The program's controller is told (it builds the interface's list from the session manager's).
    ASSERT_TRUE(m_relay.WaitFor(L"devicesUpdated", 1, 20000)) << "the program was not told of the account's devices";
    const std::vector<IvraWebDevice> devices = m_rdp->remoteDevices();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].m_name, L"Tablet");
    EXPECT_EQ(devices[0].m_uuid, "tab-1");
    // The account's e-mail preferences reach their three switches.
    ASSERT_TRUE(WaitUntil([&] { return m_recorder->Has("checkbox:5:1"); }));
    EXPECT_TRUE(m_recorder->Has("checkbox:6:0"));
    EXPECT_TRUE(m_recorder->Has("checkbox:7:0"));
    EXPECT_EQ(Stored("IvraEmailForRDP"), kEmail);
    std::string stored;
    ASSERT_TRUE(UnprotectString(Stored("IvraRDPAuthToken").toStdString(), stored));
    EXPECT_TRUE(m_service->IsValidToken(stored));

    // The same answer again is refused: the state was spent.
    const size_t answers = m_service->Requests().size();
    m_signIn->handleBrowserAnswer(Answer(token, publicToken, state));
    m_signIn->waitForWorker(10000);
    EXPECT_NE(ReadLog().find("Ignoring a browser sign-in answer ivra://auth/success: no sign-in of this program is pending"),
              std::string::npos);
    (void)answers;

    // The next start signs in silently from what was stored.
    DestroyStack();
    m_recorder->Clear();
    BuildStack();
    m_signIn->start();
    ASSERT_TRUE(WaitUntil([&] { return m_signIn->isSignedIn(); })) << "no silent sign-in at the next start";
    EXPECT_TRUE(WaitUntil([&] { return m_web->IsDeviceWebSocketConnected(); }));
    EXPECT_TRUE(m_opener.urls.empty());
}

TEST_F(AccountSignInTest, ASilentSignInFromTheStoredPasswordAndSignOutClearsAndUnpublishes) {
    m_settings->setValue(IvraSettingsStore::MainStore, "IvraEmailForRDP", QString(kEmail));
    m_settings->setValue(IvraSettingsStore::MainStore, "IvraPasswordForRDP", QString::fromStdString(ProtectString(kPassword)));
    m_service->SetV2Configuration(R"({"meta": {"pc-enable-kms": true, "pc-disable-ivra-morva": true,
        "pc-enable-pc-to-pc-fit-screen": true, "pc-privacy-mode-enabled": true, "pc-enable-clipboard-sync": true}})");
    BuildStack();
    m_signIn->start();
    ASSERT_TRUE(WaitUntil([&] { return m_signIn->isSignedIn(); }));
    // The remote flags of this sign-in.
    EXPECT_TRUE(m_signIn->features().kmsEnabled);
    EXPECT_TRUE(m_recorder->Has("kms:1"));
    EXPECT_TRUE(m_recorder->Has("morva:0"));
    EXPECT_TRUE(Setting("IvraWifiEnable") == "true");
    EXPECT_TRUE(Setting("IvraFitScreenFeatureEnabled") == "true");
    EXPECT_TRUE(m_recorder->Has("privacyFlag:1"));
    EXPECT_TRUE(m_recorder->Has("hideClipboard:0"));
    // The service does not hide the remote devices page: it is offered.
    EXPECT_TRUE(m_recorder->Has("cwcPage:1"));
    EXPECT_FALSE(m_recorder->Has("cwcPage:0"));
    ASSERT_GE(m_service->WaitForFrame("ONLINE ", std::chrono::seconds(20)), 0);

    std::string token;
    ASSERT_TRUE(UnprotectString(Setting("IvraRDPAuthToken").toStdString(), token));
    emit m_ui->signOut();
    EXPECT_FALSE(m_signIn->isSignedIn());
    EXPECT_FALSE(m_signIn->isOnlineCheckRunning());
    EXPECT_TRUE(m_recorder->Has("signedOut"));
    for (const char* key : {"IvraEmailForRDP", "IvraPasswordForRDP", "IvraPasswordHashHexString", "IvraRDPAuthToken"})
        EXPECT_TRUE(Setting(key).isEmpty()) << key;
    ASSERT_EQ(m_opener.urls.size(), 1u);
    EXPECT_TRUE(QString::fromStdWString(m_opener.urls[0]).contains("/ivra/sign-out?product=ivra"));
    ASSERT_TRUE(m_signIn->waitForWorker(30000));
    // This PC is gone from the service: its token revoked, its device web socket closed.
    EXPECT_TRUE(WaitUntil([&] { return !m_service->IsValidToken(token); }));
    EXPECT_TRUE(WaitUntil([&] { return m_service->OpenSockets() == 0; }));
    EXPECT_FALSE(m_web->IsSignedIn());
    EXPECT_FALSE(m_web->IsDeviceWebSocketConnected());

    // Nothing is stored for the next start.
    DestroyStack();
    BuildStack();
    m_signIn->start();
    ASSERT_TRUE(m_signIn->waitForWorker(30000));
    QCoreApplication::processEvents();
    EXPECT_FALSE(m_signIn->isSignedIn());
}

TEST_F(AccountSignInTest, AnAddressWaitingForVerificationSignsInOnceVerified) {
    m_service->SetAccount(kEmail, HashAccountPassword(kPassword), false);
    m_service->SetV2Configuration(R"({"meta": {"pc-hide-remote-devices": true}})");
    BuildStack();
    m_rdp->user().SetTiming({200, 100, 60000, 30000, 15 * 60 * 1000});
    BrowserSignIn(false);
    ASSERT_TRUE(WaitUntil([&] { return m_recorder->Has("waitForVerification"); }));
    EXPECT_TRUE(m_signIn->isWaitingForVerification());
    EXPECT_FALSE(m_signIn->isSignedIn());
    m_service->SetAccount(kEmail, HashAccountPassword(kPassword), true);
    ASSERT_TRUE(WaitUntil([&] { return m_signIn->isSignedIn(); }, 30000)) << "still waiting after the verification";
    EXPECT_TRUE(m_signIn->isEmailVerified());
    EXPECT_FALSE(m_signIn->isWaitingForVerification());
    EXPECT_TRUE(m_signIn->isOnlineCheckRunning());
    // This account's service hides the remote devices page.
    EXPECT_TRUE(m_signIn->features().remoteDevicesHidden);
    EXPECT_TRUE(m_recorder->Has("cwcPage:0"));
    EXPECT_FALSE(m_recorder->Has("cwcPage:1"));
}

TEST_F(AccountSignInTest, ARefusingServiceLeavesThePCSignedOutAndAClosedWebSocketRaisesTheBanner) {
    m_settings->setValue(IvraSettingsStore::MainStore, "IvraEmailForRDP", QString(kEmail));
    m_settings->setValue(IvraSettingsStore::MainStore, "IvraPasswordForRDP", QString::fromStdString(ProtectString(kPassword)));
    m_service->SetForbidden(true);
    BuildStack();
    m_signIn->start();
    ASSERT_TRUE(m_relay.WaitFor(L"loginFailed", 1, 20000));
    WaitUntil([] { return false; }, 200);
    EXPECT_FALSE(m_signIn->isSignedIn());
    EXPECT_TRUE(Setting("IvraPasswordForRDP").isEmpty());

    // Accepted now; then the service drops the web socket and goes away: the banner comes up.
    m_service->SetForbidden(false);
    m_settings->setValue(IvraSettingsStore::MainStore, "IvraPasswordForRDP", QString::fromStdString(ProtectString(kPassword)));
    m_signIn->onSilentSignIn();
    ASSERT_TRUE(WaitUntil([&] { return m_signIn->isSignedIn() && m_web->IsDeviceWebSocketConnected(); }));
    m_signIn->checkOnlineStatus();
    EXPECT_EQ(m_recorder->Count("networkIssue:1"), 0);
    m_service->CloseAllSockets();
    m_service->Stop();
    ASSERT_TRUE(WaitUntil([&] { return !m_web->IsDeviceWebSocketConnected(); }));
    m_signIn->checkOnlineStatus();
    EXPECT_EQ(m_recorder->Count("networkIssue:1"), 1);
    EXPECT_TRUE(m_recorder->Has("offlineStatus"));
}

TEST_F(AccountSignInTest, AnAnswerWhoseTokenTheServiceRefusesDoesNotSignIn) {
    BuildStack();
    m_service->ForceStatus("/v1/users/info", 401);
    BrowserSignIn(true);
    ASSERT_TRUE(m_relay.WaitFor(L"loginFailed", 1, 20000)) << "the refusal did not reach the account flow";
    ASSERT_TRUE(m_signIn->waitForWorker(30000));
    WaitUntil([] { return false; }, 300);
    EXPECT_FALSE(m_signIn->isSignedIn());
    EXPECT_EQ(m_relay.Count(L"loggedIn"), 0);
    EXPECT_FALSE(m_signIn->isOnlineCheckRunning());
    EXPECT_TRUE(Setting("IvraRDPAuthToken").isEmpty());
    EXPECT_FALSE(m_rdp->isPortLoopRunning());
}

// The fixture's secrets never reach a log, whatever the flow did.
TEST_F(AccountSignInTest, NoSecretReachesALog) {
    m_service->SetAccount(kEmail, HashAccountPassword(kPassword), false);
    m_service->SetV2Configuration(R"({"meta": {"pc-hide-remote-devices": true}})");
    BuildStack();
    m_rdp->user().SetTiming({200, 100, 60000, 30000, 15 * 60 * 1000});
    BrowserSignIn(false);
    ASSERT_TRUE(WaitUntil([&] { return m_recorder->Has("waitForVerification"); }));
    m_service->SetAccount(kEmail, HashAccountPassword(kPassword), true);
    ASSERT_TRUE(WaitUntil([&] { return m_signIn->isSignedIn(); }, 30000));
    // A forged answer carrying the token, and a sign-out.
    m_signIn->handleBrowserAnswer(Answer(m_token, "pub", "00112233445566778899aabbccddeeff"));
    emit m_ui->signOut();
    ASSERT_TRUE(m_signIn->waitForWorker(30000));
    // A silent sign-in from the stored password.
    m_settings->setValue(IvraSettingsStore::MainStore, "IvraEmailForRDP", QString(kEmail));
    m_settings->setValue(IvraSettingsStore::MainStore, "IvraPasswordForRDP", QString::fromStdString(ProtectString(kPassword)));
    m_signIn->onSilentSignIn();
    ASSERT_TRUE(WaitUntil([&] { return m_signIn->isSignedIn(); }));
    const std::string current = m_web->GetAuthToken();
    DestroyStack();
    log_flush();
    const std::string logs = AllLogs(m_dir);
    ASSERT_FALSE(logs.empty());
    for (const std::string& secret : {std::string(kPassword), HashAccountPassword(kPassword), m_token, current})
        EXPECT_EQ(logs.find(secret), std::string::npos) << "a secret in the log";
}

}  // namespace

namespace {

// An opener with no browser behind it: every link fails to open.
struct NoBrowserOpener : IvraLinkOpener {
    bool OpenURL(const std::wstring&) override { return false; }
};

// Sign In where no browser can be opened is no dead end: the interface is told, with the page to copy.
TEST_F(AccountSignInTest, APageNoBrowserOpensIsHandedToTheInterface) {
    NoBrowserOpener opener;
    BuildStack(&opener);
    QStringList notOpened;
    const QMetaObject::Connection watch = QObject::connect(
        m_ui, &UiSignals::toUI_accountPageNotOpened, [&notOpened](const QString& url) { notOpened << url; });
    emit m_ui->signIn();
    ASSERT_EQ(notOpened.size(), 1);
    const QUrl page(notOpened.at(0));
    EXPECT_EQ(page.path(), "/ivra/sign-in");
    EXPECT_EQ(QUrlQuery(page).queryItemValue("state").size(), 32);
    emit m_ui->signUp();
    EXPECT_EQ(notOpened.size(), 2);
    QObject::disconnect(watch);
}

}  // namespace
