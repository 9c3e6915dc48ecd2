// The remote-desktop listener's port on the home router: the port choice (both ports move up together on
// a conflict, wrapping from above 58999 to 10000), one mapping by UPnP and else by NAT-PMP, finite leases
// renewed before they run out, and the removal of the mappings this program made (and only those).
#pragma once

#include "Subsystems/sessions/rdp_publish/IvraPortMapper.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace Ivra::Sessions {

class IvraRDPPortMapping {
public:
    static constexpr int kDefaultPort = 38383;
    static constexpr int kLowestPort = 10000;
    static constexpr int kHighestPort = 58999;
    static constexpr int kMaxAttempts = 250;
    static constexpr uint32_t kLeaseSeconds = 3600;  // renewed after half of it
    static constexpr const char* kDescription = "Ivra RDP";
    static constexpr uint32_t kMaxTableEntries = 4096;  // entries read when looking for our own

    // Either router may be null (that way is then not tried). nowMs: a monotonic clock in ms.
    IvraRDPPortMapping(Ivra_IUpnpRouter* upnp, Ivra_INatPmpRouter* natpmp, std::function<uint64_t()> nowMs);

    // The ports: read by the listener, written here.
    int internalPort() const { return m_internalPort.load(); }
    int externalPort() const { return m_externalPort.load(); }
    void setPorts(int internalPort, int externalPort);
    void incrementPort();
    void setExternalPort(int port);

    // One attempt: UPnP, then NAT-PMP. True when either mapped the port.
    bool GetTcpPortForRDP();
    bool TcpPortMapUsingUPnP();
    bool TcpPortMapUsingNatPmp();
    // The NAT-PMP answer: an error or a public port of 0 is a failure.
    void portMapCallback(int errorCode, uint16_t privatePort, uint16_t publicPort, uint32_t lifetime);
    void setNatPmpFailure();
    bool natPmpMappingActive() const { return m_natPmpActive.load(); }

    // Renews this program's mappings whose lease is half gone; true when nothing had to be renewed or every
    // renewal worked. A mapping the router no longer holds for us is made again.
    bool RefreshIfDue();
    bool RefreshDue() const;
    // Removes every mapping this program made (sign-out, exit).
    void RemoveOwnMappings();

    struct OwnMapping {
        bool upnp = false;
        uint16_t externalPort = 0;
        uint16_t internalPort = 0;
        std::string protocol;
        std::string client;     // UPnP: our LAN address
        uint64_t madeAtMs = 0;
        uint32_t leaseSeconds = 0;
    };
    std::vector<OwnMapping> ownMappings() const;

private:
    // Deletes the table entries that are ours (description, client, TCP); the count deleted, -1 when the
    // table could not be read.
    int DeleteOwnTableEntries(const std::string& lanAddress);
    bool AddUpnpOnSelectedGateway(const std::string& lanAddress, int& attempts);
    void Remember(const OwnMapping& m);

    Ivra_IUpnpRouter* m_upnp;
    Ivra_INatPmpRouter* m_natpmp;
    std::function<uint64_t()> m_now;
    std::atomic<int> m_internalPort{kDefaultPort};
    std::atomic<int> m_externalPort{kDefaultPort};
    std::atomic<bool> m_natPmpActive{false};
    mutable std::mutex m_lock;  // m_own; one router exchange at a time
    std::recursive_mutex m_routerLock;
    std::vector<OwnMapping> m_own;
};

}  // namespace Ivra::Sessions
