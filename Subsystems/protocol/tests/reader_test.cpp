// The packet reader over a socket pair: key exchange in both modes, frame reassembly, and every bound on
// what a peer sends.
#include "Subsystems/protocol/Ivra_RDPCrypto.h"
#include "Subsystems/protocol/tests/rds_test_ports.h"
#include "Subsystems/protocol/Ivra_RDPPublicKeyCrypto.h"
#include "Subsystems/protocol/Ivra_RDPTCPReader.h"
#include "Subsystems/protocol/Ivra_RDSBytes.h"
#include "Subsystems/protocol/Ivra_RDSProtocol.h"
#include "Subsystems/protocol/tests/test_support.h"

#include "Platform/sync/sync.h"

#include <gtest/gtest.h>

#include <functional>
#include <sys/socket.h>
#include <unistd.h>

using namespace Ivra::Protocol::RDS;
using rds_test::Hex;
using rds_test::RawEnvelope;
using rds_test::WriteAll;

namespace {

const std::vector<uint8_t> kHash(32, 0x33);
// With the random source pinned from 0, the sender's session key is the bytes 20..3f.
const std::vector<uint8_t> kSessionKey = Hex("202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f");
const std::vector<uint8_t> kIv = Hex("a0a1a2a3a4a5a6a7a8a9aaabacadaeaf");

// The plaintext of one frame: zero prefix, frame block, optional extension block, payload.
std::vector<uint8_t> FramePlain(uint32_t number, uint32_t messageLength, const std::vector<uint8_t>& payload,
                                bool extension = false) {
    std::vector<uint8_t> f(32, 0);
    PutBE32(f.data() + 16, uint32_t(payload.size()));
    PutBE32(f.data() + 20, messageLength);
    PutBE32(f.data() + 24, number);
    PutBE32(f.data() + 28, extension ? 1 : 0);
    if (extension) f.insert(f.end(), 16, 0xEE);
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

// A message of the given length: a packet header, then a counting body.
std::vector<uint8_t> Message(size_t length, uint8_t seed) {
    std::vector<uint8_t> m(length);
    IvraRDSPacketHeader h;
    BuildPacketHeader(h, 0, IvraRDSTimingType, IvraRDSTimingRequestSubtype);
    h.bodyLength = length - 32;
    WritePacketHeader(m.data(), h);
    for (size_t i = 32; i < length; ++i) m[i] = uint8_t(seed + i);
    return m;
}

class ReaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, m_fds), 0);
        m_sender.SetPasswordHash(kHash.data(), kHash.size());
        m_receiver.SetPasswordHash(kHash.data(), kHash.size());
        m_reader.SetName("test reader");
    }
    void TearDown() override {
        rds_test::UnpinRandom();
        CloseSender();
        close(m_fds[0]);
    }
    void CloseSender() {
        if (m_fds[1] >= 0) close(m_fds[1]);
        m_fds[1] = -1;
    }

    // The password-mode exchange: the sender's 256-byte key block, read as one key-exchange packet.
    void ExchangeKeys() {
        rds_test::PinRandom(0);
        std::array<uint8_t, kRDPKeyBlockSize> block{};
        ASSERT_TRUE(m_sender.GenerateAESEncryptKey(block));
        ASSERT_TRUE(WriteAll(m_fds[1], std::vector<uint8_t>(block.begin(), block.end())));
        m_reader.Initialize(m_fds[0], &m_receiver, &m_keys, &m_stop, false, "", "");
        EXPECT_EQ(m_reader.NextReadSize(), 80);
        IvraRDPPacket p;
        ASSERT_TRUE(m_reader.ReadPacket(p));
        EXPECT_TRUE(p.complete);
        EXPECT_EQ(p.messageLength, 0u);
        EXPECT_EQ(m_receiver.KeyExchangeState(), 2u);
        EXPECT_EQ(m_reader.NextReadSize(), 32);
    }
    void SendFrame(uint32_t number, uint32_t messageLength, const std::vector<uint8_t>& payload, bool ext = false) {
        std::vector<uint8_t> f = FramePlain(number, messageLength, payload, ext);
        ASSERT_GT(m_sender.Encrypt(f), 0u);
        ASSERT_TRUE(WriteAll(m_fds[1], f));
    }
    // Sends the message cut into frames of the given payload sizes.
    void SendMessage(uint32_t number, const std::vector<uint8_t>& message, std::vector<size_t> pieces) {
        size_t at = 0;
        for (size_t n : pieces) {
            SendFrame(number, uint32_t(message.size()),
                      std::vector<uint8_t>(message.begin() + long(at), message.begin() + long(at + n)));
            at += n;
        }
    }

    int m_fds[2] = {-1, -1};
    Ivra_RDPCrypto m_sender, m_receiver;
    Ivra_RDPPublicKeyCrypto m_keys;
    Platform::sync::Event m_stop{true, false};
    Ivra_RDPTCPReader m_reader;
    rds_test::TraceCapture m_trace;
};

}  // namespace

