#include "Platform/usb/usb.h"

#include <libusb-1.0/libusb.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <unistd.h>

namespace Platform::usb {
namespace {

// Devices open now (the context is not ended under one).
std::atomic<int> g_openHandles{0};

class LibusbHandle final : public DeviceHandle {
public:
    explicit LibusbHandle(libusb_device_handle* handle) : m_handle(handle) { ++g_openHandles; }
    ~LibusbHandle() override {
        if (m_claimed >= 0) libusb_release_interface(m_handle, m_claimed);
        libusb_close(m_handle);
        --g_openHandles;
    }
    int setAutoDetachKernelDriver(bool on) override { return libusb_set_auto_detach_kernel_driver(m_handle, on ? 1 : 0); }
    int claimInterface(int number) override {
        const int r = libusb_claim_interface(m_handle, number);
        if (r == 0) m_claimed = number;
        return r;
    }
    std::vector<Endpoint> endpoints() override {
        std::vector<Endpoint> out;
        libusb_config_descriptor* config = nullptr;
        if (libusb_get_active_config_descriptor(libusb_get_device(m_handle), &config) != 0 || !config) return out;
        if (config->bNumInterfaces > 0 && config->interface[0].num_altsetting > 0) {
            const libusb_interface_descriptor& alt = config->interface[0].altsetting[0];
            for (int i = 0; i < alt.bNumEndpoints; ++i)
                out.push_back(Endpoint{alt.endpoint[i].bEndpointAddress, alt.endpoint[i].bmAttributes,
                                       uint16_t(alt.endpoint[i].wMaxPacketSize & 0x7FF)});
        }
        libusb_free_config_descriptor(config);
        return out;
    }
    int controlTransfer(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index, uint8_t* data,
                        uint16_t length, unsigned timeoutMs) override {
        return libusb_control_transfer(m_handle, requestType, request, value, index, data, length, timeoutMs);
    }
    int bulkTransfer(uint8_t endpoint, uint8_t* data, int length, int* transferred, unsigned timeoutMs) override {
        return libusb_bulk_transfer(m_handle, endpoint, data, length, transferred, timeoutMs);
    }

private:
    libusb_device_handle* m_handle;
    int m_claimed = -1;
};

// The kernel driver bound to interface 0 of a device, from sysfs.
std::string boundDriver(libusb_device* device) {
    uint8_t ports[8];
    const int n = libusb_get_port_numbers(device, ports, sizeof ports);
    if (n <= 0) return {};
    std::string path = "/sys/bus/usb/devices/" + std::to_string(libusb_get_bus_number(device)) + "-";
    for (int i = 0; i < n; ++i) path += (i ? "." : "") + std::to_string(ports[i]);
    path += ":1.0/driver/module";
    char target[256] = {};
    // The driver's name is the last part of its link.
    std::string link = path.substr(0, path.size() - 7);
    const ssize_t len = readlink(link.c_str(), target, sizeof target - 1);
    if (len <= 0) return {};
    std::string t(target, size_t(len));
    const size_t slash = t.rfind('/');
    return slash == std::string::npos ? t : t.substr(slash + 1);
}

// The device's place on the bus ("1-2.3") and its strings as the kernel read them (no need to open it).
void describe(libusb_device* device, DeviceInfo& info) {
    uint8_t ports[8];
    const int n = libusb_get_port_numbers(device, ports, sizeof ports);
    if (n <= 0) return;
    info.portPath = std::to_string(libusb_get_bus_number(device)) + "-";
    for (int i = 0; i < n; ++i) info.portPath += (i ? "." : "") + std::to_string(ports[i]);
    auto read = [&](const char* name) {
        std::ifstream in("/sys/bus/usb/devices/" + info.portPath + "/" + name);
        std::string line;
        std::getline(in, line);
        return line;
    };
    info.manufacturer = read("manufacturer");
    info.product = read("product");
    info.serial = read("serial");
}

class Libusb final : public Backend {
public:
    // The context's own event thread ends with it (at the program's end). A device still open there
    // belongs to a thread that was left behind at shut-down: the context stays for it.
    ~Libusb() override {
        if (m_context && g_openHandles.load() == 0) libusb_exit(m_context);
    }
    bool start() { return libusb_init(&m_context) == 0; }
    bool list(std::vector<DeviceInfo>& devices) override {
        devices.clear();
        libusb_device** all = nullptr;
        const ssize_t n = libusb_get_device_list(m_context, &all);
        if (n < 0) return false;
        for (ssize_t i = 0; i < n; ++i) {
            libusb_device_descriptor d{};
            if (libusb_get_device_descriptor(all[i], &d) != 0) continue;
            DeviceInfo info;
            info.vendorId = d.idVendor;
            info.productId = d.idProduct;
            info.bus = libusb_get_bus_number(all[i]);
            info.address = libusb_get_device_address(all[i]);
            info.driver = boundDriver(all[i]);
            info.deviceClass = d.bDeviceClass;
            describe(all[i], info);
            libusb_config_descriptor* config = nullptr;
            if (libusb_get_active_config_descriptor(all[i], &config) == 0 && config) {
                for (int k = 0; k < config->bNumInterfaces; ++k) {
                    if (config->interface[k].num_altsetting <= 0) continue;
                    const libusb_interface_descriptor& alt = config->interface[k].altsetting[0];
                    info.interfaces.push_back({alt.bInterfaceClass, alt.bInterfaceSubClass, alt.bInterfaceProtocol});
                }
                libusb_free_config_descriptor(config);
            }
            devices.push_back(info);
        }
        libusb_free_device_list(all, 1);
        return true;
    }
    std::unique_ptr<DeviceHandle> open(const DeviceInfo& wanted, int* error) override {
        libusb_device** all = nullptr;
        const ssize_t n = libusb_get_device_list(m_context, &all);
        if (n < 0) {
            if (error) *error = int(n);
            return nullptr;
        }
        std::unique_ptr<DeviceHandle> result;
        int status = kErrorNotFound;
        for (ssize_t i = 0; i < n && !result; ++i) {
            if (libusb_get_bus_number(all[i]) != wanted.bus || libusb_get_device_address(all[i]) != wanted.address) continue;
            libusb_device_handle* handle = nullptr;
            status = libusb_open(all[i], &handle);
            if (status == 0) result = std::make_unique<LibusbHandle>(handle);
        }
        libusb_free_device_list(all, 1);
        if (error) *error = result ? 0 : status;
        return result;
    }

private:
    libusb_context* m_context = nullptr;
};

}  // namespace

std::string HardwareId(const DeviceInfo& device) {
    char text[32];
    snprintf(text, sizeof text, "USB\\VID_%04X&PID_%04X", device.vendorId, device.productId);
    return text;
}

std::string InstanceId(const DeviceInfo& device) {
    // A serial number names the device wherever it is plugged in; else its place on the bus does.
    const std::string where = !device.serial.empty()   ? device.serial
                              : !device.portPath.empty() ? device.portPath
                                                         : std::to_string(device.bus) + "-" + std::to_string(device.address);
    return HardwareId(device) + "\\" + where;
}

Backend* LibusbBackend() {
    static const std::unique_ptr<Libusb> backend = [] {
        auto b = std::make_unique<Libusb>();
        if (!b->start()) b.reset();
        return b;
    }();
    return backend.get();
}

}  // namespace Platform::usb
