#include "IvraDisplayQt/app/IvraDisplayQt.h"

#include "IvraDisplayQt/app/IvraAccountParts.h"
#include "IvraDisplayQt/account/IvraAppearance.h"
#include "IvraDisplayQt/app/IvraAndroidDriverPage.h"
#include "IvraDisplayQt/app/IvraDebugPanel.h"
#include "IvraDisplayQt/app/IvraHelperParts.h"
#include "IvraDisplayQt/app/IvraProgramServices.h"
#include "IvraDisplayQt/app/IvraTelemetryParts.h"
#include "IvraDisplayQt/app/IvraViewerPorts.h"
#include "IvraDisplayQt/app/ports/IvraVideoProgramPort.h"
#include "IvraDisplayQt/app/controller/IvraController.h"
#include "IvraDisplayQt/services/SentryManager.h"
#include "IvraDisplayQt/services/IvraElevation.h"
#include "IvraDisplayQt/services/IvraLinuxUpdater.h"
#include "IvraDisplayQt/services/IvraSystemInfo.h"
#include "IvraDisplayQt/services/IvraUpdates.h"
#include "Platform/paths/paths.h"
#include "Subsystems/IvraUI/UiSignals.h"
#include "Subsystems/sessions/delegate/Ivra_MainAppConnectionDelegate.h"
#include "Subsystems/sessions/delegate/Ivra_MainAppConnectionDelegate_rdp.h"
#include "Subsystems/sessions/delegate/Ivra_ScreenChoice.h"
#include "Subsystems/sessions/direct/IvraManager.h"
#include "Subsystems/sessions/rdp/IvraRDP.h"
#include "Subsystems/utility/Ivra_Log.h"
#include "Subsystems/utility/Ivra_Process.h"
#include "Subsystems/utility/Ivra_Updater.h"
#include "Subsystems/utility/Ivra_WindowsUtil.h"
#include "Subsystems/web/IvraWebManager.h"

#include <QCoreApplication>
#include <QFile>
#include <QGuiApplication>
#include <QMessageBox>
#include <QMetaObject>
#include <QProcess>
#include <QTimer>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace {
const Ivra::Logger::UnitLog s_log{L"ivqt"};
std::string Narrow(const std::wstring& w) { return std::string(w.begin(), w.end()); }
std::atomic<bool> g_relayTestMode{false};

// The ignore switch: read once.
bool IgnoreWindowSystemEvents() {
    static const bool ignore = [] {
        const char* v = std::getenv("IVRA_IGNORE_NATIVEEVENT");
        return v && std::atoi(v) > 0;
    }();
    return ignore;
}

// The remote session's delegate (host or viewer) behind the session manager's primary session.
Ivra_MainAppRDPSession* PrimarySession(IvraRDP* rdp) {
    if (!rdp) return nullptr;
    return dynamic_cast<Ivra_MainAppRDPSession*>(rdp->primaryDelegate());
}
}  // namespace

bool IvraDisplayQt::relayTestMode() { return g_relayTestMode.load(); }

template <class F>
void IvraDisplayQt::onGuiThread(F&& fn) {
    QMetaObject::invokeMethod(this, std::forward<F>(fn), Qt::QueuedConnection);
}

void IvraDisplayQt::step(const char* checkpoint, int threshold) {
    log_checkpoint(checkpoint, threshold);
    if (m_options.observer) m_options.observer->mainStep(checkpoint);
}

void IvraDisplayQt::engineStep(const std::string& text) {
    if (m_options.observer) m_options.observer->mainStep("engine: " + text);
}

namespace {
class QtMessages final : public IvraMessagePort {
public:
    void showWarning(const QString& title, const QString& text) override {
        QMessageBox m(QMessageBox::Warning, title, text, QMessageBox::Ok);
        m.exec();
    }
    bool askYesNo(const QString& title, const QString& text, const QString& yes, const QString& no) override {
        QMessageBox box(QMessageBox::NoIcon, title, text);
        QPushButton* first = box.addButton(yes, QMessageBox::YesRole);
        box.addButton(no, QMessageBox::NoRole);
        box.exec();
        return box.clickedButton() == reinterpret_cast<QAbstractButton*>(first);
    }
};
}  // namespace

