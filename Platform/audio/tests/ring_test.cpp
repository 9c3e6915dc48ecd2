// The byte ring: contiguous grants up to the end, blocks across the end, one writer and one reader thread.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "Platform/audio/ring.h"

using namespace Platform::audio;

TEST(SpscRingTest, GrantsStopAtTheEndAndWholeBlocksCrossIt) {
    SpscRing ring;
    ASSERT_EQ(ring.Init(10), RING_SUCCESS);
    EXPECT_EQ(ring.AvailableWrite(), 10u);
    std::vector<uint8_t> a = {1, 2, 3, 4, 5, 6, 7};
    ASSERT_TRUE(ring.Write(a.data(), a.size()));
    uint8_t out[16] = {};
    EXPECT_EQ(ring.Read(out, 5), 5u);
    // 3 queued at offsets 5..6; a write of 6 grants 3 up to the end first.
    size_t n = 6;
    void* region = nullptr;
    ASSERT_EQ(ring.AcquireWrite(&n, &region), RING_SUCCESS);
    EXPECT_EQ(n, 3u);
    std::vector<uint8_t> b = {8, 9, 10, 11, 12, 13};
    EXPECT_FALSE(ring.Write(b.data(), 9));  // does not fit whole: nothing written
    ASSERT_TRUE(ring.Write(b.data(), b.size()));
    EXPECT_EQ(ring.AvailableRead(), 8u);
    EXPECT_EQ(ring.Read(out, sizeof(out)), 8u);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 8), (std::vector<uint8_t>{6, 7, 8, 9, 10, 11, 12, 13}));
    EXPECT_EQ(ring.Skip(4), 0u);
    EXPECT_EQ(ring.CommitRead(1), RING_INVALID_ARGS);  // nothing to commit
    EXPECT_EQ(SpscRing().Init(0), RING_INVALID_ARGS);
}

TEST(SpscRingTest, OneWriterAndOneReaderSeeEveryByteInOrder) {
    SpscRing ring;
    ASSERT_EQ(ring.Init(4099), RING_SUCCESS);  // a size that no block divides
    constexpr uint32_t kTotal = 2000000;
    std::thread writer([&] {
        uint32_t next = 0;
        uint8_t block[777];
        while (next < kTotal) {
            const uint32_t n = std::min<uint32_t>(sizeof(block), kTotal - next);
            for (uint32_t i = 0; i < n; ++i) block[i] = static_cast<uint8_t>((next + i) * 7);
            if (ring.Write(block, n)) next += n;
            else std::this_thread::yield();
        }
    });
    uint32_t seen = 0;
    bool inOrder = true;
    uint8_t buf[1000];
    while (seen < kTotal) {
        const size_t got = ring.Read(buf, sizeof(buf));
        for (size_t i = 0; i < got; ++i) inOrder = inOrder && buf[i] == static_cast<uint8_t>((seen + i) * 7);
        seen += static_cast<uint32_t>(got);
        if (!got) std::this_thread::yield();
    }
    writer.join();
    EXPECT_TRUE(inOrder);
}
