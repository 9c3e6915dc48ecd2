// The symmetric half of a stream connection's security: the AES-256-CBC envelope of every block, the
// 256-byte key block that carries this side's session key, and the unwrapping of the peer's key block.
//
// Wire compatibility: the envelope is what every peer speaks and cannot change here. Its length block and
// its data are both encrypted under the same key and the same IV (the cipher restarted), and the envelope
// carries no MAC; integrity rests on the receiver's length checks and, in the public-key mode, on the
// signed key block. Keep the format, the IV use and the lack of a MAC exactly as they are.
//
//   envelope = IV(16) | AES-CBC(key, IV, BE32 C | BE32 L) (16) | AES-CBC(key, IV, plaintext) (C)
//   C = (L rounded down to a multiple of 16) + 16
//
//   key block = salt(32) | envelope(BE32 176) (48) | envelope(key text) (176)
//   key text  = {"magic":"ivra","key":"<Base64 of the envelope of the 32-byte session key>"}
//   wrapping key = PBKDF2-HMAC-SHA512(64-byte password-equivalent, salt, 150000 iterations, 32 bytes)
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Ivra::Protocol::RDS {

class Ivra_RDSPlatformPort;

constexpr size_t kRDPEnvelopeOverhead = 32;       // IV and length block
constexpr size_t kRDPKeyBlockSize = 256;
constexpr size_t kRDPPasswordHashSize = 64;
constexpr uint32_t kRDPKeyDerivationIterations = 150000;

// Ciphertext length C of an L-byte plaintext.
constexpr uint32_t RDPCipherLength(uint32_t plainLength) { return (plainLength & ~15u) + 16; }
// Bytes of the envelope of an L-byte plaintext.
constexpr size_t RDPEnvelopeLength(uint32_t plainLength) { return kRDPEnvelopeOverhead + RDPCipherLength(plainLength); }

// A piece of a plaintext that is encrypted from where it lies.
struct Ivra_RDPPlainPiece {
    const uint8_t* data;
    size_t length;
};

class Ivra_RDPCrypto {
public:
    Ivra_RDPCrypto();
    Ivra_RDPCrypto(const Ivra_RDPCrypto& other);
    Ivra_RDPCrypto& operator=(const Ivra_RDPCrypto& other);
    virtual ~Ivra_RDPCrypto();

    // Sets the password-equivalent for key derivation (the ECDH secret or the account's password hash),
    // zero-padded to 64 bytes. Null or empty clears it; more than 64 bytes is refused and clears it.
    void SetPasswordHash(const uint8_t* bytes, size_t length);
    // The account's stored password, Base64 text of protected bytes, and the platform that unprotects it;
    // used when no hash is set.
    void SetStoredPassword(const std::string& stored, Ivra_RDSPlatformPort& platform) {
        m_storedPassword = stored;
        m_platform = &platform;
    }

    // Replaces the data's bytes by their envelope under the encrypt key; the new length, or 0 when
    // encryption is not on or the cipher failed.
    size_t Encrypt(std::vector<uint8_t>& data) const;
    // Writes the envelope of the pieces' concatenation at out, in one pass over the pieces (nothing is
    // copied or allocated); out must hold RDPEnvelopeLength(total) bytes. The envelope's length, or 0 when
    // encryption is not on, the pieces are too long or the cipher failed.
    size_t EncryptPieces(const Ivra_RDPPlainPiece* pieces, size_t count, uint8_t* out, size_t outCapacity) const;

    // Reads the IV and the length block of an envelope at offset. False when fewer than 32 bytes remain,
    // when the block does not decrypt, or when C and L are not consistent (C a multiple of 16 and
    // exactly the padded length of L).
    bool DecryptHeaderBlock(const uint8_t* buffer, size_t bufferLength, size_t offset, uint32_t& cipherLength,
                            uint32_t& plainLength, uint8_t iv[16]) const;
    // Decrypts C bytes in place at offset; the plaintext length, or 0 on any failure (C bytes must lie
    // within the buffer).
    size_t DecryptBlock(uint8_t* buffer, size_t bufferLength, size_t offset, uint32_t cipherLength,
                        const uint8_t iv[16]) const;

    // Builds this side's key block and switches encryption on with a fresh session key.
    bool GenerateAESEncryptKey(std::array<uint8_t, kRDPKeyBlockSize>& keyBlock);
    // The first 80 bytes of the peer's key block: derives the peer's wrapping key; state 1.
    bool DecryptAESKeyHeader(const uint8_t* bytes, size_t length);
    // The envelope of the peer's key text (its length block already read): installs the peer's session
    // key; state 2.
    bool DecryptAESKeyData(uint8_t* buffer, size_t bufferLength, size_t offset, uint32_t cipherLength,
                           const uint8_t iv[16]);

    // Standard Base64 with padding; empty (and a trace) when the text is not Base64.
    static std::vector<uint8_t> FromBase64String(const char* text, size_t length);
    // The stored password in plain text; false (and empty text) when it cannot be unprotected (or none
    // was set).
    bool DecodeStoredPassword(std::string& out) const;

    // State 0, encryption off, stored password emptied, keys zeroed; the password hash stays.
    void Reset();

    uint32_t KeyExchangeState() const { return m_keyExchangeState; }
    bool EncryptionEnabled() const { return m_encryptionEnabled; }
    uint32_t KeyDataLength() const { return m_keyDataLength; }
    bool HashSet() const { return m_hashSet; }

    struct KeyedCipher;        // an OpenSSL cipher context keyed once, reused for every envelope under that key
    struct EnvelopeEncryptor;  // the sending side's one running CBC context

private:
    bool DeriveKeyEncryptionKey(const uint8_t salt[32], uint8_t key[32]) const;
    bool EnvelopeUnder(const uint8_t key[32], const uint8_t* plain, size_t length, std::vector<uint8_t>& out) const;
    void Wipe();

    std::array<uint8_t, 32> m_decryptKey{};
    std::array<uint8_t, 32> m_encryptKey{};
    uint32_t m_keyExchangeState = 0;
    bool m_encryptionEnabled = false;
    uint32_t m_keyDataLength = 0;
    std::string m_storedPassword;
    Ivra_RDSPlatformPort* m_platform = nullptr;
    std::array<uint8_t, kRDPPasswordHashSize> m_passwordHash{};
    bool m_hashSet = false;
    // One per direction: encryption runs under the connection's send lock, decryption on its reader;
    // each has its own lock all the same.
    std::unique_ptr<EnvelopeEncryptor> m_encryptCipher;
    std::unique_ptr<KeyedCipher> m_decryptCipher;
};

}  // namespace Ivra::Protocol::RDS
