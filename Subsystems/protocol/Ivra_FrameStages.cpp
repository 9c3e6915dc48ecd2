#include "Subsystems/protocol/Ivra_FrameStages.h"

#include <algorithm>
#include <ctime>

namespace Ivra::Protocol::RDS {

const char* FrameStageName(FrameStage stage) {
    switch (stage) {
    case FrameStage::DamageSeen: return "damage";
    case FrameStage::Captured: return "captured";
    case FrameStage::Converted: return "converted";
    case FrameStage::Encoded: return "encoded";
    case FrameStage::Sent: return "sent";
    case FrameStage::Received: return "received";
    case FrameStage::Decoded: return "decoded";
    case FrameStage::Presented: return "presented";
    case FrameStage::Count: break;
    }
    return "?";
}

int64_t Ivra_FrameStages::NowUs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

Ivra_FrameStages& Ivra_FrameStages::Process() {
    static Ivra_FrameStages s;
    return s;
}

void Ivra_FrameStages::Stamp(FrameStage stage, uint64_t captureTimeMs, int64_t monotonicUs) {
    if (captureTimeMs == 0 || stage >= FrameStage::Count) return;
    const int64_t t = monotonicUs > 0 ? monotonicUs : NowUs();
    std::lock_guard<std::mutex> lock(m_mutex);
    Frame& f = m_frames[captureTimeMs % kFrames];
    if (f.captureTimeMs != captureTimeMs) {
        f = Frame{};
        f.captureTimeMs = captureTimeMs;
    }
    // The first pass counts: a frame sent again (a still screen) keeps its first times.
    int64_t& slot = f.us[size_t(stage)];
    if (slot == 0) slot = t;
}

void Ivra_FrameStages::Received(uint32_t frameNumber, uint64_t captureTimeMs) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_captureOfNumber[frameNumber % kFrames] = captureTimeMs;
    }
    Stamp(FrameStage::Received, captureTimeMs);
}

void Ivra_FrameStages::StampNumber(FrameStage stage, uint32_t frameNumber, bool dropped) {
    uint64_t capture;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        capture = m_captureOfNumber[frameNumber % kFrames];
        if (dropped && capture) {
            Frame& f = m_frames[capture % kFrames];
            if (f.captureTimeMs == capture) f.dropped = true;
        }
    }
    Stamp(stage, capture);
}

std::vector<Ivra_FrameStages::Frame> Ivra_FrameStages::Snapshot() {
    std::vector<Frame> out;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const Frame& f : m_frames)
            if (f.captureTimeMs) out.push_back(f);
    }
    std::sort(out.begin(), out.end(), [](const Frame& a, const Frame& b) { return a.captureTimeMs < b.captureTimeMs; });
    return out;
}

void Ivra_FrameStages::Clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_frames.fill(Frame{});
    m_captureOfNumber.fill(0);
}

}  // namespace Ivra::Protocol::RDS
