// The 200-byte record a companion device sends about itself: in answer to the name request (type 167), in
// its UDP announcements and inside its keep-alive replies.
//
//   0   8    kind code, u64 little-endian (a companion device sends kDirectDeviceKindCode)
//   8   32   address, IPv4 text, NUL-terminated
//   40  32   device name, UTF-8, NUL-terminated
//   72  120  device uuid, text, NUL-terminated
//   192 8    reserved, copied, never read
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

inline constexpr uint64_t kDirectDeviceKindCode = 0x51055480C2781F99ull;

struct DirectDeviceInfo {
    uint64_t kindCode = 0;
    char address[32] = {};
    char deviceName[32] = {};
    char deviceUuid[120] = {};
    uint8_t reserved[8] = {};

    static constexpr size_t kSize = 200;

    // From received bytes: the kind code read little-endian, every text cut at its last byte at the latest
    // (a device that fills a field to the end cannot make a reader run past it).
    static DirectDeviceInfo fromBytes(const void* bytes200);
    // The record as it travels.
    void toBytes(void* out200) const;

    bool isCompanionDevice() const { return kindCode == kDirectDeviceKindCode; }
    std::string addressText() const;
    std::string nameText() const;
    std::string uuidText() const;

    // Sets a text field, cut to fit with its terminator.
    static void setText(char* field, size_t size, const std::string& text);
};
static_assert(sizeof(DirectDeviceInfo) == DirectDeviceInfo::kSize);
static_assert(offsetof(DirectDeviceInfo, address) == 8 && offsetof(DirectDeviceInfo, deviceName) == 40 &&
              offsetof(DirectDeviceInfo, deviceUuid) == 72 && offsetof(DirectDeviceInfo, reserved) == 192);
