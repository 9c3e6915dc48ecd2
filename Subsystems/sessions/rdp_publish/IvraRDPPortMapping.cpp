#include "Subsystems/sessions/rdp_publish/IvraRDPPortMapping.h"

#include "Subsystems/utility/Ivra_Log.h"

#include <algorithm>
#include <cstdlib>

namespace Ivra::Sessions {
namespace {
const Ivra::Logger::UnitLog kLog(L"ivrardp");

constexpr int kUpnpConflict = 718;
constexpr int kUpnpTableFull = 728;
constexpr int kUpnpNoSuchIndex = 713;
constexpr int kDiscoverDelayMs = 1000;
constexpr unsigned char kDiscoverTtl = 2;
constexpr int kNatPmpPasses = 5;

// IVRA_USE_BONJOUR_FOR_UDP_MAPPING above 0: NAT-PMP maps the two UDP ports too. Read once.
bool UseNatPmpForUdp() {
    static const bool on = [] {
        const char* v = std::getenv("IVRA_USE_BONJOUR_FOR_UDP_MAPPING");
        const int n = v ? std::atoi(v) : 0;
        if (v) kLog.Normal("GetEnvInt:  '%s' has value %d.", "IVRA_USE_BONJOUR_FOR_UDP_MAPPING", n);
        return n > 0;
    }();
    return on;
}
}  // namespace

IvraRDPPortMapping::IvraRDPPortMapping(Ivra_IUpnpRouter* upnp, Ivra_INatPmpRouter* natpmp,
                                       std::function<uint64_t()> nowMs)
    : m_upnp(upnp), m_natpmp(natpmp), m_now(std::move(nowMs)) {}

void IvraRDPPortMapping::setPorts(int internalPort, int externalPort) {
    m_internalPort.store(internalPort);
    m_externalPort.store(externalPort);
}

void IvraRDPPortMapping::incrementPort() {
    auto next = [](int p) { return p + 1 > kHighestPort ? kLowestPort : p + 1; };
    const int in = next(m_internalPort.load()), ext = next(m_externalPort.load());
    m_internalPort.store(in);
    m_externalPort.store(ext);
    kLog.Normal("incrementPort:  Setting internalRDPPort=%d, externalRDPPort=%d", in, ext);
}

void IvraRDPPortMapping::setExternalPort(int port) {
    kLog.Normal("setExternalPort:  Setting externalRDPPort = %d", port);
    m_externalPort.store(port);
}

bool IvraRDPPortMapping::GetTcpPortForRDP() {
    kLog.Normal("GetTcpPortForRDP");
    return TcpPortMapUsingUPnP() || TcpPortMapUsingNatPmp();
}

void IvraRDPPortMapping::Remember(const OwnMapping& m) {
    std::lock_guard<std::mutex> lock(m_lock);
    auto same = [&](const OwnMapping& o) {
        return o.upnp == m.upnp && o.externalPort == m.externalPort && o.protocol == m.protocol;
    };
    m_own.erase(std::remove_if(m_own.begin(), m_own.end(), same), m_own.end());
    m_own.push_back(m);
}

std::vector<IvraRDPPortMapping::OwnMapping> IvraRDPPortMapping::ownMappings() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_own;
}

int IvraRDPPortMapping::DeleteOwnTableEntries(const std::string& lan) {
    // Read the whole table first: deleting moves the entries after the deleted one.
    std::vector<IvraRouterMapping> ours;
    uint32_t index = 0;
    for (; index < kMaxTableEntries; ++index) {
        IvraRouterMapping e;
        const int r = m_upnp->GetMappingEntry(index, e);
        if (r == kUpnpNoSuchIndex) break;
        if (r == -2 || (r == 0 && (!IsPlainIPv4(e.internalClient) || e.externalPort == 0))) {
            kLog.Normal("  Refusing port-mapping entry %u from the router: not a valid entry.", index);
            continue;
        }
        if (r != 0) {
            // Routers that do not list their table, or a table that ends with an other code.
            if (index == 0) {
                kLog.Normal("  Could not read the router's port-mapping table, error=%d", r);
                return -1;
            }
            break;
        }
        if (e.description == kDescription && e.internalClient == lan && e.protocol == "TCP") ours.push_back(e);
    }
    int deleted = 0;
    for (const IvraRouterMapping& e : ours) {
        const int r = m_upnp->DeletePortMapping(e.externalPort, e.protocol);
        kLog.Normal("  Deleting our UPnP mapping of external port %u returned=%d", unsigned(e.externalPort), r);
        if (r == 0) ++deleted;
    }
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_own.erase(std::remove_if(m_own.begin(), m_own.end(), [](const OwnMapping& o) { return o.upnp; }), m_own.end());
    }
    return deleted;
}

