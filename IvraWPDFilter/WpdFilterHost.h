// The filter in the driver host (ivra-devhost): the host side of the driver framework for a class lower
// filter of portable devices.
//
// The host plays the part of the system's plug-and-play manager for the portable-device class: it
// watches the USB bus, records every portable device (a still-image/MTP interface, or the vendor
// interface of an Android phone in media-transfer mode) as a node of that class in the device manager,
// and puts the filter on a device's stack while the class's LowerFilters registry value names the
// filter's service. A device that arrives, or whose node is asked to restart, is added and enters the
// working state (D0); one that leaves, or restarts, is cleaned up. The driver below the filter is the
// device's USB control pipe: its control-transfer request becomes a control transfer on the device.
// The filter's control device is a named control device of the host. The named event the filter tests
// is the shared named event of that name.
//
// What has no counterpart here: the devices' other power transitions (suspend, resume, idle) do not
// reach the filter; a device enters D0 when it is added.
#pragma once

#include "IvraWPDFilter/IvraWPDFilter.h"
#include "Platform/devices/devhost/driver_abi.h"
#include "Platform/usb/usb.h"

#include <cstdint>

namespace IvraWpdFilter {

// The service name the filter is known by in the class's LowerFilters value.
constexpr const char* kFilterServiceName = "IvraWPDFilter";
// The class key of the portable-device class, under the machine hive.
constexpr const wchar_t* kWpdClassKey = L"SYSTEM\\CurrentControlSet\\Control\\Class\\{EEC5AD98-8080-425F-922A-DABF3DE3F69A}";

// True for a device of the portable-device class.
bool IsPortableDevice(const Platform::usb::DeviceInfo& device);

// The driver library's entry over the given bus (the machine's bus in the driver that is installed, a
// simulated one in tests). The host parameter "device-poll-ms" sets how often the bus is looked at
// (default 1000).
uint32_t StartWpdFilter(const IvraDevHostApi* api, IvraDriverOps* ops, Platform::usb::Backend* bus);

}  // namespace IvraWpdFilter
