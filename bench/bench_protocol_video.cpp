// Encrypted video of 100 KB frames from a host to a viewer on loopback (both real roles), against a raw
// loopback send of the same bytes: throughput, and the latency from SendVideoData to the viewer's
// delivery (median and 99th percentile, in microseconds, as counters).
#include "Subsystems/protocol/Ivra_RDPEncryptionSettings.h"
#include "Subsystems/protocol/tests/roles_support.h"
#include "Subsystems/protocol/tests/test_support.h"
#include "Subsystems/protocol/tests/encryption_settings_test_access.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <netinet/tcp.h>
#include <thread>

using namespace Ivra::Protocol::RDS;

namespace {

constexpr size_t kFrameBytes = 100 * 1024;

using Clock = std::chrono::steady_clock;

void Percentiles(benchmark::State& state, std::vector<double>& us) {
    if (us.empty()) return;
    std::sort(us.begin(), us.end());
    state.counters["median_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

// The viewer's delegate counts the frames it is handed and keeps none (the recording delegate of the
// tests copies each frame and looks through all its records on every wake, which this run would measure
// instead of the connection).
class FrameCountingDelegate : public rds_test::RoleDelegate {
public:
    int handleDisplayFramePacket(uint32_t, uint32_t, uint32_t, const uint8_t*, size_t, uint32_t) override {
        {
            std::lock_guard<std::mutex> l(m_framesLock);
            ++m_frames;
        }
        m_frameArrived.notify_one();
        return 0;
    }
    bool WaitForFrames(int n) {
        std::unique_lock<std::mutex> l(m_framesLock);
        return m_frameArrived.wait_for(l, std::chrono::seconds(10), [&] { return m_frames >= n; });
    }

private:
    std::mutex m_framesLock;
    std::condition_variable m_frameArrived;
    int m_frames = 0;
};

void BM_EncryptedVideo100KB(benchmark::State& state) {
    rds_test::TempRoot root;
    RDPEncryptionSettingsTestAccess::ResetProcessState();
    rds_test::FakePKI pki;
    rds_test::RoleDelegate hostDelegate;
    FrameCountingDelegate viewerDelegate;
    hostDelegate.publicToken = "bench-token";
    rds_test::LoopbackPair pair;
    rds_test::TestHost host;
    rds_test::TestViewer viewer;
    host.Init(false, &pki, &hostDelegate);
    viewer.Init(1, false, 0, "bench-token", &pki, &viewerDelegate);
    viewer.StartConnection(pair.viewer, nullptr, false);
    host.StartConnection(pair.host, &pair.viewerAddress, false);
    if (!hostDelegate.WaitFor("StreamStarted")) {
        state.SkipWithError("stream did not start");
        return;
    }
    std::vector<uint8_t> frame(kFrameBytes, 0x3C);
    std::vector<double> latencies, sends;
    int delivered = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        host.SendVideoData(frame.data(), frame.size(), 1, 0, 1280, 720);
        sends.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        if (!viewerDelegate.WaitForFrames(++delivered)) {
            state.SkipWithError("frame not delivered");
            break;
        }
        latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kFrameBytes));
    Percentiles(state, latencies);
    // The host's part: SendVideoData returns once the frame's envelopes are all written.
    if (!sends.empty()) {
        std::sort(sends.begin(), sends.end());
        state.counters["send_median_us"] = sends[sends.size() / 2];
    }
    viewer.CloseConnection();
    hostDelegate.WaitFor("ConnectionEnded");
    viewerDelegate.WaitFor("ConnectionEnded");
}
BENCHMARK(BM_EncryptedVideo100KB)->UseRealTime()->MinTime(2.0);

// The same bytes as one raw loopback send, received whole by a reader thread.
void BM_RawLoopback100KB(benchmark::State& state) {
    rds_test::LoopbackPair pair;
    const int one = 1;
    setsockopt(pair.host, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    std::vector<uint8_t> frame(kFrameBytes, 0x3C);
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> received{0};
    std::thread reader([&] {
        std::vector<uint8_t> buffer(65536);
        while (!stop) {
            const ssize_t n = recv(pair.viewer, buffer.data(), buffer.size(), 0);
            if (n <= 0) break;
            received += uint64_t(n);
        }
    });
    std::vector<double> latencies;
    uint64_t expected = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        size_t sent = 0;
        while (sent < frame.size()) {
            const ssize_t n = send(pair.host, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += size_t(n);
        }
        expected += frame.size();
        while (received < expected) std::this_thread::yield();
        latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kFrameBytes));
    Percentiles(state, latencies);
    stop = true;
    shutdown(pair.host, SHUT_RDWR);
    close(pair.host);
    reader.join();
    close(pair.viewer);
}
BENCHMARK(BM_RawLoopback100KB)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
