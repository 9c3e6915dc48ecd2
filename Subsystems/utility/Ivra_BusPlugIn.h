// Plugging the virtual display and pen children into the virtual bus, and taking them out again,
// through the bus driver's device interface.
#pragma once

#include "Platform/devices/devices.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Ivra::Utility {

// The child selector, which is also the child's serial number on the bus.
enum IvraBusDevice : uint32_t {
    IvraBusDevicePen = 1,
    IvraBusDeviceDisplay = 2,
};

// The bus driver's device interface.
inline constexpr const char* GUID_DEVINTERFACE_BUSENUM_IVRA = "{457AFC42-8679-4E5B-A04A-946AD6F0DD73}";

// Control codes: FILE_DEVICE_BUS_EXTENDER, METHOD_BUFFERED, FILE_READ_DATA.
inline constexpr uint32_t FILE_DEVICE_BUS_EXTENDER = 0x2A;
inline constexpr uint32_t IOCTL_BUSENUM_PLUGIN_HARDWARE =
    Platform::devices::CtlCode(FILE_DEVICE_BUS_EXTENDER, 0, Platform::devices::kMethodBuffered,
                               Platform::devices::kFileReadData);
inline constexpr uint32_t IOCTL_BUSENUM_UNPLUG_HARDWARE =
    Platform::devices::CtlCode(FILE_DEVICE_BUS_EXTENDER, 1, Platform::devices::kMethodBuffered,
                               Platform::devices::kFileReadData);
inline constexpr uint32_t IOCTL_BUSENUM_EJECT_HARDWARE =
    Platform::devices::CtlCode(FILE_DEVICE_BUS_EXTENDER, 2, Platform::devices::kMethodBuffered,
                               Platform::devices::kFileReadData);
static_assert(IOCTL_BUSENUM_PLUGIN_HARDWARE == 0x2A4000 && IOCTL_BUSENUM_UNPLUG_HARDWARE == 0x2A4004 &&
              IOCTL_BUSENUM_EJECT_HARDWARE == 0x2A4008);

// Hardware ids of the children.
inline constexpr const char16_t* kIvraPencilHardwareId = u"{8eaefd94-3af1-4c35-aae9-7451d383e14f}\\ivrapencil";
inline constexpr const char16_t* kIvraDisplayHardwareId = u"{b76183fd-b849-41c0-9482-fbeb029eb276}\\ivradisplay";

// BUSENUM_PLUGIN_HARDWARE for a child: Size 8, SerialNo, the hardware id as a UTF-16LE multi-string
// (the id, its zero character and one more). Empty for an unknown child.
std::vector<uint8_t> BuildPluginHardwareRecord(IvraBusDevice device);
// BUSENUM_UNPLUG_HARDWARE (and the eject record of the same form): Size 16, SerialNo, 8 zero bytes.
std::vector<uint8_t> BuildUnplugHardwareRecord(IvraBusDevice device);

// Finds the bus interface and plugs the child in or unplugs it; true when the bus driver accepted it.
bool PlugIvraHardware(IvraBusDevice device, bool plugIn);
// Opens the interface's device path and sends one plug-in or unplug control.
bool OpenBusInterface(IvraBusDevice device, const std::vector<Platform::devices::DeviceInterface>& deviceInfoSet,
                      const Platform::devices::DeviceInterface& interfaceData, bool plugIn);

}  // namespace Ivra::Utility
