// The viewer's frame-latency statistics, shared by every connection of the process under one mutex:
// the offset between the local wall clock and the host's (from the host's timing requests), the host's
// capture time of each received frame, and the latencies of the last 60 presented frames.
#pragma once

#include <cstdint>

namespace Ivra::Protocol::RDS {

// One offset sample from a timing request: the peer's average round trip and the peer's clock (ms).
// Nothing when the average is 0, above an hour, or the clock is beyond 2^53 ms (no real clock reads so).
void RecordClockOffsetSample(uint64_t peerAverageLatencyMs, uint64_t peerClockMs);
// The host's capture time of frame n; kept only while the clock offset is known.
void RecordFrameSendTime(uint32_t frameNumber, uint64_t captureTimeMs);
// Frame n was presented (or dropped): its latency joins the ring of 60.
void RecordFrameLatency(uint32_t frameNumber);
// Average (rounded) and median of the last 60 latencies; both 0 until the ring is full and the offset known.
void GetFrameLatencyStats(int64_t& average, int64_t& median);

int64_t GetClockOffsetForTest();
void ResetFrameStatsForTest();

}  // namespace Ivra::Protocol::RDS
