// A real router for tests: miniupnpd (UPnP and NAT-PMP) in a private network namespace, linked to a
// "host" namespace (10.77.0.2, default route via the router at 10.77.0.1) and to a "wide area" namespace
// (11.0.0.2) by veth pairs; nothing leaves the machine. Start() says why not when namespaces, nftables or
// miniupnpd are not available.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace IvraRouterTest {

inline int Run(const std::string& command) {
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

}  // namespace IvraRouterTest
