// Where a video frame's time goes, stage by stage: the moment each frame passed each stage from the host's
// damage to the viewer's present, by the monotonic clock in microseconds (one clock for both programs on
// one machine). A frame is known by its host capture time in ms, which travels with it; on the viewer the
// received frame's number leads to it. The record has 4096 places, one per millisecond of capture time
// modulo 4096: two frames share a place only when their capture times lie a multiple of 4.096 s apart,
// and the later one then takes it (at 60 fps about one frame in sixteen per 4 s of run goes so; every
// frame of the last 4 s is there). Recording is a clock read and a few stores under a short mutex.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace Ivra::Protocol::RDS {

enum class FrameStage : uint8_t {
    DamageSeen = 0,  // host: the capture learnt the screen changed
    Captured,        // host: the changed pixels were read
    Converted,       // host: the picture is in the encoder's format
    Encoded,         // host: the encoder gave the frame's bytes
    Sent,            // host: the bytes were handed to the socket
    Received,        // viewer: the whole frame arrived
    Decoded,         // viewer: the decoder gave the picture
    Presented,       // viewer: the picture went to the window (or was dropped for a newer one)
    Count
};
constexpr size_t kFrameStageCount = size_t(FrameStage::Count);
const char* FrameStageName(FrameStage stage);

class Ivra_FrameStages {
public:
    struct Frame {
        uint64_t captureTimeMs = 0;                  // the frame's key; 0: an empty place
        std::array<int64_t, kFrameStageCount> us{};  // monotonic time of each stage; 0: not passed (yet)
        bool dropped = false;                        // the viewer replaced it by a newer picture
    };

    // The frame of that capture time passed the stage now (or at monotonicUs when given).
    void Stamp(FrameStage stage, uint64_t captureTimeMs, int64_t monotonicUs = 0);
    // Viewer: the received frame of that number is the frame of that capture time (and was received now).
    void Received(uint32_t frameNumber, uint64_t captureTimeMs);
    // Viewer: the received frame of that number passed the stage; dropped marks a picture replaced.
    void StampNumber(FrameStage stage, uint32_t frameNumber, bool dropped = false);
    // The frames recorded, oldest capture first.
    std::vector<Frame> Snapshot();
    void Clear();

    static int64_t NowUs();
    // The process's record.
    static Ivra_FrameStages& Process();

private:
    static constexpr size_t kFrames = 4096;
    std::mutex m_mutex;
    std::array<Frame, kFrames> m_frames{};
    std::array<uint64_t, kFrames> m_captureOfNumber{};  // received frame number -> capture time
};

}  // namespace Ivra::Protocol::RDS
