#include "Platform/sync/sync.h"

#include <gtest/gtest.h>

using namespace Platform::sync;

TEST(SyncEvent, ManualAndAutoReset) {
    Event manual(true, false);
    EXPECT_EQ(manual.Wait(0), kWaitTimeout);
    manual.Set();
    EXPECT_EQ(manual.Wait(0), kWaitObject0);
    EXPECT_EQ(manual.Wait(0), kWaitObject0);
    manual.Reset();
    EXPECT_EQ(manual.Wait(0), kWaitTimeout);

    Event automatic(false, true);
    EXPECT_EQ(automatic.Wait(0), kWaitObject0);
    EXPECT_EQ(automatic.Wait(0), kWaitTimeout);
}