IvraDisplayQt::IvraDisplayQt(const IvraMainOptions& options, QObject* parent) : QObject(parent), m_options(options) {
    if (options.messages) {
        m_messages = options.messages;
    } else {
        m_ownMessages = std::make_unique<QtMessages>();
        m_messages = m_ownMessages.get();
    }
    s_log.Normal("IvraDisplayQt constructing %p", static_cast<void*>(this));
    // Members: the settings store (above), the crash-report wrapper (not started) and the three named
    // worker threads (not started).
    m_sentry = std::make_unique<SentryManager>();
    step("constructed members");

    // The session counter.
    m_sessionCounter = m_settings.value(IvraSettingsStore::MainStore, QStringLiteral("SessionCount"), QStringLiteral("0")).toInt() + 1;
    s_log.Detailed("SessionCount %d", m_sessionCounter);
    m_settings.setValue(IvraSettingsStore::MainStore, QStringLiteral("SessionCount"), QString::number(m_sessionCounter));
    step("counted session");

    s_log.Normal("IvraDisplayQt::setupBugReporting");
    m_telemetry = std::make_unique<IvraTelemetryParts>(static_cast<IvraControllerPort&>(*this), m_settings, *m_sentry);
    InitSentry(*m_sentry, log_temp_file_path(L"ivra.log"), IvraSystemInfo::GetOSMajorVersion(), IvraSystemInfo::GetOSName());
    m_telemetry->onConstruction();
    step("started crash reporter");

    s_log.Normal("  exePath \"%s\"", Platform::paths::ExecutableFolder().c_str());

    // The engine with the program's roles, over this object's ports.
    m_viewers = std::make_unique<IvraViewerPorts>(m_settings, [this] { return m_engine ? m_engine->sessionManager() : nullptr; });
    IvraEnginePorts ports = options.hardware;
    ports.settings = &m_settings;
    ports.listenerController = this;
    ports.uiSignals = this;
    ports.sessionNotices = this;
    ports.delegateController = this;
    ports.rdpController = this;
    m_videoProgramPort = std::make_unique<IvraVideoProgramPort>(*this);
    ports.videoProgram = m_videoProgramPort.get();
    ports.observer = this;
    m_engine = std::make_unique<IvraEngine>(options.roles, ports);
    step("constructed engine");

    m_ui = UiSignals::instance();
    // The interface's requests this object handles.
    connect(m_ui, &UiSignals::quitApplication, this, &IvraDisplayQt::handleQuitApplication);
    connect(m_ui, &UiSignals::restartApplication, this, &IvraDisplayQt::restartIvra);
    // The account (over the engine's web services), then the controller's parts: settings loaded, the
    // interface's connection and setting requests connected.
    m_account = std::make_unique<IvraAccountParts>(*m_ui, m_settings, *m_engine, QCoreApplication::applicationDirPath());
    connect(m_ui, &UiSignals::uiHasStarted, m_account.get(), [this] { m_account->uiStarted(); });
    connectServiceRequests();
    m_controller = std::make_unique<IvraController::Controller>(
        *m_ui, m_settings, *m_engine, static_cast<IvraController::LockFlagsPort&>(*this), *m_account,
        *m_programServices, m_startClientThread);
    // The viewer windows' frames and remote cursor go through the controller's glue from here on.
    m_viewers->attachGlue(&m_controller->viewer());
    connect(m_account.get(), &IvraAccountParts::unattendedAccessGranted, this,
            [this](QString id) { m_controller->events().sendUpdateConnectedControls(id); });
    // The device listener serves wired tablets and the periodic checks only while the user is signed in.
    connect(m_account.get(), &IvraAccountParts::signedInChanged, this, [this](bool signedIn) {
        m_loggedIn = signedIn;
        s_log.Normal(signedIn ? "The device listener serves the signed-in user." : "The device listener waits for a sign-in.");
    });
    m_elevation = std::make_unique<IvraPkexecElevation>();
    m_power = std::make_unique<IvraPowerControl>();
    m_androidDriverPage = std::make_unique<IvraAndroidDriverPage>(*m_ui, *m_messages, *m_elevation, *m_power,
                                                                  Platform::usb::LibusbBackend(),
                                                                  [this] { exitApplication(); });
    m_helpers = std::make_unique<IvraHelperParts>(*m_ui, static_cast<IvraControllerPort&>(*this), m_settings, *m_elevation,
                                                  [this] { return m_loggedIn.load(); }, m_engine->usbMuxAddress());
    {
        std::lock_guard<std::mutex> lock(m_stylusLock);
        m_stylusApplications = m_helpers->pendingStylusApplications();
    }
    step("connected requests");

    InitUi();
    auto* gui = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    m_telemetry->setupReporter(m_engine->webManager(), gui ? int(gui->screens().size()) : 0);
    connect(m_ui, &UiSignals::uiHasStarted, this, [this] {
        if (!m_telemetry->onInterfaceStart()) {
            emit m_ui->toUI_changeSettingsCheckbox(UiSignals::SettingsSendDiagnosticsData, m_telemetry->analyticsEnabled());
            return;
        }
        connect(this, &IvraDisplayQt::shutdownFinished, this, [] { QCoreApplication::exit(1); });
        exitApplication();
    });

    QCoreApplication::setApplicationName(QStringLiteral("ivra"));

    // The engine thread: the device listener's loop, then the session manager.
    const char* disable = std::getenv("IVRA_DISABLE_LISTEN_LOOP");
    if (disable && std::atoi(disable) > 0) {
        s_log.Normal("createIvraSystem: the listener loop is switched off.");
    } else {
        s_log.Normal("createIvraSystem");
        m_engine->start();
    }
    step("started engine");
    step("constructed IvraDisplayQt", 2);
    s_log.Normal("IvraDisplayQt constructing %p, done.", static_cast<void*>(this));
}

