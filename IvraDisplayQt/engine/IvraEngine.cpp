#include "IvraDisplayQt/engine/IvraEngine.h"

#include "IvraDisplayQt/engine/IvraEngineDeviceSessions.h"

#include "Subsystems/protocol/Ivra_RDSSystemPorts.h"
#include "Subsystems/sessions/delegate/IvraRDPWebManagerStateReporter.h"
#include "Subsystems/sessions/delegate/Ivra_DelegateController.h"
#include "Subsystems/sessions/delegate/Ivra_MainAppConnectionDelegate_rdp.h"
#include "Subsystems/IvraVideo/Ivra_BitRateSteps.h"
#include "Subsystems/IvraVideo/Ivra_DisplayDriverInterface.h"
#include "Subsystems/sessions/direct/IvraAppleUSB.h"
#include "Subsystems/sessions/direct/IvraDirectSessions.h"
#include "Subsystems/sessions/direct/IvraDisplayServices.h"
#include "Subsystems/sessions/direct/IvraManager.h"
#include "Subsystems/sessions/direct/IvraSessionDisplays.h"
#include "Subsystems/sessions/rdp/IvraRDP.h"
#include "Subsystems/sessions/rdp/IvraRDPWebManagerServices.h"
#include "Subsystems/web/IvraWebManager.h"
#include "Subsystems/utility/IvraSettingsStore.h"
#include "Subsystems/utility/Ivra_CrashHooks.h"
#include "Subsystems/utility/Ivra_Log.h"
#include "Subsystems/utility/Ivra_PrivacyMode.h"
#include "Subsystems/utility/Ivra_Text.h"
#include "Subsystems/utility/Ivra_Version.h"

#include <unistd.h>

#include <chrono>
#include <future>
#include <stdexcept>

namespace {
const Ivra::Logger::UnitLog s_log{L"engine"};

std::string Narrow(const std::wstring& w) { return std::string(w.begin(), w.end()); }

// This PC's name as the account service lists it (the host name, at most 15 characters).
std::wstring ThisComputerName() {
    char name[256] = {0};
    if (gethostname(name, sizeof(name) - 1) != 0) return {};
    std::string text(name);
    if (text.size() > 15) text.resize(15);
    return Utf8ToWide(text);
}
}  // namespace

// The pipelines' view of the program: forwarded to the program's port when there is one, else logged.
class IvraEngine::VideoProgram final : public Ivra::Video::Ivra_VideoProgram {
public:
    VideoProgram(Ivra::Video::Ivra_VideoProgram* program, IvraEngine& engine) : m_program(program), m_engine(engine) {}
    bool rdpIsConnected() override {
        if (m_program) return m_program->rdpIsConnected();
        return m_engine.sessionManagerConnected();
    }
    void rdpRestartStream() override {
        if (m_program) return m_program->rdpRestartStream();
        m_engine.restartSessionStream();
    }
    bool isConfigurationMirrored() override { return m_program && m_program->isConfigurationMirrored(); }
    bool mainObjectExists() override { return m_program ? m_program->mainObjectExists() : true; }
    void reportGenericAnalyticEvent(const std::wstring& text) override {
        if (m_program) return m_program->reportGenericAnalyticEvent(text);
        s_log.Detailed("analytic event: %s", Narrow(text).c_str());
    }
    void showGPUDriverOutdatedDialog(const std::wstring& message) override {
        if (m_program) return m_program->showGPUDriverOutdatedDialog(message);
        s_log.Normal("the graphics driver is outdated: %s", Narrow(message).c_str());
    }
    void postErrorMessage(const std::wstring& caption, const std::wstring& text) override {
        if (m_program) return m_program->postErrorMessage(caption, text);
        s_log.Normal("error message: %s: %s", Narrow(caption).c_str(), Narrow(text).c_str());
    }
    void reportConnectionStreaming(const std::wstring& connectionId) override {
        if (m_program) m_program->reportConnectionStreaming(connectionId);
    }
    void setMainSetting(const char* key, const std::string& value) override {
        if (m_program) return m_program->setMainSetting(key, value);
        m_engine.m_settings->setValue(IvraSettingsStore::MainStore, QString::fromUtf8(key), QString::fromStdString(value));
    }
    void updateStreamInfo(const std::string& country, const std::string& encoder) override {
        if (m_program) return m_program->updateStreamInfo(country, encoder);
        s_log.Detailed("stream: country %s, encoder %s", country.c_str(), encoder.c_str());
    }

private:
    Ivra::Video::Ivra_VideoProgram* m_program;
    IvraEngine& m_engine;
};

