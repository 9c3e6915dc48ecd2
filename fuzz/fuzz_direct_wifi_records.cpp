// The Wi-Fi device records: a UDP announcement and a DNS-SD TXT record, from any bytes.
#include "Subsystems/sessions/direct/IvraWifiRecords.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    DirectDeviceInfo device;
    if (IvraWifiRecords::deviceFromAnnouncement(data, size, "192.0.2.1", device)) {
        if (std::strcmp(device.address, "192.0.2.1") != 0 || device.deviceName[31] != '\0' || device.deviceUuid[119] != '\0')
            abort();
    }
    const DirectDeviceInfo fromTxt = IvraWifiRecords::deviceFromTxtRecord(data, size, "");
    if (fromTxt.address[31] != '\0' || fromTxt.deviceName[31] != '\0' || fromTxt.deviceUuid[119] != '\0') abort();
    if (IvraWifiRecords::txtValue(data, size, "DeviceName", 32).size() > 31) abort();
    return 0;
}