void IvraDisplayQt::connectServiceRequests() {
    m_updater = std::make_unique<IvraLinuxUpdater>(
        m_settings, [this](const std::wstring& title, const std::wstring& text) { showGenericMessage(title, text); });
    m_links = std::make_unique<IvraLinkOpener>();
    m_updates = std::make_unique<IvraUpdatesAndSupport>(static_cast<IvraControllerPort&>(*this), m_settings, *m_updater,
                                                        *m_links);
    connect(m_ui, &UiSignals::checkForUpdates, this, [this] { m_updates->handleCheckForUpdates(); });
    connect(m_ui, &UiSignals::configureUpates, this, [this] { m_updates->handleConfigureUpdtes(); });
    connect(m_ui, &UiSignals::helpDesk, this,
            [this] { m_updates->openHelpCenter(m_account->appearance().currentLanguage().toStdWString()); });
    connect(m_ui, &UiSignals::emailUs, this, [this] {
        m_updates->askQuestion(IvraSystemInfo::GetOSName(), Ivra::Utility::Ivra_Process::IsUserSystem(),
                               m_account->appearance().currentLanguage());
    });
    connect(m_ui, &UiSignals::openURL, this, [this](const QString& url) { m_updates->handleOpenURL(url); });
    m_programServices = std::make_unique<IvraProgramServices>(*m_telemetry, *m_updates, m_settings);
}

bool IvraDisplayQt::showYesNoPrompt(const std::wstring& title, const std::wstring& text, bool questionIcon) {
    return m_account->appearance().showYesNoPrompt(QString::fromStdWString(title), QString::fromStdWString(text),
                                                   questionIcon);
}

void IvraDisplayQt::showGenericMessage(const std::wstring& title, const std::wstring& text) {
    m_account->appearance().showGenericMessage(QString::fromStdWString(title), QString::fromStdWString(text), true);
}

void IvraDisplayQt::refreshAnalyticsLoginProperty() {
    if (m_telemetry) m_telemetry->setLoggedIn(m_loggedIn.load());
}

void IvraDisplayQt::InitUi() {
    step("before InitUi");
    log_memory_usage("before InitUi");
    s_log.Normal("InitUi");
    if (m_inInitUi) {
        s_log.Normal("WARNING:  InitUi called recursively!");
        return;
    }
    m_inInitUi = true;
    m_initUiCounter = m_settings.value(IvraSettingsStore::MainStore, QStringLiteral("InitUICount"), QStringLiteral("0")).toInt() + 1;
    m_settings.setValue(IvraSettingsStore::MainStore, QStringLiteral("InitUICount"), QString::number(m_initUiCounter));
    // The public copy of the settings, which the updater's start reads.
    const QString ini = QString::fromStdWString(m_settings.iniFilePath());
    const QString publicFolder = QString::fromStdString(Platform::paths::PublicDocuments());
    if (!ini.isEmpty() && Platform::paths::MakeFolders(publicFolder.toStdString(), 0755)) {
        const QString copy = publicFolder + QStringLiteral("/lastivra.ini");
        QFile::remove(copy);
        if (!QFile::copy(ini, copy)) s_log.Normal("Unable to copy ivra.ini to public folder!  Error code = %d", errno);
    }
    step("after InitUi");
    log_memory_usage("after InitUi");
    s_log.Normal("InitUi done.");
    m_inInitUi = false;
}

IvraDisplayQt::~IvraDisplayQt() {
    step("destruct IvraDisplayQt", 2);
    log_memory_usage("before destructing IvraDisplayQt");
    s_log.Normal("IvraDisplayQt destructing %p", static_cast<void*>(this));
    m_settings.setValue(IvraSettingsStore::MainStore, QStringLiteral("ImproperShutdown"), QStringLiteral("0"));
    IvraDebugPanel::instance().shutdown();
    if (m_shutdownThread.joinable()) {
        // Destroyed while the engine still stops: it gets the rest of the limit (the stop waits for no
        // event of this thread).
        for (int waited = 0; !m_shutdownDone.load() && waited < kShutdownLimitMs; waited += 10)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (m_shutdownDone.load()) {
            m_shutdownThread.join();
        } else {
            // The engine did not stop in time: its threads keep what they use; the process ends around them.
            m_shutdownThread.detach();
            (void)m_engine.release();
            (void)m_viewers.release();  // the engine's sessions may still reach its viewer windows
            (void)m_videoProgramPort.release();  // and their pipelines this port
            (void)m_controller.release();  // and its threads the controller's parts
            (void)m_account.release();
            (void)m_telemetry.release();  // its reporter too
        }
    }
    // Controller parts: the client-connection worker (which calls the engine) ends before the engine goes;
    // the parts go after it, when no engine thread calls them any more.
    if (m_controller) m_controller->waitForClientConnection();
    m_engine.reset();
    if (m_telemetry) m_telemetry->shutdown();
    m_viewers.reset();
    IvraController::Controller::destroy(m_controller);
    if (!m_controller) m_account.reset();  // a controller left to its worker keeps the account it reads
    if (m_sentry) m_sentry->Stop();
    step("destructed IvraDisplayQt", 2);
    log_memory_usage("at end of IvraDisplayQt destructor");
    IvraManager::endShutdown();
    s_log.Normal("IvraDisplayQt::~IvraDisplayQt - Cleanup complete, shutdown mutex released");
    m_startClientThread.WaitAtShutdown();
    m_configurationThread.WaitAtShutdown();
    m_localisationThread.WaitAtShutdown();
}

