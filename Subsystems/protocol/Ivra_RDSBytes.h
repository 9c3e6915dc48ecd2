// Byte-order helpers of the stream protocol: big-endian integers, little-endian IEEE-754 values.
#pragma once

#include <cstdint>
#include <cstring>

namespace Ivra::Protocol::RDS {

inline void PutBE32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}
inline void PutBE64(uint8_t* p, uint64_t v) {
    PutBE32(p, uint32_t(v >> 32));
    PutBE32(p + 4, uint32_t(v));
}
inline uint32_t GetBE32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
inline uint64_t GetBE64(const uint8_t* p) { return (uint64_t(GetBE32(p)) << 32) | GetBE32(p + 4); }

inline void PutLE32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}
inline uint32_t GetLE32(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline void PutLE64(uint8_t* p, uint64_t v) {
    PutLE32(p, uint32_t(v));
    PutLE32(p + 4, uint32_t(v >> 32));
}
inline uint64_t GetLE64(const uint8_t* p) { return uint64_t(GetLE32(p)) | (uint64_t(GetLE32(p + 4)) << 32); }

// Floats and doubles travel as their own IEEE-754 bytes, least significant first.
inline void PutLEFloat(uint8_t* p, float v) {
    uint32_t bits;
    memcpy(&bits, &v, 4);
    PutLE32(p, bits);
}
inline float GetLEFloat(const uint8_t* p) {
    const uint32_t bits = GetLE32(p);
    float v;
    memcpy(&v, &bits, 4);
    return v;
}
inline void PutLEDouble(uint8_t* p, double v) {
    uint64_t bits;
    memcpy(&bits, &v, 8);
    PutLE64(p, bits);
}
inline double GetLEDouble(const uint8_t* p) {
    const uint64_t bits = GetLE64(p);
    double v;
    memcpy(&v, &bits, 8);
    return v;
}

}  // namespace Ivra::Protocol::RDS
