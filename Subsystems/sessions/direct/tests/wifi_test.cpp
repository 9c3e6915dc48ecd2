// Wi-Fi discovery and connection on loopback: a chosen address reaches a keyed session over the device's
// TCP port, UDP announcements become candidates (bad datagrams skipped), unchosen devices are only seen.
#include "direct_test_support.h"

#include "Subsystems/sessions/direct/IvraWifiRecords.h"
#include "companion_device.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <thread>

using namespace IvraDirectTest;
using IvraTestPeers::CompanionDevice;

namespace {

uint16_t freeUdpPort() {
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t l = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &l);
    close(s);
    return ntohs(a.sin_port);
}

// The host's announcement port on loopback, as a device sends to it.
sockaddr_in announcementTarget(uint16_t port) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return to;
}

class WifiTest : public ListenerFixture {
protected:
    void SetUp() override {
        ListenerFixture::SetUp();
        IvraManager::setWifiEnabled(true);
    }
    void TearDown() override {
        IvraManager::setWirelessPorts(3839, 3840);
        IvraManager::unloadDnssd();
        ListenerFixture::TearDown();
    }
};

}  // namespace

TEST_F(WifiTest, ChosenAddressBecomesAKeyedWirelessSession) {
    CompanionDevice tablet;
    const uint16_t port = tablet.listen();
    ASSERT_NE(port, 0);
    IvraManager::setWirelessPorts(freeUdpPort(), port);
    IvraManager::makeManualConnection("127.0.0.1");
    ASSERT_TRUE(IvraManager::connectNow());
    IvraManager::doCheckForNewWirelessClient();
    ASSERT_NE(lastInstance, nullptr);
    EXPECT_TRUE(lastInstance->keyed);
    ASSERT_TRUE(tablet.waitForKey());
    EXPECT_EQ(lastInstance->key, tablet.sessionKey());
    EXPECT_NE(IvraManager::wirelessSocket(), -1);
    EXPECT_EQ(IvraManager::currentSocket(), IvraManager::wirelessSocket());
    EXPECT_EQ(IvraManager::temporaryWirelessSocket(), -1);
    EXPECT_TRUE(IvraManager::isWirelessSessionActive());
    EXPECT_EQ(calls.count("sendDeviceConnected()"), 1);
    EXPECT_EQ(calls.count("noticeNetwork"), 1);
    const auto packets = tablet.waitForPackets(3);
    ASSERT_GE(packets.size(), 3u);
    EXPECT_EQ(packets[0].type, 167u);
    EXPECT_EQ(packets[0].version, 1u);
    EXPECT_EQ(packets[1].type, 161u);
    EXPECT_EQ(packets[1].version, 1u);
    EXPECT_EQ(packets[2].type, 163u);
}

TEST_F(WifiTest, AnAddressThatIsNoIPv4AddressChangesNothing) {
    IvraManager::makeManualConnection("tablet.local");
    EXPECT_FALSE(IvraManager::connectNow());
    IvraManager::makeManualConnection("300.1.1.1");
    EXPECT_FALSE(IvraManager::connectNow());
}

TEST_F(WifiTest, ChosenDeviceThatDoesNotAnswerReportsConnectFailed) {
    IvraManager::setWirelessPorts(freeUdpPort(), 1);  // nothing listens on port 1
    IvraManager::makeManualConnection("127.0.0.1");
    IvraManager::doCheckForNewWirelessClient();
    EXPECT_EQ(IvraManager::currentInstance(), nullptr);
    EXPECT_GE(calls.count("sendConnectFailed()"), 1);
    EXPECT_EQ(IvraManager::temporaryWirelessSocket(), -1);
}

TEST_F(WifiTest, WifiSettingOffAndNoSessionDoesNothing) {
    CompanionDevice tablet;
    IvraManager::setWirelessPorts(freeUdpPort(), tablet.listen());
    IvraManager::setWifiEnabled(false);
    IvraManager::makeManualConnection("127.0.0.1");
    IvraManager::doCheckForNewWirelessClient();
    EXPECT_TRUE(tablet.packets().empty());
    EXPECT_EQ(IvraManager::currentInstance(), nullptr);
}

