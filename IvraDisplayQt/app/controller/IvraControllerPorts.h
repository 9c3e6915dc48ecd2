// What the controller's parts ask of the objects around them: the engine (session manager, direct-mode
// listener, the sessions' displays and pipelines), the clock and its delays, the notification-area icon and
// the modal messages. The program implements them over the real objects (IvraControllerProduction); each
// part takes the ports it needs by reference at construction and never outlives them.
#pragma once

#include "Subsystems/IvraUI/UiSignals.h"

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

namespace IvraController {

// The request kinds of an outgoing connection (the session manager's client types).
enum RequestKind : int {
    KindSender = 0,
    KindMirror = 1,
    KindExtend = 2,
    KindFileTransfer = 3,
    KindKMS = 4,
};

// One connection as the engine sees it at the moment of the question (a snapshot; nothing is kept).
struct ConnectionState {
    // The device instance behind the id (a remote-desktop session's, or the direct-mode one for "").
    bool instance = false;
    bool activeWithDisplay = false;     // the instance runs a display
    bool activeRemoteSession = false;   // the instance belongs to an active remote-desktop session
    bool streamsRealMonitor = false;    // that session captures a real monitor (not the virtual one)
    bool hasPipeline = false;           // that session gives a video pipeline
    bool androidDevice = false;         // the direct instance is an Android device
    bool displayControllerRunning = false;
    // The remote-desktop session with the id.
    bool session = false;
    bool hostConnectionUp = false;      // its host connection exists and is not closing
    bool hostMirroring = false;
    bool hostExtending = false;
    bool hostKMS = false;
    bool viewerConnectionUp = false;    // its viewer connection exists and is not closing
    int viewerMode = 0;                 // 0 none, 1 mirror, 2 extend
    int viewerOrientation = 0;
    bool connectWithCode = false;
    bool relayed = false;
    bool peerSupportsFit = false;
    int peerClientType = 0;             // the stream protocol's client-type code, 0 unknown
    bool directSession = false;         // the id names the listener's direct session (a tablet)
};

// The engine as the controller drives it. Every call takes the engine's own locks; a call that needs an
// object that is absent does nothing (or answers false / 0 / empty).
class EnginePort {
public:
    virtual ~EnginePort() = default;

    // The remote-desktop session manager.
    virtual bool sessionManagerExists() = 0;
    virtual bool sessionManagerConnected() = 0;
    virtual void setRDPState(int kind) = 0;
    virtual void setDeviceToConnect(const QString& uuid) = 0;
    // Blocks until the attempt has succeeded or failed.
    virtual bool startDeviceConnect() = 0;
    virtual void modifyConnectionToMirror() = 0;
    virtual void modifyConnectionToExtend() = 0;
    virtual void selectDisplayToMirror(int displayId) = 0;
    virtual void changeMirroredDisplay(int displayId) = 0;
    virtual int mirroredDisplay() = 0;
    virtual void requestDisplayList() = 0;
    virtual bool remoteSupportsMirroredScreenSwitching() = 0;
    virtual bool remoteSupportsCursorPackets() = 0;
    virtual void disconnectHostConnections() = 0;
    virtual void startUnpublishDevice(int delayMs) = 0;
    virtual void applyAudioSharingSetting() = 0;
    virtual void setClipboardSharingEnabled(bool on) = 0;
    // The primary session sends the text as the clipboard packet; false when there is no session.
    virtual bool sendClipboardText(const QByteArray& utf8) = 0;
    virtual bool viewerMirroring() = 0;
    // The primary session's connect-with-code access: 0 none, 1 view only, 2 full control.
    virtual int connectWithCodeAccessLevel() = 0;

    // The direct-mode listener.
    // False when the address does not resolve (nothing is left pending then).
    virtual bool makeManualConnection(const std::string& address) = 0;
    virtual void requestCancel() = 0;
    virtual bool wirelessSocketOpen() = 0;
    virtual bool wiredSocketOpen() = 0;
    virtual void closeWirelessSocket() = 0;
    virtual QString wirelessDeviceName() = 0;
    // The wireless devices the listener has seen (name and address text), in its order.
    virtual QList<QPair<QString, QString>> seenDevices() = 0;
    // The account's devices (name, uuid, type, OS, address and support flags); false while the session
    // manager is not ready to send.
    virtual bool accountDevices(QList<UiSignals::DeviceDetails>& devices) = 0;
    // The resulting state of the Android USB listening.
    virtual bool setAndroidUSBListening(bool enabled) = 0;
    virtual void cutWifi() = 0;
    // The user's Wi-Fi setting for the device listener: off, its Wi-Fi check hears and contacts nobody.
    virtual void setWifiListening(bool on) = 0;

