// Environment switches and byte order.
#pragma once

#include <cstdint>
#include <string>

namespace Ivra::Utility {

// True only when the variable is set and its value has fewer than 512 characters; the value then goes
// into out, which is left unchanged otherwise.
bool GetEnvString(const wchar_t* name, std::wstring& out);
bool GetEnvString(const char* name, std::wstring& out);

// True when the value, read as a decimal integer from its leading digits, is above 0.
bool IsEnvFlagSet(const wchar_t* name);
bool IsEnvFlagSet(const char* name);

// Host order <-> little-endian (unchanged on the little-endian machines the program runs on).
uint32_t ToLittleEndian32(uint32_t value);
uint64_t ToLittleEndian64(uint64_t value);

}  // namespace Ivra::Utility

// The integer value of a switch: 0 when unset or not starting with a number; a non-zero value is logged.
int GetEnvInt(const char* name);
