// Key-exchange settings: the mode decision, the outgoing message, the pre-header, publication, and whole
// exchanges between a viewer and a host over a socket pair.
#include "Subsystems/protocol/Ivra_PKIServiceDelegate.h"
#include "Subsystems/protocol/tests/encryption_settings_test_access.h"
#include "Subsystems/protocol/tests/rds_test_ports.h"
#include "Subsystems/protocol/Ivra_RDPEncryptionSettings.h"
#include "Subsystems/protocol/Ivra_RDPPublicKeyCrypto.h"
#include "Subsystems/protocol/Ivra_RDPTCPReader.h"
#include "Subsystems/protocol/Ivra_RDSBytes.h"
#include "Subsystems/protocol/tests/test_support.h"

#include <gtest/gtest.h>

#include <map>
#include <sys/socket.h>
#include <unistd.h>

using namespace Ivra::Protocol::RDS;
using rds_test::Hex;
using rds_test::ToHex;
using rds_test::WriteAll;

namespace {

// An account service in memory: certificates by device id, a stored password and hash.
class FakePKIService : public Ivra_PKIServiceDelegate {
public:
    uint64_t deviceId = 0;
    bool fetchIdOk = true;
    bool pkiEnabled = true;
    std::map<uint64_t, std::string> deviceCerts, sessionCerts;
    std::string password = "sealed:account password";
    std::vector<uint8_t> hash;
    int deletes = 0;

    bool FetchDeviceID() override { return fetchIdOk; }
    uint64_t GetDeviceID() override { return deviceId; }
    uint64_t GetUserID() override { return 77; }
    bool PublishDeviceCertificate(uint64_t id, const std::string& pem) override {
        deviceCerts[id] = pem;
        return !pem.empty();
    }
    bool PublishSessionCertificate(uint64_t id, const std::string& pem) override {
        sessionCerts[id] = pem;
        return !pem.empty();
    }
    bool FetchDeviceCertificate(uint64_t id, std::string& pem, uint64_t& user) override {
        return Fetch(deviceCerts, id, pem, user);
    }
    bool FetchSessionCertificate(uint64_t id, std::string& pem, uint64_t& user) override {
        return Fetch(sessionCerts, id, pem, user);
    }
    bool DeleteCertificates(uint64_t) override { return ++deletes, true; }
    bool IsPkiEnabled() override { return pkiEnabled; }
    bool GetRDPPassword(std::string& pw, std::vector<uint8_t>& h) override {
        pw = password;
        h = hash;
        return true;
    }

private:
    static bool Fetch(const std::map<uint64_t, std::string>& m, uint64_t id, std::string& pem, uint64_t& user) {
        const auto it = m.find(id);
        if (it == m.end()) return false;
        pem = it->second;
        user = 77;
        return true;
    }
};

// The message as the sender puts it on the wire: with the pre-header in the public-key mode.
std::vector<uint8_t> Wire(const Ivra_RDPEncryptionSettings& s, uint64_t localId) {
    std::vector<uint8_t> out;
    if (s.IsPKIInUse()) {
        out.resize(kPKIPreHeaderSize);
        Ivra_RDPEncryptionSettings::BuildPKIPreHeader(out.data(), uint32_t(20 + s.OutgoingMessage().size()), localId);
    }
    out.insert(out.end(), s.OutgoingMessage().begin(), s.OutgoingMessage().end());
    return out;
}

// Encrypts on one side and opens on the other.
bool Talks(Ivra_RDPCrypto& from, const Ivra_RDPCrypto& to) {
    std::vector<uint8_t> m{'p', 'i', 'n', 'g'};
    if (!from.Encrypt(m)) return false;
    uint32_t c = 0, l = 0;
    uint8_t iv[16];
    if (!to.DecryptHeaderBlock(m.data(), m.size(), 0, c, l, iv)) return false;
    return to.DecryptBlock(m.data(), m.size(), 32, c, iv) == 4 && memcmp(m.data() + 32, "ping", 4) == 0;
}

constexpr uint64_t kViewerId = 0x1111222233334444ull;
constexpr uint64_t kHostId = 7;

class EncryptionSettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_platform.unprotect = rds_test::UnsealTestText;
        RDPEncryptionSettingsTestAccess::ResetProcessState();
        // The process's key object (the viewer here) and a second PC's (the host).
        ASSERT_TRUE(Ivra_RDPEncryptionSettings::LoadOrGenerateDeviceKeyPair(&m_service, m_platform));
        {
            rds_test::TempRoot hostRoot;
            ASSERT_TRUE(m_hostKeys.InitKeyFilePaths(m_platform));
            ASSERT_TRUE(m_hostKeys.LoadOrGenerateDeviceKeyPair());
        }
        ASSERT_TRUE(m_hostKeys.GenerateSessionKeyPair());
        m_service.deviceCerts[kHostId] = m_hostKeys.DevicePublicKeyPem();
        m_service.sessionCerts[kHostId] = m_hostKeys.SessionPublicKeyPem();
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, m_fds), 0);
    }
    void TearDown() override {
        close(m_fds[0]);
        close(m_fds[1]);
        RDPEncryptionSettingsTestAccess::ResetProcessState();
    }
    void Publish() {
        m_service.deviceId = kViewerId;
        ASSERT_TRUE(Ivra_RDPEncryptionSettings::PublishPKIKeys());
    }
    // A host record that plays the second PC (its own key object, the viewer's certificates).
    void HostUsesItsOwnKeys(Ivra_RDPEncryptionSettings& host) {
        RDPEncryptionSettingsTestAccess::UsePublicKeyCrypto(host, &m_hostKeys);
    }

    rds_test::TempRoot m_root;
    rds_test::TraceCapture m_trace;
    // The platform of these tests: not SYSTEM, protected data as "sealed:" + text.
    rds_test::FakePlatform m_platform;
    FakePKIService m_service;
    Ivra_RDPPublicKeyCrypto m_hostKeys;
    int m_fds[2] = {-1, -1};
};

}  // namespace

