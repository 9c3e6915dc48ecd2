// The engine assembly: the one place that knows every subsystem. It constructs them floor by floor (the
// settings store, the platform's stream ports, the video program, the web services, the direct-mode
// sessions and their device listener, the remote-desktop session manager), hands each its collaborators,
// starts the engine threads in the order of the program's start-up and stops them in reverse.
//
// What the engine needs from above comes in one struct of ports (IvraEnginePorts); the roles it plays come
// in IvraEngineOptions. A port that a chosen role needs and that is missing is refused at construction: a log
// line names it and the constructor throws std::invalid_argument. The ports outlive the engine.
#pragma once

#include "Subsystems/IvraVideo/Ivra_VideoPorts.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

class IvraControllerInterface;
class IvraUiSignalsInterface;
class IvraSessionNotices;
class IvraSessionDisplay;
class IvraSessionDisplayObserver;
class IvraInstance;
class IvraDisplayServices;
class IvraDirectSessions;
class Ivra_BitRateSteps;
class Ivra_DeviceSessionFactory;
class IvraEngineDeviceSessions;
class IvraSettingsStore;
struct IvraManagerServices;
class IvraRDP;
class Ivra_DelegateController;
class Ivra_RDPControllerInterface;
class Ivra_RDPWebServices;
class Ivra_ConnectionStateReporter;
class IvraWebManager;
namespace Ivra::Input { class InputSink; }
namespace Ivra::Protocol::RDS { struct Ivra_RDSSystemPorts; }
namespace Platform::usb { class Backend; }
namespace IvraManager { class Listener; }

// The roles of one engine.
struct IvraEngineOptions {
    bool directListener = false;      // the device listener and its direct-mode sessions
    bool remoteDesktopHost = false;   // the session manager serving this machine's desktop
    bool remoteDesktopViewer = false; // the session manager's viewer connections (needs the viewer factory)
    bool web = false;                 // the account's web services (IvraWebManager) for the session manager
    // The display of each direct-mode session: a virtual monitor of the device's size beside the real
    // ones (true), or the X screen mirrored (false).
    bool extendDisplays = false;
    // The device listener's Wi-Fi announcement and device ports and its Wi-Fi switch.
    uint16_t announcementPort = 3839;
    uint16_t devicePort = 3840;
    bool wifiEnabled = true;
    // The USB multiplexer of wired tablets ("unix:/path" or "host:port"); empty: the main store's
    // "UsbMuxAddress", else the system's multiplexer.
    std::string usbMuxAddress;
};

// Receives the engine's steps ("constructed X", "started X", "stopped X") in the order they happen.
class IvraEngineObserver {
public:
    virtual ~IvraEngineObserver() = default;
    virtual void engineStep(const std::string& step) = 0;
};

// Makes the display of a direct-mode session in place of the engine's own (IvraSessionDisplays.h); the
// display services are the engine's (its settings store, its video program and the real virtual-monitor
// driver).
class IvraEngineDisplayFactory {
public:
    virtual ~IvraEngineDisplayFactory() = default;
    virtual IvraSessionDisplay* createDisplay(IvraInstance* session, IvraDisplayServices& services) = 0;
};

// What the program (or a demo) hands the engine. Required per role:
//   direct listener: listenerController, uiSignals, sessionNotices
//   remote-desktop host or viewer: delegateController and (without deviceSessions) sessionNotices; viewer
//   also the delegate controller's viewer factory (the program's viewer windows); web: a remote-desktop role
struct IvraEnginePorts {
    // The one settings store of the process, handed down to every room that reads settings (the session
    // manager, its account user and key delegate, the machine identity, the displays, the web services).
    // It outlives the engine (the program's parts read it after the engine is gone). None: the engine makes
    // one of its own.
    IvraSettingsStore* settings = nullptr;
    IvraControllerInterface* listenerController = nullptr;
    IvraUiSignalsInterface* uiSignals = nullptr;
    IvraSessionNotices* sessionNotices = nullptr;
    // Optional: the sessions' displays (none: the engine's own, chosen by extendDisplays), and what they
    // go through.
    IvraEngineDisplayFactory* displayFactory = nullptr;
    IvraSessionDisplayObserver* sessionDisplayObserver = nullptr;
    Ivra_RDPControllerInterface* rdpController = nullptr;  // none: the session manager's notices are dropped
    Ivra_DelegateController* delegateController = nullptr;
    // Optional: the remote-desktop delegates' device sessions (a demo's with its own virtual-monitor driver
    // host); none: the engine's own (IvraEngineDeviceSessions).
    Ivra_DeviceSessionFactory* deviceSessions = nullptr;
    // The program's part for the video pipelines; none: what the pipelines report goes to the log only.
    Ivra::Video::Ivra_VideoProgram* videoProgram = nullptr;
    // Hardware stand-ins. Unset: the real ones (the default input sink, the machine's USB bus, the bus
    // driver's display child).
    Ivra::Input::InputSink* inputSink = nullptr;
    Platform::usb::Backend* usbBackend = nullptr;
    std::function<bool(bool plugIn)> plugDisplay;
    // The session manager's view of this machine's addresses. Unset: the machine's own.
    std::function<std::set<std::string>()> localAddresses;
    // Optional: the engine's steps; calls on the engine thread once the listener loop has started (before its
    // first pass: the place for a first manual connection) and after each pass of the loop.
    IvraEngineObserver* observer = nullptr;
    std::function<void()> afterListenerStart;
    std::function<void()> afterListenerPass;
    // Optional: called on the engine thread with the listener's session factory's result, as a session on a
    // socket is made (key null: unencrypted).
    std::function<void(const uint8_t* sessionKey)> sessionHandshakeDone;
};

