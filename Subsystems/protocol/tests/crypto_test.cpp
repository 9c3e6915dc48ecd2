// The AES envelope, key derivation, key block and its unwrapping.
//
// Known answers were computed with the openssl command line, not with this code: for a password P (64
// bytes), salt S = 00..1f, session key 20..3f and IVs 40..4f, 50..5f, 60..6f (the pinned random source),
//   K  = openssl kdf -keylen 32 -kdfopt digest:SHA512 -kdfopt hexpass:P -kdfopt hexsalt:S -kdfopt iter:150000 PBKDF2
//   E1 = IV1 | enc(K,IV1, 00000030 00000020) | enc(K,IV1, session key)        (openssl enc -aes-256-cbc -K -iv)
//   E2 = IV2 | enc(K,IV2, 00000090 00000085) | enc(K,IV2, {"magic":"ivra","key":"<base64 -w0 of E1>"})
//   E0 = IV3 | enc(K,IV3, 00000010 00000004) | enc(K,IV3, 000000b0)
//   key block = S | E0 | E2
// and the envelope of "hello" under the session key with IV 70..7f.
#include "Subsystems/protocol/Ivra_RDPCrypto.h"
#include "Subsystems/protocol/Ivra_RDSBytes.h"
#include "Subsystems/protocol/tests/rds_test_ports.h"
#include "Subsystems/protocol/tests/test_support.h"

#include <gtest/gtest.h>

#include <random>
#include <openssl/evp.h>

using namespace Ivra::Protocol::RDS;
using rds_test::Hex;
using rds_test::ToHex;
using rds_test::RawEnvelope;

namespace {

// 32 bytes of 0x11; the crypto pads it with 32 zero bytes, which take part in the derivation.
const std::vector<uint8_t> kHash32(32, 0x11);

const char* kBlockWithHash =
    "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f606162636465666768696a6b6c6d6e6fc4d76dd798e1"
    "13cf4ad9cc85edb1583e6851f757b7d7112e2a330ad954a7eb52505152535455565758595a5b5c5d5e5f47f8c6e2613590487bf43fa2"
    "0bb3e2c2eeef13cbc2828289e87240c0ca865363754f65116ff9c128f8f22a29fb02bf25b2f3b54bc03913611177a63b3b2f799aedac"
    "62e08592703e6076b3211fb8d5e6c309a51dbb775f07458996249c9ae46cd458289ffdc8dfb23c585f9b5d9cbed15373095b2baa3fb0"
    "0aefd47e95440509701d93108bf7269746410b7522bc00ebc59b4fa24aa2825f9d5396011a89e89d";
// Password "secret" (stored protected; its SHA-512 is the password-equivalent).
const char* kBlockWithPassword =
    "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f606162636465666768696a6b6c6d6e6f7b31495e8c9c"
    "074c491985ac6953270d8bed3573901c009938c7441e588504ce505152535455565758595a5b5c5d5e5f68ae6a659ba169b292461441"
    "9ccaa6e5a84baa0a4b922942e10fc8f268701cc0df59edc57bcd81c2673d5088178b33f4b91eef459fb4e065fed58f55cab3938e7626"
    "f2d0f79103069b9f77b3796015747ed447e07498fc29c072d102ceb2ad69cb8867a2e805ae346a3037d4c45bc030b518f2c6dd96b814"
    "9d1111543d6f8f2eed3f742a3be8df0eae4694e2b6ee9834d1cba44edd1fd1f9deedc68d50c519db";
const char* kPasswordWrapKey = "72039d58fcf33bb82f743d7572a1bf5b9905c05f304d39f1abc7e8cd3b149487";
const char* kHelloEnvelope =
    "707172737475767778797a7b7c7d7e7f484f06c24e1b27d502ccf58dad86418e4a2935bd5cf583379146b7308228c5e2";

class CryptoTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The protected-data stand-in of these tests: "sealed:" + text.
        m_sealed.unprotect = rds_test::UnsealTestText;
        rds_test::PinRandom(0);
    }
    void TearDown() override { rds_test::UnpinRandom(); }

    rds_test::FakePlatform m_sealed;

    // Runs the peer's side of the exchange over a whole key block; true when its state reaches 2.
    static bool Unwrap(Ivra_RDPCrypto& peer, std::vector<uint8_t> block) {
        if (!peer.DecryptAESKeyHeader(block.data(), block.size())) return false;
        EXPECT_EQ(peer.KeyExchangeState(), 1u);
        uint32_t c = 0, l = 0;
        uint8_t iv[16];
        if (!peer.DecryptHeaderBlock(block.data(), block.size(), 80, c, l, iv)) return false;
        std::vector<uint8_t> data(block.begin() + 112, block.end());
        return peer.DecryptAESKeyData(data.data(), data.size(), 0, c, iv) && peer.KeyExchangeState() == 2;
    }

    // Decrypts a whole envelope with the peer's key.
    static std::string Open(const Ivra_RDPCrypto& peer, std::vector<uint8_t> env) {
        uint32_t c = 0, l = 0;
        uint8_t iv[16];
        if (!peer.DecryptHeaderBlock(env.data(), env.size(), 0, c, l, iv)) return "<header>";
        const size_t n = peer.DecryptBlock(env.data(), env.size(), 32, c, iv);
        if (n != l) return "<data>";
        return std::string(reinterpret_cast<const char*>(env.data() + 32), n);
    }
};

}  // namespace

