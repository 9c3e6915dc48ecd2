#include "Platform/hooks/keyboard_layout.h"

#include <gtest/gtest.h>

using Platform::hooks::KeyboardLayout;

namespace {

// X key codes (evdev + 8).
constexpr uint32_t kA = 38, kE = 26, kShiftL = 50, kCaps = 66, kEqual = 21, kDigit2 = 11, kSpace = 65;

std::u16string Text(KeyboardLayout& l, uint32_t key, int* count = nullptr) {
    std::u16string out;
    const int n = l.translate(key, true, out);
    if (count) *count = n;
    l.updateKey(key, true);
    l.updateKey(key, false);
    return out;
}

TEST(KeyboardLayoutTest, UsLettersFollowShiftAndCapsLock) {
    auto l = KeyboardLayout::fromNames("us", "", "en_US.UTF-8");
    ASSERT_TRUE(l);
    EXPECT_EQ(Text(*l, kA), u"a");
    l->updateKey(kShiftL, true);
    EXPECT_EQ(Text(*l, kA), u"A");
    EXPECT_EQ(Text(*l, kDigit2), u"@");
    l->updateKey(kShiftL, false);
    EXPECT_FALSE(l->capsLockOn());
    Text(*l, kCaps);
    EXPECT_TRUE(l->capsLockOn());
    EXPECT_EQ(Text(*l, kA), u"A");
    int n = 1;
    EXPECT_EQ(Text(*l, kShiftL, &n), u"");  // a modifier gives no text
    EXPECT_EQ(n, 0);
}

TEST(KeyboardLayoutTest, DeadKeyGivesNoTextThenComposes) {
    auto l = KeyboardLayout::fromNames("de", "", "en_US.UTF-8");
    ASSERT_TRUE(l);
    int n = 0;
    EXPECT_EQ(Text(*l, kEqual, &n), u"");  // dead acute
    EXPECT_EQ(n, -1);
    EXPECT_EQ(Text(*l, kE, &n), u"\u00e9");
    EXPECT_EQ(n, 1);
    // The dead key then space gives the locale table's spacing accent.
    Text(*l, kEqual, &n);
    EXPECT_EQ(n, -1);
    EXPECT_EQ(Text(*l, kSpace), u"'");
    // A key up never moves the compose state on.
    std::u16string out;
    EXPECT_EQ(l->translate(kEqual, false, out), -1);
    EXPECT_EQ(Text(*l, kE), u"e");
}

TEST(KeyboardLayoutTest, UnknownLayoutIsRefused) {
    EXPECT_FALSE(KeyboardLayout::fromNames("no-such-layout-here", "", "C"));
}

}  // namespace
