#include "Subsystems/sessions/rdp/IvraRDPConnectionManager.h"

#include "Subsystems/utility/Ivra_Env.h"
#include "Subsystems/utility/Ivra_Log.h"
#include "Subsystems/utility/Ivra_Network.h"

#include <QString>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
const wchar_t* const kTag = L"ivraRDPConnectionManager";

std::string Utf8(const std::wstring& text) { return QString::fromStdWString(text).toStdString(); }

void SetSocketTimeouts(int socket, int ms) {
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    int one = 1;
    setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}
}  // namespace

IvraRDPConnectionManager::IvraRDPConnectionManager(Ivra_RDPWebServices* web,
                                                   std::function<std::set<std::string>()> localAddresses)
    : m_web(web), m_localAddresses(std::move(localAddresses)) {
    if (!m_localAddresses) m_localAddresses = [] { return GetLocalIPv4Addresses(); };
}

IvraRDPConnectionManager::~IvraRDPConnectionManager() { CloseAttempts(); }

bool IvraRDPConnectionManager::IsLinkLocalIPv4(const std::string& address) {
    in_addr a{};
    if (inet_pton(AF_INET, address.c_str(), &a) != 1) return false;
    return (ntohl(a.s_addr) & 0xFFFF0000u) == 0xA9FE0000u;  // 169.254.0.0/16
}

std::vector<RDPConnectionCandidate> IvraRDPConnectionManager::BuildCandidates(const IvraWebDevice& device) {
    std::vector<RDPConnectionCandidate> out;
    auto add = [&](const std::wstring& address, int32_t port, int32_t timeout, int32_t delay, int32_t kind) {
        RDPConnectionCandidate c;
        c.address = address;
        c.port = port;
        c.timeoutSeconds = timeout;
        c.startDelayMs = delay;
        c.routeKind = kind;
        out.push_back(std::move(c));
    };
    if (GetEnvInt("IVRA_RDP_CLIENT_FAIL_TCP_LOCAL") == 0) {
        const std::set<std::string> own = m_localAddresses();
        if (!device.m_ipv4.empty() && !own.count(Utf8(device.m_ipv4)))
            add(device.m_ipv4, device.m_internalPort, m_timing.localTimeoutSeconds, m_timing.localDelayMs, kIvraRouteLocal);
        for (const std::wstring& address : device.m_addresses) {
            const std::string utf8 = Utf8(address);
            if (IsLinkLocalIPv4(utf8) || address == device.m_ipv4 || own.count(utf8)) continue;
            add(address, device.m_internalPort, m_timing.localTimeoutSeconds, m_timing.localDelayMs, kIvraRouteLocal);
        }
        if (!device.m_publicIP.empty())
            add(device.m_publicIP, device.m_publicPort, m_timing.publicTimeoutSeconds, m_timing.publicDelayMs,
                kIvraRoutePublic);
    }
    if (GetEnvInt("IVRA_RDP_CLIENT_FAIL_TCP_PROXY") == 0 && device.m_supportsProxies) {
        add(std::wstring(), 0, m_timing.relayTimeoutSeconds, m_timing.relayDelayMs, kIvraRouteRelay);
        out.back().useProxyRoute = true;
        out.back().deviceUuid = device.m_uuid;
        out.back().deviceId = device.m_connectWithCode ? uint64_t(device.m_deviceId) : 0;
    }
    return out;
}

bool IvraRDPConnectionManager::ConnectToDevice(const IvraWebDevice& device) {
    CloseAttempts();
    std::vector<RDPConnectionCandidate> built = BuildCandidates(device);
    if (built.empty()) return false;

    std::unique_lock<std::mutex> lock(m_lock);
    m_stop = false;
    m_winner = nullptr;
    m_winnerHandedOver = false;
    m_wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    for (RDPConnectionCandidate& c : built) m_candidates.push_back(std::make_unique<RDPConnectionCandidate>(std::move(c)));
    for (auto& c : m_candidates) {
        RDPConnectionCandidate* raw = c.get();
        try {
            raw->worker = std::thread([this, raw] { RunCandidate(raw); });
        } catch (const std::system_error&) {
            raw->finished = true;
        }
    }
    auto anyConnected = [this] {
        for (auto& c : m_candidates)
            if (c->connected) return true;
        return false;
    };
    auto allFinished = [this] {
        for (auto& c : m_candidates)
            if (!c->finished) return false;
        return true;
    };
    m_changed.wait_for(lock, std::chrono::milliseconds(m_timing.overallWaitMs),
                       [&] { return anyConnected() || allFinished(); });
    for (auto& c : m_candidates) {
        if (c->connected && !m_winner) {
            m_winner = c.get();
        } else if (c->connected && c->socket >= 0) {
            close(c->socket);  // connected at the same moment as the winner
            c->socket = -1;
            c->connected = false;
        }
    }
    m_stop = true;
    if (m_wakeFd >= 0) {
        const uint64_t one = 1;
        (void)!write(m_wakeFd, &one, sizeof(one));
    }
    m_changed.notify_all();
    if (!m_winner) {
        m_connectedRoute.store(0);
        return false;
    }
    m_connectedRoute.store(m_winner->routeKind);
    return true;
}

bool IvraRDPConnectionManager::Stopping() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_stop;
}

