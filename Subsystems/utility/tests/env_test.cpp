#include "Subsystems/utility/Ivra_Env.h"

#include "Subsystems/utility/tests/test_support.h"

using namespace Ivra::Utility;

namespace {

constexpr const char* kVar = "IVRA_TEST_SWITCH";

class EnvTest : public IvraTest::TempRootTest {
protected:
    void TearDown() override {
        unsetenv(kVar);
        IvraTest::TempRootTest::TearDown();
    }
    static void Set(const char* value) {
        if (value) {
            setenv(kVar, value, 1);
        } else {
            unsetenv(kVar);
        }
    }
};

TEST_F(EnvTest, IsEnvFlagSetReadsALeadingPositiveInteger) {
    struct Case {
        const char* value;
        bool on;
    } cases[] = {
        {nullptr, false}, {"", false},   {"0", false},    {"-1", false}, {"abc", false}, {"1", true},
        {"12abc", true},  {" 3", true},  {"+2", true},    {"0x10", false}, {"007", true},
    };
    for (const Case& c : cases) {
        Set(c.value);
        EXPECT_EQ(IsEnvFlagSet(kVar), c.on) << (c.value ? c.value : "(unset)");
        EXPECT_EQ(IsEnvFlagSet(L"IVRA_TEST_SWITCH"), c.on) << (c.value ? c.value : "(unset)");
    }
    Set(("1" + std::string(600, '0')).c_str());  // too long for the buffer
    EXPECT_FALSE(IsEnvFlagSet(kVar));
    EXPECT_FALSE(IsEnvFlagSet(static_cast<const char*>(nullptr)));
}

TEST_F(EnvTest, GetEnvStringNeedsAValueThatFits) {
    std::wstring out = L"unchanged";
    Set(nullptr);
    EXPECT_FALSE(GetEnvString(kVar, out));
    EXPECT_EQ(out, L"unchanged");
    EXPECT_FALSE(GetEnvString(static_cast<const wchar_t*>(nullptr), out));
    Set(std::string(600, 'x').c_str());
    EXPECT_FALSE(GetEnvString(kVar, out));
    EXPECT_EQ(out, L"unchanged");
    Set(std::string(512, 'x').c_str());
    EXPECT_FALSE(GetEnvString(kVar, out));
    Set(std::string(511, 'x').c_str());
    EXPECT_TRUE(GetEnvString(kVar, out));
    EXPECT_EQ(out.size(), 511u);
    Set("");
    EXPECT_TRUE(GetEnvString(L"IVRA_TEST_SWITCH", out));
    EXPECT_EQ(out, L"");
    Set("caf\xc3\xa9");
    EXPECT_TRUE(GetEnvString(kVar, out));
    EXPECT_EQ(out, L"caf\u00e9");
}

TEST_F(EnvTest, GetEnvIntReadsLikeAtoiAndLogsNonZeroValues) {
    struct Case {
        const char* value;
        int result;
    } cases[] = {
        {nullptr, 0}, {"", 0}, {"x1", 0}, {"0", 0}, {"5", 5}, {"-3", -3}, {"42abc", 42},
        {"99999999999", 2147483647},
    };
    for (const Case& c : cases) {
        Set(c.value);
        EXPECT_EQ(GetEnvInt(kVar), c.result) << (c.value ? c.value : "(unset)");
    }
    const std::string log = TakeLog();
    EXPECT_NE(log.find("GetEnvInt:  'IVRA_TEST_SWITCH' has value 5."), std::string::npos) << log;
    EXPECT_NE(log.find("GetEnvInt:  'IVRA_TEST_SWITCH' has value -3."), std::string::npos);
    EXPECT_EQ(Count(log, "GetEnvInt:"), 4u);  // zero is never logged
}

TEST(ByteOrder, LittleEndianIsTheHostOrderHere) {
    EXPECT_EQ(ToLittleEndian32(0x01020304u), 0x01020304u);
    EXPECT_EQ(ToLittleEndian64(0x0102030405060708ull), 0x0102030405060708ull);
    const uint32_t v = ToLittleEndian32(0x11223344u);
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(&v)[0], 0x44);
}

}  // namespace
