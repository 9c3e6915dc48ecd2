#include "Subsystems/protocol/Ivra_RDSDirectPack.h"

#include "Subsystems/protocol/Ivra_RDSBytes.h"
#include "Subsystems/utility/Ivra_Log.h"

#include <cstring>

namespace Ivra::Protocol::RDS {

namespace {

const Ivra::Logger::UnitLog s_log{L"Ivra_RDSProtocol"};

bool InvalidParameter(const char* function) {
    s_log.Normal("%s: invalid parameter (no destination)", function);
    return false;
}

bool CopyBounded(const char* function, size_t bound, const void* source, size_t sourceLength,
                 const IvraDirectHeader& header, void* destination) {
    if (!source) return false;
    const uint32_t length = header.length;  // unsigned: a negative length is far above every bound
    if (length > bound) return false;
    if (length == 0) return true;
    if (length > sourceLength) return false;
    if (!destination) return InvalidParameter(function);
    memcpy(destination, source, length);
    return true;
}

}  // namespace

void PackHeaderBlock16(void* out16, uint32_t type, uint32_t parameter, uint32_t length, uint32_t version) {
    if (!out16) return;
    auto* p = static_cast<uint8_t*>(out16);
    PutBE32(p, version);
    PutBE32(p + 4, type);
    PutBE32(p + 8, parameter);
    PutBE32(p + 12, length);
}

namespace {
void PutBE64At(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * (7 - i)));
}
void PutLE64At(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
}  // namespace

void PackDirectVideoFrameHeader(uint8_t* p, uint32_t frameNumber, uint64_t payloadLength, bool hevc, uint32_t width,
                                uint32_t height, bool mirrored) {
    if (!p) return;
    const uint64_t record = kDirectVideoFrameHeaderBytes - kDirectHeaderBytes;
    PackHeaderBlock16(p, kDirectVideoFrameType, frameNumber, static_cast<uint32_t>(record + payloadLength),
                      kDirectHeaderVersion);
    std::memset(p + 16, 0, 4);
    if (hevc) p[16] = kDirectVideoCodecHEVC;
    PutBE32(p + 20, width);
    PutBE32(p + 24, height);
    std::memset(p + 28, 0, 4);
    PutBE64At(p + 32, payloadLength);
    PutBE64At(p + 40, mirrored ? kDirectVideoFlagMirrored : 0);
}

void PackDirectJpegFrameHeader(uint8_t* p, uint32_t frameNumber, uint64_t payloadLength, bool mirrored) {
    if (!p) return;
    const uint64_t record = kDirectJpegFrameHeaderBytes - kDirectHeaderBytes;
    PackHeaderBlock16(p, kDirectJpegFrameType, frameNumber, static_cast<uint32_t>(record + payloadLength),
                      kDirectHeaderVersion);
    const double scale = kDirectJpegScale;
    uint64_t bits;
    std::memcpy(&bits, &scale, 8);
    PutLE64At(p + 16, bits);
    PutLE64At(p + 24, bits);
    std::memset(p + 32, 0, 24);
    PutLE64At(p + 56, payloadLength);
    PutLE64At(p + 64, kDirectJpegFlagFrame | (mirrored ? kDirectJpegFlagMirrored : 0));
}

bool PackBlock16(const void* source16, void* destination16) {
    if (!source16) return false;
    if (!destination16) return InvalidParameter("PackBlock16");
    uint8_t block[16];
    memcpy(block, source16, 16);
    auto* d = static_cast<uint8_t*>(destination16);
    for (size_t i = 0; i < 16; i += 4) {
        uint32_t host;
        memcpy(&host, block + i, 4);
        PutBE32(d + i, host);
    }
    return true;
}

void PackBlock12(void* out12, uint32_t a, uint32_t b) {
    if (!out12) return;
    auto* p = static_cast<uint8_t*>(out12);
    PutBE32(p, 1);
    PutBE32(p + 4, a);
    PutBE32(p + 8, b);
}

bool PackRecord36(const void* source40, void* destination40) {
    if (!source40) return false;
    if (!destination40) return InvalidParameter("PackRecord36");
    uint8_t record[40];
    memcpy(record, source40, 40);
    for (size_t offset : {8, 12, 16, 32}) {
        uint32_t host;
        memcpy(&host, record + offset, 4);
        PutBE32(record + offset, host);
    }
    memcpy(destination40, record, 40);
    return true;
}

bool CopyBounded16(const void* source, size_t sourceLength, const IvraDirectHeader& header, void* destination) {
    return CopyBounded("CopyBounded16", 16, source, sourceLength, header, destination);
}
bool CopyBounded48(const void* source, size_t sourceLength, const IvraDirectHeader& header, void* destination) {
    return CopyBounded("CopyBounded48", 48, source, sourceLength, header, destination);
}
bool CopyBounded72(const void* source, size_t sourceLength, const IvraDirectHeader& header, void* destination) {
    return CopyBounded("CopyBounded72", 72, source, sourceLength, header, destination);
}

}  // namespace Ivra::Protocol::RDS
