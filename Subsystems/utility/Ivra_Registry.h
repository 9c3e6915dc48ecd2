// Single registry values: read, write and delete one value per call.
//
// Every function returns the Windows status of the failing step (0 for success) and writes one line
// under the tag "Ivra_Registry" for each outcome; failure lines also go to the debugger trace. Keys are
// never created: a write into a missing key fails with the open status (2).
//
// The string functions log the value; secrets (tokens, passwords, access codes) go through the
// GetSecretStringRegValue / SetSecretStringRegValue pair, which logs only the value's length.
#pragma once

#include "Platform/registry/registry.h"

#include <cstdint>
#include <string>
#include <vector>

// The predefined root keys.
using HKEY = Platform::registry::Root;
inline constexpr HKEY HKEY_LOCAL_MACHINE = Platform::registry::Root::LocalMachine;
inline constexpr HKEY HKEY_CURRENT_USER = Platform::registry::Root::CurrentUser;
inline constexpr HKEY HKEY_USERS = Platform::registry::Root::Users;

namespace Ivra::Utility {
namespace Ivra_Registry {

// Read buffers: 512 bytes of binary data, 1024 bytes of text (511 characters and the terminator).
inline constexpr size_t kBinaryBufferBytes = 512;
inline constexpr size_t kStringBufferBytes = 1024;

// On success the vector holds the value's bytes; larger than 512 bytes fails with 234.
long GetBinaryRegValue(HKEY root, const std::wstring& subKey, const std::wstring& name, std::vector<uint8_t>& out);
// out takes the default first. A value that is not a 4-byte REG_DWORD fails with 13 (invalid data).
long GetDWORDRegValue(HKEY root, const std::wstring& subKey, const std::wstring& name, uint32_t& out,
                      uint32_t defaultValue = 0);
// out takes the default first; on success the text up to its first zero character.
long GetStringRegValue(HKEY root, const std::wstring& subKey, const std::wstring& name, std::wstring& out,
                       const std::wstring& defaultValue = std::wstring());
long SetBinaryRegValue(HKEY root, const std::wstring& subKey, const std::wstring& name, const std::vector<uint8_t>& data);
long SetDWORDRegValue(HKEY root, const std::wstring& subKey, const std::wstring& name, uint32_t value);
// REG_SZ of (length + 1) x 2 bytes: the UTF-16 text and its terminator.
long SetStringRegValue(HKEY root, const std::wstring& subKey, const std::wstring& name, const std::wstring& value);
long DeleteRegValue(HKEY root, const std::wstring& subKey, const std::wstring& name);
// True when the value can be queried; no log line.
bool RegValueExists(HKEY root, const std::wstring& subKey, const std::wstring& name);

// The same as the string pair above, but the log lines never carry the value.
long GetSecretStringRegValue(HKEY root, const std::wstring& subKey, const std::wstring& name, std::wstring& out,
                             const std::wstring& defaultValue = std::wstring());
long SetSecretStringRegValue(HKEY root, const std::wstring& subKey, const std::wstring& name, const std::wstring& value);

// REG_SZ data <-> text: UTF-16LE with a terminating zero; reading stops at the first zero character
// and never goes past the data.
std::vector<uint8_t> StringToRegData(const std::wstring& text);
std::wstring RegDataToString(const std::vector<uint8_t>& data);

}  // namespace Ivra_Registry

using Ivra_Registry::DeleteRegValue;
using Ivra_Registry::GetBinaryRegValue;
using Ivra_Registry::GetDWORDRegValue;
using Ivra_Registry::GetSecretStringRegValue;
using Ivra_Registry::GetStringRegValue;
using Ivra_Registry::SetBinaryRegValue;
using Ivra_Registry::SetDWORDRegValue;
using Ivra_Registry::SetSecretStringRegValue;
using Ivra_Registry::SetStringRegValue;

}  // namespace Ivra::Utility
