#include "Subsystems/IvraVideo/Ivra_VendorEncoderLog.h"

#include <chrono>
#include <cstdarg>
#include <string>

#include "Subsystems/utility/Ivra_Log.h"

namespace Ivra::Video::Encoder {

uint64_t VendorSteadyMs() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

void VendorLogLine(const wchar_t* tag, bool toTrace, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const std::string text = get_variable_argument_log_message(format, args);
    va_end(args);
    if (toTrace) debug_print(tag, 0, L"%s\n", text.c_str());
    log_m(tag, text.c_str());
}

}  // namespace Ivra::Video::Encoder
