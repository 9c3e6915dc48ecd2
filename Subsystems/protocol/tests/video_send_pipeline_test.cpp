// The video send thread: batches written whole and in the order submitted while the next are filled,
// a failed write dropping the rest of its frame only, and the thread's start and end.
#include "Subsystems/protocol/Ivra_RDPVideoSendPipeline.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

using namespace Ivra::Protocol::RDS;

namespace {

// Records every write as it arrives; writes can be held back, slowed or made to fail.
struct RecordingWriter {
    std::mutex lock;
    std::vector<std::vector<uint8_t>> writes;
    std::atomic<int> failAt{-1};    // the write of this index fails
    std::atomic<bool> hold{false};  // writes wait while set
    std::atomic<int> started{0};
    std::atomic<int> slowUs{0};

    bool Write(const uint8_t* bytes, size_t length) {
        const int index = started++;
        while (hold) std::this_thread::sleep_for(std::chrono::microseconds(100));
        if (slowUs) std::this_thread::sleep_for(std::chrono::microseconds(slowUs));
        std::lock_guard<std::mutex> l(lock);
        writes.emplace_back(bytes, bytes + length);
        return index != failAt;
    }
    Ivra_RDPVideoSendPipeline::Writer Fn() {
        return [this](const uint8_t* b, size_t n) { return Write(b, n); };
    }
};

// Submits count batches, batch i holding i + 1 bytes of value tag + i.
void SubmitBatches(Ivra_RDPVideoSendPipeline& p, int count, uint8_t tag) {
    for (int i = 0; i < count; ++i) {
        uint8_t* b = p.Batch();
        ASSERT_NE(b, nullptr);
        std::memset(b, tag + i, size_t(i + 1));
        p.Submit(b, size_t(i + 1));
    }
}

}  // namespace

TEST(VideoSendPipelineTest, BatchesAreWrittenWholeInOrderFrameAfterFrame) {
    for (const int slowUs : {0, 300}) {  // a writer that keeps up, and one the sealing waits for
        RecordingWriter w;
        w.slowUs = slowUs;
        {
            Ivra_RDPVideoSendPipeline p(64, w.Fn());
            for (int frame = 0; frame < 3; ++frame) {
                SubmitBatches(p, 7, uint8_t(frame * 16));
                EXPECT_TRUE(p.Finish()) << "frame " << frame;
                std::lock_guard<std::mutex> l(w.lock);
                ASSERT_EQ(w.writes.size(), size_t(7 * (frame + 1))) << "Finish returns with every batch written";
            }
        }
        ASSERT_EQ(w.writes.size(), 21u);
        for (int frame = 0; frame < 3; ++frame)
            for (int i = 0; i < 7; ++i)
                EXPECT_EQ(w.writes[size_t(frame * 7 + i)], std::vector<uint8_t>(size_t(i + 1), uint8_t(frame * 16 + i)))
                    << "frame " << frame << " batch " << i << " slow " << slowUs;
    }
}

TEST(VideoSendPipelineTest, AFailedWriteDropsTheRestOfItsFrameOnly) {
    RecordingWriter w;
    w.failAt = 1;
    Ivra_RDPVideoSendPipeline p(64, w.Fn());
    w.hold = true;  // everything queues behind the first write, so the failure finds batches waiting
    for (int i = 0; i < 3; ++i) {
        uint8_t* b = p.Batch();
        ASSERT_NE(b, nullptr);
        std::memset(b, i, 4);
        p.Submit(b, 4);
    }
    w.hold = false;
    EXPECT_FALSE(p.Finish()) << "the frame's second write failed";
    {
        std::lock_guard<std::mutex> l(w.lock);
        EXPECT_EQ(w.writes.size(), 2u) << "the batch after the failed one is not written";
    }
    SubmitBatches(p, 2, 0x40);
    EXPECT_TRUE(p.Finish()) << "the next frame goes out again";
    std::lock_guard<std::mutex> l(w.lock);
    ASSERT_EQ(w.writes.size(), 4u);
    EXPECT_EQ(w.writes[2], std::vector<uint8_t>(1, 0x40));
}

TEST(VideoSendPipelineTest, SealingWaitsForAFreeBufferWhileAllAreBeingWritten) {
    RecordingWriter w;
    w.hold = true;
    Ivra_RDPVideoSendPipeline p(16, w.Fn());
    for (size_t i = 0; i < Ivra_RDPVideoSendPipeline::kBuffers; ++i) {
        uint8_t* b = p.Batch();
        ASSERT_NE(b, nullptr);
        p.Submit(b, 1);
    }
    std::atomic<bool> got{false};
    std::thread sealer([&] {
        uint8_t* b = p.Batch();
        got = b != nullptr;
        if (b) p.Submit(b, 2);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(got) << "every buffer is still queued or being written";
    w.hold = false;
    sealer.join();
    EXPECT_TRUE(got);
    EXPECT_TRUE(p.Finish());
    std::lock_guard<std::mutex> l(w.lock);
    EXPECT_EQ(w.writes.size(), Ivra_RDPVideoSendPipeline::kBuffers + 1);
}

TEST(VideoSendPipelineTest, StartAndEnd) {
    RecordingWriter w;
    { Ivra_RDPVideoSendPipeline never(16, w.Fn()); }  // no thread was started: nothing to wait for
    {
        Ivra_RDPVideoSendPipeline p(16, w.Fn());
        EXPECT_TRUE(p.Finish()) << "a frame of no batches";
        uint8_t* b = p.Batch();
        ASSERT_NE(b, nullptr);
        p.Submit(b, 0);  // an empty batch is given back, not written
        EXPECT_TRUE(p.Finish());
        SubmitBatches(p, 1, 7);
    }  // ended with a batch possibly still queued: it is written or dropped, and the end does not hang
    EXPECT_LE(w.writes.size(), 1u);
}
