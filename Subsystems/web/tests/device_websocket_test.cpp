// The device web socket against the test account service (presence, keep-alive, pushes, proxy routes,
// the service closing the socket), the frame parser and the device-list reader.
#include "Subsystems/web/tests/web_fixture.h"

#include "Subsystems/utility/Ivra_Text.h"
#include "Subsystems/web/Ivra_DeviceWebSocket.h"

using namespace IvraTest;
using Ivra::Web::Ivra_DeviceWebSocket;

namespace {
const char* kDevices = R"([
  {"device_name":"Me","device_uuid":"pc-uuid-1","public_token":"pt-own","server_info":{"public_port":1,"internal_port":2,"supports_proxies":true}},
  {"device_name":"Tablet","device_id":42,"device_uuid":"tab-1","device_type":"android","device_os":"14","public_token":"pt-secret-tab",
   "server_info":{"public_port":5000,"internal_port":38383,"ipv4":"10.0.0.2","supports_proxies":true,"addresses":["b","a","b"],
                  "features":["extend","kms","teleport"]}},
  {"device_name":"Broken","device_uuid":"x-2","server_info":{"public_port":1,"internal_port":2,"supports_proxies":true}},
  {"device_name":"No info","device_uuid":"x-3","public_token":"t"},
  {"device_name":"Phone","device_uuid":"ph-1","public_token":"pt-secret-ph","server_info":{"public_port":7,"internal_port":8,"supports_proxies":false}}
])";
}  // namespace

class DeviceWebSocketTest : public WebTest {
protected:
    void SignedInManager() {
        StartService();
        m_manager = MakeManager();
        m_manager->SetUserCredentials(Utf8ToWide(kEmail), Utf8ToWide(kPassword));
        ASSERT_EQ(m_manager->SignIn(), IWR_OK);
        ASSERT_EQ(m_manager->CheckAuthToken(), IWR_OK);  // takes the service's web-socket address
        m_manager->SetDevicePushDelegate(&m_delegate);
    }
    void TearDown() override {
        if (m_manager) m_manager->SetDevicePushDelegate(nullptr);
        m_manager.reset();
        WebTest::TearDown();
    }
    Ivra_DeviceWebSocket& Socket() { return *static_cast<Ivra_DeviceWebSocket*>(m_manager->DeviceWebSocket()); }

    std::unique_ptr<IvraWebManager> m_manager;
    RecordingDelegate m_delegate;
};

TEST_F(DeviceWebSocketTest, ConnectsAnnouncesPresenceAndAnswersPing) {
    SignedInManager();
    m_service->SetDevicesJson(kDevices);
    ASSERT_EQ(m_manager->ConnectDeviceWebSocket(), IWR_OK);
    EXPECT_TRUE(m_manager->IsDeviceWebSocketConnected());
    EXPECT_GE(m_service->WaitForFrame("ONLINECLIENT ", std::chrono::seconds(10)), 0);
    EXPECT_GE(m_service->WaitForFrame("PING ", std::chrono::seconds(10)), 0);
    const auto requests = m_service->Requests();
    EXPECT_EQ(requests.back().target, "/ws/win10/pc/3.0.9.1");
    EXPECT_EQ(requests.back().authorization, "Bearer " + m_manager->GetAuthToken());

    // The pushed list reaches the delegate without this PC, the malformed element skipped, the rest kept.
    ASSERT_TRUE(WaitUntil([&] { return m_delegate.Lists() >= 1; }));
    const auto list = m_delegate.LastList();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].m_name, L"Tablet");
    EXPECT_EQ(list[0].m_deviceId, 42);
    EXPECT_EQ(list[0].m_publicPort, 5000);
    EXPECT_EQ(list[0].m_ipv4, L"10.0.0.2");
    EXPECT_EQ(list[0].m_addresses, (std::set<std::wstring>{L"a", L"b"}));
    EXPECT_TRUE(list[0].m_extend);
    EXPECT_TRUE(list[0].m_kms);
    EXPECT_FALSE(list[0].m_files);
    EXPECT_EQ(list[1].m_name, L"Phone");
    std::vector<IvraWebDevice> stored;
    Socket().GetDeviceList(stored);
    EXPECT_EQ(stored.size(), 2u);

    m_service->PushToAll("PING 42");
    EXPECT_GE(m_service->WaitForFrame("PONG 42", std::chrono::seconds(10)), 0);

    // Presence frames are logged without the public tokens; the log holds no token at all.
    m_manager->SignOut();
    const std::string log = LogText();
    EXPECT_EQ(log.find("pt-secret"), std::string::npos);
    EXPECT_EQ(log.find("\"device_name\""), std::string::npos);  // no frame text
    EXPECT_EQ(log.find("PING 42"), std::string::npos);
    EXPECT_NE(log.find("Received web socket message [DEVICES, "), std::string::npos);
    EXPECT_EQ(log.find(m_manager->GetAuthToken()), std::string::npos);
    EXPECT_NE(log.find("Exception thrown parsing JSON device list"), std::string::npos);
    EXPECT_NE(log.find("Support for teleport feature in device data was unhandled!"), std::string::npos);
}

