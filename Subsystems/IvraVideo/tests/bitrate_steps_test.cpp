// The bit-rate ladder.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "Subsystems/IvraVideo/Ivra_BitRateSteps.h"

TEST(BitRateSteps, LaddersBuiltFromTheMaximum) {
    struct Case { int64_t max; std::vector<int32_t> steps; };
    const Case cases[] = {
        {20000000, {20000000, 15000000, 10000000, 5000000, 3000000}},
        {30000000, {30000000, 22500000, 15000000, 7500000, 4500000, 3000000}},
        {10000000, {10000000, 7500000, 5000000, 2500000}},
        {19999999, {19999999, 14999999, 9999999, 4999999}},
        {0, {-1, 5000000, 2500000, 1000000}},
        {-5, {-1, 5000000, 2500000, 1000000}},
        // 2148 Mbit/s times 1,000,000 does not fit 32 bits: clamped, not wrapped to a negative rate.
        {2148LL * 1000000, {2147483647, 1610612735, 1073741823, 536870911, 322122547, 214748364}},
    };
    for (const Case& c : cases) {
        Ivra_BitRateSteps ladder;
        ladder.SetMaxBitRate(c.max);
        EXPECT_EQ(ladder.GetSteps(), c.steps) << c.max;
        EXPECT_EQ(ladder.GetStepCount(), c.steps.size());
        EXPECT_EQ(ladder.GetBitRate(), c.steps.front());
        EXPECT_TRUE(ladder.IsAtHighestStep());
    }
    Ivra_BitRateSteps fresh;  // the fallback ladder until a maximum is set; -1 is "encoder default"
    EXPECT_EQ(fresh.GetBitRate(), -1);
    EXPECT_EQ(fresh.GetStepCount(), 4u);
}

TEST(BitRateSteps, SteppingStopsAtBothEndsAndCountsOnlyRealSteps) {
    Ivra_BitRateSteps ladder;
    ladder.SetMaxBitRate(20000000);
    ladder.StepUp();  // at the top: nothing
    EXPECT_EQ(ladder.GetStepUpCount(), 0u);
    ladder.StepDown();
    EXPECT_EQ(ladder.GetCurrentStepIndex(), 1u);
    ladder.StepDownBy(10);  // five steps, at step 1: three more
    EXPECT_EQ(ladder.GetCurrentStepIndex(), 4u);
    EXPECT_EQ(ladder.GetStepDownCount(), 4u);
    EXPECT_TRUE(ladder.IsAtLowestStep());
    EXPECT_EQ(ladder.GetBitRate(), 3000000);
    ladder.StepDown();  // at the bottom: nothing
    EXPECT_EQ(ladder.GetStepDownCount(), 4u);
    ladder.StepUp();
    EXPECT_EQ(ladder.GetBitRate(), 5000000);
    EXPECT_EQ(ladder.GetStepUpCount(), 1u);

    // A new maximum goes to the top but keeps the counters until Reset.
    ladder.SetMaxBitRate(30000000);
    EXPECT_TRUE(ladder.IsAtHighestStep());
    EXPECT_EQ(ladder.GetStepDownCount(), 4u);
    EXPECT_EQ(ladder.GetMaxBitRate(), 30000000);
    ladder.StepDown();
    ladder.Reset(0);
    EXPECT_TRUE(ladder.IsAtHighestStep());
    EXPECT_EQ(ladder.GetStepDownCount(), 0u);
    EXPECT_EQ(ladder.GetStepUpCount(), 0u);
}

TEST(BitRateSteps, RebuildWhileOtherThreadsStepStaysInsideTheLadder) {
    // Every rate a stepping thread reads is a step of one of the two ladders being rebuilt under it: never
    // a torn value, never one past the end.
    std::set<int32_t> valid;
    for (int64_t maximum : {30000000, 10000000}) {
        Ivra_BitRateSteps reference;
        reference.SetMaxBitRate(maximum);
        for (int32_t step : reference.GetSteps()) valid.insert(step);
        valid.insert(static_cast<int32_t>(maximum));
    }
    ASSERT_GT(valid.size(), 2u);
    Ivra_BitRateSteps ladder;
    ladder.SetMaxBitRate(30000000);
    std::atomic<bool> stop{false};
    std::atomic<int> reads{0}, strays{0};
    std::atomic<int32_t> stray{0};
    std::thread stepper([&] {
        while (!stop) {
            ladder.StepDownBy(3);
            for (int32_t rate : {ladder.GetBitRate(), ladder.GetMaxBitRate()}) {
                if (!valid.count(rate)) {
                    ++strays;
                    stray = rate;
                }
            }
            ++reads;
            ladder.StepUp();
        }
    });
    for (int i = 0; i < 2000; ++i) {
        ladder.SetMaxBitRate(i % 2 ? 30000000 : 10000000);
        EXPECT_LT(ladder.GetCurrentStepIndex(), ladder.GetStepCount());
    }
    // Let the stepper read at least a little, however the threads were scheduled.
    while (reads.load() < 100) ladder.SetMaxBitRate(reads.load() % 2 ? 30000000 : 10000000);
    stop = true;
    stepper.join();
    EXPECT_EQ(strays.load(), 0) << "read " << stray.load();
    EXPECT_LT(ladder.GetCurrentStepIndex(), ladder.GetStepCount());
}
