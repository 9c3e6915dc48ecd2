// Wi-Fi discovery and connection: DNS-SD browsing through the system's DNS-SD compatibility library (bound
// at run time), UDP announcements on port 3839, the device record asked on port 3840, the handshake with a
// chosen device, and the background Wi-Fi link of a wired session.
#include "Subsystems/sessions/direct/IvraDirectHandshake.h"
#include "Subsystems/sessions/direct/IvraManager.h"
#include "Subsystems/sessions/direct/IvraWifiRecords.h"
#include "Subsystems/utility/Ivra_Log.h"

#include <avahi-compat-libdns_sd/dns_sd.h>

#include <openssl/crypto.h>

#include <arpa/inet.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <unordered_map>

namespace IvraManager {
IvraManagerClock& clock();
}

namespace {

const Ivra::Logger::UnitLog kLog(L"ivramgr");

std::atomic<uint16_t> g_udpPort{3839};
std::atomic<uint16_t> g_devicePort{3840};
std::mutex g_addressMutex;
sockaddr_in g_deviceAddress{};
// The candidates of one Wi-Fi check in the order they were heard, and where each uuid is among them
// (engine thread only).
std::vector<DirectDeviceInfo> g_candidates;
std::unordered_map<std::string, size_t> g_candidateIndex;
bool g_candidatesFullLogged = false;

std::string uuidKey(const DirectDeviceInfo& device) {
    return std::string(device.deviceUuid, strnlen(device.deviceUuid, sizeof device.deviceUuid));
}

// The DNS-SD library and the entry points the check uses.
struct Dnssd {
    void* library = nullptr;
    decltype(&DNSServiceBrowse) browse = nullptr;
    decltype(&DNSServiceProcessResult) processResult = nullptr;
    decltype(&DNSServiceRefDeallocate) refDeallocate = nullptr;
    decltype(&DNSServiceRefSockFD) refSockFD = nullptr;
    decltype(&DNSServiceResolve) resolve = nullptr;
    decltype(&DNSServiceQueryRecord) queryRecord = nullptr;
};
std::mutex g_dnssdMutex;
Dnssd g_dnssd;
std::string g_resolvedAddress;
bool g_resolved = false;  // set by the resolve callback

// Waits up to timeoutMs for the reference's socket and processes one result; false on time-out.
bool processOne(DNSServiceRef ref, int timeoutMs) {
    pollfd p{g_dnssd.refSockFD(ref), POLLIN, 0};
    if (p.fd < 0 || poll(&p, 1, timeoutMs) <= 0) return false;
    const DNSServiceErrorType r = g_dnssd.processResult(ref);
    if (r != kDNSServiceErr_NoError) kLog.Detailed("DNSServiceProcessResult returned %d", static_cast<int>(r));
    return r == kDNSServiceErr_NoError;
}

void DNSSD_API queryIPv4Callback(DNSServiceRef, DNSServiceFlags, uint32_t, DNSServiceErrorType errorCode, const char*,
                                 uint16_t type, uint16_t, uint16_t length, const void* data, uint32_t, void*) {
    kLog.Detailed("queryIPv4Callback");
    if (errorCode != kDNSServiceErr_NoError) {
        kLog.Detailed("errorCode %d", static_cast<int>(errorCode));
        return;
    }
    char text[INET6_ADDRSTRLEN] = {};
    bool found = false;
    if (type == kDNSServiceType_A && length == 4) found = inet_ntop(AF_INET, data, text, sizeof text) != nullptr;
    else if (type == kDNSServiceType_AAAA && length == 16) found = inet_ntop(AF_INET6, data, text, sizeof text) != nullptr;
    kLog.Detailed("IP address %d", found ? 1 : 0);
    if (found) g_resolvedAddress = text;
}

void DNSSD_API ResolveInstance(DNSServiceRef, DNSServiceFlags, uint32_t interfaceIndex, DNSServiceErrorType,
                               const char*, const char* hostTarget, uint16_t, uint16_t txtLength,
                               const unsigned char* txtRecord, void*) {
    kLog.Normal("ResolveInstance");
    g_resolvedAddress.clear();
    DNSServiceRef query = nullptr;
    // The address query of this library: an A record of the host; it is waited for a bounded time.
    const DNSServiceErrorType error =
        g_dnssd.queryRecord(&query, 0, interfaceIndex, hostTarget, kDNSServiceType_A, kDNSServiceClass_IN,
                            queryIPv4Callback, nullptr);
    if (error != kDNSServiceErr_NoError) {
        kLog.Detailed("DNSServiceGetAddrInfo failed with error = %d", static_cast<int>(error));
    } else {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1000);
        while (g_resolvedAddress.empty() && std::chrono::steady_clock::now() < until) processOne(query, 100);
        g_dnssd.refDeallocate(query);
    }
    const DirectDeviceInfo device = IvraWifiRecords::deviceFromTxtRecord(txtRecord, txtLength, g_resolvedAddress);
    IvraManager::addFoundDevice(device);
    g_resolved = true;
}

