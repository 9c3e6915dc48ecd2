// The device listener: its state, the socket and session operations, the tick and the engine thread's loop.
#include "Subsystems/sessions/direct/IvraManager.h"

#include "Platform/power/power.h"
#include "Platform/sync/sync.h"
#include "Platform/topology/topology.h"
#include "Subsystems/sessions/direct/IvraAppleUSB.h"
#include "Subsystems/sessions/direct/IvraDirectHandshake.h"
#include "Subsystems/sessions/direct/IvraUSB.h"
#include "Subsystems/utility/Ivra_BusPlugIn.h"
#include "Subsystems/utility/Ivra_CrashHooks.h"
#include "Subsystems/utility/Ivra_Env.h"
#include "Subsystems/utility/Ivra_Log.h"
#include "Subsystems/utility/Ivra_Text.h"
#include "Subsystems/utility/Ivra_Time.h"
#include "Subsystems/utility/Ivra_WindowsUtil.h"
#include "Subsystems/utility/KnownDeviceList.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <openssl/crypto.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <utility>

namespace IvraManager {
namespace {

const Ivra::Logger::UnitLog kLog(L"ivramgr");

class SystemClock final : public IvraManagerClock {
public:
    uint64_t nowMs() override { return GetTimeMs(); }
    void sleepMs(uint32_t ms) override { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
};

// The services of the listener that lives; empty ones outside a listener's life.
const IvraManagerServices kNoServices;
std::atomic<const IvraManagerServices*> g_listenerServices{nullptr};
const IvraManagerServices& svc() {
    const IvraManagerServices* s = g_listenerServices.load();
    return s ? *s : kNoServices;
}

// Socket slots and the link kind; compound changes under g_slotMutex.
std::recursive_mutex g_slotMutex;
std::atomic<int> g_current{-1}, g_wired{-1}, g_wireless{-1}, g_broadcast{-1}, g_tempWireless{-1};
std::atomic<LinkKind> g_linkKind{LinkKind::None};

std::atomic<IvraSessionInstance*> g_instance{nullptr};
std::mutex g_instanceMutex;  // held while the session is taken out and while a look-up reads it
std::atomic<IvraSessionManagerInterface*> g_rdp{nullptr};
std::atomic<IvraUSBInterface*> g_usb{nullptr};
std::atomic<void*> g_driverHandle{nullptr};
std::atomic<bool> g_destroying{false}, g_powerStop{false}, g_disconnectRequest{false}, g_cancelRequest{false},
    g_connectNow{false}, g_backgroundFailure{false}, g_wifiEnabled{false}, g_androidListening{true},
    g_receiveYield{false};

// Wakes a wait for the end of a session's destruction (g_destroying back to false).
std::mutex g_destroyedMutex;
std::condition_variable g_destroyedWake;
// The disconnect thread that deleted its own session, until someone joins it (at the latest when the
// program's statics go: it was on its way out when it was handed over).
struct EndingThread {
    std::thread thread;
    ~EndingThread() {
        if (thread.joinable()) thread.join();
    }
};
std::mutex g_endingMutex;
EndingThread g_ending;

// The shut-down waits for a session that another thread (the link's disconnect thread) is destroying:
// that destruction uses the listener's services, which go once the listener has stopped. The wait is
// bounded: a destruction that does not end within kDestroyWaitMs is left behind, with a log line, so that
// the engine's stop ends all the same. True when no session is being destroyed any more.
std::atomic<bool> g_destroyLeftBehind{false};
bool waitWhileDestroying() {
    const auto done = [] { return !g_destroying.load(); };
    std::unique_lock<std::mutex> lock(g_destroyedMutex);
    for (uint32_t waited = 0; !done();) {
        if (waited >= kDestroyWaitMs) {
            kLog.Normal("IvraManager::listenLoop gave up waiting for the session being destroyed after %u ms; "
                        "the shut-down goes on without it.",
                        waited);
            g_destroyLeftBehind = true;
            return false;
        }
        const uint32_t slice = std::min<uint32_t>(1000, kDestroyWaitMs - waited);
        if (g_destroyedWake.wait_for(lock, std::chrono::milliseconds(slice), done)) break;
        waited += slice;
        if (waited < kDestroyWaitMs)
            kLog.Normal("IvraManager::listenLoop waits for the session being destroyed (%u ms so far)", waited);
    }
    g_destroyLeftBehind = false;
    return true;
}

void joinEndingThread() {
    std::thread ending;
    {
        std::lock_guard<std::mutex> lock(g_endingMutex);
        ending = std::move(g_ending.thread);
    }
    if (ending.joinable()) ending.join();
}

std::mutex g_deviceMutex;
DirectDeviceInfo g_currentDevice;
// The seen devices by address text; `order` keeps the order in which they were first seen.
struct SeenEntry {
    IvraSeenDevice device;
    uint64_t order = 0;
};
std::mutex g_seenMutex;
std::unordered_map<std::string, SeenEntry> g_seen;
uint64_t g_seenOrder = 0;
bool g_seenFullLogged = false;

// Drops the entries last seen more than the lifetime ago; the number dropped. Under g_seenMutex.
size_t dropExpiredSeen(uint64_t now) {
    return std::erase_if(g_seen, [&](const auto& entry) {
        const uint64_t last = entry.second.device.lastSeenMs;
        return now > last && now - last > kSeenDeviceLifetimeMs;
    });
}
std::mutex g_receiveMutex;
std::unique_ptr<Platform::sync::Mutex> g_shutdownMutex;
std::mutex g_shutdownMutexLock;

Switches g_switches;
struct LastRun {
    uint64_t driver = 0, androidWired = 0, screenSaver = 0, sleep = 0, appleService = 0, appleWired = 0,
             wireless = 0, stylus = 0;
} g_last;

// The auth-token check runs on a worker so that a hung web call cannot stop the tick.
struct AuthCheck {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
};
std::shared_ptr<AuthCheck> g_authCheck;
// Its worker: joined before the next check starts and at the shut-down, so that none outlives the session
// manager it calls (both are used on the tick's thread only).
std::thread g_authThread;

void joinAuthCheck() {
    if (!g_authThread.joinable()) return;
    if (const std::shared_ptr<AuthCheck> check = g_authCheck) {
        std::unique_lock<std::mutex> lock(check->mutex);
        for (int seconds = 1;
             !check->done.wait_for(lock, std::chrono::seconds(1), [&] { return check->finished; }); ++seconds)
            kLog.Normal("IvraManager::listenLoop waits for the auth-token check (%d s)", seconds);
    }
    g_authThread.join();
}

// The listen thread.
std::thread g_listenThread;
std::mutex g_listenMutex;
std::condition_variable g_listenWake;
bool g_listenStop = false;

IvraControllerInterface* controller() { return svc().controller; }
bool shuttingDown() { return controller() && controller()->isShuttingDown(); }
bool suspended() { return controller() && controller()->isSuspended(); }
bool loggedIn() { return controller() && controller()->isLoggedIn(); }
bool sessionManagerIdle() {
    IvraSessionManagerInterface* rdp = g_rdp.load();
    return !rdp || !rdp->isConnected();
}

void setNonBlocking(int socket) {
    const int flags = fcntl(socket, F_GETFL, 0);
    if (flags >= 0) fcntl(socket, F_SETFL, flags | O_NONBLOCK);
}

void closeSlot(std::atomic<int>& slot, const char* label) {
    const int socket = slot.exchange(-1);
    if (socket != -1) {
        if (g_current.load() == socket) g_current.store(-1);
        closeSocket(socket, label);
    }
}

void closeAllSlots() {
    std::lock_guard<std::recursive_mutex> lock(g_slotMutex);
    closeSlot(g_wired, "ivraWiredConnection");
    closeSlot(g_wireless, "ivraWirelessConnection");
    closeSlot(g_broadcast, "udpConnection");
    closeSlot(g_tempWireless, "tempWirelessConnection");
    g_current.store(-1);
    g_linkKind.store(LinkKind::None);
}

// Makes the session for a socket link (with a key or none) and tells the controller.
void createSocketSession(int socket, const uint8_t* key) { startSession(socket, key); }

// The post-handshake test of a new wired link: it must be writable and not in error; data that the device
// already sent keeps it (only an end of stream or an error closes it).
bool wiredLinkAlive(int socket) {
    pollfd p{socket, POLLIN | POLLOUT, 0};
    const int ready = poll(&p, 1, 1500);
    if (ready <= 0) return false;
    if (p.revents & (POLLERR | POLLNVAL)) return false;
    if (p.revents & (POLLIN | POLLHUP)) {
        uint8_t byte;
        const ssize_t got = recv(socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (got == 0) return false;
        if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
    }
    return (p.revents & POLLOUT) != 0;
}

int socketError(int socket) {
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
    return error;
}

void runAuthCheck(IvraSessionManagerInterface* rdp) {
    if (g_authCheck) {
        std::lock_guard<std::mutex> lock(g_authCheck->mutex);
        if (!g_authCheck->finished) {
            kLog.Normal("  The previous auth-token check has not ended; this one is skipped.");
            return;
        }
    }
    joinAuthCheck();  // the previous one has finished
    auto check = std::make_shared<AuthCheck>();
    g_authCheck = check;
    g_authThread = std::thread([check, rdp] {
        Ivra::Utility::Ivra_WindowsUtil::InstallThreadCrashHandlers();
        rdp->checkAuthToken();
        std::lock_guard<std::mutex> lock(check->mutex);
        check->finished = true;
        check->done.notify_all();
    });
    std::unique_lock<std::mutex> lock(check->mutex);
    if (!check->done.wait_for(lock, std::chrono::milliseconds(svc().authCheckWaitMs),
                              [&] { return check->finished; }))
        kLog.Normal("  checkAuthToken has not ended after %u ms; the listener goes on.", svc().authCheckWaitMs);
}

void setExecutionState(uint32_t flags) {
    if (svc().setExecutionState) {
        svc().setExecutionState(flags);
        return;
    }
    const Platform::power::Result result = Platform::power::SetThreadExecutionState(flags);
    if (result.unserved)
        kLog.Detailed("  Power request 0x%08x reached neither logind nor an X server.", flags);
}

bool switchOn(const char* name) { return GetEnvInt(name) < 1; }

}  // namespace

IvraManagerClock& IvraSystemClockImpl() {
    static SystemClock clock;
    return clock;
}

IvraManagerClock& clock() { return svc().clock ? *svc().clock : IvraSystemClockImpl(); }

bool startSession(int socket, const uint8_t* key) {
    if (!svc().createInstance || g_instance.load() || g_destroying.load()) return false;
    if (!key) kLog.Normal("  Session on socket %d runs unencrypted.", socket);
    IvraSessionInstance* instance = svc().createInstance(socket, key);
    if (!instance) return false;
    IvraSessionInstance* expected = nullptr;
    if (!g_instance.compare_exchange_strong(expected, instance)) {
        delete instance;  // another session won the slot meanwhile
        return false;
    }
    if (controller()) controller()->sendDeviceConnected(L"");
    g_backgroundFailure.store(false);
    return true;
}

// Services and test support -------------------------------------------------------------------------

const IvraManagerServices& services() { return svc(); }

namespace {
// Every slot, flag, list and time back to its initial value.
void resetState() {
    g_current = g_wired = g_wireless = g_broadcast = g_tempWireless = -1;
    g_linkKind = LinkKind::None;
    g_instance = nullptr;
    g_rdp = nullptr;
    g_usb = nullptr;
    g_driverHandle = nullptr;
    g_destroying = g_powerStop = g_disconnectRequest = g_cancelRequest = g_connectNow = g_backgroundFailure =
        g_wifiEnabled = g_receiveYield = false;
    g_androidListening = true;
    g_destroyLeftBehind = false;
    {
        std::lock_guard<std::mutex> lock(g_deviceMutex);
        g_currentDevice = DirectDeviceInfo{};
    }
    {
        std::lock_guard<std::mutex> lock(g_seenMutex);
        g_seen.clear();
        g_seenOrder = 0;
        g_seenFullLogged = false;
    }
    clearCandidates();
    g_switches = Switches{};
    g_last = LastRun{};
    joinAuthCheck();
    g_authCheck.reset();
}
}  // namespace

Listener::Listener(const IvraManagerServices& services) {
    const char* missing = !services.controller        ? "controller"
                          : !services.uiSignals       ? "uiSignals"
                          : !services.createUSB       ? "createUSB"
                          : !services.createInstance  ? "createInstance"
                          : !services.createAndroidInstance ? "createAndroidInstance"
                                                      : nullptr;
    if (missing) {
        kLog.Normal("The device listener cannot start without its %s.", missing);
        throw std::invalid_argument(std::string("device listener: no ") + missing);
    }
    const IvraManagerServices* none = nullptr;
    if (!g_listenerServices.compare_exchange_strong(none, &services)) {
        kLog.Normal("A device listener exists already; a second one is refused.");
        throw std::logic_error("device listener: one exists already");
    }
    resetState();
}

Listener::~Listener() {
    // A destruction that the shut-down left behind is not waited for a second time.
    if (!g_destroyLeftBehind.load()) waitWhileDestroying();
    joinEndingThread();
    resetState();
    g_listenerServices.store(nullptr);
}

// State ---------------------------------------------------------------------------------------------

int currentSocket() { return g_current.load(); }
int wiredSocket() { return g_wired.load(); }
int wirelessSocket() { return g_wireless.load(); }
int broadcastSocket() { return g_broadcast.load(); }
int temporaryWirelessSocket() { return g_tempWireless.load(); }
void setCurrentSocket(int socket) {
    std::lock_guard<std::recursive_mutex> lock(g_slotMutex);
    g_current = socket;
    if (socket != -1) g_linkKind = LinkKind::Socket;
}
void setWiredSocket(int socket) { g_wired = socket; }
void setWirelessSocket(int socket) { g_wireless = socket; }
void setBroadcastSocket(int socket) { g_broadcast = socket; }
void setTemporaryWirelessSocket(int socket) { g_tempWireless = socket; }
bool isAndroidAccessorySession() { return g_linkKind.load() == LinkKind::AndroidAccessory; }
void setAndroidAccessorySession(bool on) {
    std::lock_guard<std::recursive_mutex> lock(g_slotMutex);
    if (on) g_linkKind = LinkKind::AndroidAccessory;
    else if (g_linkKind.load() == LinkKind::AndroidAccessory) g_linkKind = LinkKind::None;
}
bool wiredLinkBusy() { return g_wired.load() != -1 || isAndroidAccessorySession(); }

IvraSessionInstance* currentInstance() { return g_instance.load(); }
bool currentSessionHasDirectLink() {
    std::lock_guard<std::mutex> lock(g_instanceMutex);
    IvraSessionInstance* instance = g_instance.load();
    return instance && instance->hasDirectLink();
}
bool currentSessionBeingDestroyed() {
    std::lock_guard<std::mutex> lock(g_instanceMutex);
    IvraSessionInstance* instance = g_instance.load();
    return instance && instance->isBeingDestroyed();
}
int decryptWithCurrentSession(IvraDirectHeader& header, uint8_t* buffer) {
    std::lock_guard<std::mutex> lock(g_instanceMutex);
    IvraSessionInstance* instance = g_instance.load();
    if (!instance || !instance->hasDirectLink()) return -1;
    return instance->decrypt(header, buffer) ? 1 : 0;
}
bool isDestroyingInstance() { return g_destroying.load(); }
void setPowerStop(bool on) { g_powerStop = on; }
bool powerStop() { return g_powerStop.load(); }
bool disconnectRequested() { return g_disconnectRequest.load(); }
bool cancelRequested() { return g_cancelRequest.load(); }
void clearCancelRequest() { g_cancelRequest = false; }
void setConnectNow(bool on) { g_connectNow = on; }
bool connectNow() { return g_connectNow.load(); }
void setBackgroundFailure(bool on) { g_backgroundFailure = on; }
bool backgroundFailure() { return g_backgroundFailure.load(); }
void setWifiEnabled(bool on) { g_wifiEnabled = on; }
bool wifiEnabled() { return g_wifiEnabled.load(); }
bool androidUSBListening() { return g_androidListening.load(); }
void setCurrentDeviceRecord(const DirectDeviceInfo& device) {
    std::lock_guard<std::mutex> lock(g_deviceMutex);
    g_currentDevice = device;
}
DirectDeviceInfo getConnectedDeviceInfo() {
    std::lock_guard<std::mutex> lock(g_deviceMutex);
    return g_currentDevice;
}
void* driverInterfaceHandle() { return g_driverHandle.load(); }
std::mutex& receiveMutex() { return g_receiveMutex; }
bool receiveYield() { return g_receiveYield.load(); }
void setReceiveYield(bool on) { g_receiveYield = on; }

std::vector<IvraSeenDevice> seenDevices() {
    std::vector<const SeenEntry*> entries;
    std::vector<IvraSeenDevice> out;
    std::lock_guard<std::mutex> lock(g_seenMutex);
    entries.reserve(g_seen.size());
    for (const auto& entry : g_seen) entries.push_back(&entry.second);
    std::sort(entries.begin(), entries.end(), [](const SeenEntry* a, const SeenEntry* b) { return a->order < b->order; });
    out.reserve(entries.size());
    for (const SeenEntry* entry : entries) out.push_back(entry->device);
    return out;
}

void addSendDeviceItem(const DirectDeviceInfo& device) {
    kLog.Detailed("IvraManager::addSendDeviceItem");
    const uint64_t now = clock().nowMs();
    IvraSeenDevice seen;
    std::memcpy(seen.address, device.address, sizeof seen.address);
    std::memcpy(seen.deviceName, device.deviceName, sizeof seen.deviceName);
    seen.address[sizeof seen.address - 1] = '\0';
    seen.deviceName[sizeof seen.deviceName - 1] = '\0';
    seen.lastSeenMs = now;
    bool changed = false;
    {
        std::lock_guard<std::mutex> lock(g_seenMutex);
        const auto known = g_seen.find(seen.address);
        if (known != g_seen.end()) {
            known->second.device.lastSeenMs = now;
        } else {
            changed = dropExpiredSeen(now) > 0;
            if (g_seen.size() < kMaxSeenDevices) {
                g_seen.emplace(seen.address, SeenEntry{seen, ++g_seenOrder});
                g_seenFullLogged = false;
                changed = true;
            } else if (!g_seenFullLogged) {
                kLog.Normal("The seen-device list holds %zu devices; new ones are not taken until one ages out.",
                            g_seen.size());
                g_seenFullLogged = true;
            }
        }
    }
    if (changed && controller()) controller()->sendChangeInSeenDevice();
}

bool expireSeenDevices() {
    const uint64_t now = clock().nowMs();
    std::lock_guard<std::mutex> lock(g_seenMutex);
    return dropExpiredSeen(now) > 0;
}

// Sockets -------------------------------------------------------------------------------------------

std::shared_mutex& socketUseLock() {
    static std::shared_mutex lock;
    return lock;
}

bool closeSocket(int socket, const char* label) {
    int closed;
    {
        // Waits for a send or receive of the link that still uses the descriptor, so that its number is
        // never reused under it.
        std::unique_lock<std::shared_mutex> use(socketUseLock());
        closed = close(socket);
    }
    if (closed == 0) return true;
    const int error = errno;
    const char* name = nullptr;
    switch (error) {
    case EINTR: name = "WSAEINTR"; break;
    case EWOULDBLOCK: name = "WSAEWOULDBLOCK"; break;
    case EINPROGRESS: name = "WSAEINPROGRESS"; break;
    case ENETDOWN: name = "WSAENETDOWN"; break;
    default: break;
    }
    if (name) kLog.Normal("%s socket could not be closed. WSAGetLastError() returns %s.", label, name);
    else kLog.Normal("%s socket could not be closed. WSAGetLastError() returns %d (unexpected).", label, error);
    return false;
}

void cleanupSockets() {
    kLog.Normal("IvraManager::cleanupSockets");
    if (g_instance.load()) return;
    closeAllSlots();
}

void forceCloseSockets() {
    kLog.Normal("IvraManager::forceCloseSockets");
    closeAllSlots();
}

void cleanupWiredSockets() {
    kLog.Normal("IvraManager::cleanupWiredSockets");
    std::lock_guard<std::recursive_mutex> lock(g_slotMutex);
    closeSlot(g_wired, "ivraWiredConnection");
}

void cleanupWirelessSockets() {
    kLog.Normal("IvraManager::cleanupWirelessSockets");
    std::lock_guard<std::recursive_mutex> lock(g_slotMutex);
    closeSlot(g_wireless, "ivraWirelessConnection");
    closeSlot(g_broadcast, "udpConnection");
    closeSlot(g_tempWireless, "tempWirelessConnection");
}

bool closeCurrentSocket() {
    kLog.Normal("IvraManager::closeCurrentSocket");
    kLog.Normal("  WSAGetLastError:%ld prior to closing.", static_cast<long>(errno));
    {
        std::lock_guard<std::recursive_mutex> lock(g_slotMutex);
        const int current = g_current.load();
        const bool android = isAndroidAccessorySession();
        // When the session moves, the current slot takes the other link before the old one closes: the
        // link's threads, which end when the current slot is empty, never see it empty.
        if (android || (current != -1 && current == g_wired.load())) {
            kLog.Normal("Closing ivraWiredConnection.");
            if (g_wireless.load() == -1) {
                if (android) g_linkKind = LinkKind::None;  // the USB object owns that link; no descriptor here
                else closeSlot(g_wired, "ivraWiredConnection");
                g_current = -1;
                forceCloseSockets();
                return true;
            }
            kLog.Normal("Switching from wired to wireless.");
            if (controller()) controller()->ReportSwitchingConnection(true);
            setNonBlocking(g_wireless.load());
            g_current = g_wireless.load();
            g_linkKind = LinkKind::Socket;
            if (!android) closeSlot(g_wired, "ivraWiredConnection");
        } else if (current != -1 && current == g_wireless.load()) {
            kLog.Normal("Closing ivraWirelessConnection.");
            if (g_wired.load() == -1) {
                closeSlot(g_wireless, "ivraWirelessConnection");
                g_current = -1;
                g_linkKind = LinkKind::None;
                return true;
            }
            kLog.Normal("Switching from wireless to wired.");
            g_current = g_wired.load();
            closeSlot(g_wireless, "ivraWirelessConnection");
        } else {
            kLog.Normal("Already closed.");
            return true;
        }
    }
    if (controller()) controller()->updateConnectedControlsSignal(L"");
    return false;
}

void cutWifi() {
    kLog.Normal("IvraManager::cutWifi");
    if (isWirelessSessionActive()) {
        kLog.Normal("IvraManager::requestDisconnect");
        g_disconnectRequest = true;
    } else {
        cleanupWirelessSockets();
    }
}

void requestCancel() {
    kLog.Normal("IvraManager::requestCancel");
    g_cancelRequest = true;
}

bool isWirelessSessionActive() {
    const int current = g_current.load();
    return current != -1 && current == g_wireless.load();
}

bool hasWirelessSocket() { return g_wireless.load() != -1; }

// Sessions ------------------------------------------------------------------------------------------

void instanceDisconnected(IvraSessionInstance* session, bool connectionEnding) {
    kLog.Normal("instanceDisconnected %p", static_cast<void*>(session));
    kLog.Normal("  destroyingInstance %c, instance %p", g_destroying.load() ? 'Y' : 'N',
                static_cast<void*>(g_instance.load()));
    if (!g_instance.load()) return;
    bool expected = false;
    if (!g_destroying.compare_exchange_strong(expected, true)) return;
    // One step under the instance lock takes the session out: whoever gets it destroys it, everyone else
    // finds none, and no look-up is reading it while it goes.
    IvraSessionInstance* instance = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_instanceMutex);
        IvraSessionInstance* present = g_instance.load();
        // A disconnect that names a session ends only that one: late news of an ended session must not end
        // the session that runs now.
        if (session && session != present) {
            kLog.Normal("  instanceDisconnected for a session that is no longer the current one: ignored.");
        } else if (present && !present->isBeingDestroyed()) {
            instance = g_instance.exchange(nullptr);
        }
    }
    if (instance) {
        kLog.Normal("Destroying instance");
        forceCloseSockets();
        if (!instance->isBeingDestroyed()) {
            instance->destroyInstance(connectionEnding);
            clock().sleepMs(500);
            delete instance;
        }
    }
    std::lock_guard<std::mutex> lock(g_destroyedMutex);
    g_destroying = false;
    g_destroyedWake.notify_all();
}

void adoptEndingThread(std::thread thread) {
    std::thread previous;
    {
        std::lock_guard<std::mutex> lock(g_endingMutex);
        previous = std::exchange(g_ending.thread, std::move(thread));
    }
    if (previous.joinable()) previous.join();  // it was on its way out when it was handed over
}

IvraSessionInstance* getInstanceForConnectionID(const std::wstring& connectionId) {
    if (IvraSessionManagerInterface* rdp = g_rdp.load()) {
        if (IvraSessionInstance* instance = rdp->getInstanceForConnectionID(connectionId))
            return instance->isBeingDestroyed() ? nullptr : instance;
    }
    std::lock_guard<std::mutex> lock(g_instanceMutex);
    IvraSessionInstance* instance = g_instance.load();
    if (!instance || instance->isBeingDestroyed() || g_destroying.load()) return nullptr;
    return instance;
}

bool getDriverCaptureOption(IvraSessionInstance* session) {
    if (!controller() || !controller()->frameRate30Mark()) return true;
    if (!session) return false;
    if (session->isRDPStreamConnected() && !session->peerSupports60FPS()) return true;
    if (session->isAndroidDevice() && !session->peerSupports60FPS()) return true;
    return false;
}

void setEnableAndroidUSBListening(bool enabled) {
    kLog.Detailed("setEnableAndroidUSBListening %s", enabled ? "true" : "false");
    g_androidListening = enabled;
    if (IvraUSBInterface* usb = g_usb.load()) usb->setAOAPEnabled(enabled);
}

void startShutdown() {
    kLog.Normal("IvraManager::startShutdown - Starting shutdown process");
    std::lock_guard<std::mutex> lock(g_shutdownMutexLock);
    int error = 0;
    auto mutex = Platform::sync::Mutex::CreateNamed("Global\\IVRA_SHUTDOWN_MUTEX", false, nullptr, &error);
    if (!mutex) {
        kLog.Normal("IvraManager::startShutdown - Failed to create shutdown mutex");
        return;
    }
    kLog.Normal("IvraManager::startShutdown - Acquiring shutdown mutex");
    const int32_t result = mutex->Wait(5000);
    if (result != Platform::sync::kWaitObject0 && result != Platform::sync::kWaitAbandoned0) {
        // Not owned: nothing to release later (the handle closes here).
        kLog.Normal("IvraManager::startShutdown - Failed to acquire shutdown mutex, WaitForSingleObject returned %lu",
                    static_cast<unsigned long>(static_cast<uint32_t>(result)));
        return;
    }
    g_shutdownMutex = std::move(mutex);
    kLog.Normal("IvraManager::startShutdown - Shutdown mutex acquired");
}

void endShutdown() {
    kLog.Normal("IvraManager::endShutdown - Ending shutdown process");
    std::lock_guard<std::mutex> lock(g_shutdownMutexLock);
    if (g_shutdownMutex) {
        kLog.Normal("IvraManager::endShutdown - Releasing shutdown mutex");
        g_shutdownMutex->Release();
        g_shutdownMutex.reset();
        kLog.Normal("IvraManager::endShutdown - Shutdown mutex released");
    }
}

bool isConfigurationMirrored() {
    int topology = 0;
    const int status = Platform::topology::QueryTopology(&topology);
    if (status != Platform::topology::kSuccess) {
        kLog.Normal("isConfigurationMirrored: QueryDisplayConfig failed with error %d", status);
        return false;
    }
    kLog.Normal("isConfigurationMirrored: Current topology is %d", topology);
    return topology == Platform::topology::kTopologyClone;
}

void clearPendingMessage() {}
void setAutoconnect(bool) {}
bool isConnectFailed() { return false; }

// The Apple wired check -------------------------------------------------------------------------------

void doCheckForNewAppleWiredClient() {
    if (suspended() || wiredLinkBusy() || !sessionManagerIdle()) return;
    const int socket = svc().attemptAppleUSBConnection ? svc().attemptAppleUSBConnection()
                                                            : AttemptAppleUSBConnection();
    if (socket == -1) return;
    g_wired = socket;
    kLog.Normal("New iOS wired connection, socket %d.", socket);
    if (controller()) controller()->showNotificationForNewAppleUSBConnection();

    const bool directSession = currentSessionHasDirectLink();
    uint8_t key[16];
    if (!directSession && !g_destroying.load()) {
        const bool keyed = wiredHandShake(key);
        if (g_wired.load() == -1) {
            OPENSSL_cleanse(key, sizeof key);
            return;
        }
        setCurrentSocket(socket);
        setNonBlocking(socket);
        if (!wiredLinkAlive(socket)) {
            kLog.Normal("  The new wired link failed its test after the handshake.");
            forceCloseSockets();
            OPENSSL_cleanse(key, sizeof key);
            return;
        }
        createSocketSession(socket, keyed ? key : nullptr);
        OPENSSL_cleanse(key, sizeof key);
        return;
    }
    if (g_wireless.load() == -1 || g_destroying.load()) {
        cleanupWiredSockets();
        return;
    }

    kLog.Normal("Received wired connection while on wireless connection.");
    g_receiveYield = true;
    std::unique_lock<std::mutex> receiveLock(g_receiveMutex);
    g_receiveYield = false;
    int failedToRead = 1;
    const bool sameDevice = testPublicKey(socket, &failedToRead);
    if (!sameDevice && failedToRead) {
        kLog.Normal("Failed in receiving the public key, cleanup the connection.");
        cleanupWiredSockets();
        return;
    }
    if (sameDevice) {
        kLog.Normal("Same device, switching from wireless to wired.");
        if (controller()) controller()->ReportSwitchingConnection(false);
        setNonBlocking(socket);
        setCurrentSocket(socket);
        receiveLock.unlock();
        if (controller()) controller()->updateConnectedControlsSignal(L"");
        return;
    }
    kLog.Normal("Different device, closing and starting new connection.");
    int setAside = -1;
    {
        std::lock_guard<std::recursive_mutex> lock(g_slotMutex);
        setAside = g_wired.exchange(-1);
        g_current = -1;
    }
    if (g_instance.load() && !currentSessionBeingDestroyed()) {
        receiveLock.unlock();  // the old link's receive thread must be able to finish
        instanceDisconnected(nullptr, true);
        receiveLock.lock();
    }
    clock().sleepMs(1000);
    if (g_destroying.load() || setAside == -1) {
        if (setAside != -1) closeSocket(setAside, "ivraWiredConnection");
        return;
    }
    g_wired = setAside;
    const bool keyed = wiredHandShake(key);
    if (g_wired.load() == -1) {
        OPENSSL_cleanse(key, sizeof key);
        return;
    }
    if (socketError(setAside) != 0) {
        kLog.Normal("  The wired link reports an error after the handshake; it is closed.");
        cleanupWiredSockets();
        OPENSSL_cleanse(key, sizeof key);
        return;
    }
    setCurrentSocket(setAside);
    createSocketSession(setAside, keyed ? key : nullptr);
    OPENSSL_cleanse(key, sizeof key);
}

// The listen thread -------------------------------------------------------------------------------------

void listenForRDPTCP() {
    Ivra::Utility::Ivra_WindowsUtil::InstallThreadCrashHandlers();
    kLog.Normal("IvraManager::listenForRDPTCP");
    while (!shuttingDown()) {
        {
            std::unique_lock<std::mutex> lock(g_listenMutex);
            if (g_listenWake.wait_for(lock, std::chrono::milliseconds(1000), [] { return g_listenStop; })) break;
        }
        IvraSessionManagerInterface* rdp = g_rdp.load();
        if (!rdp || !rdp->isReadyToSend()) continue;
        if (!controller() || !controller()->screenSharingAllowed()) continue;
        if (rdp->multipleHostConnectionsAllowed() || !rdp->isPrimaryConnected()) rdp->rdpHost_ListenForTcp();
    }
}

// The loop ----------------------------------------------------------------------------------------------

Switches readSwitches() {
    Switches s;
    s.androidWiredCheck = switchOn("IVRA_DISABLE_PERIODIC_ANDROID_WIRED_CHECK");
    s.authCheck = switchOn("IVRA_DISABLE_PERIODIC_AUTH_CHECK");
    s.screenSaverPrevent = switchOn("IVRA_DISABLE_PERIODIC_SCREEN_SAVER_PREVENT");
    s.sleepPrevent = switchOn("IVRA_DISABLE_PERIODIC_SLEEP_PREVENT");
    s.appleServiceCheck = switchOn("IVRA_DISABLE_PERIODIC_APPLE_SERVICE_CHECK");
    s.appleWiredCheck = switchOn("IVRA_DISABLE_PERIODIC_APPLE_WIRED_CHECK");
    s.wirelessCheck = switchOn("IVRA_DISABLE_PERIODIC_WIRELESS_CHECK");
    s.expiredDevicesCheck = switchOn("IVRA_DISABLE_EXPIRED_DEVICES_CHECK");
    s.stylusApplicationCheck = switchOn("IVRA_DISABLE_STYLUS_APPLICATION_CHECK");
    s.displayDriverLoading = switchOn("IVRA_DISABLE_DISPLAY_DRIVER_LOADING");
    return s;
}

Switches currentSwitches() { return g_switches; }

void listenLoopStart() {
    kLog.Normal("IvraManager::listenLoop");
    if (svc().loadDnssd) svc().loadDnssd();
    else loadDnssd();
    if (svc().createSessionManager) {
        kLog.Normal("IvraManager::listenLoop creating IvraRDP object.");
        g_rdp = svc().createSessionManager();
        if (g_rdp.load() && GetEnvInt("IVRA_DISABE_RDP_LISTEN_THREAD") < 1) {
            kLog.Normal("IvraManager::listenLoop creating RDPTCPListenThread.");
            {
                std::lock_guard<std::mutex> lock(g_listenMutex);
                g_listenStop = false;
            }
            g_listenThread = std::thread(listenForRDPTCP);
        }
    }
    kLog.Normal("IvraManager::listenLoop creating ivraUSB.");
    g_usb = svc().createUSB ? svc().createUSB() : nullptr;
    if (IvraUSBInterface* usb = g_usb.load()) usb->setAOAPEnabled(g_androidListening.load());
    if (IvraSessionManagerInterface* rdp = g_rdp.load()) runAuthCheck(rdp);
    g_switches = readSwitches();
    const bool plugged = svc().plugDisplay ? svc().plugDisplay(true)
                                                : Ivra::Utility::PlugIvraHardware(Ivra::Utility::IvraBusDeviceDisplay, true);
    if (!plugged) kLog.Normal("Failed to plug in IvraDisplayDriver.");
}

bool runTick() {
    const Switches& sw = g_switches;
    IvraManagerClock& clk = clock();
    if (loggedIn()) {
        // 1. The display-driver interface.
        if (sw.displayDriverLoading && !g_driverHandle.load() && !shuttingDown() &&
            clk.nowMs() - g_last.driver > 5000 && svc().openDriverInterface) {
            void* handle = nullptr;
            for (int attempt = 0; attempt < 10 && !handle; ++attempt) {
                handle = svc().openDriverInterface();
                if (!handle) clk.sleepMs(100);
            }
            g_driverHandle = handle;
            g_last.driver = clk.nowMs();
        }
        // 2. Android wired check.
        if (sw.androidWiredCheck && !g_powerStop.load() && !shuttingDown() && !suspended() &&
            g_androidListening.load() && !wiredLinkBusy() && sessionManagerIdle() &&
            clk.nowMs() - g_last.androidWired > 5000) {
            IvraUSBInterface* usb = g_usb.load();
            if (usb && !suspended() && g_androidListening.load() && !wiredLinkBusy() && sessionManagerIdle()) {
                if (usb->findAccessory() && !g_instance.load() && !g_destroying.load()) {
                    {
                        std::lock_guard<std::recursive_mutex> lock(g_slotMutex);
                        g_linkKind = LinkKind::AndroidAccessory;
                    }
                    IvraSessionInstance* instance =
                        svc().createAndroidInstance ? svc().createAndroidInstance() : nullptr;
                    IvraSessionInstance* expected = nullptr;
                    if (instance && g_instance.compare_exchange_strong(expected, instance)) {
                        if (controller()) controller()->sendDeviceConnected(L"");
                        g_backgroundFailure = false;
                        if (controller()) controller()->showNotificationForNewAndroidUSBConnection();
                    } else {
                        delete instance;
                        g_linkKind = LinkKind::None;
                    }
                } else if (usb->accessorySeen()) {
                    if (controller()) controller()->showNotificationForAndroidUSBDebuggingDisabled();
                }
            }
            g_last.androidWired = clk.nowMs();
        }
        // 3. Auth-token check.
        IvraSessionManagerInterface* rdp = g_rdp.load();
        if (sw.authCheck && !shuttingDown() && rdp) {
            int interval = svc().authCheckIntervalSeconds ? svc().authCheckIntervalSeconds() : 0;
            if (interval < 10) {
                kLog.Normal("WARNING:  Server-specified time betweeen auth token checks is only %d seconds; using 10 seconds instead.",
                            interval);
                interval = 10;
            }
            const int64_t since = svc().secondsSinceLastAuth ? svc().secondsSinceLastAuth() : 0;
            if (since >= interval) {
                kLog.Detailed("doPeriodicAuthCheck calling checkAuthToken");
                runAuthCheck(rdp);
            }
        }
        // 4. Screen-saver prevention.
        if (sw.screenSaverPrevent && !shuttingDown() && !suspended()) {
            const bool hostSession = rdp && rdp->getNumberOfHostConnections() > 0 && rdp->isPrimaryConnected();
            const bool policy = !(controller() && controller()->disableConnectionPreventSleep()) ||
                                (rdp && rdp->isViewerConnectionActive() && !wiredLinkBusy());
            if ((wiredLinkBusy() || hostSession) && policy) {
                if (g_last.screenSaver == 0) g_last.screenSaver = clk.nowMs();
                if (clk.nowMs() - g_last.screenSaver > 30000) {
                    setExecutionState(Platform::power::ES_DISPLAY_REQUIRED | Platform::power::ES_SYSTEM_REQUIRED);
                    g_last.screenSaver = clk.nowMs();
                    kLog.Detailed("Reset screen saver idle timer.");
                }
            }
        }
        // 5. Sleep prevention.
        if (sw.sleepPrevent && !shuttingDown()) {
            if (g_last.sleep == 0) g_last.sleep = clk.nowMs();
            if (clk.nowMs() - g_last.sleep > 30000) {
                const bool prevent = controller() && controller()->preventSleepSetting() &&
                                     !controller()->disablePreventSleep();
                if (prevent) {
                    setExecutionState(Platform::power::ES_CONTINUOUS | Platform::power::ES_SYSTEM_REQUIRED);
                    g_last.sleep = clk.nowMs();
                    kLog.Detailed("Reset screen saver idle timer.");
                } else {
                    setExecutionState(Platform::power::ES_CONTINUOUS);
                }
            }
        }
        // 6. Apple service check.
        if (sw.appleServiceCheck && !shuttingDown() && !suspended() && !wiredLinkBusy() &&
            clk.nowMs() - g_last.appleService > 10000) {
            if (controller()) controller()->updateAppleServiceStateSignal();
            g_last.appleService = clk.nowMs();
        }
        // 7. Apple wired check.
        if (sw.appleWiredCheck && !g_powerStop.load() && !shuttingDown() && !suspended() && !wiredLinkBusy() &&
            sessionManagerIdle() && clk.nowMs() - g_last.appleWired > 5000) {
            doCheckForNewAppleWiredClient();
            g_last.appleWired = clk.nowMs();
        }
        // 8. Wi-Fi check.
        if (sw.wirelessCheck && !shuttingDown() && !suspended() && g_wireless.load() == -1 && sessionManagerIdle() &&
            clk.nowMs() - g_last.wireless > 5000) {
            if (svc().checkForNewWirelessClient) svc().checkForNewWirelessClient();
            else doCheckForNewWirelessClient();
            g_last.wireless = clk.nowMs();
        }
        // 9. Expiry of seen devices.
        if (sw.expiredDevicesCheck && !shuttingDown()) {
            kLog.Detailed("IvraManager::checkExpiredDevices");
            if (expireSeenDevices() && controller()) controller()->sendChangeInSeenDevice();
        }
        // 10. Stylus-application check.
        if (sw.stylusApplicationCheck && controller() && controller()->stylusNotificationEnabled() && !shuttingDown() &&
            !suspended()) {
            bool eligible = false;
            if (rdp && rdp->isHostMirroring()) eligible = rdp->isDXGIStreamRunning();
            else eligible = wiredLinkBusy() || g_wireless.load() != -1 || (rdp && rdp->isConnected());
            if (eligible) {
                std::wstring found;
                controller()->withStylusApplications([&](std::vector<std::wstring>& pending) {
                    if (pending.empty() || clk.nowMs() - g_last.stylus < 15000) return;
                    g_last.stylus = clk.nowMs();
                    const int index = svc().doesProcessExist ? svc().doesProcessExist(pending)
                                                                  : Ivra::Utility::DoesProcessExists(pending);
                    if (index >= 0 && static_cast<size_t>(index) < pending.size()) {
                        found = pending[static_cast<size_t>(index)];
                        pending.erase(pending.begin() + index);
                    }
                });
                if (!found.empty()) controller()->showStylusHelpNotification(found);
            }
        }
    }
    // 11. The disconnect request.
    if (g_disconnectRequest.exchange(false)) {
        kLog.Normal("IvraManager::listenLoop calling instanceDisconnect.");
        instanceDisconnected(nullptr, true);
    }
    // 12. The end of the loop.
    return !shuttingDown();
}

void listenLoopShutdown() {
    {
        std::lock_guard<std::mutex> lock(g_listenMutex);
        g_listenStop = true;
    }
    g_listenWake.notify_all();
    if (g_listenThread.joinable()) g_listenThread.join();

    joinAuthCheck();
    instanceDisconnected(nullptr, true);
    waitWhileDestroying();
    joinEndingThread();
    if (void* handle = g_driverHandle.exchange(nullptr)) {
        if (svc().closeDriverInterface) svc().closeDriverInterface(handle);
    }
    if (svc().plugDisplay) svc().plugDisplay(false);
    else Ivra::Utility::PlugIvraHardware(Ivra::Utility::IvraBusDeviceDisplay, false);
    cleanupSockets();
    if (IvraSessionManagerInterface* rdp = g_rdp.load()) {
        rdp->disconnectHostConnections();
        rdp->disconnectClientConnection();
    }
    if (svc().stopLog) svc().stopLog();
    else log_stop();
    if (controller() && controller()->isRestartRequested()) {
        if (svc().relaunchApplication) svc().relaunchApplication(L"/DELAYRESTART");
        else Ivra::Utility::Ivra_WindowsUtil::RelaunchApplication(L"/DELAYRESTART");
    }
    if (svc().unloadDnssd) svc().unloadDnssd();
    else unloadDnssd();
    kLog.Normal("IvraManager::listenLoop calling exit(0).");
    if (svc().quitApplication) svc().quitApplication();
    else if (QCoreApplication* app = QCoreApplication::instance())
        QMetaObject::invokeMethod(app, "quit", Qt::QueuedConnection);
}

namespace {
// The wait between two passes of the loop; a stop of the listener ends it early.
std::mutex g_loopMutex;
std::condition_variable g_loopWake;
bool g_loopStop = false;

void waitForNextTick() {
    if (svc().clock) {
        // A clock of the caller (a test's) keeps the time: the wait is its sleep.
        clock().sleepMs(kTickSleepMs);
        return;
    }
    std::unique_lock<std::mutex> lock(g_loopMutex);
    g_loopWake.wait_for(lock, std::chrono::milliseconds(kTickSleepMs), [] { return g_loopStop; });
}

bool loopStopped() {
    std::lock_guard<std::mutex> lock(g_loopMutex);
    return g_loopStop;
}
}  // namespace

void Listener::stopLoop() {
    {
        std::lock_guard<std::mutex> lock(g_loopMutex);
        g_loopStop = true;
    }
    g_loopWake.notify_all();
}

void listenLoop(const std::function<void()>& afterStart, const std::function<void()>& afterPass) {
    {
        std::lock_guard<std::mutex> lock(g_loopMutex);
        g_loopStop = false;
    }
    listenLoopStart();
    if (afterStart) afterStart();
    while (!loopStopped() && runTick()) {
        if (afterPass) afterPass();
        if (loopStopped()) break;
        waitForNextTick();
    }
    listenLoopShutdown();
}

}  // namespace IvraManager

IvraManagerClock& IvraSystemClock() { return IvraManager::IvraSystemClockImpl(); }
