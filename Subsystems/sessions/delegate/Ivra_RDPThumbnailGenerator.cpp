#include "Subsystems/sessions/delegate/Ivra_RDPThumbnailGenerator.h"

#include <turbojpeg.h>

#include <algorithm>
#include <cstring>

#include "Platform/gfx/duplication.h"
#include "Subsystems/utility/Ivra_Log.h"

namespace {
const Ivra::Logger::UnitLog s_log(L"Thumbnails");
}

std::vector<uint8_t> Ivra_RDPThumbnailGenerator::EncodeThumbnail(const std::vector<uint8_t>& bgra, uint32_t sw,
                                                                 uint32_t sh, uint32_t w, uint32_t h) {
    if (sw == 0 || sh == 0 || w == 0 || h == 0 || bgra.size() < size_t(sw) * sh * 4) return {};
    std::vector<uint8_t> scaled(size_t(w) * h * 4);
    for (uint32_t y = 0; y < h; ++y) {
        const uint32_t sy = uint32_t(uint64_t(y) * sh / h);
        for (uint32_t x = 0; x < w; ++x) {
            const uint32_t sx = uint32_t(uint64_t(x) * sw / w);
            std::memcpy(&scaled[(size_t(y) * w + x) * 4], &bgra[(size_t(sy) * sw + sx) * 4], 4);
        }
    }
    tjhandle tj = tjInitCompress();
    if (!tj) return {};
    unsigned char* out = nullptr;
    unsigned long size = 0;
    const int rc = tjCompress2(tj, scaled.data(), int(w), int(w * 4), int(h), TJPF_BGRA, &out, &size, TJSAMP_420, kThumbnailQuality,
                               TJFLAG_FASTDCT);
    std::vector<uint8_t> jpeg;
    if (rc == 0 && out && size > 0) jpeg.assign(out, out + size);
    if (out) tjFree(out);
    tjDestroy(tj);
    return jpeg;
}

bool Ivra_RDPThumbnailGenerator::Generate() {
    std::vector<Ivra_MonitorRecord> records;
    Platform::gfx::OutputDesc d;
    for (uint32_t i = 0; Platform::gfx::EnumOutputs(i, &d) == Platform::gfx::S_OK; ++i) {
        if (!d.AttachedToDesktop) continue;
        Ivra_MonitorRecord r;
        r.deviceName = d.DeviceName;
        r.outputNumber = int32_t(i);
        r.left = d.DesktopCoordinates.left;
        r.top = d.DesktopCoordinates.top;
        r.right = d.DesktopCoordinates.right;
        r.bottom = d.DesktopCoordinates.bottom;
        const int32_t mw = r.right - r.left, mh = r.bottom - r.top;
        if (mw <= 0 || mh <= 0 || mw > 8192 || mh > 8192) continue;
        // Each monitor sized from its own geometry.
        r.thumbWidth = std::max<uint32_t>(1, uint32_t(mw) / kThumbnailDivisor);
        r.thumbHeight = std::max<uint32_t>(1, uint32_t(mh) / kThumbnailDivisor);
        const uint32_t gw = std::min<uint32_t>(uint32_t(mw), 4096), gh = std::min<uint32_t>(uint32_t(mh), 4096);
        std::vector<uint8_t> pixels;
        if (Platform::gfx::GrabDesktop(r.left, r.top, gw, gh, &pixels) != Platform::gfx::S_OK) {
            s_log.Normal("Unable to read monitor %d for its thumbnail", int(i));
            return false;
        }
        r.jpeg = EncodeThumbnail(pixels, gw, gh, r.thumbWidth, r.thumbHeight);
        if (r.jpeg.empty()) {
            s_log.Normal("Unable to compress the thumbnail of monitor %d", int(i));
            return false;
        }
        // The primary monitor (its corner at the desktop's origin) comes first, whatever the enumeration's
        // order: index 0 is what a capture falls back to.
        if (r.left == 0 && r.top == 0) records.insert(records.begin(), std::move(r));
        else records.push_back(std::move(r));
    }
    if (records.empty()) return false;
    std::lock_guard<std::mutex> l(m_lock);
    m_records = std::move(records);
    return true;
}

std::vector<Ivra_MonitorRecord> Ivra_RDPThumbnailGenerator::Records() const {
    std::lock_guard<std::mutex> l(m_lock);
    return m_records;
}
size_t Ivra_RDPThumbnailGenerator::Count() const {
    std::lock_guard<std::mutex> l(m_lock);
    return m_records.size();
}
bool Ivra_RDPThumbnailGenerator::Record(size_t index, Ivra_MonitorRecord* out) const {
    std::lock_guard<std::mutex> l(m_lock);
    if (index >= m_records.size()) return false;
    *out = m_records[index];
    return true;
}
std::vector<Ivra::Protocol::RDS::IvraRDSDisplayListItem> Ivra_RDPThumbnailGenerator::Items() {
    std::lock_guard<std::mutex> l(m_lock);
    m_published = m_records;
    std::vector<Ivra::Protocol::RDS::IvraRDSDisplayListItem> items;
    for (const auto& r : m_published)
        items.push_back({r.jpeg.data(), uint32_t(r.jpeg.size()), uint32_t(r.right - r.left), uint32_t(r.bottom - r.top)});
    return items;
}
void Ivra_RDPThumbnailGenerator::SetRecords(std::vector<Ivra_MonitorRecord> records) {
    std::lock_guard<std::mutex> l(m_lock);
    m_records = std::move(records);
}