// Shut-down -----------------------------------------------------------------------------------------------

void IvraDisplayQt::exitApplication() {
    if (m_shuttingDown.exchange(true)) return;
    s_log.Normal("IvraDisplayQt::exitApplication");
    // Held until this object is gone: a new start waits for it (the single-instance hand-over).
    IvraManager::startShutdown();
    step("shutting down");
    if (m_ui) emit m_ui->toUI_exit();
    // The engine stops on a thread of its own: its threads may still post to this thread, which keeps
    // serving them. Past the limit the program ends all the same.
    m_shutdownLimit = new QTimer(this);
    m_shutdownLimit->setSingleShot(true);
    connect(m_shutdownLimit, &QTimer::timeout, this, [this] { finishShutdown(false); });
    m_shutdownLimit->start(kShutdownLimitMs);
    IvraEngine* engine = m_engine.get();
    IvraAccountParts* account = m_account.get();
    m_shutdownThread = std::thread([this, engine, account] {
        // Nothing waits on a silent account service past the limit (the engine's threads included).
        account->endWork(kShutdownLimitMs / 4);
        if (IvraRDP* rdp = engine->sessionManager()) {
            rdp->requestStop();
            rdp->destroySessions();
        }
        engine->stop();
        m_shutdownDone = true;
        QMetaObject::invokeMethod(this, [this] { finishShutdown(true); }, Qt::QueuedConnection);
    });
}

void IvraDisplayQt::finishShutdown(bool inTime) {
    if (m_shutdownFinished) return;
    m_shutdownFinished = true;
    if (m_shutdownLimit) m_shutdownLimit->stop();
    if (inTime) {
        step("stopped engine");
    } else {
        s_log.Normal("The engine did not stop within %d ms at shut-down: leaving it behind.", kShutdownLimitMs);
        step("left engine behind");
    }
    if (m_restartOnExit.load()) {
        s_log.Normal("Restarting the program with /DELAYRESTART.");
        QProcess::startDetached(QString::fromStdString(Platform::paths::ExecutablePath()), {QStringLiteral("/DELAYRESTART")});
    }
    emit shutdownFinished();
}

void IvraDisplayQt::exitClicked() {
    s_log.Normal("IvraDisplayQt::exitClicked");
    if (m_messages->askYesNo(tr("Are you sure you want to quit?"),
                             tr("You will have to re-open the application to\nconnect to your device.")
                                 .replace(QLatin1Char('\n'), QLatin1Char(' ')),
                             tr("Quit"), tr("Cancel")))
        exitApplication();
}

void IvraDisplayQt::handleQuitApplication() {
    s_log.Normal("handleQuitApplication");
    // The tray's "Quit Ivra" is the user's own, explicit choice: no second question.
    exitApplication();
}

void IvraDisplayQt::restartIvra() {
    m_restartOnExit = true;
    exitApplication();
}

void IvraDisplayQt::triggerSettingsWindow() {
    emit showSettingsWindow();
    if (m_ui) emit m_ui->toUI_raiseToFront();
}

void IvraDisplayQt::forwardAuthAnswer(const QString& text) {
    m_account->browserAnswer(text);
    emit authAnswerForwarded(text);
}

// Window-system events ------------------------------------------------------------------------------------

