// A device tree made in the test, for the driver checks and the dump.
#pragma once

#include "Subsystems/telemetry/IvraDeviceTree.h"

namespace IvraTest {

using namespace Ivra::Diagnostics;

inline DeviceTreeNode Node(const std::string& instanceId, const Guid& cls, const std::string& description,
                           const std::string& name = std::string(), bool classProperty = true) {
    DeviceTreeNode n;
    n.instanceId = instanceId;
    n.classGuid = cls;
    auto text = [&](const DevPropKey& key, const std::string& value) {
        if (!value.empty()) n.properties.push_back({key, kDevPropTypeString, Utf16Value(value), true});
    };
    text(DEVPKEY_Device_DeviceDesc, description);
    text(DEVPKEY_NAME, name);
    if (classProperty) text(DEVPKEY_Device_Class, "Class");
    return n;
}

inline void AddText(DeviceTreeNode& n, const DevPropKey& key, const std::string& value) {
    n.properties.push_back({key, kDevPropTypeString, Utf16Value(value), true});
}

class MadeTree : public IvraDeviceTree {
public:
    bool ListNodes(std::vector<DeviceTreeNode>& out) override {
        out = nodes;
        return readable;
    }
    bool ListInterfaces(const Guid&, std::vector<DeviceInterfaceInstance>& out) override {
        out = interfaces;
        return readable;
    }
    bool ListClasses(std::vector<DeviceSetupClass>& out) override {
        out = classes;
        return readable;
    }
    bool readable = true;
    std::vector<DeviceTreeNode> nodes;
    std::vector<DeviceInterfaceInstance> interfaces;
    std::vector<DeviceSetupClass> classes;
};

}  // namespace IvraTest
