// The main application object of ivra: it builds the engine with the roles the program plays, answers the
// engine's questions (the ports below), connects the interface's requests it handles, reacts to the window
// system's events and carries the program's orderly shut-down.
//
// It lives on the GUI thread. The engine's threads reach it only through the ports: answers come from
// atomics and the settings store, notices go to the GUI thread as queued calls; nothing the engine's threads
// do waits for the GUI thread, and the shut-down never waits for a thread that could.
#pragma once

#include "IvraDisplayQt/app/controller/IvraControllerPorts.h"
#include "IvraDisplayQt/engine/IvraEngine.h"
#include "IvraDisplayQt/services/IvraControllerPort.h"
#include "Subsystems/sessions/delegate/Ivra_DelegateController.h"
#include "Subsystems/sessions/direct/IvraSessionNotices.h"
#include "Subsystems/sessions/direct/IvraManagerServices.h"
#include "Subsystems/sessions/rdp/Ivra_RDPServices.h"
#include "Subsystems/utility/IvraSettingsStore.h"
#include "Subsystems/utility/Ivra_Thread.h"

#include <QObject>
#include <QString>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

class UiSignals;
class IvraViewerPorts;
class IvraVideoProgramPort;
class IvraAccountParts;
class QTimer;
class SentryManager;
class IvraLinkOpener;
class IvraUpdatesAndSupport;
class IvraTelemetryParts;
class IvraProgramServices;
class IvraHelperParts;
namespace Ivra::Utility {
class Ivra_Updater;
}
class IvraAndroidDriverPage;
class IvraElevation;
class IvraPowerControl;
namespace IvraController {
class Controller;
}

// One window-system event as the handler sees it: the kind and its value.
struct IvraWindowSystemEvent {
    enum Kind {
        SysColorChange,   // the colour scheme changed
        ThemeChange,      // the theme changed
        SettingChange,    // a desktop setting changed (theme, screen saver)
        DisplayChange,    // a screen was added, removed or changed its mode
        EndSession,       // the session ends (value true) or an end was cancelled (false)
        Suspend,          // the machine goes to sleep
        Resume,           // the machine woke up
        MonitorPower,     // the monitors' power: value true on, false off
        SessionLock,      // the session was locked (or its console left: value true)
        SessionUnlock,    // the session was unlocked (or its console came back: value true)
        AppActivation,    // the program's window was activated (value true) or deactivated
    };
    Kind kind = SettingChange;
    bool value = false;
};

// Receives the main object's construction and shut-down steps and the engine's ("constructed X", ...).
class IvraMainObserver {
public:
    virtual ~IvraMainObserver() = default;
    virtual void mainStep(const std::string& step) = 0;
};

// The modal messages of the diagnostic keys and the quit question; the program's are Qt message boxes.
class IvraMessagePort {
public:
    virtual ~IvraMessagePort() = default;
    virtual void showWarning(const QString& title, const QString& text) = 0;
    // True for the first button.
    virtual bool askYesNo(const QString& title, const QString& text, const QString& yes, const QString& no) = 0;
};

// What the main object is built with.
struct IvraMainOptions {
    IvraEngineOptions roles;           // the engine's roles
    IvraMainObserver* observer = nullptr;
    IvraMessagePort* messages = nullptr;  // none: Qt's message boxes
    // Hardware stand-ins for the engine (tests); unset: the real ones.
    IvraEnginePorts hardware;
};

