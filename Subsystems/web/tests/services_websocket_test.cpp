// The web-socket transport against the test service: whole messages from several reads, binary and
// close frames, calls without a connection, a refused upgrade, TLS trust; and the JSON field reader.
#include "Subsystems/web/tests/web_fixture.h"

#include "Subsystems/utility/Ivra_Text.h"
#include "Subsystems/web/Ivra_ServicesWebSocket.h"
#include "Subsystems/web/Ivra_WebApiUtil.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace IvraTest;
using Ivra::Web::Ivra_ServicesWebSocket;

class ServicesWebSocketTest : public WebTest {
protected:
    std::wstring Token() {
        auto m = MakeManager();
        m->SetUserCredentials(Utf8ToWide(kEmail), Utf8ToWide(kPassword));
        EXPECT_EQ(m->SignIn(), IWR_OK);
        return Utf8ToWide(m->GetAuthToken());
    }
    std::wstring Base() { return Utf8ToWide(m_service->BaseUrl()); }
};

TEST_F(ServicesWebSocketTest, WholeMessagesBinaryAndCloseFrames) {
    StartService();
    Ivra_ServicesWebSocket ws;
    ws.SetCaFile(m_cert);
    ASSERT_TRUE(ws.Connect(Base(), L"/ws/win10/pc/1", Token(), L"Ivra Display/1 (Windows x86_64)"));
    ASSERT_TRUE(WaitUntil([&] { return m_service->OpenSockets() == 1; }));

    const std::string big = "DEVICES 0 " + std::string(3000, 'x');
    m_service->PushToAll(big);
    std::string message;
    ASSERT_TRUE(ws.Receive(message));
    EXPECT_EQ(message, big);
    const std::string log = LogText();
    size_t reads = 0;
    for (size_t at = 0; (at = log.find("web socket bytes", at)) != std::string::npos; ++at) ++reads;
    EXPECT_GE(reads, 3u);

    m_service->PushToAll("binary", true);
    EXPECT_FALSE(ws.Receive(message));
    EXPECT_EQ(ws.GetLastErrorCode(), 87u);
    EXPECT_TRUE(ws.IsConnected());

    ASSERT_TRUE(ws.Send("PING 5"));
    ASSERT_TRUE(ws.Receive(message));
    EXPECT_EQ(message, "PONG 5");

    // The service's close frame: true with an empty message, then the connection is gone.
    ASSERT_TRUE(ws.Send("CLOSE"));
    ASSERT_TRUE(ws.Receive(message));
    EXPECT_EQ(message, "CLOSE 0");
    ASSERT_TRUE(ws.Receive(message));
    EXPECT_EQ(message, "");
    EXPECT_FALSE(ws.Receive(message));
    EXPECT_FALSE(ws.IsConnected());
    EXPECT_FALSE(ws.Send("PING 6"));
    EXPECT_EQ(ws.GetLastErrorCode(), 4317u);
    EXPECT_NE(LogText().find("ERROR: Attempted to call Send without an active connection."), std::string::npos);
}

TEST_F(ServicesWebSocketTest, RefusedUpgradeUntrustedCertificateAndPlainToken) {
    StartService();
    Ivra_ServicesWebSocket ws;
    ws.SetCaFile(m_cert);
    EXPECT_FALSE(ws.Connect(Base(), L"/ws/win10/pc/1", L"not-a-token", L"UA"));
    EXPECT_FALSE(ws.IsConnected());
    EXPECT_NE(LogText().find("WinHttpQueryHeaders Returned status code 401."), std::string::npos);

    // Without the CA file the certificate is not trusted and no upgrade is sent.
    const size_t before = m_service->Requests().size();
    Ivra_ServicesWebSocket untrusted;
    EXPECT_FALSE(untrusted.Connect(Base(), L"/ws/win10/pc/1", Token(), L"UA"));
    EXPECT_EQ(m_service->Requests().size(), before + 1);  // only the sign-in of Token()

    // A bearer token never goes over a connection without TLS.
    Ivra_ServicesWebSocket plain;
    EXPECT_FALSE(plain.Connect(L"localhost:" + std::to_wstring(m_service->Port()), L"/ws", L"secret", L"UA"));
    EXPECT_EQ(plain.GetLastErrorCode(), 87u);

    // A closed object can be connected again; close from another thread ends a blocked receive.
    ASSERT_TRUE(ws.Connect(Base(), L"/ws/win10/pc/1", Token(), L"UA"));
    std::thread closer([&] {
        WaitUntil([&] { return m_service->OpenSockets() == 1; });
        ws.CloseConnection();
    });
    std::string message;
    EXPECT_FALSE(ws.Receive(message));
    closer.join();
    EXPECT_FALSE(ws.IsConnected());
}

TEST_F(ServicesWebSocketTest, ExtractFieldCases) {
    const web::json::value v = web::json::value::parse(R"({"empty":"","num":5,"url":"https://x"})");
    std::wstring out = L"kept";
    EXPECT_FALSE(Ivra::Web::Ivra_WebApiUtil::ExtractField(v, L"missing", out));
    EXPECT_FALSE(Ivra::Web::Ivra_WebApiUtil::ExtractField(v, L"empty", out));
    EXPECT_EQ(out, L"kept");
    EXPECT_THROW(Ivra::Web::Ivra_WebApiUtil::ExtractField(v, L"num", out), web::json::json_exception);
    EXPECT_TRUE(Ivra::Web::Ivra_WebApiUtil::ExtractField(v, L"url", out));
    EXPECT_EQ(out, L"https://x");
    const std::string log = LogText();
    EXPECT_NE(log.find("WARNING:  Unable to find field 'missing' in Ivra server response!"), std::string::npos);
    EXPECT_NE(log.find("WARNING:  Unable to parse field 'empty' in Ivra server response!"), std::string::npos);
}

TEST_F(ServicesWebSocketTest, BaseUrlParsing) {
    struct Case {
        const char* base;
        const char* host;
        int port;
        bool secure;
    };
    const Case cases[] = {
        {"https://ws.example", "ws.example", 443, true},
        {"https://ws.example:8443", "ws.example", 8443, true},
        {"ws.example", "ws.example", 80, false},
        {"HTTPS://ws.example", "HTTPS://ws.example", 80, false},
        {"http://ws.example", "http://ws.example", 80, false},
        {"https://[::1]:9", "::1", 9, true},
    };
    for (const Case& c : cases) {
        const auto e = Platform::websocket::ParseBaseUrl(c.base);
        EXPECT_EQ(e.host, c.host) << c.base;
        EXPECT_EQ(e.port, c.port) << c.base;
        EXPECT_EQ(e.secure, c.secure) << c.base;
    }
}

TEST_F(ServicesWebSocketTest, SilentPeerTimesOutTheHandshake) {
    // A listener that never answers: the TCP connection is made, the TLS handshake gets no reply.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    ASSERT_EQ(listen(fd, 4), 0);
    socklen_t len = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    Ivra_ServicesWebSocket ws;
    ws.SetConnectTimeout(1000);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(ws.Connect(L"https://localhost:" + std::to_wstring(ntohs(a.sin_port)), L"/ws", L"token", L"UA"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
    EXPECT_EQ(ws.GetLastErrorCode(), Platform::websocket::kErrorTimedOut);
    close(fd);
}
