// Device property lines: GUID text, the key names, every value form, string lists, and reads bounded by
// the value's size.
#include "Subsystems/telemetry/IvraDevicePropertyText.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace Ivra::Diagnostics;
using namespace std::string_literals;

namespace {
std::wstring Value(uint32_t type, const std::vector<uint8_t>& bytes) {
    return FormatDevPropValue(bytes.data(), type, static_cast<uint32_t>(bytes.size()));
}
template <typename T>
std::vector<uint8_t> Bytes(std::initializer_list<T> values) {
    std::vector<uint8_t> out(values.size() * sizeof(T));
    size_t at = 0;
    for (T v : values) {
        std::memcpy(out.data() + at, &v, sizeof v);
        at += sizeof v;
    }
    return out;
}
}  // namespace

TEST(PropertyText, GuidsAndKeyNames) {
    EXPECT_EQ(FormatGuid(GUID_DEVCLASS_OTHERDEVICES), L"4D36E97E-E325-11CE-BFC1-08002BE10318");
    EXPECT_EQ(FormatGuid(GuidFromText("{457afc42-8679-4e5b-a04a-946ad6f0dd73}")), L"457AFC42-8679-4E5B-A04A-946AD6F0DD73");
    EXPECT_EQ(FormatGuid(GuidFromText("not a guid")), L"00000000-0000-0000-0000-000000000000");

    EXPECT_EQ(DevPropKeyNameCount(), 75u);
    struct Case {
        const char* fmtid;
        uint32_t pid;
        const wchar_t* name;
    } cases[] = {
        {"A45C254E-DF1C-4EFD-8020-67D146A850E0", 6, L"DEVPKEY_Device_Service"},
        {"A45C254E-DF1C-4EFD-8020-67D146A850E0", 9, L"DEVPKEY_Device_Class"},
        {"A45C254E-DF1C-4EFD-8020-67D146A850E0", 12, L"DEVPKEY_Device_ConfigFlag"},
        {"4340A6C5-93FA-4706-972C-7B648008A5A7", 2, L"DEVPKEY_Device_DevNodeStatus"},
        {"b725f130-47ef-101a-a5f1-02608c9eebac", 10, L"DEVPKEY_NAME"},
        {"a8b865dd-2e3d-4094-ad97-e593a70c75d6", 5, L"DEVPKEY_Device_DriverInfPath"},
        {"A45C254E-DF1C-4EFD-8020-67D146A850E0", 39, L""},  // the format id alone is not enough
    };
    for (const Case& c : cases) EXPECT_EQ(DevPropKeyName({GuidFromText(c.fmtid), c.pid}), c.name) << c.pid;
    // Every name of the table maps back to its own key (no two entries share one).
    for (size_t i = 0; i < DevPropKeyNameCount(); ++i) {
        DevPropKey key;
        const std::wstring name = DevPropKeyNameAt(i, &key);
        EXPECT_EQ(DevPropKeyName(key), name);
    }
}

