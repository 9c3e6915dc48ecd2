// The service's stop signal: the thread that waits on the service's named semaphore closes the program once
// the semaphore is released, does nothing without one, and does not outlive the program that ends first.
#include "IvraDisplayQt/IvraShutdownSignal.h"
#include "Platform/sync/sync.h"
#include "tests/program_test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using IvraMain::ShutdownSignalMonitor;

namespace {

// Named objects in a runtime folder of the test's own.
class ShutdownSignal : public ::testing::Test {
protected:
    static bool WaitFor(const std::atomic<int>& value, int wanted, int ms) {
        return program_test::WaitUntil([&] { return value.load() == wanted; }, ms);
    }
    program_test::PrivateRoots m_roots{"ivra-shutdown-signal"};
};

}  // namespace

TEST_F(ShutdownSignal, TheServicesReleaseClosesTheProgramOnce) {
    auto semaphore = Platform::sync::Semaphore::CreateNamed(IvraMain::kShutdownSemaphoreName, 0, 1);
    ASSERT_NE(semaphore, nullptr);
    std::atomic<int> closes{0};
    ShutdownSignalMonitor monitor([&] { ++closes; });
    monitor.start();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(closes.load(), 0) << "closed before the service let go";
    ASSERT_TRUE(semaphore->Release(1));
    EXPECT_TRUE(WaitFor(closes, 1, 10000));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(closes.load(), 1);
}

TEST_F(ShutdownSignal, WithoutTheServicesSemaphoreNothingCloses) {
    std::atomic<int> closes{0};
    {
        ShutdownSignalMonitor monitor([&] { ++closes; });
        monitor.start();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(closes.load(), 0);
}

// The program ends by itself (the user quits) while the service still runs: the waiting thread ends with it.
TEST_F(ShutdownSignal, AProgramThatEndsFirstLeavesNoWaitingThread) {
    auto semaphore = Platform::sync::Semaphore::CreateNamed(IvraMain::kShutdownSemaphoreName, 0, 1);
    ASSERT_NE(semaphore, nullptr);
    std::atomic<int> closes{0};
    std::atomic<bool> gone{false};
    std::thread owner([&] {
        {
            ShutdownSignalMonitor monitor([&] { ++closes; });
            monitor.start();
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        gone = true;
    });
    for (int waited = 0; waited < 10000 && !gone; waited += 10) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(gone.load()) << "the monitor's end waited for the service";
    if (!gone) semaphore->Release(1);  // lets the test end all the same
    owner.join();
    EXPECT_EQ(closes.load(), 0);
}
