// The multiplexer's replies as the client scans them: the device-list scan and the result check.
#include "Subsystems/sessions/direct/IvraAppleUSB.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::vector<int32_t> ids = IvraAppleUSB::ParseListDevices(text);
    for (size_t i = 0; i < ids.size(); ++i) {
        if (ids[i] <= 0) abort();
        if (i > 0 && ids[i] == ids[i - 1]) abort();
    }
    CheckPlistResult(text, "Connect");
    return 0;
}
