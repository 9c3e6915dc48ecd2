#include "Subsystems/protocol/Ivra_RDPCrypto.h"

#include "Platform/random/random.h"
#include "Subsystems/protocol/Ivra_RDSBytes.h"
#include "Subsystems/protocol/Ivra_RDSPorts.h"
#include "Subsystems/protocol/Ivra_RDSTrace.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string_view>

namespace Ivra::Protocol::RDS {

namespace {

constexpr char kKeyTextStart[] = "{\"magic\":\"ivra\",\"key\":\"";
constexpr char kKeyTextEnd[] = "\"}";
constexpr char kKeyMarker[] = "\"key\":\"";

struct CipherCtxDeleter {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;

// The cipher, fetched once: an implicit fetch on every call costs more than a 4 KB block's encryption.
const EVP_CIPHER* Aes256Cbc() {
    static const EVP_CIPHER* cipher = [] {
        const EVP_CIPHER* fetched = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
        return fetched ? fetched : EVP_aes_256_cbc();
    }();
    return cipher;
}

// AES-256-CBC with PKCS#7 padding under one key; each Run starts the cipher afresh with the given IV.
// out must hold n + 16 bytes (it may be in).
class Cbc {
public:
    Cbc(bool encrypt, const uint8_t* key) : m_ctx(EVP_CIPHER_CTX_new()) {
        m_ok = m_ctx && EVP_CipherInit_ex(m_ctx.get(), Aes256Cbc(), nullptr, key, nullptr, encrypt ? 1 : 0) == 1;
    }
    bool Run(const uint8_t* iv, const uint8_t* in, size_t n, uint8_t* out, size_t& outLength) {
        outLength = 0;
        if (!m_ok || n > size_t(INT32_MAX) - 32) return false;
        if (EVP_CipherInit_ex(m_ctx.get(), nullptr, nullptr, nullptr, iv, -1) != 1) return false;
        int a = 0, b = 0;
        if (EVP_CipherUpdate(m_ctx.get(), out, &a, in, int(n)) != 1) return false;
        if (EVP_CipherFinal_ex(m_ctx.get(), out + a, &b) != 1) return false;
        outLength = size_t(a) + size_t(b);
        return true;
    }

private:
    CipherCtx m_ctx;
    bool m_ok = false;
};

}  // namespace

// The key schedule is made when the key changes, not for every envelope: a fresh context per envelope
// cost about as much as encrypting a 4 KB block.
struct Ivra_RDPCrypto::KeyedCipher {
    explicit KeyedCipher(bool encrypt_) : encrypt(encrypt_) {}
    ~KeyedCipher() { OPENSSL_cleanse(key.data(), key.size()); }

    // The context under this key with the given IV, the cipher restarted; null on failure. Call with
    // lock held.
    EVP_CIPHER_CTX* Start(const uint8_t newKey[32], const uint8_t iv[16]) {
        if (!ctx || !keyed || memcmp(key.data(), newKey, 32) != 0) {
            keyed = false;
            if (!ctx) ctx.reset(EVP_CIPHER_CTX_new());
            if (!ctx || EVP_CipherInit_ex(ctx.get(), Aes256Cbc(), nullptr, newKey, nullptr, encrypt ? 1 : 0) != 1)
                return nullptr;
            memcpy(key.data(), newKey, 32);
            keyed = true;
        }
        if (EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, nullptr, iv, -1) != 1) return nullptr;
        return ctx.get();
    }
    // One whole run of the pieces, with padding; the bytes written.
    bool Run(const uint8_t k[32], const uint8_t iv[16], const Ivra_RDPPlainPiece* pieces, size_t count, uint8_t* out,
             size_t& outLength) {
        outLength = 0;
        EVP_CIPHER_CTX* c = Start(k, iv);
        if (!c) return false;
        for (size_t i = 0; i < count; ++i) {
            if (!pieces[i].length) continue;
            if (pieces[i].length > size_t(INT32_MAX) - 32) return false;
            int n = 0;
            if (EVP_CipherUpdate(c, out + outLength, &n, pieces[i].data, int(pieces[i].length)) != 1) return false;
            outLength += size_t(n);
        }
        int n = 0;
        if (EVP_CipherFinal_ex(c, out + outLength, &n) != 1) return false;
        outLength += size_t(n);
        return true;
    }
    void Forget() {
        ctx.reset();
        OPENSSL_cleanse(key.data(), key.size());
        keyed = false;
    }