void DNSSD_API browseReply(DNSServiceRef, DNSServiceFlags, uint32_t interfaceIndex, DNSServiceErrorType,
                           const char* serviceName, const char* regtype, const char* replyDomain, void*) {
    kLog.Detailed("IvraManager::browseReply %s", serviceName ? serviceName : "");
    if (!g_dnssd.library) return;
    DNSServiceRef resolve = nullptr;
    const DNSServiceErrorType started =
        g_dnssd.resolve(&resolve, 0, interfaceIndex, serviceName, regtype, replyDomain, ResolveInstance, nullptr);
    if (started != kDNSServiceErr_NoError) {
        kLog.Detailed("DNSServiceResolve failed with error = %d", static_cast<int>(started));
        return;
    }
    // The answer may come in more than one step of the library.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    while (!g_resolved && std::chrono::steady_clock::now() < until) processOne(resolve, 100);
    g_resolved = false;
    g_dnssd.refDeallocate(resolve);
}

sockaddr_in deviceAddress() {
    std::lock_guard<std::mutex> lock(g_addressMutex);
    return g_deviceAddress;
}

void setDeviceAddress(const sockaddr_in& address) {
    std::lock_guard<std::mutex> lock(g_addressMutex);
    g_deviceAddress = address;
}

void closeTemporary() {
    const int socket = IvraManager::temporaryWirelessSocket();
    IvraManager::setTemporaryWirelessSocket(-1);
    if (socket != -1) IvraManager::closeSocket(socket, "tempWirelessConnection");
}

void connectFailed(bool background) {
    if (background) return;
    if (IvraControllerInterface* c = IvraManager::services().controller) c->sendConnectFailed(L"");
}

}  // namespace

