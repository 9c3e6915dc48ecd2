// The device web socket's pushes from the test account service: the device list replaces the stored one
// (this PC and invalid records left out), relay joins pass the policy checks in order and join a test relay
// on a worker, so the socket keeps answering while a join is under way.
#include "Subsystems/web/tests/web_fixture.h"

#include "Subsystems/sessions/rdp_publish/Ivra_RDPDeviceUpdateDelegate.h"
#include "Subsystems/utility/Ivra_Text.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace IvraTest;
using namespace Ivra::Sessions;

namespace {

// A relay on a loopback port: counts the hosts that joined.
class TestRelay {
public:
    TestRelay() {
        m_fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(m_fd, 4);
        socklen_t len = sizeof a;
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len);
        m_port = ntohs(a.sin_port);
        m_thread = std::thread([this] {
            while (true) {
                const int c = accept(m_fd, nullptr, nullptr);
                if (c < 0) return;
                char hello[16] = {0};
                const ssize_t n = recv(c, hello, sizeof hello - 1, 0);
                if (n > 0 && std::string(hello, size_t(n)) == "HOST") ++m_joined;
                close(c);
            }
        });
    }
    ~TestRelay() {
        shutdown(m_fd, SHUT_RDWR);
        close(m_fd);
        m_thread.join();
    }
    int Port() const { return m_port; }
    int Joined() const { return m_joined.load(); }

private:
    int m_fd = -1;
    int m_port = 0;
    std::atomic<int> m_joined{0};
    std::thread m_thread;
};

class RecordingPushHost : public Ivra_IRDPPushHost {
public:
    std::atomic<bool> proxyDisabled{false}, multiHost{false}, primaryActive{false}, screenSharing{true}, allowed{true};
    std::atomic<int> resets{0}, updates{0}, errors{0}, joins{0};
    std::atomic<bool> holdJoin{false};
    std::mutex lock;
    std::vector<std::pair<int, std::string>> events;

    std::string ownDeviceUuid() override { return "pc-uuid-1"; }
    bool isProxyDisabledByPolicy() override { return proxyDisabled; }
    bool multipleHostConnectionsAllowed() override { return multiHost; }
    bool isPrimaryActive() override { return primaryActive; }
    bool isScreenSharingAllowed() override { return screenSharing; }
    void resetProxy() override { ++resets; }
    bool isAddressAllowed(const std::string&) override { return allowed; }
    void writeEvent(int kind, const std::string& text) override {
        std::lock_guard<std::mutex> l(lock);
        events.emplace_back(kind, text);
    }
    void startTcpProxyConnection(const IvraProxyRouteInfo& route) override {
        while (holdJoin) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(route.m_port));
        inet_pton(AF_INET, WideToUtf8(route.m_address).c_str(), &a.sin_addr);
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) send(fd, "HOST", 4, MSG_NOSIGNAL);
        close(fd);
        ++joins;
    }
    void replaceRemoteDevices(const std::vector<IvraWebDevice>& list) override {
        std::lock_guard<std::mutex> l(lock);
        devices = list;
    }
    std::vector<IvraWebDevice> Devices() {
        std::lock_guard<std::mutex> l(lock);
        return devices;
    }
    std::vector<IvraWebDevice> devices;
    void devicesUpdated() override { ++updates; }
    void desktopConnectError(const std::wstring& text) override {
        if (text.empty()) ++errors;
    }
};

class PushTest : public WebTest {
protected:
    void SetUp() override {
        WebTest::SetUp();
        StartService();
        m_manager = MakeManager();
        m_manager->SetUserCredentials(Utf8ToWide(kEmail), Utf8ToWide(kPassword));
        ASSERT_EQ(m_manager->SignIn(), IWR_OK);
        ASSERT_EQ(m_manager->CheckAuthToken(), IWR_OK);
        m_handling = std::make_unique<IvraRDPPushHandling>(m_host);
        m_delegate.SetOwner(m_handling.get());
        m_manager->SetDevicePushDelegate(&m_delegate);
    }
    void TearDown() override {
        if (m_manager) m_manager->SetDevicePushDelegate(nullptr);
        m_manager.reset();
        m_handling.reset();
        WebTest::TearDown();
    }
    void Join(int port) {
        m_service->PushToAll("PROXYJOIN 0 {\"ipv4\":\"127.0.0.1\",\"port\":" + std::to_string(port) +
                             ",\"sender\":7,\"receiver\":8}");
    }

    RecordingPushHost m_host;
    std::unique_ptr<IvraRDPPushHandling> m_handling;
    Ivra_RDPDeviceUpdateDelegate m_delegate;
    std::unique_ptr<IvraWebManager> m_manager;
};

TEST_F(PushTest, DeviceListsReplaceTheStoredList) {
    const std::string longName(300, 'x');
    m_service->SetDevicesJson(R"([
      {"device_name":"Me","device_uuid":"pc-uuid-1","public_token":"t","server_info":{"public_port":1,"internal_port":2,"supports_proxies":true}},
      {"device_name":"Tablet","device_id":42,"device_uuid":"tab-1","public_token":"t1","server_info":{"public_port":5000,"internal_port":38383,"supports_proxies":true}},
      {"device_name":"Bad port","device_uuid":"bp-1","public_token":"t2","server_info":{"public_port":70000,"internal_port":1,"supports_proxies":true}},
      {"device_name":")" + longName + R"(","device_uuid":"ln-1","public_token":"t3","server_info":{"public_port":1,"internal_port":1,"supports_proxies":true}},
      {"device_name":"Tablet again","device_uuid":"tab-1","public_token":"t4","server_info":{"public_port":1,"internal_port":1,"supports_proxies":true}}
    ])");
    ASSERT_EQ(m_manager->ConnectDeviceWebSocket(), IWR_OK);
    ASSERT_TRUE(WaitUntil([&] { return m_host.updates.load() >= 1; }));
    auto list = m_host.Devices();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].m_uuid, "tab-1");
    EXPECT_EQ(list[0].m_name, L"Tablet");
    EXPECT_NE(LogText().find("Updating remote device list with 1 devices"), std::string::npos);

    // An empty push empties the list and tells the interface.
    m_service->PushToAll("DEVICES 0 []");
    ASSERT_TRUE(WaitUntil([&] { return m_host.updates.load() >= 2; }));
    EXPECT_TRUE(m_host.Devices().empty());
}

