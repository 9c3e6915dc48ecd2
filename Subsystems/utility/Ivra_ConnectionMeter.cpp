#include "Subsystems/utility/Ivra_ConnectionMeter.h"

#include "Subsystems/utility/Ivra_Time.h"

#include <cmath>

namespace Ivra::Utility {

void Ivra_ConnectionMeter::Start() {
    m_roundTripDelay = 0;
    {
        std::lock_guard<std::mutex> lock(m_sampleMutex);
        m_sampleCount = 0;
        m_sampleSum = 0;
        m_sampleSumOfSquares = 0;
    }
    m_bytesReceived = 0;
    m_bytesSent = 0;
    m_receiveCount = 0;
    m_sendCount = 0;
    m_stopMs = 0;
    m_stopSeconds = 0;
    m_startMs = GetMonotonicTimeMs();
    m_startSeconds = GetUnixTimeSeconds();
}

void Ivra_ConnectionMeter::Stop() {
    m_stopMs = GetMonotonicTimeMs();
    m_stopSeconds = GetUnixTimeSeconds();
}

void Ivra_ConnectionMeter::AddRoundTripSample(int32_t milliseconds) {
    m_roundTripDelay = milliseconds;
    std::lock_guard<std::mutex> lock(m_sampleMutex);
    ++m_sampleCount;
    m_sampleSum += milliseconds;
    m_sampleSumOfSquares += double(milliseconds) * double(milliseconds);
}

double Ivra_ConnectionMeter::GetStandardDeviation() const {
    std::lock_guard<std::mutex> lock(m_sampleMutex);
    if (m_sampleCount == 0 || !(m_sampleSumOfSquares > 0)) return 0;
    const double n = double(m_sampleCount);
    const double variance = (m_sampleSumOfSquares - m_sampleSum * m_sampleSum / n) / n;
    // Rounding can make the variance of equal samples slightly negative: that is 0, not NaN.
    if (!(variance > 0) || !std::isfinite(variance)) return 0;
    return std::sqrt(variance);
}

}  // namespace Ivra::Utility