// The program's controller as the listener sees it: every answer is the program's, except that the engine
// is shutting down once its stop has ended the loop.
class IvraEngine::ListenerController final : public IvraControllerInterface {
public:
    ListenerController(IvraControllerInterface& c, IvraSettingsStore& settings) : m_c(c), m_settings(settings) {}
    std::atomic<bool> stopping{false};
    bool isLoggedIn() override { return m_c.isLoggedIn(); }
    bool isShuttingDown() override { return stopping.load() || m_c.isShuttingDown(); }
    bool isSuspended() override { return m_c.isSuspended(); }
    bool isRestartRequested() override { return m_c.isRestartRequested(); }
    bool preventSleepSetting() override { return m_c.preventSleepSetting(); }
    bool disablePreventSleep() override { return m_c.disablePreventSleep(); }
    bool disableConnectionPreventSleep() override { return m_c.disableConnectionPreventSleep(); }
    bool screenSharingAllowed() override { return m_c.screenSharingAllowed(); }
    bool stylusNotificationEnabled() override { return m_c.stylusNotificationEnabled(); }
    bool frameRate30Mark() override { return m_c.frameRate30Mark(); }
    void withStylusApplications(const std::function<void(std::vector<std::wstring>&)>& fn) override {
        m_c.withStylusApplications(fn);
    }
    void sendDeviceConnected(const std::wstring& id) override { m_c.sendDeviceConnected(id); }
    void sendConnectFailed(const std::wstring& id) override { m_c.sendConnectFailed(id); }
    void sendChangeInSeenDevice() override { m_c.sendChangeInSeenDevice(); }
    void showNotificationForNewAppleUSBConnection() override { m_c.showNotificationForNewAppleUSBConnection(); }
    void showNotificationForNewAndroidUSBConnection() override { m_c.showNotificationForNewAndroidUSBConnection(); }
    void showNotificationForAndroidUSBDebuggingDisabled() override {
        m_c.showNotificationForAndroidUSBDebuggingDisabled();
    }
    void showNotificationForConnectingTo(const std::string& name) override { m_c.showNotificationForConnectingTo(name); }
    void showStylusHelpNotification(const std::wstring& image) override { m_c.showStylusHelpNotification(image); }
    void updateAppleServiceStateSignal() override { m_c.updateAppleServiceStateSignal(); }
    void updateConnectedControlsSignal(const std::wstring& id) override { m_c.updateConnectedControlsSignal(id); }
    void ReportSwitchingConnection(bool toWireless) override { m_c.ReportSwitchingConnection(toWireless); }
    // The user's setting "Enable Backup Wireless Connections" as the settings store keeps it.
    bool backupWifiEnabled() override {
        return !m_c.backupWifiDisabledRemotely() &&
               m_settings.value(IvraSettingsStore::MainStore, QStringLiteral("IvraBackgroundWifiEnable"), false).toBool();
    }
    bool backupWifiDisabledRemotely() override { return m_c.backupWifiDisabledRemotely(); }
    bool directModeDisabledByFlag() override { return m_c.directModeDisabledByFlag(); }
    void showNotificationForNewNetworkConnection() override { m_c.showNotificationForNewNetworkConnection(); }

private:
    IvraControllerInterface& m_c;
    IvraSettingsStore& m_settings;
};

// The sessions' displays when the program brings none of its own: the X screen mirrored, or a virtual
// monitor beside the real ones. A session that should extend while no virtual-monitor driver answers
// mirrors the screen instead, so the device shows the desktop rather than nothing.
class IvraEngine::SessionDisplays final : public IvraEngineDisplayFactory {
public:
    SessionDisplays(bool extend, IvraSessionDisplayObserver* observer) : m_extend(extend), m_observer(observer) {}
    IvraSessionDisplay* createDisplay(IvraInstance* session, IvraDisplayServices& services) override {
        if (m_extend) {
            if (Ivra::Video::Ivra_DisplayDriverInterface::OpenDriver())
                return new IvraExtendSessionDisplay(session, services, m_observer);
            s_log.Normal("IvraEngine: no virtual-monitor driver answers; the session mirrors the screen.");
        }
        return new IvraMirrorSessionDisplay(session, *services.videoProgram(), m_observer);
    }

private:
    const bool m_extend;
    IvraSessionDisplayObserver* const m_observer;
};

