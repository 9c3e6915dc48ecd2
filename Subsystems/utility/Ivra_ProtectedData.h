// Secret texts sealed for the current user and kept as Base64 text (safe in an INI file).
#pragma once

#include <string>

// Seals the bytes (any bytes, zeros included); empty text when sealing fails.
std::string ProtectString(const std::string& plain);
// Opens a text from ProtectString; false with an empty output for empty, damaged or foreign input.
bool UnprotectString(const std::string& protectedText, std::string& plain);