void IvraRDPConnectionManager::RunCandidate(RDPConnectionCandidate* candidate) {
    {
        std::unique_lock<std::mutex> lock(m_lock);
        if (candidate->startDelayMs > 0)
            m_changed.wait_for(lock, std::chrono::milliseconds(candidate->startDelayMs), [this] { return m_stop; });
    }
    bool ok = false;
    if (!Stopping() && m_connectedRoute.load() == 0) ok = InitiateTCPConnection(candidate);
    std::lock_guard<std::mutex> lock(m_lock);
    if (ok) {
        if (m_stop) {
            close(candidate->socket);  // a winner exists already (or the attempt was given up)
            candidate->socket = -1;
        } else {
            candidate->connected = true;
        }
    }
    candidate->finished = true;
    m_changed.notify_all();
}

bool IvraRDPConnectionManager::InitiateTCPConnection(RDPConnectionCandidate* candidate) {
    std::wstring address;
    int32_t port;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        address = candidate->address;
        port = candidate->port;
    }
    if (candidate->useProxyRoute) {
        log_m(kTag, "Getting TCP Proxy Route Information from back end...");
        log_m_format(kTag, "  DeviceUUID is %s", candidate->deviceUuid.c_str());
        IvraProxyRouteInfo route;
        if (!m_web || m_web->GetProxyRouteInfo(candidate->deviceUuid, candidate->deviceId, route) != IWR_OK) {
            log_m(kTag, "  Failed to get TCP Proxy Route Information from back end.");
            return false;
        }
        log_m_format(kTag, "  TCP Proxy is %s:%d", Utf8(route.m_address).c_str(), route.m_port);
        address = route.m_address;
        port = route.m_port;
        std::lock_guard<std::mutex> lock(m_lock);
        candidate->address = address;
        candidate->port = port;
    }
    if (address.empty() || port <= 0 || port > 65535) {
        log_m(kTag, "InitiateTCPConnection:  Address and/or port not set.  Returning false.");
        return false;
    }
    const std::string utf8 = Utf8(address);
    log_m_format(kTag, "IvraRDPConnectionManager::InitiateTCPConnection  ip=%s, port=%d, timeout=%d", utf8.c_str(),
                 port, candidate->timeoutSeconds);
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (s < 0) {
        log_m_format(kTag, "socket failed with error: %ld", long(errno));
        return false;
    }
    SetSocketTimeouts(s, 5000);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(uint16_t(port));
    if (inet_pton(AF_INET, utf8.c_str(), &peer.sin_addr) != 1) peer.sin_addr.s_addr = INADDR_NONE;
    fcntl(s, F_SETFL, fcntl(s, F_GETFL) | O_NONBLOCK);
    log_m(kTag, "WSAConnect on TCP socket.");
    int rc = connect(s, reinterpret_cast<sockaddr*>(&peer), sizeof(peer));
    if (rc != 0 && errno != EINPROGRESS) {
        log_m_format(kTag, "RDP InitiateTcpConnection WSAConnect error %d", errno);
        close(s);
        return false;
    }
    if (rc != 0) {
        pollfd fds[2] = {{s, POLLOUT, 0}, {m_wakeFd, POLLIN, 0}};
        const int n = poll(fds, m_wakeFd >= 0 ? 2 : 1, candidate->timeoutSeconds * 1000);
        if (n <= 0 || (fds[1].revents & POLLIN)) {
            const int error = n == 0 ? ETIMEDOUT : (n < 0 ? errno : ECANCELED);
            log_m_format(kTag, "RDP InitiateTcpConnection select error %d", error);
            close(s);
            return false;
        }
        int error = 0;
        socklen_t len = sizeof(error);
        getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &len);
        if (error != 0 || (fds[0].revents & (POLLERR | POLLHUP))) {
            log_m_format(kTag, "RDP InitiateTcpConnection FD_ISSET error %d", error);
            close(s);
            return false;
        }
    }
    std::lock_guard<std::mutex> lock(m_lock);
    candidate->socket = s;
    candidate->peerAddress = peer;
    return true;
}

int IvraRDPConnectionManager::GetConnectedSocket() {
    std::lock_guard<std::mutex> lock(m_lock);
    if (!m_winner || m_winnerHandedOver) return -1;
    m_winnerHandedOver = true;
    const int s = m_winner->socket;
    m_winner->socket = -1;
    return s;
}

const sockaddr_in* IvraRDPConnectionManager::GetConnectedAddress() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_winner ? &m_winner->peerAddress : nullptr;
}

void IvraRDPConnectionManager::CloseAttempts() {
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_stop = true;
        if (m_wakeFd >= 0) {
            const uint64_t one = 1;
            (void)!write(m_wakeFd, &one, sizeof(one));
        }
    }
    m_changed.notify_all();
    for (auto& c : m_candidates)
        if (c->worker.joinable()) c->worker.join();
    std::lock_guard<std::mutex> lock(m_lock);
    for (auto& c : m_candidates)
        if (c->socket >= 0) close(c->socket);
    m_candidates.clear();
    m_winner = nullptr;
    if (m_wakeFd >= 0) close(m_wakeFd);
    m_wakeFd = -1;
    m_connectedRoute.store(0);
}
