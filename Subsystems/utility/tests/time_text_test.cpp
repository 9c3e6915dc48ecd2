#include "Subsystems/utility/Ivra_Text.h"
#include "Subsystems/utility/Ivra_Time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>

namespace {

class TzGuard {
public:
    explicit TzGuard(const char* tz) {
        if (const char* old = getenv("TZ")) m_old = old;
        setenv("TZ", tz, 1);
        tzset();
    }
    ~TzGuard() {
        if (m_old) {
            setenv("TZ", m_old->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

private:
    std::optional<std::string> m_old;
};

TEST(UtcOffsetText, CarriesTheSignOfTheBiasInWholeHours) {
    struct Case {
        const char* tz;
        const wchar_t* text;
    } cases[] = {
        {"UTC0", L"UTC+0"},
        {"XXX-2", L"UTC-2"},            // two hours east of UTC
        {"EST5EDT", L"UTC+5"},          // daylight saving time ignored
        {"IST-5:30", L"UTC-5"},
        {"XXX-0:30", L"UTC0"},          // negative bias that truncates to 0: no sign
        {"XXX+0:30", L"UTC+0"},
        {"XXX+9:45", L"UTC+9"},
        {"CET-1CEST,M3.5.0,M10.5.0/3", L"UTC-1"},
    };
    for (const Case& c : cases) {
        TzGuard tz(c.tz);
        EXPECT_EQ(GetUtcOffsetText(), c.text) << c.tz;
    }
}

TEST(Clocks, WallAndMonotonicClocksAgree) {
    const int64_t seconds = GetUnixTimeSeconds();
    const int64_t ms = GetSystemTimeMs();
    EXPECT_LE(seconds, ms / 1000 + 1);
    EXPECT_GE(ms / 1000, seconds - 1);
    EXPECT_GT(seconds, 1700000000);
    uint64_t last = GetTimeMs();
    int64_t lastMono = GetMonotonicTimeMs();
    for (int i = 0; i < 10000; ++i) {
        const uint64_t now = GetTimeMs();
        const int64_t mono = GetMonotonicTimeMs();
        ASSERT_GE(now, last);
        ASSERT_GE(mono, lastMono);
        last = now;
        lastMono = mono;
    }
    EXPECT_GT(GetMonotonicTimeMs(), 0);
}

TEST(Utf8, ConversionsAndInvalidInput) {
    struct Case {
        std::string utf8;
        std::wstring wide;
    } valid[] = {
        {"", L""},
        {"abc", L"abc"},
        {"\xc3\xa9", L"\u00e9"},
        {"\xe2\x82\xac", L"\u20ac"},
        {"\xf0\x9f\x98\x80", L"\U0001F600"},
        {std::string("a\0b", 3), std::wstring(L"a\0b", 3)},
        {"\xf4\x8f\xbf\xbf", L"\U0010FFFF"},
    };
    for (const Case& c : valid) {
        EXPECT_EQ(Utf8ToWide(c.utf8), c.wide);
        EXPECT_EQ(WideToUtf8(c.wide), c.utf8);
    }
    for (const char* bad : {"\xc3", "\x80", "\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80",
                            "ok\xff", "\xf0\x9f\x98"}) {
        EXPECT_EQ(Utf8ToWide(bad), L"") << bad;
    }
    EXPECT_EQ(WideToUtf8(std::wstring(L"a") + wchar_t(0xD800) + L"b"), "");  // lone surrogate
    EXPECT_EQ(WideToUtf8(std::wstring(1, wchar_t(0x110000))), "");
}

TEST(FormatWideString, FitsOrSaysSo) {
    EXPECT_EQ(FormatWideString(L"%d-%ls-%s", 7, L"w\u00e9", "n"), L"7-w\u00e9-n");
    const std::wstring tooLong = L"[Text exceeded buffer space.]";
    EXPECT_EQ(FormatWideString(std::wstring(6145, L'a').c_str()), tooLong);
    EXPECT_EQ(FormatWideString(std::wstring(6144, L'a').c_str()), std::wstring(6144, L'a'));
    EXPECT_EQ(FormatWideString(L"%ls", std::wstring(8191, L'b').c_str()), std::wstring(8191, L'b'));
    EXPECT_EQ(FormatWideString(L"%ls", std::wstring(8192, L'b').c_str()), tooLong);
}

TEST(StringUtilities, Table) {
    EXPECT_EQ(ToLowerCopy("AbC-\xc3\x89Z"), "abc-\xc3\x89z");
    EXPECT_EQ(ToLowerCopy(""), "");
    EXPECT_EQ(FindNthOccurrence("aaa", "aa", 1), 0);
    EXPECT_EQ(FindNthOccurrence("aaa", "aa", 2), 1);
    EXPECT_EQ(FindNthOccurrence("aaa", "aa", 3), -1);
    EXPECT_EQ(FindNthOccurrence("abc", "b", 0), -1);
    EXPECT_EQ(SplitString("a,,b,", ","), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(SplitString("::a::b", "::"), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(SplitString("", ","), (std::vector<std::string>{}));
    EXPECT_EQ(SplitStringAtAnyOf("a,,b,", {','}), (std::vector<std::string>{"a", "", "b", ""}));
    EXPECT_EQ(SplitStringAtAnyOf(",a;b", {',', ';'}), (std::vector<std::string>{"", "a", "b"}));
    EXPECT_EQ(SplitStringAtAnyOf("", {','}), (std::vector<std::string>{""}));
    EXPECT_EQ(SplitStringAtAnyOf(std::string("a,b\0,c", 6), {','}), (std::vector<std::string>{"a", "b"}));

    std::vector<uint8_t> v = {1};
    const uint8_t more[] = {2, 3};
    AppendBytesToVector(&v, more, more + 2);
    EXPECT_EQ(v, (std::vector<uint8_t>{1, 2, 3}));
    AppendBytesToVector(nullptr, more, more + 2);  // no vector, no effect

    std::vector<char> bytes = {'h', 'i', '\0', '!'};
    std::string out = "old";
    CharVectorToString(out, bytes);
    EXPECT_EQ(out, std::string("hi\0!", 4));
    EXPECT_TRUE(bytes.empty());
    EXPECT_EQ(bytes.capacity(), 0u);
}

}  // namespace
