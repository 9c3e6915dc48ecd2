// Viewer connection attempts over real TCP on loopback addresses: the candidate routes, the race (first
// to connect wins, losers closed at once, a route that hangs never holds the next attempt), the relay
// route and the descriptors left after many attempts.
#include "Subsystems/sessions/rdp/IvraRDPConnectionManager.h"
#include "Subsystems/sessions/tests/rdp_test_support.h"

#include <fcntl.h>

#include <algorithm>
#include <thread>

using namespace RdpTest;
using Clock = std::chrono::steady_clock;

namespace {

int64_t MsSince(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// A listener on the address and port whose accept queue is full, so a further connect hangs (its SYN
// is dropped) until the connecting side gives up.
struct SilentListener {
    Listener listener;
    std::vector<int> fillers;
    SilentListener(const char* address, int port) : listener(0, address, port) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, address, &a.sin_addr);
        a.sin_port = htons(uint16_t(port));
        for (int i = 0; i < 8; ++i) {
            const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
            fillers.push_back(fd);
            pollfd p{fd, POLLOUT, 0};
            if (poll(&p, 1, 300) == 0) break;  // this one hangs: the queue is full
        }
    }
    ~SilentListener() {
        for (int fd : fillers) close(fd);
    }
};

IvraWebDevice Device(const std::wstring& ipv4, std::set<std::wstring> addresses, int port) {
    IvraWebDevice d;
    d.m_uuid = "TARGET-UUID";
    d.m_deviceId = 77;
    d.m_ipv4 = ipv4;
    d.m_addresses = std::move(addresses);
    d.m_internalPort = port;
    d.m_publicPort = port;
    return d;
}

}  // namespace

class RdpConnectionManagerTest : public RootFixture {
protected:
    RecordingWeb m_web;
    std::unique_ptr<IvraRDPConnectionManager> Make() {
        return std::make_unique<IvraRDPConnectionManager>(&m_web,
                                                          [] { return std::set<std::string>{"127.0.0.9"}; });
    }
};

TEST_F(RdpConnectionManagerTest, CandidatesSkipOwnLinkLocalAndDuplicateAddresses) {
    auto manager = Make();
    IvraWebDevice d = Device(L"127.0.0.9", {L"169.254.1.2", L"169.1.2.3", L"127.0.0.9", L"127.0.0.5", L"169.254.255.255"}, 4000);
    d.m_publicIP = L"198.51.100.1";
    d.m_publicPort = 5000;
    d.m_supportsProxies = true;
    std::vector<RDPConnectionCandidate> c = manager->BuildCandidates(d);
    ASSERT_EQ(c.size(), 4u);
    EXPECT_EQ(c[0].address, L"127.0.0.5");  // the own ipv4 got no candidate
    EXPECT_EQ(c[1].address, L"169.1.2.3");  // not link-local
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(c[i].routeKind, kIvraRouteLocal);
        EXPECT_EQ(c[i].port, 4000);
        EXPECT_EQ(c[i].timeoutSeconds, 5);
        EXPECT_EQ(c[i].startDelayMs, 0);
    }
    EXPECT_EQ(c[2].routeKind, kIvraRoutePublic);
    EXPECT_EQ(c[2].port, 5000);
    EXPECT_EQ(c[2].startDelayMs, 300);
    EXPECT_EQ(c[3].routeKind, kIvraRouteRelay);
    EXPECT_TRUE(c[3].useProxyRoute);
    EXPECT_EQ(c[3].deviceUuid, "TARGET-UUID");
    EXPECT_EQ(c[3].deviceId, 0u);
    EXPECT_EQ(c[3].startDelayMs, 3500);
    d.m_connectWithCode = true;
    EXPECT_EQ(manager->BuildCandidates(d).back().deviceId, 77u);

    EXPECT_TRUE(IvraRDPConnectionManager::IsLinkLocalIPv4("169.254.0.1"));
    EXPECT_FALSE(IvraRDPConnectionManager::IsLinkLocalIPv4("169.1.2.3"));
    EXPECT_FALSE(IvraRDPConnectionManager::IsLinkLocalIPv4("169.255.0.1"));
}