TEST_F(CryptoTest, KeyBlockAndEnvelopeKnownAnswers) {
    struct Case {
        const char* name;
        bool useHash;
        const char* block;
    } cases[] = {{"32-byte hash, zero padded", true, kBlockWithHash},
                 {"stored password, SHA-512", false, kBlockWithPassword}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rds_test::PinRandom(0);
        Ivra_RDPCrypto crypto;
        if (c.useHash) crypto.SetPasswordHash(kHash32.data(), kHash32.size());
        else crypto.SetStoredPassword("sealed:secret", m_sealed);
        EXPECT_EQ(crypto.Encrypt(*std::make_unique<std::vector<uint8_t>>(5)), 0u) << "off before the key block";
        std::array<uint8_t, kRDPKeyBlockSize> block{};
        ASSERT_TRUE(crypto.GenerateAESEncryptKey(block));
        EXPECT_EQ(ToHex(block.data(), block.size()), std::string(c.block));
        std::vector<uint8_t> hello{'h', 'e', 'l', 'l', 'o'};
        ASSERT_EQ(crypto.Encrypt(hello), 48u);
        EXPECT_EQ(ToHex(hello), std::string(kHelloEnvelope));
    }
}

TEST_F(CryptoTest, PeerUnwrapsTheKeyBlockAndReadsTheSessionTraffic) {
    Ivra_RDPCrypto sender, receiver;
    sender.SetPasswordHash(kHash32.data(), kHash32.size());
    receiver.SetPasswordHash(kHash32.data(), kHash32.size());
    std::array<uint8_t, kRDPKeyBlockSize> block{};
    ASSERT_TRUE(sender.GenerateAESEncryptKey(block));
    ASSERT_TRUE(Unwrap(receiver, std::vector<uint8_t>(block.begin(), block.end())));
    EXPECT_EQ(receiver.KeyDataLength(), 176u);
    std::vector<uint8_t> msg{'h', 'e', 'l', 'l', 'o'};
    sender.Encrypt(msg);
    EXPECT_EQ(Open(receiver, msg), "hello");
}

TEST_F(CryptoTest, EnvelopeSizes) {
    Ivra_RDPCrypto sender, receiver;
    sender.SetPasswordHash(kHash32.data(), kHash32.size());
    receiver.SetPasswordHash(kHash32.data(), kHash32.size());
    std::array<uint8_t, kRDPKeyBlockSize> block{};
    ASSERT_TRUE(sender.GenerateAESEncryptKey(block));
    ASSERT_TRUE(Unwrap(receiver, std::vector<uint8_t>(block.begin(), block.end())));
    struct {
        size_t plain, envelope;
    } cases[] = {{0, 48}, {5, 48}, {15, 48}, {16, 64}, {17, 64}, {4128, 4176}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.plain);
        std::vector<uint8_t> data(c.plain, 0x42);
        ASSERT_EQ(sender.Encrypt(data), c.envelope);
        uint32_t cl = 0, l = 0;
        uint8_t iv[16];
        ASSERT_TRUE(receiver.DecryptHeaderBlock(data.data(), data.size(), 0, cl, l, iv));
        EXPECT_EQ(cl, c.envelope - 32);
        EXPECT_EQ(l, c.plain);
        EXPECT_EQ(Open(receiver, data), std::string(c.plain, 0x42));
    }
}

