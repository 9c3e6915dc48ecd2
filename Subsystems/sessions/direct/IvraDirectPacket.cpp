#include "Subsystems/sessions/direct/IvraDirectPacket.h"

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

uint32_t encrypt(const uint8_t key[16], uint8_t* buffer, size_t capacity, size_t& length, uint32_t orientation) {
    const size_t n = length;
    if (!key || !buffer || n == 0 || n > kMaxPayloadLength + kHeaderSize) return 0;
    const size_t cipherLength = envelopeCipherLength(n);
    if (capacity < kHeaderSize + cipherLength || capacity < n + kEnvelopeRoom) return 0;
    EVP_CIPHER_CTX* ctx = threadContext();
    const EVP_CIPHER* cipher = aes128cbc();
    if (!ctx || !cipher) return 0;

    uint8_t iv[16];
    uint8_t filler[16];
    if (RAND_bytes(iv, sizeof iv) != 1 || RAND_bytes(filler, sizeof filler) != 1) return 0;
    std::memmove(buffer + 32, buffer, n);
    std::memcpy(buffer + 16, filler, 16);

    int produced = 0, tail = 0;
    bool ok = EVP_EncryptInit_ex2(ctx, cipher, key, iv, nullptr) == 1 &&
              EVP_EncryptUpdate(ctx, buffer + 16, &produced, buffer + 16, static_cast<int>(16 + n)) == 1 &&
              EVP_EncryptFinal_ex(ctx, buffer + 16 + produced, &tail) == 1 &&
              static_cast<size_t>(produced + tail) == cipherLength;
    EVP_CIPHER_CTX_reset(ctx);
    if (!ok) {
        std::memmove(buffer, buffer + 32, n);  // give the caller its packet back
        return 0;
    }
    writeHeader(buffer, 1, IvraDisplayDataTypeEncrypted, orientation, static_cast<uint32_t>(cipherLength));
    length = kHeaderSize + cipherLength;
    return static_cast<uint32_t>(cipherLength);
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
