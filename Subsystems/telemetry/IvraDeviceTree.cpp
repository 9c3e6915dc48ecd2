#include "Subsystems/telemetry/IvraDeviceTree.h"

#include "Subsystems/telemetry/IvraDiagnosticText.h"

#include "Platform/devices/devices.h"
#include "Platform/sysinfo/sysinfo.h"
#include "Platform/usb/usb.h"
#include "Platform/text/utf.h"

#include <algorithm>
#include <cctype>
#include <dirent.h>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

namespace Ivra::Diagnostics {

namespace {

// Device-node status bits and problem codes, numbered as the configuration manager numbers them.
constexpr uint32_t kDnDriverLoaded = 0x2, kDnStarted = 0x8, kDnHasProblem = 0x400;
constexpr uint32_t kProblemPhantom = 24, kProblemFailedInstall = 28;

const DevPropKey kInterfaceEnabled{GuidFromText("026e516e-b814-414b-83cd-856d6fef4822"), 3};
const DevPropKey kClassName{GuidFromText("259abffc-50a7-47ce-af08-68c9a7d73366"), 2};

std::string Lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}
std::string Upper(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return s;
}
std::string BaseName(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}
std::string Stem(const std::string& path) {
    const std::string base = BaseName(path);
    const size_t dot = base.find('.');
    return dot == std::string::npos ? base : base.substr(0, dot);
}

void AddText(std::vector<DeviceProperty>& p, const DevPropKey& key, const std::string& text) {
    if (!text.empty()) p.push_back({key, kDevPropTypeString, Utf16Value(text), true});
}
void AddList(std::vector<DeviceProperty>& p, const DevPropKey& key, const std::vector<std::string>& items) {
    if (!items.empty()) p.push_back({key, kDevPropTypeStringList, Utf16ListValue(items), true});
}
void AddNumber(std::vector<DeviceProperty>& p, const DevPropKey& key, uint32_t v) {
    p.push_back({key, kDevPropTypeUInt32, UInt32Value(v), true});
}
void AddGuid(std::vector<DeviceProperty>& p, const DevPropKey& key, const Guid& g) {
    p.push_back({key, kDevPropTypeGuid, GuidValue(g), true});
}

bool HasId(const Platform::devices::DeviceNode& node, const char* word) {
    for (const std::string& id : node.hardwareIds)
        if (Lower(id).find(word) != std::string::npos) return true;
    return false;
}

std::vector<std::string> Entries(const std::string& folder) {
    std::vector<std::string> out;
    DIR* d = opendir(folder.c_str());
    if (!d) return out;
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') out.push_back(e->d_name);
    closedir(d);
    std::sort(out.begin(), out.end());
    return out;
}

std::string LinkName(const std::string& path) {
    char buf[4096];
    const ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
    return n > 0 ? BaseName(std::string(buf, static_cast<size_t>(n))) : std::string();
}

// Text from a device (descriptor strings, firmware names) is outside text: made safe before it is kept.
std::string Safe(const std::string& text) { return Platform::text::ToUtf8Lenient(EscapePeerText(text)); }

class ProgramDeviceTree : public IvraDeviceTree {
public:
    bool ListNodes(std::vector<DeviceTreeNode>& out) override {
        out.clear();
        uint32_t index = 0;
        for (const Platform::devices::DeviceNode& node : Platform::devices::ListDeviceNodes()) {
            DeviceTreeNode n;
            n.instanceId = node.instanceId;
            n.devInst = ++index;
            const bool bound = !node.driver.empty();
            const bool pen = HasId(node, "ivrapencil");
            std::string className;
            if (bound && HasId(node, "ivradisplay")) {
                n.classGuid = GUID_DEVCLASS_DISPLAY;
                className = "Display";
            } else if (bound) {
                n.classGuid = GUID_DEVCLASS_SYSTEM;
                className = "System";
            } else if (pen) {
                n.classGuid = GUID_DEVCLASS_HIDCLASS;
                className = "HIDClass";
            } else {
                n.classGuid = GUID_DEVCLASS_OTHERDEVICES;
                className = "Other";
            }
            // A bound node describes itself by its driver, as an installed driver package names its device.
            const std::string description = bound ? Stem(node.driver) : node.description;
            std::vector<DeviceProperty>& p = n.properties;
            AddText(p, DEVPKEY_Device_DeviceDesc, description);
            AddText(p, DEVPKEY_NAME, description);
            AddText(p, DEVPKEY_Device_BusReportedDeviceDesc, node.description);
            AddList(p, DEVPKEY_Device_HardwareIds, node.hardwareIds);
            AddList(p, DEVPKEY_Device_CompatibleIds, node.compatibleIds);
            AddText(p, DEVPKEY_Device_Class, className);
            AddGuid(p, DEVPKEY_Device_ClassGuid, n.classGuid);
            AddText(p, DEVPKEY_Device_InstanceId, node.instanceId);
            AddText(p, DEVPKEY_Device_Parent, node.parent);
            AddText(p, DEVPKEY_Device_EnumeratorName, node.instanceId.substr(0, node.instanceId.find('\\')));
            if (bound) {
                AddText(p, DEVPKEY_Device_Service, Stem(node.driver));
                AddText(p, DEVPKEY_Device_DriverInfPath, node.driver);
            }
            const bool working = node.present && (bound || pen);
            AddNumber(p, DEVPKEY_Device_DevNodeStatus,
                      !node.present ? 0 : working ? (kDnDriverLoaded | kDnStarted) : kDnHasProblem);
            AddNumber(p, DEVPKEY_Device_ProblemCode, !node.present ? kProblemPhantom : working ? 0 : kProblemFailedInstall);
            out.push_back(std::move(n));
        }
        return true;
    }

