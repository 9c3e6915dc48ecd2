// libFuzzer target for everything that reads peer bytes: every body parser over the input, and the packet
// reader over frames cut from the input (each frame's plaintext is encrypted under a session key agreed
// once, so the fuzzer reaches the frame and reassembly checks behind the envelope).
//
// Input: a sequence of chunks, each a big-endian u16 length and that many bytes of frame plaintext.
#include "Subsystems/protocol/Ivra_RDPCrypto.h"
#include "Subsystems/protocol/Ivra_RDPPublicKeyCrypto.h"
#include "Subsystems/protocol/Ivra_RDPTCPReader.h"
#include "Subsystems/protocol/Ivra_RDSProtocol.h"

#include <sys/socket.h>
#include <unistd.h>

using namespace Ivra::Protocol::RDS;

namespace {

struct Peers {
    Ivra_RDPCrypto sender, receiver;
    Ivra_RDPPublicKeyCrypto keys;
    Ivra_RDPTCPReader reader;
    Peers() {
        const std::vector<uint8_t> hash(32, 0x42);
        sender.SetPasswordHash(hash.data(), hash.size());
        receiver.SetPasswordHash(hash.data(), hash.size());
        std::array<uint8_t, kRDPKeyBlockSize> block{};
        sender.GenerateAESEncryptKey(block);
        std::vector<uint8_t> b(block.begin(), block.end());
        receiver.DecryptAESKeyHeader(b.data(), b.size());
        uint32_t c = 0, l = 0;
        uint8_t iv[16];
        receiver.DecryptHeaderBlock(b.data(), b.size(), 80, c, l, iv);
        receiver.DecryptAESKeyData(b.data() + 112, b.size() - 112, 0, c, iv);
        reader.SetName("fuzz");
    }
};

void Parsers(const uint8_t* d, size_t n) {
    IvraRDSPacketHeader h;
    IvraRDSFrameBlock f;
    RDSPrefix p;
    IvraRDSAudioStartRequest a1;
    IvraRDSAudioStartReply a2;
    IvraRDSAudioDataHead a3;
    IvraRDSAccessCode c1;
    IvraRDSAccessCodeV2 c2;
    IvraRDSWords<2> w2;
    IvraRDSWords<3> w3;
    IvraRDSWords<4> w4;
    IvraRDSWords<5> w5;
    IvraRDSWords<6> w6;
    IvraRDSWords<7> w7;
    IvraRDSCursorLocation cl;
    IvraRDSTokenRequest tr;
    IvraRDSTokenSuccess ts;
    ParsePacketHeader(d, n, h);
    ParseFrameBlock(d, n, f);
    CopyPrefixBlock(d, n, p);
    ParseAudioStartRequest(d, n, a1);
    ParseAudioStartReply(d, n, a2);
    ParseAudioDataHead(d, n, a3);
    ParseAccessCode(d, n, c1);
    ParseAccessCodeV2(d, n, c2);
    ParseTwoWords(d, n, w2);
    ParseThreeWords(d, n, w3);
    ParseFourWords(d, n, w4);
    ParseFiveWords(d, n, w5);
    ParseSixWords(d, n, w6);
    ParseSevenWords(d, n, w7);
    ParseCursorLocation(d, n, cl);
    ParseTokenRequest(d, n, tr);
    ParseTokenSuccess(d, n, ts);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65536) return 0;
    Parsers(data, size);

    static Peers* peers = new Peers();
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
    size_t at = 0;
    for (int frames = 0; frames < 64 && at + 2 <= size; ++frames) {
        const size_t n = std::min<size_t>((size_t(data[at]) << 8) | data[at + 1], size - at - 2);
        std::vector<uint8_t> plain(data + at + 2, data + at + 2 + n);
        at += 2 + n;
        peers->sender.Encrypt(plain);
        if (send(fds[1], plain.data(), plain.size(), MSG_NOSIGNAL) != ssize_t(plain.size())) break;
    }
    close(fds[1]);
    Ivra_RDPCrypto receiver(peers->receiver);
    peers->reader.Initialize(fds[0], &receiver, &peers->keys, nullptr, false, "", "");
    IvraRDPPacket packet;
    for (int i = 0; i < 70 && peers->reader.ReadPacket(packet); ++i) {
        if (packet.bytes.size() != packet.messageLength) __builtin_trap();
        if (packet.bytes.size() >= kRDSPacketHeaderSize) Parsers(packet.bytes.data() + 32, packet.bytes.size() - 32);
    }
    close(fds[0]);
    return 0;
}
