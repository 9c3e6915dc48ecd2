// The device tree as the driver checks and the dump walk it: every device node, present or not, with its
// setup class and its properties (keys, types, value bytes).
//
// Two trees: the program's own devices in the device manager (the bus driver and its display and pen
// children, as the driver host records them), and the machine's devices seen through sysfs and libusb.
#pragma once

#include "Subsystems/telemetry/IvraDevicePropertyText.h"

#include <memory>
#include <string>
#include <vector>

namespace Ivra::Diagnostics {

struct DeviceProperty {
    DevPropKey key;
    uint32_t type = 0;
    std::vector<uint8_t> value;
    bool readable = true;  // false: listed among the keys, but its value cannot be read
};

struct DeviceTreeNode {
    std::string instanceId;
    bool hasClass = true;  // false: the node has no setup class at all
    Guid classGuid;
    uint32_t devInst = 0;
    bool keysListed = true;  // false: the listing of its property keys failed
    std::vector<DeviceProperty> properties;
};

struct DeviceInterfaceInstance {
    Guid interfaceClass;
    std::vector<DeviceProperty> properties;
};

struct DeviceSetupClass {
    Guid guid;
    std::string name;
    std::string description;
    bool keysListed = true;
    std::vector<DeviceProperty> properties;
};

class IvraDeviceTree {
public:
    virtual ~IvraDeviceTree() = default;
    // Every node; false when the tree cannot be read at all (no device node set).
    virtual bool ListNodes(std::vector<DeviceTreeNode>& nodes) = 0;
    // Instances of an interface class, present or not; false when the list cannot be made.
    virtual bool ListInterfaces(const Guid& interfaceClass, std::vector<DeviceInterfaceInstance>& out) = 0;
    // The setup classes the tree knows.
    virtual bool ListClasses(std::vector<DeviceSetupClass>& out) = 0;
};

// The program's devices in the device manager. A node served by a driver library is in that driver's
// class (the bus in System, the display child in Display) and describes itself by the driver; a pen child
// belongs to the human-interface class (the program injects its input, no driver library is needed);
// any other node without a driver is a device without a driver (GUID_DEVCLASS_OTHERDEVICES) and keeps the
// text its bus gave it.
std::unique_ptr<IvraDeviceTree> MakeProgramDeviceTree();

// The machine's devices: the buses under <root>/sys/bus (each device with its driver, modalias and ids)
// and the USB devices that libusb lists (with useUsb); classes from <root>/sys/class.
std::unique_ptr<IvraDeviceTree> MakeSystemDeviceTree(const std::string& root = "/", bool useUsb = true);

// A property of a node by key; null when absent.
const DeviceProperty* FindProperty(const std::vector<DeviceProperty>& properties, const DevPropKey& key);
// The text of a string property (up to its first NUL); empty when absent or not a string.
std::wstring PropertyText(const DeviceProperty* property);

}  // namespace Ivra::Diagnostics
