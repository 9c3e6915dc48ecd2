// Tests reach into the encoders here: their own clocks, and looks at state the encoders keep to
// themselves. Each struct is the one friend its class declares.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>

#include "Subsystems/IvraVideo/Ivra_AMFEncoder.h"
#include "Subsystems/IvraVideo/Ivra_MFEncoder.h"
#include "Subsystems/IvraVideo/Ivra_NVidiaEncoder.h"

namespace Ivra::Video::Encoder {

struct Ivra_MFEncoderTestAccess {
    // The performance counter (an empty function: the monotonic clock in ns).
    static void SetPerformanceCounter(std::function<int64_t()> counter, int64_t frequency) {
        Ivra_MFEncoder::SetPerformanceCounter(std::move(counter), frequency);
    }
    static bool IsAsynchronous(const Ivra_MFEncoder& encoder) { return encoder.m_async; }
};

struct Ivra_NVidiaEncoderTestAccess {
    static void SetClock(Ivra_NVidiaEncoder& encoder, std::function<uint64_t()> clock) {
        encoder.m_clock = std::move(clock);
    }
};

struct Ivra_AMFEncoderTestAccess {
    static void SetClock(Ivra_AMFEncoder& encoder, std::function<uint64_t()> clock) {
        encoder.m_clock = std::move(clock);
    }
};

}  // namespace Ivra::Video::Encoder
