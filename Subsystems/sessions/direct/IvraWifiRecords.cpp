#include "Subsystems/sessions/direct/IvraWifiRecords.h"

#include <strings.h>

namespace IvraWifiRecords {

std::string txtValue(const uint8_t* record, size_t length, const char* key, size_t width) {
    if (!record || !key || width == 0) return {};
    const size_t keyLength = std::char_traits<char>::length(key);
    size_t pos = 0;
    while (pos < length) {
        const size_t n = record[pos];
        if (pos + 1 + n > length) return {};  // a string that runs past the record
        const char* entry = reinterpret_cast<const char*>(record + pos + 1);
        if (n >= keyLength && strncasecmp(entry, key, keyLength) == 0 && (n == keyLength || entry[keyLength] == '=')) {
            if (n == keyLength) return {};
            const size_t valueLength = n - keyLength - 1;
            return std::string(entry + keyLength + 1, valueLength < width - 1 ? valueLength : width - 1);
        }
        pos += 1 + n;
    }
    return {};
}

DirectDeviceInfo deviceFromTxtRecord(const uint8_t* record, size_t length, const std::string& resolvedAddress) {
    DirectDeviceInfo device;
    const std::string address = resolvedAddress.empty() ? txtValue(record, length, "iOSIP", 32) : resolvedAddress;
    DirectDeviceInfo::setText(device.address, sizeof device.address, address);
    DirectDeviceInfo::setText(device.deviceName, sizeof device.deviceName, txtValue(record, length, "DeviceName", 32));
    DirectDeviceInfo::setText(device.deviceUuid, sizeof device.deviceUuid, txtValue(record, length, "IvraMorvaUUID", 120));
    return device;
}

bool deviceFromAnnouncement(const uint8_t* datagram, size_t length, const std::string& senderAddress,
                            DirectDeviceInfo& device) {
    if (!datagram || length < DirectDeviceInfo::kSize) return false;
    DirectDeviceInfo read = DirectDeviceInfo::fromBytes(datagram);
    if (!read.isCompanionDevice()) return false;
    DirectDeviceInfo::setText(read.address, sizeof read.address, senderAddress);
    device = read;
    return true;
}

AnnouncementLimiter::Verdict AnnouncementLimiter::admit(uint32_t sender, uint64_t nowMs) {
    auto known = m_senders.find(sender);
    if (known == m_senders.end()) {
        if (m_senders.size() >= kMaxSenders)
            std::erase_if(m_senders, [&](const auto& s) { return nowMs - s.second.startMs >= 1000; });
        if (m_senders.size() >= kMaxSenders) return Verdict::Refused;
        m_senders.emplace(sender, Window{nowMs, 1, false});
        return Verdict::Taken;
    }
    Window& w = known->second;
    if (nowMs - w.startMs >= 1000) {
        w.startMs = nowMs;
        w.taken = 0;
    }
    if (w.taken < kPerSecond) {
        ++w.taken;
        return Verdict::Taken;
    }
    if (w.refused) return Verdict::Refused;
    w.refused = true;
    return Verdict::RefusedFirst;
}

}  // namespace IvraWifiRecords
