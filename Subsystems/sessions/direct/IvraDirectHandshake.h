// The byte-level pieces of the direct-mode handshakes, without the listener's state: the connect body and
// requests, bounded socket reads, the device's public key, the RSA-wrapped session key (type 163) and the
// check of a challenge answer. The listener's handshakes are made of these; the fuzz targets drive them.
#pragma once

#include "Subsystems/sessions/direct/IvraDirectPacket.h"

#include <cstddef>
#include <cstdint>
#include <vector>

typedef struct evp_pkey_st EVP_PKEY;

namespace IvraDirectHandshake {

// Connect body: BE 4, BE version number (3091), BE 1, bytes 01 01 01 01.
void buildConnectBody(uint8_t out16[16]);
// Header (version, type, orientation 0, length 16) and the connect body: 32 bytes.
void buildConnectRequest(uint8_t out32[32], uint32_t version, uint32_t type);

// Reads exactly `count` bytes unless the peer closes, an error occurs or `timeoutMs` passes without the
// count being complete. Returns the bytes read; *error (when given) is 0, the errno value, or ETIMEDOUT.
size_t readFully(int socket, void* buffer, size_t count, uint32_t timeoutMs, int* error = nullptr);
// Reads and drops `count` bytes within one deadline for all of them; true when all were read in time.
bool discard(int socket, size_t count, uint32_t timeoutMs);
// Sends everything; false on error or a closed peer.
bool sendAll(int socket, const void* data, size_t size);
// Bytes waiting to be read (FIONREAD), 0 on error.
int pendingBytes(int socket);

// The device's RSA public key from its PEM text (SubjectPublicKeyInfo); null when the text is longer than
// 9999 bytes or holds no RSA public key. The caller frees it with EVP_PKEY_free.
EVP_PKEY* readPublicKey(const char* text, size_t length);
// Type 163: the device's type-162 header with its type set to 163 and its length to the modulus size, then
// the key encrypted with PKCS#1 v1.5 padding. False when the encryption fails.
bool buildSessionKeyPacket(EVP_PKEY* publicKey, const IvraDirectHeader& deviceHeader, const uint8_t key[16],
                           std::vector<uint8_t>& packet);

// An answer header that can carry a challenge answer: type 164 and a ciphertext length that fits the
// answer buffer (32 to 1024 bytes, whole blocks).
bool challengeHeaderFits(const IvraDirectHeader& header);
// Unwraps the answer body (header.length bytes, changed in place) with the key and compares the first 18
// bytes of the inner payload with the challenge text.
bool challengeAnswerMatches(const uint8_t key[16], const IvraDirectHeader& header, uint8_t* body);

}  // namespace IvraDirectHandshake
