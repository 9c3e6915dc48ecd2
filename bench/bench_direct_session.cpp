// The direct-mode session:
//  1. frames/s of 256 KB packets through IvraDirect::sendFrame on a keyed link (wrapped in place, sent in
//     one write under the send mutex) to a loopback TCP reader, against a plain send loop of the same
//     bytes on the same kind of connection, measured in the same run (goal: within 2x); and the wrap alone
//     (AES-128-CBC through EVP), which bounds the ratio from below: a frame cannot go out faster than the
//     cipher plus the plain send;
//  2. the CPU time of one idle session (keep-alives, system information, waiting threads) over 3 s, as a
//     share of one core (goal: under 1 %);
//  3. the latency from a device's touch packet (wrapped) to the touch injector's output, p50 and p99.
#include "Subsystems/sessions/direct/IvraDirect.h"
#include "Subsystems/sessions/direct/IvraInstance.h"
#include "Subsystems/sessions/direct/IvraManager.h"
#include "Subsystems/sessions/direct/tests/direct_doubles.h"
#include "companion_device.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
const uint8_t kKey[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};

// A connected loopback TCP pair.
bool tcpPair(int& a, int& b) {
    const int l = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(l, reinterpret_cast<sockaddr*>(&addr), sizeof addr) || listen(l, 1) ||
        getsockname(l, reinterpret_cast<sockaddr*>(&addr), &len))
        return false;
    a = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(a, reinterpret_cast<sockaddr*>(&addr), sizeof addr)) return false;
    b = accept(l, nullptr, nullptr);
    close(l);
    const int one = 1;
    setsockopt(a, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return b >= 0;
}

double cpuSeconds() {
    rusage u;
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

class TimingSink final : public IvraDirectTest::NullSink {
public:
    bool sendTouchInput(uint32_t count, const Ivra::Input::POINTER_TOUCH_INFO* c) override {
        std::lock_guard<std::mutex> l(m);
        for (uint32_t i = 0; i < count; ++i)
            if (c[i].pointerFlags & Platform::input::kPointerFlagDown) {
                last = Clock::now();
                ++downs;
            }
        cv.notify_all();
        return true;
    }
    std::mutex m;
    std::condition_variable cv;
    Clock::time_point last;
    uint64_t downs = 0;
};

// Reads and discards everything until the peer closes.
std::thread drain(int fd, std::atomic<uint64_t>& bytes) {
    return std::thread([fd, &bytes] {
        std::vector<uint8_t> b(1 << 16);
        for (;;) {
            const ssize_t n = recv(fd, b.data(), b.size(), 0);
            if (n <= 0) return;
            bytes += uint64_t(n);
        }
    });
}

std::vector<uint8_t> touchPacket(double x, double y, uint32_t type) {
    std::vector<uint8_t> r(72, 0);
    auto put = [&](size_t at, double d) {
        uint64_t v;
        std::memcpy(&v, &d, 8);
        for (int i = 0; i < 8; ++i) r[at + i] = uint8_t(v >> (8 * i));
    };
    put(8, x);
    put(16, y);
    put(24, -1.0);
    std::vector<uint8_t> p = IvraTestPeers::CompanionDevice::header(1, type, 0, 72);
    p.insert(p.end(), r.begin(), r.end());
    std::array<uint8_t, 16> key;
    std::memcpy(key.data(), kKey, 16);
    return IvraTestPeers::CompanionDevice::wrap(key, p);
}

}  // namespace

