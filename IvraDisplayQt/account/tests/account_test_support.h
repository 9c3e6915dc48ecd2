// What the account tests share: the Qt application (offscreen), a wait that runs the event loop, a
// recorder of the interface's notifications, a session double, and the whole stack against the test
// account service (web manager, session manager, the account flow over them).
#pragma once

#include "IvraDisplayQt/account/IvraAccountSession.h"
#include "IvraDisplayQt/account/IvraAccountSignIn.h"
#include "IvraDisplayQt/services/IvraUpdates.h"
#include "Subsystems/IvraUI/UiSignals.h"
#include "Subsystems/protocol/tests/rds_test_ports.h"
#include "Subsystems/sessions/rdp/IvraRDP.h"
#include "Subsystems/sessions/rdp/IvraRDPWebManagerServices.h"
#include "Subsystems/sessions/tests/publish_test_support.h"
#include "Subsystems/sessions/tests/rdp_manager_fixture.h"
#include "Subsystems/sessions/tests/rdp_test_support.h"
#include "Subsystems/utility/IvraPasswordHash.h"
#include "Subsystems/utility/Ivra_ProtectedData.h"
#include "Subsystems/web/IvraWebManager.h"
#include "tests/peers/account_service/TestAccountService.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QRegularExpression>
#include <QThread>
#include <QUrl>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace AccountTest {

// The fixture's secrets: none of them may ever reach a log.
inline const char* const kEmail = "owner@example.com";
inline const char* const kPassword = "Fixture-Pa55word-Q7zv";
inline const char* const kAttendedCode = "att-code-7731xq";
inline const char* const kUnattendedCode = "unatt-code-9924wz";

inline QApplication& App() {
    static QApplication* app = [] {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        static int argc = 1;
        static char name[] = "app_account_tests";
        static char* argv[] = {name, nullptr};
        UiSignals::registerMetaTypes();
        return new QApplication(argc, argv);
    }();
    return *app;
}

