// IvraManager::createNatPortMapping against a real NAT-PMP peer: miniupnpd in a private network namespace
// (router_namespace.h). The mapping requests run in a child process that has moved into the host's
// namespace as a whole: the library finds the gateway through /proc/net/route, which follows the process,
// not the thread. The parent checks the router's table over UPnP. Skips where namespaces are refused or
// miniupnpd is missing.
#include "Subsystems/sessions/direct/IvraManager.h"
#include "Subsystems/sessions/rdp_publish/IvraPortMapper.h"
#include "router_namespace.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <condition_variable>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <vector>

using namespace Ivra::Sessions;

namespace {

struct Answer {
    int call = 0;  // what createNatPortMapping returned
    int error = -99;
    int internalPort = 0, externalPort = 0;
    long lifetime = -1;
};

// One mapping request and its answer (at most 15 s; the request gives up after 10 s by itself).
Answer Request(uint32_t protocol, uint16_t internalPort, uint16_t externalPort, uint32_t ttl) {
    struct Shared {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        Answer answer;
    };
    auto shared = std::make_shared<Shared>();
    Answer a;
    a.call = IvraManager::createNatPortMapping(protocol, internalPort, externalPort, ttl,
                                               [shared](int error, uint16_t in, uint16_t ext, uint32_t life) {
                                                   std::lock_guard<std::mutex> l(shared->m);
                                                   shared->answer.error = error;
                                                   shared->answer.internalPort = in;
                                                   shared->answer.externalPort = ext;
                                                   shared->answer.lifetime = life;
                                                   shared->done = true;
                                                   shared->cv.notify_all();
                                               });
    if (a.call != 0) return a;
    std::unique_lock<std::mutex> l(shared->m);
    shared->cv.wait_for(l, std::chrono::seconds(15), [&] { return shared->done; });
    const int call = a.call;
    a = shared->answer;
    a.call = call;
    return a;
}

std::string Line(const char* name, const Answer& a) {
    std::ostringstream o;
    o << name << ' ' << a.call << ' ' << a.error << ' ' << a.internalPort << ' ' << a.externalPort << ' ' << a.lifetime
      << '\n';
    return o.str();
}

// The child: joins the host namespace, maps, reports each answer as a line, waits for the parent's word,
// deletes its TCP mapping, asks for a port the router does not grant and reports those too.
[[noreturn]] void Child(const std::string& ns, int out, int in) {
    const int fd = open(ns.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) _exit(3);
    close(fd);
    std::string text;
    text += Line("tcp", Request(IvraManager::kNatProtocolTCP, 39100, 39100, 3600));
    text += Line("udp", Request(IvraManager::kNatProtocolUDP, 39101, 39101, 600));
    text += "mapped\n";
    if (write(out, text.data(), text.size()) != ssize_t(text.size())) _exit(4);
    char go = 0;
    if (read(in, &go, 1) != 1) _exit(5);
    const std::string deleted = Line("deleted", Request(IvraManager::kNatProtocolTCP, 39100, 0, 0));
    if (write(out, deleted.data(), deleted.size()) != ssize_t(deleted.size())) _exit(4);
    // Last, since this daemon stays silent from then on (it answers neither this nor later searches): a
    // port its rules do not allow. Whether refused or unanswered, the callback gets an error in time.
    if (read(in, &go, 1) != 1) _exit(5);
    IvraManager::setNatPmpAnswerWaitMs(1000);
    const std::string refused = Line("refused", Request(IvraManager::kNatProtocolTCP, 80, 80, 3600));
    if (write(out, refused.data(), refused.size()) != ssize_t(refused.size())) _exit(4);
    _exit(0);
}

// Reads lines from the child until one starts with `until` (30 s at most).
bool ReadUntil(int fd, const std::string& until, std::map<std::string, Answer>& answers) {
    std::string buffer;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < end) {
        for (size_t at; (at = buffer.find('\n')) != std::string::npos;) {
            std::istringstream line(buffer.substr(0, at));
            buffer.erase(0, at + 1);
            std::string name;
            line >> name;
            Answer a;
            line >> a.call >> a.error >> a.internalPort >> a.externalPort >> a.lifetime;
            answers[name] = a;
            if (name == until) return true;
        }
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 500) <= 0) continue;
        char chunk[256];
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n <= 0) return false;
        buffer.append(chunk, size_t(n));
    }
    return false;
}

// The router's table as UPnP lists it; `up` false when the router did not answer the search.
struct Table {
    bool up = false;
    std::vector<IvraRouterMapping> entries;
    const IvraRouterMapping* find(uint16_t externalPort, const std::string& protocol) const {
        for (const auto& e : entries)
            if (e.externalPort == externalPort && e.protocol == protocol) return &e;
        return nullptr;
    }
};