// The sending side runs one CBC context for all its envelopes; each must still open on its own, in any
// order, whatever the sizes and however the plaintext is cut into pieces, also after a new session key.
TEST_F(CryptoTest, EnvelopesFromPiecesOpenOneByOneInAnyOrderAndAfterANewKey) {
    Ivra_RDPCrypto sender, receiver;
    sender.SetPasswordHash(kHash32.data(), kHash32.size());
    receiver.SetPasswordHash(kHash32.data(), kHash32.size());
    std::mt19937 rng(3);
    for (int key = 0; key < 2; ++key) {
        SCOPED_TRACE(key ? "second session key" : "first session key");
        std::array<uint8_t, kRDPKeyBlockSize> block{};
        ASSERT_TRUE(sender.GenerateAESEncryptKey(block));
        ASSERT_TRUE(Unwrap(receiver, std::vector<uint8_t>(block.begin(), block.end())));
        std::vector<std::string> plains;
        std::vector<std::vector<uint8_t>> envelopes;
        for (size_t length : {0, 1, 15, 16, 17, 31, 32, 33, 4128, 100000, 7}) {
            std::string plain(length, '\0');
            for (auto& ch : plain) ch = char(rng());
            // Cut at random places, empty pieces included.
            std::vector<Ivra_RDPPlainPiece> pieces;
            size_t at = 0;
            while (at < length || pieces.size() < 2) {
                const size_t n = std::min<size_t>(length - at, rng() % 40);
                pieces.push_back({reinterpret_cast<const uint8_t*>(plain.data()) + at, n});
                at += n;
            }
            std::vector<uint8_t> out(RDPEnvelopeLength(uint32_t(length)) + 8, 0xEE);
            ASSERT_EQ(sender.EncryptPieces(pieces.data(), pieces.size(), out.data(), out.size() - 8),
                      RDPEnvelopeLength(uint32_t(length)));
            EXPECT_EQ(out.back(), 0xEE) << "nothing written past the envelope";
            out.resize(RDPEnvelopeLength(uint32_t(length)));
            ASSERT_EQ(sender.EncryptPieces(pieces.data(), pieces.size(), out.data(), out.size() - 1), 0u)
                << "too small a buffer is refused";
            envelopes.push_back(out);
            plains.push_back(plain);
            // A whole-buffer envelope in between shares the running context.
            std::vector<uint8_t> whole(plain.begin(), plain.end());
            ASSERT_GT(sender.Encrypt(whole), 0u);
            envelopes.push_back(whole);
            plains.push_back(plain);
        }
        for (size_t i = envelopes.size(); i-- > 0;) EXPECT_EQ(Open(receiver, envelopes[i]), plains[i]) << "envelope " << i;
        for (size_t i = 1; i < envelopes.size(); ++i)
            EXPECT_NE(std::vector<uint8_t>(envelopes[i].begin(), envelopes[i].begin() + 16),
                      std::vector<uint8_t>(envelopes[i - 1].begin(), envelopes[i - 1].begin() + 16))
                << "each envelope has its own IV";
    }
    Ivra_RDPCrypto off;
    const uint8_t byte = 1;
    const Ivra_RDPPlainPiece piece{&byte, 1};
    std::vector<uint8_t> out(64);
    EXPECT_EQ(off.EncryptPieces(&piece, 1, out.data(), out.size()), 0u) << "nothing without a session key";
}

