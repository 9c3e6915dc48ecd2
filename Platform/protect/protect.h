// Data protection bound to the user: AES-256-GCM under a random key of the current user, kept in a
// file that only that user may read (IVRA_ROOT/protect/user-<uid>.key, mode 0600, folder 0700).
//
// A sealed blob is "IVP1" | 12-byte IV | cipher text | 16-byte tag; the magic is authenticated with
// the text. A blob that was changed, cut short, or sealed under another key fails to open.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Platform::protect {

// Seals the bytes; false when no key can be made or read, or encryption fails.
bool Protect(const std::vector<uint8_t>& plain, std::vector<uint8_t>* sealed);
// Opens a sealed blob; false (and an empty output) for a damaged or foreign blob.
bool Unprotect(const std::vector<uint8_t>& sealed, std::vector<uint8_t>* plain);

// The key file of the current user.
std::string KeyFilePath();

}  // namespace Platform::protect
