#include "Subsystems/utility/IvraPasswordHash.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>

namespace {
// The service's salt, used as its ASCII characters (not decoded).
constexpr char kSalt[] = IVRA_ACCOUNT_PASSWORD_SALT;
static_assert(sizeof(kSalt) - 1 == 128, "the salt has 128 characters");
}  // namespace

std::string Base64Encode(const unsigned char* bytes, size_t count) {
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    if (!bytes) return out;
    out.reserve((count + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= count; i += 3) {
        const uint32_t v = (uint32_t(bytes[i]) << 16) | (uint32_t(bytes[i + 1]) << 8) | bytes[i + 2];
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    if (count - i == 1) {
        const uint32_t v = uint32_t(bytes[i]) << 16;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += "==";
    } else if (count - i == 2) {
        const uint32_t v = (uint32_t(bytes[i]) << 16) | (uint32_t(bytes[i + 1]) << 8);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

std::string HashAccountPassword(const std::string& utf8Text) {
    unsigned char key[kAccountPasswordHashBytes];
    // An empty text is hashed too; OpenSSL wants a non-null pointer for it.
    const char* pass = utf8Text.empty() ? "" : utf8Text.data();
    if (PKCS5_PBKDF2_HMAC(pass, int(utf8Text.size()), reinterpret_cast<const unsigned char*>(kSalt),
                          int(sizeof(kSalt) - 1), kAccountPasswordIterations, EVP_sha512(), int(sizeof(key)),
                          key) != 1) {
        return {};
    }
    std::string out = Base64Encode(key, sizeof(key));
    OPENSSL_cleanse(key, sizeof(key));
    return out;
}
