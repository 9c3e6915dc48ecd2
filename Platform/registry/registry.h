// The registry: a file-backed hive per root under IVRA_ROOT/registry/.
//
//   HKLM            the local machine              IVRA_ROOT/registry/HKLM/...
//   HKU\<sid>       the users, one hive per user   IVRA_ROOT/registry/HKU/<sid>/...
//   HKCU            the current user               HKU\<sid of this process>
//
// Keys are folders (one per path segment, names compared without regard to ASCII case); the values of
// a key are one file in its folder, replaced atomically (temporary file, fsync, rename) on every write,
// so a reader sees either the old or the new set and a crash mid-write loses nothing. Writers of one key
// are serialised across processes by a lock file. Access rights are the folders' file-system rights:
// the machine hive is readable by everyone and writable by its owner, a user hive is private.
//
// Every call returns a Windows status: 0 success, 2 not found, 5 access denied, 234 more data, ...
// The machine hive is created on first use and its "MachineGuid" is seeded once from the systemd
// machine-id file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Platform::registry {

enum class Root { LocalMachine, CurrentUser, Users };

// Windows status codes that the hive returns.
inline constexpr long kSuccess = 0;
inline constexpr long kFileNotFound = 2;        // ERROR_FILE_NOT_FOUND: key or value missing
inline constexpr long kAccessDenied = 5;        // ERROR_ACCESS_DENIED
inline constexpr long kInvalidParameter = 87;   // ERROR_INVALID_PARAMETER
inline constexpr long kDiskFull = 112;          // ERROR_DISK_FULL
inline constexpr long kMoreData = 234;          // ERROR_MORE_DATA: value larger than the caller's buffer
inline constexpr long kBadDatabase = 1009;      // ERROR_BADDB: a values file that cannot be parsed
inline constexpr long kCannotWrite = 1013;      // ERROR_CANTWRITE
inline constexpr long kIoFailed = 1016;         // ERROR_REGISTRY_IO_FAILED

// Value types, with the Windows numbers.
inline constexpr uint32_t kTypeString = 1;   // REG_SZ: UTF-16LE text, normally with a terminating zero
inline constexpr uint32_t kTypeBinary = 3;   // REG_BINARY
inline constexpr uint32_t kTypeDword = 4;    // REG_DWORD: 4 bytes, little-endian
inline constexpr uint32_t kTypeMultiString = 7;  // REG_MULTI_SZ: UTF-16LE strings, each with its zero, then one more zero

enum class Access { Read, Write };

struct Value {
    std::wstring name;
    uint32_t type = 0;
    std::vector<uint8_t> data;
};

// One opened key. Opening never creates anything.
class Key {
public:
    Key() = default;
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    Key(Key&& other) noexcept = default;
    Key& operator=(Key&& other) noexcept = default;

    // 2 when the key does not exist, 5 when the access is not allowed.
    long Open(Root root, const std::wstring& subKey, Access access);
    void Close();
    bool IsOpen() const { return !m_folder.empty(); }

    // The value's type and data; 2 when absent, 234 (type still set) when the data exceeds maxSize.
    long Query(const std::wstring& name, uint32_t* type, std::vector<uint8_t>* data,
               size_t maxSize = SIZE_MAX) const;
    // Replaces or adds the value (needs write access).
    long Set(const std::wstring& name, uint32_t type, const void* data, size_t size);
    // 2 when absent.
    long Delete(const std::wstring& name);
    // All values of the key, in the order they were first written.
    long Values(std::vector<Value>* out) const;
    // The names of the key's subkeys (as stored: lower case), in name order.
    long Subkeys(std::vector<std::wstring>* out) const;

private:
    std::string m_folder;
    Access m_access = Access::Read;
    bool m_private = false;
};

// Creates the key and its missing parents.
long CreateKey(Root root, const std::wstring& subKey);

// REG_MULTI_SZ data <-> strings. Encoding writes each string with its zero unit and one closing zero
// unit (a lone zero unit for no strings). Decoding takes the strings in order until the data ends or an
// empty string is met; false for data of an odd length.
std::vector<uint8_t> MultiStringToData(const std::vector<std::wstring>& strings);
bool DataToMultiString(const std::vector<uint8_t>& data, std::vector<std::wstring>* strings);

// The folder of a root's hive (created on first use).
std::string HiveFolder(Root root);

// Where the machine id for the seed of "MachineGuid" is read: /etc/machine-id, or a file that the test
// access (tests/registry_test_access.h) names.
class MachineIdFile {
    friend struct RegistryTestAccess;
    static void Set(const std::string& path);  // empty: /etc/machine-id
};

}  // namespace Platform::registry