bool IvraRDPPortMapping::AddUpnpOnSelectedGateway(const std::string& lan, int& attempts) {
    bool deletedOnce = false;
    while (true) {
        ++attempts;
        const int in = m_internalPort.load(), ext = m_externalPort.load();
        kLog.Normal("Attempting UPnP Port Mapping Internal Port = %d External Port = %d", in, ext);
        const int r = m_upnp->AddPortMapping(uint16_t(ext), uint16_t(in), lan, kDescription, "TCP", kLeaseSeconds);
        kLog.Normal("  UPNP_AddPortMapping (Ivra RDP TCP) returned=%d", r);
        if (r == 0) {
            kLog.Normal("  Mapped OK.");
            OwnMapping m;
            m.upnp = true;
            m.externalPort = uint16_t(ext);
            m.internalPort = uint16_t(in);
            m.protocol = "TCP";
            m.client = lan;
            m.madeAtMs = m_now();
            m.leaseSeconds = kLeaseSeconds;
            Remember(m);
            return true;
        }
        kLog.Normal("  UPNP port mapping failed, incrementing port.");
        incrementPort();
        if (attempts >= kMaxAttempts) {
            kLog.Normal("  Maximum port increments attempted.");
            return false;
        }
        if (r == kUpnpConflict) continue;
        if (r == kUpnpTableFull) {
            kLog.Normal("  UPNP no free ports.");
            // Only our own entries are ever removed; with none of ours in the table there is nothing to free.
            if (deletedOnce) return false;
            deletedOnce = true;
            kLog.Normal("  Deleting UPNP mappings.");
            if (DeleteOwnTableEntries(lan) <= 0) {
                kLog.Normal("  No mapping of ours to free; giving up.");
                return false;
            }
            continue;
        }
        kLog.Normal("  UPnP port mapping failed, error=%d", r);
        return false;
    }
}

bool IvraRDPPortMapping::TcpPortMapUsingUPnP() {
    kLog.Normal("TcpPortMapUsingUPnP");
    if (!m_upnp) return false;
    std::lock_guard<std::recursive_mutex> router(m_routerLock);
    int error = 0;
    if (!m_upnp->Discover(kDiscoverDelayMs, kDiscoverTtl, error)) {
        kLog.Normal("  upnpDiscover found nothing.  Error=%d", error);
        return false;
    }
    kLog.Normal("  multicastif '(null)'");
    kLog.Normal("  minissdpdpath '(null)'");
    int attempts = 0;
    bool result = false;
    bool more = true;
    while (more && !result && attempts < kMaxAttempts) {
        std::string lan;
        const int r = m_upnp->SelectGateway(lan);
        kLog.Normal("  UPNP_GetValidIGD returned = %d, lanaddr = '%s'", r, lan.c_str());
        if (r == 1) {
            kLog.Normal("  UPnP 1 = A connected Internet Gateway Device was found.");
            if (!IsPlainIPv4(lan)) {
                kLog.Normal("  Refusing the gateway: it gave no valid local address for this host.");
                m_upnp->ReleaseGateway();
                more = m_upnp->NextDevice();
                continue;
            }
            const std::string external = m_upnp->ExternalAddress();
            kLog.Detailed("  UPNP_GetExternalIPAddress got '%s'", external.c_str());
            result = AddUpnpOnSelectedGateway(lan, attempts);
            m_upnp->ReleaseGateway();
            break;
        }
        if (r == 0) kLog.Normal("  UPnP 0 = No Internet Gateway Device was found.");
        else if (r == 2) kLog.Detailed("  UPnP 2 = A NON-connected Internet Gateway Device was found.");
        else if (r == 3) kLog.Detailed("  UPnP 3 = UPnP device found is not an Internet Gateway.");
        else kLog.Normal("  Refusing the gateway test's answer %d.", r);
        m_upnp->ReleaseGateway();
        more = m_upnp->NextDevice();
    }
    kLog.Normal("Returning from TcpPortMapUsingUPnP return = %d Internal Port = %d External Port = %d", int(result),
                m_internalPort.load(), m_externalPort.load());
    return result;
}

void IvraRDPPortMapping::setNatPmpFailure() {
    kLog.Normal("setBonjourFailure");
    m_natPmpActive.store(false);
    std::lock_guard<std::mutex> lock(m_lock);
    m_own.erase(std::remove_if(m_own.begin(), m_own.end(), [](const OwnMapping& o) { return !o.upnp; }), m_own.end());
}

