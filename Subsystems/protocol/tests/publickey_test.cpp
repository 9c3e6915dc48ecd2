// Device key files, session key pairs, ECDH agreement and ECDSA-SHA-512 signatures.
#include "Subsystems/protocol/Ivra_RDPPublicKeyCrypto.h"
#include "Subsystems/protocol/tests/rds_test_ports.h"
#include "Subsystems/protocol/tests/test_support.h"

#include "Platform/paths/paths.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <thread>

using namespace Ivra::Protocol::RDS;

namespace {

std::string ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}
void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
}
bool Exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

class PublicKeyTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_keys.InitKeyFilePaths(rds_test::SharedPorts().platform)); }

    // The loaded device key signs, and the loaded public text verifies that signature.
    void ExpectMatchingPair() {
        const uint8_t data[] = {1, 2, 3};
        const auto sig = m_keys.Sign(data, sizeof(data));
        ASSERT_FALSE(sig.empty());
        EXPECT_LE(sig.size(), 72u);
        EXPECT_TRUE(m_keys.Verify(sig.data(), sig.size(), data, sizeof(data), m_keys.DevicePublicKeyPem()));
    }

    rds_test::TempRoot m_root;
    rds_test::TraceCapture m_trace;
    Ivra_RDPPublicKeyCrypto m_keys;
};

}  // namespace