// Runs the event loop until the condition holds (false after ms).
inline bool WaitUntil(const std::function<bool()>& condition, int ms = 20000) {
    QElapsedTimer t;
    t.start();
    while (!condition()) {
        if (t.elapsed() > ms) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    return true;
}

// The interface's notifications, by name ("signedIn", "networkIssue:1", ...).
class UiRecorder : public QObject {
public:
    explicit UiRecorder(UiSignals& ui) {
        auto add = [this](const QString& e) { events.push_back(e); };
        connect(&ui, &UiSignals::toUI_userSignedIn, this, [=] { add("signedIn"); });
        connect(&ui, &UiSignals::toUI_userSignedOut, this, [=] { add("signedOut"); });
        connect(&ui, &UiSignals::toUI_waitForEmailVerification, this, [=] { add("waitForVerification"); });
        connect(&ui, &UiSignals::toUI_raiseToFront, this, [=] { add("raise"); });
        connect(&ui, &UiSignals::toUI_networkIssueDetected, this, [=](bool b) { add(b ? "networkIssue:1" : "networkIssue:0"); });
        connect(&ui, &UiSignals::toUI_offlineStatusUpdated, this, [=](bool) { add("offlineStatus"); });
        connect(&ui, &UiSignals::toUI_updateAccountEmail, this, [=](QString e) { add("email:" + e); });
        connect(&ui, &UiSignals::toUI_enableKMSFeature, this, [=](bool b) { add(b ? "kms:1" : "kms:0"); });
        connect(&ui, &UiSignals::toUI_setConnectWithCodeUIEnabled, this, [=](bool b) { add(b ? "cwcPage:1" : "cwcPage:0"); });
        connect(&ui, &UiSignals::toUI_enableMorvaFromFeatureFlag, this, [=](bool b) { add(b ? "morva:1" : "morva:0"); });
        connect(&ui, &UiSignals::toUI_hideClipboardSettings, this, [=](bool b) { add(b ? "hideClipboard:1" : "hideClipboard:0"); });
        connect(&ui, &UiSignals::toUI_setPrivacyMode, this, [=](bool f, bool) { add(f ? "privacyFlag:1" : "privacyFlag:0"); });
        connect(&ui, &UiSignals::toUI_updateVersionNumber, this, [=](QString v) { add("version:" + v); });
        connect(&ui, &UiSignals::toUI_setLoginButtonsEnabled, this, [=](bool b) { add(b ? "loginButtons:1" : "loginButtons:0"); });
        connect(&ui, &UiSignals::toUI_updatedRdpDevices, this, [this](QList<UiSignals::DeviceDetails> d) {
            devices = d;
            events.push_back("devices:" + QString::number(d.size()));
        });
        connect(&ui, &UiSignals::toUI_setConnectWithCodeDeviceID, this, [=](QString id, bool) { add("cwcId:" + id); });
        connect(&ui, &UiSignals::toUI_setConnectWithCodeAccess, this, [=](bool a, QString, bool u, QString) {
            add(QString("cwcAccess:%1%2").arg(int(a)).arg(int(u)));
        });
        connect(&ui, &UiSignals::toUI_promptForConnectWithCode, this,
                [=](QString, QString, QString who, bool, QString id) { add("prompt:" + who + ":" + id); });
        connect(&ui, &UiSignals::toUI_connectWithCodeResponse, this,
                [=](UiSignals::ConnectWithCodeResult r, UiSignals::ConnectWithCodeDetails, QString) {
                    add("cwcResponse:" + QString::number(int(r)));
                });
        connect(&ui, &UiSignals::toUI_startingConnection, this, [=](QString name, bool) { add("starting:" + name); });
        connect(&ui, &UiSignals::toUI_setTheme, this, [=](UiSignals::ThemeSetting t, bool dark) {
            add(QString("theme:%1:%2").arg(int(t)).arg(int(dark)));
        });
        connect(&ui, &UiSignals::toUI_changeSettingsCheckbox, this, [=](UiSignals::SettingsNames id, bool on) {
            add(QString("checkbox:%1:%2").arg(int(id)).arg(int(on)));
        });
        connect(&ui, &UiSignals::toUI_localizationCode, this, [=](QString c) { add("language:" + c); });
    }
    int Count(const QString& e) const { return int(std::count(events.begin(), events.end(), e)); }
    bool Has(const QString& e) const { return Count(e) > 0; }
    void Clear() { events.clear(); }
    std::vector<QString> events;
    QList<UiSignals::DeviceDetails> devices;
};

// Records every page the program opens (the browser stand-in of the unit tests).
struct RecordingOpener : IvraLinkOpener {
    std::vector<std::wstring> urls;
    bool OpenURL(const std::wstring& url) override {
        urls.push_back(url);
        return true;
    }
};

// A session manager double: records the calls and answers as told.
class SessionDouble : public IvraAccountSession {
public:
    std::vector<std::string> calls;
    std::vector<QString> answers;
    std::atomic<bool> connected{false}, anySession{false};
    std::function<void()> whileStarting;  // runs inside startConnectWithCode
    std::mutex m;
    IvraCwcDeviceInfo startedDevice;
    std::string startedCode, startedIdentifier;

    void Add(const std::string& c) {
        std::lock_guard<std::mutex> lock(m);
        calls.push_back(c);
    }
    int Count(const std::string& c) {
        std::lock_guard<std::mutex> lock(m);
        return int(std::count(calls.begin(), calls.end(), c));
    }
    void beginBrowserSignIn() override { Add("begin"); }
    bool handleSignInAuthResponse(const QString& answer) override {
        std::lock_guard<std::mutex> lock(m);
        answers.push_back(answer);
        calls.push_back("answer");
        return true;
    }
    void startSignIn() override { Add("startSignIn"); }
    void checkStoredSignIn() override { Add("checkStored"); }
    void signOut() override { Add("signOut"); }
    void setMultipleConnectionsEnabled() override { Add("multiple"); }
    std::vector<IvraWebDevice> remoteDevices() override { return {}; }
    bool accountPreferences(bool values[3]) override {
        values[0] = true, values[1] = false, values[2] = true;
        return true;
    }
    bool isConnected() override { return connected; }
    bool isAnySessionActive() override { return anySession; }
    void startConnectWithCode(const IvraCwcDeviceInfo& device, const std::string& code, const std::string& identifier,
                              bool fileTransferOnly) override {
        {
            std::lock_guard<std::mutex> lock(m);
            startedDevice = device;
            startedCode = code;
            startedIdentifier = identifier;
        }
        Add(fileTransferOnly ? "startCwc:files" : "startCwc");
        if (whileStarting) whileStarting();
    }
    bool respondToConnectWithCodeRequest(const QString& id, bool accept, bool viewOnly) override {
        Add("respond:" + id.toStdString() + ":" + (accept ? "1" : "0") + (viewOnly ? "v" : "c"));
        return true;
    }
    bool closeConnection(const QString& id) override {
        Add("close:" + id.toStdString());
        return true;
    }
};

// The session manager's notices forwarded to the account flow, as the program's controller does.
class AccountRelay : public RdpTest::RecordingController {
public:
    // The engine's threads call in while the test sets or clears the sign-in: a call under way ends before
    // the sign-in it names can be destroyed.
    void setSignIn(IvraAccountSignIn* signIn) {
        std::lock_guard<std::mutex> lock(m_signInLock);
        m_signIn = signIn;
    }
    void sendLoggedIn() override {
        RecordingController::sendLoggedIn();
        Relay([](IvraAccountSignIn& s) { s.onLoggedIn(); });
    }
    void sendLoggedOut() override {
        RecordingController::sendLoggedOut();
        Relay([](IvraAccountSignIn& s) { s.onLoggedOut(); });
    }
    void sendLoginFailed() override {
        RecordingController::sendLoginFailed();
        Relay([](IvraAccountSignIn& s) { s.onLoginFailed(); });
    }
    void sendInternetFailed() override {
        RecordingController::sendInternetFailed();
        Relay([](IvraAccountSignIn& s) { s.onInternetFailed(); });
    }
    void sendWaitingForVerification() override {
        RecordingController::sendWaitingForVerification();
        Relay([](IvraAccountSignIn& s) { s.onWaitingForVerification(); });
    }
    void setEmailVerified(bool v) override {
        RecordingController::setEmailVerified(v);
        Relay([v](IvraAccountSignIn& s) { s.onEmailVerified(v); });
    }
    void silentSignInSignal() override {
        RecordingController::silentSignInSignal();
        Relay([](IvraAccountSignIn& s) { s.onSilentSignIn(); });
    }
    void emitRDPPreferencesReady() override {
        RecordingController::emitRDPPreferencesReady();
        Relay([](IvraAccountSignIn& s) { s.onPreferencesReady(); });
    }
    void devicesUpdated() override { Add(L"devicesUpdated"); }

private:
    // The sign-in's handlers only queue work for its own thread: none blocks under the lock.
    template <class F>
    void Relay(F&& call) {
        std::lock_guard<std::mutex> lock(m_signInLock);
        if (m_signIn) call(*m_signIn);
    }
    std::mutex m_signInLock;
    IvraAccountSignIn* m_signIn = nullptr;
};

// Every log file under the folder, as one text.
inline std::string AllLogs(const std::string& dir) {
    std::string all;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec); !ec && it != std::filesystem::end(it);
         it.increment(ec)) {
        if (!it->is_regular_file()) continue;
        const std::string name = it->path().filename().string();
        if (name.size() < 4 || (name.substr(name.size() - 4) != ".log" && name.find(".log.") == std::string::npos)) continue;
        std::ifstream f(it->path(), std::ios::binary);
        all += std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    }
    return all;
}

