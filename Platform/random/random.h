// Random bytes and UUIDs, from OpenSSL's generator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace Platform::random {

// Fills the buffer; false when the generator failed (the buffer is then zeroed).
bool Bytes(void* buffer, size_t size);

// A random version-4 UUID as 16 bytes, and as the text "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx" (lower case).
bool Uuid(uint8_t out[16]);
std::string UuidText();
// A time-based (version 1) UUID as text, with a random node id and clock sequence; successive ones
// from one process are strictly increasing in time. Empty when the generator failed.
std::string TimeUuidText();

// What fills a buffer in place of OpenSSL's generator: fills it and returns whether it could.
using Source = std::function<bool(void*, size_t)>;

// Where Bytes draws from: OpenSSL's generator, unless the test access (tests/random_test_access.h) put a
// source of its own in its place to pin salts, keys and IVs.
class Generator {
    friend struct RandomTestAccess;
    static void Replace(Source source);  // an empty function restores OpenSSL
};

}  // namespace Platform::random