TEST(PKIPreHeader, LittleEndianFields) {
    uint8_t out[20];
    Ivra_RDPEncryptionSettings::BuildPKIPreHeader(out, 351, 0x0102030405060708ull);
    EXPECT_EQ(ToHex(out, 20), ToHex(Hex("69767261 02000000 5f010000 0807060504030201")));
}

TEST_F(EncryptionSettingsTest, SecondLoadIsSkipped) {
    EXPECT_TRUE(Ivra_RDPEncryptionSettings::LoadOrGenerateDeviceKeyPair(nullptr, m_platform));
    EXPECT_EQ(Ivra_RDPEncryptionSettings::PKIDelegate(), &m_service);
    EXPECT_FALSE(GetRDPPublicKeyCrypto().DevicePublicKeyPem().empty());
}

TEST_F(EncryptionSettingsTest, PublishPKIKeys) {
    m_service.pkiEnabled = false;
    m_service.deviceId = kViewerId;
    EXPECT_FALSE(Ivra_RDPEncryptionSettings::PublishPKIKeys());
    EXPECT_EQ(m_service.deletes, 1);
    EXPECT_FALSE(Ivra_RDPEncryptionSettings::KeysPublished());

    m_service.pkiEnabled = true;
    ASSERT_TRUE(Ivra_RDPEncryptionSettings::PublishPKIKeys());
    EXPECT_TRUE(Ivra_RDPEncryptionSettings::KeysPublished());
    EXPECT_EQ(Ivra_RDPEncryptionSettings::LocalDeviceId(), kViewerId);
    EXPECT_EQ(m_service.deviceCerts[kViewerId], GetRDPPublicKeyCrypto().DevicePublicKeyPem());
    const std::string firstSession = m_service.sessionCerts[kViewerId];
    ASSERT_TRUE(Ivra_RDPEncryptionSettings::PublishPKIKeys());
    EXPECT_NE(m_service.sessionCerts[kViewerId], firstSession) << "a new session key at each publication";

    m_service.fetchIdOk = false;
    EXPECT_FALSE(Ivra_RDPEncryptionSettings::PublishPKIKeys());
}

