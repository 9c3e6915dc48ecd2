#include "Subsystems/sessions/direct/IvraDirectPacket.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>

namespace IvraDirectPacket {
namespace {

using Ivra::Protocol::RDS::PackBlock16;
using Ivra::Protocol::RDS::PackHeaderBlock16;

// One cipher context per thread, reset for every packet: creating one costs more than a small packet's
// whole encryption.
EVP_CIPHER_CTX* threadContext() {
    struct Holder {
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        ~Holder() { EVP_CIPHER_CTX_free(ctx); }
    };
    thread_local Holder holder;
    return holder.ctx;
}

const EVP_CIPHER* aes128cbc() {
    static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr);
    return cipher;
}

}  // namespace

bool isInputOrControlType(uint32_t type) {
    switch (type) {
    case IvraDisplayDataTypeLegacyLeftClick: case IvraDisplayDataTypeLegacyRightClick:
    case IvraDisplayDataTypeLegacyPointerMove: case IvraDisplayDataTypeLegacyDragEnded:
    case IvraDisplayDataTypeLegacyDragBegan: case IvraDisplayDataTypeLegacyWheel:
    case IvraDisplayDataTypeLegacyScrollBegan: case IvraDisplayDataTypeTouchDragged: case IvraDisplayDataTypeTouchUp:
    case IvraDisplayDataTypeTouchDown: case IvraDisplayDataTypePinchBegan: case IvraDisplayDataTypePinchChanged:
    case IvraDisplayDataTypePinchEnded: case IvraDisplayDataTypeLeftClick: case IvraDisplayDataTypeRightClick:
    case IvraDisplayDataTypeScrollBegan: case IvraDisplayDataTypeScrollEnded: case IvraDisplayDataTypeScrollStep:
    case IvraDisplayDataTypeDoubleClick: case IvraDisplayDataTypeKeyboardEvent: case IvraDisplayDataTypeUndoGesture:
    case IvraDisplayDataTypeThreeFingerTap: case IvraDisplayDataTypeHoverMove:
    case IvraDisplayDataTypeManualConnection: case IvraDisplayDataTypeDisplaySettingsRequest:
    case IvraDisplayDataTypeDisplaySettings: case IvraDisplayDataTypeRestartEncoder:
        return true;
    default:
        return false;
    }
}

bool isKnownType(uint32_t type) {
    switch (type) {
    case 102: case 103: case 108: case 109: case 110: case 111: case 112: case 113: case 115: case 116:
    case 118: case 120: case 133: case 134: case 135: case 136: case 137: case 138: case 142: case 143:
    case 144: case 145: case 146: case 148: case 151: case 156: case 157: case 158: case 161: case 162:
    case 163: case 164: case 167: case 169: case 170: case 171: case 195: case 196: case 200: case 201:
        return true;
    default:
        return false;
    }
}

bool readHeader(const void* in16, IvraDirectHeader& header) {
    static_assert(sizeof(IvraDirectHeader) == kHeaderSize);
    if (!PackBlock16(in16, &header)) return false;
    return headerAccepted(header);
}

void writeHeader(void* out16, uint32_t version, uint32_t type, uint32_t orientation, uint32_t length) {
    PackHeaderBlock16(out16, type, orientation, length, version);
}

void writeHeader(void* out16, const IvraDirectHeader& header) {
    writeHeader(out16, header.version, header.type, header.parameter, header.length);
}

uint32_t encryptInPlace(const uint8_t key[16], uint8_t* buffer, size_t capacity, size_t length, uint32_t orientation,
                        uint8_t prefix[kEnvelopePrefix]) {
    const size_t n = length;
    if (!key || !buffer || !prefix || n == 0 || n > kMaxPayloadLength + kHeaderSize) return 0;
    const size_t cipherLength = envelopeCipherLength(n);
    if (capacity < n + kEnvelopeRoom) return 0;
    EVP_CIPHER_CTX* ctx = threadContext();
    const EVP_CIPHER* cipher = aes128cbc();
    if (!ctx || !cipher) return 0;

    // The IV and the random first block, drawn together.
    uint8_t random[32];
    if (RAND_bytes(random, sizeof random) != 1) return 0;

    // The first block (the random bytes) goes behind the outer header; the packet is encrypted where it
    // lies (input and output at the same address, which the cipher allows), and the last block with the
    // padding lands on the bytes behind its whole blocks (inside the spare room).
    const size_t whole = n / 16 * 16;
    int first = 0, body = 0, tail = 0;
    bool ok = EVP_EncryptInit_ex2(ctx, cipher, key, random, nullptr) == 1 &&
              EVP_EncryptUpdate(ctx, prefix + kHeaderSize, &first, random + 16, 16) == 1 && first == 16 &&
              EVP_EncryptUpdate(ctx, buffer, &body, buffer, static_cast<int>(n)) == 1 &&
              static_cast<size_t>(body) == whole &&
              EVP_EncryptFinal_ex(ctx, buffer + whole, &tail) == 1 &&
              static_cast<size_t>(first + body + tail) == cipherLength;
    EVP_CIPHER_CTX_reset(ctx);
    OPENSSL_cleanse(random, sizeof random);
    if (!ok) return 0;
    writeHeader(prefix, 1, IvraDisplayDataTypeEncrypted, orientation, static_cast<uint32_t>(cipherLength));
    return static_cast<uint32_t>(cipherLength);
}

uint32_t encrypt(const uint8_t key[16], uint8_t* buffer, size_t capacity, size_t& length, uint32_t orientation) {
    uint8_t prefix[kEnvelopePrefix];
    const uint32_t cipherLength = encryptInPlace(key, buffer, capacity, length, orientation, prefix);
    if (cipherLength == 0) return 0;
    std::memmove(buffer + kEnvelopePrefix, buffer, cipherLength - 16);
    std::memcpy(buffer, prefix, kEnvelopePrefix);
    length = kHeaderSize + cipherLength;
    return cipherLength;
}

bool decryptWithKey(const uint8_t key[16], IvraDirectHeader& header, uint8_t* buffer) {
    const uint32_t cipherLength = header.length;
    header.type = 0xFFFFFFFFu;
    if (!key || !buffer || cipherLength < 32 || cipherLength % 16 != 0 || cipherLength > kMaxPayloadLength + 64)
        return false;
    EVP_CIPHER_CTX* ctx = threadContext();
    const EVP_CIPHER* cipher = aes128cbc();
    if (!ctx || !cipher) return false;

    static const uint8_t zeroIv[16] = {};
    int produced = 0;
    bool ok = EVP_DecryptInit_ex2(ctx, cipher, key, zeroIv, nullptr) == 1 && EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
              EVP_DecryptUpdate(ctx, buffer, &produced, buffer, static_cast<int>(cipherLength)) == 1 &&
              static_cast<uint32_t>(produced) == cipherLength;
    EVP_CIPHER_CTX_reset(ctx);
    if (!ok) return false;

    IvraDirectHeader inner;
    if (!readHeader(buffer + 16, inner)) return false;
    // The payload must lie within what was decrypted (the padding stays behind it, unchecked).
    if (inner.length > cipherLength - 32) return false;
    std::memmove(buffer, buffer + 32, inner.length);
    header = inner;
    return true;
}

}  // namespace IvraDirectPacket