int main() {
    static TimingSink sink;
    static IvraDirectTest::NoticesDouble notices;
    static IvraInstanceServices s;
    s.createDisplay = [](IvraInstance*) -> IvraSessionDisplay* { return new IvraDirectTest::FixedDisplay; };
    s.notices = &notices;
    s.inputSink = &sink;
    s.destroyPauseMs = s.socketsClosedPauseMs = s.linkDestructPauseMs = 0;

    int host = -1, device = -1;
    if (!tcpPair(host, device)) {
        std::puts("cannot make a loopback pair");
        return 1;
    }
    IvraManager::setWiredSocket(host);
    IvraManager::setCurrentSocket(host);
    auto* instance = new IvraInstance(s, host, kKey);
    std::atomic<uint64_t> received{0};

    // 2. Idle CPU first, with the device reading only.
    std::thread reader = drain(device, received);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const double cpu0 = cpuSeconds();
    const auto w0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const double idleShare = (cpuSeconds() - cpu0) / std::chrono::duration<double>(Clock::now() - w0).count();

    // 1. Frames through the link.
    const size_t payload = 256 * 1024;
    std::vector<uint8_t> frame(16 + payload + IvraDirectPacket::kEnvelopeRoom);
    const int frames = 2000;
    const uint64_t before = received.load();
    auto t0 = Clock::now();
    for (int i = 0; i < frames; ++i) {
        IvraDirectPacket::writeHeader(frame.data(), 1, IvraDisplayDataTypeVideoFrame, uint32_t(i), uint32_t(payload));
        if (instance->link()->sendFrame(frame.data(), int32_t(16 + payload)) <= 0) {
            std::puts("sendFrame failed");
            return 1;
        }
    }
    const size_t wrapped = IvraDirectPacket::envelopeLength(16 + payload);  // fits the frame buffer
    while (received.load() - before < uint64_t(frames) * wrapped) std::this_thread::yield();
    const double linkFps = frames / std::chrono::duration<double>(Clock::now() - t0).count();

    // The wrap alone, on the same buffer (its bytes are ciphertext by now, which the cipher does not mind).
    const auto a0 = Clock::now();
    for (int i = 0; i < frames; ++i) {
        uint8_t prefix[IvraDirectPacket::kEnvelopePrefix];
        IvraDirectPacket::writeHeader(frame.data(), 1, IvraDisplayDataTypeVideoFrame, uint32_t(i), uint32_t(payload));
        if (!IvraDirectPacket::encryptInPlace(kKey, frame.data(), frame.size(), 16 + payload, 0, prefix)) {
            std::puts("wrap failed");
            return 1;
        }
    }
    const double wrapFps = frames / std::chrono::duration<double>(Clock::now() - a0).count();

    int plainA = -1, plainB = -1;
    tcpPair(plainA, plainB);
    std::atomic<uint64_t> plainReceived{0};
    std::thread plainReader = drain(plainB, plainReceived);
    // The plain loop whole and in the link's 4096-byte pieces (what the cipher adds shows as the rest).
    auto plainLoop = [&](size_t piece, uint64_t already) {
        const auto start = Clock::now();
        for (int i = 0; i < frames; ++i) {
            size_t done = 0;
            while (done < wrapped) {
                const ssize_t n = send(plainA, frame.data() + done, std::min(piece, wrapped - done), MSG_NOSIGNAL);
                if (n <= 0) return -1.0;
                done += size_t(n);
            }
        }
        while (plainReceived.load() - already < uint64_t(frames) * wrapped) std::this_thread::yield();
        return frames / std::chrono::duration<double>(Clock::now() - start).count();
    };
    const double plainFps = plainLoop(wrapped, 0);
    const double piecesFps = plainLoop(4096, plainReceived.load());
    shutdown(plainA, SHUT_RDWR);
    plainReader.join();
    close(plainA);
    close(plainB);

    // 3. Touch latency: down and up pairs, each down timed to its injection.
    std::vector<double> latencies;
    for (int i = 0; i < 300; ++i) {
        const auto down = touchPacket(100 + i, 200, 135), up = touchPacket(100 + i, 200, 134);
        uint64_t seen;
        {
            std::lock_guard<std::mutex> l(sink.m);
            seen = sink.downs;
        }
        const auto start = Clock::now();
        if (send(device, down.data(), down.size(), MSG_NOSIGNAL) != ssize_t(down.size())) break;
        std::unique_lock<std::mutex> l(sink.m);
        if (!sink.cv.wait_for(l, std::chrono::seconds(2), [&] { return sink.downs > seen; })) break;
        latencies.push_back(std::chrono::duration<double, std::milli>(sink.last - start).count());
        l.unlock();
        send(device, up.data(), up.size(), MSG_NOSIGNAL);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::sort(latencies.begin(), latencies.end());
    auto pct = [&](double p) { return latencies.empty() ? -1.0 : latencies[size_t(p * (latencies.size() - 1))]; };

    IvraManager::cleanupSockets();
    delete instance;
    shutdown(device, SHUT_RDWR);
    reader.join();
    close(device);

    std::printf("sendFrame 256 KB keyed: %.0f frames/s; plain send loop of the same bytes: %.0f frames/s; ratio %.2f (goal <= 2)\n",
                linkFps, plainFps, plainFps / linkFps);
    std::printf("AES-128-CBC wrap alone (EVP; the CPU has %s AES instructions): %.0f frames/s (%.0f MB/s); floor of the ratio "
                "for wrap then send: %.2f\n",
                __builtin_cpu_supports("aes") ? "the" : "no", wrapFps, wrapFps * double(wrapped) / 1e6,
                plainFps / wrapFps + 1);
    std::printf("plain send loop in 4096-byte pieces: %.0f frames/s; sendFrame against it: ratio %.2f\n", piecesFps,
                piecesFps / linkFps);
    std::printf("idle session CPU: %.3f %% of one core (goal < 1 %%)\n", idleShare * 100);
    std::printf("touch to injector: p50 %.3f ms, p99 %.3f ms over %zu touches\n", pct(0.5), pct(0.99), latencies.size());
    return 0;
}
