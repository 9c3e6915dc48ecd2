// Envelope throughput on 4128-byte blocks (a 4096-byte frame payload with its prefix and frame block) and
// reader throughput for 100 KB messages over a socket pair. bench/compare_protocol_openssl.sh sets them against
// `openssl speed -evp aes-256-cbc` on the same machine.
#include "Subsystems/protocol/Ivra_RDPCrypto.h"
#include "Subsystems/protocol/Ivra_RDPPublicKeyCrypto.h"
#include "Subsystems/protocol/Ivra_RDPTCPReader.h"
#include "Subsystems/protocol/Ivra_RDSBytes.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <sys/socket.h>
#include <string>
#include <thread>
#include <unistd.h>

using namespace Ivra::Protocol::RDS;

namespace {

// A sender and a receiver that have exchanged keys.
struct Pair {
    Ivra_RDPCrypto sender, receiver;
    Pair() {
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
    }
};

void BM_EnvelopeEncrypt4128(benchmark::State& state) {
    Pair pair;
    std::vector<uint8_t> block;
    for (auto _ : state) {
        block.assign(4128, 0x5A);
        benchmark::DoNotOptimize(pair.sender.Encrypt(block));
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * 4128);
}
BENCHMARK(BM_EnvelopeEncrypt4128);

// As the host's video sends them: the 32 bytes of blocks and 4096 frame bytes sealed from where they lie
// into a buffer kept across envelopes.
void BM_EnvelopeEncryptPieces4128(benchmark::State& state) {
    Pair pair;
    std::vector<uint8_t> frame(100 * 1024, 0x5A), blocks(32, 0);
    std::vector<uint8_t> out(RDPEnvelopeLength(4128));
    size_t at = 0;
    for (auto _ : state) {
        const Ivra_RDPPlainPiece pieces[2] = {{blocks.data(), blocks.size()}, {frame.data() + at, 4096}};
        at = (at + 4096) % (frame.size() - 4096);
        benchmark::DoNotOptimize(pair.sender.EncryptPieces(pieces, 2, out.data(), out.size()));
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * 4128);
}
BENCHMARK(BM_EnvelopeEncryptPieces4128);

void BM_EnvelopeDecrypt4128(benchmark::State& state) {
    Pair pair;
    std::vector<uint8_t> sealed(4128, 0x5A);
    pair.sender.Encrypt(sealed);
    std::vector<uint8_t> work;
    for (auto _ : state) {
        work = sealed;
        uint32_t c = 0, l = 0;
        uint8_t iv[16];
        pair.receiver.DecryptHeaderBlock(work.data(), work.size(), 0, c, l, iv);
        benchmark::DoNotOptimize(pair.receiver.DecryptBlock(work.data(), work.size(), 32, c, iv));
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * 4128);
}
BENCHMARK(BM_EnvelopeDecrypt4128);

// 100 KB messages in frames of 4096 payload bytes, written by a thread, read and reassembled.
void BM_Reader100KB(benchmark::State& state) {
    constexpr uint32_t kMessage = 100 * 1024;
    Pair pair;
    // Each message has a number of its own (the reader refuses a number it has seen): the writer seals the
    // next one while the reader takes the last.
    auto message = [&pair](uint32_t number) {
        std::vector<uint8_t> wire;
        for (uint32_t at = 0; at < kMessage; at += 4096) {
            const uint32_t p = std::min<uint32_t>(4096, kMessage - at);
            std::vector<uint8_t> f(32 + p, 0x33);
            std::fill(f.begin(), f.begin() + 16, 0);  // the prefix is zero in every frame
            PutBE32(f.data() + 16, p);
            PutBE32(f.data() + 20, kMessage);
            PutBE32(f.data() + 24, number);
            PutBE32(f.data() + 28, 0);
            pair.sender.Encrypt(f);
            wire.insert(wire.end(), f.begin(), f.end());
        }
        return wire;
    };
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
        state.SkipWithError("socketpair");
        return;
    }
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (uint32_t number = 9; !stop; ++number) {
            const std::vector<uint8_t> wire = message(number);
            size_t done = 0;
            while (done < wire.size() && !stop) {
                const ssize_t n = send(fds[1], wire.data() + done, wire.size() - done, MSG_NOSIGNAL);
                if (n <= 0) return;
                done += size_t(n);
            }
        }
    });
    Ivra_RDPPublicKeyCrypto keys;
    Ivra_RDPTCPReader reader;
    reader.SetName("bench");
    reader.Initialize(fds[0], &pair.receiver, &keys, nullptr, false, "", "");
    reader.SetReadTimeoutMs(0);
    IvraRDPPacket packet;
    for (auto _ : state) {
        if (!reader.ReadPacket(packet) || packet.messageLength != kMessage) {
            static std::string why;
            why = "read failed after " + std::to_string(state.iterations()) + " messages (length " +
                  std::to_string(packet.messageLength) + ")";
            state.SkipWithError(why.c_str());
            break;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kMessage);
    stop = true;
    shutdown(fds[0], SHUT_RDWR);
    writer.join();
    close(fds[0]);
    close(fds[1]);
}
BENCHMARK(BM_Reader100KB)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