// The whole account stack against the test account service.
class ServiceFixture : public RdpTest::RdpManagerFixture {
protected:
    void SetUp() override {
        App();
        RdpManagerFixture::SetUp();
        ASSERT_TRUE(IvraTestPeer::MakeSelfSignedCertificate(m_dir, &m_cert, &m_key)) << "openssl req failed";
        m_service = std::make_unique<IvraTestPeer::TestAccountService>();
        m_service->SetAccount(kEmail, HashAccountPassword(kPassword));
        ASSERT_TRUE(m_service->Start(m_cert, m_key));
        m_ui = UiSignals::instance();
        m_recorder = std::make_unique<UiRecorder>(*m_ui);
    }
    void TearDown() override {
        DestroyStack();
        if (HasFailure() || getenv("IVRA_TEST_SHOW_LOG")) {
            // The log's last lines tell what the flow did.
            const std::string log = ReadLog();
            std::cerr << (getenv("IVRA_TEST_SHOW_LOG") ? log : log.substr(log.size() > 6000 ? log.size() - 6000 : 0)) << std::endl;
        }
        m_recorder.reset();
        m_service.reset();
        RdpManagerFixture::TearDown();
    }

    std::unique_ptr<IvraWebManager> MakeWebManager(int timeoutSeconds = 10) {
        auto web = std::make_unique<IvraWebManager>(false, timeoutSeconds);
        const std::string base = m_service->BaseUrl();
        web->SetServicesBaseOverride(std::wstring(base.begin(), base.end()));
        web->SetTrustedCAFile(m_cert);
        web->SetAppVersion(L"3.0.9.1");
        web->SetServerEnvironment(0);
        web->SetThisDeviceName(L"test-pc");
        return web;
    }