void IvraRDPPortMapping::portMapCallback(int errorCode, uint16_t privatePort, uint16_t publicPort, uint32_t lifetime) {
    kLog.Normal("portMapCallback from Bonjour: flags=0x%X, interfaceIndex=%d, errorCode=%d, publicAddress=0x%X, "
                "privatePort=%d, publicPort=%d",
                0u, 0, errorCode, 0u, int(privatePort), int(publicPort));
    if (errorCode != 0 || publicPort == 0) {
        kLog.Normal("  Bonjour didn't map.");
        setNatPmpFailure();
        return;
    }
    kLog.Normal("  Bonjour mapped OK.");
    setExternalPort(publicPort);
    OwnMapping m;
    m.externalPort = publicPort;
    m.internalPort = privatePort;
    m.protocol = "TCP";
    m.madeAtMs = m_now();
    m.leaseSeconds = lifetime;
    Remember(m);
}

bool IvraRDPPortMapping::TcpPortMapUsingNatPmp() {
    kLog.Detailed("TcpPortMapUsingBonjour");
    if (!m_natpmp) {
        kLog.Normal("Bonjour didn't create port mapping (#1)");
        return false;
    }
    std::lock_guard<std::recursive_mutex> router(m_routerLock);
    const uint16_t in = uint16_t(m_internalPort.load()), ext = uint16_t(m_externalPort.load());
    m_natPmpActive.store(true);
    uint16_t publicPort = 0;
    uint32_t lifetime = 0;
    const int r = m_natpmp->Map(true, in, ext, kLeaseSeconds, kNatPmpPasses, publicPort, lifetime);
    kLog.Normal("  DNSServiceNATPortMappingCreate returned=%d", r);
    if (r < 0) {
        // No gateway answered, or the library failed before any answer.
        kLog.Normal("Bonjour didn't create port mapping (#1)");
        m_natPmpActive.store(false);
        return false;
    }
    if (r == 0 && (lifetime == 0 || lifetime > 30u * 24 * 3600)) {
        kLog.Normal("  Refusing the NAT-PMP answer: lifetime %u.", lifetime);
        // A mapping may exist all the same: release it.
        uint16_t p = 0;
        uint32_t l = 0;
        m_natpmp->Map(true, in, 0, 0, kNatPmpPasses, p, l);
        setNatPmpFailure();
        return false;
    }
    portMapCallback(r, in, publicPort, lifetime);
    if (m_natPmpActive.load() && UseNatPmpForUdp()) {
        kLog.Detailed("TcpPortMapUsingBonjour:  Also attempting to map UDP port.");
        for (uint16_t step : {uint16_t(0), uint16_t(1)}) {
            uint16_t udpPublic = 0;
            uint32_t udpLifetime = 0;
            const int u = m_natpmp->Map(false, uint16_t(in + step), uint16_t(ext + step), kLeaseSeconds, kNatPmpPasses,
                                        udpPublic, udpLifetime);
            if (u == 0 && udpPublic != 0 && udpLifetime != 0) {
                OwnMapping m;
                m.externalPort = udpPublic;
                m.internalPort = uint16_t(in + step);
                m.protocol = "UDP";
                m.madeAtMs = m_now();
                m.leaseSeconds = udpLifetime;
                Remember(m);
            }
        }
    }
    if (m_natPmpActive.load()) {
        kLog.Detailed("TcpPortMapUsingBonjour:  Mapped.");
        return true;
    }
    kLog.Detailed("TcpPortMapUsingBonjour:  Didn't map.");
    if (r == 0) {
        // A public port of 0: nothing usable was granted; release whatever the router holds.
        uint16_t p = 0;
        uint32_t l = 0;
        m_natpmp->Map(true, in, 0, 0, kNatPmpPasses, p, l);
    }
    return false;
}

bool IvraRDPPortMapping::RefreshDue() const {
    std::lock_guard<std::mutex> lock(m_lock);
    const uint64_t now = m_now();
    for (const OwnMapping& m : m_own) {
        if (now - m.madeAtMs >= uint64_t(m.leaseSeconds) * 1000 / 2) return true;
    }
    return false;
}

