#include "Subsystems/utility/Ivra_DeviceHelpers.h"

#include "Subsystems/utility/Ivra_Log.h"

#include <cctype>
#include <cstdio>
#include <dirent.h>
#include <fstream>

namespace {

const Ivra::Logger::UnitLog s_log{L"utils"};

constexpr int kModelCodeFlag = 2048;

int StripFlag(int code) { return code > kModelCodeFlag ? code - kModelCodeFlag : code; }

std::string ReadLine(const std::string& path) {
    std::ifstream f(path);
    std::string line;
    std::getline(f, line);
    return line;
}

}  // namespace

int RoundUpToEven(int value) { return value + (value & 1); }

int RoundUpToMultiple(int value, int step) {
    if (step == 0) return value;
    const int rest = value % step;
    if (rest == 0) return value;
    return rest > 0 ? value + (step - rest) : value - rest;
}

bool IsDeviceModelCode31To34(int modelCode) {
    const int x = StripFlag(modelCode);
    return x >= 31 && x <= 34;
}

bool IsDeviceModelCode33To34(int modelCode) {
    const int x = StripFlag(modelCode);
    return x == 33 || x == 34;
}

bool IsDeviceModelCode23To26(int modelCode) {
    const int x = StripFlag(modelCode);
    return x >= 23 && x <= 26;
}

bool IsDeviceModelCodeNot3_4_11_12(int modelCode) {
    const int x = StripFlag(modelCode);
    return x != 3 && x != 4 && x != 11 && x != 12;
}

bool IsDeviceModelCodeOutsideGroups(int modelCode) {
    const int x = StripFlag(modelCode);
    return !((x >= 5 && x <= 10) || (x >= 15 && x <= 20) || (x >= 23 && x <= 26));
}

bool IsDeviceModelCode3_4_11_12OrListedProduct(uint16_t usbProductId, int modelCode) {
    const int x = StripFlag(StripFlag(modelCode));
    if (x == 3 || x == 4 || x == 11 || x == 12) return true;
    switch (usbProductId) {
        case 0x129F:
        case 0x12A2:
        case 0x12A3:
        case 0x12A4:
        case 0x12A5:
        case 0x12A6:
        case 0x12A9: return true;
        default: return false;
    }
}

uint32_t numberOfAppleDevicePluggedIn(const std::string& usbDeviceTree) {
    s_log.Detailed(L"numberOfAppleDevicePluggedIn");
    DIR* dir = opendir(usbDeviceTree.c_str());
    if (!dir) return 0;
    uint32_t count = 0;
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        const std::string device = usbDeviceTree + "/" + entry->d_name;
        const std::string vendor = ReadLine(device + "/idVendor");
        const std::string product = ReadLine(device + "/idProduct");
        if (vendor.empty() || product.empty()) continue;  // interfaces, not devices
        std::string id = "USB\\VID_" + vendor + "&PID_" + product + "\\" + ReadLine(device + "/serial");
        // Instance ids spell the hexadecimal ids in upper case; the serial keeps its case.
        for (size_t i = 8; i < 21 && i < id.size(); ++i) id[i] = char(toupper(static_cast<unsigned char>(id[i])));
        if (id.find("VID_05AC") != std::string::npos) ++count;
    }
    closedir(dir);
    return count;
}

bool IsAppleDevicePluggedIn() {
    s_log.Detailed(L"IsAppleDevicePluggedIn");
    return numberOfAppleDevicePluggedIn() > 0;
}