    std::mutex lock;
    const bool encrypt;
    CipherCtx ctx;
    std::array<uint8_t, 32> key{};
    bool keyed = false;
};

// The sending side's envelopes through one CBC context that is keyed once and never restarted: CBC
// feeds each block's ciphertext into the next, so a run under a new IV is the same run continued with
// its first block XORed with the IV and with the last ciphertext block written (the context's chaining
// value). Padding is added here, so each envelope is a few EVP updates straight from the pieces. IVs
// come from the generator 32 at a time.
struct Ivra_RDPCrypto::EnvelopeEncryptor {
    ~EnvelopeEncryptor() { Forget(); }

    // The envelope of the pieces (L bytes in all) at out under k: IV, length block, data.
    bool Seal(const uint8_t k[32], const Ivra_RDPPlainPiece* pieces, size_t count, uint32_t L, uint8_t* out) {
        if (!Key(k) || !NextIv(out)) return false;
        const uint8_t* iv = out;
        const uint32_t C = RDPCipherLength(L);
        uint8_t block[16];
        PutBE32(block, C);
        PutBE32(block + 4, L);
        memset(block + 8, 8, 8);
        if (!Block(block, iv, out + 16)) return Fail();
        // The first 16 plaintext bytes (or all of them, padded, when fewer), then the rest as they lie,
        // then the padding.
        size_t piece = 0, at = 0, got = 0;
        while (got < 16 && piece < count) {
            const size_t n = std::min(pieces[piece].length - at, 16 - got);
            if (n) memcpy(block + got, pieces[piece].data + at, n);
            got += n;
            at += n;
            if (at == pieces[piece].length) ++piece, at = 0;
        }
        uint8_t* data = out + kRDPEnvelopeOverhead;
        const uint8_t pad = uint8_t(16 - L % 16);
        if (L < 16) memset(block + L, pad, 16 - L);
        if (!Block(block, iv, data)) return Fail();
        size_t written = 16;
        if (L >= 16) {
            for (; piece < count; ++piece, at = 0) {
                const size_t n = pieces[piece].length - at;
                if (!n) continue;
                int w = 0;
                if (EVP_EncryptUpdate(ctx.get(), data + written, &w, pieces[piece].data + at, int(n)) != 1) return Fail();
                written += size_t(w);
            }
            uint8_t padding[16];
            memset(padding, pad, sizeof(padding));
            int w = 0;
            if (EVP_EncryptUpdate(ctx.get(), data + written, &w, padding, pad) != 1) return Fail();
            written += size_t(w);
        }
        OPENSSL_cleanse(block, sizeof(block));
        if (written != C) return Fail();
        memcpy(chain, data + C - 16, 16);
        return true;
    }

    void Forget() {
        ctx.reset();
        keyed = false;
        OPENSSL_cleanse(key.data(), key.size());
        OPENSSL_cleanse(ivs, sizeof(ivs));
        ivsLeft = 0;
    }