    IvraRDPServices RdpServices() {
        IvraRDPServices services;
        services.web = m_webServices.get();
        services.settings = m_settings.get();
        services.protocolPlatform = &rds_test::SharedPorts().platform;
        services.controller = &m_relay;
        services.eventLogger = &m_events;
        services.localAddresses = [] { return std::set<std::string>{"127.0.0.9"}; };
        services.createDelegate = [] { return std::unique_ptr<Ivra_RDPSessionDelegate>(new RdpTest::TestDelegate); };
        services.makeUpnpRouter = [] {
            return std::unique_ptr<Ivra::Sessions::Ivra_IUpnpRouter>(new IvraPublishTest::FakeUpnpRouter);
        };
        services.makeNatPmpRouter = [] {
            return std::unique_ptr<Ivra::Sessions::Ivra_INatPmpRouter>(new IvraPublishTest::FakeNatPmpRouter);
        };
        services.publishEnvironment.defaultRouteAddress = [](std::string& address, int& family) {
            address = "192.168.1.10";
            family = AF_INET;
            return true;
        };
        services.publishEnvironment.localAddresses = [](std::set<std::string>& all, std::set<std::string>& tb) {
            all = {"192.168.1.10"};
            tb.clear();
        };
        services.uptimeSeconds = [] { return uint64_t(3600); };
        services.isUserSystem = [] { return false; };
        services.signOutWaitMs = 5000;
        services.authCheckWaitMs = 20000;
        return services;
    }

    // The program's objects, as its start builds them.
    void BuildStack(IvraLinkOpener* opener = nullptr) {
        m_web = MakeWebManager();
        m_webServices = std::make_unique<IvraRDPWebManagerServices>(*m_web);
        m_rdp = std::make_unique<IvraRDP>(RdpServices());
        m_rdp->publisher().setPassMs(50);
        m_session = std::make_unique<IvraRDPAccountSession>(*m_rdp);
        m_signIn = std::make_unique<IvraAccountSignIn>(*m_web, *m_settings, *m_ui, opener ? *opener : m_opener,
                                                       m_session.get());
        m_signIn->setUiStarted(true);
        m_relay.setSignIn(m_signIn.get());
    }
    void DestroyStack() {
        m_relay.setSignIn(nullptr);
        if (m_signIn) m_signIn->waitForWorker(30000);
        m_signIn.reset();
        m_session.reset();
        m_rdp.reset();
        // The key exchange's process-wide state names the session manager's PKI delegate: forgotten with it.
        Ivra::Protocol::RDS::RDPEncryptionSettingsTestAccess::ResetProcessState();
        m_webServices.reset();
        m_web.reset();
    }
    // A token of the account, as the account pages hand one to the browser.
    void BrowserTokens(std::string& token, std::string& publicToken) {
        auto web = MakeWebManager();
        web->SetUserCredentials(QString(kEmail).toStdWString(), QString(kPassword).toStdWString());
        ASSERT_EQ(web->SignIn(), IWR_OK);
        token = web->GetAuthToken();
        publicToken = web->GetPublicToken();
        ASSERT_FALSE(token.empty());
    }
    static QString StateOf(const std::wstring& url) {
        const QString u = QString::fromStdWString(url);
        const int at = u.indexOf("&state=");
        return at < 0 ? QString() : u.mid(at + 7);
    }
    QString Answer(const std::string& token, const std::string& publicToken, const QString& state,
                   bool verified = true) {
        return QString("ivra://auth/success?email=%1&token=%2&pubtoken=%3&emailVerified=%4&skey=%5&state=%6")
            .arg(QString(QUrl::toPercentEncoding(kEmail)), QString::fromStdString(token),
                 QString::fromStdString(publicToken), verified ? "true" : "false",
                 QString(QUrl::toPercentEncoding(QString::fromStdString(HashAccountPassword(kPassword)))), state);
    }

    std::string m_cert, m_key;
    std::unique_ptr<IvraTestPeer::TestAccountService> m_service;
    UiSignals* m_ui = nullptr;
    std::unique_ptr<UiRecorder> m_recorder;
    RecordingOpener m_opener;
    AccountRelay m_relay;
    RdpTest::RecordingEventLogger m_events;
    std::unique_ptr<IvraWebManager> m_web;
    std::unique_ptr<IvraRDPWebManagerServices> m_webServices;
    std::unique_ptr<IvraRDPAccountSession> m_session;
    std::unique_ptr<IvraAccountSignIn> m_signIn;
};

}  // namespace AccountTest