TEST_F(ReaderTest, MultiFrameMessageComesOutOfOneRead) {
    ExchangeKeys();
    const auto message = Message(9192, 1);
    SendMessage(17, message, {4096, 4096, 1000});
    IvraRDPPacket p;
    ASSERT_TRUE(m_reader.ReadPacket(p));
    EXPECT_TRUE(p.complete);
    EXPECT_EQ(p.messageLength, 9192u);
    EXPECT_EQ(p.messageNumber, 17u);
    EXPECT_EQ(p.bytes, message);
}

TEST_F(ReaderTest, SingleFrameBetweenFramesIsDeliveredAndTheSetAsideMessageResumes) {
    ExchangeKeys();
    const auto big = Message(9192, 1);
    const auto small = Message(40, 9);
    SendMessage(5, big, {4096});
    SendMessage(6, small, {40});
    {
        std::vector<uint8_t> rest(big.begin() + 4096, big.begin() + 8192);
        SendFrame(5, 9192, rest);
    }
    SendMessage(7, Message(33, 3), {33});
    SendFrame(5, 9192, std::vector<uint8_t>(big.begin() + 8192, big.end()));

    IvraRDPPacket p;
    ASSERT_TRUE(m_reader.ReadPacket(p));
    EXPECT_EQ(p.messageNumber, 6u);
    EXPECT_EQ(p.bytes, small);
    ASSERT_TRUE(m_reader.ReadPacket(p));
    EXPECT_EQ(p.messageNumber, 7u);
    ASSERT_TRUE(m_reader.ReadPacket(p));
    EXPECT_EQ(p.messageNumber, 5u);
    EXPECT_TRUE(p.complete);
    EXPECT_EQ(p.bytes, big);
}

TEST_F(ReaderTest, ExtensionBlockIsSkipped) {
    ExchangeKeys();
    const auto message = Message(64, 4);
    SendFrame(3, 64, message, true);
    IvraRDPPacket p;
    ASSERT_TRUE(m_reader.ReadPacket(p));
    EXPECT_EQ(p.bytes, message);  // L - 48 bytes, the 16 bytes at 32 are not part of it
}

TEST_F(ReaderTest, MessageNumberZeroNeverContinuesAMessage) {
    ExchangeKeys();
    const auto first = Message(64, 1);
    const auto second = Message(32, 2);
    SendFrame(0, 64, std::vector<uint8_t>(first.begin(), first.begin() + 32));
    SendFrame(0, 32, second);  // would complete the first if it were appended
    IvraRDPPacket p;
    ASSERT_TRUE(m_reader.ReadPacket(p));
    EXPECT_EQ(p.messageLength, 32u);
    EXPECT_EQ(p.bytes, second);
}

