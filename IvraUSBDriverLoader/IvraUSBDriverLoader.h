// ivra-driver-installer: installs the WinUSB driver for one Android USB device, or installs or removes
// IvraWPDFilter as a lower filter of the portable-device class.
//
//   ivra-driver-installer "<device id>"
//   ivra-driver-installer --install-wpdfilter <driver file>
//   ivra-driver-installer --uninstall-wpdfilter
//
// Options are matched without case; further arguments are ignored. The exit code is 0 when the job
// was done and 1 otherwise. Progress goes to standard output, failures to standard error.
#pragma once

#include "Platform/usb/usb.h"

#include <ostream>
#include <string>
#include <vector>

namespace IvraUSBDriverLoader {

// The device interface class of phones that the WinUSB package serves.
constexpr const char* kAndroidWinUsbInterface = "{D3CAF2F3-1735-49D4-ADD0-42894599BE34}";
constexpr const char* kAndroidInfName = "Android_Device.inf";
constexpr const char* kFilterName = "IvraWPDFilter";

// The program: args[0] is its own path. The machine's USB bus unless one is given.
int DriverLoaderMain(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                     Platform::usb::Backend* bus = nullptr);

}  // namespace IvraUSBDriverLoader