TEST_F(PublicKeyTest, NoFilesMakesANewPairInTheSettingsFolder) {
    EXPECT_EQ(m_keys.PrivateKeyPath(), Platform::paths::RoamingAppData() + "/ivra/ivra.pem");
    ASSERT_TRUE(m_keys.LoadOrGenerateDeviceKeyPair());
    EXPECT_TRUE(m_trace.Contains("New keypair generated successfully"));
    const std::string pem = ReadFile(m_keys.PrivateKeyPath()), pub = ReadFile(m_keys.PublicKeyPath());
    EXPECT_EQ(pem.rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);
    EXPECT_EQ(pub.rfind("-----BEGIN PUBLIC KEY-----", 0), 0u);
    struct stat st;
    ASSERT_EQ(stat(m_keys.PrivateKeyPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ExpectMatchingPair();
    // The loaded public text is the file without its trailing line feed.
    EXPECT_EQ(m_keys.DevicePublicKeyPem() + "\n", pub);
}

TEST_F(PublicKeyTest, RepairsOrReplacesBrokenPairs) {
    ASSERT_TRUE(m_keys.LoadOrGenerateDeviceKeyPair());
    const std::string pem = m_keys.PrivateKeyPath(), pub = m_keys.PublicKeyPath();
    const std::string originalPub = ReadFile(pub);

    // Only the private key: the public file is made again from it.
    unlink(pub.c_str());
    ASSERT_TRUE(m_keys.LoadOrGenerateDeviceKeyPair());
    EXPECT_TRUE(m_trace.Contains("Generating pub key file from existing pem"));
    EXPECT_EQ(ReadFile(pub), originalPub);
    ExpectMatchingPair();

    // Only the public key: it goes, and a new pair comes.
    unlink(pem.c_str());
    ASSERT_TRUE(m_keys.LoadOrGenerateDeviceKeyPair());
    EXPECT_TRUE(m_trace.Contains("Public key exists but not private key"));
    EXPECT_NE(ReadFile(pub), originalPub);
    ExpectMatchingPair();

    // A private file that is no key: both go, and a new pair comes.
    const std::string beforeCorrupt = ReadFile(pub);
    WriteFile(pem, "-----BEGIN PRIVATE KEY-----\nnot a key\n-----END PRIVATE KEY-----\n");
    ASSERT_TRUE(m_keys.LoadOrGenerateDeviceKeyPair());
    EXPECT_TRUE(m_trace.Contains("Either the pem or pub key is corrupted"));
    EXPECT_NE(ReadFile(pub), beforeCorrupt);
    ExpectMatchingPair();
}

TEST_F(PublicKeyTest, KeyFilesEndingInCrLfLoad) {
    ASSERT_TRUE(m_keys.LoadOrGenerateDeviceKeyPair());
    std::string pem = ReadFile(m_keys.PrivateKeyPath());
    std::string crlf;
    for (char c : pem) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    WriteFile(m_keys.PrivateKeyPath(), crlf);
    ASSERT_TRUE(m_keys.LoadExistingDeviceKeys());
    ExpectMatchingPair();
}

TEST_F(PublicKeyTest, DestroyRemovesBothFiles) {
    ASSERT_TRUE(m_keys.LoadOrGenerateDeviceKeyPair());
    ASSERT_TRUE(m_keys.DestroyKeyPair());
    EXPECT_FALSE(Exists(m_keys.PrivateKeyPath()));
    EXPECT_FALSE(Exists(m_keys.PublicKeyPath()));
    EXPECT_EQ(m_keys.DevicePublicKeyPem(), "");
    EXPECT_TRUE(m_keys.Sign(reinterpret_cast<const uint8_t*>("x"), 1).empty());
}

TEST_F(PublicKeyTest, SystemKeepsKeysInProgramData) {
    rds_test::FakePlatform system;
    system.userSystem = true;
    Ivra_RDPPublicKeyCrypto keys;
    ASSERT_TRUE(keys.InitKeyFilePaths(system));
    EXPECT_EQ(keys.PublicKeyPath(), Platform::paths::ProgramData() + "/ivra/ivra.pub");
    ASSERT_TRUE(keys.LoadOrGenerateDeviceKeyPair());
    EXPECT_TRUE(Exists(keys.PrivateKeyPath()));
}

TEST_F(PublicKeyTest, EcdhAgreementBetweenTwoSessionKeys) {
    Ivra_RDPPublicKeyCrypto other;
    std::vector<uint8_t> secret;
    EXPECT_FALSE(m_keys.DeriveSharedSecret("junk", secret));
    EXPECT_TRUE(m_trace.Contains("Unable to read PEM public key in to BIO"));
    ASSERT_TRUE(other.GenerateSessionKeyPair());
    EXPECT_FALSE(m_keys.DeriveSharedSecret(other.SessionPublicKeyPem(), secret));
    EXPECT_TRUE(m_trace.Contains("Shared key derivation failure (EVP_PKEY_CTX_new)"));

    ASSERT_TRUE(m_keys.GenerateSessionKeyPair());
    std::vector<uint8_t> mine, theirs;
    ASSERT_TRUE(m_keys.DeriveSharedSecret(other.SessionPublicKeyPem(), mine));
    ASSERT_TRUE(other.DeriveSharedSecret(m_keys.SessionPublicKeyPem(), theirs));
    EXPECT_EQ(mine.size(), 32u);
    EXPECT_EQ(mine, theirs);

    // A new session key gives a new secret.
    ASSERT_TRUE(m_keys.GenerateSessionKeyPair());
    std::vector<uint8_t> renewed;
    ASSERT_TRUE(m_keys.DeriveSharedSecret(other.SessionPublicKeyPem(), renewed));
    EXPECT_NE(renewed, mine);
}

TEST_F(PublicKeyTest, SignaturesVerifyOnlyForTheSignerAndTheData) {
    ASSERT_TRUE(m_keys.LoadOrGenerateDeviceKeyPair());
    rds_test::TempRoot otherRoot;
    Ivra_RDPPublicKeyCrypto other;
    ASSERT_TRUE(other.InitKeyFilePaths(rds_test::SharedPorts().platform));
    ASSERT_TRUE(other.LoadOrGenerateDeviceKeyPair());

    std::vector<uint8_t> data(256, 0x5A);
    const auto sig = m_keys.Sign(data.data(), data.size());
    ASSERT_FALSE(sig.empty());
    EXPECT_TRUE(m_keys.Verify(sig.data(), sig.size(), data.data(), data.size(), m_keys.DevicePublicKeyPem()));
    EXPECT_FALSE(m_keys.Verify(sig.data(), sig.size(), data.data(), data.size(), other.DevicePublicKeyPem()));
    data[100] ^= 1;
    EXPECT_FALSE(m_keys.Verify(sig.data(), sig.size(), data.data(), data.size(), m_keys.DevicePublicKeyPem()));
    data[100] ^= 1;
    auto bad = sig;
    bad[bad.size() / 2] ^= 0x40;
    EXPECT_FALSE(m_keys.Verify(bad.data(), bad.size(), data.data(), data.size(), m_keys.DevicePublicKeyPem()));
    EXPECT_FALSE(m_keys.Verify(sig.data(), sig.size(), data.data(), data.size(), "not a key"));
}

TEST_F(PublicKeyTest, RepublishingSwapsTheSessionKeyWhileOthersDerive) {
    Ivra_RDPPublicKeyCrypto peer;
    ASSERT_TRUE(peer.GenerateSessionKeyPair());
    ASSERT_TRUE(m_keys.GenerateSessionKeyPair());
    const std::string peerPem = peer.SessionPublicKeyPem();
    std::atomic<int> failures{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> derivers;
    for (int t = 0; t < 2; ++t)
        derivers.emplace_back([&] {
            while (!stop) {
                std::vector<uint8_t> s;
                if (!m_keys.DeriveSharedSecret(peerPem, s) || s.size() != 32) ++failures;
            }
        });
    for (int i = 0; i < 30; ++i) ASSERT_TRUE(m_keys.GenerateSessionKeyPair());
    stop = true;
    for (auto& t : derivers) t.join();
    EXPECT_EQ(failures.load(), 0);
}