TEST_F(CryptoTest, KeyTextWithEscapedSlashesAndAnyMagicUnwraps) {
    // The password case's Base64 value contains '/'; a peer may escape it as "\/".
    const auto k = Hex(kPasswordWrapKey);
    const auto session = Hex("202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f");
    const auto e1 = RawEnvelope(k, Hex("404142434445464748494a4b4c4d4e4f"), 48, 32, session);
    std::string b64(200, '\0');
    b64.resize(size_t(EVP_EncodeBlock(reinterpret_cast<uint8_t*>(b64.data()), e1.data(), int(e1.size()))));
    std::string escaped;
    for (char ch : b64) escaped += ch == '/' ? std::string("\\/") : std::string(1, ch);
    ASSERT_NE(escaped, b64);
    for (const std::string magic : {"ivra", "something else"}) {
        SCOPED_TRACE(magic);
        const std::string text = "{\"magic\":\"" + magic + "\",\"key\":\"" + escaped + "\"}";
        const std::vector<uint8_t> t(text.begin(), text.end());
        const auto iv2 = Hex("505152535455565758595a5b5c5d5e5f");
        const auto e2 = RawEnvelope(k, iv2, RDPCipherLength(uint32_t(t.size())), uint32_t(t.size()), t);
        std::vector<uint8_t> len(4);
        PutBE32(len.data(), uint32_t(e2.size()));
        const auto e0 = RawEnvelope(k, Hex("606162636465666768696a6b6c6d6e6f"), 16, 4, len);
        std::vector<uint8_t> block = Hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
        block.insert(block.end(), e0.begin(), e0.end());
        block.insert(block.end(), e2.begin(), e2.end());

        Ivra_RDPCrypto receiver;
        receiver.SetStoredPassword("sealed:secret", m_sealed);
        ASSERT_TRUE(Unwrap(receiver, block));
        // The installed key is the session key: it opens traffic sealed under it.
        const auto env = RawEnvelope(session, Hex("707172737475767778797a7b7c7d7e7f"), 16, 5, {'h', 'e', 'l', 'l', 'o'});
        EXPECT_EQ(Open(receiver, env), "hello");
    }
}