TEST_F(RdpConnectionManagerTest, NoRouteFailsAtOnce) {
    auto manager = Make();
    IvraWebDevice d = Device(L"", {}, 4000);
    const auto start = Clock::now();
    EXPECT_FALSE(manager->ConnectToDevice(d));
    EXPECT_LT(MsSince(start), 1000);
    EXPECT_EQ(manager->m_connectedRoute.load(), 0);
    EXPECT_EQ(manager->GetConnectedSocket(), -1);
    EXPECT_EQ(manager->GetConnectedAddress(), nullptr);
}

TEST_F(RdpConnectionManagerTest, LiveRouteWinsOverDeadAndHangingRoutesWhichStopAtOnce) {
    Listener live(16, "127.0.0.1");
    ASSERT_GE(live.fd, 0);
    SilentListener hanging("127.0.0.3", live.port);
    ASSERT_GE(hanging.listener.fd, 0);
    auto manager = Make();
    // Built in the order: ipv4 (dead), then the addresses in text order: .1 (live), .3 (hangs); the
    // public route hangs too, the relay route names the hanging one.
    IvraWebDevice d = Device(L"127.0.0.2", {L"127.0.0.1", L"127.0.0.3"}, live.port);
    d.m_publicIP = L"127.0.0.3";
    d.m_supportsProxies = true;
    m_web.route.m_address = L"127.0.0.3";
    m_web.route.m_port = live.port;

    const auto start = Clock::now();
    ASSERT_TRUE(manager->ConnectToDevice(d));
    EXPECT_LT(MsSince(start), 2500);  // the hanging local route would take its 5 s
    EXPECT_EQ(manager->m_connectedRoute.load(), kIvraRouteLocal);
    const int s = manager->GetConnectedSocket();
    ASSERT_GE(s, 0);
    EXPECT_EQ(manager->GetConnectedSocket(), -1);  // handed over once
    ASSERT_NE(manager->GetConnectedAddress(), nullptr);
    EXPECT_EQ(ntohl(manager->GetConnectedAddress()->sin_addr.s_addr), 0x7F000001u);

    // The next attempt does not wait for the hanging route.
    const auto closing = Clock::now();
    manager->CloseAttempts();
    EXPECT_LT(MsSince(closing), 2500);
    EXPECT_EQ(m_web.Count("GetProxyRouteInfo:TARGET-UUID"), 0);  // stopped in its start delay

    // The winner's socket outlives the attempt and carries data.
    const int server = live.Accept();
    ASSERT_GE(server, 0);
    fcntl(s, F_SETFL, fcntl(s, F_GETFL) & ~O_NONBLOCK);
    ASSERT_EQ(send(s, "x", 1, 0), 1);
    char c = 0;
    ASSERT_EQ(recv(server, &c, 1, 0), 1);
    EXPECT_EQ(c, 'x');
    close(server);
    close(s);
}

