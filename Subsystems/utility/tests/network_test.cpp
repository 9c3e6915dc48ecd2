#include "Subsystems/utility/Ivra_Network.h"

#include "Platform/net/net.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

namespace {

TEST(AddressPattern, MatchTable) {
    struct Case {
        const char* address;
        const char* pattern;
        bool match;
    } cases[] = {
        // Subnets.
        {"10.1.2.3", "10.0.0.0/8", true},
        {"11.0.0.1", "10.0.0.0/8", false},
        {"192.168.1.200", "192.168.1.128/25", true},
        {"192.168.1.127", "192.168.1.128/25", false},
        {"1.2.3.4", "0.0.0.0/0", true},
        {"fd00::1", "fd00::/8", true},
        {"fe80::1", "fd00::/8", false},
        {"::ffff:10.1.2.3", "10.0.0.0/8", false},   // an IPv6 client never matches an IPv4 subnet
        {"10.1.2.3", "::/0", false},                // nor the reverse
        // Not subnets: a prefix out of range is read as an expression, which matches no address.
        {"10.1.2.3", "10.0.0.0/33", false},
        {"10.1.2.3", "10.0.0.0/-1", false},
        {"10.1.2.3", "1.2.3.4/-0", false},          // a sign is no prefix: never read as /0
        {"fd00::1", "::/-0", false},
        {"10.1.2.3", "10.0.0.0/8/8", false},
        // IPv4 wildcards and literals, octet by octet.
        {"192.168.1.7", "192.168.1.*", true},
        {"192.168.10.5", "192.168.1.*", false},     // the dot is a dot
        {"192.168.1.7", "192.168.*", true},         // a last "*" of fewer parts covers the rest
        {"192.169.1.7", "192.168.*", false},
        {"10.20.30.40", "*.20.*.40", true},
        {"10.20.30.41", "*.20.*.40", false},
        {"192.168.1.7", "192.168.1.7", true},
        {"192.168.1.70", "192.168.1.7", false},
        {"192.168.1.7", "192.168.001.007", true},
        {"fe80::1", "192.168.*", false},
        {"10.1.2.3", "*", true},
        {"fe80::1", "*", false},
        // Regular expressions, anchored unless they already are.
        {"10.1.2.3", "10\\.1\\..*", true},
        {"110.1.2.3", "10\\.1\\..*", false},
        {"110.1.2.3", ".*10\\.1\\..*", true},
        {"10.1.2.3", "^10\\.1\\.2\\.3$", true},
        {"fe80::1", "fe80::.*", true},
        {"10.1.2.3", "10.1.(2", false},             // invalid expression
        // The client must be an address.
        {"not-an-ip", ".*", false},
        {"", ".*", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(MatchIPAddressPattern(c.address, c.pattern), c.match) << c.address << " vs " << c.pattern;
    }
}

TEST(AddressPattern, ParseSubnetAndHost) {
    QHostAddress a;
    int prefix = -1;
    EXPECT_TRUE(ParseSubnet("10.0.0.0/8", &a, &prefix));
    EXPECT_EQ(a.toString(), "10.0.0.0");
    EXPECT_EQ(prefix, 8);
    EXPECT_TRUE(ParseSubnet("::/128", nullptr, nullptr));
    EXPECT_FALSE(ParseSubnet("::/129"));
    EXPECT_TRUE(ParseSubnet("1.2.3.4/32"));
    EXPECT_FALSE(ParseSubnet("1.2.3.4/"));
    EXPECT_FALSE(ParseSubnet("1.2.3.4/+8"));
    EXPECT_FALSE(ParseSubnet("1.2.3.4/-0"));
    EXPECT_FALSE(ParseSubnet("host/8"));
    EXPECT_TRUE(ParseHostAddress("2001:db8::1", &a));
    EXPECT_EQ(a.protocol(), QAbstractSocket::IPv6Protocol);
    EXPECT_FALSE(ParseHostAddress("example.org"));
    EXPECT_FALSE(ParseHostAddress(""));
}

TEST(LocalAddresses, LoopbackExcludedAndThunderboltSeparated) {
    std::vector<Platform::net::Adapter> adapters(3);
    adapters[0] = {"lo", "lo", true, true, {"127.0.0.1"}};
    adapters[1] = {"eth0", "e1000e", false, true, {"192.168.1.5", "10.0.0.2"}};
    adapters[2] = {"thunderbolt0", "Thunderbolt Networking", false, true, {"169.254.3.4"}};
    std::set<std::string> all = {"stale"}, tb = {"kept"};
    std::set<std::string>& result = GetLocalIPv4AddressSetsFrom(adapters, all, tb);
    EXPECT_EQ(&result, &all);
    EXPECT_EQ(all, (std::set<std::string>{"10.0.0.2", "169.254.3.4", "192.168.1.5"}));
    EXPECT_EQ(tb, (std::set<std::string>{"169.254.3.4", "kept"}));
    // "Thunderbolt" is matched with its case.
    adapters[2].description = "thunderbolt networking";
    std::set<std::string> tb2;
    GetLocalIPv4AddressSetsFrom(adapters, all, tb2);
    EXPECT_TRUE(tb2.empty());
    // The real machine: no loopback address.
    for (const std::string& ip : GetLocalIPv4Addresses()) EXPECT_NE(ip.rfind("127.", 0), 0u) << ip;
}

TEST(AddressText, Forms) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(8443);
    inet_pton(AF_INET, "192.168.0.254", &a.sin_addr);
    EXPECT_EQ(IPv4AddressToString(a), L"192.168.0.254");
    EXPECT_EQ(SockAddrToString(a), L"[ip:192.168.0.254, port:8443, family:2]");
}

TEST(DefaultRoute, LocalAddressAndBufferLimits) {
    char buffer[64];
    int family = 0;
    // Towards loopback the route is always there.
    ASSERT_TRUE(GetDefaultRouteLocalAddress(buffer, sizeof(buffer), &family, "127.0.0.1"));
    EXPECT_STREQ(buffer, "127.0.0.1");
    EXPECT_EQ(family, 2);
    EXPECT_FALSE(GetDefaultRouteLocalAddress(buffer, 5, &family, "127.0.0.1"));  // does not fit
    EXPECT_FALSE(GetDefaultRouteLocalAddress(nullptr, 0, &family, "127.0.0.1"));
    EXPECT_FALSE(GetDefaultRouteLocalAddress(buffer, sizeof(buffer), &family, "::1"));  // an IPv4 probe only
}

}  // namespace
