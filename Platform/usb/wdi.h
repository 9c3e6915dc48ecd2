// The USB driver-installation library of the original platform, on this system: the list of attached
// USB devices with their ids, descriptions and drivers (libusb), a driver package written for one of
// them, and its installation, which the device manager records on the device's node (the driver and the
// device interface the package names). The machine's own drivers and device rules are never changed.
#pragma once

#include "Platform/usb/usb.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Platform::usb::wdi {

// Results, numbered as that library numbers them.
constexpr int WDI_SUCCESS = 0;
constexpr int WDI_ERROR_IO = -1;
constexpr int WDI_ERROR_INVALID_PARAM = -2;
constexpr int WDI_ERROR_ACCESS = -3;
constexpr int WDI_ERROR_NO_DEVICE = -4;
constexpr int WDI_ERROR_NOT_FOUND = -5;
constexpr int WDI_ERROR_RESOURCE = -11;
constexpr int WDI_ERROR_NOT_SUPPORTED = -12;

enum wdi_driver_type { WDI_WINUSB = 0, WDI_LIBUSB0, WDI_LIBUSBK, WDI_CDC, WDI_USER };

struct wdi_options_create_list {
    bool list_all = false;          // also the devices that have a driver already
    bool list_hubs = false;
    bool trim_whitespaces = false;  // of the descriptions
};

struct wdi_device_info {
    uint16_t vid = 0;
    uint16_t pid = 0;
    std::string desc;
    std::string driver;       // the driver that serves it now, empty when none
    std::string device_id;    // its instance id, "USB\VID_18D1&PID_4EE1\<serial>"
    std::string hardware_id;  // "USB\VID_18D1&PID_4EE1"
};

struct wdi_options_prepare_driver {
    wdi_driver_type driver_type = WDI_WINUSB;
    std::string vendor_name;
    std::string device_guid;  // the device interface class of the installed driver ("{...}")
    bool disable_cat = false;
    bool disable_signing = false;
    std::string cert_subject;
    bool use_wcid_driver = false;
    bool external_inf = false;
};

// The attached devices in bus order; the machine's bus unless a back-end is given.
int wdi_create_list(std::vector<wdi_device_info>* list, const wdi_options_create_list& options,
                    Backend* backend = nullptr);
// Writes the driver package for the device into the folder (an existing absolute one) as inf_name (a
// plain file name).
int wdi_prepare_driver(const wdi_device_info& device, const std::string& path, const std::string& inf_name,
                       const wdi_options_prepare_driver& options);
// Installs the package that wdi_prepare_driver wrote: the device must still be attached, and the package
// file may be changed by nobody but root and this user (WDI_ERROR_ACCESS otherwise).
int wdi_install_driver(const wdi_device_info& device, const std::string& path, const std::string& inf_name,
                       Backend* backend = nullptr);

// The driver name the device manager records for an installed WinUSB package.
constexpr const char* kWinUsbDriver = "WinUSB";

}  // namespace Platform::usb::wdi