    std::mutex lock;

private:
    bool Key(const uint8_t k[32]) {
        if (keyed && memcmp(key.data(), k, 32) == 0) return true;
        keyed = false;
        if (!ctx) ctx.reset(EVP_CIPHER_CTX_new());
        memset(chain, 0, sizeof(chain));
        if (!ctx || EVP_EncryptInit_ex(ctx.get(), Aes256Cbc(), nullptr, k, chain) != 1 ||
            EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1)
            return false;
        memcpy(key.data(), k, 32);
        keyed = true;
        return true;
    }
    bool NextIv(uint8_t iv[16]) {
        if (ivsLeft < 16) {
            if (!Platform::random::Bytes(ivs, sizeof(ivs))) return false;
            ivsLeft = sizeof(ivs);
        }
        uint8_t* next = ivs + sizeof(ivs) - ivsLeft;
        memcpy(iv, next, 16);
        OPENSSL_cleanse(next, 16);
        ivsLeft -= 16;
        return true;
    }
    // One block as the first of a run under iv (block is overwritten).
    bool Block(uint8_t block[16], const uint8_t iv[16], uint8_t* out) {
        for (int i = 0; i < 16; ++i) block[i] ^= uint8_t(iv[i] ^ chain[i]);
        int w = 0;
        if (EVP_EncryptUpdate(ctx.get(), out, &w, block, 16) != 1 || w != 16) return false;
        memcpy(chain, out, 16);
        return true;
    }
    // After a failure the context's chaining value is unknown: key it afresh next time.
    bool Fail() {
        keyed = false;
        return false;
    }

    CipherCtx ctx;
    std::array<uint8_t, 32> key{};
    bool keyed = false;
    uint8_t chain[16] = {};
    uint8_t ivs[512] = {};
    size_t ivsLeft = 0;
};

Ivra_RDPCrypto::Ivra_RDPCrypto()
    : m_encryptCipher(std::make_unique<EnvelopeEncryptor>()), m_decryptCipher(std::make_unique<KeyedCipher>(false)) {}

Ivra_RDPCrypto::Ivra_RDPCrypto(const Ivra_RDPCrypto& other) : Ivra_RDPCrypto() { *this = other; }

Ivra_RDPCrypto& Ivra_RDPCrypto::operator=(const Ivra_RDPCrypto& other) {
    if (this == &other) return *this;
    m_decryptKey = other.m_decryptKey;
    m_encryptKey = other.m_encryptKey;
    m_keyExchangeState = other.m_keyExchangeState;
    m_encryptionEnabled = other.m_encryptionEnabled;
    m_keyDataLength = other.m_keyDataLength;
    m_storedPassword = other.m_storedPassword;
    m_platform = other.m_platform;
    m_passwordHash = other.m_passwordHash;
    m_hashSet = other.m_hashSet;
    return *this;
}

Ivra_RDPCrypto::~Ivra_RDPCrypto() {
    Wipe();
    OPENSSL_cleanse(m_passwordHash.data(), m_passwordHash.size());
}

void Ivra_RDPCrypto::Wipe() {
    {
        std::lock_guard<std::mutex> l(m_encryptCipher->lock);
        m_encryptCipher->Forget();
    }
    {
        std::lock_guard<std::mutex> l(m_decryptCipher->lock);
        m_decryptCipher->Forget();
    }
    OPENSSL_cleanse(m_decryptKey.data(), m_decryptKey.size());
    OPENSSL_cleanse(m_encryptKey.data(), m_encryptKey.size());
    m_keyExchangeState = 0;
    m_encryptionEnabled = false;
    if (!m_storedPassword.empty()) OPENSSL_cleanse(m_storedPassword.data(), m_storedPassword.size());
    m_storedPassword.clear();
}

void Ivra_RDPCrypto::Reset() { Wipe(); }

void Ivra_RDPCrypto::SetPasswordHash(const uint8_t* bytes, size_t length) {
    RdsTrace("Ivra_RDPCrypto::setHash");
    OPENSSL_cleanse(m_passwordHash.data(), m_passwordHash.size());
    if (!bytes || length == 0) {
        RdsTrace("  Hash is null");
        m_hashSet = false;
        return;
    }
    if (length > kRDPPasswordHashSize) {
        // Cutting a longer secret would derive a key the peer never derives; refuse it instead.
        RdsTrace("  Hash is longer than %zu bytes (%zu)", kRDPPasswordHashSize, length);
        m_hashSet = false;
        return;
    }
    memcpy(m_passwordHash.data(), bytes, length);
    m_hashSet = true;
}

bool Ivra_RDPCrypto::DecodeStoredPassword(std::string& out) const {
    out.clear();
    if (!m_platform || !UnprotectStoredText(*m_platform, m_storedPassword, out)) {
        out.clear();
        return false;
    }
    return true;
}

bool Ivra_RDPCrypto::DeriveKeyEncryptionKey(const uint8_t salt[32], uint8_t key[32]) const {
    uint8_t password[kRDPPasswordHashSize];
    if (m_hashSet) {
        RdsTrace("Using stored password hash");
        memcpy(password, m_passwordHash.data(), sizeof(password));
    } else {
        // Without a hash the stored password must be readable: an unreadable one must not turn into the
        // empty password, whose key anyone can compute.
        std::string plain;
        if (!DecodeStoredPassword(plain)) {
            RdsTrace("Unable to decode the stored password; no key can be derived");
            return false;
        }
        RdsTrace("Using generated hash");
        SHA512(reinterpret_cast<const uint8_t*>(plain.data()), plain.size(), password);
        if (!plain.empty()) OPENSSL_cleanse(plain.data(), plain.size());
    }
    const bool ok = PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(password), int(sizeof(password)), salt, 32,
                                      int(kRDPKeyDerivationIterations), EVP_sha512(), 32, key) == 1;
    OPENSSL_cleanse(password, sizeof(password));
    return ok;
}