TEST_F(DeviceWebSocketTest, ProxyJoinGoesToTheWaiterOrTheDelegate) {
    SignedInManager();
    ASSERT_EQ(m_manager->ConnectDeviceWebSocket(), IWR_OK);
    // The service takes pushes for a connection once it has read from it.
    ASSERT_GE(m_service->WaitForFrame("PING ", std::chrono::seconds(10)), 0);
    // Nobody waits: the route goes to the delegate and is stored.
    m_service->PushToAll(R"(PROXYJOIN 0 {"ipv4":"10.1.1.1","port":4000,"sender":7,"receiver":8})");
    ASSERT_TRUE(WaitUntil([&] { return m_delegate.Routes() == 1; }));
    EXPECT_EQ(m_delegate.LastRoute().m_address, L"10.1.1.1");
    EXPECT_EQ(m_delegate.LastRoute().m_receiverDeviceId, 8u);
    IvraProxyRouteInfo stored;
    EXPECT_EQ(Socket().GetStoredProxyRoute(stored), IWR_PROXY_REQUEST_WAITING);
    EXPECT_EQ(stored.m_port, 4000);

    // A request of ours: the service answers PROXYSTART with the route, which goes to the waiter only.
    m_service->SetProxyJoinJson(R"({"ipv4":"10.2.2.2","port":4100,"sender":1,"receiver":2})");
    IvraProxyRouteInfo route;
    EXPECT_EQ(Socket().GetProxyRouteInfo("tab-1", 9, route), IWR_OK);
    EXPECT_EQ(route.m_address, L"10.2.2.2");
    EXPECT_EQ(route.m_port, 4100);
    EXPECT_EQ(m_delegate.Routes(), 1u);
    const auto frames = m_service->ReceivedFrames();
    const int at = m_service->WaitForFrame("PROXYSTART ", std::chrono::seconds(1));
    ASSERT_GE(at, 0);
    EXPECT_NE(frames[at].find(R"("targetDeviceUUID":"tab-1")"), std::string::npos);
    EXPECT_NE(frames[at].find(R"("targetUserID":9)"), std::string::npos);
}

