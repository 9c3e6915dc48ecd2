// The device listener (log tag "ivramgr"): process-wide state and free functions. Its thread function
// listenLoop runs on the engine thread for the program's life; it creates the session-level objects, plugs
// the virtual display in, then ticks about every 2000 ms through the periodic device tasks. It owns the one
// direct-mode session and the direct-mode sockets; the link and the controller read that state and call
// the small operations below from their own threads.
//
// Socket slots hold descriptors or -1. An Android accessory session has no descriptor: it is told by the
// link kind beside the slots (never by a descriptor value), so no clean-up can close a descriptor it does
// not own. Slots, the current instance and the flags are atomics; compound changes of the slots are made
// under one lock, and the current instance is taken out with one atomic exchange, so two threads that
// disconnect at once destroy it once.
#pragma once

#include "Subsystems/sessions/direct/DirectDeviceInfo.h"
#include "Subsystems/sessions/direct/IvraManagerServices.h"

#include <cstdint>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

// One entry of the seen-device list, which is keyed by the address text.
struct IvraSeenDevice {
    char address[32] = {};
    char deviceName[32] = {};
    uint64_t lastSeenMs = 0;
};

namespace IvraManager {

// The challenge text that a device returns, wrapped in the session key, to prove that it holds the key.
inline constexpr char kChallengeText[] = "IvraDirectVerify18";
inline constexpr size_t kChallengeTextLength = 18;
static_assert(sizeof(kChallengeText) == kChallengeTextLength + 1);
// The longest public-key text of a device, and the longest answer to the key and verification requests.
inline constexpr size_t kMaxKeyTextLength = 9999;
inline constexpr size_t kMaxChallengeAnswerLength = 1024;
// The seen-device list forgets a device this long after its last sighting: four Wi-Fi checks (one every
// 5000 ms), in each of which a device that announces itself about once a second is heard.
inline constexpr uint64_t kSeenDeviceLifetimeMs = 20000;
// The most devices the seen-device list, and the candidate list of one Wi-Fi check, hold: an announcement
// costs nothing to send, so while a list is full a new device is not taken (the ones listed stay, and the
// seen ones age out).
inline constexpr size_t kMaxSeenDevices = 256;

// The listener's collaborators for as long as this object lives. The engine constructs it, from services
// that it owns and that outlive it, before the engine thread starts, and deletes it after that thread ended;
// one exists at a time. Construction refuses a missing controller, interface hub or session factory (a log
// line names it, then std::invalid_argument). Construction and destruction put every slot, flag, list and
// time back to its initial value, so each listener starts afresh.
class Listener {
public:
    explicit Listener(const IvraManagerServices& services);
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    // Ends listenLoop (on the engine thread) after the pass that runs: the wait between passes ends at once
    // and the shut-down follows. Any thread; the next listenLoop starts afresh.
    void stopLoop();
};
// The services of the listener that lives (empty ones when none does).
const IvraManagerServices& services();

// The engine thread's body: start, then a pass of the tick about every kTickSleepMs until the controller's
// shutting-down flag or Listener::stopLoop, then the shut-down. `afterStart` runs once on this thread right
// after the start, `afterPass` after each pass (either may be empty).
inline constexpr uint32_t kTickSleepMs = 2000;
// The longest the shut-down (and the listener's end) waits for a session that another thread is
// destroying; after that it goes on without it.
inline constexpr uint32_t kDestroyWaitMs = 5000;
void listenLoop(const std::function<void()>& afterStart = {}, const std::function<void()>& afterPass = {});
// The parts of listenLoop, for tests: the start, one pass of the tick (false when the loop is to end) and
// the shut-down.
void listenLoopStart();
bool runTick();
void listenLoopShutdown();
// The switch values read at the start (a task is off when its switch is 1 or more).
struct Switches {
    bool androidWiredCheck = true, authCheck = true, screenSaverPrevent = true, sleepPrevent = true,
         appleServiceCheck = true, appleWiredCheck = true, wirelessCheck = true, expiredDevicesCheck = true,
         stylusApplicationCheck = true, displayDriverLoading = true;
};
Switches readSwitches();
Switches currentSwitches();

// Sessions and sockets ------------------------------------------------------------------------------
void instanceDisconnected(IvraSessionInstance* session, bool connectionEnding);
// A link's disconnect thread that deleted its own session cannot join itself: it is handed over here and
// joined by the next one handed over or at the listener's shut-down, so that none outlives the program.
void adoptEndingThread(std::thread thread);
bool closeCurrentSocket();
void cleanupSockets();
void forceCloseSockets();
void cleanupWiredSockets();
void cleanupWirelessSockets();
bool closeSocket(int socket, const char* label);
// Held shared by the link around each use of a slot's descriptor and exclusively by closeSocket.
std::shared_mutex& socketUseLock();
void cutWifi();
void requestCancel();
bool isWirelessSessionActive();
bool hasWirelessSocket();
IvraSessionInstance* getInstanceForConnectionID(const std::wstring& connectionId);
DirectDeviceInfo getConnectedDeviceInfo();
void setEnableAndroidUSBListening(bool enabled);
void startShutdown();
void endShutdown();
bool isConfigurationMirrored();
void clearPendingMessage();
void setAutoconnect(bool on);
bool isConnectFailed();
// The 27 ms frame limiter of the virtual display's reader (IvraInstance::getDriverCaptureOption).
bool getDriverCaptureOption(IvraSessionInstance* session);

// Creates the direct-mode session on a socket link, keyed or (key null) unencrypted, when none exists, and
// tells the controller; false when no session was made. Engine thread only.
bool startSession(int socket, const uint8_t* sessionKey);

// The Apple wired check and the listen thread's body.
void doCheckForNewAppleWiredClient();
void listenForRDPTCP();

// Wi-Fi discovery and connection ---------------------------------------------------------------------
void doCheckForNewWirelessClient();
bool checkForBroadcast();
void getDeviceName(bool background);
// Connects the temporary wireless socket to the device address (port 3840); the socket or -1.
int startTCPSocket();
bool addFoundDevice(const DirectDeviceInfo& device);
void makeManualConnection(const std::string& address);
// The address as an IPv4 address with the device port; false (nothing changed) when it is none.
bool setManualConnectionTarget(const std::string& address);
void getIPAddressThroughWired();
bool loadDnssd();
void unloadDnssd();
bool dnssdLoaded();
// Asks the router for a port mapping (NAT-PMP): 0 when the request went out (the callback then gets the
// error code 0, the ports and the lifetime granted, or an error), -1 without the DNS-SD library, another
// negative code when the request could not be sent. Protocol 1 UDP, 2 TCP.
inline constexpr uint32_t kNatProtocolUDP = 1;
inline constexpr uint32_t kNatProtocolTCP = 2;
using NatPortMappingReply =
    std::function<void(int error, uint16_t internalPort, uint16_t externalPort, uint32_t lifetimeSeconds)>;
int createNatPortMapping(uint32_t protocol, uint16_t internalPort, uint16_t externalPort, uint32_t ttl,
                         NatPortMappingReply reply);
// How long an answer is waited for (10 s) before the callback gets the library's time-out. For tests.
void setNatPmpAnswerWaitMs(uint32_t ms);
// The candidates of the last Wi-Fi check, in the order they were heard (at most kMaxSeenDevices heard ones
// and the one chosen), and their end (each check and each listener starts with none).
std::vector<DirectDeviceInfo> candidates();
void clearCandidates();
// The ports of the Wi-Fi link: announcements to the host (3839) and the device's listener (3840). For tests.
void setWirelessPorts(uint16_t announcementPort, uint16_t devicePort);

// Handshakes ----------------------------------------------------------------------------------------
bool wiredHandShake(uint8_t sessionKey[16]);
bool handShake(uint8_t sessionKey[16]);
bool testPublicKey(int socket, int* failedToRead);
// Records a Wi-Fi candidate in the seen-device list (or refreshes it); a new one is not taken while the list
// holds kMaxSeenDevices devices seen within kSeenDeviceLifetimeMs.
void addSendDeviceItem(const DirectDeviceInfo& device);

// State ---------------------------------------------------------------------------------------------
enum class LinkKind { None, Socket, AndroidAccessory };
int currentSocket();
int wiredSocket();
int wirelessSocket();
int broadcastSocket();
int temporaryWirelessSocket();
void setCurrentSocket(int socket);
void setWiredSocket(int socket);
void setWirelessSocket(int socket);
void setBroadcastSocket(int socket);
void setTemporaryWirelessSocket(int socket);
// True while an Android accessory session runs (its data goes through the USB object, not a socket).
bool isAndroidAccessorySession();
// Marks the Android accessory session (set when the accessory opens, cleared when its link ends).
void setAndroidAccessorySession(bool on);
// The wired transport is taken: a wired socket or the Android accessory link.
bool wiredLinkBusy();

IvraSessionInstance* currentInstance();
// Questions to the current session, asked under the lock that its removal takes, so the session cannot be
// deleted while they run: whether it has a direct-mode link, whether it began its own tear-down, and an
// unwrap with its key (-1 without a session with a link, else 1 or 0 as the unwrap went).
bool currentSessionHasDirectLink();
bool currentSessionBeingDestroyed();
int decryptWithCurrentSession(IvraDirectHeader& header, uint8_t* buffer);
bool isDestroyingInstance();
void setPowerStop(bool on);
bool powerStop();
bool disconnectRequested();
bool cancelRequested();
void clearCancelRequest();
void setConnectNow(bool on);
bool connectNow();
void setBackgroundFailure(bool on);
bool backgroundFailure();
void setWifiEnabled(bool on);
bool wifiEnabled();
bool androidUSBListening();
void setCurrentDeviceRecord(const DirectDeviceInfo& device);
void* driverInterfaceHandle();
// The receive mutex of the link's receive thread and the flag that asks it to yield.
std::mutex& receiveMutex();
bool receiveYield();
void setReceiveYield(bool on);

// The seen devices in the order they were first seen.
std::vector<IvraSeenDevice> seenDevices();
// Drops the seen devices last seen more than kSeenDeviceLifetimeMs ago; true when one was dropped. The tick
// calls it; a new device also ages the list before it is taken.
bool expireSeenDevices();

}  // namespace IvraManager
