// The one password hash of the system: PBKDF2-HMAC-SHA512 (RFC 8018) of the UTF-8 text under the
// account service's fixed salt, 150000 iterations, 128 bytes, as Base64 text.
#pragma once

#include <cstddef>
#include <string>

inline constexpr int kAccountPasswordIterations = 150000;
inline constexpr size_t kAccountPasswordHashBytes = 128;

// 172 characters of Base64, the last one "="; empty only when the hash could not be computed.
std::string HashAccountPassword(const std::string& utf8Text);

// RFC 4648 Base64 with "=" padding.
std::string Base64Encode(const unsigned char* bytes, size_t count);
