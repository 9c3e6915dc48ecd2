// The account's visible side: the browser sign-in and sign-up pages with the device query, the browser's
// answer, silent sign-in from the stored credentials, sign-out, waiting for e-mail verification, the
// remote feature flags applied at each sign-in, the online check with the network banner, the service
// environment and the version text.
//
// A browser answer ("ivra://auth/success?...") is any local program's to launch, so it is taken only while
// a sign-in that this object opened is pending, only with the random state value that sign-in's page
// carried, once, and only when every field is well formed. Anything else changes nothing and is logged
// without its query. No password, hash or token is ever written to the log.
//
// GUI thread: the constructor, the slots and the requests from the interface. The engine-event entry points
// (on...) may be called on any thread; they queue to the GUI thread. Account calls that wait on the service
// run on one worker thread, in the order they were asked for.
#pragma once

#include <QObject>
#include <QString>
#include <QTimer>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "Subsystems/IvraUI/UiSignals.h"

class IvraAccountSession;
class IvraLinkOpener;
class IvraSettingsStore;
class IvraWebManager;

// The remote flags the last sign-in applied (what the other controller parts read).
struct IvraAccountFeatures {
    bool wirelessFollowsSharing = false;    // "pc-disable-ivra-morva"
    bool backupWirelessOff = true;          // "pc-disabled-ivra-morva-backup-wifi"
    bool wirelessLagQualityCheck = true;    // "pc-morva-lag-quality-check-enabled"
    bool kmsEnabled = false;                // "pc-enable-kms"
    bool iosAsSender = false;               // "pc-ios-as-a-sender-v2"
    bool scaleMacOSCursor = true;           // id 7
    bool networkBannerOff = false;          // "pc-network-alert-banner-disabled"
    bool clipboardSettingsHidden = true;    // id 11 and the machine policy
    bool mirrorMatchingSenderDisabled = true;  // id 10
    bool fitScreenEnabled = false;          // id 14
    bool privacyModeFlag = false;           // id 2
    bool remoteDevicesHidden = false;       // id 5: the connect-with-code page is not offered
};

class IvraAccountSignIn : public QObject {
    Q_OBJECT

public:
    static constexpr int kOnlineCheckIntervalMs = 10000;
    static constexpr int64_t kBrowserSignInValidMs = 15 * 60 * 1000;

    // session may be null (no session manager: sign-ins are logged and skipped). Everything given outlives
    // this object.
    IvraAccountSignIn(IvraWebManager& web, IvraSettingsStore& settings, UiSignals& ui, IvraLinkOpener& opener,
                      IvraAccountSession* session, QObject* parent = nullptr);
    ~IvraAccountSignIn() override;

    // The program's start: checks the stored token (or signs in with the stored password).
    void start();
    // The interface has started (notifications that need a running interface are sent from now on).
    void setUiStarted(bool started) { m_uiStarted = started; }

    // The browser's answer, as the single-instance guard received it.
    void handleBrowserAnswer(const QString& answer);

    // The fields of a browser answer that passed every check.
    struct BrowserAnswer {
        QString email, token, publicToken, key;
        bool emailVerified = false;
    };
    // Checks an answer (the launch text, trimmed) against the state value of the pending sign-in (empty:
    // none is pending). True with its fields when it is taken; otherwise why says what was wrong.
    static bool CheckBrowserAnswer(const QString& answer, const std::string& pendingState, BrowserAnswer& fields,
                                   const char*& why);
    // The text the session manager is handed for a taken answer: its checked fields alone, in a text of our own.
    static QString ForwardedAnswer(const BrowserAnswer& fields);
    // What the log may show of an answer: never its query.
    static QString LoggedPlace(const QString& answer);

    // Engine events (any thread).
    void onLoggedIn();
    void onLoginFailed();
    void onInternetFailed();
    void onWaitingForVerification();
    void onLoggedOut();
    void onEmailVerified(bool verified);
    void onSilentSignIn();
    void onPreferencesReady();

    // The device query for this PC: "?product=ivra&vendor=ivra&platform=Linux&version=...&device_name=...
    // &device_type=Linux&device_os=<major version>&device_uuid=...".
    QString buildDeviceQuery() const;
    static QString BuildDeviceQuery(const QString& version, const QString& hostName, int osMajorVersion,
                                    const QString& machineId);
    // The host name, at most 15 characters (empty on failure).
    static QString LocalComputerName();
    // The first number of the os-release PRETTY_NAME (0 when there is none).
    static int OsMajorVersion(const std::string& osReleasePath = "/etc/os-release");

    bool isSignedIn() const { return m_signedIn; }
    bool isWaitingForVerification() const { return m_waitingForVerification; }
    bool isEmailVerified() const { return m_emailVerified; }
    bool isBrowserSignInPending() const;
    bool isOnlineCheckRunning() const { return m_onlineTimer.isActive(); }
    int onlineCheckInterval() const { return m_onlineTimer.interval(); }
    const IvraAccountFeatures& features() const { return m_features; }
    QString versionText() const;
    // Waits until the worker has run everything asked of it so far (tests, shut-down); false on time-out.
    bool waitForWorker(int ms);
    // Ends the worker (any thread; the destructor does it too): what was asked before still runs first.
    // Nothing is run on the worker afterwards.
    void stopWorker();

signals:
    // Emitted at the end of each sign-in (after the flags are applied); the connect-with-code controller
    // refreshes its device id on it.
    void signedIn();
    void signedOut();

public slots:
    void signInButtonClicked();
    void signUpButtonClicked();
    void handleSignOut();
    void handleManageAccount();
    void setSignInServer(UiSignals::ServerType serverType);
    void checkOnlineStatus();
    void updateVersionNumber();

private slots:
    void setForLoggedIn();
    void finishSignIn();
    void setForLoginFail();
    void setForInternetFail();
    void setForLoggedOut();
    void startWaitingForVerification();
    void setEmailVerified(bool verified);
    void loginSilent();
    void showRDPPreferences();

private:
    void openAccountPage(const QString& url);
    // Opens the page with a fresh state value and marks the sign-in pending.
    void openBrowserSignIn(const QString& page);
    void clearAccountAndSignOut();
    void runOnWorker(std::function<void()> task);
    void workerLoop();
    void applyFeatureFlags();

    IvraWebManager& m_web;
    IvraSettingsStore& m_settings;
    UiSignals& m_ui;
    IvraLinkOpener& m_opener;
    IvraAccountSession* m_session;

    bool m_signedIn = false;
    bool m_waitingForVerification = false;
    bool m_emailVerified = false;
    bool m_uiStarted = false;
    bool m_lastReachable = false;
    IvraAccountFeatures m_features;
    QTimer m_onlineTimer;

    mutable std::mutex m_pendingLock;
    std::string m_pendingState;      // hex; empty: no browser sign-in pending
    int64_t m_pendingSinceMs = -1;

    // The worker: one thread, tasks in order.
    std::mutex m_workLock;
    std::condition_variable m_workWake;
    std::deque<std::function<void()>> m_work;
    bool m_workBusy = false;
    bool m_stopWorker = false;
    std::thread m_worker;
    std::mutex m_stopLock;  // one join of the worker at a time
    std::thread m_configThread;  // the configuration refresh of an environment change
    std::atomic<bool> m_configDone{true};
};
