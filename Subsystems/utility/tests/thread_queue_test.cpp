#include "Subsystems/utility/Ivra_Log.h"
#include "Subsystems/utility/Ivra_Queue.h"
#include "Subsystems/utility/Ivra_Thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <pthread.h>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>

using Ivra::Utility::Ivra_Queue;
using Ivra::Utility::Ivra_Thread;
using Platform::sync::Event;
using Platform::sync::kWaitFailed;
using Platform::sync::kWaitObject0;
using Platform::sync::kWaitTimeout;

namespace {

constexpr uint32_t kLong = 10000;  // bound of every wait that is expected to succeed

TEST(IvraThread, RunsOnceNamedAndSignalsFinished) {
    Ivra_Thread t(L"Lag Check Thread", 1);
    EXPECT_EQ(t.WaitForFinish(0), kWaitFailed) << "never started";
    EXPECT_FALSE(t.IsRunning());
    std::string seenName;
    std::wstring seenHolderName;
    t.CreateThread([&] {
        char name[32] = {};
        pthread_getname_np(pthread_self(), name, sizeof(name));
        seenName = name;
        seenHolderName = Ivra::Utility::CurrentThreadName();
    });
    ASSERT_EQ(t.WaitForFinish(kLong), kWaitObject0);
    EXPECT_FALSE(t.IsRunning()) << "the flag is cleared before the event is signalled";
    EXPECT_EQ(seenName, "Lag Check Threa");  // the kernel keeps 15 bytes
    EXPECT_EQ(seenHolderName, L"Lag Check Thread");
}

TEST(IvraThread, StartWhileRunningIsIgnoredAndTimeoutLeavesItRunning) {
    Ivra_Thread t(L"Worker");
    Event release(true, false);
    std::atomic<int> runs{0};
    t.CreateThread([&] {
        ++runs;
        release.Wait(kLong);
    });
    EXPECT_TRUE(t.IsRunning());
    t.CreateThread([&] { runs += 100; });
    EXPECT_EQ(t.WaitForFinish(10), kWaitTimeout);
    EXPECT_TRUE(t.IsRunning());
    release.Set();
    ASSERT_EQ(t.WaitForFinish(kLong), kWaitObject0);
    EXPECT_EQ(runs.load(), 1);
}

TEST(IvraThread, ShutdownWaitIsBoundedLogsTheNameAndSaysWhenItLeavesTheThreadBehind) {
    char tmpl[] = "/tmp/ivra-threadtest-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string path = std::string(tmpl) + "/t.log";
    log_enable_all_modules(true);
    log_start(std::wstring(path.begin(), path.end()).c_str(), 1);

    Ivra_Thread never(L"Never Started");
    EXPECT_TRUE(never.WaitAtShutdown(10, 5));
    Ivra_Thread quick(L"Quick Thread");
    quick.CreateThread([] {});
    EXPECT_TRUE(quick.WaitAtShutdown(kLong, 100));

    Ivra_Thread stuck(L"Stuck Thread");
    Event release(true, false);
    stuck.CreateThread([&] { release.Wait(kLong); });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(stuck.WaitAtShutdown(300, 100));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(290));
    EXPECT_LT(took, std::chrono::milliseconds(3000));
    EXPECT_TRUE(stuck.IsRunning());
    const std::string ring = Ivra::Logger::log_get_ring();
    log_stop();
    EXPECT_NE(ring.find("Waiting for thread [Stuck Thread] to finish (100 ms so far)"), std::string::npos) << ring;
    EXPECT_NE(ring.find("Waiting for thread [Stuck Thread] to finish (200 ms so far)"), std::string::npos) << ring;
    EXPECT_NE(ring.find("Thread [Stuck Thread] did not finish within 300 ms at shut-down: leaving it behind"),
              std::string::npos) << ring;
    EXPECT_EQ(ring.find("Quick Thread"), std::string::npos) << ring;
    // Left behind, it still finishes on its own record.
    release.Set();
    EXPECT_TRUE(stuck.WaitAtShutdown(kLong, kLong));
}

TEST(IvraThread, RestartGetsAFreshFinishedEvent) {
    Ivra_Thread t(L"Sign In Thread");
    t.CreateThread([] {});
    ASSERT_EQ(t.WaitForFinish(kLong), kWaitObject0);
    Event release(true, false);
    t.CreateThread([&] { release.Wait(kLong); });
    EXPECT_EQ(t.WaitForFinish(0), kWaitTimeout) << "the new run's event starts unsignalled";
    release.Set();
    EXPECT_EQ(t.WaitForFinish(kLong), kWaitObject0);
}

TEST(IvraThread, StartDelayIsSleptFirst) {
    for (int delay : {0, -5, 30}) {
        Ivra_Thread t(L"Delayed");
        t.m_startDelay = delay;
        std::chrono::steady_clock::time_point ran;
        const auto started = std::chrono::steady_clock::now();
        t.CreateThread([&] { ran = std::chrono::steady_clock::now(); });
        ASSERT_EQ(t.WaitForFinish(kLong), kWaitObject0);
        if (delay > 0) {
            EXPECT_GE(ran - started, std::chrono::milliseconds(delay));
        }
    }
}