    // One connection by id.
    virtual ConnectionState connection(const QString& connectionId) = 0;
    virtual void closeSessionConnection(const QString& connectionId) = 0;
    virtual void stopSessionStream(const QString& connectionId) = 0;
    virtual void sendSessionPacket(const QString& connectionId, uint32_t type, uint32_t subtype) = 0;
    virtual void startStatistics(const QString& connectionId) = 0;
    virtual void resetStatisticsFlag(const QString& connectionId) = 0;
    // The instance's display: resolution (stored, then applied and waited for), refresh rate, limiter,
    // quality (0/1/2), DPI scaling (false: refused), the orientation cue.
    virtual void setDisplayResolution(const QString& connectionId, int index) = 0;
    virtual void setMonitorFrequency(const QString& connectionId, int rate) = 0;
    virtual void setFrameLimiter(const QString& connectionId, bool on) = 0;
    virtual void setDisplayQuality(const QString& connectionId, int index) = 0;
    virtual bool setDpiScaling(const QString& connectionId, int value) = 0;
    virtual void showOrientationCue(const QString& connectionId, int ms) = 0;
    // The session's encoder pipeline.
    virtual void setPipelineFrameRate(const QString& connectionId, int rate) = 0;
    virtual void setPipelineQuality(const QString& connectionId, int quality) = 0;
    // The display's resolution texts and the settings key of this device's choice ("" none).
    virtual QStringList resolutionOptions(const QString& connectionId, QString& key) = 0;
    // The virtual monitor's scaling limits; false when they cannot be read.
    virtual bool dpiLimits(const QString& connectionId, int& lowest, int& highest, int& current, int& recommended) = 0;
    virtual bool isConfigurationMirrored() = 0;

    // The primary session of the viewer (fit to screen).
    virtual bool primarySessionExists() = 0;
    virtual void setConnectionScreenSize(int width, int height) = 0;
    virtual void sendPrimaryPacket(uint32_t type, uint32_t subtype) = 0;
    virtual void sendFitScreenChange(bool fit) = 0;

    // Keyboard-and-mouse sharing.
    virtual bool kmsActive() = 0;
    virtual int kmsHostPosition() = 0;
    virtual void setKmsHostPosition(int position) = 0;

    // The clipboard listener; the workstation lock; the account of the process.
    virtual void stopClipboard() = 0;
    virtual void lockWorkstation() = 0;
    virtual bool runningAsSystem() = 0;
};

// The program's monotonic clock and its delayed calls (run on the GUI thread). Tests drive both.
class ClockPort {
public:
    virtual ~ClockPort() = default;
    virtual int64_t nowMs() = 0;
    // Calls fn once, ms from now, on the GUI thread.
    virtual void after(int ms, std::function<void()> fn) = 0;
};

// The notification-area icon's balloon (title "Ivra Display", information icon).
class TrayPort {
public:
    virtual ~TrayPort() = default;
    virtual void showBalloon(const QString& title, const QString& text, int ms) = 0;
};

// Modal messages of the controller; the program's blur the main window and wait for the dialog.
class MessagePort {
public:
    virtual ~MessagePort() = default;
    virtual void showGenericMessage(const QString& title, const QString& text) = 0;
};

// The account's visible side as the controller's settings and start-up push ask it.
class AccountPort {
public:
    virtual ~AccountPort() = default;
    virtual bool isSignedIn() = 0;
    // The version text of the settings page (with the service environment when it is not production).
    virtual QString versionText() = 0;
    // Checks the stored token (or signs in with the stored password) off the GUI thread.
    virtual void checkAuthToken() = 0;
    // Connect with code is offered at the service again under the sharing switch and the access settings.
    virtual void reevaluateConnectWithCode(bool screenSharingAllowed) = 0;
    // The connect-with-code request being served (who asked, with which access); empty without one.
    virtual UiSignals::ConnectWithCodeDetails pendingConnectWithCode() = 0;
};

// The session-lock flags that the window-system events keep (the main object owns them).
class LockFlagsPort {
public:
    virtual ~LockFlagsPort() = default;
    virtual bool isSessionLocked() = 0;
    virtual bool relockPending() = 0;
    virtual void setRelockPending(bool on) = 0;
    virtual void setLockedDuringConnection(bool on) = 0;
};

// The state that several parts of the controller share; written on the GUI thread unless noted.
struct SharedState {
    std::atomic<bool> connectionStarting{false};
    std::atomic<int> clientRequestKind{-1};
    // The viewer draws the remote cursor (true) or the controller paints it into each frame (false);
    // also written by the client-connection worker.
    std::atomic<bool> viewerDrawsCursor{false};
    std::atomic<bool> fillingResolutionOptions{false};
    std::atomic<bool> fillingScalingOptions{false};
    std::atomic<bool> uiStarted{false};
    // The user's switches that engine threads read (the settings write them; policy already applied).
    std::atomic<bool> allowScreenSharing{true};
    std::atomic<bool> allowClipboardSync{false};
    std::atomic<bool> allowAudioSharing{false};
    std::atomic<bool> wifiStuffEnabled{false};
    std::atomic<bool> preventSleep{false};
    std::atomic<bool> useHWEncoding{true};
    std::atomic<bool> useHEVCEncoding{false};
    std::atomic<bool> privacyMode{false};
    std::atomic<bool> showConnectionNotifications{true};
};

// A text from a peer or the account for the interface or a balloon: control characters removed, at most
// 256 characters. The interface shows it as plain text; balloons escape it as well (the notification
// service reads markup).
QString PlainText(const QString& text);

}  // namespace IvraController
