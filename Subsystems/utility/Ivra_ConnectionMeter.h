// The counters of one remote-desktop session for its state reports: bytes and blocks each way, start
// and stop times, and the round-trip delay with its deviation.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

namespace Ivra::Utility {

class Ivra_ConnectionMeter {
public:
    Ivra_ConnectionMeter() = default;
    virtual ~Ivra_ConnectionMeter() = default;

    // Zeroes everything, then records the start time (monotonic ms and seconds since 1970).
    void Start();
    void Stop();

    void AddReceiveCount(uint64_t count) { m_receiveCount.fetch_add(count, std::memory_order_relaxed); }
    void AddSendCount(uint64_t count) { m_sendCount.fetch_add(count, std::memory_order_relaxed); }
    void AddBytesReceived(uint64_t bytes) { m_bytesReceived.fetch_add(bytes, std::memory_order_relaxed); }
    void AddBytesSent(uint64_t bytes) { m_bytesSent.fetch_add(bytes, std::memory_order_relaxed); }
    // One round-trip sample: becomes the reported delay and enters the deviation.
    void AddRoundTripSample(int32_t milliseconds);

    uint64_t GetReceiveCount() const { return m_receiveCount.load(std::memory_order_relaxed); }
    uint64_t GetSendCount() const { return m_sendCount.load(std::memory_order_relaxed); }
    uint64_t GetBytesReceived() const { return m_bytesReceived.load(std::memory_order_relaxed); }
    uint64_t GetBytesSent() const { return m_bytesSent.load(std::memory_order_relaxed); }
    int32_t GetRoundTripDelay() const { return m_roundTripDelay.load(std::memory_order_relaxed); }
    // Population standard deviation of the samples; 0 without samples, never NaN.
    double GetStandardDeviation() const;

    int64_t GetStartTimeMs() const { return m_startMs.load(std::memory_order_relaxed); }
    int64_t GetStopTimeMs() const { return m_stopMs.load(std::memory_order_relaxed); }
    int64_t GetStartTimeSeconds() const { return m_startSeconds.load(std::memory_order_relaxed); }
    int64_t GetStopTimeSeconds() const { return m_stopSeconds.load(std::memory_order_relaxed); }

private:
    std::atomic<int32_t> m_roundTripDelay{0};
    mutable std::mutex m_sampleMutex;  // keeps count, sum and sum of squares consistent with each other
    uint64_t m_sampleCount = 0;
    double m_sampleSum = 0;
    double m_sampleSumOfSquares = 0;
    std::atomic<uint64_t> m_bytesReceived{0};
    std::atomic<uint64_t> m_bytesSent{0};
    std::atomic<uint64_t> m_receiveCount{0};
    std::atomic<uint64_t> m_sendCount{0};
    std::atomic<int64_t> m_startMs{0};
    std::atomic<int64_t> m_stopMs{0};
    std::atomic<int64_t> m_startSeconds{0};
    std::atomic<int64_t> m_stopSeconds{0};
};

}  // namespace Ivra::Utility