namespace IvraManager {

void setWirelessPorts(uint16_t announcementPort, uint16_t devicePort) {
    g_udpPort = announcementPort;
    g_devicePort = devicePort;
}

std::vector<DirectDeviceInfo> candidates() { return g_candidates; }

void clearCandidates() {
    g_candidates.clear();
    g_candidateIndex.clear();
    g_candidatesFullLogged = false;
}

bool loadDnssd() {
    std::lock_guard<std::mutex> lock(g_dnssdMutex);
    if (g_dnssd.library) return true;
    void* library = dlopen("libdns_sd.so.1", RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        kLog.Normal("dnssd.dll not found. Bonjour services will be disabled.");
        return false;
    }
    kLog.Normal("dnssd.dll loaded successfully.");
    Dnssd d;
    d.library = library;
    d.browse = reinterpret_cast<decltype(d.browse)>(dlsym(library, "DNSServiceBrowse"));
    d.processResult = reinterpret_cast<decltype(d.processResult)>(dlsym(library, "DNSServiceProcessResult"));
    d.refDeallocate = reinterpret_cast<decltype(d.refDeallocate)>(dlsym(library, "DNSServiceRefDeallocate"));
    d.refSockFD = reinterpret_cast<decltype(d.refSockFD)>(dlsym(library, "DNSServiceRefSockFD"));
    d.resolve = reinterpret_cast<decltype(d.resolve)>(dlsym(library, "DNSServiceResolve"));
    d.queryRecord = reinterpret_cast<decltype(d.queryRecord)>(dlsym(library, "DNSServiceQueryRecord"));
    if (!d.browse || !d.processResult || !d.refDeallocate || !d.refSockFD || !d.resolve || !d.queryRecord) {
        kLog.Normal("Failed to get required functions from dnssd.dll.");
        dlclose(library);
        return false;
    }
    g_dnssd = d;
    return true;
}

void unloadDnssd() {
    std::lock_guard<std::mutex> lock(g_dnssdMutex);
    if (g_dnssd.library) dlclose(g_dnssd.library);
    g_dnssd = Dnssd{};
}

bool dnssdLoaded() {
    std::lock_guard<std::mutex> lock(g_dnssdMutex);
    return g_dnssd.library != nullptr;
}

bool addFoundDevice(const DirectDeviceInfo& device) {
    kLog.Detailed("IvraManager::addFoundDevice");
    const std::string key = uuidKey(device);
    if (const auto known = g_candidateIndex.find(key); known != g_candidateIndex.end()) {
        if (connectNow()) g_candidates[known->second].kindCode = 1;
        return true;
    }
    // A full list takes no more devices that were only heard; the one the user chose still comes in.
    if (g_candidates.size() >= kMaxSeenDevices && !connectNow()) {
        if (!g_candidatesFullLogged) {
            kLog.Normal("  %zu devices heard in this check; further ones are not taken.", g_candidates.size());
            g_candidatesFullLogged = true;
        }
        return false;
    }
    g_candidateIndex.emplace(key, g_candidates.size());
    DirectDeviceInfo added = device;
    added.kindCode = connectNow() ? 1 : 0;
    setConnectNow(false);
    g_candidates.push_back(added);
    return false;
}

bool setManualConnectionTarget(const std::string& address) {
    sockaddr_in target{};
    target.sin_family = AF_INET;
    if (inet_pton(AF_INET, address.c_str(), &target.sin_addr) != 1) return false;
    target.sin_port = htons(g_devicePort.load());
    setDeviceAddress(target);
    return true;
}

void makeManualConnection(const std::string& address) {
    kLog.Normal("IvraManager::makeManualConnection");
    if (!setManualConnectionTarget(address)) return;
    // A new choice of the user is not cancelled by a cancel of an earlier attempt.
    clearCancelRequest();
    setConnectNow(true);
}

void getIPAddressThroughWired() {
    kLog.Normal("IvraManager::getIPAddressThroughWired");
    if (currentSocket() == -1) return;
    if (IvraSessionInstance* instance = currentInstance()) instance->requestIPAddress();
}

int startTCPSocket() {
    kLog.Normal("IvraManager::startTCPSocket");
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        kLog.Normal("socket failed with error %d", errno);
        return -1;
    }
    timeval tv{5, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    const int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in address = deviceAddress();
    address.sin_family = AF_INET;
    address.sin_port = htons(g_devicePort.load());
    if (connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        kLog.Normal("error %d", errno);
        close(s);
        return -1;
    }
    setTemporaryWirelessSocket(s);
    return s;
}

void getDeviceName(bool background) {
    kLog.Detailed("IvraManager::getDeviceName");
    const int socket = services().startTCPSocket ? services().startTCPSocket() : startTCPSocket();
    if (socket == -1) {
        connectFailed(background);
        clock().sleepMs(100);
        return;
    }
    setTemporaryWirelessSocket(socket);
    uint8_t request[32];
    IvraDirectHandshake::buildConnectRequest(request, 1, IvraDisplayNameRequestExtendedPacket);
    IvraDirectHandshake::sendAll(socket, request, sizeof request);
    clock().sleepMs(100);

    const uint32_t timeout = services().handshakeReadTimeoutMs;
    bool ok = false;
    uint8_t raw[16];
    if (IvraDirectHandshake::readFully(socket, raw, sizeof raw, timeout) == sizeof raw) {
        IvraDirectHeader header;
        IvraDirectPacket::readHeader(raw, header);
        if (header.type == IvraDisplayDataTypeEncrypted) {
            // A device that already shares a session key with us wraps its record.
            if (header.length >= 32 && header.length <= kMaxChallengeAnswerLength) {
                uint8_t body[kMaxChallengeAnswerLength];
                if (IvraDirectHandshake::readFully(socket, body, header.length, timeout) == header.length &&
                    decryptWithCurrentSession(header, body) == 1 && header.length >= DirectDeviceInfo::kSize) {
                    setCurrentDeviceRecord(DirectDeviceInfo::fromBytes(body));
                    ok = true;
                }
            }
        } else if (header.length >= DirectDeviceInfo::kSize && header.length <= IvraDirectPacket::kMaxPayloadLength) {
            uint8_t record[DirectDeviceInfo::kSize];
            if (IvraDirectHandshake::readFully(socket, record, sizeof record, timeout) == sizeof record &&
                IvraDirectHandshake::discard(socket, header.length - sizeof record, timeout)) {
                setCurrentDeviceRecord(DirectDeviceInfo::fromBytes(record));
                ok = true;
            }
        }
    }
    const DirectDeviceInfo device = getConnectedDeviceInfo();
    if (ok && device.isCompanionDevice()) {
        addFoundDevice(device);
        clock().sleepMs(100);
        return;
    }
    closeTemporary();
    connectFailed(background);
    clock().sleepMs(100);
}

bool checkForBroadcast() {
    kLog.Detailed("IvraManager::checkForBroadcast");
    if (!dnssdLoaded()) return false;
    {
        std::lock_guard<std::mutex> lock(g_dnssdMutex);
        DNSServiceRef browse = nullptr;
        const DNSServiceErrorType started =
            g_dnssd.browse(&browse, 0, 0, "_ivra_morva._tcp.", nullptr, browseReply, nullptr);
        if (started != kDNSServiceErr_NoError) kLog.Detailed("DNSServiceBrowse failed with error = %d", static_cast<int>(started));
        if (started == kDNSServiceErr_NoError) {
            // The first answer may take the responder a moment; then every answer that follows closely.
            if (processOne(browse, 500)) {
                const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
                while (std::chrono::steady_clock::now() < until && processOne(browse, 100)) {
                }
            }
            g_dnssd.refDeallocate(browse);
        }
    }
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return !g_candidates.empty();
    timeval tv{1, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    const int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(g_udpPort.load());
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) kLog.Detailed("error %d", errno);
    setBroadcastSocket(s);

    // Listen until a second passes without an announcement or a device is heard twice; a datagram that is
    // no device record is skipped. The whole listening is bounded, whatever arrives.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::vector<uint8_t> buffer(9999);
    IvraWifiRecords::AnnouncementLimiter limiter;
    int lastError = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        sockaddr_in sender{};
        socklen_t senderLength = sizeof sender;
        const ssize_t got = recvfrom(s, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&sender), &senderLength);
        if (got < 0) {
            if (errno == EINTR) continue;
            lastError = errno;
            break;
        }
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &sender.sin_addr, text, sizeof text);
        DirectDeviceInfo device;
        if (!IvraWifiRecords::deviceFromAnnouncement(buffer.data(), static_cast<size_t>(got), text, device)) {
            kLog.Detailed("  Announcement of %d bytes that holds no device record skipped.", static_cast<int>(got));
            continue;
        }
        const uint64_t nowMs = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                          std::chrono::steady_clock::now().time_since_epoch())
                                                          .count());
        const IvraWifiRecords::AnnouncementLimiter::Verdict verdict = limiter.admit(ntohl(sender.sin_addr.s_addr), nowMs);
        if (verdict != IvraWifiRecords::AnnouncementLimiter::Verdict::Taken) {
            if (verdict == IvraWifiRecords::AnnouncementLimiter::Verdict::RefusedFirst)
                kLog.Normal("  More than %d announcements a second from %s; the rest of them are refused.",
                            IvraWifiRecords::AnnouncementLimiter::kPerSecond, text);
            continue;
        }
        setDeviceAddress(sender);
        if (addFoundDevice(device)) break;
    }
    setBroadcastSocket(-1);
    closeSocket(s, "s");
    if (!g_candidates.empty()) return true;
    if (lastError && lastError != EAGAIN && lastError != EWOULDBLOCK) kLog.Detailed("Socket receive error %d", lastError);
    return false;
}

