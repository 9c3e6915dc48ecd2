#include "Platform/random/random.h"
#include "Platform/random/tests/random_test_access.h"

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
    Platform::random::RandomTestAccess::SetSource([](void* p, size_t n) {
        memset(p, 0xAB, n);
        return true;
    });
    unsigned char buf[4] = {};
    EXPECT_TRUE(Platform::random::Bytes(buf, sizeof(buf)));
    EXPECT_EQ(buf[3], 0xAB);
    Platform::random::RandomTestAccess::SetSource([](void* p, size_t n) {
        memset(p, 0x11, n);
        return false;
    });
    EXPECT_FALSE(Platform::random::Bytes(buf, sizeof(buf)));
    EXPECT_EQ(buf[0], 0);  // a failed source leaves zeros, never its partial output
    Platform::random::RandomTestAccess::SetSource(nullptr);
    EXPECT_TRUE(Platform::random::Bytes(buf, sizeof(buf)));
}

TEST(Random, TimeUuidIsVersion1AndIncreasing) {
    const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-1[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    auto ticks = [](const std::string& u) {
        return (std::stoull(u.substr(15, 3), nullptr, 16) << 48) | (std::stoull(u.substr(9, 4), nullptr, 16) << 32) |
               std::stoull(u.substr(0, 8), nullptr, 16);
    };
    std::string previous = Platform::random::TimeUuidText();
    for (int i = 0; i < 1000; ++i) {
        const std::string next = Platform::random::TimeUuidText();
        ASSERT_TRUE(std::regex_match(next, form)) << next;
        ASSERT_GT(ticks(next), ticks(previous));
        EXPECT_EQ(next.substr(19), previous.substr(19));  // same clock sequence and node within a process
        previous = next;
    }
}
