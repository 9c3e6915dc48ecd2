// The relay of the engine's events: arrival on the GUI thread in each thread's order, nothing run on the
// posting thread, order kept through a nested event loop, nothing taken after close.
#include "IvraDisplayQt/app/controller/IvraEventRelay.h"
#include "controller_doubles.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace IvraController;

namespace {
void SpinUntil(const std::function<bool()>& done, int ms) {
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}
}  // namespace

TEST(Relay, OrderAcrossThreads) {
    ControllerTest::App();
    EventRelay relay;
    constexpr int kThreads = 4, kEvents = 25000;
    std::vector<std::vector<int>> seen(kThreads);
    std::atomic<int> offGui{0};
    QThread* gui = QThread::currentThread();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEvents; ++i)
                relay.post([&, t, i] {
                    if (QThread::currentThread() != gui) ++offGui;
                    seen[t].push_back(i);
                });
        });
    // The GUI thread keeps serving while the threads post.
    SpinUntil([&] {
        size_t n = 0;
        for (auto& s : seen) n += s.size();
        return n == size_t(kThreads) * kEvents;
    }, 30000);
    for (auto& th : threads) th.join();
    SpinUntil([&] { return seen[kThreads - 1].size() == kEvents; }, 5000);
    EXPECT_EQ(offGui.load(), 0);
    for (int t = 0; t < kThreads; ++t) {
        ASSERT_EQ(seen[t].size(), size_t(kEvents)) << "thread " << t;
        for (int i = 0; i < kEvents; ++i) ASSERT_EQ(seen[t][i], i) << "thread " << t;
    }
}

TEST(Relay, PostedFromTheGuiThreadRunsLaterAndANestedLoopKeepsTheOrder) {
    ControllerTest::App();
    EventRelay relay;
    std::vector<int> order;
    relay.post([&] {
        order.push_back(1);
        // A modal dialog's loop: the events behind this one run inside it, in order.
        relay.post([&] { order.push_back(4); });
        QEventLoop loop;
        QTimer::singleShot(50, &loop, &QEventLoop::quit);
        loop.exec();
        order.push_back(3);
    });
    relay.post([&] { order.push_back(2); });
    EXPECT_TRUE(order.empty());
    SpinUntil([&] { return order.size() == 4; }, 3000);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 4, 3}));
}

TEST(Relay, NothingIsTakenAfterCloseAndDeletionWithQueuedEventsIsSafe) {
    ControllerTest::App();
    int ran = 0;
    {
        auto relay = std::make_unique<EventRelay>();
        relay->post([&] { ++ran; });
        relay->close();
        relay->post([&] { ran += 100; });
        // Deleted with one event queued: its wake-up goes with it.
    }
    QCoreApplication::processEvents();
    EXPECT_EQ(ran, 0);
}
