// Field packers of the direct-mode link to a companion device: its 16-byte header and a few fixed records
// whose 32-bit fields travel big-endian, and bounded copies of received payloads.
//
// The byte-order swap is its own inverse, so each converter serves a record about to be sent and a record
// just received alike.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Ivra::Protocol::RDS {

// The direct-mode header in host order.
struct IvraDirectHeader {
    uint32_t version = 0;
    uint32_t type = 0;
    uint32_t parameter = 0;  // for example the frame number of a video packet
    uint32_t length = 0;     // bytes that follow the header
};

// Writes version, type, parameter and length, each big-endian (the version is the last argument but the
// first field).
void PackHeaderBlock16(void* out16, uint32_t type, uint32_t parameter, uint32_t length, uint32_t version);
// Copies 16 bytes, swapping each of the four u32 fields. False without a source; false and an
// invalid-parameter report without a destination.
bool PackBlock16(const void* source16, void* destination16);
// Writes the words 1, a and b, each big-endian.
void PackBlock12(void* out12, uint32_t a, uint32_t b);
// Copies the 40-byte update record, swapping the u32 fields at 8, 12, 16 and 32; the rest is copied as is.
bool PackRecord36(const void* source40, void* destination40);

// The video packets of the direct-mode link: the 16-byte header, a fixed record, then the access unit
// (or the JPEG picture).
constexpr uint32_t kDirectHeaderVersion = 1;
constexpr uint32_t kDirectVideoFrameType = 200;  // an H.264 or HEVC frame (host to device)
constexpr uint32_t kDirectJpegFrameType = 116;   // a JPEG frame (host to device)
constexpr size_t kDirectHeaderBytes = 16;
constexpr size_t kDirectVideoFrameHeaderBytes = 48;  // header and record in front of the access unit
constexpr size_t kDirectJpegFrameHeaderBytes = 72;   // header and record in front of the picture
constexpr uint8_t kDirectVideoCodecHEVC = 1;          // the record's codec byte; 0 for H.264
constexpr uint64_t kDirectVideoFlagMirrored = 8;      // the record's flags (big-endian)
constexpr uint64_t kDirectJpegFlagFrame = 1;          // the JPEG record's flags (little-endian)
constexpr uint64_t kDirectJpegFlagMirrored = 8;
constexpr double kDirectJpegScale = 4096.0;           // both scale fields of the JPEG record

// Writes the 48 bytes in front of an encoded frame of payloadLength bytes: the header (the frame number
// as its parameter, the record and the payload as its length), the codec byte, the encoded size and the
// payload length, big-endian, and the mirrored flag.
void PackDirectVideoFrameHeader(uint8_t* out48, uint32_t frameNumber, uint64_t payloadLength, bool hevc,
                                uint32_t width, uint32_t height, bool mirrored);
// Writes the 72 bytes in front of a JPEG picture: the header, the two scale fields, the payload length and
// the flags, little-endian.
void PackDirectJpegFrameHeader(uint8_t* out72, uint32_t frameNumber, uint64_t payloadLength, bool mirrored);

// Copy header.length bytes of the received payload into a fixed record of 16, 48 or 72 bytes. False
// without a source, when the length (as unsigned) is above the bound, or when the payload holds fewer
// bytes than the header says; true at once for length 0; false and an invalid-parameter report without a
// destination.
bool CopyBounded16(const void* source, size_t sourceLength, const IvraDirectHeader& header, void* destination);
bool CopyBounded48(const void* source, size_t sourceLength, const IvraDirectHeader& header, void* destination);
bool CopyBounded72(const void* source, size_t sourceLength, const IvraDirectHeader& header, void* destination);

}  // namespace Ivra::Protocol::RDS
