// The two records a Wi-Fi device announces itself with, read without trusting their lengths: its UDP
// announcement (a 200-byte device record at the start of the datagram) and the TXT record of its DNS-SD
// service (length-prefixed "key=value" strings with the keys "iOSIP", "DeviceName" and "IvraMorvaUUID").
#pragma once

#include "Subsystems/sessions/direct/DirectDeviceInfo.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace IvraWifiRecords {

// The value of a TXT key (compared without case, as DNS-SD keys are), cut to width - 1 bytes; empty when the
// record lacks it or its strings run past the record's end.
std::string txtValue(const uint8_t* record, size_t length, const char* key, size_t width);
// The device a resolved service describes: the resolved address, or the "iOSIP" value when none resolved.
DirectDeviceInfo deviceFromTxtRecord(const uint8_t* record, size_t length, const std::string& resolvedAddress);
// A datagram of at least 200 bytes whose record carries the companion kind code: the record, with the
// sender's address text in its address field. False for any other datagram.
bool deviceFromAnnouncement(const uint8_t* datagram, size_t length, const std::string& senderAddress,
                            DirectDeviceInfo& device);

}  // namespace IvraWifiRecords