void doCheckForNewWirelessClient() {
    IvraControllerInterface* controller = services().controller;
    if (controller && controller->isSuspended()) return;
    if (wirelessSocket() != -1) return;
    clearCandidates();

    if (currentSessionHasDirectLink() || !wifiEnabled() || isDestroyingInstance()) {
        // The background link of a wired session with a key.
        IvraSessionInstance* instance = currentInstance();
        const bool wiredSession = instance && currentSocket() != -1 && currentSocket() == wiredSocket();
        if (!wiredSession || !controller || !controller->backupWifiEnabled() || !currentSessionHasDirectLink() ||
            !instance->hasSessionKey())
            return;
        if (backgroundFailure()) return;
        if (connectNow()) {
            setConnectNow(false);
            getDeviceName(true);
            if (temporaryWirelessSocket() == -1) {
                kLog.Normal("Failed to create background connection while on wired");
                setBackgroundFailure(true);
            } else if (!g_candidates.empty()) {
                int failed = 1;
                if (testPublicKey(temporaryWirelessSocket(), &failed)) {
                    setWirelessSocket(temporaryWirelessSocket());
                    setTemporaryWirelessSocket(-1);
                } else {
                    kLog.Normal("Failed at receiving key on the background wifi connection.  Assuming it no longer exists.");
                    cleanupWirelessSockets();
                }
            } else {
                cleanupWirelessSockets();
            }
        } else {
            getIPAddressThroughWired();
        }
        return;
    }

    const bool screenSharing = controller && controller->screenSharingAllowed();
    if (controller && controller->directModeDisabledByFlag() && !screenSharing) return;
    if (connectNow()) {
        getDeviceName(false);
        if (g_candidates.empty()) setConnectNow(false);
    } else {
        if (!checkForBroadcast()) {
            cleanupWirelessSockets();
            return;
        }
        if (connectNow()) getDeviceName(false);
    }

    const std::vector<DirectDeviceInfo> list = g_candidates;
    for (const DirectDeviceInfo& candidate : list) {
        setCurrentDeviceRecord(candidate);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        if (inet_pton(AF_INET, candidate.address, &address.sin_addr) != 1) address = sockaddr_in{};
        // The candidate heard by UDP or asked directly keeps the address it was heard at.
        const sockaddr_in known = deviceAddress();
        if (address.sin_addr.s_addr == 0) address = known;
        setDeviceAddress(address);
        const bool marked = candidate.kindCode == 1;
        setConnectNow(marked);
        kLog.Normal("IvraManager handshaking with potential wireless connection.");
        uint8_t key[16];
        if (!handShake(key)) {
            // A socket left from this candidate must not carry the next candidate's handshake.
            if (marked) closeTemporary();
            continue;
        }
        const int socket = temporaryWirelessSocket();
        const int flags = fcntl(socket, F_GETFL, 0);
        if (flags >= 0) fcntl(socket, F_SETFL, flags | O_NONBLOCK);
        setWirelessSocket(socket);
        setCurrentSocket(socket);
        setTemporaryWirelessSocket(-1);
        if (cancelRequested()) {
            kLog.Normal("Canceling Connection.");
            clearCancelRequest();
            if (IvraUiSignalsInterface* ui = services().uiSignals) ui->toUI_connectionEnded(L"");
            OPENSSL_cleanse(key, sizeof key);
            break;
        }
        kLog.Normal("IvraManager has a wireless connection.");
        const bool started = startSession(socket, key);
        OPENSSL_cleanse(key, sizeof key);
        if (started && controller) controller->showNotificationForNewNetworkConnection();
        break;
    }
    if (!currentInstance()) cleanupWirelessSockets();
}

}  // namespace IvraManager