TEST_F(RdpConnectionManagerTest, ALoserThatConnectsIsClosedAtOnce) {
    // The loser is the relay route: its look-up is held until the local route has won, then it goes on
    // to a live listener and connects after the winner. The local route's listener in turn holds its
    // first SYN (full accept queue) until the relay's look-up has begun, so the order is the same in
    // every round. The loser's connection must be closed without waiting for the next attempt.
    Listener relay(16, "127.0.0.4");
    ASSERT_GE(relay.fd, 0);
    auto manager = Make();
    IvraRDPConnectionManager::Timing timing;
    timing.relayDelayMs = 0;
    manager->SetTiming(timing);
    m_web.route.m_address = L"127.0.0.4";
    m_web.route.m_port = relay.port;
    const std::string lookUp = "GetProxyRouteInfo:TARGET-UUID";
    for (int round = 1; round <= 3; ++round) {
        SilentListener held("127.0.0.1", ClosedPort());
        ASSERT_GE(held.listener.fd, 0);
        ASSERT_FALSE(held.fillers.empty());
        IvraWebDevice d = Device(L"127.0.0.1", {}, held.listener.port);
        d.m_supportsProxies = true;
        {
            std::lock_guard<std::mutex> lock(m_web.m);
            m_web.blocked.insert(lookUp);
        }
        bool connected = false;
        std::thread attempt([&] { connected = manager->ConnectToDevice(d); });
        bool lookingUp = false;
        {
            std::unique_lock<std::mutex> lock(m_web.m);
            lookingUp = m_web.cv.wait_for(lock, std::chrono::seconds(10), [&] {
                return std::count(m_web.calls.begin(), m_web.calls.end(), lookUp) == round;
            });
        }
        if (!lookingUp) m_web.Release();  // so that the attempt ends
        EXPECT_TRUE(lookingUp) << "the local route won before the relay's look-up began, round " << round;
        // Empty the local listener's queue: the local route's next SYN gets through.
        for (int fd : held.fillers) close(fd);
        held.fillers.clear();
        for (int fd; (fd = held.listener.Accept(100)) >= 0;) close(fd);
        attempt.join();
        ASSERT_TRUE(lookingUp);
        ASSERT_TRUE(connected) << "round " << round;
        EXPECT_EQ(manager->m_connectedRoute.load(), kIvraRouteLocal);
        const int s = manager->GetConnectedSocket();
        ASSERT_GE(s, 0);

        m_web.Release();
        const int lost = relay.Accept(5000);
        ASSERT_GE(lost, 0) << "the relay route never connected, round " << round;
        EXPECT_TRUE(PeerClosed(lost, 5000)) << "round " << round;
        close(lost);
        close(s);
    }
}

TEST_F(RdpConnectionManagerTest, RelayRouteFromTheServices) {
    Listener relay(16, "127.0.0.1");
    auto manager = Make();
    IvraRDPConnectionManager::Timing timing;
    timing.relayDelayMs = 0;
    manager->SetTiming(timing);
    IvraWebDevice d = Device(L"", {}, 0);
    d.m_supportsProxies = true;
    m_web.route.m_address = L"127.0.0.1";
    m_web.route.m_port = relay.port;
    ASSERT_TRUE(manager->ConnectToDevice(d));
    EXPECT_EQ(manager->m_connectedRoute.load(), kIvraRouteRelay);
    EXPECT_EQ(m_web.Count("GetProxyRouteInfo:TARGET-UUID"), 1);
    close(manager->GetConnectedSocket());

    // A refused route look-up ends the attempt as soon as every route has failed.
    m_web.results["GetProxyRouteInfo:TARGET-UUID"] = IWR_NET_ERROR;
    const auto start = Clock::now();
    EXPECT_FALSE(manager->ConnectToDevice(d));
    EXPECT_LT(MsSince(start), 5000);
    EXPECT_EQ(manager->m_connectedRoute.load(), 0);
}

TEST_F(RdpConnectionManagerTest, FiftyAttemptsLeaveNoDescriptorOpen) {
    Listener live(64, "127.0.0.1");
    SilentListener hanging("127.0.0.3", live.port);
    auto manager = Make();
    IvraWebDevice d = Device(L"127.0.0.1", {L"127.0.0.2", L"127.0.0.3"}, live.port);
    const int before = OpenDescriptorCount();
    for (int i = 0; i < 50; ++i) {
        ASSERT_TRUE(manager->ConnectToDevice(d)) << i;
        close(manager->GetConnectedSocket());
        const int server = live.Accept();
        if (server >= 0) close(server);
    }
    manager->CloseAttempts();
    EXPECT_EQ(OpenDescriptorCount(), before);
}
