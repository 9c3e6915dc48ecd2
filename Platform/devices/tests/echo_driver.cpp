// A driver for the host's own tests: one interface; control function 1 echoes its input reversed,
// function 2 (write access) answers "w", function 3 fails with an invalid-parameter status.
#include "Platform/devices/devhost/driver_abi.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr uint32_t Function(uint32_t code) { return (code >> 2) & 0xFFF; }

uint32_t Control(void*, uint32_t, uint32_t code, const void* in, uint32_t inSize, void* out, uint32_t outSize,
                 uint32_t* bytes) {
    switch (Function(code)) {
        case 1: {
            if (outSize < inSize) return 0xC0000023u;
            const auto* src = static_cast<const unsigned char*>(in);
            auto* dst = static_cast<unsigned char*>(out);
            for (uint32_t i = 0; i < inSize; ++i) dst[i] = src[inSize - 1 - i];
            *bytes = inSize;
            return 0;
        }
        case 2:
            if (outSize < 1) return 0xC0000023u;
            *static_cast<char*>(out) = 'w';
            *bytes = 1;
            return 0;
        default: return 0xC000000Du;
    }
}

void Unload(void*) {}

}  // namespace

extern "C" __attribute__((visibility("default"))) uint32_t IvraDriverEntry(const IvraDevHostApi* api,
                                                                           IvraDriverOps* ops) {
    const char* guid = api->Parameter(api->host, "guid");
    uint32_t id = 0;
    const uint32_t status = api->RegisterInterface(api->host, guid ? guid : "{00000000-0000-0000-0000-000000000001}", &id);
    if (status != 0) return status;
    ops->context = nullptr;
    ops->DeviceControl = Control;
    ops->Unload = Unload;
    return 0;
}
