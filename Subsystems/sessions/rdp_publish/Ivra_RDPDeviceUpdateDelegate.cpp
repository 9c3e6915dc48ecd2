#include "Subsystems/sessions/rdp_publish/Ivra_RDPDeviceUpdateDelegate.h"

#include "Subsystems/utility/Ivra_Log.h"
#include "Subsystems/utility/Ivra_Text.h"

#include <arpa/inet.h>

#include <chrono>

namespace Ivra::Sessions {
namespace {
const Ivra::Logger::UnitLog kLog(L"ivrardp");

bool ValidPort(int32_t port) { return port >= 0 && port <= 65535; }
}  // namespace

void Ivra_RDPDeviceUpdateDelegate::DevicesUpdated(const std::vector<IvraWebDevice>& devices) {
    if (Ivra_IRDPPushReceiver* owner = m_owner.load()) owner->updateRemoteDeviceList(devices);
}

void Ivra_RDPDeviceUpdateDelegate::ProxyJoinReceived(const IvraProxyRouteInfo& route) {
    if (Ivra_IRDPPushReceiver* owner = m_owner.load()) owner->remotePeerWantsToConnectViaProxy(route);
}

IvraRDPPushHandling::IvraRDPPushHandling(Ivra_IRDPPushHost& host) : m_host(host) {
    m_worker = std::thread([this] { Worker(); });
}

IvraRDPPushHandling::~IvraRDPPushHandling() {
    {
        std::lock_guard<std::mutex> lock(m_joinLock);
        m_stop = true;
        m_joins.clear();
    }
    m_joinWake.notify_all();
    if (m_worker.joinable()) m_worker.join();
}

bool IvraRDPPushHandling::IsUsableRelayAddress(const std::string& address) {
    if (address.empty() || address.size() > 253) return false;
    in_addr a{};
    if (inet_pton(AF_INET, address.c_str(), &a) == 1) return true;
    in6_addr a6{};
    if (inet_pton(AF_INET6, address.c_str(), &a6) == 1) return true;
    // A host name: letters, digits, hyphens and dots, no empty label.
    size_t label = 0;
    for (char c : address) {
        if (c == '.') {
            if (label == 0) return false;
            label = 0;
            continue;
        }
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        if (!ok || ++label > 63) return false;
    }
    return label != 0;
}

bool IvraRDPPushHandling::IsUsableDevice(const IvraWebDevice& d) {
    if (d.m_uuid.empty() || d.m_uuid.size() > kMaxTextLength) return false;
    if (d.m_name.size() > kMaxTextLength || d.m_deviceType.size() > kMaxTextLength ||
        d.m_deviceOS.size() > kMaxTextLength || d.m_publicToken.size() > 4096)
        return false;
    if (!ValidPort(d.m_publicPort) || !ValidPort(d.m_internalPort)) return false;
    if (d.m_ipv4.size() > 64 || d.m_ipv6.size() > 64 || d.m_publicIP.size() > 64) return false;
    if (d.m_addresses.size() > kMaxAddresses) return false;
    for (const std::wstring& a : d.m_addresses) {
        if (a.size() > 64) return false;
    }
    return true;
}

void IvraRDPPushHandling::updateRemoteDeviceList(const std::vector<IvraWebDevice>& devices) {
    const std::string own = m_host.ownDeviceUuid();
    std::vector<IvraWebDevice> kept;
    size_t refused = 0;
    for (const IvraWebDevice& d : devices) {
        if (kept.size() >= kMaxDevices) {
            ++refused;
            continue;
        }
        if (!own.empty() && d.m_uuid == own) continue;  // this PC is not a remote device
        if (!IsUsableDevice(d)) {
            ++refused;
            continue;
        }
        bool duplicate = false;
        for (const IvraWebDevice& k : kept) duplicate = duplicate || k.m_uuid == d.m_uuid;
        if (duplicate) {
            ++refused;
            continue;
        }
        kept.push_back(d);
    }
    if (refused) kLog.Normal("Dropped %zu pushed device records that were not valid.", refused);
    kLog.Normal("Updating remote device list with %llu devices", (unsigned long long)kept.size());
    m_host.replaceRemoteDevices(kept);
    m_host.devicesUpdated();
}

void IvraRDPPushHandling::remotePeerWantsToConnectViaProxy(const IvraProxyRouteInfo& route) {
    const std::string address = WideToUtf8(route.m_address);
    if (m_host.isProxyDisabledByPolicy()) {
        m_host.desktopConnectError(L"");
        kLog.Normal("Connection via proxy is not allowed. Ignoring this request.");
        return;
    }
    // Connected counts as well as connecting and starting: one host session at a time means one.
    if (!m_host.multipleHostConnectionsAllowed() && m_host.isPrimaryActive()) {
        kLog.Normal("Received unexpected proxy join while already connected  [%s:%d].  Ignoring this request.",
                    address.c_str(), route.m_port);
        return;
    }
    if (!m_host.isScreenSharingAllowed()) {
        kLog.Normal("Screen sharing is disabled. Connection via proxy is not allowed.");
        return;
    }
    if (address.empty() || route.m_port <= 0) return;
    if (route.m_port > 65535 || !IsUsableRelayAddress(address)) {
        kLog.Normal("Ignoring a proxy join with an invalid relay address or port.");
        return;
    }
    m_host.resetProxy();
    kLog.Normal("Proxy indicates a client wants to connect!  Attempting connection to %s:%d", address.c_str(),
                route.m_port);
    if (!m_host.isAddressAllowed(address)) {
        kLog.Normal("Proxy connection from %s is not allowed by IP address filtering.  Ignoring this request.",
                    address.c_str());
        m_host.writeEvent(3, address);
        return;
    }
    m_host.writeEvent(4, address);
    // The connect and the session start run on the worker: the web socket's thread goes back to its messages.
    std::lock_guard<std::mutex> lock(m_joinLock);
    if (m_joins.size() >= kMaxPendingJoins) {
        kLog.Normal("Too many proxy joins waiting; ignoring the one to %s:%d.", address.c_str(), route.m_port);
        return;
    }
    m_joins.push_back(route);
    m_joinWake.notify_all();
}

void IvraRDPPushHandling::Worker() {
    std::unique_lock<std::mutex> lock(m_joinLock);
    while (true) {
        m_joinWake.wait(lock, [this] { return m_stop || !m_joins.empty(); });
        if (m_stop) break;
        IvraProxyRouteInfo route = m_joins.front();
        m_joins.pop_front();
        m_joinRunning = true;
        lock.unlock();
        m_host.startTcpProxyConnection(route);
        lock.lock();
        m_joinRunning = false;
        m_joinWake.notify_all();
    }
}

bool IvraRDPPushHandling::WaitIdle(uint32_t timeoutMs) {
    std::unique_lock<std::mutex> lock(m_joinLock);
    return m_joinWake.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                               [this] { return m_joins.empty() && !m_joinRunning; });
}

}  // namespace Ivra::Sessions
