// The wired and Wi-Fi handshakes and the same-device test against the simulated companion device on
// loopback: the exact request bytes, every refusal with its log line, a device that dribbles its bytes,
// oversize key texts, and wrong answers.
#include "direct_test_support.h"

#include "Subsystems/sessions/direct/IvraDirectHandshake.h"
#include "companion_device.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

using namespace IvraDirectTest;
using IvraTestPeers::CompanionBehaviour;
using IvraTestPeers::CompanionDevice;

namespace {

const uint8_t kConnectBody[16] = {0, 0, 0, 4, 0, 0, 0x0C, 0x13, 0, 0, 0, 1, 1, 1, 1, 1};

std::vector<uint8_t> expectedRequest(uint32_t version, uint32_t type) {
    std::vector<uint8_t> r = CompanionDevice::header(version, type, 0, 16);
    r.insert(r.end(), kConnectBody, kConnectBody + 16);
    return r;
}

// A device that misbehaves one way in a handshake (1024-bit keys, to keep the cases quick), the log line
// that says why the handshake failed and whether the device is then forgotten.
// `closed`: the answer could not be read off whole, so the link (out of step) is closed.
struct FailureCase {
    const char* name;
    CompanionBehaviour behaviour;
    const char* line;
    bool removed;
    bool closed;
};
struct FailureCases {
    template <typename Change>
    void add(const char* name, Change change, const char* line, bool removed, bool closed) {
        CompanionBehaviour b;
        b.rsaBits = 1024;
        change(b);
        list.push_back({name, b, line, removed, closed});
    }
    std::vector<FailureCase>::iterator begin() { return list.begin(); }
    std::vector<FailureCase>::iterator end() { return list.end(); }
    std::vector<FailureCase> list;
};

class HandshakeTest : public ListenerFixture {
protected:
    LogFile log;
};

}  // namespace

TEST_F(HandshakeTest, WiredHandshakeAgreesTheKeyWithExactBytes) {
    CompanionDevice device;
    IvraManager::setWiredSocket(device.connectPair());
    IvraManager::setWifiEnabled(true);
    uint8_t key[16];
    ASSERT_TRUE(IvraManager::wiredHandShake(key));
    ASSERT_TRUE(device.waitForKey());
    const auto agreed = device.sessionKey();
    EXPECT_EQ(0, std::memcmp(key, agreed.data(), 16));

    const auto packets = device.waitForPackets(3);
    ASSERT_EQ(packets.size(), 3u);
    EXPECT_EQ(packets[0].raw, expectedRequest(2, 167));
    EXPECT_EQ(packets[1].raw, expectedRequest(2, 161));
    // Type 163 keeps the device's version and orientation words and carries the 2048-bit RSA block.
    EXPECT_EQ(packets[2].raw.size(), 272u);
    EXPECT_EQ(packets[2].version, 1u);
    EXPECT_EQ(packets[2].type, 163u);
    EXPECT_EQ(packets[2].orientation, 0x4242u);
    EXPECT_EQ(packets[2].length, 256u);
    EXPECT_EQ(IvraManager::getConnectedDeviceInfo().nameText(), "Test Tablet");
    EXPECT_EQ(calls.count("showAutoconnectOption(5D0E2F7A-1111-4C2B-9E55-0123456789AB,false)"), 1);
    EXPECT_TRUE(log.contains("Wired handshake success."));
    // The key itself never reaches the log.
    char hex[40];
    for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", key[i]);
    EXPECT_FALSE(log.contains(hex));
}

TEST_F(HandshakeTest, WiredHandshakeSurvivesADeviceThatDribblesItsBytes) {
    CompanionBehaviour b;
    b.dribble = true;
    b.rsaBits = 1024;
    CompanionDevice device(b);
    IvraManager::setWiredSocket(device.connectPair());
    uint8_t key[16];
    EXPECT_TRUE(IvraManager::wiredHandShake(key));
    EXPECT_TRUE(log.contains("Wired handshake success."));
}

