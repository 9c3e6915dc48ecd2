#include "Subsystems/sessions/direct/DirectDeviceInfo.h"

#include <cstring>

namespace {

std::string fieldText(const char* field, size_t size) { return std::string(field, strnlen(field, size)); }

}  // namespace

DirectDeviceInfo DirectDeviceInfo::fromBytes(const void* bytes200) {
    DirectDeviceInfo info;
    const auto* in = static_cast<const uint8_t*>(bytes200);
    uint64_t kind = 0;
    for (int i = 7; i >= 0; --i) kind = (kind << 8) | in[i];
    info.kindCode = kind;
    std::memcpy(info.address, in + 8, sizeof info.address);
    std::memcpy(info.deviceName, in + 40, sizeof info.deviceName);
    std::memcpy(info.deviceUuid, in + 72, sizeof info.deviceUuid);
    std::memcpy(info.reserved, in + 192, sizeof info.reserved);
    info.address[sizeof info.address - 1] = '\0';
    info.deviceName[sizeof info.deviceName - 1] = '\0';
    info.deviceUuid[sizeof info.deviceUuid - 1] = '\0';
    return info;
}

void DirectDeviceInfo::toBytes(void* out200) const {
    auto* out = static_cast<uint8_t*>(out200);
    for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(kindCode >> (8 * i));
    std::memcpy(out + 8, address, sizeof address);
    std::memcpy(out + 40, deviceName, sizeof deviceName);
    std::memcpy(out + 72, deviceUuid, sizeof deviceUuid);
    std::memcpy(out + 192, reserved, sizeof reserved);
}

std::string DirectDeviceInfo::addressText() const { return fieldText(address, sizeof address); }
std::string DirectDeviceInfo::nameText() const { return fieldText(deviceName, sizeof deviceName); }
std::string DirectDeviceInfo::uuidText() const { return fieldText(deviceUuid, sizeof deviceUuid); }

void DirectDeviceInfo::setText(char* field, size_t size, const std::string& text) {
    std::memset(field, 0, size);
    std::memcpy(field, text.data(), text.size() < size ? text.size() : size - 1);
}