std::vector<std::string> IvraEngine::MissingPorts(const IvraEngineOptions& o, const IvraEnginePorts& p) {
    std::vector<std::string> missing;
    auto need = [&](bool role, const void* port, const char* name) {
        if (role && !port) missing.push_back(name);
    };
    need(o.directListener, p.listenerController, "listener controller");
    need(o.directListener, p.uiSignals, "interface signals");
    need(o.directListener, p.sessionNotices, "session notices");
    const bool rdp = o.remoteDesktopHost || o.remoteDesktopViewer;
    need(rdp, p.delegateController, "delegate controller");
    // The delegates' device sessions tell their notices there (unless the caller makes the sessions).
    need(rdp && !o.directListener && !p.deviceSessions, p.sessionNotices, "session notices");
    if (o.remoteDesktopViewer && p.delegateController && !p.delegateController->viewerFactory())
        missing.push_back("viewer factory");
    if (o.web && !rdp) missing.push_back("remote-desktop role for the web services");
    return missing;
}

void IvraEngine::step(const std::string& text) {
    s_log.Normal("IvraEngine: %s", text.c_str());
    if (m_ports.observer) m_ports.observer->engineStep(text);
}

IvraEngine::IvraEngine(const IvraEngineOptions& options, const IvraEnginePorts& ports)
    : m_options(options), m_ports(ports) {
    const std::vector<std::string> missing = MissingPorts(options, ports);
    if (!missing.empty()) {
        for (const std::string& name : missing) s_log.Normal("IvraEngine: the %s port is missing", name.c_str());
        throw std::invalid_argument("IvraEngine: the " + missing.front() + " port is missing");
    }

    // Settings and logging: the main settings store, the program's when it hands one in (the log itself is
    // the program's, started before).
    m_settings = ports.settings;
    if (!m_settings) {
        m_ownSettings = std::make_unique<IvraSettingsStore>();
        m_settings = m_ownSettings.get();
    }
    step("constructed settings");
    // The USB multiplexer that reaches wired tablets: the options', else the main store's "UsbMuxAddress",
    // else the system's.
    if (options.directListener) {
        std::string mux = options.usbMuxAddress;
        if (mux.empty())
            mux = m_settings->value(IvraSettingsStore::MainStore, QStringLiteral("UsbMuxAddress"), QString())
                      .toString()
                      .trimmed()
                      .toStdString();
        IvraAppleUSB::SetMuxAddress(mux.empty() ? std::string(IvraAppleUSB::kDefaultMuxAddress) : mux);
        s_log.Normal("IvraEngine: the USB multiplexer is at %s", IvraAppleUSB::MuxAddress().c_str());
    }
    // Platform facilities: the stream protocol's answers of this machine (display, clocks, identity).
    m_protocol = std::make_unique<Ivra::Protocol::RDS::Ivra_RDSSystemPorts>();
    step("constructed protocol ports");
    // Video: the pipelines' program port, and the display controllers' services over it.
    m_videoProgram = std::make_unique<VideoProgram>(ports.videoProgram, *this);
    m_displayServices = std::make_unique<IvraDisplayServices>(*m_settings, *m_videoProgram);
    m_bitRateSteps = std::make_unique<Ivra_BitRateSteps>();
    step("constructed video program");
    // Web: the account's services with the service address and trust of the settings, and the sessions'
    // state reports over them.
    if (options.web) {
        m_web = std::make_unique<IvraWebManager>(false);
        ApplyWebServiceSettings(*m_web, *m_settings);
        // Every request and the device web socket's path carry the program's version, and the service
        // knows this PC by its name whichever way the user signs in (the browser's answer brings none).
        m_web->SetAppVersion(GetVersionString());
        m_web->SetThisDeviceName(ThisComputerName());
        m_webServices = std::make_unique<IvraRDPWebManagerServices>(*m_web);
        m_stateReporter = std::make_unique<IvraRDPWebManagerStateReporter>(*m_web);
        step("constructed web services");
    }

    // Sessions: the direct-mode sessions and their device listener.
    if (options.directListener) {
        IvraInstanceServices is;
        IvraEngineDisplayFactory* displays = ports.displayFactory;
        if (!displays) {
            m_sessionDisplays = std::make_unique<SessionDisplays>(options.extendDisplays, ports.sessionDisplayObserver);
            displays = m_sessionDisplays.get();
        }
        IvraDisplayServices* displayServices = m_displayServices.get();
        is.createDisplay = [displays, displayServices](IvraInstance* i) {
            return displays->createDisplay(i, *displayServices);
        };
        is.inputSink = ports.inputSink;
        is.ladder = m_bitRateSteps.get();
        is.notices = ports.sessionNotices;
        m_directSessions = std::make_unique<IvraDirectSessions>(is, ports.usbBackend);
        step("constructed direct sessions");

        m_listenerController = std::make_unique<ListenerController>(*ports.listenerController, *m_settings);
        m_listenerServices = std::make_unique<IvraManagerServices>();
        IvraManagerServices& ms = *m_listenerServices;
        ms.controller = m_listenerController.get();
        ms.uiSignals = ports.uiSignals;
        m_directSessions->supply(ms);
        IvraDirectSessions* sessions = m_directSessions.get();
        auto handshake = ports.sessionHandshakeDone;
        ms.createInstance = [sessions, handshake](int socket, const uint8_t* key) -> IvraSessionInstance* {
            if (handshake) handshake(key);
            return sessions->createInstance(socket, key);
        };
        if (ports.plugDisplay) ms.plugDisplay = ports.plugDisplay;
        if (options.remoteDesktopHost || options.remoteDesktopViewer)
            ms.createSessionManager = [this]() -> IvraSessionManagerInterface* { return m_rdp.get(); };
        // The listener's end of the shut-down is the program's, not the engine's.
        ms.stopLog = [] {};
        ms.quitApplication = [] {};
        ms.relaunchApplication = [](const std::wstring&) {};
        m_listener = std::make_unique<IvraManager::Listener>(ms);
        step("constructed direct listener");
    }

    // Sessions: the remote-desktop session manager.
    if (options.remoteDesktopHost || options.remoteDesktopViewer) {
        IvraRDPServices rs;
        rs.web = m_webServices.get();
        rs.controller = ports.rdpController;
        rs.settings = m_settings;
        rs.protocolPlatform = &m_protocol->platform;
        // Each delegate's device sessions: a network stream's and a viewer's virtual monitor.
        m_deviceSessionFactory = ports.deviceSessions;
        if (!m_deviceSessionFactory) {
            m_deviceSessions = std::make_unique<IvraEngineDeviceSessions>(*m_displayServices, *m_bitRateSteps,
                                                                          ports.sessionNotices,
                                                                          ports.sessionDisplayObserver);
            m_deviceSessionFactory = m_deviceSessions.get();
        }
        Ivra_DelegateController* delegateController = ports.delegateController;
        Ivra::Protocol::RDS::Ivra_RDSSystemPorts* protocol = m_protocol.get();
        Ivra_DeviceSessionFactory* sessions = m_deviceSessionFactory;
        rs.createDelegate = [delegateController, protocol, sessions] {
            return std::unique_ptr<Ivra_RDPSessionDelegate>(
                new Ivra_MainAppRDPSession(delegateController, protocol->Ports(), sessions));
        };
        if (ports.localAddresses) rs.localAddresses = ports.localAddresses;
        if (options.directListener) {
            rs.directInstanceExists = [] { return IvraManager::currentInstance() != nullptr; };
        }
        m_rdp = std::make_unique<IvraRDP>(rs);
        step("constructed session manager");
    }
}

