// One control request as the driver serves it: the caller's input and room for its output.
#pragma once

#include <cstdint>

namespace IvraDisplay {

struct IddRequest {
    uint32_t code = 0;
    const uint8_t* in = nullptr;
    uint32_t inSize = 0;
    uint8_t* out = nullptr;
    uint32_t outSize = 0;
    uint32_t bytesWritten = 0;

    // The input of at least minimum bytes; STATUS_BUFFER_TOO_SMALL (nothing read) when shorter.
    uint32_t RetrieveInput(uint32_t minimum, const uint8_t** buffer) const {
        if (!in || inSize < minimum) return 0xC0000023u;
        *buffer = in;
        return 0;
    }
    // The output of at least minimum bytes; STATUS_BUFFER_TOO_SMALL (nothing written) when shorter.
    uint32_t RetrieveOutput(uint32_t minimum, uint8_t** buffer) const {
        if (!out || outSize < minimum) return 0xC0000023u;
        *buffer = out;
        return 0;
    }
};

}  // namespace IvraDisplay