bool IvraDisplayQt::handleWindowSystemEvent(const IvraWindowSystemEvent& e) {
    if (IgnoreWindowSystemEvents()) return false;
    IvraRDP* rdp = m_engine ? m_engine->sessionManager() : nullptr;
    auto direct = [] { return dynamic_cast<IvraInstance*>(IvraManager::currentInstance()); };
    auto remoteConnected = [rdp] { return rdp && rdp->isPrimaryConnected(); };
    auto stopDirect = [this, &direct](const char* line) {
        if (IvraInstance* d = direct()) {
            m_directStreamSuspended = true;
            IvraManager::instanceDisconnected(d, true);
            s_log.Normal("%s", line);
        }
    };
    auto setRemoteStream = [rdp](bool on) {
        if (Ivra_MainAppRDPSession* s = PrimarySession(rdp)) s->delegate().SetStreamingActive(on ? 1 : 0);
    };
    switch (e.kind) {
    case IvraWindowSystemEvent::SysColorChange:
        s_log.Normal("WM_SYSCOLORCHANGE");
        m_account->themeChanged();
        break;
    case IvraWindowSystemEvent::ThemeChange:
        s_log.Normal("WM_THEMECHANGED");
        m_account->themeChanged();
        break;
    case IvraWindowSystemEvent::AppActivation:
        s_log.Detailed(e.value ? "Main Window Activated" : "Main Window Deactivated");
        break;
    case IvraWindowSystemEvent::SettingChange: {
        const bool secure = Ivra::Utility::Ivra_WindowsUtil::IsScreenSaverSecure();
        if (secure != m_screenSaverPassword) {
            m_screenSaverPassword = secure;
            s_log.Normal("Screen Saver Password Setting has changed: %d", int(secure));
            if (m_ui) emit m_ui->toUI_hasScreenSaverPassword(secure);
        }
        break;
    }
    case IvraWindowSystemEvent::DisplayChange: {
        s_log.Normal("WM_DISPLAYCHANGE");
        IvraInstance* d = direct();
        if (d && IvraInstance::isActiveDirectSession(d) && IvraInstance::isActiveWithDisplay(d)) {
            // The session's display follows the new desktop through its own controller's change check.
            s_log.Detailed("The direct session's display follows the display change.");
        } else if (rdp) {
            rdp->updateForResolutionChange();
            rdp->sendKMSStartResponse();
        }
        break;
    }
    case IvraWindowSystemEvent::EndSession:
        s_log.Normal("WM_ENDSESSION");
        // Only a session that really ends ends the program; a cancelled end changes nothing.
        if (!e.value) break;
        m_settings.setValue(IvraSettingsStore::MainStore, QStringLiteral("ImproperShutdown"), QStringLiteral("0"));
        exitApplication();
        break;
    case IvraWindowSystemEvent::Suspend: {
        if (m_helpers) m_helpers->beforeSleep();
        {
            std::lock_guard<std::mutex> lock(m_powerMutex);
            s_log.Normal("PBT_APMSUSPEND: Disabling streaming");
            if (remoteConnected()) {
                setRemoteStream(false);
                s_log.Normal("System going to sleep, stopping stream (RDP)");
            } else {
                stopDirect("System going to sleep, stopping stream (DIRECT)");
            }
        }
        m_systemSuspended.exchange(true);
        if (rdp && !preventSleepSetting()) rdp->startUnpublishDevice(0);
        break;
    }
    case IvraWindowSystemEvent::Resume: {
        m_directStreamSuspended = false;
        {
            std::lock_guard<std::mutex> lock(m_powerMutex);
            s_log.Normal("PBT_APMRESUMESUSPEND: System waking up, re-enabling streaming if appropriate");
            if (remoteConnected()) {
                setRemoteStream(true);
                s_log.Normal("System waking up, starting stream (RDP)");
            } else if (direct()) {
                s_log.Normal("System waking up, starting stream (DIRECT)");
            }
        }
        m_systemSuspended.exchange(false);
        if (m_helpers) m_helpers->afterWake();
        break;
    }
    case IvraWindowSystemEvent::MonitorPower:
        s_log.Normal("WM_POWERBROADCAST PBT_POWERSETTINGCHANGE");
        if (!e.value) {
            s_log.Normal("Monitor is off");
            std::lock_guard<std::mutex> lock(m_powerMutex);
            if (remoteConnected()) {
                setRemoteStream(false);
                s_log.Normal("Monitor is off, stopping stream (RDP)");
            } else {
                stopDirect("Monitor is off, stopping stream (DIRECT)");
            }
        } else {
            s_log.Normal("Monitor is on");
            m_directStreamSuspended = false;
            if (m_systemSuspended.load()) break;
            std::lock_guard<std::mutex> lock(m_powerMutex);
            if (remoteConnected()) {
                setRemoteStream(true);
                s_log.Normal("Monitor is on, starting stream (RDP)");
            } else if (direct()) {
                s_log.Normal("Monitor is on, starting stream (DIRECT)");
            }
        }
        break;
    case IvraWindowSystemEvent::SessionUnlock: {
        s_log.Normal("Detected session unlock");
        m_directStreamSuspended = false;
        Ivra_MainAppRDPSession* s = PrimarySession(rdp);
        if (remoteConnected()) {
            if (s && s->delegate().hasHostConnection() && !s->isHostMirroring()) s->delegate().SetStreamingActive(1);
            if (!m_lockedWhileConnected) m_relockOnSessionEnd = true;
        } else if (direct()) {
            s_log.Normal("System waking up, starting stream (DIRECT)");
        }
        m_sessionLocked = false;
        if (rdp) rdp->m_publishEnabled = true;
        break;
    }
    case IvraWindowSystemEvent::SessionLock: {
        s_log.Normal("Detected session lock");
        m_sessionLocked = true;
        Ivra_MainAppRDPSession* s = PrimarySession(rdp);
        if (remoteConnected()) {
            // Only an extend-mode host stream stops: a mirrored desktop shows the lock screen.
            if (s && s->delegate().hasHostConnection() && !s->isHostMirroring()) s->delegate().SetStreamingActive(0);
            m_lockedWhileConnected = true;
        } else {
            stopDirect("System going to sleep, stopping stream (DIRECT)");
        }
        if (rdp && !preventSleepSetting()) {
            rdp->m_publishEnabled = false;
            rdp->startUnpublishDevice(0);
        }
        break;
    }
    }
    return false;
}

