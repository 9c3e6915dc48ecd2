// IvraDisplayDriver as a driver library of ivra-devhost: the host loads it on the display child of the
// virtual bus. The entry adds the device (framework config, adapter object) and registers the display
// interface; every control request goes to the dispatcher; when the last caller's handle closes and when
// the driver unloads, every monitor departs.
//
// Parameters (--param): session-uid=UID, the user who owns the shared textures (default: the host's user).
#include "IvraDisplayDriver/IddAdapter.h"
#include "Platform/devices/devhost/driver_abi.h"

#include <cstdlib>
#include <unistd.h>

namespace {

struct DisplayDriver {
    std::shared_ptr<Platform::wdf::IddCxDevice> device;
};

uint32_t Control(void*, uint32_t, uint32_t code, const void* in, uint32_t inSize, void* out, uint32_t outSize,
                 uint32_t* bytes) {
    IvraDisplay::IddRequest request;
    request.code = code;
    request.in = static_cast<const uint8_t*>(in);
    request.inSize = in ? inSize : 0;
    request.out = static_cast<uint8_t*>(out);
    request.outSize = out ? outSize : 0;
    const uint32_t status = IvraDisplay::IvraDisplayDeviceIoControl(request);
    *bytes = request.bytesWritten;
    return status;
}

// Nobody holds the display interface any more (the program ended, also by a crash or a kill): nobody
// streams or unplugs the monitors it plugged in, so they depart.
void AllCallersGone(void*, uint32_t) {
    if (IvraDisplay::IddAdapter* adapter = IvraDisplay::Driver().adapter) adapter->UnplugAllMonitors();
}

void Unload(void* context) {
    IvraDisplay::IvraDisplayDeviceCleanup();
    delete static_cast<DisplayDriver*>(context);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) uint32_t IvraDriverEntry(const IvraDevHostApi* api,
                                                                           IvraDriverOps* ops) {
    IvraDisplay::Driver().sessionUid = geteuid();
    if (const char* uid = api->Parameter(api->host, "session-uid")) {
        char* end = nullptr;
        const unsigned long value = strtoul(uid, &end, 10);
        if (!end || *end || value > 0x7FFFFFFFul) return IvraDisplay::STATUS_INVALID_PARAMETER;
        IvraDisplay::Driver().sessionUid = static_cast<uid_t>(value);
    }
    auto* driver = new DisplayDriver;
    uint32_t status = IvraDisplay::IvraDisplayDeviceAdd(&driver->device);
    uint32_t id = 0;
    if (status == 0) status = api->RegisterInterface(api->host, IvraDisplay::GUID_DEVINTERFACE_IVRA_DISPLAY, &id);
    if (status != 0) {
        IvraDisplay::IvraDisplayDeviceCleanup();
        delete driver;
        return status;
    }
    ops->context = driver;
    ops->DeviceControl = Control;
    ops->Unload = Unload;
    ops->AllCallersGone = AllCallersGone;
    ops->flags = IVRA_DRIVER_CONCURRENT;
    return 0;
}