bool Ivra_RDPCrypto::EnvelopeUnder(const uint8_t key[32], const uint8_t* plain, size_t length,
                                   std::vector<uint8_t>& out) const {
    if (length > 0xFFFFFFFFu - 16 || length > size_t(INT32_MAX) - 64) return false;
    const uint32_t L = uint32_t(length);
    const uint32_t C = RDPCipherLength(L);
    try {
        out.assign(kRDPEnvelopeOverhead + C + 16, 0);
    } catch (const std::bad_alloc&) {
        return false;
    }
    uint8_t* iv = out.data();
    if (!Platform::random::Bytes(iv, 16)) return false;
    uint8_t lengths[8];
    PutBE32(lengths, C);
    PutBE32(lengths + 4, L);
    Cbc cbc(true, key);
    size_t n = 0;
    if (!cbc.Run(iv, lengths, 8, out.data() + 16, n) || n != 16) return false;
    if (!cbc.Run(iv, plain, length, out.data() + 32, n) || n != C) return false;
    out.resize(kRDPEnvelopeOverhead + C);
    return true;
}

size_t Ivra_RDPCrypto::Encrypt(std::vector<uint8_t>& data) const {
    if (!m_encryptionEnabled) return 0;
    if (data.size() > 0xFFFFFFFFu - 16 || data.size() > size_t(INT32_MAX) - 64) return 0;
    std::vector<uint8_t> envelope;
    try {
        envelope.resize(RDPEnvelopeLength(uint32_t(data.size())));
    } catch (const std::bad_alloc&) {
        return 0;
    }
    const Ivra_RDPPlainPiece piece{data.data(), data.size()};
    if (EncryptPieces(&piece, 1, envelope.data(), envelope.size()) == 0) return 0;
    data.swap(envelope);
    return data.size();
}

size_t Ivra_RDPCrypto::EncryptPieces(const Ivra_RDPPlainPiece* pieces, size_t count, uint8_t* out,
                                     size_t outCapacity) const {
    if (!m_encryptionEnabled || !out || (count && !pieces)) return 0;
    size_t length = 0;
    for (size_t i = 0; i < count; ++i) {
        if (pieces[i].length && !pieces[i].data) return 0;
        length += pieces[i].length;
        if (length > 0xFFFFFFFFu - 16 || length > size_t(INT32_MAX) - 64) return 0;
    }
    const uint32_t L = uint32_t(length);
    const uint32_t C = RDPCipherLength(L);
    if (outCapacity < RDPEnvelopeLength(L)) return 0;
    std::lock_guard<std::mutex> l(m_encryptCipher->lock);
    if (!m_encryptCipher->Seal(m_encryptKey.data(), pieces, count, L, out)) return 0;
    return kRDPEnvelopeOverhead + C;
}

