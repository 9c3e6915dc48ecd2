// The multiplexer client against the test multiplexer: the exact request bytes, the device-list scan
// (duplicates, network devices, entries without a connection type), refused connections, oversize and empty
// packets, the trust rule of the UNIX socket, and a link through the multiplexer that reaches a session
// (in this process, and through the multiplexer program with its simulated tablet).
#include "direct_test_support.h"

#include "Subsystems/sessions/direct/IvraAppleUSB.h"
#include "companion_device.h"
#include "test_multiplexer.h"
#include "tests/program_test_support.h"

#include <signal.h>
#include <unistd.h>

#include <array>
#include <cstring>

using namespace IvraDirectTest;
using IvraTestPeers::CompanionDevice;
using IvraTestPeers::MuxDevice;
using IvraTestPeers::TestMultiplexer;

namespace {

class AppleUSBTest : public ListenerFixture {
protected:
    void TearDown() override {
        IvraAppleUSB::SetMuxAddress("");
        ListenerFixture::TearDown();
    }
    std::string socketPath() {
        return "/tmp/ivra-mux-" + std::to_string(getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name();
    }
    LogFile log;
};

}  // namespace

TEST_F(AppleUSBTest, RequestsAreExactPackets) {
    const std::vector<uint8_t> list = IvraAppleUSB::BuildPacket(IvraAppleUSB::BuildListDevicesPlist());
    const std::string listText = IvraTestPeers::MultiplexerRequestText("ListDevices");
    ASSERT_EQ(list.size(), 16 + listText.size());
    const uint32_t total = uint32_t(list.size());
    const uint8_t header[16] = {uint8_t(total), uint8_t(total >> 8), 0, 0, 1, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(0, std::memcmp(list.data(), header, 16));
    EXPECT_EQ(std::string(list.begin() + 16, list.end()), listText);

    const std::string connect = IvraAppleUSB::BuildConnectPlist(-12);
    const char* keys[] = {"BundleID", "ClientVersionString", "MessageType", "DeviceID", "PortNumber", "DebugLevel", "ProgName"};
    size_t at = 0;
    for (const char* k : keys) {
        const size_t next = connect.find(std::string("<key>") + k + "</key>");
        ASSERT_NE(next, std::string::npos) << k;
        EXPECT_GT(next, at) << k << " out of order";
        at = next;
    }
    EXPECT_NE(connect.find("    <key>DeviceID</key>\r\n    <integer>-12</integer>\r\n"), std::string::npos);
    EXPECT_NE(connect.find("<integer>65038</integer>"), std::string::npos);
    EXPECT_NE(connect.find("<integer>7</integer>"), std::string::npos);
}

TEST_F(AppleUSBTest, DeviceListScan) {
    struct Case {
        const char* name;
        std::vector<MuxDevice> devices;
        std::vector<int32_t> expected;
    } cases[] = {
        {"two devices in order", {{4, "USB"}, {9, "USB"}}, {4, 9}},
        {"same device twice", {{4, "USB"}, {4, "USB"}}, {4}},
        {"network device skipped", {{4, "Network"}, {9, "USB"}}, {9}},
        {"only a network device", {{5, "Network"}}, {}},
        {"no connection type is used", {{6, ""}}, {6}},
        {"network between two", {{3, "USB"}, {5, "Network"}, {7, "USB"}}, {3, 7}},
        {"id 0 and negative passed over", {{0, "USB"}, {-2, "USB"}, {8, "USB"}}, {8}},
    };
    for (const Case& c : cases) {
        TestMultiplexer mux(c.devices);
        EXPECT_EQ(IvraAppleUSB::ParseListDevices(mux.defaultListReply()), c.expected) << c.name;
    }
}

TEST_F(AppleUSBTest, ConnectsThroughTheMultiplexerToTheFirstAcceptingDevice) {
    CompanionDevice tablet;
    TestMultiplexer mux({{2, "USB", 3}, {5, "Network"}, {7, "USB", 0, &tablet}});
    IvraAppleUSB::SetMuxAddress(mux.listenTcp());
    const int socket = AttemptAppleUSBConnection();
    ASSERT_GE(socket, 0);
    const auto requests = mux.requests();
    ASSERT_EQ(requests.size(), 3u) << "one list, a refused connect, the accepted connect";
    EXPECT_NE(requests[0].plist.find("<string>ListDevices</string>"), std::string::npos);
    EXPECT_NE(requests[1].plist.find("<integer>2</integer>"), std::string::npos);
    EXPECT_NE(requests[2].plist.find("<integer>7</integer>"), std::string::npos);
    for (const auto& r : requests) {
        EXPECT_EQ(r.length, r.raw.size());
        EXPECT_EQ(r.version, 1u);
        EXPECT_EQ(r.message, 8u);
        EXPECT_EQ(r.tag, 0u);
    }
    EXPECT_TRUE(log.contains("ERROR: Connect PLIST response from iOS Device indicated the connection was refused."));
    EXPECT_TRUE(log.contains("Have connection to Apple USB device on socket"));
    // The socket carries the app's stream: the wired handshake runs on it.
    IvraManager::setWiredSocket(socket);
    uint8_t key[16];
    EXPECT_TRUE(IvraManager::wiredHandShake(key));
    EXPECT_TRUE(tablet.waitForKey());
}

// ivra-test-muxd: the multiplexer as a program, a simulated tablet plugged in; the client reaches the tablet
// through it and the wired handshake runs, and the program unplugs and ends on SIGTERM.
TEST_F(AppleUSBTest, TheMultiplexerProgramServesItsTablet) {
    program_test::TempFolder folder("ivra-muxd-test");
    ASSERT_FALSE(folder.Path().empty());
    const std::string out = folder.Path() + "/muxd.out";
    const pid_t muxd = program_test::StartProgram(IVRA_TEST_MUXD_PATH, {"ivra-test-muxd", "--name", "Demo Tablet"}, {}, out);
    ASSERT_GT(muxd, 0);
    std::string address;
    EXPECT_TRUE(program_test::WaitUntil([&] {
        const std::string text = program_test::ReadFile(out);
        const size_t at = text.find("address=");
        const size_t end = text.find('\n', at);
        if (at == std::string::npos || end == std::string::npos) return false;
        address = text.substr(at + 8, end - at - 8);
        return true;
    }, 10000)) << program_test::ReadFile(out);
    if (!address.empty()) {
        IvraAppleUSB::SetMuxAddress(address);
        const int socket = AttemptAppleUSBConnection();
        EXPECT_GE(socket, 0);
        if (socket >= 0) {
            IvraManager::setWiredSocket(socket);
            uint8_t key[16];
            EXPECT_TRUE(IvraManager::wiredHandShake(key)) << "the tablet behind the program answers the handshake";
        }
    }
    kill(muxd, SIGTERM);
    EXPECT_EQ(program_test::FinishProgram(muxd, 10000), 0);
    EXPECT_NE(program_test::ReadFile(out).find("decode_errors=0"), std::string::npos) << program_test::ReadFile(out);
}

TEST_F(AppleUSBTest, NoDeviceOrNoServiceGivesMinusOne) {
    IvraAppleUSB::SetMuxAddress("127.0.0.1:1");  // nothing listens there
    EXPECT_EQ(AttemptAppleUSBConnection(), -1);
    TestMultiplexer empty({});
    IvraAppleUSB::SetMuxAddress(empty.listenTcp());
    EXPECT_EQ(AttemptAppleUSBConnection(), -1);
    EXPECT_TRUE(log.contains("Didn't find any Apple devices that would accept a connection."));
    IvraAppleUSB::SetMuxAddress("not-an-address");
    EXPECT_EQ(AttemptAppleUSBConnection(), -1);
}

TEST_F(AppleUSBTest, OversizeAndEmptyPacketsAreRefused) {
    TestMultiplexer mux({{4, "USB"}});
    IvraAppleUSB::SetMuxAddress(mux.listenTcp());
    mux.setAnnouncedLength(IvraAppleUSB::kMaxMuxPacketLength + 1);
    EXPECT_EQ(AttemptAppleUSBConnection(), -1);
    EXPECT_TRUE(log.contains("ERROR: Multiplexer packet of 262145 bytes refused."));
    EXPECT_EQ(mux.requests().size(), 1u) << "no device was asked";
    mux.setAnnouncedLength(16);
    EXPECT_EQ(AttemptAppleUSBConnection(), -1);
    EXPECT_TRUE(log.contains("No payload in received packet."));
}

TEST_F(AppleUSBTest, ResultCodes) {
    struct Case {
        const char* reply;
        bool ok;
        const char* line;
    } cases[] = {
        {"<string>Result</string><integer>0</integer>", true, "Connect PLIST response from iOS Device indicated success."},
        {"<string>Result</string><integer>1</integer>", false, "indicated the command was bad."},
        {"<string>Result</string><integer>2</integer>", false, "indicated something with the device was bad."},
        {"<string>Result</string><integer>6</integer>", false, "indicated the version was bad."},
        {"<string>Result</string><integer>9</integer>", false, "indicated unknown error result code 9."},
        {"<string>Result</string><integer>4x</integer>", false, "has an invalid result code '4x'"},
        {"<string>Result</string>", false, "has no result code."},
        {"<integer>0</integer>", false, "ERROR: Expected 'Result' message from Connect PLIST response"},
    };
    for (const Case& c : cases) {
        log.clear();
        EXPECT_EQ(CheckPlistResult(c.reply, "Connect"), c.ok) << c.reply;
        EXPECT_TRUE(log.contains(c.line)) << c.reply;
    }
}

TEST_F(AppleUSBTest, UnixSocketOfARootMultiplexerIsUsed) {
    if (geteuid() != 0) GTEST_SKIP() << "the trust rule wants a root multiplexer; this test runs as another user";
    CompanionDevice tablet;
    TestMultiplexer mux({{3, "USB", 0, &tablet}});
    const std::string address = mux.listenUnix(socketPath());
    ASSERT_FALSE(address.empty());
    IvraAppleUSB::SetMuxAddress(address);
    const int socket = AttemptAppleUSBConnection();
    EXPECT_GE(socket, 0);
    if (socket >= 0) close(socket);
}

TEST_F(AppleUSBTest, ListenerFindsTheTabletBehindTheMultiplexer) {
    CompanionDevice tablet;
    TestMultiplexer mux({{3, "USB", 0, &tablet}});
    IvraAppleUSB::SetMuxAddress(mux.listenTcp());
    services.attemptAppleUSBConnection = [] { return AttemptAppleUSBConnection(); };
    IvraManager::runTick();
    ASSERT_NE(lastInstance, nullptr);
    EXPECT_TRUE(lastInstance->keyed);
    EXPECT_EQ(lastInstance->key, tablet.sessionKey());
    EXPECT_EQ(calls.count("noticeAppleUSB"), 1);
}

TEST_F(AppleUSBTest, SameTabletPluggedInDuringItsWifiSessionMovesToUsbThroughTheMultiplexer) {
    CompanionDevice wifiSide;
    const int wifiSocket = wifiSide.connectPair();
    const std::array<uint8_t, 16> running = {2, 7, 1, 8, 2, 8, 1, 8, 2, 8, 4, 5, 9, 0, 4, 5};
    IvraManager::setWirelessSocket(wifiSocket);
    IvraManager::setCurrentSocket(wifiSocket);
    ASSERT_TRUE(IvraManager::startSession(wifiSocket, running.data()));
    IvraSessionInstance* session = IvraManager::currentInstance();
    CompanionDevice usbSide;
    usbSide.setSessionKey(running);
    TestMultiplexer mux({{3, "USB", 0, &usbSide}});
    IvraAppleUSB::SetMuxAddress(mux.listenTcp());
    services.attemptAppleUSBConnection = nullptr;  // the real client
    IvraManager::runTick();
    EXPECT_EQ(IvraManager::currentInstance(), session);
    EXPECT_EQ(IvraManager::currentSocket(), IvraManager::wiredSocket());
    EXPECT_EQ(IvraManager::wirelessSocket(), wifiSocket);
    EXPECT_EQ(calls.count("ReportSwitchingConnection(false)"), 1);
}
