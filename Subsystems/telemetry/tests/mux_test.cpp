// The USB multiplexer connection test against the project's test multiplexer: the request packets, a
// working multiplexer with devices, one that refuses, one that answers garbage or never answers.
#include "Subsystems/telemetry/IvraAppleUsbConnectTest.h"

#include "test_multiplexer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace Ivra::Diagnostics;
using IvraTestPeers::MuxDevice;
using IvraTestPeers::TestMultiplexer;

namespace {

std::vector<std::wstring> Values(const DiagnosticEntryList& e, const std::wstring& name) {
    std::vector<std::wstring> out;
    for (const DiagnosticEntry& entry : e)
        if (entry.name == name) out.push_back(entry.value);
    return out;
}
bool HasValue(const DiagnosticEntryList& e, const std::wstring& name, const std::wstring& value) {
    for (const std::wstring& v : Values(e, name))
        if (v == value) return true;
    return false;
}

// A loopback port nothing listens on.
uint16_t ClosedPort() {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&in), sizeof in);
    socklen_t n = sizeof in;
    getsockname(s, reinterpret_cast<sockaddr*>(&in), &n);
    close(s);
    return ntohs(in.sin_port);
}

class MuxTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/ivra-muxtest-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
    }
    void TearDown() override {
        m_mux.reset();
        rmdir(m_dir.c_str());
    }
    MuxTestOptions Start(std::vector<MuxDevice> devices) {
        m_mux = std::make_unique<TestMultiplexer>(std::move(devices));
        MuxTestOptions o;
        o.address = m_mux->listenUnix(m_dir + "/mux");
        o.timeoutMs = 300;
        return o;
    }
    std::string m_dir;
    std::unique_ptr<TestMultiplexer> m_mux;
};