bool IvraDisplayQt::handleHotKey(int key) {
    auto box = [this](const QString& text) { m_messages->showWarning(QStringLiteral("Ivra Display"), text); };
    switch (key) {
    case Qt::Key_C:
        // Reserved for exercising the crash reporter.
        return true;
    case Qt::Key_D:
        s_log.Normal("diagnosticsButtonClicked");
        box(m_helpers->runDiagnosticsReport());
        return true;
    case Qt::Key_R: {
        const bool on = !g_relayTestMode.load();
        g_relayTestMode = on;
        // The viewer's connection start reads these when it lists its routes: its local ones fail.
        setenv("IVRA_RDP_CLIENT_FAIL_TCP_LOCAL", on ? "1" : "0", 1);
        setenv("IVRA_RDP_CLIENT_FAIL_UDP_LOCAL", on ? "1" : "0", 1);
        s_log.Normal(on ? "Enabling relay/proxy test mode!" : "Disabling relay/proxy test mode!");
        box(on ? QStringLiteral("Relay/proxy test mode enabled for RDP client.\n\n")
               : QStringLiteral("Relay/proxy test mode disabled for RDP client."));
        return true;
    }
    case Qt::Key_1:
    case Qt::Key_Exclam:
        box(QStringLiteral("Log mode is now normal."));
        log_set_level(1);
        return true;
    case Qt::Key_2:
    case Qt::Key_At:
        box(QStringLiteral("Log mode is now detailed.  Note that this level of logging may impact the speed/performance of some program features."));
        log_set_level(2);
        return true;
    case Qt::Key_3:
    case Qt::Key_NumberSign:
        box(QStringLiteral("Log mode is now extremely detailed.  Note that this level of logging may severely impact the speed/performance of some program features."));
        log_set_level(3);
        return true;
    case Qt::Key_8:
    case Qt::Key_Asterisk:
        IvraDebugPanel::instance().switchOn();
        return true;
    case Qt::Key_9:
    case Qt::Key_ParenLeft:
        IvraDebugPanel::instance().switchOff();
        return true;
    default:
        return false;
    }
}

// The engine's questions ----------------------------------------------------------------------------------

bool IvraDisplayQt::settingBool(const char* key, bool defaultValue) {
    const QVariant v = m_settings.value(IvraSettingsStore::MainStore, QString::fromLatin1(key), defaultValue ? 1 : 0);
    return v.toInt() != 0 || v.toString() == QLatin1String("true");
}
bool IvraDisplayQt::preventSleepSetting() { return settingBool("IvraPreventSleep", false); }
bool IvraDisplayQt::disablePreventSleep() { return m_settings.m_disablePreventSleep; }
bool IvraDisplayQt::disableConnectionPreventSleep() { return m_settings.m_disableConnectionPreventSleep; }
bool IvraDisplayQt::privacyModeRequested() { return m_controller && m_controller->state.privacyMode.load(); }
bool IvraDisplayQt::screenSharingAllowed() { return m_controller && m_controller->state.allowScreenSharing.load(); }
bool IvraDisplayQt::stylusNotificationEnabled() { return settingBool("IvraStylusNotification", true); }
void IvraDisplayQt::withStylusApplications(const std::function<void(std::vector<std::wstring>&)>& fn) {
    std::lock_guard<std::mutex> lock(m_stylusLock);
    fn(m_stylusApplications);
}
int IvraDisplayQt::frameRateSetting() {  // "IvraFramerate" as frames per second
    return IvraController::FrameRateForIndex(IvraController::FrameRateIndexFromText(
        m_settings.value(IvraSettingsStore::MainStore, QStringLiteral("IvraFramerate"), QStringLiteral("60")).toString()));
}
int IvraDisplayQt::qualitySetting() { return m_settings.value(IvraSettingsStore::MainStore, QStringLiteral("IvraQuality"), 0).toInt(); }
bool IvraDisplayQt::clipboardSyncAllowed() { return m_controller && m_controller->state.allowClipboardSync.load(); }
bool IvraDisplayQt::clipboardAllowedByPolicy() { return !m_settings.m_disableClipboardSync; }
bool IvraDisplayQt::audioSharingAllowed() { return m_controller && m_controller->state.allowAudioSharing.load(); }
bool IvraDisplayQt::rdpDisabledByPolicy() { return m_settings.m_disableRDP; }
bool IvraDisplayQt::relayDisabledByPolicy() { return m_settings.m_disableRDPProxy; }
bool IvraDisplayQt::obfuscateConnectWithCodeEmail() { return m_settings.m_obfuscateCwCEmail; }
// The account's public token: what a viewer of the same account presents to this host (none signed out,
// and then no viewer is admitted).
std::string IvraDisplayQt::publicToken() {
    IvraWebManager* web = m_engine ? m_engine->webManager() : nullptr;
    return web ? web->GetPublicToken() : std::string();
}
// The account's feature flags as the service gave them at sign-in (the default before, and for a flag it
// does not name).
bool IvraDisplayQt::booleanFeatureFlag(const std::string& name, bool defaultValue) {
    IvraWebManager* web = m_engine ? m_engine->webManager() : nullptr;
    return web ? web->GetBoolFeatureFlag(QString::fromStdString(name).toStdWString(), defaultValue) : defaultValue;
}
std::string IvraDisplayQt::emailForRDP() {
    return m_settings.value(IvraSettingsStore::MainStore, QStringLiteral("IvraEmailForRDP"), QString()).toString().toStdString();
}
int IvraDisplayQt::numberOfHostConnections() {
    IvraRDP* rdp = m_engine ? m_engine->sessionManager() : nullptr;
    return rdp ? rdp->getNumberOfHostConnections() : 0;
}

