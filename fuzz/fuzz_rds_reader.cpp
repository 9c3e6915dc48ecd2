// The packet reader over a socket pair, past the key exchange: the input is cut into frames, each frame's
// plaintext is sealed in an envelope under a fixed session key, and the reader reassembles what it can. So
// the fuzzer drives the frame and reassembly checks and the body parsers behind the envelope, not only the
// envelope's rejection.
//
// Input: chunks, each a big-endian u16 word and then its bytes. With the top bit clear the word is the
// length of a frame's plaintext (prefix, frame block, optional extension block, payload, as a builder lays
// them out), sealed with honest lengths; with the top bit set the low 15 bits are the length of the two
// length-block words C and L followed by the plaintext, sealed with that length block as given.
#include "fuzz/rds_fuzz_support.h"

#include "Platform/random/random.h"
#include "Platform/random/tests/random_test_access.h"
#include "Subsystems/protocol/Ivra_RDPCrypto.h"
#include "Subsystems/protocol/Ivra_RDPPublicKeyCrypto.h"
#include "Subsystems/protocol/Ivra_RDPTCPReader.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <memory>

using namespace rds_fuzz;

namespace {

constexpr size_t kMaxInput = 65536;
constexpr int kMaxFrames = 64;

uint8_t Draw(uint32_t i) { return uint8_t(i * 167u + 13u); }

// A sender and a receiver that share a session key: the key exchange runs once, on a fixed password hash
// and a counting random source (the PBKDF2 step costs far too much to repeat per input).
struct Session {
    Ivra_RDPCrypto sender, receiver;
    Ivra_RDPPublicKeyCrypto keys;
    Ivra_RDPTCPReader reader;
    uint8_t sessionKey[32];  // the sender's, known from the counting random source
    Session() {
        auto next = std::make_shared<std::atomic<uint32_t>>(0);
        Platform::random::RandomTestAccess::SetSource([next](void* buffer, size_t size) {
            auto* p = static_cast<uint8_t*>(buffer);
            for (size_t i = 0; i < size; ++i) p[i] = Draw(next->fetch_add(1));
            return true;
        });
        // The key block draws the salt and then the session key.
        for (uint32_t i = 0; i < 32; ++i) sessionKey[i] = Draw(32 + i);
        const std::vector<uint8_t> hash(32, 0x42);
        sender.SetPasswordHash(hash.data(), hash.size());
        receiver.SetPasswordHash(hash.data(), hash.size());
        std::array<uint8_t, kRDPKeyBlockSize> block{};
        RDS_FUZZ_CHECK(sender.GenerateAESEncryptKey(block));
        std::vector<uint8_t> b(block.begin(), block.end());
        RDS_FUZZ_CHECK(receiver.DecryptAESKeyHeader(b.data(), 80));
        uint32_t c = 0, l = 0;
        uint8_t iv[16];
        RDS_FUZZ_CHECK(receiver.DecryptHeaderBlock(b.data(), b.size(), 80, c, l, iv));
        RDS_FUZZ_CHECK(receiver.DecryptAESKeyData(b.data(), b.size(), 112, c, iv));
        RDS_FUZZ_CHECK(receiver.KeyExchangeState() == 2);
        // The key is the one agreed: an envelope sealed here opens on the receiving side.
        const std::vector<uint8_t> probe{'p', 'i', 'n', 'g'};
        std::vector<uint8_t> e = SealedEnvelope(sessionKey, 16, 4, probe);
        RDS_FUZZ_CHECK(receiver.DecryptHeaderBlock(e.data(), e.size(), 0, c, l, iv) && c == 16 && l == 4);
        RDS_FUZZ_CHECK(receiver.DecryptBlock(e.data(), e.size(), 32, c, iv) == 4 && memcmp(e.data() + 32, "ping", 4) == 0);
        reader.SetName("fuzz");
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > kMaxInput) return 0;
    static Session* session = new Session();

    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
    // Never block on a full socket: what does not fit is simply not sent.
    fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_NONBLOCK);
    Input in(data, size);
    for (int frames = 0; frames < kMaxFrames && in.Left() >= 2; ++frames) {
        const uint16_t word = in.U16();
        std::vector<uint8_t> sealed;
        if (word & 0x8000) {
            const std::string bytes = in.Text(word & 0x7FFF);
            Input p(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
            const uint32_t c = p.U32(), l = p.U32();
            sealed = SealedEnvelope(session->sessionKey, c, l, p.Rest());
        } else {
            const std::string piece = in.Text(word);
            sealed.assign(piece.begin(), piece.end());
            if (session->sender.Encrypt(sealed) == 0) break;
        }
        if (!WriteAll(fds[1], sealed)) break;
    }
    close(fds[1]);

    Ivra_RDPCrypto receiver(session->receiver);
    session->reader.Initialize(fds[0], &receiver, &session->keys, nullptr, false, "", "");
    IvraRDPPacket packet;
    for (int i = 0; i <= kMaxFrames && session->reader.ReadPacket(packet); ++i) {
        RDS_FUZZ_CHECK(packet.complete);
        RDS_FUZZ_CHECK(packet.bytes.size() == packet.messageLength);
        RDS_FUZZ_CHECK(packet.messageLength >= kRDSPacketHeaderSize);
        RDS_FUZZ_CHECK(packet.messageLength <= Ivra_RDPTCPReader::kMaxMessageLength);
        IvraRDSPacketHeader header;
        RDS_FUZZ_CHECK(ParsePacketHeader(packet.bytes.data(), packet.bytes.size(), header));
        ParseBodyOf(header.type, header.subtype, packet.bytes.data() + kRDSPacketHeaderSize,
                    packet.bytes.size() - kRDSPacketHeaderSize);
    }
    close(fds[0]);
    return 0;
}
