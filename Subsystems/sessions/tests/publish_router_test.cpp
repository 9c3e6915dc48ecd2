// A real router: miniupnpd in a private network namespace, linked to this host's namespace and to a
// "wide area" namespace by veth pairs (nothing leaves the machine). The host discovers it, maps the
// listener port past a conflicting entry, finds the mapping listed, renews it and at the end deletes only
// its own entries. Skips where namespaces, nftables or miniupnpd are not available.
#include "Subsystems/sessions/direct/tests/direct_test_support.h"
#include "Subsystems/sessions/rdp_publish/IvraRDPPortMapping.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

using namespace Ivra::Sessions;

namespace {

int Run(const std::string& command) {
    const int r = std::system((command + " >/dev/null 2>&1").c_str());
    return WIFEXITED(r) ? WEXITSTATUS(r) : -1;
}

class RouterNamespaces {
public:
    RouterNamespaces() {
        const std::string id = std::to_string(getpid());
        m_prefix = "iv" + id;
        m_dir = std::filesystem::temp_directory_path() / ("ivra-router-" + id);
        std::filesystem::create_directories(m_dir);
    }
    ~RouterNamespaces() {
        if (m_daemon > 0) {
            // The daemon takes its time to say goodbye on the LAN; its namespaces go away anyway.
            kill(m_daemon, SIGTERM);
            int status = 0;
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
            while (waitpid(m_daemon, &status, WNOHANG) == 0) {
                if (std::chrono::steady_clock::now() > end) {
                    kill(m_daemon, SIGKILL);
                    waitpid(m_daemon, &status, 0);
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
        for (const char* n : {"r", "h", "w"}) Run("ip netns del " + m_prefix + n);
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }
    // Empty when everything is up, else why not.
    std::string Start() {
        if (Run("{ command -v miniupnpd || test -x /usr/sbin/miniupnpd; }") != 0) return "miniupnpd is not installed";
        const std::string p = m_prefix;
        if (Run("ip netns add " + p + "r") != 0) return "network namespaces are refused here (ip netns add failed)";
        m_created = true;
        if (Run("ip netns add " + p + "h") != 0 || Run("ip netns add " + p + "w") != 0) return "ip netns add failed";
        const char* script[] = {
            "ip link add P_hi type veth peer name P_ri", "ip link set P_hi netns Ph", "ip link set P_ri netns Pr",
            "ip link add P_re type veth peer name P_we", "ip link set P_re netns Pr", "ip link set P_we netns Pw",
            "ip -n Ph addr add 10.77.0.2/24 dev P_hi", "ip -n Ph link set P_hi up", "ip -n Ph link set lo up",
            "ip -n Ph route add default via 10.77.0.1", "ip -n Pr addr add 10.77.0.1/24 dev P_ri",
            "ip -n Pr link set P_ri up", "ip -n Pr link set lo up", "ip -n Pr addr add 11.0.0.1/24 dev P_re",
            "ip -n Pr link set P_re up", "ip -n Pr route add default via 11.0.0.2", "ip -n Pw addr add 11.0.0.2/24 dev P_we",
            "ip -n Pw link set P_we up"};
        for (const char* line : script) {
            std::string c = line;
            for (size_t at; (at = c.find("P_")) != std::string::npos;) c.replace(at, 2, p);
            for (const char* n : {"Ph", "Pr", "Pw"}) {
                for (size_t at; (at = c.find(std::string(" ") + n)) != std::string::npos;)
                    c.replace(at + 1, 2, p + n[1]);
            }
            if (Run(c) != 0) return "could not build the veth links: " + c;
        }
        {
            std::ofstream rules(m_dir / "rules.nft");
            rules << "table inet filter {\n"
                     "  chain forward { type filter hook forward priority 0; policy accept; jump miniupnpd; }\n"
                     "  chain miniupnpd { }\n"
                     "  chain prerouting { type nat hook prerouting priority -100; policy accept; jump prerouting_miniupnpd; }\n"
                     "  chain postrouting { type nat hook postrouting priority 100; policy accept; jump postrouting_miniupnpd; }\n"
                     "  chain prerouting_miniupnpd { }\n"
                     "  chain postrouting_miniupnpd { }\n"
                     "}\n";
        }
        if (Run("ip netns exec " + p + "r nft -f " + (m_dir / "rules.nft").string()) != 0) return "nftables refused";
        {
            std::ofstream conf(m_dir / "miniupnpd.conf");
            conf << "ext_ifname=" << p << "re\nlistening_ip=" << p << "ri\nhttp_port=0\nenable_natpmp=yes\n"
                 << "enable_upnp=yes\nsecure_mode=no\nsystem_uptime=yes\nlease_file=" << (m_dir / "leases").string()
                 << "\nuuid=3b1d0a5e-6a41-4c57-9d51-2f0d3c6b7a11\n"
                 << "allow 1024-65535 10.77.0.0/24 1024-65535\ndeny 0-65535 0.0.0.0/0 0-65535\n";
        }
        m_daemon = fork();
        if (m_daemon == 0) {
            const std::string ns = p + "r", conf = (m_dir / "miniupnpd.conf").string(), pid = (m_dir / "pid").string();
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            execlp("ip", "ip", "netns", "exec", ns.c_str(), "miniupnpd", "-d", "-f", conf.c_str(), "-P", pid.c_str(),
                   static_cast<char*>(nullptr));
            _exit(127);
        }
        if (m_daemon < 0) return "fork failed";
        return {};
    }
    std::string HostNamespace() const { return "/run/netns/" + m_prefix + "h"; }

private:
    std::string m_prefix;
    std::filesystem::path m_dir;
    bool m_created = false;
    pid_t m_daemon = -1;
};

// Runs f on a thread that lives in the host's namespace (the network namespace is per thread).
template <typename F>
bool InNamespace(const std::string& path, F f) {
    bool entered = false;
    std::thread t([&] {
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return;
        entered = setns(fd, CLONE_NEWNET) == 0;
        close(fd);
        if (entered) f();
    });
    t.join();
    return entered;
}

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

}  // namespace
