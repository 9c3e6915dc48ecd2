// What the vendor encoders share: their clock and their failure lines.
#pragma once

#include <cstdint>

namespace Ivra::Video::Encoder {

// Milliseconds of a monotonic clock.
uint64_t VendorSteadyMs();
// A line under the module tag; with toTrace also to the debugger trace, with a newline.
void VendorLogLine(const wchar_t* tag, bool toTrace, const char* format, ...) __attribute__((format(printf, 3, 4)));

}  // namespace Ivra::Video::Encoder
