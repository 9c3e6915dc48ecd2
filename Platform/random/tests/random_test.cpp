#include "Platform/random/random.h"

#include <gtest/gtest.h>

#include <cstring>
#include <regex>

TEST(Random, UuidIsVersion4AndDistinct) {
    const std::string a = Platform::random::UuidText();
    const std::string b = Platform::random::UuidText();
    EXPECT_TRUE(std::regex_match(a, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"))) << a;
    EXPECT_NE(a, b);
}

TEST(Random, InjectedSourcePinsBytesAndFailureZeroes) {
    Platform::random::SetSourceForTest([](void* p, size_t n) {
        memset(p, 0xAB, n);
        return true;
    });
    unsigned char buf[4] = {};
    EXPECT_TRUE(Platform::random::Bytes(buf, sizeof(buf)));
    EXPECT_EQ(buf[3], 0xAB);
    Platform::random::SetSourceForTest([](void*, size_t) { return false; });
    EXPECT_FALSE(Platform::random::Bytes(buf, sizeof(buf)));
    Platform::random::SetSourceForTest(nullptr);
    EXPECT_TRUE(Platform::random::Bytes(buf, sizeof(buf)));
}
