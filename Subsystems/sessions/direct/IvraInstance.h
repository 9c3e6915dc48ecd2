// One connected device session (log tag "ivrainst"): ties a companion device's direct-mode link, or a
// remote-desktop connection delegate, to the display controller that streams to it and to the injectors
// that replay its input. The listener creates a direct-mode session after a handshake, a connection
// delegate its remote-desktop one; the owner tears it down in two stages (destroyInstance, then delete).
#pragma once

#include "Subsystems/sessions/direct/IvraManagerServices.h"
#include "Subsystems/sessions/direct/IvraRemoteDesktopLink.h"
#include "Subsystems/sessions/direct/IvraSessionDisplay.h"
#include "Subsystems/sessions/direct/IvraSessionNotices.h"
#include "Subsystems/sessions/input/Ivra_InputInjectors.h"
#include "Platform/sync/sync.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

class IvraDirect;
class IvraUSB;
class Ivra_BitRateSteps;
class IvraWebManager;

// What a session needs of the objects around it, given to each session at its construction. The owner (the
// engine's direct-mode room, or a test) keeps it alive as long as any session made with it. Construction
// refuses a session without notices or a display factory (a log line names it, then std::invalid_argument).
struct IvraInstanceServices {
    // The display controller of a session (it may answer none: then no frames, no mapping, no pen path).
    std::function<IvraSessionDisplay*(class IvraInstance*)> createDisplay;
    // The controller's notices.
    IvraSessionNotices* notices = nullptr;
    // Where the injectors send input. Unset: the default sink.
    Ivra::Input::InputSink* inputSink = nullptr;
    // Clock and sleeps. Unset: the system clock.
    IvraManagerClock* clock = nullptr;
    // The Android accessory link, the one the listener opens. Unset: an accessory session is refused.
    IvraUSB* usb = nullptr;
    // The bit-rate ladder, the engine's one shared by every session. Unset: one of the session's own.
    Ivra_BitRateSteps* ladder = nullptr;
    // The main object's web manager, whose periodic back-end calls are off while any session exists.
    // Unset: there is no main object.
    IvraWebManager* webManager = nullptr;
    // Switches of the main object: backup Wi-Fi disabled remotely (no background receiver is started), the
    // lag-quality check (on unless the remote flag turns it off).
    bool backupWifiDisabled = false;
    bool lagQualityCheck = true;
    // Major version of the operating system sent in the system information.
    uint32_t systemMajorVersion = 10;
    // Delays of the tear-down and of the display start (ms); tests shorten them.
    uint32_t destroyPauseMs = 500;
    uint32_t socketsClosedPauseMs = 50;
    uint32_t linkDestructPauseMs = 1000;
    uint32_t orientationSettleMs = 1000;
};

// The last direct session's latency record, filled by its destructor.
struct IvraLastSessionLatency {
    int32_t average = 0;
    int32_t largest = 0;
    double deviation = 0;
};
IvraLastSessionLatency IvraGetLastSessionLatency();

class IvraInstance final : public IvraSessionInstance {
public:
    // Socket 0 is the Android accessory link (then the services must hold the link).
    explicit IvraInstance(const IvraInstanceServices& services);                     // [1]
    IvraInstance(const IvraInstanceServices& services, int socket);                  // [2] unencrypted direct session
    IvraInstance(const IvraInstanceServices& services, IvraRemoteDesktopLink* delegate);  // [3] remote desktop
    IvraInstance(const IvraInstanceServices& services, int socket, const uint8_t sessionKey[16]);  // [4] encrypted
    ~IvraInstance() override;
    IvraInstance(const IvraInstance&) = delete;
    IvraInstance& operator=(const IvraInstance&) = delete;

    // IvraSessionInstance
    bool hasDirectLink() const override { return m_direct != nullptr; }
    bool isBeingDestroyed() const override { return m_beingDestroyed.load(); }
    void destroyInstance(bool connectionEnding) override;
    bool decrypt(IvraDirectHeader& header, uint8_t* buffer) override;
    bool isAndroidDevice() const override { return m_android.load(); }
    bool peerSupports60FPS() const override { return m_supports60FPS.load(); }
    bool hasSessionKey() const override;
    bool requestIPAddress() override;

