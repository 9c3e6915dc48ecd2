// What the device listener needs of the objects around it, as interfaces that those objects implement:
// the device session (`IvraInstance`), the remote-desktop session manager (`IvraRDP`), the Android USB
// object (`IvraUSB`), the application controller (`IvraDisplayQt`) and the interface's signal hub
// (`UiSignals`), plus the clock and the platform calls the listener makes. The engine constructs the listener
// with the real ones before the engine thread starts; tests construct it with recording doubles and a clock
// of their own.
#pragma once

#include "Subsystems/sessions/direct/IvraDirectPacket.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// The listener's clock: GetTimeMs and Sleep. The fake clock of the tests advances on every sleep.
class IvraManagerClock {
public:
    virtual ~IvraManagerClock() = default;
    virtual uint64_t nowMs() = 0;
    virtual void sleepMs(uint32_t ms) = 0;
};
// The monotonic clock of the process and a real sleep.
IvraManagerClock& IvraSystemClock();

// What the listener asks of a device session. Deleting it through this base ends it.
class IvraSessionInstance {
public:
    virtual ~IvraSessionInstance() = default;
    // A direct-mode link exists (a remote-desktop session's instance has none).
    virtual bool hasDirectLink() const = 0;
    // The session began its own tear-down.
    virtual bool isBeingDestroyed() const = 0;
    // Stops the display, closes the sockets and tells the controller.
    virtual void destroyInstance(bool connectionEnding) = 0;
    // Unwraps an envelope with the running link's key (as IvraDirectPacket::decryptWithKey); false, with
    // the header's type -1, when the link has no key.
    virtual bool decrypt(IvraDirectHeader& header, uint8_t* buffer) = 0;
    // Marks read by the capture option: a connected remote-desktop stream, a device marked as Android,
    // and whether the peer announced 60 frames per second.
    virtual bool isRDPStreamConnected() const { return false; }
    virtual bool isAndroidDevice() const { return false; }
    virtual bool peerSupports60FPS() const { return false; }
    // The link holds a session key.
    virtual bool hasSessionKey() const { return false; }
    // Sends the IP address request (type 170) through the link; false when it could not.
    virtual bool requestIPAddress() { return false; }
};

// What the listener asks of the remote-desktop session manager.
class IvraSessionManagerInterface {
public:
    virtual ~IvraSessionManagerInterface() = default;
    virtual bool isConnected() = 0;
    // Blocks until the account's auth-token check ends (and then starts the port refresh as it should).
    virtual void checkAuthToken() = 0;
    virtual int getNumberOfHostConnections() = 0;
    virtual bool isPrimaryConnected() = 0;
    virtual bool isViewerConnectionActive() = 0;
    virtual bool isHostMirroring() = 0;
    virtual bool isDXGIStreamRunning() = 0;
    virtual IvraSessionInstance* getInstanceForConnectionID(const std::wstring& connectionId) = 0;
    virtual void disconnectHostConnections() = 0;
    virtual void disconnectClientConnection() = 0;
    // Its m_ReadyToSend flag and whether several host connections are allowed.
    virtual bool isReadyToSend() = 0;
    virtual bool multipleHostConnectionsAllowed() = 0;
    // Accepts at most one stream client.
    virtual void rdpHost_ListenForTcp() = 0;
};

// What the listener asks of the Android accessory object.
class IvraUSBInterface {
public:
    virtual ~IvraUSBInterface() = default;
    virtual void setAOAPEnabled(bool enabled) = 0;
    // Opens an accessory-mode device; true when one is open.
    virtual bool findAccessory() = 0;
    // An accessory-mode device was seen that could not be opened.
    virtual bool accessorySeen() = 0;
};

// What the engine asks of the application controller (state it keeps, notices, signals to the GUI thread).
class IvraControllerInterface {
public:
    virtual ~IvraControllerInterface() = default;
    virtual bool isLoggedIn() = 0;
    virtual bool isShuttingDown() = 0;
    virtual bool isSuspended() = 0;
    virtual bool isRestartRequested() = 0;
    virtual bool preventSleepSetting() = 0;            // "IvraPreventSleep"
    virtual bool disablePreventSleep() = 0;            // policy DisablePreventSleep
    virtual bool disableConnectionPreventSleep() = 0;  // policy DisableConnectionPreventSleep
    virtual bool screenSharingAllowed() = 0;           // "IvraAllowScreenSharing"
    virtual bool stylusNotificationEnabled() = 0;
    virtual bool frameRate30Mark() = 0;
    // Runs the callable on the list of stylus applications not yet noticed, under the list's lock.
    virtual void withStylusApplications(const std::function<void(std::vector<std::wstring>&)>& fn) = 0;