TEST(MuxPackets, RequestsAsTheMultiplexerReadsThem) {
    EXPECT_EQ(MuxListDevicesBody().size(), 454u);
    EXPECT_EQ(MuxListenBody().size(), 449u);
    const std::string connect = MuxConnectBody(12);
    EXPECT_EQ(connect.size(), 558u);
    EXPECT_NE(connect.find("    <key>DeviceID</key>\r\n    <integer>12</integer>\r\n"), std::string::npos);
    EXPECT_NE(connect.find("<key>PortNumber</key>\r\n    <integer>-498</integer>\r\n"), std::string::npos);
    EXPECT_EQ(MuxListDevicesBody().find("<!DOCTYPE"), 40u);
    EXPECT_EQ(MuxListDevicesBody().find("\r\n", 40) - 40, 111u) << "the document-type line";
    const std::vector<uint8_t> packet = MuxPacket(connect);
    ASSERT_EQ(packet.size(), 574u);
    const uint8_t header[16] = {0x3E, 0x02, 0, 0, 1, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_TRUE(std::equal(header, header + 16, packet.begin()));

    uint8_t h[16] = {};
    struct Case {
        uint32_t total;
        int64_t body;
    } cases[] = {{574, 558}, {16, 0}, {10, 0}, {0x80000000u, 0}, {17, 1}};
    for (const Case& c : cases) {
        for (int i = 0; i < 4; ++i) h[i] = uint8_t(c.total >> (8 * i));
        EXPECT_EQ(MuxAnnouncedBodyLength(h), c.body) << c.total;
    }
}

TEST(MuxPackets, AnswersAreReadByTextSearch) {
    EXPECT_EQ(MuxDeviceIds("<key>DeviceID</key><integer>5</integer><key>DeviceID</key><integer>5</integer>"
                           "<key>DeviceID</key><integer>7</integer><key>DeviceID</key><integer>0</integer>"),
              (std::vector<int32_t>{5, 7}));
    EXPECT_EQ(MuxDeviceIds("<key>DeviceID</key><integer>99999999999</integer>"), std::vector<int32_t>{});
    EXPECT_EQ(MuxNumberAfter("<key>ProductID</key>\n<integer>4779</integer>", "<key>ProductID</key>"), 4779);
    EXPECT_EQ(MuxNumberAfter("nothing", "<key>ProductID</key>"), 0);
    EXPECT_TRUE(MuxAnswerSucceeded("<key>Number</key><integer>0</integer>"));
    EXPECT_TRUE(MuxAnswerSucceeded("<key>DeviceList</key><array/>"));
    EXPECT_FALSE(MuxAnswerSucceeded("<key>Number</key><integer>3</integer>"));
}

TEST(MuxConnectTest, NothingListens) {
    for (const std::string& address : {"127.0.0.1:" + std::to_string(ClosedPort()), std::string("unix:/nonexistent/mux")}) {
        SCOPED_TRACE(address);
        DiagnosticEntryList e;
        EXPECT_TRUE(RunAppleUsbConnectTest(e, {address, 300}));
        ASSERT_EQ(e.size(), 6u);
        EXPECT_EQ(e[0].name, L"ListDevices_Socket_Num");
        EXPECT_EQ(e[1].name, L"Connect_Local_Host_OK");
        EXPECT_EQ(e[1].value, L"false");
        EXPECT_EQ(e[2].name, L"WSAGetLastError");
        EXPECT_NE(e[2].value, L"0");
        EXPECT_EQ(e[3].name, L"Listen_Socket_Num");
        EXPECT_EQ(e[4].value, L"false");
    }
}

TEST_F(MuxTest, WorkingMultiplexerWithTwoDevices) {
    MuxDevice ipad;
    ipad.id = 5;
    ipad.productId = 0x12AB;
    MuxDevice asleep;
    asleep.id = 7;
    asleep.productId = 0x12A8;
    asleep.connectResult = 3;
    DiagnosticEntryList e;
    ASSERT_TRUE(RunAppleUsbConnectTest(e, Start({ipad, asleep})));
    EXPECT_EQ(Values(e, L"Mux_Number_of_Apple_Devices_Reported"), std::vector<std::wstring>{L"2"});
    EXPECT_EQ(Values(e, L"Attempting_Connection_to_Mux_DeviceID"), (std::vector<std::wstring>{L"5", L"7", L"5"}));
    EXPECT_EQ(Values(e, L"USB_Product_ID_of_Apple_Device"), std::vector<std::wstring>{L"12AB"});
    EXPECT_TRUE(HasValue(e, L"Status", L"Apple device appears to be an iPad."));
    EXPECT_TRUE(HasValue(e, L"Status", L"Connected to an Apple device that is running Ivra."));
    EXPECT_TRUE(HasValue(e, L"Status",
                         L"Likely Apple device is plugged in but Ivra isn't running on it (or Ivra is running but the "
                         L"Apple device has gone to sleep)."));
    EXPECT_TRUE(Values(e, L"Warning").empty());
    // The multiplexer received the requests as built.
    const auto requests = m_mux->requests();
    ASSERT_GE(requests.size(), 4u);
    EXPECT_EQ(requests[0].plist, MuxListDevicesBody());
    EXPECT_EQ(requests[0].message, 8u);
    EXPECT_EQ(requests[1].plist, MuxConnectBody(5));

    const std::wstring text = FormatAppleUsbConnectTestResults(e);
    EXPECT_EQ(text.rfind(L"\n*** Results of Apple USB connect test ***\n\n", 0), 0u);
    EXPECT_EQ(text.substr(text.size() - 14), L"\n*** End ***\n\n");
    EXPECT_NE(text.find(L"  |\n  Status = \"Connected to localhost OK.\"\n  |\n"), std::wstring::npos);
    EXPECT_NE(text.find(L"  ListDevices_Packet_Send_Data = \"\n    <?xml"), std::wstring::npos);
}

TEST_F(MuxTest, ProductIds) {
    struct Case {
        int product;
        const wchar_t* text;
        bool warning;
        const wchar_t* status;
    } cases[] = {
        {0x12A8, L"12A8", false, L"Apple device appears to be an iPhone."},
        {0x1300, L"1300", true, nullptr},
        {0x1290, L"1290", false, nullptr},
    };
    for (const Case& c : cases) {
        MuxDevice d;
        d.id = 3;
        d.productId = c.product;
        DiagnosticEntryList e;
        int32_t id = 0;
        ASSERT_TRUE(TestMuxListen(e, Start({d}), id));
        EXPECT_EQ(id, 3);
        EXPECT_EQ(Values(e, L"USB_Product_ID_of_Apple_Device"), std::vector<std::wstring>{c.text});
        EXPECT_EQ(!Values(e, L"Warning").empty(), c.warning) << c.text;
        EXPECT_EQ(HasValue(e, L"Status", L"Apple device appears to be an iPhone."), c.status != nullptr);
        EXPECT_FALSE(HasValue(e, L"Status", L"Apple device appears to be an iPad."));
    }
}

TEST_F(MuxTest, ListsWithoutDevicesOrWithRepeats) {
    MuxTestOptions o = Start({});
    DiagnosticEntryList e;
    EXPECT_TRUE(RunAppleUsbConnectTest(e, o));
    EXPECT_TRUE(HasValue(e, L"Error", L"No devices reported in list devices response data."));
    EXPECT_TRUE(Values(e, L"Attempting_Connection_to_Mux_DeviceID").empty()) << "no Connect exchange";
    // Listen with nothing to announce: the receive time-out ends the wait.
    EXPECT_EQ(Values(e, L"Error").back(), L"No response data.");
    EXPECT_EQ(Values(e, L"Status").back(), L"Likely no Apple USB device plugged in.");

    m_mux->setListReply("<key>DeviceID</key><integer>5</integer><key>DeviceID</key><integer>5</integer>"
                        "<key>DeviceID</key><integer>7</integer><integer>0</integer>");
    DiagnosticEntryList r;
    std::vector<int32_t> ids;
    EXPECT_TRUE(TestMuxListDevices(r, o, ids));
    EXPECT_EQ(ids, (std::vector<int32_t>{5, 7}));
    EXPECT_EQ(Values(r, L"Mux_Device_ID_of_Apple_Device"), (std::vector<std::wstring>{L"5", L"7"}));
}

TEST_F(MuxTest, GarbageAnswers) {
    MuxTestOptions o = Start({});
    struct Case {
        std::string reply;
        uint32_t announced;
        const wchar_t* error;
    } cases[] = {
        {"whatever", 0x7FFFFFF0u, L"The announced answer is longer than 1048576 bytes; not read."},
        {"short", 16, L"No response data."},  // announces no body: no body receive
        {std::string("\x01\x00\x1b[2J\xff\xfe<integer>1</integer>", 28), 0, L"Expected integer response code zero."},
    };
    for (const Case& c : cases) {
        m_mux->setListReply(c.reply);
        m_mux->setAnnouncedLength(c.announced);
        DiagnosticEntryList e;
        std::vector<int32_t> ids;
        EXPECT_FALSE(TestMuxListDevices(e, o, ids));
        EXPECT_TRUE(HasValue(e, L"Error", c.error)) << c.reply;
        EXPECT_TRUE(ids.empty());
        for (const std::wstring& data : Values(e, L"Response_Data")) {
            EXPECT_EQ(data.find(L'\x1b'), std::wstring::npos) << "peer text is escaped";
            EXPECT_NE(data.find(L"\\x1B[2J\\xFF\\xFE"), std::wstring::npos);
        }
    }
}

TEST(MuxConnectTest, SilentMultiplexerCostsOnlyTheTimeOuts) {
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&in), sizeof in), 0);
    ASSERT_EQ(listen(listener, 8), 0);
    socklen_t n = sizeof in;
    getsockname(listener, reinterpret_cast<sockaddr*>(&in), &n);
    // Connections are accepted by the kernel and never answered.
    const auto start = std::chrono::steady_clock::now();
    DiagnosticEntryList e;
    RunAppleUsbConnectTest(e, {"127.0.0.1:" + std::to_string(ntohs(in.sin_port)), 200});
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    EXPECT_EQ(Values(e, L"Error"), (std::vector<std::wstring>{L"No response data.", L"No response data."}));
    close(listener);
}

}  // namespace