TEST_F(CryptoTest, UnreadableStoredPasswordFailsInsteadOfBecomingEmpty) {
    struct {
        const char* name;
        const char* stored;
    } cases[] = {{"nothing stored", ""}, {"sealed elsewhere", "garbage"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Ivra_RDPCrypto crypto;
        crypto.SetStoredPassword(c.stored, m_sealed);
        std::array<uint8_t, kRDPKeyBlockSize> block{};
        EXPECT_FALSE(crypto.GenerateAESEncryptKey(block));
        EXPECT_FALSE(crypto.EncryptionEnabled());
        const auto peerBlock = Hex(kBlockWithPassword);
        EXPECT_FALSE(crypto.DecryptAESKeyHeader(peerBlock.data(), peerBlock.size()));
        EXPECT_EQ(crypto.KeyExchangeState(), 0u);
    }
}

TEST_F(CryptoTest, WrongPasswordFailsAtTheKeyHeader) {
    Ivra_RDPCrypto receiver;
    const std::vector<uint8_t> other(32, 0x12);
    receiver.SetPasswordHash(other.data(), other.size());
    const auto block = Hex(kBlockWithHash);
    EXPECT_FALSE(receiver.DecryptAESKeyHeader(block.data(), block.size()));
    EXPECT_EQ(receiver.KeyExchangeState(), 0u);
}

TEST_F(CryptoTest, InconsistentLengthBlocksAreRefused) {
    const auto key = Hex(kPasswordWrapKey);
    const auto iv = Hex("000102030405060708090a0b0c0d0e0f");
    Ivra_RDPCrypto receiver;
    receiver.SetStoredPassword("sealed:secret", m_sealed);
    // Install the known wrapping key as the decrypt key: the salt 00..1f with the password gives it.
    const auto block = Hex(kBlockWithPassword);
    ASSERT_TRUE(receiver.DecryptAESKeyHeader(block.data(), block.size()));
    struct {
        const char* name;
        uint32_t c, l;
        bool ok;
    } cases[] = {
        {"consistent", 16, 5, true},          {"C not a multiple of 16", 17, 5, false},
        {"C too large for L", 32, 5, false},  {"L not below C", 16, 16, false},
        {"C zero", 0, 0, false},              {"L near 2^32", 0xFFFFFFF0u, 0xFFFFFFF0u, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto env = RawEnvelope(key, iv, c.c, c.l, {1, 2, 3, 4, 5});
        uint32_t cl = 0, l = 0;
        uint8_t outIv[16];
        EXPECT_EQ(receiver.DecryptHeaderBlock(env.data(), env.size(), 0, cl, l, outIv), c.ok);
    }
    // Too few bytes for the IV and length block, and data beyond the buffer.
    auto env = RawEnvelope(key, iv, 16, 5, {1, 2, 3, 4, 5});
    uint32_t cl = 0, l = 0;
    uint8_t outIv[16];
    EXPECT_FALSE(receiver.DecryptHeaderBlock(env.data(), 31, 0, cl, l, outIv));
    EXPECT_FALSE(receiver.DecryptHeaderBlock(env.data(), env.size(), env.size() + 1, cl, l, outIv));
    EXPECT_EQ(receiver.DecryptBlock(env.data(), env.size(), 40, 16, iv.data()), 0u);
    EXPECT_EQ(receiver.DecryptBlock(env.data(), env.size(), 32, 16, iv.data()), 5u);
}

TEST_F(CryptoTest, TwoKeyBlocksWithOnePasswordDiffer) {
    rds_test::UnpinRandom();
    Ivra_RDPCrypto a, b;
    a.SetPasswordHash(kHash32.data(), kHash32.size());
    b.SetPasswordHash(kHash32.data(), kHash32.size());
    std::array<uint8_t, kRDPKeyBlockSize> ka{}, kb{};
    ASSERT_TRUE(a.GenerateAESEncryptKey(ka));
    ASSERT_TRUE(b.GenerateAESEncryptKey(kb));
    EXPECT_NE(ToHex(ka.data(), 32), ToHex(kb.data(), 32)) << "salt";
    EXPECT_NE(ToHex(ka.data() + 32, 16), ToHex(kb.data() + 32, 16)) << "IV";
}

TEST_F(CryptoTest, ResetKeepsTheHashAndCopiesCarryEverything) {
    Ivra_RDPCrypto crypto;
    crypto.SetPasswordHash(kHash32.data(), kHash32.size());
    crypto.SetStoredPassword("sealed:secret", m_sealed);
    std::array<uint8_t, kRDPKeyBlockSize> block{};
    ASSERT_TRUE(crypto.GenerateAESEncryptKey(block));
    Ivra_RDPCrypto copy(crypto);
    EXPECT_TRUE(copy.EncryptionEnabled());
    crypto.Reset();
    EXPECT_EQ(crypto.KeyExchangeState(), 0u);
    EXPECT_FALSE(crypto.EncryptionEnabled());
    EXPECT_TRUE(crypto.HashSet());
    std::vector<uint8_t> data(5);
    EXPECT_EQ(crypto.Encrypt(data), 0u);
    // The copy encrypts as the original did before the reset: same session key, pinned IV.
    rds_test::PinRandom(0x70);
    std::vector<uint8_t> hello{'h', 'e', 'l', 'l', 'o'};
    ASSERT_EQ(copy.Encrypt(hello), 48u);
    EXPECT_EQ(ToHex(hello), std::string(kHelloEnvelope));
}

TEST_F(CryptoTest, PasswordHashLongerThan64BytesIsRefused) {
    Ivra_RDPCrypto crypto;
    const std::vector<uint8_t> h64(64, 1), h65(65, 1);
    crypto.SetPasswordHash(h64.data(), h64.size());
    EXPECT_TRUE(crypto.HashSet());
    crypto.SetPasswordHash(h65.data(), h65.size());
    EXPECT_FALSE(crypto.HashSet());
    crypto.SetPasswordHash(nullptr, 0);
    EXPECT_FALSE(crypto.HashSet());
}

TEST(RDPBase64, Decoding) {
    struct {
        const char* text;
        const char* hex;
    } cases[] = {{"aGVsbG8=", "68656c6c6f"}, {"aGVsbA==", "68656c6c"}, {"aGVs", "68656c"},
                 {"aGVsbG8", ""},             {"a*Vs", ""},             {"", ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ToHex(Ivra_RDPCrypto::FromBase64String(c.text, strlen(c.text))), std::string(c.hex));
    }
}
