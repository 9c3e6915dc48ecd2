// The parts inside the real main application object over the real engine (its lower floors: no listener
// on the machine's ports): the first start's ivra.ini, the engine's notices arriving on the GUI thread, the
// interface's requests handled, the start-up push, the engine's questions answered from the settings.
#include "IvraDisplayQt/account/IvraConnectWithCode.h"
#include "IvraDisplayQt/app/IvraAccountParts.h"
#include "IvraDisplayQt/app/IvraDisplayQt.h"
#include "IvraDisplayQt/app/controller/IvraController.h"
#include "Subsystems/sessions/delegate/Ivra_DeviceSessionFactory.h"
#include "Subsystems/sessions/delegate/Ivra_ScreenChoice.h"
#include "Subsystems/utility/IvraPasswordHash.h"
#include "Subsystems/utility/Ivra_Registry.h"
#include "Subsystems/utility/Ivra_WindowsUtil.h"
#include "Platform/registry/registry.h"
#include "Subsystems/web/IvraWebManager.h"
#include "controller_doubles.h"
#include "tests/peers/account_service/TestAccountService.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QMetaMethod>
#include <QEventLoop>
#include <QTimer>
#include <QThread>

#include <gtest/gtest.h>

#include <thread>

using namespace ControllerTest;

namespace {

class Quiet final : public IvraMessagePort {
public:
    void showWarning(const QString&, const QString&) override {}
    bool askYesNo(const QString&, const QString&, const QString&, const QString&) override { return false; }
};

void SpinUntil(const std::function<bool()>& done, int ms) {
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

// How many receivers a signal of the hub has (QObject keeps the count to itself).
class ReceiverCount : public QObject {
public:
    static int of(const QObject* object, const QMetaMethod& signal) {
        const QByteArray signature = QByteArray::number(QSIGNAL_CODE) + signal.methodSignature();
        return static_cast<const ReceiverCount*>(object)->receivers(signature.constData());
    }
};

// The main object's table of interface requests, in its order.
const char* const kRequests[] = {
    "uiHasStarted", "quitApplication", "settingCheckboxChanged", "androidFilterCheckboxChanged",
    "androidInstallDriver", "getUpdatedSettings", "connectWithCodeButtonSelected", "checkForUpdates",
    "configureUpates", "startMorvaConnection", "startRdpExtendConnection", "startRdpMirrorConnection",
    "startRdpFileTransferConnection", "startKMSConnection", "changeRdpConnectionToMirror",
    "changeRdpConnectionToExtend", "mirrorSpecificDisplay", "changeMirroredDisplay", "queryMirroredDisplay",
    "queryMirroredSwitchingScreensEnabled", "requestDisplayList", "closeConnection", "cancelConnectionStart",
    "setResolutionIndex", "setFrameRateIndex", "setKMSDirectionIndex", "setDisplayPerformaceIndex",
    "setDpiScalingValue", "manageAccount", "signOut", "signIn", "signUp", "setSignInServer", "helpDesk", "emailUs",
    "setAutoconnect", "toUI_setTheme", "styleSheetChanged", "setDeviceOptions", "setIsDeviceDialogOpen",
    "toUI_showMessageBox", "toUI_screenOrientationChanged", "setRDPServiceLockBehavior", "openURL",
    "getConnectWithCodeDeviceID", "fileTransferPageSelected", "regenerateDeviceID", "connectWithCode",
    "enableAttendedAccess", "enableUnAttendedAccess", "connectWithCodeResponse", "cancelConnectWithCode",
    "showMonitorOrientationAnimation", "setFileTransferSetting", "setFileTransferCwCfolder", "hideSecureLoginTip",
    "dontAskAmds", "dontShowProtectedContentDialog", "applyAdobeAutofix", "restartApplication", "fitToScreen",
};

struct MainWithParts : ::testing::Test {
    QTemporaryDir root;
    Quiet quiet;
    std::unique_ptr<IvraDisplayQt> main;
    virtual void Configure(IvraMainOptions&) {}
    void SetUp() override {
        App();
        qputenv("IVRA_ROOT", root.path().toUtf8());
        qputenv("IVRA_RUNTIME_DIR", (root.path() + QStringLiteral("/run")).toUtf8());
        qputenv("IVRA_DISABLE_LISTEN_LOOP", "1");
        // The analytics question was answered before (no): no consent box at the interface's start.
        QDir().mkpath(root.path() + QStringLiteral("/AppData/Roaming/ivra"));
        QFile ini(root.path() + QStringLiteral("/AppData/Roaming/ivra/ivra.ini"));
        if (ini.open(QIODevice::WriteOnly)) ini.write("[General]\nOkayToSendAnalytics=0\n");
        ini.close();
        IvraMainOptions o;
        o.messages = &quiet;
        Configure(o);
        main = std::make_unique<IvraDisplayQt>(o);
    }
    void TearDown() override {
        bool finished = false;
        QObject::connect(main.get(), &IvraDisplayQt::shutdownFinished, [&] { finished = true; });
        main->exitApplication();
        SpinUntil([&] { return finished; }, 5000);
        main.reset();
        qunsetenv("IVRA_DISABLE_LISTEN_LOOP");
    }
    QString ini() {
        QFile f(QString::fromStdWString(main->settings().iniFilePath()));
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }
};

// The program's roles for the remote desktop and the account, its services at a port where nothing
// answers (nothing leaves the machine).
struct MainWithAccount : MainWithParts {
    void Configure(IvraMainOptions& o) override {
        IvraSettingsStore before;
        before.setValue(IvraSettingsStore::MainStore, QStringLiteral("ServicesBaseURL"), QStringLiteral("https://127.0.0.1:9"));
        o.roles.remoteDesktopHost = true;
        o.roles.web = true;
    }
};

}  // namespace

TEST_F(MainWithAccount, TheSessionManagersAccountNoticesReachTheInterfaceOnTheGuiThread) {
    ASSERT_NE(main->engine()->webManager(), nullptr);
    ASSERT_TRUE(main->account().hasAccount());
    UiSignals& ui = *UiSignals::instance();
    UiRecorder rec(ui);
    Ivra_RDPControllerInterface& port = *main;
    std::thread engineThread([&] { port.sendLoggedIn(); });
    engineThread.join();
    EXPECT_EQ(rec.count("toUI_userSignedIn"), 0);  // queued, not on the engine's thread
    SpinUntil([&] { return rec.count("toUI_userSignedIn") == 1; }, 3000);
    EXPECT_EQ(rec.count("toUI_userSignedIn"), 1);
    // A browser answer that no sign-in of this program asked for signs nobody in.
    main->forwardAuthAnswer(QStringLiteral("ivra://auth/success?state=00&token=x"));
    EXPECT_FALSE(main->account().isSignedIn());
    // Connect with code before any access was set: refused.
    bool accepted = true, attended = true;
    main->checkConnectWithCodeAccess(L"123456", L"someone", L"10.0.0.9", accepted, attended, false, L"c1");
    EXPECT_FALSE(accepted);
}

// The engine's question about a connect-with-code request carries the address it came through, and the
// wrong codes are counted by it: not by the e-mail text, which the peer chooses (or masks).
TEST_F(MainWithAccount, WrongAccessCodesAreCountedByTheAddressTheRequestCameThrough) {
    IvraConnectWithCode* cwc = main->account().connectWithCode();
    ASSERT_NE(cwc, nullptr);
    cwc->handleEnableUnAttendedAccess(true, QStringLiteral("Right-code-1"), QString());
    auto accepted = [&](const wchar_t* code, const wchar_t* email, const wchar_t* address) {
        bool accepted = false, attended = true;
        main->checkConnectWithCodeAccess(code, email, address, accepted, attended, false, L"c1");
        return accepted;
    };
    ASSERT_TRUE(accepted(L"Right-code-1", L"*****@example.com", L"10.7.7.7"));
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(accepted(L"guess", L"*****@example.com", L"10.6.6.6"));
    // A masked e-mail of the same domain from another address is not locked out.
    EXPECT_TRUE(accepted(L"Right-code-1", L"*****@example.com", L"10.7.7.7"));
    // Another e-mail text from the locked-out address gets no fresh guesses.
    EXPECT_FALSE(accepted(L"Right-code-1", L"someone.else@example.org", L"10.6.6.6"));
}

TEST_F(MainWithAccount, AViewersVirtualMonitorSessionIsMadeAndEndedByTheProgram) {
    // No display driver runs here: the session is made and ended without a monitor ever plugged in. The
    // factory is the one the program's engine hands to every delegate.
    Ivra_DeviceSessionFactory* sessions = main->engine()->deviceSessions();
    ASSERT_NE(sessions, nullptr);
    IvraInstance* instance = sessions->createExtendInstance(nullptr);
    ASSERT_NE(instance, nullptr);
    sessions->destroyInstance(instance);
}

// The account's e-mail preferences: each of the three switches of the settings page reaches the account
// service under its own preference name before the change returns; a refusal of the service stores
// nothing there and the program goes on.
TEST_F(MainWithAccount, TheEmailPreferencesReachTheAccountService) {
    QTemporaryDir certs;
    std::string cert, key;
    ASSERT_TRUE(IvraTestPeer::MakeSelfSignedCertificate(certs.path().toStdString(), &cert, &key)) << "openssl req failed";
    IvraTestPeer::TestAccountService service;
    service.SetAccount("owner@example.com", HashAccountPassword("Pref-Fixture-9q"));
    ASSERT_TRUE(service.Start(cert, key));
    IvraWebManager& web = *main->engine()->webManager();
    const std::string base = service.BaseUrl();
    web.SetServicesBaseOverride(std::wstring(base.begin(), base.end()));
    web.SetTrustedCAFile(cert);
    web.SetUserCredentials(L"owner@example.com", L"Pref-Fixture-9q");
    ASSERT_EQ(web.SignIn(), IWR_OK);

    UiSignals& ui = *UiSignals::instance();
    struct Case {
        UiSignals::SettingsNames id;
        bool on;
        const char* name;
        int stored;
    };
    for (const Case& c : {Case{UiSignals::SettingSendEmailNewDeviceLogsIn, false, "MailOnAuthDevice", 0},
                          Case{UiSignals::SettingSendEmailHostAuthenticatesConnection, true, "EmailOnAuthenticated", 1},
                          Case{UiSignals::SettingSendEmailHostReceivesConnection, true, "EmailOnAcceptance", 1},
                          Case{UiSignals::SettingSendEmailNewDeviceLogsIn, true, "MailOnAuthDevice", 1}}) {
        emit ui.settingCheckboxChanged(c.id, c.on);
        const std::map<std::string, int> prefs = service.Preferences();
        ASSERT_EQ(prefs.count(c.name), 1u) << c.name;
        EXPECT_EQ(prefs.at(c.name), c.stored) << c.name;
    }
    service.ForceStatus("/v1/prefs", 500);
    emit ui.settingCheckboxChanged(UiSignals::SettingSendEmailHostReceivesConnection, false);
    EXPECT_EQ(service.Preferences().at("EmailOnAcceptance"), 1);
}

TEST_F(MainWithParts, WithoutTheWebRoleNobodySignsInAndCodesAreRefused) {
    EXPECT_FALSE(main->account().hasAccount());
    EXPECT_FALSE(main->account().isSignedIn());
    main->forwardAuthAnswer(QStringLiteral("ivra://auth/success?state=00"));
    bool accepted = true, attended = true;
    uint32_t response = 7;
    EXPECT_FALSE(main->authorizeConnectWithCode(1, L"a@b.c", L"127.0.0.1", response));
    EXPECT_EQ(response, 0u);
    main->checkConnectWithCodeAccess(L"123456", L"someone", L"10.0.0.9", accepted, attended, false, L"c1");
    EXPECT_FALSE(accepted);
    EXPECT_FALSE(attended);
}

TEST_F(MainWithParts, FirstStartNoticesRequestsAndThePush) {
    ASSERT_NE(main->controller(), nullptr);
    for (const char* line : {"IvraFramerate=60", "IvraAllowScreenSharing=true", "UseHEVCEncoding=false",
                             "EnableAndroidUSBListening=true"})
        EXPECT_TRUE(ini().contains(QLatin1String(line))) << line;
    EXPECT_EQ(main->frameRateSetting(), 60);
    EXPECT_TRUE(main->screenSharingAllowed());
    EXPECT_FALSE(main->clipboardSyncAllowed());

    UiSignals& ui = *UiSignals::instance();
    UiRecorder rec(ui);
    // An engine thread's notice: nothing reaches the interface on that thread.
    std::thread engineThread([&] { main->sendDeviceConnected(L""); });
    engineThread.join();
    EXPECT_EQ(rec.count("toUI_connectionStarted"), 0);
    SpinUntil([&] { return rec.count("toUI_connectionStarted") == 1; }, 3000);
    // The listener's direct session (engine id "") has a connection id of its own on the interface.
    EXPECT_EQ(rec.only("toUI_connectionStarted"), (std::vector<std::string>{"toUI_connectionStarted(\"direct-1\")"}));

    // The interface's request, refused by the machine policy, then allowed.
    main->settings().m_disableRDP = true;
    emit ui.settingCheckboxChanged(UiSignals::SettingAudioSharingEnabled, true);
    EXPECT_FALSE(main->audioSharingAllowed());
    EXPECT_FALSE(main->settings().value(IvraSettingsStore::MainStore, QStringLiteral("IvraAllowAudioSharing")).toBool());
    main->settings().m_disableRDP = false;
    emit ui.settingCheckboxChanged(UiSignals::SettingAudioSharingEnabled, true);
    EXPECT_TRUE(main->audioSharingAllowed());
    EXPECT_EQ(rec.only("toUI_changeSettingsCheckbox(4"),
              (std::vector<std::string>{"toUI_changeSettingsCheckbox(4,false)", "toUI_changeSettingsCheckbox(4,true)"}));

    // The start-up push.
    rec.clear();
    emit ui.uiHasStarted();
    EXPECT_EQ(rec.only("toUI_setApplicationName"), (std::vector<std::string>{"toUI_setApplicationName(\"Ivra Display\")"}));
    EXPECT_EQ(rec.calls.front().rfind("toUI_setTheme", 0), 0u);

    // A frame-rate choice for the direct connection is stored and answered to the engine.
    emit ui.setFrameRateIndex(0, QString());
    EXPECT_EQ(main->frameRateSetting(), 120);
}

// The settings' privacy-mode switch is what a mirrored host stream asks at its start (no host connection
// runs here: nothing is covered now).
TEST_F(MainWithParts, ThePrivacySwitchIsWhatAHostStreamAsks) {
    UiSignals& ui = *UiSignals::instance();
    EXPECT_FALSE(main->privacyModeRequested());
    emit ui.settingCheckboxChanged(UiSignals::SettingsPrivacyMode, true);
    EXPECT_TRUE(main->privacyModeRequested());
    emit ui.settingCheckboxChanged(UiSignals::SettingsPrivacyMode, false);
    EXPECT_FALSE(main->privacyModeRequested());
}

TEST_F(MainWithParts, AClientConnectionStartedRightBeforeTheStop) {
    UiSignals::DeviceDetails d;
    d.name = QStringLiteral("Laptop");
    d.uuid = QStringLiteral("uuid-9");
    emit UiSignals::instance()->startRdpMirrorConnection(d);
    // TearDown stops and deletes the main object at once, with the worker just started.
}

// A host with two monitors: the viewer connection's list reaches the interface's screen choice (on the GUI
// thread, each monitor by its id and picture), where the user's pick starts the stream.
TEST_F(MainWithParts, TheHostsMonitorsReachTheScreenChoice) {
    QList<UiSignals::ScreenChoice> shown;
    QString shownFor;
    bool onGuiThread = false;
    QObject context;
    QObject::connect(UiSignals::instance(), &UiSignals::toUI_showScreenChoice, &context,
                     [&](QList<UiSignals::ScreenChoice> screens, QString id) {
                         shown = screens;
                         shownFor = id;
                         onGuiThread = QThread::currentThread() == QCoreApplication::instance()->thread();
                     });
    std::vector<Ivra_ScreenChoice> screens(2);
    screens[0].displayId = 7;
    screens[0].imageUrl = "data:image/png;base64,AAAA";
    screens[1].displayId = 9;
    screens[1].imageUrl = "data:image/png;base64,BBBB";
    Ivra_DelegateController& port = *main;
    std::thread connectionThread([&] { port.reportScreens(screens, L"RDPClient_01"); });
    connectionThread.join();
    SpinUntil([&] { return !shown.isEmpty(); }, 3000);
    ASSERT_EQ(shown.size(), 2);
    EXPECT_TRUE(onGuiThread);
    EXPECT_EQ(shownFor, QStringLiteral("RDPClient_01"));
    EXPECT_EQ(shown[0].displayID, 7);
    EXPECT_EQ(shown[0].imageURL, QStringLiteral("data:image/png;base64,AAAA"));
    EXPECT_EQ(shown[1].displayID, 9);
}

// The interface's "check for updates" reaches the controller's update service, whose message (no updater
// beside the program here) the program shows as the interface's message dialog over the blurred main
// window, and waits until the dialog has been closed.
TEST_F(MainWithParts, TheUpdateServicesMessageIsShownByTheInterfaceAndWaitsForIt) {
    UiSignals& ui = *UiSignals::instance();
    QStringList shown;
    QList<bool> blurs;
    bool waited = false;
    QObject context;
    QObject::connect(&ui, &UiSignals::toUI_blurMainWindow, &context, [&](bool on) { blurs << on; });
    QObject::connect(&ui, &UiSignals::toUI_showGenericMessageBoxDialog, &context,
                     [&](const QString& title, const QString& text, QEventLoop* loop) {
                         shown << title + QStringLiteral(": ") + text;
                         waited = loop != nullptr;
                         // The dialog's button, once the dialog is up.
                         if (loop) QTimer::singleShot(50, loop, &QEventLoop::quit);
                     });
    // The update check goes to a port where nothing answers: the user is told that it failed.
    qputenv("IVRA_UPDATER_URL_OVERRIDE", "https://127.0.0.1:1/ivd/force-latest.txt");
    emit ui.checkForUpdates();
    SpinUntil([&] { return !shown.isEmpty(); }, 15000);
    qunsetenv("IVRA_UPDATER_URL_OVERRIDE");
    ASSERT_EQ(shown.size(), 1);
    EXPECT_TRUE(shown[0].startsWith(QStringLiteral("Ivra Display Updates: Ivra Display could not check for updates")))
        << shown[0].toStdString();
    EXPECT_TRUE(waited) << "the service's message did not wait for the dialog";
    EXPECT_EQ(blurs, (QList<bool>{true, false}));
}

// "Open App at Login" through the interface's request, on the machine's own entry: turned on, the user's
// autostart entry starts the install's launcher (written now when no start could write it); turned off,
// the entry is hidden; each answer is echoed to the interface, so the box shows what the entry is.
TEST_F(MainWithParts, OpenAtLoginFollowsTheInterfacesRequestInTheUsersAutostartEntry) {
    namespace W = Ivra::Utility::Ivra_WindowsUtil;
    const QString config = root.path() + QStringLiteral("/config");
    qputenv("XDG_CONFIG_HOME", config.toUtf8());
    qputenv("XDG_CURRENT_DESKTOP", "GNOME");
    Platform::registry::CreateKey(Platform::registry::Root::LocalMachine, W::kPolicyKey);
    ASSERT_EQ(Ivra::Utility::SetStringRegValue(HKEY_LOCAL_MACHINE, W::kPolicyKey, L"Path64", L"/opt/ivra/bin/"), 0);
    const QString entryPath = config + QStringLiteral("/autostart/ivra-display.desktop");
    auto entry = [&] {
        QFile f(entryPath);
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    };
    ASSERT_FALSE(W::IsOpenAtLoginRegistered());

    UiSignals& ui = *UiSignals::instance();
    UiRecorder rec(ui);
    emit ui.settingCheckboxChanged(UiSignals::SettingOpenAtLogin, true);
    EXPECT_TRUE(entry().contains(QStringLiteral("\nExec=\"/opt/ivra/bin/ivra-launch\"\n"))) << entry().toStdString();
    EXPECT_TRUE(entry().contains(QStringLiteral("\nHidden=false\n"))) << entry().toStdString();
    emit ui.settingCheckboxChanged(UiSignals::SettingOpenAtLogin, false);
    EXPECT_TRUE(entry().contains(QStringLiteral("\nHidden=true\n"))) << entry().toStdString();
    emit ui.settingCheckboxChanged(UiSignals::SettingOpenAtLogin, true);
    EXPECT_TRUE(entry().contains(QStringLiteral("\nHidden=false\n"))) << entry().toStdString();
    EXPECT_EQ(rec.only("toUI_changeSettingsCheckbox(1,"),
              (std::vector<std::string>{"toUI_changeSettingsCheckbox(1,true)", "toUI_changeSettingsCheckbox(1,false)",
                                        "toUI_changeSettingsCheckbox(1,true)"}));
    qunsetenv("XDG_CONFIG_HOME");
    qunsetenv("XDG_CURRENT_DESKTOP");
}

// The program's wiring: every request of the main object's table on the interface's hub has a receiver.
TEST_F(MainWithAccount, EveryRequestOfTheMainObjectsTableHasAReceiver) {
    const UiSignals* hub = UiSignals::instance();
    const QMetaObject* meta = hub->metaObject();
    std::vector<std::string> missing, unknown;
    for (const char* name : kRequests) {
        bool found = false, received = false;
        for (int i = meta->methodOffset(); i < meta->methodCount(); ++i) {
            const QMetaMethod m = meta->method(i);
            if (m.methodType() != QMetaMethod::Signal || m.name() != name) continue;
            found = true;
            // A request with default arguments has a signature each; one connection serves them all.
            received |= ReceiverCount::of(hub, m) > 0;
        }
        if (!found) unknown.push_back(name);
        else if (!received) missing.push_back(name);
    }
    auto join = [](const std::vector<std::string>& v) {
        std::string s;
        for (const std::string& n : v) s += " " + n;
        return s;
    };
    EXPECT_TRUE(unknown.empty()) << "requests the hub does not have:" << join(unknown);
    EXPECT_TRUE(missing.empty()) << "requests nobody receives:" << join(missing);
    // A request that opens a window is received once: a second receiver would open each window twice.
    const int box = meta->indexOfSignal(QMetaObject::normalizedSignature("toUI_showMessageBox(MessageBoxOptions)"));
    ASSERT_GE(box, 0);
    EXPECT_EQ(ReceiverCount::of(hub, meta->method(box)), 1) << "each message box would be shown as often";
}