class IvraEngine {
public:
    IvraEngine(const IvraEngineOptions& options, const IvraEnginePorts& ports);
    ~IvraEngine();  // stops first
    IvraEngine(const IvraEngine&) = delete;
    IvraEngine& operator=(const IvraEngine&) = delete;

    // Starts the engine threads: the web services' sync thread, the device listener's loop on the engine
    // thread (returns once its start ran), then the session manager (a host without the device listener
    // gets a listen thread of its own: the device listener's loop drives it otherwise). Stops them in
    // reverse; both may be called again and in any state.
    void start();
    void stop();
    bool running() const { return m_running; }
    // The device listener's Wi-Fi switch (the user's setting): applied at once, and by every later start.
    void setWifiEnabled(bool on);
    // The USB multiplexer that the device listener reaches wired tablets through (its socket, or host:port).
    std::string usbMuxAddress() const;
    // The listener connects to known devices as they appear (the devices page's autoconnect switch).
    void setAutoconnect(bool on);
    // Asks the account service for the remote-desktop preferences again (they come back through the
    // session manager's account flow); nothing without a session manager.
    void requestAccountPreferences();
    // A mirrored host connection that runs now gets (or loses) the privacy screen at once; false when no
    // such connection runs (later ones ask the program's switch when their stream starts).
    bool applyPrivacyModeToRunningHost(bool on);

    const IvraEngineOptions& options() const { return m_options; }
    IvraSettingsStore& settings() { return *m_settings; }
    Ivra::Video::Ivra_VideoProgram& videoProgram();
    IvraDisplayServices& displayServices() { return *m_displayServices; }
    Ivra_BitRateSteps& bitRateSteps() { return *m_bitRateSteps; }
    Ivra::Protocol::RDS::Ivra_RDSSystemPorts& protocolPorts() { return *m_protocol; }
    IvraDirectSessions* directSessions() { return m_directSessions.get(); }
    // The remote-desktop delegates' device sessions (null without a remote-desktop role).
    Ivra_DeviceSessionFactory* deviceSessions() { return m_deviceSessionFactory; }
    IvraRDP* sessionManager() { return m_rdp.get(); }
    // The session manager's connection, and a restart of its stream (false / nothing without the role).
    bool sessionManagerConnected();
    void restartSessionStream();
    // The web role's account services and the sessions' connection-state reports over them (null without
    // the web role). The program's delegate controller answers connectionStateReporter() with the latter.
    IvraWebManager* webManager() { return m_web.get(); }
    Ivra_ConnectionStateReporter* connectionStateReporter() { return m_stateReporter.get(); }

    // The names of the ports a role set needs that the given ports lack (empty: construction succeeds).
    static std::vector<std::string> MissingPorts(const IvraEngineOptions& options, const IvraEnginePorts& ports);

private:
    class VideoProgram;
    class ListenerController;
    class SessionDisplays;
    void step(const std::string& text);
    void engineThread(std::function<void()> started);
    void hostListenThread();

    IvraEngineOptions m_options;
    IvraEnginePorts m_ports;
    std::unique_ptr<IvraSettingsStore> m_ownSettings;
    IvraSettingsStore* m_settings = nullptr;
    std::unique_ptr<Ivra::Protocol::RDS::Ivra_RDSSystemPorts> m_protocol;
    std::unique_ptr<VideoProgram> m_videoProgram;
    std::unique_ptr<IvraDisplayServices> m_displayServices;
    std::unique_ptr<Ivra_BitRateSteps> m_bitRateSteps;  // the one ladder every session moves on
    std::unique_ptr<IvraWebManager> m_web;
    std::unique_ptr<Ivra_RDPWebServices> m_webServices;
    std::unique_ptr<Ivra_ConnectionStateReporter> m_stateReporter;
    std::unique_ptr<SessionDisplays> m_sessionDisplays;
    std::unique_ptr<IvraDirectSessions> m_directSessions;
    std::unique_ptr<ListenerController> m_listenerController;
    std::unique_ptr<IvraManagerServices> m_listenerServices;  // the listener keeps a reference
    std::unique_ptr<IvraManager::Listener> m_listener;
    std::unique_ptr<IvraEngineDeviceSessions> m_deviceSessions;
    Ivra_DeviceSessionFactory* m_deviceSessionFactory = nullptr;
    std::unique_ptr<IvraRDP> m_rdp;
    std::thread m_engineThread;
    std::thread m_hostListenThread;
    std::mutex m_wakeLock;
    std::condition_variable m_wake;
    std::atomic<bool> m_stopRequested{false};
    bool m_running = false;
    bool m_rdpStarted = false;
    bool m_webStarted = false;
};
