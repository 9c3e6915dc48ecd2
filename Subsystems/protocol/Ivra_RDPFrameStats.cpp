#include "Subsystems/protocol/Ivra_RDPFrameStats.h"

#include "Subsystems/utility/Ivra_Time.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace Ivra::Protocol::RDS {

namespace {
// Both values come from the peer: a sample beyond these is no clock reading and is dropped, which also
// keeps every offset and the sum of the sorted ones far inside 64 bits.
constexpr uint64_t kMaxPeerAverageLatencyMs = 3600u * 1000u;
constexpr uint64_t kMaxPeerClockMs = uint64_t(1) << 53;
}  // namespace

Ivra_RDPFrameStats& Ivra_RDPFrameStats::Process() {
    static Ivra_RDPFrameStats s;
    return s;
}

void Ivra_RDPFrameStats::RecordClockOffsetSample(uint64_t peerAverageLatencyMs, uint64_t peerClockMs,
                                                 int64_t nowMs) {
    if (peerAverageLatencyMs == 0) return;
    if (peerAverageLatencyMs > kMaxPeerAverageLatencyMs || peerClockMs > kMaxPeerClockMs) return;
    std::lock_guard<std::mutex> lock(m_mutex);
    const int64_t half = int64_t(double(peerAverageLatencyMs) * 0.5);
    m_offsets[m_offsetIndex] = nowMs - half - int64_t(peerClockMs);
    m_offsetIndex = (m_offsetIndex + 1) % kOffsetSamples;
    if (m_offsets.front() == 0 || m_offsets.back() == 0) return;
    std::array<int64_t, kOffsetSamples> sorted = m_offsets;
    std::sort(sorted.begin(), sorted.end());
    int64_t sum = 0;
    for (size_t i = 1; i + 1 < kOffsetSamples; ++i) sum += sorted[i];
    const int64_t m = int64_t(double(sum) / double(kOffsetSamples - 2));
    const int64_t e = (sorted[4] + m) / 2;
    if (std::llabs(e - m_clockOffset) > 5) m_clockOffset = e;
}

void Ivra_RDPFrameStats::RecordFrameSendTime(uint32_t frameNumber, uint64_t captureTimeMs) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_clockOffset == 0) return;
    m_sendTimes[frameNumber % kSendTimes] = captureTimeMs;
}

void Ivra_RDPFrameStats::RecordFrameLatency(uint32_t frameNumber, int64_t nowMs) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const uint64_t sent = m_sendTimes[frameNumber % kSendTimes];
    if (m_clockOffset == 0 || sent == 0) return;
    m_latencies[m_latencyIndex] = nowMs - m_clockOffset - int64_t(sent);
    m_latencyIndex = (m_latencyIndex + 1) % kLatencies;
}

void Ivra_RDPFrameStats::GetFrameLatencyStats(int64_t& average, int64_t& median) {
    average = 0;
    median = 0;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_clockOffset == 0 || m_latencies.front() == 0 || m_latencies.back() == 0) return;
    std::array<int64_t, kLatencies> sorted = m_latencies;
    int64_t sum = 0;
    for (int64_t v : sorted) sum += v;
    average = int64_t(std::llround(double(sum) / double(kLatencies)));
    std::sort(sorted.begin(), sorted.end());
    median = sorted[30];
}

int64_t Ivra_RDPFrameStats::ClockOffset() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_clockOffset;
}

void Ivra_RDPFrameStats::Reset() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_clockOffset = 0;
    m_offsets.fill(0);
    m_offsetIndex = 0;
    m_sendTimes.fill(0);
    m_latencies.fill(0);
    m_latencyIndex = 0;
}

void RecordFrameLatency(uint32_t frameNumber) {
    Ivra_RDPFrameStats::Process().RecordFrameLatency(frameNumber, GetSystemTimeMs());
}

}  // namespace Ivra::Protocol::RDS