bool Ivra_RDPCrypto::DecryptHeaderBlock(const uint8_t* buffer, size_t bufferLength, size_t offset,
                                        uint32_t& cipherLength, uint32_t& plainLength, uint8_t iv[16]) const {
    if (!buffer || offset > bufferLength || bufferLength - offset < kRDPEnvelopeOverhead) return false;
    uint8_t plain[32];
    size_t n = 0;
    {
        std::lock_guard<std::mutex> l(m_decryptCipher->lock);
        const Ivra_RDPPlainPiece block{buffer + offset + 16, 16};
        if (!m_decryptCipher->Run(m_decryptKey.data(), buffer + offset, &block, 1, plain, n) || n != 8) {
            OPENSSL_cleanse(plain, sizeof(plain));
            return false;
        }
    }
    const uint32_t C = GetBE32(plain);
    const uint32_t L = GetBE32(plain + 4);
    // The lengths must describe a real padded ciphertext.
    if (C == 0 || C % 16 != 0 || L > 0xFFFFFFFFu - 16 || C != RDPCipherLength(L)) return false;
    memcpy(iv, buffer + offset, 16);
    cipherLength = C;
    plainLength = L;
    return true;
}

size_t Ivra_RDPCrypto::DecryptBlock(uint8_t* buffer, size_t bufferLength, size_t offset, uint32_t cipherLength,
                                    const uint8_t iv[16]) const {
    if (!buffer || !iv || cipherLength == 0 || cipherLength % 16 != 0) return 0;
    if (offset > bufferLength || bufferLength - offset < cipherLength) return 0;
    size_t n = 0;
    std::lock_guard<std::mutex> l(m_decryptCipher->lock);
    const Ivra_RDPPlainPiece block{buffer + offset, cipherLength};
    if (!m_decryptCipher->Run(m_decryptKey.data(), iv, &block, 1, buffer + offset, n)) return 0;
    return n;
}

bool Ivra_RDPCrypto::GenerateAESEncryptKey(std::array<uint8_t, kRDPKeyBlockSize>& keyBlock) {
    uint8_t salt[32];
    uint8_t wrapKey[32];
    uint8_t sessionKey[32];
    struct Cleanse {
        uint8_t* a;
        uint8_t* b;
        ~Cleanse() {
            OPENSSL_cleanse(a, 32);
            OPENSSL_cleanse(b, 32);
        }
    } cleanse{wrapKey, sessionKey};

    if (!Platform::random::Bytes(salt, sizeof(salt))) return false;
    if (!DeriveKeyEncryptionKey(salt, wrapKey)) return false;
    if (!Platform::random::Bytes(sessionKey, sizeof(sessionKey))) return false;

    std::vector<uint8_t> e1, e2, e0;
    if (!EnvelopeUnder(wrapKey, sessionKey, sizeof(sessionKey), e1)) return false;  // 80 bytes
    std::string b64(((e1.size() + 2) / 3) * 4 + 1, '\0');
    const int b64Length = EVP_EncodeBlock(reinterpret_cast<uint8_t*>(b64.data()), e1.data(), int(e1.size()));
    b64.resize(size_t(b64Length));  // 108 characters
    const std::string text = std::string(kKeyTextStart) + b64 + kKeyTextEnd;  // 133 bytes
    if (!EnvelopeUnder(wrapKey, reinterpret_cast<const uint8_t*>(text.data()), text.size(), e2)) return false;
    uint8_t length[4];
    PutBE32(length, uint32_t(e2.size()));
    if (!EnvelopeUnder(wrapKey, length, sizeof(length), e0)) return false;
    if (32 + e0.size() + e2.size() != kRDPKeyBlockSize) return false;

    memcpy(keyBlock.data(), salt, 32);
    memcpy(keyBlock.data() + 32, e0.data(), e0.size());
    memcpy(keyBlock.data() + 32 + e0.size(), e2.data(), e2.size());
    memcpy(m_encryptKey.data(), sessionKey, 32);
    m_encryptionEnabled = true;
    return true;
}