class IvraDisplayQt : public QObject,
                      public IvraControllerInterface,
                      public IvraUiSignalsInterface,
                      public IvraSessionNotices,
                      public Ivra_DelegateController,
                      public Ivra_RDPControllerInterface,
                      private IvraController::LockFlagsPort,
                      private IvraControllerPort,
                      private IvraEngineObserver {
    Q_OBJECT

public:
    // The limit of the orderly shut-down: past it the program ends all the same and leaves the rest behind.
    static constexpr int kShutdownLimitMs = 4000;

    explicit IvraDisplayQt(const IvraMainOptions& options, QObject* parent = nullptr);
    ~IvraDisplayQt() override;

    IvraEngine* engine() { return m_engine.get(); }
    IvraSettingsStore& settings() { return m_settings; }
    // The helpers' notices and dialogs (GUI thread); null before the interface starts and after the stop.
    IvraHelperParts* helpers() { return m_helpers.get(); }
    bool shuttingDown() const { return m_shuttingDown.load(); }
    bool systemSuspended() const { return m_systemSuspended.load(); }
    bool sessionLocked() const { return m_sessionLocked; }
    bool lockedWhileConnected() const { return m_lockedWhileConnected; }
    bool relockOnSessionEnd() const { return m_relockOnSessionEnd; }
    bool directStreamSuspended() const { return m_directStreamSuspended.load(); }

    // The named worker threads (started on demand by their handlers).
    Ivra::Utility::Ivra_Thread& startClientThread() { return m_startClientThread; }
    Ivra::Utility::Ivra_Thread& configurationThread() { return m_configurationThread; }
    Ivra::Utility::Ivra_Thread& localisationThread() { return m_localisationThread; }

    // The window-system events (Linux sources in IvraPlatformEvents) and the diagnostic hot keys; false:
    // the event is never consumed.
    bool handleWindowSystemEvent(const IvraWindowSystemEvent& event);
    // A key pressed with Ctrl and Shift down (Qt key code); true when it was one of the diagnostic keys.
    bool handleHotKey(int qtKey);
    // The relay test switch of Ctrl+Shift+R, read by the viewer's connection start.
    static bool relayTestMode();

signals:
    // The main window is to come forward (a later start, the tray).
    void showSettingsWindow();
    // A browser sign-in answer for the account flow: the whole "ivra://auth/success?..." text.
    void authAnswerForwarded(const QString& text);
    // The orderly shut-down has ended: the event loop may end.
    void shutdownFinished();

public slots:
    // Starts the orderly shut-down, without a question.
    void exitApplication();
    // The interface's quit: asks first.
    void exitClicked();
    void handleQuitApplication();
    void restartIvra();
    void triggerSettingsWindow();
    // A sign-in answer forwarded by the single-instance guard.
    void forwardAuthAnswer(const QString& text);

public:
    // IvraControllerInterface (engine threads).
    bool isLoggedIn() override { return m_loggedIn.load(); }
    bool isShuttingDown() override { return m_shuttingDown.load(); }
    bool isSuspended() override { return m_systemSuspended.load() || m_directStreamSuspended.load(); }
    bool isRestartRequested() override { return m_restartOnExit.load(); }
    bool preventSleepSetting() override;
    bool disablePreventSleep() override;
    bool disableConnectionPreventSleep() override;
    bool screenSharingAllowed() override;
    bool stylusNotificationEnabled() override;
    bool frameRate30Mark() override { return false; }
    void withStylusApplications(const std::function<void(std::vector<std::wstring>&)>& fn) override;
    void sendDeviceConnected(const std::wstring& connectionId) override;
    void sendConnectFailed(const std::wstring& connectionId) override;
    void sendChangeInSeenDevice() override;
    void showNotificationForNewAppleUSBConnection() override;
    void showNotificationForNewAndroidUSBConnection() override;
    void showNotificationForAndroidUSBDebuggingDisabled() override;
    void showNotificationForConnectingTo(const std::string& deviceName) override;
    void showNotificationForNewNetworkConnection() override;
    void showStylusHelpNotification(const std::wstring& imageName) override;
    void updateAppleServiceStateSignal() override;
    void updateConnectedControlsSignal(const std::wstring& connectionId) override;
    void ReportSwitchingConnection(bool toBackupWireless) override;

    // IvraUiSignalsInterface
    void toUI_showAutoconnectOption(const std::string& deviceUuid, bool show) override;
    void toUI_connectionEnded(const std::wstring& connectionId) override;

    // IvraSessionNotices
    void sendDeviceConnectionErrorOccured() override;
    void displayStarted(int32_t orientation, const std::wstring& connectionId) override;
    void displayDisconnected(const std::wstring& connectionId, bool connectionEnding) override;
    void updateConnectionStatistics(const IvraConnectionStatistics& statistics, const std::wstring& connectionId) override;
    void describeConnection(IvraRemoteDesktopLink* delegate, std::wstring& connectionMode, std::wstring& clientType) override;

    // Ivra_DelegateController (and the controller services' port)
    void reportGenericAnalyticEvent(const std::wstring& text) override;
    void rdpStartStreamSignal(const std::wstring& connectionId) override;
    void rdpStopStreamSignal(const std::wstring& connectionId) override;
    void desktopConnectSuccessful(const std::wstring& connectionId) override;
    void desktopConnectionClosed(const std::wstring& connectionId) override;
    void desktopConnectError(const std::wstring& text) override;
    void updateKMSConnection(const std::wstring& connectionId) override;
    void showNotificationForRDPStarted() override;
    void showUnableToStartDXGINotification() override;
    void connectionEnded(const std::wstring& connectionId) override;
    void screenOrientationChanged(int orientation) override;
    int frameRateSetting() override;
    int qualitySetting() override;
    // The settings' privacy-mode switch, which a mirrored host stream asks when it starts.
    bool privacyModeRequested() override;
    bool clipboardSyncAllowed() override;
    bool clipboardAllowedByPolicy() override;
    bool audioSharingAllowed() override;
    bool rdpDisabledByPolicy() override;
    bool relayDisabledByPolicy() override;
    bool obfuscateConnectWithCodeEmail() override;
    std::string publicToken() override;
    bool booleanFeatureFlag(const std::string& name, bool defaultValue) override;
    std::string emailForRDP() override;
    int numberOfHostConnections() override;
    Ivra::Video::Ivra_VideoProgram& videoProgram() override;  // the pipelines' port (app/ports)
    Ivra_ViewerFactory* viewerFactory() override;
    // The host's monitors (more than one): offered on the interface's screen choice, whose answer starts the
    // stream of the chosen one.
    void reportScreens(const std::vector<Ivra_ScreenChoice>& screens, const std::wstring& connectionId) override;
    Ivra_ConnectionStateReporter* connectionStateReporter() override;

    // The controller's parts (relay, requests, viewer glue, fit screen, notices, settings, start-up push).
    IvraController::Controller* controller() { return m_controller.get(); }
    // The account's visible side, connect with code and the appearance.
    IvraAccountParts& account() { return *m_account; }

    // Ivra_RDPControllerInterface: the session manager's and the account user's notices.
    void ReportGenericAnalyticEvent(const std::wstring& name) override;
    void ReportProxyConnection(const std::wstring& address, int32_t port) override;
    void ReportProxyFailure(const std::wstring& call, int32_t code) override;
    void thunderboltStatusDetected(bool thunderbolt, const std::wstring& connectionId) override;
    void sendLoggedIn() override;
    void sendLoggedOut() override;
    void sendLoginFailed() override;
    void sendInternetFailed() override;
    void sendWaitingForVerification() override;
    void setEmailVerified(bool verified) override;
    void emitRDPPreferencesReady() override;
    void silentSignInSignal() override;
    void devicesUpdated() override;
    bool isRDPDisabled() override { return rdpDisabledByPolicy(); }
    bool isRDPProxyDisabled() override { return relayDisabledByPolicy(); }
    bool isScreenSharingAllowed() override { return screenSharingAllowed(); }
    bool isKMSAvailable() override;
    bool isCastEnabled() override;

    // Ivra_DelegateController: connect with code through the account's part.
    bool authorizeConnectWithCode(uint64_t requesterDeviceId, const std::wstring& email, const std::wstring& address,
                                  uint32_t& serverResponse) override;
    void checkConnectWithCodeAccess(const std::wstring& accessCode, const std::wstring& requesterIdentifier,
                                    const std::wstring& requesterAddress, bool& accepted, bool& attended,
                                    bool fileTransferOnly, const std::wstring& connectionId) override;
    void sendConnectWithCodeResponse(int result, bool attended, bool viewOnly) override;

private:
    // IvraController::LockFlagsPort
    bool isSessionLocked() override { return m_sessionLocked; }
    bool relockPending() override { return m_relockOnSessionEnd; }
    void setRelockPending(bool on) override { m_relockOnSessionEnd = on; }
    void setLockedDuringConnection(bool on) override { m_lockedWhileConnected = on; }

    // IvraControllerPort: the controller services' prompts and messages are the appearance's (themed,
    // translated, over the main window), their analytics this object's.
    bool showYesNoPrompt(const std::wstring& title, const std::wstring& text, bool questionIcon) override;
    void showGenericMessage(const std::wstring& title, const std::wstring& text) override;
    void refreshAnalyticsLoginProperty() override;
    // The interface's update, help, support and link requests, answered by the controller's services.
    void connectServiceRequests();

    void engineStep(const std::string& step) override;
    void step(const char* checkpoint, int threshold = 1);
    void InitUi();
    void finishShutdown(bool inTime);
    bool settingBool(const char* key, bool defaultValue);
    // Runs fn on the GUI thread (queued; never waits).
    template <class F>
    void onGuiThread(F&& fn);

    IvraMainOptions m_options;
    std::unique_ptr<IvraMessagePort> m_ownMessages;
    IvraMessagePort* m_messages = nullptr;
    IvraSettingsStore m_settings;  // the process's one store, handed to the engine (it outlives the engine)
    std::unique_ptr<SentryManager> m_sentry;
    // Consent, analytics and the crash reports' collector (goes before the crash reporter).
    std::unique_ptr<IvraTelemetryParts> m_telemetry;
    Ivra::Utility::Ivra_Thread m_startClientThread{L"Start Client Connection"};
    Ivra::Utility::Ivra_Thread m_configurationThread{L"Get Configuration Thread"};
    Ivra::Utility::Ivra_Thread m_localisationThread{L"Update localization after user logs into Windows"};
    std::unique_ptr<IvraViewerPorts> m_viewers;  // the viewer role's windows (outlive the engine)
    std::unique_ptr<IvraVideoProgramPort> m_videoProgramPort;  // the pipelines' port (outlives the engine)
    std::unique_ptr<IvraEngine> m_engine;
    UiSignals* m_ui = nullptr;
    std::unique_ptr<IvraAccountParts> m_account;  // after the engine, before the controller
    std::unique_ptr<IvraController::Controller> m_controller;
    // The controller's services, built with this object as their port (after the account: its appearance
    // shows their prompts).
    std::unique_ptr<Ivra::Utility::Ivra_Updater> m_updater;
    std::unique_ptr<IvraLinkOpener> m_links;
    std::unique_ptr<IvraUpdatesAndSupport> m_updates;
    std::unique_ptr<IvraProgramServices> m_programServices;  // the settings' way to analytics and updates
    // The Android driver page's requests, with the elevation and the restart they use.
    std::unique_ptr<IvraElevation> m_elevation;
    std::unique_ptr<IvraPowerControl> m_power;
    std::unique_ptr<IvraAndroidDriverPage> m_androidDriverPage;
    // The Apple service, stylus, graphics-driver and error notices and the diagnostics report.
    std::unique_ptr<IvraHelperParts> m_helpers;

    std::atomic<bool> m_shuttingDown{false};
    std::atomic<bool> m_restartOnExit{false};
    std::atomic<bool> m_loggedIn{false};
    std::atomic<bool> m_systemSuspended{false};
    std::atomic<bool> m_directStreamSuspended{false};
    std::mutex m_powerMutex;
    bool m_sessionLocked = false;
    bool m_lockedWhileConnected = false;
    bool m_relockOnSessionEnd = false;
    bool m_screenSaverPassword = false;
    bool m_inInitUi = false;
    bool m_wiredDeviceAtSuspend = false;
    int m_sessionCounter = 0;
    int m_initUiCounter = 0;

    std::mutex m_stylusLock;
    std::vector<std::wstring> m_stylusApplications;

    // The shut-down: the engine stops on a thread of its own while the GUI thread keeps serving events.
    std::thread m_shutdownThread;
    std::atomic<bool> m_shutdownDone{false};
    QTimer* m_shutdownLimit = nullptr;
    bool m_shutdownFinished = false;
};
