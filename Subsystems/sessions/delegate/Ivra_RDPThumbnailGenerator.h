// The monitor list a host offers its viewer: one record per monitor of the desktop, the primary monitor
// (top-left corner at the desktop's origin) first and the others in the order of the desktop's outputs,
// each with a small JPEG picture of the monitor.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "Subsystems/protocol/Ivra_RDSProtocol.h"

struct Ivra_MonitorRecord {
    std::wstring deviceName;
    int32_t outputNumber = 0, adapterNumber = 0;
    int32_t left = 0, top = 0, right = 0, bottom = 0;
    std::vector<uint8_t> jpeg;
    uint32_t thumbWidth = 0, thumbHeight = 0;
};

class Ivra_RDPThumbnailGenerator {
public:
    // A thumbnail is one tenth of its monitor on each side (integer division, at least one pixel), as a
    // JPEG of this quality.
    static constexpr uint32_t kThumbnailDivisor = 10;
    static constexpr int kThumbnailQuality = 94;
    // Rebuilds the list; false when the desktop has no monitor or a picture could not be made.
    bool Generate();
    std::vector<Ivra_MonitorRecord> Records() const;
    size_t Count() const;
    bool Record(size_t index, Ivra_MonitorRecord* out) const;
    // The items of the display-list packet; they point into the generator's own copy, which stays
    // unchanged until the next Generate or Items.
    std::vector<Ivra::Protocol::RDS::IvraRDSDisplayListItem> Items();

    // A JPEG of top-down BGRA pixels scaled to width x height; empty when it could not be made.
    static std::vector<uint8_t> EncodeThumbnail(const std::vector<uint8_t>& bgra, uint32_t srcWidth,
                                                uint32_t srcHeight, uint32_t width, uint32_t height);

private:
    // Tests (tests/delegate_test_access.h) give a list of their own.
    friend struct ThumbnailGeneratorTestAccess;
    void SetRecords(std::vector<Ivra_MonitorRecord> records);

    mutable std::mutex m_lock;
    std::vector<Ivra_MonitorRecord> m_records;
    std::vector<Ivra_MonitorRecord> m_published;
};
