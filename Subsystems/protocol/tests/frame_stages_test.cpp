// Each frame's stage times: kept by capture time, joined on the viewer through the received frame's
// number, the first pass of a stage kept, a place reused only by a frame 4.096 s apart.
#include "Subsystems/protocol/Ivra_FrameStages.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

using namespace Ivra::Protocol::RDS;

namespace {

const Ivra_FrameStages::Frame* Find(const std::vector<Ivra_FrameStages::Frame>& frames, uint64_t capture) {
    for (const auto& f : frames)
        if (f.captureTimeMs == capture) return &f;
    return nullptr;
}

int64_t At(const Ivra_FrameStages::Frame& f, FrameStage s) { return f.us[size_t(s)]; }

}  // namespace

TEST(FrameStages, HostAndViewerStagesJoinByCaptureTimeAndFrameNumber) {
    auto stages = std::make_unique<Ivra_FrameStages>();
    const uint64_t capture = 1700000000123;
    stages->Stamp(FrameStage::DamageSeen, capture, 1000);
    stages->Stamp(FrameStage::Captured, capture, 1500);
    stages->Stamp(FrameStage::Captured, capture, 9000);  // the same frame again (a still screen): the first counts
    stages->Stamp(FrameStage::Sent, capture);            // now
    stages->Received(7, capture);
    stages->StampNumber(FrameStage::Decoded, 7);
    stages->StampNumber(FrameStage::Presented, 7, true);
    stages->StampNumber(FrameStage::Decoded, 8);  // a number never received: nothing
    stages->Stamp(FrameStage::Encoded, 0, 5);     // no capture time: nothing
    stages->Stamp(FrameStage::Count, capture, 5);  // no stage: nothing

    const auto frames = stages->Snapshot();
    ASSERT_EQ(frames.size(), 1u);
    const auto& f = frames[0];
    EXPECT_EQ(At(f, FrameStage::DamageSeen), 1000);
    EXPECT_EQ(At(f, FrameStage::Captured), 1500);
    EXPECT_EQ(At(f, FrameStage::Converted), 0) << "a stage not passed stays 0";
    EXPECT_EQ(At(f, FrameStage::Encoded), 0);
    const int64_t now = Ivra_FrameStages::NowUs();
    EXPECT_GT(At(f, FrameStage::Sent), now - 60 * 1000000);
    EXPECT_LE(At(f, FrameStage::Sent), At(f, FrameStage::Received));
    EXPECT_LE(At(f, FrameStage::Received), At(f, FrameStage::Decoded));
    EXPECT_LE(At(f, FrameStage::Decoded), At(f, FrameStage::Presented));
    EXPECT_LE(At(f, FrameStage::Presented), now);
    EXPECT_TRUE(f.dropped);
    EXPECT_STREQ(FrameStageName(FrameStage::DamageSeen), "damage");
    EXPECT_STREQ(FrameStageName(FrameStage::Presented), "presented");

    stages->Clear();
    EXPECT_TRUE(stages->Snapshot().empty());
    stages->StampNumber(FrameStage::Decoded, 7);
    EXPECT_TRUE(stages->Snapshot().empty()) << "the numbers went with the frames";
}

TEST(FrameStages, FramesKeepTheirPlacesForFourSecondsAndComeOldestFirst) {
    auto stages = std::make_unique<Ivra_FrameStages>();
    const uint64_t start = 1700000000000;
    // 60 fps for 4 s: every frame keeps its own place.
    for (uint64_t i = 0; i < 240; ++i) stages->Stamp(FrameStage::Captured, start + 4095 - i * 17, int64_t(i + 1));
    auto frames = stages->Snapshot();
    ASSERT_EQ(frames.size(), 240u);
    for (size_t i = 1; i < frames.size(); ++i) ASSERT_LT(frames[i - 1].captureTimeMs, frames[i].captureTimeMs);
    // A frame exactly 4.096 s later takes the place of the first and starts empty.
    stages->Stamp(FrameStage::Encoded, start + 4095 + 4096, 77);
    frames = stages->Snapshot();
    ASSERT_EQ(frames.size(), 240u);
    EXPECT_EQ(Find(frames, start + 4095), nullptr);
    const auto* later = Find(frames, start + 4095 + 4096);
    ASSERT_NE(later, nullptr);
    EXPECT_EQ(At(*later, FrameStage::Captured), 0);
    EXPECT_EQ(At(*later, FrameStage::Encoded), 77);
}

// The capture, encoder and decoder threads stamp while another thread reads.
TEST(FrameStages, StampsFromSeveralThreadsWhileSnapshotsAreTaken) {
    auto stages = std::make_unique<Ivra_FrameStages>();
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&stages, t] {
            for (uint32_t i = 1; i <= 2000; ++i) {
                if (t == 0) stages->Stamp(FrameStage::Captured, 1000 + i);
                if (t == 1) stages->Received(i, 1000 + i);
                if (t == 2) stages->StampNumber(FrameStage::Decoded, i);
            }
        });
    }
    size_t seen = 0;
    for (int i = 0; i < 50; ++i) seen = std::max(seen, stages->Snapshot().size());
    for (auto& t : threads) t.join();
    const auto frames = stages->Snapshot();
    EXPECT_EQ(frames.size(), 2000u);
    EXPECT_LE(seen, 2000u);
    for (const auto& f : frames) {
        ASSERT_NE(At(f, FrameStage::Captured), 0) << f.captureTimeMs;
        ASSERT_NE(At(f, FrameStage::Received), 0) << f.captureTimeMs;
    }
}