TEST(PropertyText, ValueForms) {
    const std::u16string list = u"a\0\0b\0\0"s;
    std::vector<uint8_t> listBytes(list.size() * 2);
    std::memcpy(listBytes.data(), list.data(), listBytes.size());
    struct Case {
        uint32_t type;
        std::vector<uint8_t> bytes;
        const wchar_t* text;
    } cases[] = {
        {kDevPropTypeUInt32, Bytes<uint32_t>({10}), L"devproptype=7 devpropdatasize=4 dword=0000000A "},
        {kDevPropTypeBinary, {1, 2, 3}, L"devproptype=4099 devpropdatasize=3 byte=[01, 02, 03] "},
        {kDevPropTypeUInt32 | kDevPropTypeModArray, Bytes<uint32_t>({1, 2, 0xFFFFFFFF}),
         L"devproptype=4103 devpropdatasize=12 dword=[00000001, 00000002, FFFFFFFF] "},
        {kDevPropTypeUInt64 | kDevPropTypeModArray, Bytes<uint64_t>({0x1F, 0xABCDEF0123ull}),
         L"devproptype=4105 devpropdatasize=16 qword=[1f, abcdef0123] "},
        {kDevPropTypeInt16, Bytes<int16_t>({-2}), L"devproptype=4 devpropdatasize=2 word=FFFE "},
        {kDevPropTypeBoolean, {0xFF}, L"devproptype=17 devpropdatasize=1 bool=true "},
        {kDevPropTypeBoolean, {0}, L"devproptype=17 devpropdatasize=1 bool=false "},
        {kDevPropTypeSecurityDescriptor, {1, 2}, L"devproptype=19 devpropdatasize=2 unknownproptype=true "},
        {kDevPropTypeStringList, listBytes, L"devproptype=8210 devpropdatasize=12 string=[\"a\", \"b\"] "},
        {kDevPropTypeStringList, {}, L"devproptype=8210 devpropdatasize=0 string=[] "},
        {kDevPropTypeString, Utf16Value("Ivra_Pencil_01"), L"devproptype=18 devpropdatasize=30 string=\"Ivra_Pencil_01\" "},
        {kDevPropTypeGuid, GuidValue(GUID_DEVCLASS_DISPLAY),
         L"devproptype=13 devpropdatasize=16 guid=4D36E968-E325-11CE-BFC1-08002BE10318 "},
        // 2020-02-29 12:34:56 UTC, as a file time and as an automation date.
        {kDevPropTypeFileTime, Bytes<uint64_t>({132274532960000000ull}),
         L"devproptype=16 devpropdatasize=8 filetime=\"02/29/2020@12:34:56-UTC\" "},
        {kDevPropTypeDate, Bytes<double>({43890.524259259255}),
         L"devproptype=15 devpropdatasize=8 filetime=\"02/29/2020@12:34:56-UTC\" "},
        {kDevPropTypeDouble, Bytes<double>({1.5}), L"devproptype=11 devpropdatasize=8 double=                 1.5 "},
        // Values shorter than their type read nothing past their end.
        {kDevPropTypeUInt32, {1, 2}, L"devproptype=7 devpropdatasize=2 dword= "},
        {kDevPropTypeGuid, {1, 2, 3}, L"devproptype=13 devpropdatasize=3 guid=00000000-0000-0000-0000-000000000000 "},
    };
    for (const Case& c : cases) EXPECT_EQ(Value(c.type, c.bytes), c.text) << c.type;

    // A string that fills its buffer without an ending zero stops at the value's end.
    const std::vector<uint8_t> unterminated = {'a', 0, 'b', 0};
    EXPECT_EQ(Value(kDevPropTypeString, unterminated), L"devproptype=18 devpropdatasize=4 string=\"ab\" ");
}

TEST(PropertyText, PropertyLines) {
    const std::vector<uint8_t> v = UInt32Value(0x0180200A);
    EXPECT_EQ(PropertyLine(DEVPKEY_Device_DevNodeStatus, true, v.data(), kDevPropTypeUInt32, 4),
              L"fmtid=\"4340A6C5-93FA-4706-972C-7B648008A5A7\" pid=2 devpkey=\"DEVPKEY_Device_DevNodeStatus\" "
              L"devproptype=7 devpropdatasize=4 dword=0180200A ");
    EXPECT_EQ(PropertyLine(DEVPKEY_Device_Class, false, nullptr, 0, 0),
              L"fmtid=\"A45C254E-DF1C-4EFD-8020-67D146A850E0\" pid=9 ");
    EXPECT_EQ(PropertyLine(DEVPKEY_Device_Class, false, nullptr, 0, 0, true),
              L"fmtid=\"A45C254E-DF1C-4EFD-8020-67D146A850E0\" pid=9 SetupDiGetClassProperty_Failed=true ");
    const DevPropKey unnamed{GuidFromText("026e516e-b814-414b-83cd-856d6fef4822"), 3};
    const std::vector<uint8_t> b = BoolValue(true);
    EXPECT_EQ(PropertyLine(unnamed, true, b.data(), kDevPropTypeBoolean, 1),
              L"fmtid=\"026E516E-B814-414B-83CD-856D6FEF4822\" pid=3 devproptype=17 devpropdatasize=1 bool=true ");
    const std::u16string pieces = u"a\0\0b"s;
    EXPECT_EQ(SplitMultiString(pieces.data(), pieces.size()), (std::vector<std::wstring>{L"a", L"b"}));
    EXPECT_TRUE(SplitMultiString(pieces.data(), 0).empty());
}