bool IvraRDPPortMapping::RefreshIfDue() {
    if (!RefreshDue()) return true;
    std::lock_guard<std::recursive_mutex> router(m_routerLock);
    bool ok = true;
    const uint64_t now = m_now();
    for (const OwnMapping& m : ownMappings()) {
        if (now - m.madeAtMs < uint64_t(m.leaseSeconds) * 1000 / 2) continue;
        kLog.Normal("Renewing the %s mapping of external port %u", m.upnp ? "UPnP" : "NAT-PMP", unsigned(m.externalPort));
        if (m.upnp) {
            int error = 0;
            std::string lan;
            bool renewed = false;
            if (m_upnp && m_upnp->Discover(kDiscoverDelayMs, kDiscoverTtl, error)) {
                int r = 0;
                do {
                    r = m_upnp->SelectGateway(lan);
                    if (r == 1) break;
                    m_upnp->ReleaseGateway();
                } while (m_upnp->NextDevice());
                if (r == 1 && lan == m.client) {
                    const int a = m_upnp->AddPortMapping(m.externalPort, m.internalPort, lan, kDescription, m.protocol,
                                                         kLeaseSeconds);
                    kLog.Normal("  UPNP_AddPortMapping (Ivra RDP TCP) returned=%d", a);
                    if (a == 0) {
                        OwnMapping renewedMapping = m;
                        renewedMapping.madeAtMs = now;
                        Remember(renewedMapping);
                        renewed = true;
                    }
                }
                m_upnp->ReleaseGateway();
            }
            if (!renewed) {
                // Gone or taken by another host: forget it and map afresh (maybe on other ports).
                {
                    std::lock_guard<std::mutex> lock(m_lock);
                    m_own.erase(std::remove_if(m_own.begin(), m_own.end(),
                                               [&](const OwnMapping& o) { return o.upnp && o.externalPort == m.externalPort; }),
                                m_own.end());
                }
                ok = TcpPortMapUsingUPnP() && ok;
            }
        } else if (m_natpmp) {
            uint16_t publicPort = 0;
            uint32_t lifetime = 0;
            const bool tcp = m.protocol == "TCP";
            const int r = m_natpmp->Map(tcp, m.internalPort, m.externalPort, kLeaseSeconds, kNatPmpPasses, publicPort,
                                        lifetime);
            if (r == 0 && publicPort != 0 && lifetime != 0 && !tcp) {
                OwnMapping renewed = m;
                renewed.madeAtMs = now;
                Remember(renewed);
            } else if (r == 0 && publicPort != 0 && lifetime != 0) {
                portMapCallback(0, m.internalPort, publicPort, lifetime);
            } else if (!tcp) {
                kLog.Normal("  NAT-PMP renewal of UDP port %u failed, error=%d", unsigned(m.internalPort), r);
                std::lock_guard<std::mutex> lock(m_lock);
                m_own.erase(std::remove_if(m_own.begin(), m_own.end(),
                                           [&](const OwnMapping& o) {
                                               return !o.upnp && o.protocol == "UDP" && o.internalPort == m.internalPort;
                                           }),
                            m_own.end());
            } else {
                kLog.Normal("  NAT-PMP renewal failed, error=%d", r);
                setNatPmpFailure();
                ok = false;
            }
        }
    }
    return ok;
}

void IvraRDPPortMapping::RemoveOwnMappings() {
    std::lock_guard<std::recursive_mutex> router(m_routerLock);
    const std::vector<OwnMapping> own = ownMappings();
    bool anyUpnp = false;
    for (const OwnMapping& m : own) anyUpnp = anyUpnp || m.upnp;
    if (anyUpnp && m_upnp) {
        int error = 0;
        if (m_upnp->Discover(kDiscoverDelayMs, kDiscoverTtl, error)) {
            std::string lan;
            int r = 0;
            do {
                r = m_upnp->SelectGateway(lan);
                if (r == 1) break;
                m_upnp->ReleaseGateway();
            } while (m_upnp->NextDevice());
            if (r == 1) {
                // Each recorded mapping is deleted only while the router still lists it as ours.
                for (const OwnMapping& m : own) {
                    if (!m.upnp) continue;
                    for (uint32_t i = 0; i < kMaxTableEntries; ++i) {
                        IvraRouterMapping e;
                        const int g = m_upnp->GetMappingEntry(i, e);
                        if (g != 0 && g != -2) break;
                        if (g == -2 || e.externalPort != m.externalPort || e.protocol != m.protocol) continue;
                        if (e.description == kDescription && e.internalClient == m.client) {
                            const int d = m_upnp->DeletePortMapping(m.externalPort, m.protocol);
                            kLog.Normal("Removed our UPnP mapping of external port %u, result=%d", unsigned(m.externalPort), d);
                        } else {
                            kLog.Normal("External port %u now belongs to another host; left alone.", unsigned(m.externalPort));
                        }
                        break;
                    }
                }
            }
            m_upnp->ReleaseGateway();
        }
    }
    for (const OwnMapping& m : own) {
        if (m.upnp || !m_natpmp) continue;
        uint16_t p = 0;
        uint32_t l = 0;
        const int r = m_natpmp->Map(m.protocol == "TCP", m.internalPort, 0, 0, kNatPmpPasses, p, l);
        kLog.Normal("Removed our NAT-PMP mapping of port %u, result=%d", unsigned(m.internalPort), r);
    }
    std::lock_guard<std::mutex> lock(m_lock);
    m_own.clear();
    m_natPmpActive.store(false);
}

}  // namespace Ivra::Sessions