// Replay within one connection: a message number that came before, or a frame whose prefix is not
// zero, is refused (the envelope has no MAC; this keeps a recorded stream from being played into itself).
TEST_F(ReaderTest, RepeatedNumbersAndNonZeroPrefixesAreRefused) {
    struct Case {
        const char* name;
        std::vector<uint32_t> numbers;  // single-frame messages in this order
        size_t accepted;                // how many are delivered before the read fails
    };
    const Case cases[] = {
        {"in order", {0, 1, 2, 3}, 4},
        {"a little out of order", {0, 2, 1, 3}, 4},
        {"a repeat", {0, 1, 2, 1}, 3},
        {"the first again", {0, 5, 0}, 2},
        {"older than the window", {0, 5000, 100}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        m_sender.Reset();
        m_receiver.Reset();
        SetUp();
        ExchangeKeys();
        for (uint32_t n : c.numbers) SendMessage(n, Message(40, uint8_t(n)), {40});
        CloseSender();
        IvraRDPPacket p;
        size_t delivered = 0;
        while (m_reader.ReadPacket(p)) ++delivered;
        EXPECT_EQ(delivered, c.accepted);
    }
    TearDown();
    m_sender.Reset();
    m_receiver.Reset();
    SetUp();
    ExchangeKeys();
    std::vector<uint8_t> f = FramePlain(1, 40, Message(40, 1));
    f[3] = 1;
    ASSERT_GT(m_sender.Encrypt(f), 0u);
    ASSERT_TRUE(WriteAll(m_fds[1], f));
    IvraRDPPacket p;
    EXPECT_FALSE(m_reader.ReadPacket(p));
    EXPECT_TRUE(m_trace.Contains("Frame with a non-zero prefix refused"));
}

TEST_F(ReaderTest, StopEventEndsAWaitingRead) {
    ExchangeKeys();
    m_stop.Set();
    IvraRDPPacket p;
    EXPECT_FALSE(m_reader.ReadPacket(p));
    EXPECT_TRUE(m_trace.Contains("[test reader] Aborting ReadPacket!"));
}

TEST_F(ReaderTest, ReaderWithoutStopEventGivesUpOnASilentPeer) {
    std::array<uint8_t, kRDPKeyBlockSize> block{};
    ASSERT_TRUE(m_sender.GenerateAESEncryptKey(block));
    ASSERT_TRUE(WriteAll(m_fds[1], std::vector<uint8_t>(block.begin(), block.begin() + 100)));
    m_reader.Initialize(m_fds[0], &m_receiver, &m_keys, nullptr, false, "", "");
    m_reader.SetReadTimeoutMs(50);
    IvraRDPPacket p;
    EXPECT_FALSE(m_reader.ReadPacket(p));
}

TEST_F(ReaderTest, PeerClosingMidBlockEndsTheRead) {
    ExchangeKeys();
    std::vector<uint8_t> f = FramePlain(1, 64, Message(64, 0));
    m_sender.Encrypt(f);
    f.resize(f.size() / 2);
    ASSERT_TRUE(WriteAll(m_fds[1], f));
    CloseSender();
    IvraRDPPacket p;
    EXPECT_FALSE(m_reader.ReadPacket(p));
    EXPECT_TRUE(m_trace.Contains("[test reader] recv indicates the connection is closed"));
    EXPECT_TRUE(m_trace.Contains("[test reader] Aborting ReadPacket!"));
}

// Every bound on the peer's lengths: each hostile stream ends the read with false.
TEST(ReaderBounds, HostileStreamsEndTheReadCleanly) {
    using Send = std::function<void(int fd, Ivra_RDPCrypto& sender)>;
    auto frame = [](uint32_t n, uint32_t m, size_t p) {
        return [=](int fd, Ivra_RDPCrypto& s) {
            std::vector<uint8_t> f = FramePlain(n, m, std::vector<uint8_t>(p, 0x44));
            s.Encrypt(f);
            WriteAll(fd, f);
        };
    };
    auto raw = [](uint32_t c, uint32_t l, std::vector<uint8_t> plain) {
        return [=](int fd, Ivra_RDPCrypto&) { WriteAll(fd, RawEnvelope(kSessionKey, kIv, c, l, plain)); };
    };
    auto both = [](Send a, Send b) {
        return [=](int fd, Ivra_RDPCrypto& s) {
            a(fd, s);
            b(fd, s);
        };
    };
    struct Case {
        const char* name;
        Send send;
        const char* trace;
    } cases[] = {
        {"message shorter than a header", frame(1, 16, 16), "Invalid message length"},
        {"message above the cap", frame(1, Ivra_RDPTCPReader::kMaxMessageLength + 1, 100), "Invalid message length"},
        {"payload longer than its message", frame(1, 32, 40), "Invalid message length"},
        {"continuation with another message length", both(frame(2, 100, 60), frame(2, 200, 40)), "does not fit"},
        {"continuation past the message length", both(frame(2, 100, 60), frame(2, 100, 60)), "does not fit"},
        {"second multi-frame message while one is set aside", both(frame(2, 100, 60), frame(3, 100, 60)),
         "is still incomplete"},
        {"frame shorter than prefix and frame block", raw(32, 20, std::vector<uint8_t>(20)), "is too short"},
        {"extension flag on a 40-byte frame",
         raw(48, 40, [] { auto f = FramePlain(1, 32, {}); f.resize(40); PutBE32(f.data() + 28, 1); return f; }()),
         "is too short"},
        {"inconsistent length block", raw(32, 5, std::vector<uint8_t>(5)), "Header Decryption Problem!"},
        {"length block says more than was encrypted", raw(64, 60, std::vector<uint8_t>(40)), "Aborting ReadPacket!"},
        {"envelope larger than the receive buffer",
         raw(10000016, 10000000, {}), "is larger than the receive buffer"},
        {"bytes that are no envelope",
         [](int fd, Ivra_RDPCrypto&) { WriteAll(fd, std::vector<uint8_t>(64, 0x5A)); }, "Header Decryption Problem!"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rds_test::TraceCapture trace;
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        Ivra_RDPCrypto sender, receiver;
        Ivra_RDPPublicKeyCrypto keys;
        sender.SetPasswordHash(kHash.data(), kHash.size());
        receiver.SetPasswordHash(kHash.data(), kHash.size());
        rds_test::PinRandom(0);
        std::array<uint8_t, kRDPKeyBlockSize> block{};
        ASSERT_TRUE(sender.GenerateAESEncryptKey(block));
        rds_test::UnpinRandom();
        WriteAll(fds[1], std::vector<uint8_t>(block.begin(), block.end()));
        c.send(fds[1], sender);
        close(fds[1]);  // the stream ends after the hostile bytes
        Ivra_RDPTCPReader reader;
        reader.SetName("bounds");
        reader.Initialize(fds[0], &receiver, &keys, nullptr, false, "", "");
        IvraRDPPacket p;
        ASSERT_TRUE(reader.ReadPacket(p));
        // At most one good message may come before the bad frame; then the read fails.
        bool failed = false;
        for (int i = 0; i < 3 && !failed; ++i) failed = !reader.ReadPacket(p);
        EXPECT_TRUE(failed);
        EXPECT_TRUE(trace.Contains(c.trace)) << trace.Text();
        close(fds[0]);
    }
}

// The public-key mode: signature length, signature and key block, with or without the pre-header.
class PkiReaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (auto* k : {&m_host, &m_viewer, &m_stranger}) {
            rds_test::TempRoot root;
            ASSERT_TRUE(k->InitKeyFilePaths(rds_test::SharedPorts().platform));
            ASSERT_TRUE(k->LoadOrGenerateDeviceKeyPair());
            ASSERT_TRUE(k->GenerateSessionKeyPair());
        }
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, m_fds), 0);
    }
    void TearDown() override {
        close(m_fds[0]);
        close(m_fds[1]);
    }
    void Reconnect() {
        close(m_fds[0]);
        close(m_fds[1]);
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, m_fds), 0);
    }

    // The viewer's key-exchange message, signed by the signer.
    std::vector<uint8_t> ViewerMessage(bool preHeader, const Ivra_RDPPublicKeyCrypto& signer, Ivra_RDPCrypto& crypto) {
        std::vector<uint8_t> secret;
        EXPECT_TRUE(m_viewer.DeriveSharedSecret(m_host.SessionPublicKeyPem(), secret));
        crypto.SetPasswordHash(secret.data(), secret.size());
        std::array<uint8_t, kRDPKeyBlockSize> block{};
        EXPECT_TRUE(crypto.GenerateAESEncryptKey(block));
        const auto sig = signer.Sign(block.data(), block.size());
        std::vector<uint8_t> m;
        if (preHeader) {
            m = Hex("69767261 02000000 00000000 0700000000000000");
            PutLE32(m.data() + 8, uint32_t(20 + 4 + sig.size() + 256));
        }
        m.resize(m.size() + 4);
        PutLE32(m.data() + m.size() - 4, uint32_t(sig.size()));
        m.insert(m.end(), sig.begin(), sig.end());
        m.insert(m.end(), block.begin(), block.end());
        return m;
    }
    // Writes the message and ends the stream, then lets the host's reader read it.
    bool HostReads(const std::vector<uint8_t>& message, Ivra_RDPCrypto& crypto) {
        WriteAll(m_fds[1], message);
        shutdown(m_fds[1], SHUT_WR);
        Ivra_RDPTCPReader reader;
        reader.SetName("aes key loader");
        reader.Initialize(m_fds[0], &crypto, &m_host, nullptr, true, m_viewer.DevicePublicKeyPem(),
                          m_viewer.SessionPublicKeyPem());
        EXPECT_EQ(reader.NextReadSize(), 4);
        IvraRDPPacket p;
        const bool ok = reader.ReadPacket(p);
        if (ok) {
            EXPECT_EQ(p.messageLength, 0u);
        }
        return ok;
    }

    Ivra_RDPPublicKeyCrypto m_host, m_viewer, m_stranger;
    int m_fds[2] = {-1, -1};
    rds_test::TraceCapture m_trace;
};

