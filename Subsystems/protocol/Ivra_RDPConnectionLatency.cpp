// Latency: the lag-check thread (timing requests, the handshake deadline), the round trips and the
// bit-rate rule, and the frame statistics.
#include "Subsystems/protocol/Ivra_RDPConnection.h"

#include "Subsystems/protocol/Ivra_RDPFrameStats.h"
#include "Subsystems/protocol/Ivra_RDSBytes.h"
#include "Subsystems/utility/Ivra_Log.h"
#include "Subsystems/utility/Ivra_Time.h"

#include "FrameStats.pb.h"

#include <algorithm>
#include <cmath>

namespace Ivra::Protocol::RDS {

namespace {

const Ivra::Logger::UnitLog s_log{L"Ivra_RDPConnection"};

}  // namespace

// Timing and latency -------------------------------------------------------------------------------------

void Ivra_RDPConnection::LagCheckThread() {
    s_log.Normal("Enter Lag Check Thread");
    if (m_Delegate) {
        m_Delegate->ResetBitRateSteps();
        if (m_IsRelayed) m_Delegate->StepDownBitRate();
    }
    {
        std::lock_guard<std::mutex> lock(m_LatencyMutex);
        m_LatencyWindow.clear();
        m_LagConditionStart = 0;
        m_LateFramesStart = 0;
        m_HighestAverage = 0;
        m_SampleCount = 0;
        m_SampleSum = 0;
        m_SampleSquareSum = 0;
    }
    // The key exchange and the token have a deadline: a peer that says nothing, or stops half-way, is
    // not given a thread and the key material for longer.
    const uint32_t deadlineMs = m_HandshakeDeadlineMs;
    const int64_t deadline = deadlineMs ? m_ThreadsStartMs + int64_t(deadlineMs) : 0;
    int64_t nextTiming = GetMonotonicTimeMs() + 1000;
    bool handshakeWatched = deadline != 0;
    while (m_IsConnected) {
        const int64_t now = GetMonotonicTimeMs();
        int64_t wake = nextTiming;
        if (handshakeWatched) wake = std::min(wake, deadline);
        const uint32_t wait = uint32_t(std::clamp<int64_t>(wake - now, 0, 1000));
        // The stop event ends the thread at once: the connection is ending.
        if (m_StopEvent.Wait(wait) != Platform::sync::kWaitTimeout) break;
        if (!m_IsConnected) break;
        if (handshakeWatched) {
            if (m_ClientVerified) {
                handshakeWatched = false;
            } else if (GetMonotonicTimeMs() >= deadline) {
                s_log.Normal("[%s] %s not completed within %u ms; closing the connection", NameText().c_str(),
                             m_KeyExchangeReported ? "Token verification" : "Key exchange", deadlineMs);
                CloseConnection();
                break;
            }
        }
        if (GetMonotonicTimeMs() >= nextTiming) {
            nextTiming += 1000;
            sendRDPPacket(IvraRDSTimingType, IvraRDSTimingRequestSubtype, 0);
        }
    }
    s_log.Normal("Exit Lag Check Thread");
}

void Ivra_RDPConnection::ProcessTimingPacket(const Header& h, const uint8_t* body, size_t length) {
    switch (h.subtype) {
    case IvraRDSTimingResponseSubtype: ProcessTimingResponse(body, length); break;
    case IvraRDSTimingRequestSubtype: ProcessTimingRequest(body, h.parameter, length); break;
    case IvraRDSTimingFrameSubtype: break;
    default: HandleUnrecognizedPacket("ProcessTimingPacket", h.type, h.subtype);
    }
}

void Ivra_RDPConnection::ProcessTimingRequest(const uint8_t* body, uint32_t parameter, size_t length) {
    s_log.Detailed("  IvraRDSTimingRequestSubtype");
    if (!body || length < 12) {
        s_log.Normal("[%s] Timing request of %zu bytes is too short", NameText().c_str(), length);
        return;
    }
    const uint64_t clock = GetBE64(body + 4);
    m_LastTimingRequestClock = clock;
    if (length >= 20)
        Ivra_RDPFrameStats::Process().RecordClockOffsetSample(GetBE64(body + 12), clock, m_Display.WallClockMs());
    sendRDPPacket(IvraRDSTimingType, IvraRDSTimingResponseSubtype, parameter);
    SendFrameStatsResponse();
}

void Ivra_RDPConnection::ProcessTimingResponse(const uint8_t* body, size_t length) {
    s_log.Detailed("  IvraRDSTimingResponseSubtype");
    RecordLatencyFromTimestamp(body, length);
}

void Ivra_RDPConnection::RecordLatencyFromTimestamp(const uint8_t* body, size_t length) {
    if (!body || length < 12) return;
    // The echoed clock is the peer's word: a clock ahead of ours gives 0, never a wrapped difference.
    const uint64_t now = uint64_t(std::max<int64_t>(m_Display.WallClockMs(), 0));
    const uint64_t echoed = GetBE64(body + 4);
    const uint64_t roundTrip = echoed < now ? now - echoed : 0;
    recordLatency(uint32_t(std::min<uint64_t>(roundTrip, INT32_MAX)));
}

void Ivra_RDPConnection::recordLatency(uint32_t sample) {
    s_log.Detailed("recordLatency %u", sample);
    if (m_Delegate) m_Delegate->RecordLatency(sample);
    int32_t average = 0;
    {
        std::lock_guard<std::mutex> lock(m_LatencyMutex);
        m_LatencyWindow.push_back(sample);
        if (m_LatencyWindow.size() > 10) m_LatencyWindow.pop_front();
        m_LastLatency = sample;
        m_SampleCount += 1;
        m_SampleSum += double(sample);
        m_SampleSquareSum += double(sample) * double(sample);
        if (m_LatencyWindow.size() < 10) return;
        int64_t sum = 0;
        for (uint32_t v : m_LatencyWindow) sum += v;
        average = int32_t(sum / 10);
        m_WindowAverage = average;
        m_HighestAverage = std::max(m_HighestAverage, average);
        s_log.Detailed("  average latency %d,  highest latency %d", average, m_HighestAverage);
    }
    if (!IsHost()) return;
    const int32_t high = m_IsRelayed ? 200 : 80;
    const int32_t low = m_IsRelayed ? 80 : 30;
    int direction = 0;  // -1 step down, +1 step up
    if (average > high && m_Delegate && !m_Delegate->IsAtLowestBitRate())
        direction = -1;
    else if (average < low && m_Delegate && !m_Delegate->IsAtHighestBitRate() &&
             m_MedianFrameTime.load() <= LateFrameTimeMs())
        direction = 1;  // never back up while the viewer's frames still come late (a fast link or not)
    {
        std::lock_guard<std::mutex> lock(m_LatencyMutex);
        if (direction == 0) {
            m_LagConditionStart = 0;
            return;
        }
        const int64_t now = m_Display.MonotonicClockMs();
        if (m_LagConditionStart <= 0) {
            m_LagConditionStart = now;
            return;
        }
        if (now - m_LagConditionStart <= 10000) return;
        m_LatencyWindow.clear();
        m_LagConditionStart = 0;
    }
    if (direction < 0)
        m_Delegate->StepDownBitRate();
    else
        m_Delegate->StepUpBitRate();
}

uint32_t Ivra_RDPConnection::GetLastLatency() {
    std::lock_guard<std::mutex> lock(m_LatencyMutex);
    return m_LastLatency;
}

uint32_t Ivra_RDPConnection::GetLatencyAverage() {
    std::lock_guard<std::mutex> lock(m_LatencyMutex);
    return m_SampleCount ? uint32_t(m_SampleSum / m_SampleCount) : 0;
}

int32_t Ivra_RDPConnection::GetLatencyMaximum() {
    std::lock_guard<std::mutex> lock(m_LatencyMutex);
    return m_HighestAverage;
}

double Ivra_RDPConnection::GetLatencyStdDev() {
    std::lock_guard<std::mutex> lock(m_LatencyMutex);
    if (m_SampleCount == 0 || m_SampleSquareSum <= 0) return 0;
    const double n = m_SampleCount;
    const double variance = (m_SampleSquareSum - m_SampleSum * m_SampleSum / n) / n;
    return variance > 0 ? std::sqrt(variance) : 0;
}

uint32_t Ivra_RDPConnection::GetAverageFrameTime() { return m_AverageFrameTime; }
uint32_t Ivra_RDPConnection::GetMedianFrameTime() { return m_MedianFrameTime; }

void Ivra_RDPConnection::SendFrameStatsResponse() {
    int64_t average = 0, median = 0;
    Ivra_RDPFrameStats::Process().GetFrameLatencyStats(average, median);
    if (average == 0 && median == 0) return;
    IvraFrameStatsProto::FrameStatsResponse response;
    response.set_averageframetime(average);
    response.set_medianframetime(median);
    sendRDPProtoPacket(IvraRDSFrameStatsType, IvraRDSFrameStatsSubtype, response);
}

void Ivra_RDPConnection::ProcessFrameStatsPacket(const Header& h, const uint8_t* body, size_t length) {
    if (h.subtype == IvraRDSFrameStatsSubtype)
        ProcessFrameStats(body, length);
    else
        HandleUnrecognizedPacket("ProcessFrameStatsPacket", h.type, h.subtype);
}

void Ivra_RDPConnection::ProcessFrameStats(const uint8_t* body, size_t length) {
    s_log.Detailed("  IvraRDSFrameStatsSubtype");
    IvraFrameStatsProto::FrameStatsResponse response;
    response.ParseFromArray(body, int(length));
    m_AverageFrameTime = uint32_t(uint64_t(response.averageframetime()));
    m_MedianFrameTime = uint32_t(uint64_t(response.medianframetime()));
    if (IsHost()) StepForViewerFrameTime(m_MedianFrameTime.load());
}

// The viewer reports once a second how long its last 60 frames took from capture to its screen. A viewer
// slower than the stream shows the newest picture and drops the rest, but its decoder still reads every
// frame: while its median stays above the limit for more than 10 s, the stream steps one bit rate down
// (the same ladder and timer as the round-trip rule), and the round-trip rule does not step it up again
// until the frames come in time.
void Ivra_RDPConnection::StepForViewerFrameTime(uint32_t medianMs) {
    const bool late = medianMs > LateFrameTimeMs() && m_Delegate && !m_Delegate->IsAtLowestBitRate();
    {
        std::lock_guard<std::mutex> lock(m_LatencyMutex);
        if (!late) {
            m_LateFramesStart = 0;
            return;
        }
        const int64_t now = m_Display.MonotonicClockMs();
        if (m_LateFramesStart <= 0) {
            m_LateFramesStart = now;
            return;
        }
        if (now - m_LateFramesStart <= 10000) return;
        m_LateFramesStart = 0;
    }
    s_log.Normal("[%s] The viewer's frames take %u ms to its screen: one bit rate down", NameText().c_str(), medianMs);
    m_Delegate->StepDownBitRate();
}

}  // namespace Ivra::Protocol::RDS