TEST_F(DeviceWebSocketTest, SurvivesTheServiceClosingAndReplaysOnReconnect) {
    SignedInManager();
    ASSERT_EQ(m_manager->ConnectDeviceWebSocket(), IWR_OK);
    Socket().PublishDevice(R"({"internal_port":38383})");
    ASSERT_GE(m_service->WaitForFrame("ONLINE ", std::chrono::seconds(10)), 0);
    EXPECT_TRUE(Socket().IsPublished());

    // The connection drops without a close frame: the receive thread sees it and the socket is down.
    m_service->CloseAllSockets();
    ASSERT_TRUE(WaitUntil([&] { return !m_manager->IsDeviceWebSocketConnected(); }));
    const size_t before = m_service->ReceivedFrames().size();
    ASSERT_EQ(m_manager->ConnectDeviceWebSocket(), IWR_OK);
    const int replay = m_service->WaitForFrame("ONLINE ", std::chrono::seconds(10), before);
    ASSERT_GE(replay, 0);
    EXPECT_NE(m_service->ReceivedFrames()[replay].find("38383"), std::string::npos);
    EXPECT_EQ(m_service->SocketsAccepted(), 2u);

    // The service's CLOSE closes at once; the next connect replays nothing (no text kept) but works.
    m_service->PushToAll("CLOSE 0");
    ASSERT_TRUE(WaitUntil([&] { return !m_manager->IsDeviceWebSocketConnected(); }));
    ASSERT_EQ(m_manager->ConnectDeviceWebSocket(), IWR_OK);
    // Published but no text kept: the connection stays silent until the next publish.
    ASSERT_TRUE(WaitUntil([&] { return m_service->SocketsAccepted() == 3; }));
    m_service->PushToAll("PING 7");
    EXPECT_GE(m_service->WaitForFrame("PONG 7", std::chrono::seconds(10)), 0);

    // An ERROR closes from the receive thread without waiting for a CLOSE.
    const auto start = std::chrono::steady_clock::now();
    m_service->PushToAll("ERROR 0 something went wrong");
    ASSERT_TRUE(WaitUntil([&] { return !m_manager->IsDeviceWebSocketConnected(); }));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
}

TEST_F(DeviceWebSocketTest, StateReportsAndPublishRules) {
    SignedInManager();
    ASSERT_EQ(m_manager->ConnectDeviceWebSocket(), IWR_OK);
    IvraConnectionStateData state;
    state.m_myRole = L"sender";
    state.m_proto = L"tcp-direct";
    state.m_sentBytes = 12;
    Socket().ReportState(state);
    const int at = m_service->WaitForFrame("STATE ", std::chrono::seconds(10));
    ASSERT_GE(at, 0);
    const std::string frame = m_service->ReceivedFrames()[at];
    // Keys in ascending order, compact.
    EXPECT_NE(frame.find(R"({"durationsec":0,"localos":"","localres":"","myemail":"","myrole":"sender")"), std::string::npos);
    ASSERT_TRUE(WaitUntil([&] { return LogText().find("Got good STATEOK response") != std::string::npos; }));

    // The same text twice while published goes out once.
    Socket().PublishDevice("{\"a\":1}");
    Socket().PublishDevice("{\"a\":1}");
    Socket().Ping();
    ASSERT_GE(m_service->WaitForFrame("PING ", std::chrono::seconds(10), size_t(at) + 1), 0);
    int online = 0;
    for (const auto& f : m_service->ReceivedFrames()) online += f.rfind("ONLINE ", 0) == 0;
    EXPECT_EQ(online, 1);
    Socket().GoOffline();
    Socket().GoOffline();
    EXPECT_NE(LogText().find("Ignoring Offline Command.  Is Connected = 1 Not Disconnecting = 1 Is Online = 0"),
              std::string::npos);
    // A quote in a file-transfer text cannot change the object.
    Socket().SendFileTransferStart("sender\",\"x\":\"1", 3, "r", "s", "1.2.3.4", 99);
    const int ft = m_service->WaitForFrame("FTSTART ", std::chrono::seconds(10));
    ASSERT_GE(ft, 0);
    EXPECT_NE(m_service->ReceivedFrames()[ft].find(R"({"myrole":"sender\",\"x\":\"1","source_file_id":3,)"),
              std::string::npos);
}

