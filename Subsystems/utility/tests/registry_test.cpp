#include "Subsystems/utility/Ivra_Registry.h"

#include "Platform/debugout/debugout.h"
#include "Platform/debugout/tests/debugout_test_access.h"
#include "Subsystems/utility/tests/test_support.h"

#include <sys/wait.h>
#include <unistd.h>

using namespace Ivra::Utility;

namespace {

const std::wstring kKey = L"SOFTWARE\\Zaltor\\Ivra Display";

class RegistryValuesTest : public IvraTest::TempRootTest {
protected:
    void SetUp() override {
        IvraTest::TempRootTest::SetUp();
        ASSERT_EQ(Platform::registry::CreateKey(HKEY_LOCAL_MACHINE, kKey), 0);
        Platform::debugout::DebugOutTestAccess::SetSink([this](std::string_view text) { m_trace += std::string(text); });
    }
    void TearDown() override {
        Platform::debugout::DebugOutTestAccess::SetSink(nullptr);
        IvraTest::TempRootTest::TearDown();
    }
    // Stores raw data, bypassing the typed writers.
    void PutRaw(const std::wstring& name, uint32_t type, const std::vector<uint8_t>& data) {
        Platform::registry::Key key;
        ASSERT_EQ(key.Open(HKEY_LOCAL_MACHINE, kKey, Platform::registry::Access::Write), 0);
        ASSERT_EQ(key.Set(name, type, data.data(), data.size()), 0);
    }
    std::vector<uint8_t> GetRaw(const std::wstring& name, uint32_t* type = nullptr) {
        Platform::registry::Key key;
        std::vector<uint8_t> data;
        EXPECT_EQ(key.Open(HKEY_LOCAL_MACHINE, kKey, Platform::registry::Access::Read), 0);
        EXPECT_EQ(key.Query(name, type, &data), 0);
        return data;
    }
    std::string m_trace;
};

TEST_F(RegistryValuesTest, MissingKeyOrValueReturnsStatusTwoAndTheDefault) {
    uint32_t dword = 99;
    EXPECT_EQ(GetDWORDRegValue(HKEY_LOCAL_MACHINE, kKey, L"RunAsService", dword, 7), 2);
    EXPECT_EQ(dword, 7u);
    std::wstring text = L"old";
    EXPECT_EQ(GetStringRegValue(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Missing", L"Path64", text, L"dflt"), 2);
    EXPECT_EQ(text, L"dflt");
    std::vector<uint8_t> bin = {1, 2};
    EXPECT_EQ(GetBinaryRegValue(HKEY_LOCAL_MACHINE, kKey, L"Blob", bin), 2);
    EXPECT_EQ(bin, std::vector<uint8_t>({1, 2}));
    // No function creates a key: a write into a missing key fails with the open status.
    EXPECT_EQ(SetDWORDRegValue(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Missing", L"X", 1), 2);
    EXPECT_EQ(DeleteRegValue(HKEY_LOCAL_MACHINE, kKey, L"Nothing"), 2);
    EXPECT_FALSE(Ivra_Registry::RegValueExists(HKEY_LOCAL_MACHINE, kKey, L"RunAsService"));

    const std::string log = TakeLog();
    EXPECT_NE(log.find("Error in RegQueryValueExW with key = [SOFTWARE\\Zaltor\\Ivra Display] key name = "
                       "[RunAsService] status = [2]"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Error in RegOpenKeyExW with key = [SOFTWARE\\Missing] status = [2]"), std::string::npos);
    EXPECT_NE(log.find("Error in RegDeleteValueW with key = [SOFTWARE\\Zaltor\\Ivra Display] key name = [Nothing] "
                       "status = [2]"),
              std::string::npos);
    EXPECT_EQ(Count(log, "Ivra_Registry]: "), 5u);  // one line per outcome
    EXPECT_NE(m_trace.find("Ivra::Utility::Ivra_Registry::GetDWORDRegValue"), std::string::npos) << m_trace;
    EXPECT_NE(m_trace.find("status = [2]\n"), std::string::npos);
}

TEST_F(RegistryValuesTest, WrittenValuesReadBackWithTheirSuccessLines) {
    EXPECT_EQ(SetDWORDRegValue(HKEY_LOCAL_MACHINE, kKey, L"RunAsService", 1), 0);
    EXPECT_EQ(SetStringRegValue(HKEY_LOCAL_MACHINE, kKey, L"Path64", L"/opt/ivra/\u00e9\U0001F600"), 0);
    std::vector<uint8_t> blob(300);
    for (size_t i = 0; i < blob.size(); ++i) blob[i] = uint8_t(i);
    EXPECT_EQ(SetBinaryRegValue(HKEY_LOCAL_MACHINE, kKey, L"Blob", blob), 0);

    uint32_t dword = 0;
    EXPECT_EQ(GetDWORDRegValue(HKEY_LOCAL_MACHINE, kKey, L"runasservice", dword), 0);
    EXPECT_EQ(dword, 1u);
    std::wstring text;
    EXPECT_EQ(GetStringRegValue(HKEY_LOCAL_MACHINE, kKey, L"PATH64", text), 0);
    EXPECT_EQ(text, L"/opt/ivra/\u00e9\U0001F600");
    std::vector<uint8_t> back;
    EXPECT_EQ(GetBinaryRegValue(HKEY_LOCAL_MACHINE, kKey, L"Blob", back), 0);
    EXPECT_EQ(back, blob);
    EXPECT_TRUE(Ivra_Registry::RegValueExists(HKEY_LOCAL_MACHINE, kKey, L"Blob"));
    EXPECT_EQ(DeleteRegValue(HKEY_LOCAL_MACHINE, kKey, L"Blob"), 0);
    EXPECT_FALSE(Ivra_Registry::RegValueExists(HKEY_LOCAL_MACHINE, kKey, L"Blob"));

    const std::string log = TakeLog();
    for (const char* line : {
             "Set REG_DWORD Registry Key = [SOFTWARE\\Zaltor\\Ivra Display] Name = [RunAsService] value = [1]",
             "Set REG_SZ Registry Key = [SOFTWARE\\Zaltor\\Ivra Display] Name = [Path64] value = [/opt/ivra/\xc3\xa9\xf0\x9f\x98\x80]",
             "Set REG_BINARY Registry Key = [SOFTWARE\\Zaltor\\Ivra Display] Name = [Blob] size = [300]",
             "Retrieved DWORD Registry Key = [SOFTWARE\\Zaltor\\Ivra Display] Name = [runasservice] value = [1]",
             "Retrieved String Registry Key = [SOFTWARE\\Zaltor\\Ivra Display] Name = [PATH64] value = [/opt/ivra/",
             "Retrieved Binary Registry Key = [SOFTWARE\\Zaltor\\Ivra Display] Name = [Blob] Data Length = [300]",
             "Delete Registry Value.  Key = [SOFTWARE\\Zaltor\\Ivra Display] Name = [Blob]",
         }) {
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    }
}

TEST_F(RegistryValuesTest, StringDataEdgeCases) {
    // An empty text is a REG_SZ of two bytes, the terminator.
    ASSERT_EQ(SetStringRegValue(HKEY_LOCAL_MACHINE, kKey, L"Empty", L""), 0);
    uint32_t type = 0;
    EXPECT_EQ(GetRaw(L"Empty", &type), std::vector<uint8_t>({0, 0}));
    EXPECT_EQ(type, Platform::registry::kTypeString);
    // A non-BMP character is a surrogate pair: (length in UTF-16 + 1) x 2 bytes.
    ASSERT_EQ(SetStringRegValue(HKEY_LOCAL_MACHINE, kKey, L"Pair", L"a\U0001F600"), 0);
    EXPECT_EQ(GetRaw(L"Pair"), std::vector<uint8_t>({'a', 0, 0x3D, 0xD8, 0x00, 0xDE, 0, 0}));

    struct Case {
        const char* what;
        std::vector<uint8_t> data;
        long status;
        std::wstring expected;
    } cases[] = {
        {"unterminated", {'a', 0, 'b', 0}, 0, L"ab"},
        {"odd trailing byte", {'a', 0, 'b'}, 0, L"a"},
        {"stops at the first zero", {'a', 0, 0, 0, 'b', 0, 0, 0}, 0, L"a"},
        {"no data", {}, 0, L""},
        {"lone surrogate", {0x00, 0xD8, 'x', 0}, 0, L"\uFFFDx"},
        {"1024 bytes fit", std::vector<uint8_t>(1024, 'z'), 0, std::wstring(512, L'\u7a7a')},
        {"1025 bytes are too many", std::vector<uint8_t>(1025, 'z'), 234, L"dflt"},
    };
    for (const Case& c : cases) {
        PutRaw(L"S", Platform::registry::kTypeString, c.data);
        std::wstring out = L"junk";
        EXPECT_EQ(GetStringRegValue(HKEY_LOCAL_MACHINE, kKey, L"S", out, L"dflt"), c.status) << c.what;
        EXPECT_EQ(out, c.expected) << c.what;
    }
}

TEST_F(RegistryValuesTest, SizeLimitsAndTypes) {
    struct Case {
        const char* what;
        uint32_t type;
        size_t size;
        long binaryStatus;
        long dwordStatus;
    } cases[] = {
        {"512-byte binary", Platform::registry::kTypeBinary, 512, 0, 234},
        {"600-byte binary", Platform::registry::kTypeBinary, 600, 234, 234},
        {"4-byte binary is not a DWORD", Platform::registry::kTypeBinary, 4, 0, 13},
        {"short DWORD", Platform::registry::kTypeDword, 2, 0, 13},
        {"empty binary", Platform::registry::kTypeBinary, 0, 0, 13},
    };
    for (const Case& c : cases) {
        PutRaw(L"V", c.type, std::vector<uint8_t>(c.size, 0x5A));
        std::vector<uint8_t> bin = {9};
        const long s = GetBinaryRegValue(HKEY_LOCAL_MACHINE, kKey, L"V", bin);
        EXPECT_EQ(s, c.binaryStatus) << c.what;
        if (s == 0) {
            EXPECT_EQ(bin.size(), c.size) << c.what;
        } else {
            EXPECT_EQ(bin, std::vector<uint8_t>({9})) << c.what;
        }
        uint32_t dword = 1;
        EXPECT_EQ(GetDWORDRegValue(HKEY_LOCAL_MACHINE, kKey, L"V", dword, 42), c.dwordStatus) << c.what;
        EXPECT_EQ(dword, 42u) << c.what;
    }
    EXPECT_NE(TakeLog().find("key name = [V] status = [234]"), std::string::npos);
}

TEST_F(RegistryValuesTest, DeniedWriteReturnsStatusFive) {
    ASSERT_EQ(SetDWORDRegValue(HKEY_LOCAL_MACHINE, kKey, L"RunAsService", 0), 0);
    const std::string folder = Platform::registry::HiveFolder(HKEY_LOCAL_MACHINE) + "/software/zaltor/ivra display";
    if (geteuid() != 0) chmod(folder.c_str(), 0555);
    // An ordinary user may read the machine hive but not change it.
    const int code = AsOtherUser([] {
        int code = 0;
        if (SetDWORDRegValue(HKEY_LOCAL_MACHINE, kKey, L"RunAsService", 1) != 5) code |= 1;
        if (SetStringRegValue(HKEY_LOCAL_MACHINE, kKey, L"Path64", L"x") != 5) code |= 2;
        if (DeleteRegValue(HKEY_LOCAL_MACHINE, kKey, L"RunAsService") != 5) code |= 4;
        uint32_t v = 9;
        if (GetDWORDRegValue(HKEY_LOCAL_MACHINE, kKey, L"RunAsService", v) != 0 || v != 0) code |= 8;
        return code;
    });
    if (geteuid() != 0) chmod(folder.c_str(), 0755);
    EXPECT_EQ(code, 0);
}

TEST_F(RegistryValuesTest, SecretVariantsNeverLogTheValue) {
    ASSERT_EQ(SetSecretStringRegValue(HKEY_LOCAL_MACHINE, kKey, L"Token", L"s3cr3t-token"), 0);
    std::wstring out;
    ASSERT_EQ(GetSecretStringRegValue(HKEY_LOCAL_MACHINE, kKey, L"Token", out), 0);
    EXPECT_EQ(out, L"s3cr3t-token");
    const std::string log = TakeLog();
    EXPECT_EQ(log.find("s3cr3t"), std::string::npos) << log;
    EXPECT_NE(log.find("Set REG_SZ Registry Key = [SOFTWARE\\Zaltor\\Ivra Display] Name = [Token] size = [26]"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Name = [Token] Data Length = [12]"), std::string::npos);
}

}  // namespace
