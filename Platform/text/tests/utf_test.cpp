#include "Platform/text/utf.h"

#include <gtest/gtest.h>

using namespace Platform::text;

TEST(Utf, StrictAndLenientForms) {
    struct Case {
        std::string utf8;
        bool valid;
        std::wstring lenient;
    } cases[] = {
        {"plain", true, L"plain"},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", true, L"caf\u00e9 \u20ac \U0001F600"},
        {"\xed\xa0\x80", false, L"\ufffd\ufffd\ufffd"},       // a surrogate encoded
        {"\xc0\xaf", false, L"\ufffd\ufffd"},                 // over-long '/'
        {"\xe2\x82", false, L"\ufffd\ufffd"},                 // cut short
        {"\xf4\x90\x80\x80", false, L"\ufffd\ufffd\ufffd\ufffd"},  // past U+10FFFF
        {std::string("a\0b", 3), true, std::wstring(L"a\0b", 3)},
    };
    for (const Case& c : cases) {
        std::wstring strict = L"unchanged";
        EXPECT_EQ(FromUtf8Strict(c.utf8, strict), c.valid) << c.utf8;
        if (c.valid) {
            EXPECT_EQ(strict, c.lenient);
            std::string back;
            ASSERT_TRUE(ToUtf8Strict(strict, back));
            EXPECT_EQ(back, c.utf8);
        } else {
            EXPECT_EQ(strict, L"unchanged");
        }
        EXPECT_EQ(FromUtf8Lenient(c.utf8), c.lenient) << c.utf8;
    }
    std::string out = "unchanged";
    const std::wstring lone(1, wchar_t(0xD800));
    EXPECT_FALSE(ToUtf8Strict(lone, out));
    EXPECT_EQ(out, "unchanged");
    EXPECT_EQ(ToUtf8Lenient(lone + L"x"), "\xef\xbf\xbdx");
}

TEST(Utf, Utf16LittleEndianUnits) {
    struct Case {
        std::wstring text;
        std::vector<uint8_t> units;
    } cases[] = {
        {L"", {}},
        {L"A\u00e9", {0x41, 0, 0xE9, 0}},
        {L"\U0001F600", {0x3D, 0xD8, 0x00, 0xDE}},
        // What is no character is written as U+FFFD.
        {std::wstring(1, wchar_t(0xD800)), {0xFD, 0xFF}},
        {std::wstring(1, wchar_t(0x110000)), {0xFD, 0xFF}},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> out = {9};
        AppendUtf16Le(out, c.text);
        std::vector<uint8_t> expected = {9};
        expected.insert(expected.end(), c.units.begin(), c.units.end());
        EXPECT_EQ(out, expected);
    }
}
