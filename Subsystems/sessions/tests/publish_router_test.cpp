// A real router: miniupnpd in a private network namespace, linked to this host's namespace and to a
// "wide area" namespace by veth pairs (nothing leaves the machine). The host discovers it, maps the
// listener port past a conflicting entry, finds the mapping listed, renews it and at the end deletes only
// its own entries. Skips where namespaces, nftables or miniupnpd are not available.
#include "Subsystems/sessions/direct/tests/direct_test_support.h"
#include "Subsystems/sessions/direct/tests/router_namespace.h"
#include "Subsystems/sessions/rdp_publish/IvraRDPPortMapping.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <thread>

using namespace Ivra::Sessions;

namespace {

using IvraRouterTest::InNamespace;
using IvraRouterTest::RouterNamespaces;

bool Listed(Ivra_IUpnpRouter& r, uint16_t ext, const std::string& client, const std::string& desc, uint32_t* lease = nullptr) {
    for (uint32_t i = 0; i < 64; ++i) {
        IvraRouterMapping e;
        if (r.GetMappingEntry(i, e) != 0) return false;
        if (e.externalPort == ext && e.internalClient == client && e.description == desc) {
            if (lease) *lease = e.leaseSeconds;
            return true;
        }
    }
    return false;
}

TEST(RouterNamespace, MapsFindsRenewsAndDeletesOnlyItsOwn) {
    RouterNamespaces net;
    const std::string why = net.Start();
    if (!why.empty()) GTEST_SKIP() << "real-router test skipped: " << why;
    IvraDirectTest::LogFile log;

    std::atomic<uint64_t> now{1000};
    InNamespace(net.HostNamespace(), [&] {
        auto other = MakeMiniUpnpRouter();
        // The daemon may need a moment to listen: discovery is retried for a while.
        int error = 0;
        std::string lan;
        bool found = false;
        for (int i = 0; i < 20 && !found; ++i) {
            found = other->Discover(1000, 2, error) && other->SelectGateway(lan) == 1;
            if (!found) std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        ASSERT_TRUE(found) << "miniupnpd did not answer the search";
        EXPECT_EQ(lan, "10.77.0.2");
        // Entries of another host on the LAN: one on our default port, one that looks like ours.
        ASSERT_EQ(other->AddPortMapping(38383, 38383, "10.77.0.3", "other program", "TCP", 3600), 0);
        ASSERT_EQ(other->AddPortMapping(40000, 40000, "10.77.0.3", IvraRDPPortMapping::kDescription, "TCP", 3600), 0);
        other->ReleaseGateway();

        auto upnp = MakeMiniUpnpRouter();
        IvraRDPPortMapping mapping(upnp.get(), nullptr, [&] { return now.load(); });
        ASSERT_TRUE(mapping.TcpPortMapUsingUPnP());
        EXPECT_EQ(mapping.internalPort(), 38384);  // the router answered 718 for 38383
        EXPECT_EQ(mapping.externalPort(), 38384);

        ASSERT_TRUE(other->Discover(1000, 2, error));
        ASSERT_EQ(other->SelectGateway(lan), 1);
        uint32_t lease = 0;
        EXPECT_TRUE(Listed(*other, 38384, "10.77.0.2", "Ivra RDP", &lease));
        EXPECT_GT(lease, 0u);
        EXPECT_LE(lease, IvraRDPPortMapping::kLeaseSeconds);

        now += IvraRDPPortMapping::kLeaseSeconds * 1000 / 2;
        ASSERT_TRUE(mapping.RefreshDue());
        EXPECT_TRUE(mapping.RefreshIfDue());
        EXPECT_FALSE(mapping.RefreshDue());
        EXPECT_TRUE(Listed(*other, 38384, "10.77.0.2", "Ivra RDP"));

        mapping.RemoveOwnMappings();
        EXPECT_FALSE(Listed(*other, 38384, "10.77.0.2", "Ivra RDP"));
        EXPECT_TRUE(Listed(*other, 38383, "10.77.0.3", "other program"));
        EXPECT_TRUE(Listed(*other, 40000, "10.77.0.3", "Ivra RDP"));
        other->ReleaseGateway();

        // NAT-PMP on the same router: a grant with a finite lifetime, then its release.
        auto natpmp = MakeNatPmpRouter("10.77.0.1");
        IvraRDPPortMapping second(nullptr, natpmp.get(), [&] { return now.load(); });
        second.setPorts(39000, 39000);
        ASSERT_TRUE(second.TcpPortMapUsingNatPmp());
        EXPECT_EQ(second.externalPort(), 39000);
        ASSERT_EQ(second.ownMappings().size(), 1u);
        EXPECT_GT(second.ownMappings()[0].leaseSeconds, 0u);
        ASSERT_TRUE(other->Discover(1000, 2, error));
        ASSERT_EQ(other->SelectGateway(lan), 1);
        bool listed = false;
        for (uint32_t i = 0; i < 64 && !listed; ++i) {
            IvraRouterMapping e;
            if (other->GetMappingEntry(i, e) != 0) break;
            listed = e.externalPort == 39000 && e.internalClient == "10.77.0.2";
        }
        EXPECT_TRUE(listed);
        second.RemoveOwnMappings();
        listed = false;
        for (uint32_t i = 0; i < 64 && !listed; ++i) {
            IvraRouterMapping e;
            if (other->GetMappingEntry(i, e) != 0) break;
            listed = e.externalPort == 39000;
        }
        EXPECT_FALSE(listed);
        other->ReleaseGateway();
    });
    EXPECT_TRUE(log.contains("  Mapped OK.")) << log.text();
    if (std::getenv("IVRA_SHOW_LOG")) std::fprintf(stderr, "%s", log.text().c_str());
}

// The NAT-PMP exchange with a socket whose number lies beyond what an fd_set holds: every lower
// descriptor is taken, a stand-in gateway answers on 127.0.0.1 of a private network namespace (so port
// 5351 is ours alone), and the grant must come back whole. Runs in a child process, whose descriptor
// table and namespace the test may fill and replace.
TEST(NatPmpRouter, MapsWithADescriptorAboveTheSelectLimit) {
    constexpr int kHighFd = FD_SETSIZE + 476;  // 1500
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < rlim_t(kHighFd + 64))
        GTEST_SKIP() << "the descriptor limit's ceiling is " << lim.rlim_max;
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // 10: namespace refused; 11..: the step that failed.
        if (unshare(geteuid() == 0 ? CLONE_NEWNET : (CLONE_NEWUSER | CLONE_NEWNET)) != 0) _exit(10);
        const int ctl = socket(AF_INET, SOCK_DGRAM, 0);
        ifreq ifr{};
        std::strcpy(ifr.ifr_name, "lo");
        if (ctl < 0 || ioctl(ctl, SIOCGIFFLAGS, &ifr) != 0) _exit(10);
        ifr.ifr_flags |= IFF_UP;
        if (ioctl(ctl, SIOCSIFFLAGS, &ifr) != 0) _exit(10);
        const int gw = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(5351);
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (gw < 0 || bind(gw, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) _exit(11);
        rlimit raised = lim;
        raised.rlim_cur = rlim_t(kHighFd + 64);
        if (setrlimit(RLIMIT_NOFILE, &raised) != 0) _exit(12);
        for (int fd = dup(0); fd >= 0 && fd < kHighFd; fd = dup(0)) {
        }
        if (fcntl(kHighFd - 1, F_GETFD) < 0) _exit(13);
        std::thread gateway([gw] {
            // A mapping request (version 0, opcode 2 = TCP, internal port, external port, lifetime)
            // gets its grant: the external port asked plus one, half the lifetime.
            unsigned char q[12];
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const ssize_t n = recvfrom(gw, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n != 12 || q[0] != 0 || q[1] != 2) return;
            const uint16_t external = uint16_t((q[6] << 8) | q[7]) + 1;
            const uint32_t lifetime = ((uint32_t(q[8]) << 24) | (q[9] << 16) | (q[10] << 8) | q[11]) / 2;
            unsigned char a[16] = {0, 130, 0, 0, 0, 0, 0, 7, q[4], q[5], uint8_t(external >> 8), uint8_t(external),
                                   uint8_t(lifetime >> 24), uint8_t(lifetime >> 16), uint8_t(lifetime >> 8),
                                   uint8_t(lifetime)};
            sendto(gw, a, sizeof a, 0, reinterpret_cast<sockaddr*>(&from), len);
        });
        uint16_t publicPort = 0;
        uint32_t granted = 0;
        const int r = MakeNatPmpRouter("127.0.0.1")->Map(true, 40000, 40100, 3600, 3, publicPort, granted);
        gateway.join();
        // The router's socket was the lowest free descriptor; it is free again and as high.
        const int probe = dup(0);
        if (probe <= FD_SETSIZE) _exit(14);
        if (r != 0) _exit(15);
        if (publicPort != 40101 || granted != 1800) _exit(16);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the child died of signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    if (WEXITSTATUS(status) == 10) GTEST_SKIP() << "a private network namespace is refused here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "11 bind, 12 rlimit, 13 fill, 14 descriptor too low, 15 Map failed, 16 grant";
}

}  // namespace
