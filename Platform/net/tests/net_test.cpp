#include "Platform/net/net.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

namespace {

TEST(Net, LoopbackAdapterIsListedAndMarked) {
    std::vector<Platform::net::Adapter> adapters;
    ASSERT_TRUE(Platform::net::ListIPv4Adapters(&adapters));
    bool sawLoopback = false;
    for (const auto& a : adapters) {
        EXPECT_FALSE(a.ipv4.empty()) << a.name;
        EXPECT_FALSE(a.description.empty()) << a.name;
        for (const std::string& ip : a.ipv4) {
            in_addr addr;
            EXPECT_EQ(inet_pton(AF_INET, ip.c_str(), &addr), 1) << ip;
        }
        if (a.loopback) {
            sawLoopback = true;
            EXPECT_EQ(a.ipv4.front().rfind("127.", 0), 0u);
        }
    }
    EXPECT_TRUE(sawLoopback);
}

TEST(Net, LocalAddressTowardsLoopbackAndBadInput) {
    std::string local;
    int family = 0;
    ASSERT_TRUE(Platform::net::LocalAddressTowards("127.0.0.1", 53, &local, &family));
    EXPECT_EQ(local, "127.0.0.1");
    EXPECT_EQ(family, AF_INET);
    EXPECT_FALSE(Platform::net::LocalAddressTowards("not an address", 53, &local, &family));
    EXPECT_FALSE(Platform::net::LocalAddressTowards("", 53, &local, &family));
}

TEST(Net, DefaultRouteDetection) {
    const std::string v4Header = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
    const std::string v4Default = v4Header + "eth0\t00000000\t0102A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n";
    const std::string v4Local = v4Header + "eth0\t0002A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n";
    const std::string v6Default =
        "00000000000000000000000000000000 00 00000000000000000000000000000000 00 fe800000000000000000000000000001 "
        "00000400 00000001 00000000 00450003     eth0\n";
    const std::string v6Unreachable =
        "00000000000000000000000000000000 00 00000000000000000000000000000000 00 00000000000000000000000000000000 "
        "ffffffff 00000001 00000000 00200200       lo\n";
    struct Case {
        const char* what;
        std::string v4, v6;
        std::vector<std::string> up;
        bool expected;
    } cases[] = {
        {"IPv4 default", v4Default, "", {"eth0"}, true},
        {"IPv4 default on a down interface", v4Default, "", {}, false},
        {"only a local route", v4Local, "", {"eth0"}, false},
        {"IPv6 default", v4Local, v6Default, {"eth0"}, true},
        {"IPv6 unreachable default on lo", "", v6Unreachable, {"eth0"}, false},
        {"nothing", "", "", {"eth0"}, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Platform::net::HasInternetRouteIn(c.v4, c.v6, c.up), c.expected) << c.what;
    }
}

TEST(Net, SendToAClosedPeerFailsWithoutSignal) {
    // With SIGPIPE at its default action a plain send would end the test program.
    struct sigaction old {};
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &dfl, &old);
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    const char hello[] = "hello";
    ASSERT_TRUE(Platform::net::SendAll(pair[0], hello, sizeof(hello)));
    char buf[16] = {};
    ASSERT_EQ(read(pair[1], buf, sizeof(buf)), ssize_t(sizeof(hello)));
    close(pair[1]);
    EXPECT_FALSE(Platform::net::SendAll(pair[0], hello, sizeof(hello)));
    EXPECT_LT(Platform::net::Send(pair[0], hello, sizeof(hello)), 0);
    EXPECT_EQ(errno, EPIPE);
    close(pair[0]);
    sigaction(SIGPIPE, &old, nullptr);
}

}  // namespace