bool Ivra_RDPCrypto::DecryptAESKeyHeader(const uint8_t* bytes, size_t length) {
    if (!bytes || length < 80) {
        RdsTrace("Unable to decrypt AES Key Header!");
        return false;
    }
    uint8_t wrapKey[32];
    if (!DeriveKeyEncryptionKey(bytes, wrapKey)) {
        RdsTrace("Unable to decrypt AES Key Header!");
        return false;
    }
    memcpy(m_decryptKey.data(), wrapKey, 32);
    OPENSSL_cleanse(wrapKey, sizeof(wrapKey));

    uint32_t C = 0, L = 0;
    uint8_t iv[16];
    if (!DecryptHeaderBlock(bytes, 80, 32, C, L, iv)) {
        RdsTrace("Unable to decrypt AES Key Header!");
        return false;
    }
    if (L != 4) {
        RdsTrace("AES Key Header unexpected length.  Expected 4 but got %d bytes!", int(L));
        return false;
    }
    uint8_t data[16];
    memcpy(data, bytes + 64, 16);
    if (DecryptBlock(data, sizeof(data), 0, C, iv) != 4) {
        RdsTrace("Unable to decrypt AES Key Data Block!");
        return false;
    }
    m_keyDataLength = GetBE32(data);
    m_keyExchangeState = 1;
    return true;
}

bool Ivra_RDPCrypto::DecryptAESKeyData(uint8_t* buffer, size_t bufferLength, size_t offset, uint32_t cipherLength,
                                       const uint8_t iv[16]) {
    const size_t n = DecryptBlock(buffer, bufferLength, offset, cipherLength, iv);
    if (n < 1) {
        RdsTrace("Unable to decrypt AES Key Data Block");
        return false;
    }
    const std::string_view text(reinterpret_cast<const char*>(buffer + offset), n);
    const size_t marker = text.find(kKeyMarker);
    if (marker == std::string_view::npos) {
        RdsTrace("Unable to find key in JSON AES string");
        return false;
    }
    const size_t start = marker + strlen(kKeyMarker);
    const size_t end = text.find('"', start);
    if (end == std::string_view::npos) {
        RdsTrace("Unable to find JSON AES terminator string");
        return false;
    }
    std::string value;
    for (char c : text.substr(start, end - start))
        if (c != '\\') value.push_back(c);  // a peer may escape '/' as "\/"
    std::vector<uint8_t> decoded = FromBase64String(value.data(), value.size());
    OPENSSL_cleanse(buffer + offset, n);

    uint32_t C = 0, L = 0;
    uint8_t innerIv[16];
    if (!DecryptHeaderBlock(decoded.data(), decoded.size(), 0, C, L, innerIv)) {
        RdsTrace("Unable to Decrypt base64 AES Key Data Header");
        return false;
    }
    const size_t keyLength = DecryptBlock(decoded.data(), decoded.size(), 32, C, innerIv);
    if (keyLength != L || keyLength != 32) {
        RdsTrace("Unexpected base64 Key Data Header Length.  Expected %d but got %d", 32, int(keyLength));
        if (!decoded.empty()) OPENSSL_cleanse(decoded.data(), decoded.size());
        return false;
    }
    memcpy(m_decryptKey.data(), decoded.data() + 32, 32);
    OPENSSL_cleanse(decoded.data(), decoded.size());
    m_keyExchangeState = 2;
    return true;
}

std::vector<uint8_t> Ivra_RDPCrypto::FromBase64String(const char* text, size_t length) {
    if (!text || length == 0 || length % 4 != 0 || length > size_t(INT32_MAX)) {
        RdsTrace("Problem Converting Base 64 String!");
        return {};
    }
    std::vector<uint8_t> out(length / 4 * 3);
    const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const uint8_t*>(text), int(length));
    if (n < 0) {
        RdsTrace("Problem Converting Base 64 String!");
        return {};
    }
    // EVP_DecodeBlock counts the pad characters as zero bytes; drop them.
    size_t pad = 0;
    if (text[length - 1] == '=') ++pad;
    if (length >= 2 && text[length - 2] == '=') ++pad;
    out.resize(size_t(n) - pad);
    return out;
}

}  // namespace Ivra::Protocol::RDS