IvraEngine::~IvraEngine() {
    stop();
    // The floors go in reverse of their construction.
    m_rdp.reset();
    m_deviceSessionFactory = nullptr;
    m_deviceSessions.reset();
    m_listener.reset();
    m_listenerServices.reset();
    m_listenerController.reset();
    m_directSessions.reset();
    m_sessionDisplays.reset();
    if (m_web) {
        m_stateReporter.reset();
        m_webServices.reset();
        m_web.reset();  // its threads end with it
        step("stopped web services");
    }
    m_bitRateSteps.reset();
    m_displayServices.reset();
    m_videoProgram.reset();
    m_protocol.reset();
    m_settings = nullptr;
    m_ownSettings.reset();
}

Ivra::Video::Ivra_VideoProgram& IvraEngine::videoProgram() { return *m_videoProgram; }

bool IvraEngine::sessionManagerConnected() { return m_rdp && m_rdp->isConnected(); }

void IvraEngine::restartSessionStream() {
    if (m_rdp) m_rdp->restartStream();
}

void IvraEngine::engineThread(std::function<void()> started) {
    // The listener's own loop, with its wait between passes; its shut-down ends the session that runs.
    IvraManager::listenLoop(
        [this, &started] {
            if (m_ports.afterListenerStart) m_ports.afterListenerStart();
            started();
        },
        [this] {
            if (m_ports.afterListenerPass) m_ports.afterListenerPass();
        });
}