TEST_F(DeviceWebSocketTest, FrameParserTable) {
    struct Case {
        const char* frame;
        bool ok;
        const char* command;
        const char* argument;
        const char* payload;
    };
    const Case cases[] = {
        {"PING 42", true, "PING", "42", ""},
        {"PING", false, "", "", ""},
        {"CLOSE", false, "", "", ""},
        {"", false, "", "", ""},
        {"DEVICES 1 [ {\"a\": 1} ]", true, "DEVICES", "1", "[ {\"a\": 1} ]"},
        {"ERROR  x", true, "ERROR", "", "x"},
        {"CLOSE ", true, "CLOSE", "", ""},
    };
    for (const Case& c : cases) {
        std::string command, argument, payload;
        EXPECT_EQ(Ivra_DeviceWebSocket::ParseMessage(c.frame, command, argument, payload), c.ok) << c.frame;
        if (!c.ok) continue;
        EXPECT_EQ(command, c.command) << c.frame;
        EXPECT_EQ(argument, c.argument) << c.frame;
        EXPECT_EQ(payload, c.payload) << c.frame;
    }
}

TEST_F(DeviceWebSocketTest, MessagesWithoutConnectionAndBadPayloads) {
    Ivra_DeviceWebSocket socket;
    RecordingDelegate delegate;
    socket.SetDevicePushDelegate(&delegate);
    IvraProxyRouteInfo route;
    EXPECT_EQ(socket.GetProxyRouteInfo("x", 0, route), IWR_BAD_PARAMETER);
    // Payloads that are not what they should be are dropped with a line; nothing ends.
    socket.ProcessMessage("PROXYJOIN", "0", "not json");
    socket.ProcessMessage("PROXYJOIN", "0", R"({"ipv4":"1.2.3.4","port":0})");
    socket.ProcessMessage("FTREPLY", "0", R"({"limitbps":"fast"})");
    socket.ProcessMessage("PONG", "abc", "");
    socket.ProcessMessage("STATEOK", "-1", "");
    socket.ProcessMessage("DEVICES", "0", "{}");
    EXPECT_EQ(delegate.Routes(), 0u);
    EXPECT_EQ(delegate.Lists(), 1u);
    EXPECT_TRUE(delegate.LastList().empty());
    int32_t limit = 5;
    std::wstring message = L"x";
    EXPECT_TRUE(socket.GetFileTransferPermission(limit, message));
    EXPECT_EQ(limit, 0);
    socket.ProcessMessage("FTREPLY", "0", R"({"limitbps":null,"allow":false,"message":"no"})");
    EXPECT_FALSE(socket.GetFileTransferPermission(limit, message));
    EXPECT_EQ(limit, -1);
    EXPECT_EQ(message, L"no");
    socket.ProcessMessage("FTREPLY", "0", R"({"limitbps":null,"allow":null,"message":null})");
    EXPECT_TRUE(socket.GetFileTransferPermission(limit, message));
    EXPECT_EQ(limit, 0);
    socket.SetDevicePushDelegate(nullptr);
}

TEST_F(DeviceWebSocketTest, RedactionOfTokenValues) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {R"j({"public_token":"abc","x":1})j", R"j({"public_token":"(not shown)","x":1})j"},
        {R"j({"public_token" : "a\"b", "auth_token":"zz"})j", R"j({"public_token" : "(not shown)", "auth_token":"(not shown)"})j"},
        {R"j([{"public_token":5}])j", R"j([{"public_token":"(not shown)"}])j"},
        {R"j({"public_token":"unterminated)j", R"j({"public_token":"(not shown)")j"},
        {"PING 5", "PING 5"},
    };
    for (const Case& c : cases) EXPECT_EQ(Ivra::Web::RedactTokens(c.in), c.out) << c.in;
}

TEST_F(DeviceWebSocketTest, DestroyWhileConnectedAndStartStop) {
    StartService();
    for (int i = 0; i < 3; ++i) {
        auto m = MakeManager();
        m->SetUserCredentials(Utf8ToWide(kEmail), Utf8ToWide(kPassword));
        ASSERT_EQ(m->SignIn(), IWR_OK);
        ASSERT_EQ(m->CheckAuthToken(), IWR_OK);
        ASSERT_EQ(m->ConnectDeviceWebSocket(), IWR_OK);
        // Destroyed at once with both threads running.
    }
    EXPECT_TRUE(WaitUntil([&] { return m_service->OpenSockets() == 0; }));
}