    bool ListInterfaces(const Guid& interfaceClass, std::vector<DeviceInterfaceInstance>& out) override {
        out.clear();
        std::vector<Platform::devices::DeviceInterface> found;
        const std::wstring text = FormatGuid(interfaceClass);
        if (!Platform::devices::ListInterfaces("{" + Platform::text::ToUtf8Lenient(text) + "}", false, &found)) return false;
        for (const Platform::devices::DeviceInterface& itf : found) {
            DeviceInterfaceInstance instance;
            instance.interfaceClass = interfaceClass;
            AddText(instance.properties, DEVPKEY_Device_InstanceId, itf.instanceId);
            const auto node = Platform::devices::FindDeviceNode(itf.instanceId);
            instance.properties.push_back({kInterfaceEnabled, kDevPropTypeBoolean, BoolValue(node && node->present), true});
            out.push_back(std::move(instance));
        }
        return true;
    }

    bool ListClasses(std::vector<DeviceSetupClass>& out) override {
        out.clear();
        const std::pair<const Guid*, const char*> classes[] = {{&GUID_DEVCLASS_SYSTEM, "System"},
                                                                {&GUID_DEVCLASS_DISPLAY, "Display"},
                                                                {&GUID_DEVCLASS_HIDCLASS, "HIDClass"},
                                                                {&GUID_DEVCLASS_OTHERDEVICES, "Other"}};
        const char* descriptions[] = {"System devices", "Display adapters", "Human Interface Devices", "Other devices"};
        for (size_t i = 0; i < 4; ++i) {
            DeviceSetupClass c;
            c.guid = *classes[i].first;
            c.name = classes[i].second;
            c.description = descriptions[i];
            AddText(c.properties, kClassName, c.description);
            out.push_back(std::move(c));
        }
        return true;
    }
};

class SystemDeviceTree : public IvraDeviceTree {
public:
    SystemDeviceTree(std::string root, bool useUsb) : m_root(root == "/" ? std::string() : root), m_useUsb(useUsb) {}

