#include "Subsystems/utility/Ivra_BusPlugIn.h"

#include "Subsystems/utility/Ivra_Log.h"

#include <cstring>

namespace Ivra::Utility {

namespace {

const Ivra::Logger::UnitLog s_log{L"utils"};

void PutU32(std::vector<uint8_t>& v, size_t at, uint32_t x) {
    v[at] = static_cast<uint8_t>(x);
    v[at + 1] = static_cast<uint8_t>(x >> 8);
    v[at + 2] = static_cast<uint8_t>(x >> 16);
    v[at + 3] = static_cast<uint8_t>(x >> 24);
}

const char16_t* HardwareId(IvraBusDevice device) {
    switch (device) {
        case IvraBusDevicePen: return kIvraPencilHardwareId;
        case IvraBusDeviceDisplay: return kIvraDisplayHardwareId;
    }
    return nullptr;
}

}  // namespace

std::vector<uint8_t> BuildPluginHardwareRecord(IvraBusDevice device) {
    const char16_t* id = HardwareId(device);
    if (!id) return {};
    const std::u16string text(id);
    // Fixed part, the id, its terminating zero character and the zero character that ends the list.
    std::vector<uint8_t> record(8 + text.size() * 2 + 4, 0);
    PutU32(record, 0, 8);
    PutU32(record, 4, device);
    for (size_t i = 0; i < text.size(); ++i) {
        record[8 + 2 * i] = static_cast<uint8_t>(text[i]);
        record[8 + 2 * i + 1] = static_cast<uint8_t>(text[i] >> 8);
    }
    return record;
}

std::vector<uint8_t> BuildUnplugHardwareRecord(IvraBusDevice device) {
    std::vector<uint8_t> record(16, 0);
    PutU32(record, 0, 16);
    PutU32(record, 4, device);
    return record;
}

bool PlugIvraHardware(IvraBusDevice device, bool plugIn) {
    s_log.Normal(L"PlugIvraHardware: device=%d, PlugIn=%c", static_cast<int>(device), plugIn ? L'Y' : L'N');
    if (device == IvraBusDeviceDisplay)
        debug_print(L"Ivra::Utility::PlugIvraHardware", __LINE__,
                    plugIn ? L"Plugged in Ivra Display Driver\n" : L"Unplugged Ivra Display Driver\n");

    std::vector<Platform::devices::DeviceInterface> deviceInfoSet;
    int error = 0;
    if (!Platform::devices::ListInterfaces(GUID_DEVINTERFACE_BUSENUM_IVRA, true, &deviceInfoSet, &error)) {
        s_log.Normal(L"  Couldn't get devices for the ivra bus enumerator class.  Is ivrabus missing?");
        s_log.Normal(L"  SetupDiGetClassDevs failed with error 0x%08X", static_cast<unsigned>(error));
        return false;
    }
    bool result = false;
    if (deviceInfoSet.empty()) {
        s_log.Normal(L"  Bus enumerator driver missing?  Interface GUID_DEVINTERFACE_BUSENUM_IVRA is not registered.");
    } else {
        s_log.Normal(L"  Bus enumerator is present.  Try to open it.");
        result = OpenBusInterface(device, deviceInfoSet, deviceInfoSet.front(), plugIn);
        if (!result) s_log.Normal(L"  OpenBusInterface failed.");
    }
    return result;
}

bool OpenBusInterface(IvraBusDevice device, const std::vector<Platform::devices::DeviceInterface>& deviceInfoSet,
                      const Platform::devices::DeviceInterface& interfaceData, bool plugIn) {
    (void)deviceInfoSet;
    s_log.Normal(L"OpenBusInterface device=%d, PlugIn=%c", static_cast<int>(device), plugIn ? L'Y' : L'N');
    if (interfaceData.devicePath.empty()) {
        s_log.Normal(L"Error in SetupDiGetDeviceInterfaceDetail: %d", Platform::devices::kErrorInvalidParameter);
        return false;
    }
    s_log.Normal("Opening [%s]", interfaceData.devicePath.c_str());
    int error = 0;
    auto handle = Platform::devices::DeviceHandle::Open(interfaceData.devicePath, Platform::devices::kGenericRead, &error);
    if (!handle) {
        s_log.Normal(L"CreateFile failed: [%0x08X]", static_cast<unsigned>(error));
        return false;
    }
    s_log.Normal(L"Bus Interface Opened!!!!");

    bool result = true;
    uint32_t bytes = 0;
    if (plugIn) {
        s_log.Normal(L"SerialNo. of the Ivra device to be enumerated: [%u]", static_cast<unsigned>(device));
        const std::vector<uint8_t> record = BuildPluginHardwareRecord(device);
        if (record.empty()) {
            s_log.Normal(L"Couldn't allocate %u bytes for bus enumerator", 0u);
            result = false;
        } else if (!handle->IoControl(IOCTL_BUSENUM_PLUGIN_HARDWARE, record.data(), static_cast<uint32_t>(record.size()),
                                      nullptr, 0, &bytes, &error)) {
            s_log.Normal(L"PlugIn failed: 0x%08X", static_cast<unsigned>(error));
            result = false;
        }
    } else {
        const std::vector<uint8_t> record = BuildUnplugHardwareRecord(device);
        if (!handle->IoControl(IOCTL_BUSENUM_UNPLUG_HARDWARE, record.data(), static_cast<uint32_t>(record.size()),
                               nullptr, 0, &bytes, &error)) {
            s_log.Normal(L"Unplug failed: 0x%08X", static_cast<unsigned>(error));
            result = false;
        }
    }
    handle.reset();
    s_log.Normal(L"OpenBusInterface returning %ls", result ? L"TRUE" : L"FALSE");
    return result;
}

}  // namespace Ivra::Utility
