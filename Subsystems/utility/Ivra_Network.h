// Network functions: connectivity, the local IPv4 addresses, the local address towards the internet,
// address texts, and the matching of a client address against one allow-list element. None logs.
#pragma once

#include <QHostAddress>
#include <QString>

#include <cstddef>
#include <netinet/in.h>
#include <set>
#include <string>
#include <vector>

namespace Platform::net {
struct Adapter;
}

// The public resolver whose route the default-route probe asks for (no packet is sent to it).
inline constexpr const char* kDefaultRouteProbeAddress = "8.8.8.8";

// True when the machine has a default route to the internet (IPv4 or IPv6) on an interface that is up.
bool IsInternetConnected();

// The dotted IPv4 unicast addresses of all adapters but loopback ones, into the first set (emptied
// first); those of adapters whose description contains "Thunderbolt" are also added to the second.
std::set<std::string>& GetLocalIPv4AddressSets(std::set<std::string>& addresses, std::set<std::string>& thunderbolt);
std::set<std::string> GetLocalIPv4Addresses();
// The same over a given adapter list.
std::set<std::string>& GetLocalIPv4AddressSetsFrom(const std::vector<Platform::net::Adapter>& adapters,
                                                   std::set<std::string>& addresses,
                                                   std::set<std::string>& thunderbolt);

// The local address used towards the internet, as text in the buffer, with its family (2 for IPv4);
// false when no route exists or the buffer is too small.
bool GetDefaultRouteLocalAddress(char* buffer, size_t size, int* family,
                                 const char* probeAddress = kDefaultRouteProbeAddress);

std::wstring IPv4AddressToString(const sockaddr_in& address);   // "%u.%u.%u.%u"
std::wstring SockAddrToString(const sockaddr_in& address);      // "[ip:%u.%u.%u.%u, port:%d, family:%d]"

// A valid IPv4 or IPv6 address.
bool ParseHostAddress(const QString& text, QHostAddress* address = nullptr);
// "address/prefix" with a prefix of 0..32 (IPv4) or 0..128 (IPv6).
bool ParseSubnet(const QString& text, QHostAddress* address = nullptr, int* prefixLength = nullptr);

// Whether a client address matches one allow-list element:
//  - a subnet ("10.0.0.0/8", "fd00::/8"): the address has the subnet's protocol and lies in it;
//  - an IPv4 wildcard or literal ("192.168.1.*", "10.*", "10.1.2.3"): compared octet by octet, "*"
//    standing for one octet, or for all the remaining ones as the last of fewer than four parts;
//  - anything else: a regular expression over the address text, anchored at both ends.
bool MatchIPAddressPattern(const QString& address, const QString& pattern);