Table ReadTable(const std::string& ns) {
    Table table;
    IvraRouterTest::InNamespace(ns, [&] {
        auto upnp = MakeMiniUpnpRouter();
        int error = 0;
        std::string lan;
        // The daemon may need a moment to listen: the search is retried for a while.
        for (int i = 0; i < 20 && !table.up; ++i) {
            table.up = upnp->Discover(500, 2, error) && upnp->SelectGateway(lan) == 1;
            if (!table.up) std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        for (uint32_t i = 0; table.up && i < 64; ++i) {
            IvraRouterMapping e;
            if (upnp->GetMappingEntry(i, e) != 0) break;
            table.entries.push_back(e);
        }
        if (table.up) upnp->ReleaseGateway();
    });
    return table;
}

TEST(NatPmpArguments, BadRequestsAreRefusedBeforeAnythingIsSent) {
    if (!IvraManager::dnssdLoaded() && !IvraManager::loadDnssd()) GTEST_SKIP() << "the DNS-SD library is not installed";
    EXPECT_EQ(IvraManager::createNatPortMapping(3, 39100, 39100, 60, nullptr), -2) << "unknown protocol";
    EXPECT_EQ(IvraManager::createNatPortMapping(IvraManager::kNatProtocolTCP, 0, 39100, 60, nullptr), -2)
        << "no internal port";
}

TEST(NatPmpRouter, MapsBothProtocolsDeletesAndReportsAnUngrantedPort) {
    IvraRouterTest::RouterNamespaces net;
    const std::string why = net.Start();
    if (!why.empty()) GTEST_SKIP() << "NAT-PMP router test skipped: " << why;
    if (!IvraManager::dnssdLoaded() && !IvraManager::loadDnssd())
        GTEST_SKIP() << "NAT-PMP router test skipped: the DNS-SD library is not installed";
    // The daemon's UPnP side answering says it has set up, its NAT-PMP side included.
    ASSERT_TRUE(ReadTable(net.HostNamespace()).up) << "miniupnpd did not answer the search";

    int toParent[2], toChild[2];
    ASSERT_EQ(pipe(toParent), 0);
    ASSERT_EQ(pipe(toChild), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(toParent[0]);
        close(toChild[1]);
        Child(net.HostNamespace(), toParent[1], toChild[0]);
    }
    close(toParent[1]);
    close(toChild[0]);
    struct Reaper {
        pid_t pid;
        int fds[2];
        ~Reaper() {
            close(fds[0]);
            close(fds[1]);
            kill(pid, SIGKILL);
            int status = 0;
            waitpid(pid, &status, 0);
        }
    } reaper{child, {toParent[0], toChild[1]}};

    std::map<std::string, Answer> answers;
    ASSERT_TRUE(ReadUntil(toParent[0], "mapped", answers)) << "the child did not report its mappings";
    const Answer tcp = answers["tcp"], udp = answers["udp"];
    EXPECT_EQ(tcp.call, 0);
    EXPECT_EQ(tcp.error, 0);
    EXPECT_EQ(tcp.internalPort, 39100);
    EXPECT_EQ(tcp.externalPort, 39100);
    EXPECT_GT(tcp.lifetime, 0);
    EXPECT_LE(tcp.lifetime, 3600);
    EXPECT_EQ(udp.error, 0);
    EXPECT_EQ(udp.externalPort, 39101);
    EXPECT_GT(udp.lifetime, 0);
    EXPECT_LE(udp.lifetime, 600);

    const Table mapped = ReadTable(net.HostNamespace());
    ASSERT_TRUE(mapped.up);
    const IvraRouterMapping* entry = mapped.find(39100, "TCP");
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->internalClient, "10.77.0.2");
    EXPECT_EQ(entry->internalPort, 39100);
    EXPECT_NE(mapped.find(39101, "UDP"), nullptr);

    // A lifetime of 0 deletes the mapping.
    ASSERT_EQ(write(toChild[1], "g", 1), 1);
    ASSERT_TRUE(ReadUntil(toParent[0], "deleted", answers)) << "the child did not report the deletion";
    EXPECT_EQ(answers["deleted"].error, 0);
    EXPECT_EQ(answers["deleted"].lifetime, 0);
    const Table after = ReadTable(net.HostNamespace());
    ASSERT_TRUE(after.up);
    EXPECT_EQ(after.find(39100, "TCP"), nullptr);
    EXPECT_NE(after.find(39101, "UDP"), nullptr) << "only the deleted one is gone";

    // The router allows ports from 1024 up: a request below reaches the callback as an error.
    ASSERT_EQ(write(toChild[1], "g", 1), 1);
    ASSERT_TRUE(ReadUntil(toParent[0], "refused", answers)) << "the child did not report the refusal";
    const Answer refused = answers["refused"];
    EXPECT_EQ(refused.call, 0) << "the request itself went out";
    EXPECT_NE(refused.error, 0);
    EXPECT_EQ(refused.internalPort, 80);
    EXPECT_EQ(refused.externalPort, 0);
}

}  // namespace
