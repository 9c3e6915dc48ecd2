// The viewer's frame-latency statistics: the offset between the local wall clock and the host's (from the
// host's timing requests), the host's capture time of each received frame, and the latencies of the last
// 60 presented frames, under one mutex. The process keeps one record that every viewer connection and the
// decoder share; the caller gives the local wall-clock time where the record needs it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace Ivra::Protocol::RDS {

class Ivra_RDPFrameStats {
public:
    // One offset sample from a timing request: the peer's average round trip and the peer's clock (ms),
    // taken at the local wall-clock time nowMs. Nothing when the average is 0, above an hour, or the clock
    // is beyond 2^53 ms (no real clock reads so).
    void RecordClockOffsetSample(uint64_t peerAverageLatencyMs, uint64_t peerClockMs, int64_t nowMs);
    // The host's capture time of frame n; kept only while the clock offset is known.
    void RecordFrameSendTime(uint32_t frameNumber, uint64_t captureTimeMs);
    // Frame n was presented (or dropped) at nowMs: its latency joins the ring of 60.
    void RecordFrameLatency(uint32_t frameNumber, int64_t nowMs);
    // Average (rounded) and median of the last 60 latencies; both 0 until the ring is full and the offset known.
    void GetFrameLatencyStats(int64_t& average, int64_t& median);

    // The process's record.
    static Ivra_RDPFrameStats& Process();

private:
    friend struct RDPFrameStatsTestAccess;
    static constexpr size_t kOffsetSamples = 8;
    static constexpr size_t kSendTimes = 4096;
    static constexpr size_t kLatencies = 60;

    int64_t ClockOffset();
    void Reset();

    std::mutex m_mutex;
    int64_t m_clockOffset = 0;
    std::array<int64_t, kOffsetSamples> m_offsets{};
    size_t m_offsetIndex = 0;
    std::array<uint64_t, kSendTimes> m_sendTimes{};
    std::array<int64_t, kLatencies> m_latencies{};
    size_t m_latencyIndex = 0;
};

// Frame n was presented (or dropped) now, by the system's wall clock: the process's record takes it.
void RecordFrameLatency(uint32_t frameNumber);

}  // namespace Ivra::Protocol::RDS
