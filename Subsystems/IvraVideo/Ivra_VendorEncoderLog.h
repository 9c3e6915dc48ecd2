// What the vendor encoders share: their clock, their failure lines and their key-frame rule.
#pragma once

#include <cstdint>

namespace Ivra::Video::Encoder {

// Milliseconds of a monotonic clock.
uint64_t VendorSteadyMs();
// A line under the module tag; with toTrace also to the debugger trace, with a newline.
void VendorLogLine(const wchar_t* tag, bool toTrace, const char* format, ...) __attribute__((format(printf, 3, 4)));

// When a picture is a forced IDR: the first one, one after more than 300 pictures or more than 6000 ms
// since the last forced one, or one asked for.
class VendorKeyFrameRule {
public:
    bool IsDue(uint64_t nowMs, bool requested) const {
        return m_lastForcedMs == 0 || m_framesSince > 300 || nowMs - m_lastForcedMs > 6000 || requested;
    }
    // A picture the runtime took, forced or not.
    void Taken(bool forced, uint64_t nowMs) {
        if (forced) {
            m_framesSince = 0;
            m_lastForcedMs = nowMs ? nowMs : 1;
        } else {
            ++m_framesSince;
        }
    }
    // A new session starts with a forced picture again.
    void Restart() { *this = VendorKeyFrameRule(); }

private:
    int32_t m_framesSince = 0;
    uint64_t m_lastForcedMs = 0;
};

}  // namespace Ivra::Video::Encoder