TEST_F(HandshakeTest, WiredFailuresLeaveNoKeyAndSayWhy) {
    FailureCases cases;
    auto add = [&](const char* name, auto change, const char* line, bool removed = false, bool closed = false) {
        cases.add(name, change, line, removed, closed);
    };
    add("foreign kind code", [](CompanionBehaviour& b) { b.kindCode = 42; }, "  Not encrypted 1");
    add("closes after its record", [](CompanionBehaviour& b) { b.closeAfterRecord = true; },
        "  recv size mismatch, assuming not encrupted.");
    add("no PEM", [](CompanionBehaviour& b) { b.garbageKeyText = true; }, "  Not encrypted 6");
    add("oversize key text", [](CompanionBehaviour& b) { b.oversizeKeyText = 10000; }, "  Not encrypted 6");
    add("key answer of another type", [](CompanionBehaviour& b) { b.keyReplyType = 103; }, "  Not encrypted 6");
    add("closes on the session key", [](CompanionBehaviour& b) { b.closeOnSessionKey = true; }, "  Not encrypted 7");
    add("wrong challenge", [](CompanionBehaviour& b) { b.wrongChallenge = true; }, "  Checking encryption challenge response.",
        true);
    add("challenge under another key", [](CompanionBehaviour& b) { b.wrongKeyForChallenge = true; },
        "  Checking encryption challenge response.", true);
    add("challenge answer not an envelope", [](CompanionBehaviour& b) { b.challengeAnswerType = 165; },
        "  Checking encryption challenge response.", true);
    add("challenge answer cut short", [](CompanionBehaviour& b) { b.withholdChallengeBytes = 20; },
        "  The wired link is out of step after a refused answer; it is closed.", false, true);
    for (FailureCase& c : cases) {
        calls.clear();
        log.clear();
        CompanionDevice device(c.behaviour);
        IvraManager::setWiredSocket(device.connectPair());
        uint8_t key[16];
        std::memset(key, 0xAB, sizeof key);
        EXPECT_FALSE(IvraManager::wiredHandShake(key)) << c.name;
        EXPECT_TRUE(log.contains(c.line)) << c.name;
        EXPECT_FALSE(log.contains("Wired handshake success.")) << c.name;
        const uint8_t zero[16] = {};
        EXPECT_EQ(0, std::memcmp(key, zero, 16)) << c.name << ": a failed exchange leaves no key behind";
        EXPECT_EQ(calls.count("removeKnownDevice(5D0E2F7A-1111-4C2B-9E55-0123456789AB)"), c.removed ? 1 : 0) << c.name;
        // A link that stays open is in step: every answer was read off whole, nothing of one is left over.
        const int wired = IvraManager::wiredSocket();
        EXPECT_EQ(wired == -1, c.closed) << c.name;
        if (wired != -1) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            EXPECT_EQ(IvraDirectHandshake::pendingBytes(wired), 0) << c.name;
        }
        IvraManager::cleanupWiredSockets();
        device.stop();
    }
}

TEST_F(HandshakeTest, WiredWithoutSocketOrAnswer) {
    uint8_t key[16];
    EXPECT_FALSE(IvraManager::wiredHandShake(key));
    EXPECT_TRUE(log.contains("  Not encrypted 4"));

    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    close(pair[1]);  // the device went away
    IvraManager::setWiredSocket(pair[0]);
    EXPECT_FALSE(IvraManager::wiredHandShake(key));
    EXPECT_TRUE(log.contains("  Not encrypted 3"));
    IvraManager::cleanupWiredSockets();

    // A record cut short: header says 200, 100 bytes come, then the device closes.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    std::vector<uint8_t> answer = CompanionDevice::header(1, 167, 0, 200);
    answer.resize(16 + 100, 1);
    ASSERT_EQ(send(pair[1], answer.data(), answer.size(), 0), ssize_t(answer.size()));
    close(pair[1]);
    IvraManager::setWiredSocket(pair[0]);
    EXPECT_FALSE(IvraManager::wiredHandShake(key));
    EXPECT_TRUE(log.contains("  Not encrypted 2"));
}

TEST_F(HandshakeTest, KeyTextOfExactly9999BytesIsAccepted) {
    CompanionBehaviour b;
    b.rsaBits = 1024;
    b.padKeyTextTo = 9999;
    CompanionDevice device(b);
    IvraManager::setWiredSocket(device.connectPair());
    uint8_t key[16];
    EXPECT_TRUE(IvraManager::wiredHandShake(key));
    auto packets = device.packets();
    ASSERT_GE(packets.size(), 2u);
}

