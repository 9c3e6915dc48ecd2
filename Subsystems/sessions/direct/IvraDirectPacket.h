// The direct-mode wire between the host and a companion device: the 16-byte big-endian header, the packet
// types, the bounds a received header must keep, and the AES-128 envelope (type 164) around a whole packet.
//
//   header    = BE32 version | BE32 type | BE32 orientation (a per-type word) | BE32 length (payload bytes)
//   envelope  = header(1, 164, orientation, C) | AES-128-CBC(key, random IV, PKCS#7)(16 random bytes | packet)
//   C         = 16 * (floor((16 + N) / 16) + 1) for an N-byte inner packet (its own header included)
//
// The IV is not sent: the receiver decrypts with an all-zero IV and drops the first plaintext block, which
// the random IV has scrambled and the 16 random bytes fill. Keep-alives (type 102) are never wrapped.
#pragma once

#include "Subsystems/protocol/Ivra_RDSDirectPack.h"

#include <cstddef>
#include <cstdint>

using Ivra::Protocol::RDS::IvraDirectHeader;

// Packet types. H->D host to device, D->H device to host.
enum IvraDisplayDataType : uint32_t {
    IvraDisplayDataTypeKeepAlive = 102,                // H->D, 112 bytes, header version 3, never wrapped
    IvraDisplayDataTypeKeepAliveReply = 103,           // D->H, keep-alive reply and device update
    IvraDisplayDataTypeLegacyLeftClick = 108,          // D->H, x, y (two 64-bit floats)
    IvraDisplayDataTypeLegacyRightClick = 109,
    IvraDisplayDataTypeLegacyPointerMove = 110,
    IvraDisplayDataTypeLegacyDragEnded = 111,
    IvraDisplayDataTypeLegacyDragBegan = 112,
    IvraDisplayDataTypeLegacyWheel = 113,              // D->H, two wheel amounts
    IvraDisplayDataTypeLegacyScrollBegan = 115,
    IvraDisplayDataTypeJPEGFrame = 116,                // H->D, JPEG video frame
    IvraDisplayDataTypeSystemInformation = 118,        // H->D, 64 bytes
    IvraDisplayDataTypeAdjustingTrigger = 120,         // H->D, no payload
    IvraDisplayDataTypeTouchDragged = 133,             // D->H, touch record
    IvraDisplayDataTypeTouchUp = 134,
    IvraDisplayDataTypeTouchDown = 135,
    IvraDisplayDataTypePinchBegan = 136,               // D->H, pinch record
    IvraDisplayDataTypePinchChanged = 137,
    IvraDisplayDataTypePinchEnded = 138,
    IvraDisplayDataTypeLeftClick = 142,                // D->H, touch record
    IvraDisplayDataTypeRightClick = 143,
    IvraDisplayDataTypeScrollBegan = 144,
    IvraDisplayDataTypeScrollEnded = 145,
    IvraDisplayDataTypeScrollStep = 146,               // D->H, scroll record
    IvraDisplayDataTypeDoubleClick = 148,
    IvraDisplayDataTypeKeyboardEvent = 151,            // D->H, key record
    IvraDisplayDataTypeUndoGesture = 156,              // D->H, payload ignored
    IvraDisplayDataTypeThreeFingerTap = 157,
    IvraDisplayDataTypeHoverMove = 158,
    IvraDisplayDataTypeIvraRequestConnect = 161,       // H->D, connect body
    IvraDisplayDataTypeConnectReply = 162,             // D->H, the device's RSA public key (PEM)
    IvraDisplayDataTypeSessionKey = 163,               // H->D, the RSA-wrapped 16-byte session key
    IvraDisplayDataTypeEncrypted = 164,                // both, the AES envelope
    IvraDisplayNameRequestExtendedPacket = 167,        // H->D connect body; D->H the 200-byte device record
    IvraDisplayDataTypeRequestVerification = 169,      // H->D, no payload
    IvraDisplayDataTypeIPAddressRequest = 170,         // H->D, no payload, on the wired link
    IvraDisplayDataTypeManualConnection = 171,         // D->H, an IPv4 address as text
    IvraDisplayDataTypeDisplaySettingsRequest = 195,   // D->H
    IvraDisplayDataTypeDisplaySettings = 196,          // both, settings record
    IvraDisplayDataTypeVideoFrame = 200,               // H->D, H.264 or HEVC frame
    IvraDisplayDataTypeRestartEncoder = 201,           // D->H, payload ignored
};

namespace IvraDirectPacket {

constexpr size_t kHeaderSize = 16;
// A received header is accepted only within these bounds (compared as unsigned numbers).
constexpr uint32_t kMaxPayloadLength = 10'000'000;
constexpr uint32_t kMaxPacketType = 1000;
// Spare bytes a buffer needs beyond the inner packet for wrapping it in place.
constexpr size_t kEnvelopeRoom = 48;

// True when the type is one of the numbered types above.
bool isKnownType(uint32_t type);
// A device packet that moves the pointer, types or changes the session (every device type that the host
// acts on except the keep-alive reply).
bool isInputOrControlType(uint32_t type);
// The bounds of a received header.
inline bool headerAccepted(const IvraDirectHeader& header) {
    return header.length <= kMaxPayloadLength && header.type <= kMaxPacketType;
}
// Reads 16 received bytes into host order; the result of headerAccepted.
bool readHeader(const void* in16, IvraDirectHeader& header);
// Writes a header (every word big-endian).
void writeHeader(void* out16, const IvraDirectHeader& header);
void writeHeader(void* out16, uint32_t version, uint32_t type, uint32_t orientation, uint32_t length);

// Ciphertext length C of the envelope around an N-byte inner packet, and the envelope's whole length.
constexpr size_t envelopeCipherLength(size_t innerLength) { return 16 * ((16 + innerLength) / 16 + 1); }
constexpr size_t envelopeLength(size_t innerLength) { return kHeaderSize + envelopeCipherLength(innerLength); }

// Wraps the packet of `length` bytes at the start of the buffer in place: the buffer must hold
// length + kEnvelopeRoom bytes (capacity). On success length becomes the envelope's length and the outer
// length word C is returned; 0 (buffer and length unchanged) when the buffer is too small, the packet is
// empty or too long, or the cipher or the random generator failed.
uint32_t encrypt(const uint8_t key[16], uint8_t* buffer, size_t capacity, size_t& length, uint32_t orientation);

// The same envelope without moving the packet: its first 32 bytes (the outer header and the first cipher
// block) go to `prefix`, the other C - 16 bytes replace the packet at the start of the buffer. The
// envelope on the wire is prefix followed by buffer[0, C - 16). Same conditions and result as encrypt;
// the buffer is untouched when the packet is refused.
constexpr size_t kEnvelopePrefix = 32;
uint32_t encryptInPlace(const uint8_t key[16], uint8_t* buffer, size_t capacity, size_t length, uint32_t orientation,
                        uint8_t prefix[kEnvelopePrefix]);

// Unwraps in place: header holds the outer header (type 164), the buffer its `header.length` ciphertext
// bytes. On success the header holds the inner header and the buffer begins with the inner payload; on
// failure the header's type becomes -1 (0xFFFFFFFF). The inner header decides: it must keep the bounds of
// a received header and its length must fit in what was decrypted; the padding is not checked.
bool decryptWithKey(const uint8_t key[16], IvraDirectHeader& header, uint8_t* buffer);

}  // namespace IvraDirectPacket
