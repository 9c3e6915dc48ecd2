// Device properties as text: a property key (format id and property id), its type and its raw value
// bytes become one line of the drivers and devices dump. Strings inside values are UTF-16LE, as the
// device tree hands them out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Ivra::Diagnostics {

struct Guid {
    uint32_t data1 = 0;
    uint16_t data2 = 0;
    uint16_t data3 = 0;
    uint8_t data4[8] = {};
    bool operator==(const Guid& o) const;
    bool operator!=(const Guid& o) const { return !(*this == o); }
};
// From "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" (braces and case allowed); the zero GUID when malformed.
Guid GuidFromText(const std::string& text);

struct DevPropKey {
    Guid fmtid;
    uint32_t pid = 0;
};

// Property types: the base type in the low 8 bits, and the array and list modifiers.
constexpr uint32_t kDevPropTypeEmpty = 0, kDevPropTypeNull = 1, kDevPropTypeSByte = 2, kDevPropTypeByte = 3,
                   kDevPropTypeInt16 = 4, kDevPropTypeUInt16 = 5, kDevPropTypeInt32 = 6, kDevPropTypeUInt32 = 7,
                   kDevPropTypeInt64 = 8, kDevPropTypeUInt64 = 9, kDevPropTypeFloat = 10, kDevPropTypeDouble = 11,
                   kDevPropTypeDecimal = 12, kDevPropTypeGuid = 13, kDevPropTypeCurrency = 14, kDevPropTypeDate = 15,
                   kDevPropTypeFileTime = 16, kDevPropTypeBoolean = 17, kDevPropTypeString = 18,
                   kDevPropTypeSecurityDescriptor = 19, kDevPropTypeError = 23, kDevPropTypeNtStatus = 24,
                   kDevPropTypeStringIndirect = 25;
constexpr uint32_t kDevPropTypeModArray = 0x1000, kDevPropTypeModList = 0x2000;
constexpr uint32_t kDevPropTypeBinary = kDevPropTypeByte | kDevPropTypeModArray;
constexpr uint32_t kDevPropTypeStringList = kDevPropTypeString | kDevPropTypeModList;

// The keys the checks and the dump read back.
extern const DevPropKey DEVPKEY_Device_DeviceDesc;
extern const DevPropKey DEVPKEY_Device_HardwareIds;
extern const DevPropKey DEVPKEY_Device_CompatibleIds;
extern const DevPropKey DEVPKEY_Device_Service;
extern const DevPropKey DEVPKEY_Device_Class;
extern const DevPropKey DEVPKEY_Device_ClassGuid;
extern const DevPropKey DEVPKEY_Device_Driver;
extern const DevPropKey DEVPKEY_Device_Manufacturer;
extern const DevPropKey DEVPKEY_Device_FriendlyName;
extern const DevPropKey DEVPKEY_Device_LocationInfo;
extern const DevPropKey DEVPKEY_Device_Address;
extern const DevPropKey DEVPKEY_Device_BusReportedDeviceDesc;
extern const DevPropKey DEVPKEY_Device_DevNodeStatus;
extern const DevPropKey DEVPKEY_Device_ProblemCode;
extern const DevPropKey DEVPKEY_Device_Parent;
extern const DevPropKey DEVPKEY_Device_InstanceId;
extern const DevPropKey DEVPKEY_Device_DriverInfPath;
extern const DevPropKey DEVPKEY_Device_DriverVersion;
extern const DevPropKey DEVPKEY_Device_EnumeratorName;
extern const DevPropKey DEVPKEY_NAME;

// Setup classes.
extern const Guid GUID_DEVCLASS_OTHERDEVICES;
extern const Guid GUID_DEVCLASS_SYSTEM;
extern const Guid GUID_DEVCLASS_DISPLAY;
extern const Guid GUID_DEVCLASS_HIDCLASS;
extern const Guid GUID_DEVCLASS_USB;
// The interface of the program's bus driver.
extern const Guid GUID_DEVINTERFACE_BUSENUM_IVRA;

std::wstring FormatGuid(const Guid& guid);
bool DevPropKeyEquals(const DevPropKey& a, const DevPropKey& b);
// The name of the first table entry equal to the key; empty when none is.
std::wstring DevPropKeyName(const DevPropKey& key);
// The number of entries of the name table, and one of them (for tests).
size_t DevPropKeyNameCount();
std::wstring DevPropKeyNameAt(size_t index, DevPropKey* key);

// "devproptype=%u devpropdatasize=%u " and the value by its base type; every read stays within size.
std::wstring FormatDevPropValue(const uint8_t* data, uint32_t type, uint32_t size);
// The NUL-separated strings among the characters, empty pieces dropped.
std::vector<std::wstring> SplitMultiString(const char16_t* chars, size_t count);

// One property line: fmtid="..." pid=N, then (when the value was read) devpkey="..." and the value text;
// a class property whose read failed ends with "SetupDiGetClassProperty_Failed=true ".
std::wstring PropertyLine(const DevPropKey& key, bool valueRead, const uint8_t* data, uint32_t type, uint32_t size,
                          bool classProperty = false);

// Value bytes as the device tree hands them out.
std::vector<uint8_t> Utf16Value(const std::string& utf8);
std::vector<uint8_t> Utf16ListValue(const std::vector<std::string>& items);
std::vector<uint8_t> UInt32Value(uint32_t v);
std::vector<uint8_t> GuidValue(const Guid& g);
std::vector<uint8_t> BoolValue(bool b);

}  // namespace Ivra::Diagnostics
