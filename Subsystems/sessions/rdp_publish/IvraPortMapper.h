// The home router as the port mapping sees it: a UPnP gateway (miniupnpc) and a NAT-PMP gateway
// (libnatpmp). The mapping logic talks to these two interfaces only, so tests can put a fake router
// behind them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace Ivra::Sessions {

// One entry of the router's port-mapping table.
struct IvraRouterMapping {
    uint16_t externalPort = 0;
    uint16_t internalPort = 0;
    std::string protocol;        // "TCP" or "UDP"
    std::string internalClient;  // dotted IPv4 address
    std::string description;
    uint32_t leaseSeconds = 0;
};

// UPnP: the discovered devices, walked one by one; one gateway selected at a time. Result codes are the
// UPnP error codes (0 success, 718 conflict, 728 table full, 713 no such index, ...); negative codes are
// transport errors of the library.
class Ivra_IUpnpRouter {
public:
    virtual ~Ivra_IUpnpRouter() = default;
    // Sends the search and collects the answers; false when nothing answered (error: the library's code).
    virtual bool Discover(int delayMs, unsigned char ttl, int& error) = 0;
    // The gateway test on the current device and those after it: 0 none, 1 connected gateway, 2 gateway not
    // connected, 3 not a gateway. With 1 the gateway stays selected and lanAddress is this host's address
    // towards it.
    virtual int SelectGateway(std::string& lanAddress) = 0;
    // Moves past the current device; false when there is none after it.
    virtual bool NextDevice() = 0;
    // Drops the selected gateway's addresses.
    virtual void ReleaseGateway() = 0;
    virtual std::string ExternalAddress() = 0;
    virtual int AddPortMapping(uint16_t externalPort, uint16_t internalPort, const std::string& internalClient,
                               const std::string& description, const std::string& protocol, uint32_t leaseSeconds) = 0;
    // Entry `index` of the table (0, 1, ...); 713 past the end.
    virtual int GetMappingEntry(uint32_t index, IvraRouterMapping& entry) = 0;
    virtual int DeletePortMapping(uint16_t externalPort, const std::string& protocol) = 0;
};

// NAT-PMP: one request and its answer.
class Ivra_INatPmpRouter {
public:
    virtual ~Ivra_INatPmpRouter() = default;
    // Asks for a mapping (lifetime 0 removes it) and waits for the answer, up to `passes` waits of 1 s.
    // 0 and the granted public port and lifetime, or a negative library code / the router's result code.
    virtual int Map(bool tcp, uint16_t internalPort, uint16_t externalPort, uint32_t lifetime, int passes,
                    uint16_t& publicPort, uint32_t& grantedLifetime) = 0;
};

// The real gateways of this machine's network.
std::unique_ptr<Ivra_IUpnpRouter> MakeMiniUpnpRouter();
// The NAT-PMP gateway is the default route's unless one is named (dotted IPv4).
std::unique_ptr<Ivra_INatPmpRouter> MakeNatPmpRouter(const std::string& gateway = std::string());

// True when the text is a dotted IPv4 unicast address (what a router may name as a mapping's client).
bool IsPlainIPv4(const std::string& text);

}  // namespace Ivra::Sessions
