// Network facts and socket sending over POSIX: the machine's interfaces and their IPv4 addresses
// (getifaddrs), the local address the routing table picks towards a destination, whether a default
// route to the internet exists, and sends that never raise SIGPIPE on a dead peer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

namespace Platform::net {

struct Adapter {
    std::string name;          // interface name, e.g. "eth0"
    std::string description;   // what the hardware is: "Thunderbolt Networking" for Thunderbolt links,
                               // else the driver's name, else the interface name
    bool loopback = false;
    bool up = false;
    std::vector<std::string> ipv4;  // dotted unicast addresses
};

// The interfaces that have at least one IPv4 address; false when they cannot be listed.
bool ListIPv4Adapters(std::vector<Adapter>* adapters);

// The local address that a UDP socket of the destination's family gets when connected to it (no
// packet is sent). family is AF_INET or AF_INET6 of this system.
bool LocalAddressTowards(const std::string& destination, uint16_t port, std::string* local, int* family);

// True when the routing table has an IPv4 or IPv6 default route over an interface that is up and
// not a loopback.
bool HasInternetRoute();

// send(2) with MSG_NOSIGNAL, retried on EINTR. The result of send.
ssize_t Send(int fd, const void* data, size_t size, int flags = 0);
// Sends everything or fails (false on error or a closed peer).
bool SendAll(int fd, const void* data, size_t size, int flags = 0);

// The route tables, for tests: the text of /proc/net/route and /proc/net/ipv6_route.
bool HasInternetRouteIn(const std::string& ipv4Routes, const std::string& ipv6Routes,
                        const std::vector<std::string>& upInterfaces);

}  // namespace Platform::net
