// Direct mode:
//  1. wrap + unwrap of 256 KB packets in the type-164 envelope on one core, in MB/s, against
//     `openssl speed -evp aes-128-cbc -bytes 262144` (one process, one core) measured in the same run;
//  2. the wired handshake against the simulated companion device on loopback (RSA-2048), without the
//     protocol's three 100 ms pauses, against three plain loopback round trips of the same sizes.
#include "Subsystems/sessions/direct/IvraDirectPacket.h"
#include "Subsystems/sessions/direct/IvraManager.h"
#include "Subsystems/sessions/direct/tests/direct_doubles.h"
#include "companion_device.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double envelopeMBps(size_t packet, double minSeconds) {
    const uint8_t key[16] = {7, 1, 7, 1, 7, 1, 7, 1, 7, 1, 7, 1, 7, 1, 7, 1};
    std::vector<uint8_t> buffer(packet + IvraDirectPacket::kEnvelopeRoom);
    for (size_t i = 0; i < packet; ++i) buffer[i] = uint8_t(i);
    IvraDirectPacket::writeHeader(buffer.data(), 1, 200, 0, uint32_t(packet - 16));
    size_t done = 0;
    const auto start = Clock::now();
    while (seconds(Clock::now() - start) < minSeconds) {
        for (int i = 0; i < 16; ++i) {
            size_t length = packet;
            if (!IvraDirectPacket::encrypt(key, buffer.data(), buffer.size(), length, 0)) std::abort();
            IvraDirectHeader header;
            IvraDirectPacket::readHeader(buffer.data(), header);
            if (!IvraDirectPacket::decryptWithKey(key, header, buffer.data() + 16)) std::abort();
            // The inner payload is back at offset 16: with its header the packet is whole again.
            IvraDirectPacket::writeHeader(buffer.data(), header);
            done += packet;
        }
    }
    return double(done) / 1e6 / seconds(Clock::now() - start);
}

// openssl speed's figure for 262144-byte blocks, in MB/s; negative when it cannot be run.
double opensslMBps() {
    FILE* p = popen("openssl speed -evp aes-128-cbc -bytes 262144 -seconds 3 2>/dev/null", "r");
    if (!p) return -1;
    char line[512];
    double kbps = -1;
    while (fgets(line, sizeof line, p)) {
        if (std::strncmp(line, "AES-128-CBC", 11) == 0 || std::strncmp(line, "aes-128-cbc", 11) == 0) {
            double value = 0;
            if (std::sscanf(line + 11, "%lfk", &value) == 1) kbps = value;
        }
    }
    pclose(p);
    return kbps < 0 ? -1 : kbps * 1000.0 / 1e6;
}

double handshakeMs(int rounds) {
    static IvraDirectTest::NoWaitClock clock;
    IvraDirectTest::QuietListener quiet;
    quiet.services.clock = &clock;
    quiet.start();
    IvraTestPeers::CompanionDevice device;
    double total = 0;
    for (int i = 0; i < rounds; ++i) {
        const int socket = device.connectPair();
        IvraManager::setWiredSocket(socket);
        uint8_t key[16];
        const auto start = Clock::now();
        if (!IvraManager::wiredHandShake(key)) std::abort();
        total += seconds(Clock::now() - start);
        IvraManager::cleanupWiredSockets();
    }
    return total * 1000.0 / rounds;
}

// Three request/answer round trips with the handshake's sizes (32/216, 32/467, 272/80) on a loopback pair.
double rawRoundTripsMs(int rounds) {
    const size_t sizes[3][2] = {{32, 216}, {32, 467}, {272, 80}};
    double total = 0;
    for (int i = 0; i < rounds; ++i) {
        int pair[2];
        socketpair(AF_UNIX, SOCK_STREAM, 0, pair);
        std::thread peer([&] {
            std::vector<uint8_t> b(1024);
            for (const auto& s : sizes) {
                size_t got = 0;
                while (got < s[0]) got += size_t(recv(pair[1], b.data(), s[0] - got, 0));
                send(pair[1], b.data(), s[1], 0);
            }
        });
        std::vector<uint8_t> b(1024);
        const auto start = Clock::now();
        for (const auto& s : sizes) {
            send(pair[0], b.data(), s[0], 0);
            size_t got = 0;
            while (got < s[1]) got += size_t(recv(pair[0], b.data(), s[1] - got, 0));
        }
        total += seconds(Clock::now() - start);
        peer.join();
        close(pair[0]);
        close(pair[1]);
    }
    return total * 1000.0 / rounds;
}

}  // namespace

int main() {
    const double ours = envelopeMBps(262144, 3.0);
    const double peer = opensslMBps();
    std::printf("envelope wrap+unwrap 256 KB: %.0f MB/s\n", ours);
    if (peer > 0) {
        std::printf("openssl speed -evp aes-128-cbc (256 KB, encrypt only): %.0f MB/s\n", peer);
        std::printf("ratio wrap+unwrap / openssl encrypt: %.2f (goal >= 0.70)\n", ours / peer);
    } else {
        std::printf("openssl speed could not be run; no ratio\n");
    }
    const double hs = handshakeMs(20);
    const double raw = rawRoundTripsMs(200);
    std::printf("wired handshake on loopback (RSA-2048, pauses left out): %.2f ms; with the three 100 ms pauses: %.0f ms\n",
                hs, hs + 300.0);
    std::printf("three plain loopback round trips of the same sizes: %.3f ms; ratio handshake / round trips: %.1f\n",
                raw, hs / raw);
    return 0;
}