// The engine's notices go to the controller's parts (from here to toUI_showAutoconnectOption).
namespace {
QString Q(const std::wstring& w) { return QString::fromStdWString(w); }
}  // namespace
#define IVRA_CONTROLLER(call) \
    if (m_controller) m_controller->call
void IvraDisplayQt::sendDeviceConnected(const std::wstring& id) {
    IVRA_CONTROLLER(events().sendDeviceConnected(m_controller->directIds().connected(Q(id))));
}
void IvraDisplayQt::sendConnectFailed(const std::wstring&) { IVRA_CONTROLLER(events().sendConnectFailed()); }
void IvraDisplayQt::sendChangeInSeenDevice() { IVRA_CONTROLLER(events().sendChangeInSeenDevice()); }
void IvraDisplayQt::showNotificationForNewAppleUSBConnection() { IVRA_CONTROLLER(notifier().newAppleUSBConnection()); }
void IvraDisplayQt::showNotificationForNewAndroidUSBConnection() { IVRA_CONTROLLER(notifier().newAndroidUSBConnection()); }
void IvraDisplayQt::showNotificationForNewNetworkConnection() { IVRA_CONTROLLER(notifier().newNetworkConnection()); }
void IvraDisplayQt::showNotificationForAndroidUSBDebuggingDisabled() { IVRA_CONTROLLER(notifier().androidUSBDebuggingDisabled()); }
void IvraDisplayQt::showNotificationForConnectingTo(const std::string& name) {
    IVRA_CONTROLLER(notifier().connectingTo(QString::fromStdString(name)));
}
void IvraDisplayQt::showStylusHelpNotification(const std::wstring& image) {
    onGuiThread([this, image] { m_helpers->showStylusHelp(image); });
}
void IvraDisplayQt::updateAppleServiceStateSignal() {
    onGuiThread([this] { m_helpers->updateAppleServiceState(); });
}
void IvraDisplayQt::updateConnectedControlsSignal(const std::wstring& id) {
    IVRA_CONTROLLER(events().sendUpdateConnectedControls(m_controller->directIds().toInterface(Q(id))));
}
void IvraDisplayQt::ReportSwitchingConnection(bool toWireless) { s_log.Normal("The session moves to %s.", toWireless ? "Wi-Fi" : "USB"); }
void IvraDisplayQt::toUI_showAutoconnectOption(const std::string& uuid, bool show) {
    s_log.Detailed("Autoconnect option for %s: %s", uuid.c_str(), show ? "shown" : "hidden");
}
void IvraDisplayQt::toUI_connectionEnded(const std::wstring& id) {
    const QString connectionId = QString::fromStdWString(id);
    onGuiThread([this, connectionId] {
        if (m_ui) emit m_ui->toUI_connectionEnded(connectionId);
    });
}
void IvraDisplayQt::sendDeviceConnectionErrorOccured() { IVRA_CONTROLLER(events().sendDeviceConnectionErrorOccured()); }
void IvraDisplayQt::displayStarted(int32_t orientation, const std::wstring& id) {
    IVRA_CONTROLLER(events().sendDisplayStarted(orientation, m_controller->directIds().toInterface(Q(id))));
}
void IvraDisplayQt::displayDisconnected(const std::wstring& id, bool ending) {
    if (!m_controller) return;
    IvraController::DirectSessionIds& ids = m_controller->directIds();
    m_controller->events().sendDisplayDisconnected(ending ? ids.ended(Q(id)) : ids.toInterface(Q(id)), ending);
}
void IvraDisplayQt::updateConnectionStatistics(const IvraConnectionStatistics& statistics, const std::wstring& id) {
    IVRA_CONTROLLER(events().sendConnectionStatistics(statistics, m_controller->directIds().toInterface(Q(id))));
}
void IvraDisplayQt::describeConnection(IvraRemoteDesktopLink* delegate, std::wstring& mode, std::wstring& client) {
    QString m, c;
    if (m_controller && delegate) m_controller->events().describeConnection(Q(delegate->remoteConnectionId()), m, c);
    mode = m.toStdWString();
    client = c.toStdWString();
}
Ivra::Video::Ivra_VideoProgram& IvraDisplayQt::videoProgram() { return *m_videoProgramPort; }
Ivra_ViewerFactory* IvraDisplayQt::viewerFactory() { return m_viewers ? m_viewers->factory() : nullptr; }
void IvraDisplayQt::reportScreens(const std::vector<Ivra_ScreenChoice>& screens, const std::wstring& id) {
    // Called on the connection's thread: the choices go by their PNG data URLs (no pixmap off the GUI thread).
    QList<UiSignals::ScreenChoice> choices;
    for (const Ivra_ScreenChoice& s : screens) {
        UiSignals::ScreenChoice c;
        c.imageURL = QString::fromStdString(s.imageUrl);
        c.displayID = s.displayId;
        choices.append(c);
    }
    IVRA_CONTROLLER(events().goToScreenChoice(choices, Q(id)));
}
Ivra_ConnectionStateReporter* IvraDisplayQt::connectionStateReporter() {
    return m_engine ? m_engine->connectionStateReporter() : nullptr;
}
void IvraDisplayQt::reportGenericAnalyticEvent(const std::wstring& text) {
    s_log.Detailed("analytic event: %s", Narrow(text).c_str());
    if (m_telemetry) m_telemetry->reportEvent(text);
}
void IvraDisplayQt::rdpStartStreamSignal(const std::wstring& id) { IVRA_CONTROLLER(events().sendRDPStartStream(Q(id))); }
void IvraDisplayQt::rdpStopStreamSignal(const std::wstring& id) { IVRA_CONTROLLER(events().sendRDPStopStream(Q(id))); }
void IvraDisplayQt::desktopConnectSuccessful(const std::wstring& id) { IVRA_CONTROLLER(events().sendDesktopConnectSuccessful(Q(id))); }
void IvraDisplayQt::desktopConnectionClosed(const std::wstring& id) { IVRA_CONTROLLER(events().sendDesktopConnectionClosed(Q(id))); }
void IvraDisplayQt::desktopConnectError(const std::wstring& text) { IVRA_CONTROLLER(events().sendDesktopConnectError(Q(text))); }
void IvraDisplayQt::updateKMSConnection(const std::wstring&) {}
void IvraDisplayQt::showNotificationForRDPStarted() { IVRA_CONTROLLER(notifier().rdpStarted()); }
void IvraDisplayQt::showUnableToStartDXGINotification() {
    onGuiThread([this] { m_helpers->showDesktopCaptureFailure(); });
}
void IvraDisplayQt::connectionEnded(const std::wstring& id) { toUI_connectionEnded(id); }
void IvraDisplayQt::screenOrientationChanged(int orientation) { IVRA_CONTROLLER(events().sendScreenOrientationChanged(orientation)); }
#undef IVRA_CONTROLLER

