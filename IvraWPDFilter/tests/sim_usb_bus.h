// A USB bus for tests, kept as files in a folder: each "<name>.dev" is one attached device, and every
// control transfer it receives is appended to "<name>.log" as one line
// "<requestType> <request> <value> <index> <length>[ <data>]" (hex; data as text). A device file holds
// key=value lines:
//   vid=18d1  pid=4ee1  serial=A1  product=Pixel  address=3  interfaces=ff/ff/00,06/01/01
//   protocol=2 | fail | timeout     the answer to GET_PROTOCOL (default 2)
//   refuse=0,3                      the string indexes it refuses
//   open=fail                       it cannot be opened
// A device that receives START leaves the bus and comes back in accessory mode (product id 2d01).
#pragma once

#include "Platform/usb/usb.h"

#include <cstdio>
#include <fstream>
#include <string>

namespace wpdfilter_test {

// Puts a device on the bus in one step: an Android phone in media-transfer mode with the serial number
// given, at the address given, and any further key=value lines.
inline void PlugSimDevice(const std::string& folder, const std::string& serial, int address,
                          const std::string& extra = "", const std::string& interfaces = "ff/ff/00") {
    const std::string path = folder + "/" + serial + ".dev";
    {
        std::ofstream f(path + ".tmp");
        f << "vid=18d1\npid=4ee1\nserial=" << serial << "\nproduct=Phone " << serial << "\naddress=" << address
          << "\ninterfaces=" << interfaces << "\n"
          << extra;
    }
    std::rename((path + ".tmp").c_str(), path.c_str());
}

class FolderBus final : public Platform::usb::Backend {
public:
    explicit FolderBus(std::string folder) : m_folder(std::move(folder)) {}
    bool list(std::vector<Platform::usb::DeviceInfo>& devices) override;
    std::unique_ptr<Platform::usb::DeviceHandle> open(const Platform::usb::DeviceInfo& device, int* error) override;

private:
    std::string m_folder;
};

}  // namespace wpdfilter_test
