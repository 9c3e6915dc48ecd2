// The two records a Wi-Fi device announces itself with, read without trusting their lengths: its UDP
// announcement (a 200-byte device record at the start of the datagram) and the TXT record of its DNS-SD
// service (length-prefixed "key=value" strings with the keys "iOSIP", "DeviceName" and "IvraMorvaUUID").
#pragma once

#include "Subsystems/sessions/direct/DirectDeviceInfo.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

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

// The announcements taken from each sender (by IPv4 address) during one listening: at most kPerSecond in
// any second counted from the first one taken. A device announces itself about once a second; more than a
// few a second from one address is a flood (of made-up devices, say), and the rest of it is refused. At most
// kMaxSenders senders are followed; while that many have announced within the last second, a new sender is
// refused too.
class AnnouncementLimiter {
public:
    static constexpr int kPerSecond = 4;
    static constexpr size_t kMaxSenders = 1024;
    enum class Verdict { Taken, Refused, RefusedFirst };  // RefusedFirst: the sender's first refusal
    Verdict admit(uint32_t sender, uint64_t nowMs);

private:
    struct Window {
        uint64_t startMs = 0;
        int taken = 0;
        bool refused = false;
    };
    std::unordered_map<uint32_t, Window> m_senders;
};

}  // namespace IvraWifiRecords