TEST(IvraThread, ThreadOutlivingItsHolderTouchesOnlyItsOwnRun) {
    Event release(true, false), finished(true, false);
    auto holder = std::make_unique<Ivra_Thread>(L"Short-lived holder");
    holder->CreateThread([&] {
        release.Wait(kLong);
        finished.Set();
    });
    holder->Reset();
    EXPECT_EQ(holder->WaitForFinish(0), kWaitFailed);
    holder.reset();  // destroyed while its thread still runs
    release.Set();
    EXPECT_EQ(finished.Wait(kLong), kWaitObject0);
}

TEST(IvraQueue, ItemsBeforeStopComeFirstThenStopRepeats) {
    Event stop(true, false);
    Ivra_Queue<std::string> q;
    q.SetStopEvent(&stop);
    q.Push("a");
    q.Push("b");
    q.Push("c");
    stop.Set();
    std::string out = "unchanged";
    for (const char* expected : {"a", "b", "c"}) {
        ASSERT_EQ(q.WaitAndPop(out), 1);
        EXPECT_EQ(out, expected);
    }
    out = "unchanged";
    EXPECT_EQ(q.WaitAndPop(out), 2);
    EXPECT_EQ(q.WaitAndPop(out), 2);
    EXPECT_EQ(out, "unchanged");
}

TEST(IvraQueue, PushWakesAWaitingConsumerAndStopEndsIt) {
    Event stop(true, false);
    Ivra_Queue<int> q;
    q.SetStopEvent(&stop);
    Event got(false, false);
    std::atomic<int> last{0};
    std::atomic<int> endResult{0};
    std::thread consumer([&] {
        int v = 0;
        int r;
        while ((r = q.WaitAndPop(v)) == 1) {
            last = v;
            got.Set();
        }
        endResult = r;
    });
    for (int i = 1; i <= 3; ++i) {
        q.Push(i);
        ASSERT_EQ(got.Wait(kLong), kWaitObject0);
        EXPECT_EQ(last.load(), i);
    }
    stop.Set();
    consumer.join();
    EXPECT_EQ(endResult.load(), 2);
}

TEST(IvraQueue, BoundRefusesAndLogsOnce) {
    char tmpl[] = "/tmp/ivra-queuetest-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string path = std::string(tmpl) + "/q.log";
    log_enable_all_modules(true);
    log_start(std::wstring(path.begin(), path.end()).c_str(), 1);

    Event stop(true, false);
    Ivra_Queue<int> q(2);
    q.SetStopEvent(&stop);
    EXPECT_TRUE(q.Push(1));
    EXPECT_TRUE(q.Push(2));
    EXPECT_FALSE(q.Push(3));
    EXPECT_FALSE(q.Push(4));
    int v = 0;
    ASSERT_EQ(q.WaitAndPop(v), 1);
    EXPECT_EQ(v, 1);
    EXPECT_TRUE(q.Push(5));
    EXPECT_FALSE(q.Push(6));
    ASSERT_EQ(q.WaitAndPop(v), 1);
    EXPECT_EQ(v, 2);
    ASSERT_EQ(q.WaitAndPop(v), 1);
    EXPECT_EQ(v, 5);

    log_stop();
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    const std::string text = ss.str();
    size_t n = 0;
    for (size_t at = text.find("Queue full (2 items)"); at != std::string::npos; at = text.find("Queue full", at + 1)) ++n;
    EXPECT_EQ(n, 2u) << "one line per burst of refusals\n" << text;
    unlink(path.c_str());
    rmdir(tmpl);
}

TEST(IvraQueue, OwnerCanEmptyUnderTheMutex) {
    Event stop(true, false);
    Ivra_Queue<int> q;
    q.SetStopEvent(&stop);
    q.Push(1);
    q.Push(2);
    q.WithItemsLocked([](std::deque<int>& items) { items.clear(); });
    EXPECT_EQ(q.Size(), 0u);
    stop.Set();
    int v = 0;
    EXPECT_EQ(q.WaitAndPop(v), 2) << "no stale item event after the owner emptied the queue";
}

TEST(IvraQueue, ManyProducersLoseNothing) {
    Event stop(true, false);
    Ivra_Queue<int> q;
    q.SetStopEvent(&stop);
    constexpr int kProducers = 8, kEach = 2000;
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            for (int i = 0; i < kEach; ++i) q.Push(p * kEach + i);
        });
    }
    std::vector<int> lastPerProducer(kProducers, -1);
    int received = 0;
    bool inOrder = true;
    while (received < kProducers * kEach) {
        int v = 0;
        ASSERT_EQ(q.WaitAndPop(v), 1);
        const int p = v / kEach;
        inOrder &= v > lastPerProducer[size_t(p)];
        lastPerProducer[size_t(p)] = v;
        ++received;
    }
    for (auto& t : producers) t.join();
    EXPECT_TRUE(inOrder) << "each producer's items keep their order";
    EXPECT_EQ(q.Size(), 0u);
}

}  // namespace