TEST_F(PushTest, RelayJoinsFollowThePolicyAndJoinTheRelay) {
    TestRelay relay;
    ASSERT_EQ(m_manager->ConnectDeviceWebSocket(), IWR_OK);
    ASSERT_GE(m_service->WaitForFrame("ONLINECLIENT ", std::chrono::seconds(10)), 0);

    Join(relay.Port());
    ASSERT_TRUE(WaitUntil([&] { return relay.Joined() == 1; }));
    EXPECT_EQ(m_host.resets.load(), 1);
    {
        std::lock_guard<std::mutex> l(m_host.lock);
        ASSERT_EQ(m_host.events.size(), 1u);
        EXPECT_EQ(m_host.events[0], std::make_pair(4, std::string("127.0.0.1")));
    }

    // The policy refuses every route, each time with an empty connect error.
    m_host.proxyDisabled = true;
    Join(relay.Port());
    Join(relay.Port());
    ASSERT_TRUE(WaitUntil([&] { return m_host.errors.load() == 2; }));
    m_host.proxyDisabled = false;

    // One host session at a time: a connected primary refuses the join; with several allowed it goes on.
    m_host.primaryActive = true;
    Join(relay.Port());
    ASSERT_TRUE(WaitUntil([&] { return LogText().find("Received unexpected proxy join while already connected  [127.0.0.1:") !=
                                       std::string::npos; }));
    m_host.multiHost = true;
    Join(relay.Port());
    ASSERT_TRUE(WaitUntil([&] { return relay.Joined() == 2; }));
    m_host.primaryActive = false;
    m_host.multiHost = false;

    // Screen sharing off; the allow list judged on the relay's address (refused: warning event).
    m_host.screenSharing = false;
    Join(relay.Port());
    ASSERT_TRUE(WaitUntil([&] { return LogText().find("Screen sharing is disabled. Connection via proxy is not allowed.") !=
                                       std::string::npos; }));
    m_host.screenSharing = true;
    m_host.allowed = false;
    Join(relay.Port());
    ASSERT_TRUE(WaitUntil([&] {
        return LogText().find("Proxy connection from 127.0.0.1 is not allowed by IP address filtering.  Ignoring this request.") !=
               std::string::npos;
    }));
    {
        std::lock_guard<std::mutex> l(m_host.lock);
        EXPECT_EQ(m_host.events.back(), std::make_pair(3, std::string("127.0.0.1")));
    }
    EXPECT_TRUE(m_handling->WaitIdle(10000));
    EXPECT_EQ(relay.Joined(), 2);
}

TEST_F(PushTest, AJoinInProgressDoesNotStallTheSocket) {
    TestRelay relay;
    ASSERT_EQ(m_manager->ConnectDeviceWebSocket(), IWR_OK);
    ASSERT_GE(m_service->WaitForFrame("ONLINECLIENT ", std::chrono::seconds(10)), 0);
    m_host.holdJoin = true;
    Join(relay.Port());
    ASSERT_TRUE(WaitUntil([&] { return m_host.resets.load() == 1; }));
    const size_t before = m_service->ReceivedFrames().size();
    m_service->PushToAll("PING 99");
    EXPECT_GE(m_service->WaitForFrame("PONG 99", std::chrono::seconds(10), before), 0);
    m_host.holdJoin = false;
    ASSERT_TRUE(WaitUntil([&] { return relay.Joined() == 1; }));
}

TEST(PushChecks, RoutesAndRecordsAreValidated) {
    RecordingPushHost host;
    IvraRDPPushHandling handling(host);
    struct Case {
        const wchar_t* address;
        int port;
        bool joins;
    };
    for (const Case& c : {Case{L"", 4000, false}, Case{L"127.0.0.1", 0, false}, Case{L"127.0.0.1", -1, false},
                          Case{L"127.0.0.1", 70000, false}, Case{L"bad host!", 4000, false},
                          Case{L"relay.example.net", 4000, true}, Case{L"127.0.0.1", 1, true}}) {
        const int before = host.resets.load();
        IvraProxyRouteInfo route;
        route.m_address = c.address;
        route.m_port = c.port;
        handling.remotePeerWantsToConnectViaProxy(route);
        EXPECT_EQ(host.resets.load() - before, c.joins ? 1 : 0) << c.port;
    }
    EXPECT_TRUE(handling.WaitIdle(10000));

    // Too many records: the list is capped; the delegate without an owner drops pushes.
    std::vector<IvraWebDevice> many(IvraRDPPushHandling::kMaxDevices + 5);
    for (size_t i = 0; i < many.size(); ++i) many[i].m_uuid = "d-" + std::to_string(i);
    handling.updateRemoteDeviceList(many);
    EXPECT_EQ(host.Devices().size(), IvraRDPPushHandling::kMaxDevices);
    Ivra_RDPDeviceUpdateDelegate orphan;
    orphan.OnDeviceListReceived({});
    orphan.OnProxyJoinReceived(IvraProxyRouteInfo{});
}

}  // namespace