TEST_F(HandshakeTest, WifiCandidateWithoutConnectNowIsOnlySeen) {
    CompanionDevice device;
    const int socket = device.connectPair();
    IvraManager::setTemporaryWirelessSocket(socket);
    DirectDeviceInfo candidate = DirectDeviceInfo::fromBytes(device.record().data());
    IvraManager::setCurrentDeviceRecord(candidate);
    uint8_t key[16];
    EXPECT_FALSE(IvraManager::handShake(key));
    EXPECT_FALSE(IvraManager::handShake(key));
    EXPECT_EQ(calls.count("sendChangeInSeenDevice"), 1) << "a second sighting does not notify again";
    EXPECT_EQ(calls.count("sendConnectFailed()"), 0);
    ASSERT_EQ(IvraManager::seenDevices().size(), 1u);
    EXPECT_STREQ(IvraManager::seenDevices()[0].address, "127.0.0.1");
    EXPECT_STREQ(IvraManager::seenDevices()[0].deviceName, "Test Tablet");
    EXPECT_TRUE(device.packets().empty()) << "the device was never contacted";
}

TEST_F(HandshakeTest, WifiHandshakeAgreesTheKey) {
    CompanionDevice device;
    IvraManager::setTemporaryWirelessSocket(device.connectPair());
    IvraManager::setCurrentDeviceRecord(DirectDeviceInfo::fromBytes(device.record().data()));
    IvraManager::setConnectNow(true);
    uint8_t key[16];
    ASSERT_TRUE(IvraManager::handShake(key));
    EXPECT_FALSE(IvraManager::connectNow());
    ASSERT_TRUE(device.waitForKey());
    EXPECT_EQ(0, std::memcmp(key, device.sessionKey().data(), 16));
    const auto packets = device.waitForPackets(2);
    EXPECT_EQ(packets[0].raw, expectedRequest(1, 161));
    EXPECT_EQ(packets[1].raw.size(), 272u);
    EXPECT_EQ(calls.count("connectingTo(Test Tablet)"), 1);
    EXPECT_TRUE(log.contains("Handshake success."));
}

TEST_F(HandshakeTest, WifiFailuresReportConnectFailed) {
    FailureCases cases;
    auto add = [&](const char* name, auto change, const char* line, bool removed = false, bool closed = false) {
        cases.add(name, change, line, removed, closed);
    };
    add("wrong reply type", [](CompanionBehaviour& b) { b.keyReplyType = 103; },
        "Unexpected response to IvraDisplayDataTypeIvraRequestConnect packet. Expected header type 162 but got 103");
    add("no answer", [](CompanionBehaviour& b) { b.closeAfterRecord = false; b.silentToConnect = true; },
        "Unexpected response to IvraDisplayDataTypeIvraRequestConnect packet. Expected header type 162 but got 0");
    add("oversize key text", [](CompanionBehaviour& b) { b.oversizeKeyText = 20000; }, "Key answer refused");
    add("no PEM", [](CompanionBehaviour& b) { b.garbageKeyText = true; }, "IvraManager::handShake");
    add("closes on the key", [](CompanionBehaviour& b) { b.closeOnSessionKey = true; }, "IvraManager::handShake");
    add("wrong challenge", [](CompanionBehaviour& b) { b.wrongChallenge = true; }, "IvraManager::handShake", true);
    services.handshakeReadTimeoutMs = 500;
    for (FailureCase& c : cases) {
        calls.clear();
        log.clear();
        CompanionDevice device(c.behaviour);
        IvraManager::setTemporaryWirelessSocket(device.connectPair());
        IvraManager::setCurrentDeviceRecord(DirectDeviceInfo::fromBytes(device.record().data()));
        IvraManager::setConnectNow(true);
        uint8_t key[16];
        EXPECT_FALSE(IvraManager::handShake(key)) << c.name;
        EXPECT_EQ(calls.count("sendConnectFailed()"), 1) << c.name;
        EXPECT_TRUE(log.contains(c.line)) << c.name;
        EXPECT_EQ(calls.count("removeKnownDevice(5D0E2F7A-1111-4C2B-9E55-0123456789AB)"), c.removed ? 1 : 0) << c.name;
        EXPECT_NE(IvraManager::temporaryWirelessSocket(), -1) << "the caller closes the socket";
        IvraManager::cleanupWirelessSockets();
        device.stop();
    }
    EXPECT_FALSE(log.contains("Handshake success."));
}