// The test service's list of what the PCs publish (what a demo of two PCs on one machine needs): each
// signed-in PC that publishes itself is listed to the other, reachable on the loopback address at the
// port it listens on; a PC that goes offline or drops its socket leaves the other's list.
TEST_F(DeviceWebSocketTest, ServiceListsEachPublishingPcToTheOther) {
    StartService();
    m_service->SetListPublished(true);
    struct Pc {
        std::unique_ptr<IvraWebManager> manager;
        RecordingDelegate delegate;
    };
    Pc pcs[2];
    const wchar_t* names[2] = {L"Host PC", L"Second PC"};
    const wchar_t* uuids[2] = {L"uuid-host", L"uuid-second"};
    for (int i = 0; i < 2; ++i) {
        pcs[i].manager = MakeManager();
        pcs[i].manager->SetThisDeviceName(names[i]);
        pcs[i].manager->SetThisDeviceUUID(uuids[i]);
        pcs[i].manager->SetUserCredentials(Utf8ToWide(kEmail), Utf8ToWide(kPassword));
        ASSERT_EQ(pcs[i].manager->SignIn(), IWR_OK);
        ASSERT_EQ(pcs[i].manager->CheckAuthToken(), IWR_OK);  // a refreshed token: still the same PC
        pcs[i].manager->SetDevicePushDelegate(&pcs[i].delegate);
    }
    auto publish = [&](int i, uint32_t port) {
        IvraDevicePublishData d;
        d.m_publicKey = "key-" + std::to_string(i);
        d.m_internalPort = port;
        d.m_publicPort = 0;  // no router mapping
        d.m_kms = i == 0;
        return pcs[i].manager->PublishCurrentDevice(d, true);
    };
    auto lists = [&](int i, const std::string& uuid) {
        const auto list = pcs[i].delegate.LastList();
        return list.size() == (uuid.empty() ? 0u : 1u) && (uuid.empty() || list[0].m_uuid == uuid);
    };
    ASSERT_EQ(publish(0, 40001), IWR_OK);
    ASSERT_EQ(publish(1, 40002), IWR_OK);
    ASSERT_TRUE(WaitUntil([&] { return lists(0, "uuid-second") && lists(1, "uuid-host"); }))
        << pcs[0].delegate.LastList().size() << " " << pcs[1].delegate.LastList().size();
    const IvraWebDevice host = pcs[1].delegate.LastList()[0];
    EXPECT_EQ(host.m_name, L"Host PC");
    EXPECT_EQ(host.m_internalPort, 40001);
    EXPECT_EQ(host.m_publicPort, 40001);
    EXPECT_EQ(host.m_publicIP, L"127.0.0.1");
    EXPECT_EQ(host.m_publicToken, m_service->PublicToken());
    EXPECT_TRUE(host.m_extend);
    EXPECT_TRUE(host.m_kms);
    EXPECT_GE(host.m_deviceId, 5000);
    const IvraWebDevice second = pcs[0].delegate.LastList()[0];
    EXPECT_EQ(second.m_name, L"Second PC");
    EXPECT_EQ(second.m_publicPort, 40002);
    EXPECT_FALSE(second.m_kms);
    EXPECT_NE(second.m_deviceId, host.m_deviceId);

    // Offline, back online on another port, then its socket gone with the sign-out.
    EXPECT_EQ(pcs[0].manager->UnpublishCurrentDevice(), IWR_OK);
    EXPECT_TRUE(WaitUntil([&] { return lists(1, ""); })) << "the host left the list";
    ASSERT_EQ(publish(0, 40003), IWR_OK);
    ASSERT_TRUE(WaitUntil([&] { return lists(1, "uuid-host") && pcs[1].delegate.LastList()[0].m_publicPort == 40003; }));
    pcs[0].manager->SetDevicePushDelegate(nullptr);
    pcs[0].manager->SignOut();
    EXPECT_TRUE(WaitUntil([&] { return lists(1, ""); })) << "a PC whose socket closed left the list";
    pcs[1].manager->SetDevicePushDelegate(nullptr);
}
