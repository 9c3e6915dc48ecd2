#include "Subsystems/telemetry/IvraDevicePropertyText.h"

#include "Platform/text/utf.h"
#include "Subsystems/telemetry/IvraDiagnosticText.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace Ivra::Diagnostics {

bool Guid::operator==(const Guid& o) const {
    return data1 == o.data1 && data2 == o.data2 && data3 == o.data3 && std::memcmp(data4, o.data4, 8) == 0;
}

Guid GuidFromText(const std::string& input) {
    std::string t;
    for (char c : input)
        if (c != '{' && c != '}' && c != '-') t += c;
    Guid g;
    if (t.size() != 32 || t.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) return g;
    auto hex = [&](size_t at, size_t n) { return static_cast<uint32_t>(std::stoul(t.substr(at, n), nullptr, 16)); };
    g.data1 = hex(0, 8);
    g.data2 = static_cast<uint16_t>(hex(8, 4));
    g.data3 = static_cast<uint16_t>(hex(12, 4));
    for (int i = 0; i < 8; ++i) g.data4[i] = static_cast<uint8_t>(hex(16 + 2 * size_t(i), 2));
    return g;
}

namespace {

const char* const kDeviceFmt = "a45c254e-df1c-4efd-8020-67d146a850e0";
const char* const kDevice2Fmt = "540b947e-8b40-45bc-a8a2-6a0b894cbda2";
const char* const kNodeFmt = "4340a6c5-93fa-4706-972c-7b648008a5a7";
const char* const kDriverFmt = "a8b865dd-2e3d-4094-ad97-e593a70c75d6";
const char* const kAttrFmt = "80d81ea6-7473-4b0c-8216-efc11a2c4c8b";
const char* const kInstallFmt = "83da6326-97a6-4088-9453-a1923f573b29";
const char* const kReportedFmt = "80497100-8c73-48b9-aad9-ce387e19c56e";
const char* const kRemovalFmt = "afd97640-86a3-4210-b67c-289c41aabe55";
const char* const kPackageFmt = "cf73bb51-3abf-44a2-85e0-9a3dc7a12132";

struct NameEntry {
    const wchar_t* name;
    const char* fmtid;
    uint32_t pid;
};

const NameEntry kNames[] = {
    {L"DEVPKEY_Device_Address", kDeviceFmt, 30},
    {L"DEVPKEY_Device_AdditionalSoftwareRequested", kDevice2Fmt, 19},
    {L"DEVPKEY_Device_BaseContainerId", kDeviceFmt, 38},
    {L"DEVPKEY_Device_BusNumber", kDeviceFmt, 23},
    {L"DEVPKEY_Device_BusTypeGuid", kDeviceFmt, 21},
    {L"DEVPKEY_Device_BusReportedDeviceDesc", kDevice2Fmt, 4},
    {L"DEVPKEY_Device_Class", kDeviceFmt, 9},
    {L"DEVPKEY_Device_ClassGuid", kDeviceFmt, 10},
    {L"DEVPKEY_Device_CompatibleIds", kDeviceFmt, 4},
    {L"DEVPKEY_Device_ConfigFlag", kDeviceFmt, 12},
    {L"DEVPKEY_Device_ContainerId", "8c7ed206-3f8a-4827-b3ab-ae9e1faefc6c", 2},
    {L"DEVPKEY_Device_ModelId", kAttrFmt, 2},
    {L"DEVPKEY_Device_Capabilities", kDeviceFmt, 17},
    {L"DEVPKEY_Device_Characteristics", kDeviceFmt, 29},
    {L"DEVPKEY_Device_DeviceDesc", kDeviceFmt, 2},
    {L"DEVPKEY_Device_DevNodeStatus", kNodeFmt, 2},
    {L"DEVPKEY_Device_DevType", kDeviceFmt, 27},
    {L"DEVPKEY_Device_Driver", kDeviceFmt, 11},
    {L"DEVPKEY_Device_DriverCoInstallers", kDriverFmt, 11},
    {L"DEVPKEY_Device_DriverDate", kDriverFmt, 2},
    {L"DEVPKEY_Device_DriverDesc", kDriverFmt, 4},
    {L"DEVPKEY_Device_DriverInfPath", kDriverFmt, 5},
    {L"DEVPKEY_Device_DriverInfSection", kDriverFmt, 6},
    {L"DEVPKEY_Device_DriverInfSectionExt", kDriverFmt, 7},
    {L"DEVPKEY_Device_DriverLogoLevel", kDriverFmt, 15},
    {L"DEVPKEY_Device_DriverPropPageProvider", kDriverFmt, 10},
    {L"DEVPKEY_Device_DriverProvider", kDriverFmt, 9},
    {L"DEVPKEY_Device_DriverRank", kDriverFmt, 14},
    {L"DEVPKEY_Device_DriverVersion", kDriverFmt, 3},
    {L"DEVPKEY_Device_FirstInstallDate", kInstallFmt, 101},
    {L"DEVPKEY_Device_EnumeratorName", kDeviceFmt, 24},
    {L"DEVPKEY_Device_Exclusive", kDeviceFmt, 28},
    {L"DEVPKEY_Device_FriendlyName", kDeviceFmt, 14},
    {L"DEVPKEY_Device_FriendlyNameAttributes", kAttrFmt, 3},
    {L"DEVPKEY_Device_GenericDriverInstalled", kDevice2Fmt, 18},
    {L"DEVPKEY_Device_HardwareIds", kDeviceFmt, 3},
    {L"DEVPKEY_Device_InstallDate", kInstallFmt, 100},
    {L"DEVPKEY_Device_InstallState", kDeviceFmt, 36},
    {L"DEVPKEY_Device_InstanceId", "78c34fc8-104a-4aca-9ea4-524d52996e57", 256},
    {L"DEVPKEY_Device_Legacy", kReportedFmt, 3},
    {L"DEVPKEY_Device_LegacyBusType", kDeviceFmt, 22},
    {L"DEVPKEY_Device_LocationInfo", kDeviceFmt, 15},
    {L"DEVPKEY_Device_LocationPaths", kDeviceFmt, 37},
    {L"DEVPKEY_Device_LowerFilters", kDeviceFmt, 20},
    {L"DEVPKEY_Device_Manufacturer", kDeviceFmt, 13},
    {L"DEVPKEY_Device_ManufacturerAttributes", kAttrFmt, 4},
    {L"DEVPKEY_Device_MatchingDeviceId", kDriverFmt, 8},
    {L"DEVPKEY_Device_NoConnectSound", kDevice2Fmt, 17},
    {L"DEVPKEY_Device_Parent", kNodeFmt, 8},
    {L"DEVPKEY_Device_PDOName", kDeviceFmt, 16},
    {L"DEVPKEY_Device_PowerData", kDeviceFmt, 32},
    {L"DEVPKEY_Device_PresenceNotForDevice", kAttrFmt, 5},
    {L"DEVPKEY_Device_ProblemCode", kNodeFmt, 3},
    {L"DEVPKEY_Device_ProblemStatus", kNodeFmt, 12},
    {L"DEVPKEY_Device_RemovalPolicy", kDeviceFmt, 33},
    {L"DEVPKEY_Device_RemovalPolicyDefault", kDeviceFmt, 34},
    {L"DEVPKEY_Device_RemovalPolicyOverride", kDeviceFmt, 35},
    {L"DEVPKEY_Device_Reported", kReportedFmt, 2},
    {L"DEVPKEY_Device_ResourcePickerTags", kDriverFmt, 12},
    {L"DEVPKEY_Device_ResourcePickerExceptions", kDriverFmt, 13},
    {L"DEVPKEY_Device_SafeRemovalRequired", kRemovalFmt, 2},
    {L"DEVPKEY_Device_SafeRemovalRequiredOverride", kRemovalFmt, 3},
    {L"DEVPKEY_Device_Security", kDeviceFmt, 25},
    {L"DEVPKEY_Device_SecuritySDS", kDeviceFmt, 26},
    {L"DEVPKEY_Device_Service", kDeviceFmt, 6},
    {L"DEVPKEY_Device_SessionId", kInstallFmt, 6},
    {L"DEVPKEY_Device_UINumber", kDeviceFmt, 18},
    {L"DEVPKEY_Device_UINumberDescFormat", kDeviceFmt, 31},
    {L"DEVPKEY_Device_UpperFilters", kDeviceFmt, 19},
    {L"DEVPKEY_NAME", "b725f130-47ef-101a-a5f1-02608c9eebac", 10},
    {L"DEVPKEY_DrvPkg_BrandingIcon", kPackageFmt, 7},
    {L"DEVPKEY_DrvPkg_Icon", kPackageFmt, 6},
    {L"DEVPKEY_DrvPkg_Model", kPackageFmt, 2},
    {L"DEVPKEY_DrvPkg_VendorWebSite", kPackageFmt, 3},
    {L"DEVPKEY_DrvPkg_DetailedDescription", kPackageFmt, 4},
};

DevPropKey Key(const char* fmtid, uint32_t pid) { return DevPropKey{GuidFromText(fmtid), pid}; }

const std::vector<DevPropKey>& TableKeys() {
    static const std::vector<DevPropKey> keys = [] {
        std::vector<DevPropKey> k;
        for (const NameEntry& e : kNames) k.push_back(Key(e.fmtid, e.pid));
        return k;
    }();
    return keys;
}

template <typename T>
T Read(const uint8_t* data, size_t at) {
    T v;
    std::memcpy(&v, data + at, sizeof v);
    return v;
}

// Month, day, year, hour, minute, second of a count of seconds since 1970-01-01 (proleptic Gregorian).
std::wstring DateText(int64_t seconds) {
    int64_t days = seconds >= 0 ? seconds / 86400 : -((-seconds + 86399) / 86400);
    int64_t rest = seconds - days * 86400;
    days += 719468;
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const int64_t doe = days - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t y = yoe + era * 400;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    const int64_t d = doy - (153 * mp + 2) / 5 + 1;
    const int64_t m = mp < 10 ? mp + 3 : mp - 9;
    if (m <= 2) ++y;
    return FormatDumpText(L"filetime=\"%02u/%02u/%04u@%02u:%02u:%02u-UTC\" ", unsigned(m), unsigned(d), unsigned(y),
                          unsigned(rest / 3600), unsigned(rest / 60 % 60), unsigned(rest % 60));
}

std::wstring Utf16ToWide(const char16_t* chars, size_t count) {
    std::wstring out;
    for (size_t i = 0; i < count; ++i) {
        uint32_t c = chars[i];
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < count && chars[i + 1] >= 0xDC00 && chars[i + 1] < 0xE000) {
            c = 0x10000 + ((c - 0xD800) << 10) + (chars[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c < 0xE000) {
            c = 0xFFFD;
        }
        out += static_cast<wchar_t>(c);
    }
    return out;
}

std::vector<char16_t> Chars(const uint8_t* data, uint32_t size) {
    std::vector<char16_t> chars(size / 2);
    for (size_t i = 0; i < chars.size(); ++i) chars[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
    return chars;
}

}  // namespace

const DevPropKey DEVPKEY_Device_DeviceDesc = Key(kDeviceFmt, 2);
const DevPropKey DEVPKEY_Device_HardwareIds = Key(kDeviceFmt, 3);
const DevPropKey DEVPKEY_Device_CompatibleIds = Key(kDeviceFmt, 4);
const DevPropKey DEVPKEY_Device_Service = Key(kDeviceFmt, 6);
const DevPropKey DEVPKEY_Device_Class = Key(kDeviceFmt, 9);
const DevPropKey DEVPKEY_Device_ClassGuid = Key(kDeviceFmt, 10);
const DevPropKey DEVPKEY_Device_Driver = Key(kDeviceFmt, 11);
const DevPropKey DEVPKEY_Device_Manufacturer = Key(kDeviceFmt, 13);
const DevPropKey DEVPKEY_Device_FriendlyName = Key(kDeviceFmt, 14);
const DevPropKey DEVPKEY_Device_LocationInfo = Key(kDeviceFmt, 15);
const DevPropKey DEVPKEY_Device_Address = Key(kDeviceFmt, 30);
const DevPropKey DEVPKEY_Device_EnumeratorName = Key(kDeviceFmt, 24);
const DevPropKey DEVPKEY_Device_BusReportedDeviceDesc = Key(kDevice2Fmt, 4);
const DevPropKey DEVPKEY_Device_DevNodeStatus = Key(kNodeFmt, 2);
const DevPropKey DEVPKEY_Device_ProblemCode = Key(kNodeFmt, 3);
const DevPropKey DEVPKEY_Device_Parent = Key(kNodeFmt, 8);
const DevPropKey DEVPKEY_Device_InstanceId = Key("78c34fc8-104a-4aca-9ea4-524d52996e57", 256);
const DevPropKey DEVPKEY_Device_DriverInfPath = Key(kDriverFmt, 5);
const DevPropKey DEVPKEY_Device_DriverVersion = Key(kDriverFmt, 3);
const DevPropKey DEVPKEY_NAME = Key("b725f130-47ef-101a-a5f1-02608c9eebac", 10);

const Guid GUID_DEVCLASS_OTHERDEVICES = GuidFromText("4d36e97e-e325-11ce-bfc1-08002be10318");
const Guid GUID_DEVCLASS_SYSTEM = GuidFromText("4d36e97d-e325-11ce-bfc1-08002be10318");
const Guid GUID_DEVCLASS_DISPLAY = GuidFromText("4d36e968-e325-11ce-bfc1-08002be10318");
const Guid GUID_DEVCLASS_HIDCLASS = GuidFromText("745a17a0-74d3-11d0-b6fe-00a0c90f57da");
const Guid GUID_DEVCLASS_USB = GuidFromText("36fc9e60-c465-11cf-8056-444553540000");
const Guid GUID_DEVINTERFACE_BUSENUM_IVRA = GuidFromText("457AFC42-8679-4E5B-A04A-946AD6F0DD73");

std::wstring FormatGuid(const Guid& g) {
    return FormatDumpText(L"%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", g.data1, g.data2, g.data3, g.data4[0],
                          g.data4[1], g.data4[2], g.data4[3], g.data4[4], g.data4[5], g.data4[6], g.data4[7]);
}

bool DevPropKeyEquals(const DevPropKey& a, const DevPropKey& b) { return a.pid == b.pid && a.fmtid == b.fmtid; }

std::wstring DevPropKeyName(const DevPropKey& key) {
    const std::vector<DevPropKey>& keys = TableKeys();
    for (size_t i = 0; i < keys.size(); ++i)
        if (DevPropKeyEquals(keys[i], key)) return kNames[i].name;
    return {};
}

size_t DevPropKeyNameCount() { return sizeof kNames / sizeof kNames[0]; }

std::wstring DevPropKeyNameAt(size_t index, DevPropKey* key) {
    if (index >= DevPropKeyNameCount()) return {};
    if (key) *key = TableKeys()[index];
    return kNames[index].name;
}

std::vector<std::wstring> SplitMultiString(const char16_t* chars, size_t count) {
    std::vector<std::wstring> pieces;
    size_t start = 0;
    for (size_t i = 0; i <= count; ++i) {
        if (i == count || chars[i] == 0) {
            if (i > start) pieces.push_back(Utf16ToWide(chars + start, i - start));
            start = i + 1;
        }
    }
    return pieces;
}

std::wstring FormatDevPropValue(const uint8_t* data, uint32_t type, uint32_t size) {
    std::wstring out = FormatDumpText(L"devproptype=%u ", type) + FormatDumpText(L"devpropdatasize=%u ", size);
    if (!data) size = 0;
    const uint32_t base = type & 0xFF;
    const bool array = (type & kDevPropTypeModArray) != 0;
    const wchar_t* label = nullptr;
    size_t element = 0;
    switch (base) {
        case kDevPropTypeSByte: case kDevPropTypeByte: label = L"byte="; element = 1; break;
        case kDevPropTypeInt16: case kDevPropTypeUInt16: label = L"word="; element = 2; break;
        case kDevPropTypeInt32: case kDevPropTypeUInt32: case kDevPropTypeError: case kDevPropTypeNtStatus:
            label = L"dword="; element = 4; break;
        case kDevPropTypeInt64: case kDevPropTypeUInt64: label = L"qword="; element = 8; break;
        case kDevPropTypeFloat: label = L"float="; element = 4; break;
        case kDevPropTypeDouble: label = L"double="; element = 8; break;
        default: break;
    }
    if (label) {
        auto one = [&](size_t at) -> std::wstring {
            switch (element) {
                case 1: return FormatDumpText(L"%02X", data[at]);
                case 2: return FormatDumpText(L"%04X", unsigned(Read<uint16_t>(data, at)));
                case 4:
                    if (base == kDevPropTypeFloat) return FormatDumpText(L"%20G", double(Read<float>(data, at)));
                    return FormatDumpText(L"%08X", Read<uint32_t>(data, at));
                default:
                    if (base == kDevPropTypeDouble) return FormatDumpText(L"%20G", Read<double>(data, at));
                    return FormatDumpText(L"%llx", static_cast<unsigned long long>(Read<uint64_t>(data, at)));
            }
        };
        out += label;
        const size_t count = size / element;
        if (array) {
            out += L"[";
            for (size_t i = 0; i < count; ++i) out += (i ? L", " : L"") + one(i * element);
            out += L"]";
        } else if (count > 0) {
            out += one(0);
        }
        return out + L" ";
    }
    switch (base) {
        case kDevPropTypeGuid: {
            Guid g;
            if (size >= 16) {
                g.data1 = Read<uint32_t>(data, 0);
                g.data2 = Read<uint16_t>(data, 4);
                g.data3 = Read<uint16_t>(data, 6);
                std::memcpy(g.data4, data + 8, 8);
            }
            return out + FormatDumpText(L"guid=%ls ", FormatGuid(g).c_str());
        }
        case kDevPropTypeDate: {
            // Days since 1899-12-30, the fraction the time of day.
            const double days = size >= 8 ? Read<double>(data, 0) : 0;
            const double seconds = std::isfinite(days) ? std::floor(days * 86400.0 + 0.5) : 0;
            return out + DateText(static_cast<int64_t>(seconds) - 2209161600LL);
        }
        case kDevPropTypeFileTime: {
            // 100-nanosecond intervals since 1601-01-01.
            const uint64_t ticks = size >= 8 ? Read<uint64_t>(data, 0) : 0;
            return out + DateText(static_cast<int64_t>(ticks / 10000000ULL) - 11644473600LL);
        }
        case kDevPropTypeBoolean:
            return out + FormatDumpText(L"bool=%ls ", size >= 1 && data[0] ? L"true" : L"false");
        case kDevPropTypeString:
        case kDevPropTypeStringIndirect: {
            const std::vector<char16_t> chars = Chars(data, size);
            if (type & kDevPropTypeModList) {
                out += L"string=[";
                bool first = true;
                for (const std::wstring& piece : SplitMultiString(chars.data(), chars.size())) {
                    out += (first ? L"\"" : L", \"") + piece + L"\"";
                    first = false;
                }
                return out + L"] ";
            }
            size_t n = 0;
            while (n < chars.size() && chars[n] != 0) ++n;
            return out + L"string=\"" + Utf16ToWide(chars.data(), n) + L"\" ";
        }
        default:
            return out + L"unknownproptype=true ";
    }
}

std::wstring PropertyLine(const DevPropKey& key, bool valueRead, const uint8_t* data, uint32_t type, uint32_t size,
                          bool classProperty) {
    std::wstring line = FormatDumpText(L"fmtid=\"%ls\" ", FormatGuid(key.fmtid).c_str()) + FormatDumpText(L"pid=%u ", key.pid);
    if (valueRead) {
        const std::wstring name = DevPropKeyName(key);
        if (!name.empty()) line += FormatDumpText(L"devpkey=\"%ls\" ", name.c_str());
        line += FormatDevPropValue(data, type, size);
    } else if (classProperty) {
        line += L"SetupDiGetClassProperty_Failed=true ";
    }
    return line;
}

std::vector<uint8_t> Utf16Value(const std::string& utf8) {
    std::vector<uint8_t> out;
    const std::wstring w = Platform::text::FromUtf8Lenient(utf8);
    auto put = [&](uint32_t u) {
        out.push_back(static_cast<uint8_t>(u & 0xFF));
        out.push_back(static_cast<uint8_t>(u >> 8));
    };
    for (wchar_t c : w) {
        const uint32_t cp = static_cast<uint32_t>(c);
        if (cp >= 0x10000) {
            put(0xD800 + ((cp - 0x10000) >> 10));
            put(0xDC00 + ((cp - 0x10000) & 0x3FF));
        } else {
            put(cp);
        }
    }
    put(0);
    return out;
}

std::vector<uint8_t> Utf16ListValue(const std::vector<std::string>& items) {
    std::vector<uint8_t> out;
    for (const std::string& item : items) {
        const std::vector<uint8_t> one = Utf16Value(item);
        out.insert(out.end(), one.begin(), one.end());
    }
    out.push_back(0);
    out.push_back(0);
    return out;
}

std::vector<uint8_t> UInt32Value(uint32_t v) {
    return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24)};
}

std::vector<uint8_t> GuidValue(const Guid& g) {
    std::vector<uint8_t> out(16);
    std::memcpy(out.data(), &g.data1, 4);
    std::memcpy(out.data() + 4, &g.data2, 2);
    std::memcpy(out.data() + 6, &g.data3, 2);
    std::memcpy(out.data() + 8, g.data4, 8);
    return out;
}

std::vector<uint8_t> BoolValue(bool b) { return {static_cast<uint8_t>(b ? 0xFF : 0)}; }

}  // namespace Ivra::Diagnostics