// The session manager's and the account user's notices --------------------------------------------------

void IvraDisplayQt::ReportGenericAnalyticEvent(const std::wstring& name) { reportGenericAnalyticEvent(name); }
void IvraDisplayQt::ReportProxyConnection(const std::wstring& address, int32_t port) {
    s_log.Normal("Relayed through %s:%d", Narrow(address).c_str(), port);
}
void IvraDisplayQt::ReportProxyFailure(const std::wstring& call, int32_t code) {
    s_log.Normal("The relay failed: %s (%d)", Narrow(call).c_str(), code);
}
void IvraDisplayQt::thunderboltStatusDetected(bool thunderbolt, const std::wstring& id) {
    s_log.Detailed("Thunderbolt link %d for %s", int(thunderbolt), Narrow(id).c_str());
}
void IvraDisplayQt::sendLoggedIn() { m_account->loggedIn(); }
void IvraDisplayQt::sendLoggedOut() { m_account->loggedOut(); }
void IvraDisplayQt::sendLoginFailed() { m_account->loginFailed(); }
void IvraDisplayQt::sendInternetFailed() { m_account->internetFailed(); }
void IvraDisplayQt::sendWaitingForVerification() { m_account->waitingForVerification(); }
void IvraDisplayQt::setEmailVerified(bool verified) { m_account->emailVerified(verified); }
void IvraDisplayQt::emitRDPPreferencesReady() { m_account->preferencesReady(); }
void IvraDisplayQt::silentSignInSignal() { m_account->silentSignIn(); }
// The account's device list goes to the devices page through the controller's one list builder.
void IvraDisplayQt::devicesUpdated() {
    if (m_controller) m_controller->events().sendDevicesUpdated();
}
bool IvraDisplayQt::isKMSAvailable() { return m_account->kmsAvailable(); }
bool IvraDisplayQt::isCastEnabled() { return m_account->castEnabled(); }

bool IvraDisplayQt::authorizeConnectWithCode(uint64_t requesterDeviceId, const std::wstring& email,
                                             const std::wstring& address, uint32_t& serverResponse) {
    return m_account->authorizeConnectWithCode(requesterDeviceId, QString::fromStdWString(email).toStdString(),
                                             QString::fromStdWString(address).toStdString(), serverResponse);
}
void IvraDisplayQt::checkConnectWithCodeAccess(const std::wstring& accessCode, const std::wstring& requesterIdentifier,
                                               const std::wstring& requesterAddress, bool& accepted, bool& attended,
                                               bool fileTransferOnly, const std::wstring& connectionId) {
    m_account->checkConnectWithCodeAccess(QString::fromStdWString(accessCode), QString::fromStdWString(requesterIdentifier),
                                          QString::fromStdWString(requesterAddress), accepted, attended,
                                          fileTransferOnly, QString::fromStdWString(connectionId));
}
void IvraDisplayQt::sendConnectWithCodeResponse(int result, bool attended, bool viewOnly) {
    m_account->sendConnectWithCodeResponse(result, attended, viewOnly);
}
