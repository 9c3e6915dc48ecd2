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
