#include "Subsystems/protocol/Ivra_RDPFrameStats.h"

#include "Subsystems/protocol/Ivra_RDPConnectionHooks.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <mutex>

namespace Ivra::Protocol::RDS {

namespace {
constexpr size_t kOffsetSamples = 8;
constexpr size_t kSendTimes = 4096;
constexpr size_t kLatencies = 60;
// Both values come from the peer: a sample beyond these is no clock reading and is dropped, which also
// keeps every offset and the sum of the sorted ones far inside 64 bits.
constexpr uint64_t kMaxPeerAverageLatencyMs = 3600u * 1000u;
constexpr uint64_t kMaxPeerClockMs = uint64_t(1) << 53;

struct FrameStats {
    std::mutex mutex;
    int64_t clockOffset = 0;
    std::array<int64_t, kOffsetSamples> offsets{};
    size_t offsetIndex = 0;
    std::array<uint64_t, kSendTimes> sendTimes{};
    std::array<int64_t, kLatencies> latencies{};
    size_t latencyIndex = 0;
};

FrameStats& Stats() {
    static FrameStats s;
    return s;
}
}  // namespace

void RecordClockOffsetSample(uint64_t peerAverageLatencyMs, uint64_t peerClockMs) {
    if (peerAverageLatencyMs == 0) return;
    if (peerAverageLatencyMs > kMaxPeerAverageLatencyMs || peerClockMs > kMaxPeerClockMs) return;
    FrameStats& s = Stats();
    const int64_t now = RdpWallClockMs();
    std::lock_guard<std::mutex> lock(s.mutex);
    const int64_t half = int64_t(double(peerAverageLatencyMs) * 0.5);
    s.offsets[s.offsetIndex] = now - half - int64_t(peerClockMs);
    s.offsetIndex = (s.offsetIndex + 1) % kOffsetSamples;
    if (s.offsets.front() == 0 || s.offsets.back() == 0) return;
    std::array<int64_t, kOffsetSamples> sorted = s.offsets;
    std::sort(sorted.begin(), sorted.end());
    int64_t sum = 0;
    for (size_t i = 1; i + 1 < kOffsetSamples; ++i) sum += sorted[i];
    const int64_t m = int64_t(double(sum) / double(kOffsetSamples - 2));
    const int64_t e = (sorted[4] + m) / 2;
    if (std::llabs(e - s.clockOffset) > 5) s.clockOffset = e;
}

void RecordFrameSendTime(uint32_t frameNumber, uint64_t captureTimeMs) {
    FrameStats& s = Stats();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.clockOffset == 0) return;
    s.sendTimes[frameNumber % kSendTimes] = captureTimeMs;
}

void RecordFrameLatency(uint32_t frameNumber) {
    FrameStats& s = Stats();
    const int64_t now = RdpWallClockMs();
    std::lock_guard<std::mutex> lock(s.mutex);
    const uint64_t sent = s.sendTimes[frameNumber % kSendTimes];
    if (s.clockOffset == 0 || sent == 0) return;
    s.latencies[s.latencyIndex] = now - s.clockOffset - int64_t(sent);
    s.latencyIndex = (s.latencyIndex + 1) % kLatencies;
}

void GetFrameLatencyStats(int64_t& average, int64_t& median) {
    average = 0;
    median = 0;
    FrameStats& s = Stats();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.clockOffset == 0 || s.latencies.front() == 0 || s.latencies.back() == 0) return;
    std::array<int64_t, kLatencies> sorted = s.latencies;
    int64_t sum = 0;
    for (int64_t v : sorted) sum += v;
    average = int64_t(std::llround(double(sum) / double(kLatencies)));
    std::sort(sorted.begin(), sorted.end());
    median = sorted[30];
}

int64_t GetClockOffsetForTest() {
    FrameStats& s = Stats();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.clockOffset;
}

void ResetFrameStatsForTest() {
    FrameStats& s = Stats();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.clockOffset = 0;
    s.offsets.fill(0);
    s.offsetIndex = 0;
    s.sendTimes.fill(0);
    s.latencies.fill(0);
    s.latencyIndex = 0;
}

}  // namespace Ivra::Protocol::RDS