TEST_F(EncryptionSettingsTest, ModeDecision) {
    struct Case {
        const char* name;
        std::function<void(FakePKIService&)> setup;
        bool publish;
        uint64_t remote;
        bool result, pki;
    } cases[] = {
        {"all certificates", [](auto&) {}, true, kHostId, true, true},
        {"remote id 0", [](auto&) {}, true, 0, true, false},
        {"local id 0", [](auto& s) { s.deviceId = 0; }, true, kHostId, true, false},
        {"keys not published", [](auto&) {}, false, kHostId, true, false},
        {"peer has no device certificate", [](auto& s) { s.deviceCerts.erase(kHostId); }, true, kHostId, true, false},
        {"peer has no session certificate", [](auto& s) { s.sessionCerts.erase(kHostId); }, true, kHostId, false,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakePKIService service = m_service;
        RDPEncryptionSettingsTestAccess::ResetProcessState();
        ASSERT_TRUE(Ivra_RDPEncryptionSettings::LoadOrGenerateDeviceKeyPair(&service, m_platform));
        service.deviceId = kViewerId;
        if (c.publish) {
            ASSERT_TRUE(Ivra_RDPEncryptionSettings::PublishPKIKeys());
        }
        c.setup(service);
        Ivra_RDPEncryptionSettings settings{m_platform};
        EXPECT_EQ(settings.InitEncryption(c.remote), c.result);
        EXPECT_EQ(settings.IsPKIInUse(), c.pki);
        EXPECT_EQ(Ivra_RDPEncryptionSettings::PKIInUse(), c.pki);
        EXPECT_EQ(settings.PeerSessionKey().empty(), !c.pki);
    }
    RDPEncryptionSettingsTestAccess::ResetProcessState();
    Ivra_RDPEncryptionSettings settings{m_platform};
    EXPECT_FALSE(settings.InitEncryption(kHostId)) << "no PKI delegate";
}

TEST_F(EncryptionSettingsTest, OutgoingMessageSizes) {
    Publish();
    Ivra_RDPEncryptionSettings legacy{m_platform};
    ASSERT_TRUE(legacy.InitEncryption(0));
    ASSERT_TRUE(legacy.GenerateAESKeyData());
    EXPECT_EQ(legacy.OutgoingMessage().size(), 256u);
    EXPECT_EQ(Wire(legacy, kViewerId).size(), 256u);

    Ivra_RDPEncryptionSettings pki{m_platform};
    ASSERT_TRUE(pki.InitEncryption(kHostId));
    ASSERT_TRUE(pki.GenerateAESKeyData());
    const auto& m = pki.OutgoingMessage();
    const uint32_t s = GetLE32(m.data());
    EXPECT_GT(s, 0u);
    EXPECT_LE(s, 72u);
    EXPECT_EQ(m.size(), 4 + s + 256);
    const auto wire = Wire(pki, kViewerId);
    EXPECT_EQ(GetLE32(wire.data() + 8), 280 + s);
    EXPECT_EQ(GetLE64(wire.data() + 12), kViewerId);
}

TEST_F(EncryptionSettingsTest, UnreadableStoredPasswordFailsTheExchange) {
    m_service.password = "not sealed here";
    m_service.hash.clear();
    Ivra_RDPEncryptionSettings legacy{m_platform};
    ASSERT_TRUE(legacy.InitEncryption(0));
    EXPECT_FALSE(legacy.GenerateAESKeyData());
    EXPECT_TRUE(legacy.OutgoingMessage().empty());
    // With a stored hash the password text is not needed.
    m_service.hash.assign(64, 0x21);
    EXPECT_TRUE(legacy.GenerateAESKeyData());
}

// Both directions of a public-key exchange: the viewer's message with its pre-header read by the host's
// ReadPKIHeader, the host's message read by the viewer's reader.
TEST_F(EncryptionSettingsTest, PublicKeyExchangeBothWays) {
    Publish();
    m_service.deviceCerts[kViewerId] = GetRDPPublicKeyCrypto().DevicePublicKeyPem();
    m_service.sessionCerts[kViewerId] = GetRDPPublicKeyCrypto().SessionPublicKeyPem();

    Ivra_RDPEncryptionSettings viewer{m_platform};
    ASSERT_TRUE(viewer.InitEncryption(kHostId));
    ASSERT_TRUE(viewer.IsPKIInUse());
    ASSERT_TRUE(viewer.GenerateAESKeyData());
    ASSERT_TRUE(WriteAll(m_fds[1], Wire(viewer, kViewerId)));

    Ivra_RDPEncryptionSettings host{m_platform};
    HostUsesItsOwnKeys(host);
    ASSERT_TRUE(host.ReadPKIHeader(m_fds[0]));
    EXPECT_EQ(host.RemoteDeviceId(), kViewerId);
    ASSERT_TRUE(host.IsPKIInUse());
    EXPECT_EQ(host.Crypto().KeyExchangeState(), 2u);
    ASSERT_TRUE(host.GenerateAESKeyData());
    ASSERT_TRUE(WriteAll(m_fds[0], Wire(host, kHostId)));

    Ivra_RDPTCPReader reader;
    reader.SetName("viewer");
    reader.Initialize(m_fds[1], &viewer.Crypto(), &GetRDPPublicKeyCrypto(), nullptr, true, viewer.PeerDeviceKey(),
                      viewer.PeerSessionKey());
    IvraRDPPacket p;
    ASSERT_TRUE(reader.ReadPacket(p));
    EXPECT_EQ(viewer.Crypto().KeyExchangeState(), 2u);
    EXPECT_TRUE(Talks(viewer.Crypto(), host.Crypto()));
    EXPECT_TRUE(Talks(host.Crypto(), viewer.Crypto()));
}

TEST_F(EncryptionSettingsTest, PasswordExchangeConsumesNothingOnThePeek) {
    m_service.hash.assign(64, 0x5C);
    Ivra_RDPEncryptionSettings viewer{m_platform};
    ASSERT_TRUE(viewer.InitEncryption(0));
    ASSERT_TRUE(viewer.GenerateAESKeyData());
    ASSERT_TRUE(WriteAll(m_fds[1], Wire(viewer, 0)));

    Ivra_RDPEncryptionSettings host{m_platform};
    ASSERT_TRUE(host.ReadPKIHeader(m_fds[0]));
    EXPECT_FALSE(host.IsPKIInUse());
    EXPECT_EQ(host.Crypto().KeyExchangeState(), 0u);
    // The host's receive thread then reads the whole key block.
    ASSERT_TRUE(host.GenerateAESKeyData());
    ASSERT_TRUE(host.ReadPeerKeyBlock(m_fds[0]));
    EXPECT_TRUE(Talks(viewer.Crypto(), host.Crypto()));
}

TEST_F(EncryptionSettingsTest, FallbackToPasswordStillConsumesThePreHeader) {
    Publish();
    m_service.deviceCerts[kViewerId] = GetRDPPublicKeyCrypto().DevicePublicKeyPem();
    m_service.sessionCerts[kViewerId] = GetRDPPublicKeyCrypto().SessionPublicKeyPem();
    Ivra_RDPEncryptionSettings viewer{m_platform};
    ASSERT_TRUE(viewer.InitEncryption(kHostId));
    ASSERT_TRUE(viewer.GenerateAESKeyData());
    const auto wire = Wire(viewer, kViewerId);
    ASSERT_TRUE(WriteAll(m_fds[1], wire));

    m_service.deviceCerts.erase(kViewerId);  // the host cannot find the viewer's certificate
    Ivra_RDPEncryptionSettings host{m_platform};
    ASSERT_TRUE(host.ReadPKIHeader(m_fds[0]));
    EXPECT_FALSE(host.IsPKIInUse());
    uint8_t next[4];
    ASSERT_EQ(recv(m_fds[0], next, 4, MSG_DONTWAIT), 4);
    EXPECT_EQ(ToHex(next, 4), ToHex(wire.data() + 20, 4)) << "the read goes on after the pre-header";
}

TEST_F(EncryptionSettingsTest, PeekOutcomes) {
    struct Case {
        const char* name;
        std::vector<uint8_t> sent;
        bool closeAfter;
        bool result;
    } cases[] = {
        {"fewer than 20 bytes, then silence: password mode", std::vector<uint8_t>(10, 0x41), false, true},
        {"20 bytes that are no pre-header", std::vector<uint8_t>(20, 0x41), false, true},
        {"closed without a byte", {}, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        close(m_fds[0]);
        close(m_fds[1]);
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, m_fds), 0);
        ASSERT_TRUE(WriteAll(m_fds[1], c.sent));
        if (c.closeAfter) shutdown(m_fds[1], SHUT_WR);
        Ivra_RDPEncryptionSettings host{m_platform};
        EXPECT_EQ(host.ReadPKIHeader(m_fds[0]), c.result);
        // Nothing was consumed.
        std::vector<uint8_t> left(64);
        const ssize_t n = recv(m_fds[0], left.data(), left.size(), MSG_DONTWAIT);
        EXPECT_EQ(n < 0 ? 0 : size_t(n), c.sent.size());
    }
}

// A viewer that sends nothing: the host peeks 15 times over about nine seconds, then gives up.
TEST_F(EncryptionSettingsTest, SilentViewerTimesOut) {
    Ivra_RDPEncryptionSettings host{m_platform};
    EXPECT_FALSE(host.ReadPKIHeader(m_fds[0]));
}
