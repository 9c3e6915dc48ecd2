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

// Copy header.length bytes of the received payload into a fixed record of 16, 48 or 72 bytes. False
// without a source, when the length (as unsigned) is above the bound, or when the payload holds fewer
// bytes than the header says; true at once for length 0; false and an invalid-parameter report without a
// destination.
bool CopyBounded16(const void* source, size_t sourceLength, const IvraDirectHeader& header, void* destination);
bool CopyBounded48(const void* source, size_t sourceLength, const IvraDirectHeader& header, void* destination);
bool CopyBounded72(const void* source, size_t sourceLength, const IvraDirectHeader& header, void* destination);

}  // namespace Ivra::Protocol::RDS
