#include "Platform/usb/wdi.h"

#include "Platform/devices/devices.h"
#include "Platform/paths/paths.h"

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace Platform::usb::wdi {

namespace {

// The setup class of USB devices that a WinUSB package installs into.
constexpr const char* kUsbDeviceClass = "{88BAE032-5A81-49F0-BC3D-A4FF138216D6}";

std::string Trim(const std::string& s) {
    const size_t first = s.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return {};
    return s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
}

bool PlainFileName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find_first_of("\r\n") == std::string::npos;
}

bool ValidGuid(const std::string& g) {
    if (g.size() != 38 || g.front() != '{' || g.back() != '}') return false;
    for (size_t i = 1; i < 37; ++i) {
        const bool dash = i == 9 || i == 14 || i == 19 || i == 24;
        if (dash ? g[i] != '-' : !isxdigit(static_cast<unsigned char>(g[i]))) return false;
    }
    return true;
}

bool SafeText(const std::string& s) { return s.find_first_of("\r\n") == std::string::npos; }

wdi_device_info Describe(const DeviceInfo& d, bool trim) {
    wdi_device_info info;
    info.vid = d.vendorId;
    info.pid = d.productId;
    info.device_id = InstanceId(d);
    info.hardware_id = HardwareId(d);
    char fallback[48];
    snprintf(fallback, sizeof fallback, "USB Device (VID_%04X PID_%04X)", d.vendorId, d.productId);
    info.desc = d.product.empty() ? std::string(fallback) : (trim ? Trim(d.product) : d.product);
    // A driver installed through a package here counts before the system's own driver.
    const auto node = Platform::devices::FindDeviceNode(info.device_id);
    info.driver = node && !node->driver.empty() ? node->driver : d.driver;
    return info;
}

}  // namespace

int wdi_create_list(std::vector<wdi_device_info>* list, const wdi_options_create_list& options, Backend* backend) {
    if (!list) return WDI_ERROR_INVALID_PARAM;
    list->clear();
    if (!backend) backend = LibusbBackend();
    if (!backend) return WDI_ERROR_RESOURCE;
    std::vector<DeviceInfo> devices;
    if (!backend->list(devices)) return WDI_ERROR_IO;
    for (const DeviceInfo& d : devices) {
        if (d.deviceClass == 9 && !options.list_hubs) continue;
        wdi_device_info info = Describe(d, options.trim_whitespaces);
        if (!options.list_all && !info.driver.empty()) continue;
        list->push_back(std::move(info));
    }
    return list->empty() ? WDI_ERROR_NO_DEVICE : WDI_SUCCESS;
}

int wdi_prepare_driver(const wdi_device_info& device, const std::string& path, const std::string& inf_name,
                       const wdi_options_prepare_driver& options) {
    struct stat st;
    if (path.empty() || path[0] != '/' || stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
        !PlainFileName(inf_name) || device.device_id.empty() || !SafeText(device.device_id) ||
        !SafeText(device.hardware_id) || !SafeText(device.desc) || !SafeText(options.vendor_name))
        return WDI_ERROR_INVALID_PARAM;
    if (options.driver_type != WDI_WINUSB) return WDI_ERROR_NOT_SUPPORTED;
    if (!options.device_guid.empty() && !ValidGuid(options.device_guid)) return WDI_ERROR_INVALID_PARAM;
    std::ostringstream inf;
    inf << "; Driver package of one USB device\n"
        << "[Version]\nSignature=\"$Windows NT$\"\nClass=USBDevice\nClassGuid=" << kUsbDeviceClass << "\n"
        << "Provider=" << (options.vendor_name.empty() ? "(unknown)" : options.vendor_name) << "\n"
        << "[Device]\nDescription=" << device.desc << "\nHardwareId=" << device.hardware_id
        << "\nDeviceId=" << device.device_id << "\nDriver=" << kWinUsbDriver
        << "\nDeviceInterfaceGUID=" << options.device_guid << "\n";
    // Written beside, then moved into place: a reader never sees half a package.
    const std::string file = path + "/" + inf_name;
    const std::string tmp = file + ".tmp";
    unlink(tmp.c_str());
    {
        std::ofstream out(tmp, std::ios::trunc);
        if (!out || !(out << inf.str()) || !out.flush()) {
            unlink(tmp.c_str());
            return WDI_ERROR_IO;
        }
    }
    chmod(tmp.c_str(), 0644);
    if (rename(tmp.c_str(), file.c_str()) != 0) {
        unlink(tmp.c_str());
        return WDI_ERROR_IO;
    }
    return WDI_SUCCESS;
}

int wdi_install_driver(const wdi_device_info& device, const std::string& path, const std::string& inf_name,
                       Backend* backend) {
    if (path.empty() || path[0] != '/' || !PlainFileName(inf_name) || device.device_id.empty())
        return WDI_ERROR_INVALID_PARAM;
    const std::string file = path + "/" + inf_name;
    struct stat st;
    if (stat(file.c_str(), &st) != 0) return WDI_ERROR_NOT_FOUND;
    // A package that someone else could have changed since it was written is not installed.
    if (!Platform::paths::IsProtectedPath(file)) return WDI_ERROR_ACCESS;
    std::map<std::string, std::string> fields;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        const size_t eq = line.find('=');
        if (eq != std::string::npos && line[0] != ';') fields[line.substr(0, eq)] = line.substr(eq + 1);
    }
    if (fields["DeviceId"] != device.device_id || fields["Driver"] != kWinUsbDriver) return WDI_ERROR_INVALID_PARAM;
    const std::string guid = fields["DeviceInterfaceGUID"];
    if (!guid.empty() && !ValidGuid(guid)) return WDI_ERROR_INVALID_PARAM;

    // The device must still be there.
    if (!backend) backend = LibusbBackend();
    if (!backend) return WDI_ERROR_RESOURCE;
    std::vector<DeviceInfo> devices;
    if (!backend->list(devices)) return WDI_ERROR_IO;
    const DeviceInfo* attached = nullptr;
    for (const DeviceInfo& d : devices)
        if (InstanceId(d) == device.device_id) attached = &d;
    if (!attached) return WDI_ERROR_NO_DEVICE;

    Platform::devices::DeviceNode node;
    if (auto existing = Platform::devices::FindDeviceNode(device.device_id)) node = *existing;
    node.instanceId = device.device_id;
    node.hardwareIds = {HardwareId(*attached)};
    node.description = fields["Description"];
    node.driver = kWinUsbDriver;
    node.classGuid = kUsbDeviceClass;
    node.present = true;
    if (!Platform::devices::AddDeviceNode(node)) return WDI_ERROR_IO;
    // Programs find the device through the interface the package names; its pipes are reached with
    // libusb, not through a driver host.
    if (!guid.empty() && Platform::devices::RegisterInterface(guid, device.device_id, std::string()).empty())
        return WDI_ERROR_IO;
    return WDI_SUCCESS;
}

}  // namespace Platform::usb::wdi