TEST_F(HandshakeTest, TestPublicKeyTellsTheSameDeviceFromAnother) {
    const std::array<uint8_t, 16> running = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
    int failed = -1;
    EXPECT_FALSE(IvraManager::testPublicKey(3, &failed)) << "no session yet";
    EXPECT_EQ(failed, 1);

    auto* instance = new FakeInstance(calls, 5, running.data());
    services.createInstance = [&](int, const uint8_t*) -> IvraSessionInstance* { return instance; };
    ASSERT_TRUE(IvraManager::startSession(-1, running.data()));
    ASSERT_EQ(IvraManager::currentInstance(), instance);

    CompanionDevice same;
    same.setSessionKey(running);
    const int sameSocket = same.connectPair();
    EXPECT_TRUE(IvraManager::testPublicKey(sameSocket, &failed));
    EXPECT_EQ(failed, 0);
    const auto packets = same.waitForPackets(1);
    ASSERT_FALSE(packets.empty());
    EXPECT_EQ(packets[0].raw, CompanionDevice::header(1, 169, 0, 0));
    EXPECT_TRUE(log.contains("testPublicKey:  Challenge text matched OK."));
    close(sameSocket);

    CompanionDevice other;
    other.setSessionKey({});
    const int otherSocket = other.connectPair();
    EXPECT_FALSE(IvraManager::testPublicKey(otherSocket, &failed));
    EXPECT_EQ(failed, 0) << "the answer was read, its text did not match";
    EXPECT_TRUE(log.contains("testPublicKey:  Challenge text didn't match!"));
    close(otherSocket);

    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    EXPECT_FALSE(IvraManager::testPublicKey(pair[0], &failed)) << "a silent device";
    EXPECT_EQ(failed, 1);
    close(pair[0]);
    close(pair[1]);
}

TEST(DirectHandshakeParts, RefusesKeysThatAreNotRSAOrTooLong) {
    EXPECT_EQ(IvraDirectHandshake::readPublicKey("", 0), nullptr);
    std::string big(10000, 'x');
    EXPECT_EQ(IvraDirectHandshake::readPublicKey(big.data(), big.size()), nullptr);
    // An EC key is a valid public key but not one a session key can be wrapped with.
    EVP_PKEY* ec = EVP_EC_gen("P-256");
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(bio, ec);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    EXPECT_EQ(IvraDirectHandshake::readPublicKey(data, size_t(n)), nullptr);
    BIO_free(bio);
    EVP_PKEY_free(ec);
}

// A refused answer is read off within one deadline for the whole body, however it trickles in: a device
// that announces 10 MB and sends a little at a time does not hold the engine thread, and the link, out of
// step, is closed.
TEST_F(HandshakeTest, ARefusedAnswerIsDrainedWithinOneDeadlineOrTheLinkCloses) {
    services.handshakeReadTimeoutMs = 600;
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    std::atomic<bool> stop{false};
    CompanionBehaviour quick;
    quick.rsaBits = 1024;
    CompanionDevice honest(quick);  // only its record is used
    const auto record = honest.record();
    std::thread peer([&] {
        const int fd = pair[1];
        auto readRequest = [&] {
            uint8_t request[32];
            return IvraDirectHandshake::readFully(fd, request, sizeof request, 5000) == sizeof request;
        };
        if (!readRequest()) return;
        std::vector<uint8_t> answer = CompanionDevice::header(1, 167, 0, 200);
        answer.insert(answer.end(), record.begin(), record.end());
        IvraDirectHandshake::sendAll(fd, answer.data(), answer.size());
        if (!readRequest()) return;
        const std::vector<uint8_t> refused = CompanionDevice::header(1, 99, 0, 10'000'000);
        IvraDirectHandshake::sendAll(fd, refused.data(), refused.size());
        const std::vector<uint8_t> dribble(1024, 0x77);
        while (!stop.load() && IvraDirectHandshake::sendAll(fd, dribble.data(), dribble.size()))
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    });
    IvraManager::setWiredSocket(pair[0]);
    uint8_t key[16];
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(IvraManager::wiredHandShake(key));
    const auto took = std::chrono::steady_clock::now() - started;
    stop = true;
    peer.join();
    close(pair[1]);
    EXPECT_LT(took, std::chrono::seconds(3)) << "one deadline for the whole drain";
    EXPECT_EQ(IvraManager::wiredSocket(), -1) << "the link, out of step, is closed";
    EXPECT_TRUE(log.contains("  Key answer refused: type 99, length 10000000."));
}