// A host without the device listener: one viewer after another (while a session runs the listener
// refuses to listen, one host session at a time, and is asked again shortly).
void IvraEngine::hostListenThread() {
    Ivra::Utility::Ivra_WindowsUtil::InstallThreadCrashHandlers();
    while (!m_stopRequested.load()) {
        auto* primary = m_rdp->primaryDelegate();
        if (primary && primary->isConnectionActive()) {
            std::unique_lock<std::mutex> l(m_wakeLock);
            m_wake.wait_for(l, std::chrono::milliseconds(100), [this] { return m_stopRequested.load(); });
            continue;
        }
        if (!m_rdp->rdpHost_ListenForTcpChecked()) {
            // Refused (stopping, disabled, or the port is taken): asked again a little later.
            std::unique_lock<std::mutex> l(m_wakeLock);
            m_wake.wait_for(l, std::chrono::milliseconds(100), [this] { return m_stopRequested.load(); });
        }
    }
}

void IvraEngine::start() {
    if (m_running) return;
    m_running = true;
    m_stopRequested = false;
    if (m_web && !m_webStarted) {
        m_webStarted = m_web->StartSyncThread();
        if (m_webStarted) step("started web services");
    }
    if (m_listener) {
        IvraManager::setWirelessPorts(m_options.announcementPort, m_options.devicePort);
        IvraManager::setWifiEnabled(m_options.wifiEnabled);
        m_listenerController->stopping = false;
        // The promise is shared: the engine thread may still be inside set_value when this call returns.
        auto started = std::make_shared<std::promise<void>>();
        std::future<void> ready = started->get_future();
        m_engineThread = std::thread([this, started] { engineThread([started] { started->set_value(); }); });
        ready.wait();
        step("started direct listener");
    }
    if (m_rdp) {
        // The session manager's listener and publishing are driven from here on (by the listener loop's
        // checks, or by the caller's accept loop).
        m_rdpStarted = true;
        if (m_options.remoteDesktopHost && !m_listener) m_hostListenThread = std::thread([this] { hostListenThread(); });
        step("started session manager");
    }
}

void IvraEngine::setWifiEnabled(bool on) {
    m_options.wifiEnabled = on;
    // The listener's state is this engine's while its listener exists.
    if (m_listener) IvraManager::setWifiEnabled(on);
}

std::string IvraEngine::usbMuxAddress() const { return IvraAppleUSB::MuxAddress(); }

void IvraEngine::setAutoconnect(bool on) { IvraManager::setAutoconnect(on); }

void IvraEngine::requestAccountPreferences() {
    if (m_rdp) m_rdp->startGetRDPPreferences();
}

bool IvraEngine::applyPrivacyModeToRunningHost(bool on) {
    if (!m_rdp || !m_rdp->isHostMirroring() || !m_rdp->isConnected()) return false;
    if (!on) {
        Ivra::Utility::disablePrivacyMode();
    } else if (!Ivra::Utility::enablePrivacyMode()) {
        s_log.Normal("Privacy mode could not be enabled.");
    }
    return true;
}

void IvraEngine::stop() {
    if (!m_running) return;
    if (m_rdpStarted) {
        {
            std::lock_guard<std::mutex> l(m_wakeLock);
            m_stopRequested = true;
        }
        m_wake.notify_all();
        m_rdp->requestStop();  // wakes its listener
        if (m_hostListenThread.joinable()) m_hostListenThread.join();
        m_rdpStarted = false;
        step("stopped session manager");
    }
    if (m_engineThread.joinable()) {
        m_stopRequested = true;
        m_listenerController->stopping = true;
        m_listener->stopLoop();
        m_engineThread.join();
        step("stopped direct listener");
    }
    m_running = false;
}