TEST_F(WifiTest, AnnouncementsBecomeSeenDevicesAndBadDatagramsAreSkipped) {
    if (!IvraManager::loadDnssd()) GTEST_SKIP() << "the DNS-SD compatibility library (libdns_sd.so.1) is not installed";
    CompanionDevice tablet;
    const uint16_t udp = freeUdpPort();
    IvraManager::setWirelessPorts(udp, tablet.listen());
    std::atomic<bool> stop{false};
    std::thread announcer([&] {
        const int s = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in to = announcementTarget(udp);
        const auto record = tablet.record();
        std::vector<uint8_t> shortOne(record.begin(), record.begin() + 199);
        std::vector<uint8_t> foreign(record.begin(), record.end());
        foreign[0] ^= 0xFF;
        std::vector<uint8_t> longer(record.begin(), record.end());
        longer.resize(260, 0x77);  // bytes past the record are ignored
        // Announce about every 50 ms, as a device does until it is answered.
        while (!stop.load()) {
            sendto(s, shortOne.data(), shortOne.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
            sendto(s, foreign.data(), foreign.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
            sendto(s, longer.data(), longer.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        close(s);
    });
    IvraManager::doCheckForNewWirelessClient();
    stop = true;
    announcer.join();
    const auto candidates = IvraManager::candidates();
    ASSERT_EQ(candidates.size(), 1u);
    EXPECT_STREQ(candidates[0].address, "127.0.0.1");
    EXPECT_STREQ(candidates[0].deviceUuid, "5D0E2F7A-1111-4C2B-9E55-0123456789AB");
    EXPECT_EQ(candidates[0].kindCode, 0u) << "not chosen";
    ASSERT_EQ(IvraManager::seenDevices().size(), 1u);
    EXPECT_STREQ(IvraManager::seenDevices()[0].deviceName, "Test Tablet");
    EXPECT_EQ(calls.count("sendChangeInSeenDevice"), 1);
    EXPECT_EQ(IvraManager::currentInstance(), nullptr) << "without a choice no connection is made";
    EXPECT_TRUE(tablet.packets().empty());
    EXPECT_EQ(IvraManager::broadcastSocket(), -1);
}

TEST_F(WifiTest, WithoutTheDNSSDLibraryNoAnnouncementIsHeard) {
    IvraManager::unloadDnssd();
    EXPECT_FALSE(IvraManager::checkForBroadcast());
}

TEST(WifiRecords, TxtValues) {
    auto txt = [](std::initializer_list<std::string> entries) {
        std::vector<uint8_t> r;
        for (const std::string& e : entries) {
            r.push_back(uint8_t(e.size()));
            r.insert(r.end(), e.begin(), e.end());
        }
        return r;
    };
    const auto record = txt({"iOSIP=10.1.2.3", "devicename=" + std::string(40, 'n'), "IvraMorvaUUID=U-9", "flag"});
    EXPECT_EQ(IvraWifiRecords::txtValue(record.data(), record.size(), "iOSIP", 32), "10.1.2.3");
    EXPECT_EQ(IvraWifiRecords::txtValue(record.data(), record.size(), "DeviceName", 32), std::string(31, 'n'));
    EXPECT_EQ(IvraWifiRecords::txtValue(record.data(), record.size(), "flag", 32), "");
    EXPECT_EQ(IvraWifiRecords::txtValue(record.data(), record.size(), "iOS", 32), "") << "a key is matched whole";
    std::vector<uint8_t> cut = record;
    cut[0] = 200;  // the first string claims to run past the end
    EXPECT_EQ(IvraWifiRecords::txtValue(cut.data(), cut.size(), "IvraMorvaUUID", 120), "");
    const DirectDeviceInfo fromTxt = IvraWifiRecords::deviceFromTxtRecord(record.data(), record.size(), "");
    EXPECT_STREQ(fromTxt.address, "10.1.2.3");
    EXPECT_STREQ(fromTxt.deviceUuid, "U-9");
    EXPECT_STREQ(IvraWifiRecords::deviceFromTxtRecord(record.data(), record.size(), "10.9.9.9").address, "10.9.9.9");
}

TEST(WifiRecords, Announcements) {
    CompanionDevice tablet;
    const auto record = tablet.record();
    DirectDeviceInfo d;
    EXPECT_FALSE(IvraWifiRecords::deviceFromAnnouncement(record.data(), 199, "1.2.3.4", d));
    ASSERT_TRUE(IvraWifiRecords::deviceFromAnnouncement(record.data(), 200, "1.2.3.4", d));
    EXPECT_STREQ(d.address, "1.2.3.4");
    auto foreign = record;
    foreign[7] ^= 1;
    EXPECT_FALSE(IvraWifiRecords::deviceFromAnnouncement(foreign.data(), 200, "1.2.3.4", d));
}

// One check's candidates are looked up by uuid and hold at most 256 devices that were only heard; the device
// the user chose comes in all the same.
TEST_F(WifiTest, CandidateListHoldsAtMost256HeardDevicesAndTheChosenOne) {
    auto heard = [](int i) {
        DirectDeviceInfo d;
        DirectDeviceInfo::setText(d.deviceUuid, sizeof d.deviceUuid, "uuid-" + std::to_string(i));
        return d;
    };
    for (int i = 0; i < 300; ++i) EXPECT_FALSE(IvraManager::addFoundDevice(heard(i))) << i;
    EXPECT_EQ(IvraManager::candidates().size(), IvraManager::kMaxSeenDevices);
    EXPECT_TRUE(IvraManager::addFoundDevice(heard(100))) << "a listed device is known by its uuid";
    IvraManager::setConnectNow(true);
    EXPECT_FALSE(IvraManager::addFoundDevice(heard(400)));
    const auto candidates = IvraManager::candidates();
    ASSERT_EQ(candidates.size(), IvraManager::kMaxSeenDevices + 1);
    EXPECT_STREQ(candidates.back().deviceUuid, "uuid-400");
    EXPECT_EQ(candidates.back().kindCode, 1u) << "the chosen one";
    EXPECT_FALSE(IvraManager::connectNow());
}

// A sender that floods the announcement port with made-up devices has at most a few a second taken.
TEST_F(WifiTest, AFloodOfAnnouncementsFromOneSenderIsCut) {
    if (!IvraManager::loadDnssd()) GTEST_SKIP() << "the DNS-SD compatibility library (libdns_sd.so.1) is not installed";
    LogFile log;
    CompanionDevice tablet;
    const uint16_t udp = freeUdpPort();
    IvraManager::setWirelessPorts(udp, tablet.listen());
    std::atomic<bool> stop{false};
    std::atomic<int> sent{0};
    std::thread flooder([&] {
        const int s = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in to = announcementTarget(udp);
        auto record = tablet.record();
        // A new device every 2 ms for one and a half seconds, each with a uuid of its own.
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
        for (int i = 0; !stop.load() && std::chrono::steady_clock::now() < end; ++i) {
            const std::string uuid = "FLOOD-" + std::to_string(i);
            std::fill(record.begin() + 72, record.begin() + 192, 0);
            std::copy(uuid.begin(), uuid.end(), record.begin() + 72);
            if (sendto(s, record.data(), record.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) > 0) ++sent;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        close(s);
    });
    IvraManager::doCheckForNewWirelessClient();
    stop = true;
    flooder.join();
    const size_t taken = IvraManager::candidates().size();
    ASSERT_GE(taken, 1u) << "the first announcements are taken";
    // Four a second over at most the whole listening (5 s, so six windows at most).
    EXPECT_LE(taken, 24u) << sent.load() << " sent";
    EXPECT_TRUE(log.contains("More than 4 announcements a second from 127.0.0.1; the rest of them are refused."));
    EXPECT_EQ(IvraManager::currentInstance(), nullptr);
}