    virtual void sendDeviceConnected(const std::wstring& connectionId) = 0;
    virtual void sendConnectFailed(const std::wstring& connectionId) = 0;
    virtual void sendChangeInSeenDevice() = 0;
    virtual void showNotificationForNewAppleUSBConnection() = 0;
    virtual void showNotificationForNewAndroidUSBConnection() = 0;
    virtual void showNotificationForAndroidUSBDebuggingDisabled() = 0;
    virtual void showNotificationForConnectingTo(const std::string& deviceName) = 0;
    virtual void showStylusHelpNotification(const std::wstring& imageName) = 0;
    virtual void updateAppleServiceStateSignal() = 0;
    virtual void updateConnectedControlsSignal(const std::wstring& connectionId) = 0;
    virtual void ReportSwitchingConnection(bool toBackupWireless) = 0;
    // The backup Wi-Fi link of a wired session: the user's setting on and the remote switch that disables
    // it off. (The engine answers it from its settings store and backupWifiDisabledRemotely.)
    virtual bool backupWifiEnabled() { return false; }
    // The remote switch that disables the backup Wi-Fi link ("pc-disabled-ivra-morva-backup-wifi").
    virtual bool backupWifiDisabledRemotely() { return false; }
    // The remote flag that switches direct mode off ("pc-disable-ivra-morva").
    virtual bool directModeDisabledByFlag() { return false; }
    virtual void showNotificationForNewNetworkConnection() {}
};

// The interface's signal hub, as far as the handshakes use it.
class IvraUiSignalsInterface {
public:
    virtual ~IvraUiSignalsInterface() = default;
    virtual void toUI_showAutoconnectOption(const std::string& deviceUuid, bool show) = 0;
    virtual void toUI_connectionEnded(const std::wstring& connectionId) { (void)connectionId; }
};

// What the listener is constructed with (IvraManager::Listener). The controller, the interface hub, the USB
// object and the two session factories are required; the other functions fall back to the noted default.
struct IvraManagerServices {
    IvraControllerInterface* controller = nullptr;
    IvraUiSignalsInterface* uiSignals = nullptr;
    IvraManagerClock* clock = nullptr;              // none: IvraSystemClock()

    // Objects the listener creates at its start (they live to the end of the process). Unset: no session
    // manager. The USB object is the one whose accessory link the Android sessions use (IvraDirectSessions).
    std::function<IvraSessionManagerInterface*()> createSessionManager;
    std::function<IvraUSBInterface*()> createUSB;
    // A session on a socket, with its 16-byte key or none (unencrypted).
    std::function<IvraSessionInstance*(int socket, const uint8_t* sessionKey)> createInstance;
    // A session on the Android accessory link (the open device of the USB object).
    std::function<IvraSessionInstance*()> createAndroidInstance;

    // A new multiplexer link to an Apple device, or -1. Unset: AttemptAppleUSBConnection.
    std::function<int()> attemptAppleUSBConnection;
    // The Wi-Fi check. Unset: IvraManager::doCheckForNewWirelessClient.
    std::function<void()> checkForNewWirelessClient;
    // Connects the temporary wireless socket to the device address; the socket or -1. Unset: the listener's
    // own (IvraManager::startTCPSocket).
    std::function<int()> startTCPSocket;
    // DNS-SD library. Unset: IvraManager::loadDnssd and unloadDnssd.
    std::function<void()> loadDnssd;
    std::function<void()> unloadDnssd;
    // The display-driver interface; null when it cannot be opened. Unset: never opened.
    std::function<void*()> openDriverInterface;
    std::function<void(void*)> closeDriverInterface;
    // Plugs the virtual display child in or out. Unset: PlugIvraHardware(display, plugIn).
    std::function<bool(bool plugIn)> plugDisplay;
    // Web services: the auth-check interval of their configuration and the time since the last check.
    // Unset: 0 (so 10 s) and 0.
    std::function<int()> authCheckIntervalSeconds;
    std::function<int64_t()> secondsSinceLastAuth;
    // SetThreadExecutionState. Unset: Platform::power.
    std::function<void(uint32_t flags)> setExecutionState;
    // DoesProcessExists over image names. Unset: the utility's.
    std::function<int(const std::vector<std::wstring>& names)> doesProcessExist;
    // KnownDeviceList::removeDevice. Unset: the process-wide list.
    std::function<void(const std::string& uuid)> removeKnownDevice;
    // The end of the shut-down: log_stop, the relaunch and the Qt application's quit. Unset: the real ones.
    std::function<void()> stopLog;
    std::function<void(const std::wstring& arguments)> relaunchApplication;
    std::function<void()> quitApplication;

    // Longest wait of the engine thread for the auth-token check.
    uint32_t authCheckWaitMs = 15000;
    // Longest wait for one handshake answer (each fixed-size read loops until it has its bytes or this).
    uint32_t handshakeReadTimeoutMs = 5000;
};