TEST_F(PkiReaderTest, WithAndWithoutThePreHeader) {
    for (bool preHeader : {true, false}) {
        SCOPED_TRACE(preHeader);
        Reconnect();
        Ivra_RDPCrypto viewerCrypto, hostCrypto;
        const auto message = ViewerMessage(preHeader, m_viewer, viewerCrypto);
        ASSERT_TRUE(HostReads(message, hostCrypto));
        EXPECT_EQ(hostCrypto.KeyExchangeState(), 2u);
        // The host now reads what the viewer encrypts.
        std::vector<uint8_t> hello{'h', 'i'};
        viewerCrypto.Encrypt(hello);
        uint32_t c = 0, l = 0;
        uint8_t iv[16];
        ASSERT_TRUE(hostCrypto.DecryptHeaderBlock(hello.data(), hello.size(), 0, c, l, iv));
        ASSERT_EQ(hostCrypto.DecryptBlock(hello.data(), hello.size(), 32, c, iv), 2u);
        EXPECT_EQ(hello[32], 'h');
    }
}

TEST_F(PkiReaderTest, RefusesWrongSignerTamperedBlockAndBadSignatureLengths) {
    struct Case {
        const char* name;
        std::function<void(std::vector<uint8_t>&)> edit;
        const Ivra_RDPPublicKeyCrypto* signer;
        const char* trace;
    } cases[] = {
        {"signed with another device key", [](auto&) {}, &m_stranger,
         "[aes key loader] Signature verification for PKI was not successful"},
        {"key block changed after signing", [](auto& m) { m[m.size() - 1] ^= 1; }, &m_viewer,
         "[aes key loader] Signature verification for PKI was not successful"},
        {"signature length 0", [](auto& m) { PutLE32(m.data() + 20, 0); }, &m_viewer, "Invalid PKI signature length"},
        {"signature length 300", [](auto& m) { PutLE32(m.data() + 20, 300); }, &m_viewer,
         "Invalid PKI signature length"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Ivra_RDPCrypto viewerCrypto, hostCrypto;
        auto message = ViewerMessage(true, *c.signer, viewerCrypto);
        c.edit(message);
        Reconnect();
        EXPECT_FALSE(HostReads(message, hostCrypto));
        EXPECT_TRUE(m_trace.Contains(c.trace)) << m_trace.Text();
        EXPECT_NE(hostCrypto.KeyExchangeState(), 2u);
    }
}
