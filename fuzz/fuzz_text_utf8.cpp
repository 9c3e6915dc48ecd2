// Text from peers is converted between UTF-8 and wide text: valid input must survive the round trip,
// and invalid input must give the empty result, never a crash or an over-read.
#include "Subsystems/utility/Ivra_Text.h"

#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string utf8(reinterpret_cast<const char*>(data), size);
    const std::wstring wide = Utf8ToWide(utf8);
    if (!wide.empty() && WideToUtf8(wide) != utf8) abort();
    if (wide.empty() && !utf8.empty() && utf8.find('\0') == std::string::npos) {
        // An input made only of ASCII can never be refused.
        bool ascii = true;
        for (unsigned char c : utf8) ascii &= c < 0x80;
        if (ascii) abort();
    }
    return 0;
}