    static bool isActiveRDPSession(const IvraInstance* instance);
    static bool isActiveDirectSession(const IvraInstance* instance);
    static bool isActiveWithDisplay(const IvraInstance* instance);

    void sendAdjustingTrigger();
    void setOrientation(int32_t orientation);
    void setClientAppVersion(uint32_t version);
    void setNativeResolution(int32_t platform, int32_t width, int32_t height, double scale);
    void startUIStatisticsThread(uint32_t intervalMs);
    void resetUIStatisticsThreadFlag();
    IvraConnectionStatistics fillConnectionStatistics();
    // One record for a connection that only transfers files, sent through the services' notices.
    static void reportConnectionStatistics(const IvraInstanceServices& services,
                                           IvraRemoteDesktopLink* delegate);
    // Sessions that hold the web manager's back-end calls off (they are on again when none is left).
    static int liveSessions();

    void setAndroidDevice() { m_android.store(true); }
    void setSupports60FPS(bool on) { m_supports60FPS.store(on); }
    void setOutputPaused(bool on) { m_outputPaused.store(on); }
    bool isOutputPaused() const { return m_outputPaused.load(); }
    int32_t orientation() const { return m_orientation.load(); }
    uint32_t clientAppVersion() const { return m_appVersion.load(); }
    uint64_t creationTime() const { return m_creationTime; }

    const IvraInstanceServices& services() const { return m_services; }
    IvraSessionDisplay* display() const { return m_display.load(); }
    IvraDirect* link() const { return m_direct; }
    IvraRemoteDesktopLink* delegate() const { return m_delegate; }
    Ivra::Input::touch* touchInjector() const { return m_touch.get(); }
    Ivra::Input::mouse* mouseInjector() const { return m_mouse.get(); }
    Ivra::Input::stylus* penInjector() const { return m_pen.get(); }

private:
    void construct(int socket, const uint8_t* sessionKey, IvraRemoteDesktopLink* delegate);
    void fillRemoteStatistics(IvraConnectionStatistics& s);
    std::wstring connectionId() const;
    void adjustingTriggerThread();
    void sendTriggerPacket();  // a bare type-120 header through the link
    void statisticsLoop(uint32_t intervalMs);

    const IvraInstanceServices& m_services;
    std::atomic<IvraSessionDisplay*> m_display{nullptr};
    std::unique_ptr<Ivra_BitRateSteps> m_ownLadder;  // without the services' ladder
    std::unique_ptr<Ivra::Input::touch> m_touch;
    std::unique_ptr<Ivra::Input::mouse> m_mouse;
    std::unique_ptr<Ivra::Input::stylus> m_pen;
    IvraDirect* m_direct = nullptr;
    IvraRemoteDesktopLink* m_delegate = nullptr;  // not owned; it owns this session

    std::mutex m_orientationLock;  // orientation changes come from one thread, the lock keeps them whole
    std::atomic<int32_t> m_orientation{-1};
    bool m_orientationApplied = false;
    std::atomic<bool> m_android{false};
    std::atomic<bool> m_supports60FPS{false};
    std::atomic<uint32_t> m_appVersion{0};
    std::atomic<bool> m_beingDestroyed{false};
    std::atomic<bool> m_outputPaused{false};
    std::atomic<bool> m_statisticsStarted{false};
    uint64_t m_creationTime = 0;

    // Per-object events (each session its own).
    Platform::sync::Event m_terminate{true, false};
    Platform::sync::Event m_trigger{true, false};
    std::atomic<bool> m_triggerRunning{false};
    std::thread m_triggerThread;
    std::mutex m_settleLock;
    std::thread m_settleThread;  // applies the first orientation again once the monitor settled
    std::mutex m_statisticsLock;  // starting and joining the statistics thread
    std::thread m_statisticsThread;
};