    bool ListNodes(std::vector<DeviceTreeNode>& out) override {
        out.clear();
        const std::string busRoot = m_root + "/sys/bus";
        uint32_t index = 0;
        // USB names by bus and address, for the devices libusb lists.
        std::map<std::pair<int, int>, std::pair<std::string, std::string>> usbNames;
        for (const std::string& bus : Entries(busRoot)) {
            const std::string devices = busRoot + "/" + bus + "/devices";
            for (const std::string& name : Entries(devices)) {
                const std::string dev = devices + "/" + name;
                if (bus == "usb") {
                    const int busnum = std::atoi(Platform::sysinfo::ReadTextFile(dev + "/busnum", 16).c_str());
                    const int devnum = std::atoi(Platform::sysinfo::ReadTextFile(dev + "/devnum", 16).c_str());
                    if (busnum > 0)
                        usbNames[{busnum, devnum}] = {Safe(Platform::sysinfo::ReadTextFile(dev + "/product", 256)),
                                                      Safe(Platform::sysinfo::ReadTextFile(dev + "/manufacturer", 256))};
                    if (m_useUsb && busnum > 0) continue;  // listed from libusb below
                }
                DeviceTreeNode n;
                n.instanceId = Upper(bus) + "\\" + name;
                n.devInst = ++index;
                const std::string driver = LinkName(dev + "/driver");
                std::string modalias;
                for (const std::string& line : Lines(Platform::sysinfo::ReadTextFile(dev + "/uevent")))
                    if (line.rfind("MODALIAS=", 0) == 0) modalias = line.substr(9);
                n.classGuid = driver.empty() ? GUID_DEVCLASS_OTHERDEVICES : bus == "usb" ? GUID_DEVCLASS_USB : GUID_DEVCLASS_SYSTEM;
                std::vector<DeviceProperty>& p = n.properties;
                AddText(p, DEVPKEY_Device_InstanceId, n.instanceId);
                AddText(p, DEVPKEY_Device_EnumeratorName, Upper(bus));
                if (!modalias.empty()) AddList(p, DEVPKEY_Device_HardwareIds, {Safe(modalias)});
                AddText(p, DEVPKEY_Device_DeviceDesc, Safe(Platform::sysinfo::ReadTextFile(dev + "/product", 256)));
                AddText(p, DEVPKEY_Device_Manufacturer, Safe(Platform::sysinfo::ReadTextFile(dev + "/manufacturer", 256)));
                AddText(p, DEVPKEY_Device_Driver, driver);
                AddText(p, DEVPKEY_Device_Service, driver);
                AddText(p, DEVPKEY_Device_Class, driver.empty() ? "Other" : bus == "usb" ? "USB" : "System");
                AddGuid(p, DEVPKEY_Device_ClassGuid, n.classGuid);
                AddText(p, DEVPKEY_Device_LocationInfo, Safe(Resolved(dev)));
                AddNumber(p, DEVPKEY_Device_DevNodeStatus, driver.empty() ? 0 : (kDnDriverLoaded | kDnStarted));
                out.push_back(std::move(n));
            }
        }
        if (m_useUsb) {
            std::vector<Platform::usb::DeviceInfo> usb;
            Platform::usb::Backend* backend = Platform::usb::LibusbBackend();
            if (backend && backend->list(usb)) {
                for (const Platform::usb::DeviceInfo& d : usb) {
                    char id[64], hw[40];
                    snprintf(hw, sizeof hw, "USB\\VID_%04X&PID_%04X", d.vendorId, d.productId);
                    snprintf(id, sizeof id, "%s\\%u-%u", hw, unsigned(d.bus), unsigned(d.address));
                    DeviceTreeNode n;
                    n.instanceId = id;
                    n.devInst = ++index;
                    n.classGuid = d.driver.empty() ? GUID_DEVCLASS_OTHERDEVICES : GUID_DEVCLASS_USB;
                    std::vector<DeviceProperty>& p = n.properties;
                    const auto names = usbNames[{int(d.bus), int(d.address)}];
                    AddText(p, DEVPKEY_Device_InstanceId, n.instanceId);
                    AddText(p, DEVPKEY_Device_EnumeratorName, "USB");
                    AddList(p, DEVPKEY_Device_HardwareIds, {hw});
                    AddText(p, DEVPKEY_Device_DeviceDesc, names.first);
                    AddText(p, DEVPKEY_Device_Manufacturer, names.second);
                    AddText(p, DEVPKEY_Device_Driver, d.driver);
                    AddText(p, DEVPKEY_Device_Service, d.driver);
                    AddText(p, DEVPKEY_Device_Class, d.driver.empty() ? "Other" : "USB");
                    AddGuid(p, DEVPKEY_Device_ClassGuid, n.classGuid);
                    AddNumber(p, DEVPKEY_Device_Address, d.address);
                    AddNumber(p, DEVPKEY_Device_DevNodeStatus, kDnDriverLoaded | kDnStarted);
                    out.push_back(std::move(n));
                }
            }
        }
        return true;
    }

    bool ListInterfaces(const Guid&, std::vector<DeviceInterfaceInstance>& out) override {
        out.clear();
        return true;
    }

    bool ListClasses(std::vector<DeviceSetupClass>& out) override {
        out.clear();
        const std::string classes = m_root + "/sys/class";
        struct stat st;
        if (stat(classes.c_str(), &st) != 0) return false;
        for (const std::string& name : Entries(classes)) {
            DeviceSetupClass c;
            c.name = name;
            c.description = "device class " + name + " (" + std::to_string(Entries(classes + "/" + name).size()) + " devices)";
            out.push_back(std::move(c));
        }
        return true;
    }

private:
    static std::vector<std::string> Lines(const std::string& text) {
        std::vector<std::string> out;
        size_t start = 0;
        while (start <= text.size()) {
            const size_t end = text.find('\n', start);
            out.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
            if (end == std::string::npos) break;
            start = end + 1;
        }
        return out;
    }
    std::string Resolved(const std::string& path) const {
        char buf[4096];
        if (!realpath(path.c_str(), buf)) return {};
        std::string r = buf;
        if (!m_root.empty() && r.rfind(m_root, 0) == 0) r = r.substr(m_root.size());
        return r;
    }

    std::string m_root;
    bool m_useUsb;
};

}  // namespace

std::unique_ptr<IvraDeviceTree> MakeProgramDeviceTree() { return std::make_unique<ProgramDeviceTree>(); }

std::unique_ptr<IvraDeviceTree> MakeSystemDeviceTree(const std::string& root, bool useUsb) {
    return std::make_unique<SystemDeviceTree>(root, useUsb);
}

const DeviceProperty* FindProperty(const std::vector<DeviceProperty>& properties, const DevPropKey& key) {
    for (const DeviceProperty& p : properties)
        if (DevPropKeyEquals(p.key, key)) return &p;
    return nullptr;
}

std::wstring PropertyText(const DeviceProperty* property) {
    if (!property || !property->readable || (property->type & 0xFF) != kDevPropTypeString) return {};
    std::wstring out;
    for (size_t i = 0; i + 1 < property->value.size(); i += 2) {
        const char16_t c = static_cast<char16_t>(property->value[i] | (property->value[i + 1] << 8));
        if (c == 0) break;
        out += static_cast<wchar_t>(c);
    }
    return out;
}

}  // namespace Ivra::Diagnostics
