#include "Subsystems/utility/Ivra_Env.h"

#include "Platform/text/utf.h"
#include "Subsystems/utility/Ivra_Log.h"

#include <bit>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace Ivra::Utility {

namespace {
constexpr size_t kEnvBuffer = 512;

std::string NarrowName(const wchar_t* name) {
    std::string n;
    for (const wchar_t* p = name; *p; ++p) n += char(*p < 128 ? *p : '?');
    return n;
}

// Leading decimal integer as atoi reads it; values too long for the 512-character buffer do not count.
bool ReadInt(const char* value, long* out) {
    if (!value || strlen(value) >= kEnvBuffer) return false;
    char* end = nullptr;
    const long v = strtol(value, &end, 10);
    if (end == value) return false;
    *out = v;
    return true;
}
}  // namespace

bool GetEnvString(const char* name, std::wstring& out) {
    if (!name) return false;
    const char* v = getenv(name);
    if (!v) return false;
    // UTF-8 in the environment; bytes that are not become U+FFFD.
    const std::wstring w = Platform::text::FromUtf8Lenient(v);
    if (w.size() >= kEnvBuffer) return false;
    out = w;
    return true;
}

bool GetEnvString(const wchar_t* name, std::wstring& out) {
    return name && GetEnvString(NarrowName(name).c_str(), out);
}

bool IsEnvFlagSet(const char* name) {
    long v = 0;
    return name && ReadInt(getenv(name), &v) && v > 0;
}

bool IsEnvFlagSet(const wchar_t* name) { return name && IsEnvFlagSet(NarrowName(name).c_str()); }

uint32_t ToLittleEndian32(uint32_t value) {
    if constexpr (std::endian::native == std::endian::little) return value;
    return __builtin_bswap32(value);
}

uint64_t ToLittleEndian64(uint64_t value) {
    if constexpr (std::endian::native == std::endian::little) return value;
    return __builtin_bswap64(value);
}

}  // namespace Ivra::Utility

int GetEnvInt(const char* name) {
    if (!name) return 0;
    const char* v = getenv(name);
    // The value is read into a 512-byte buffer: longer values count as unset.
    if (!v || strlen(v) >= 512) return 0;
    errno = 0;
    const long parsed = strtol(v, nullptr, 10);
    // atoi's reading, without its undefined behaviour on values beyond int.
    const int value = parsed > INT_MAX ? INT_MAX : parsed < INT_MIN ? INT_MIN : int(parsed);
    if (value != 0) log_detailed_m_format(L"utils", "GetEnvInt:  '%s' has value %d.", name, value);
    return value;
}
