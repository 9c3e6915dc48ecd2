// A driver for the host's own tests: one interface; control function 1 echoes its input reversed,
// function 2 (write access) answers "w", function 3 fails with an invalid-parameter status. With
// --param control=NAME it also creates that control device; function 4 on the interface deletes it and
// function 5 creates it again; on the control device, function 1 answers "c" and the host's id of it.
#include "Platform/devices/devhost/driver_abi.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr uint32_t Function(uint32_t code) { return (code >> 2) & 0xFFF; }

struct Echo {
    const IvraDevHostApi* api = nullptr;
    const char* controlName = nullptr;
    uint32_t controlId = 0;
    bool hasControl = false;
};
Echo g_echo;

uint32_t Control(void*, uint32_t interfaceId, uint32_t code, const void* in, uint32_t inSize, void* out,
                 uint32_t outSize, uint32_t* bytes) {
    if (g_echo.hasControl && interfaceId == g_echo.controlId) {
        if (Function(code) != 1 || outSize < 5) return 0xC000000Du;
        static_cast<char*>(out)[0] = 'c';
        std::memcpy(static_cast<char*>(out) + 1, &interfaceId, 4);
        *bytes = 5;
        return 0;
    }
    switch (Function(code)) {
        case 4:
            if (!g_echo.hasControl) return 0xC000000Du;
            g_echo.hasControl = false;
            return g_echo.api->DeleteControlDevice(g_echo.api->host, g_echo.controlId);
        case 5: {
            if (!g_echo.controlName || g_echo.hasControl) return 0xC000000Du;
            const uint32_t status =
                g_echo.api->CreateControlDevice(g_echo.api->host, g_echo.controlName, &g_echo.controlId);
            g_echo.hasControl = status == 0;
            return status;
        }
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
    g_echo.api = api;
    g_echo.controlName = api->Parameter(api->host, "control");
    if (g_echo.controlName) {
        const uint32_t created = api->CreateControlDevice(api->host, g_echo.controlName, &g_echo.controlId);
        if (created != 0) return created;
        g_echo.hasControl = true;
    }
    ops->context = nullptr;
    ops->DeviceControl = Control;
    ops->Unload = Unload;
    return 0;
}
