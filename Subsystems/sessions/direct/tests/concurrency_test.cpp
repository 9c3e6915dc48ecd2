// Disconnects from several threads at once (the link's disconnect thread, the delegate, the controller and
// the tick): the session is destroyed and deleted exactly once, and the socket slots end closed. Also built
// with ThreadSanitizer (sessions_direct_tsan_tests).
#include "direct_test_support.h"

#include <sys/socket.h>

#include <thread>
#include <vector>

using namespace IvraDirectTest;

namespace {
// The logger's state is made on first use; make it before the threads start (its code is not
// instrumented here, so the sanitizer cannot see the guard of that first use).
const bool kLoggerReady = (log_get_level(), log_is_module_enabled(L"ivramgr"), true);
}  // namespace

TEST_F(ListenerFixture, ConcurrentDisconnectsDestroyTheSessionOnce) {
    for (int round = 0; round < 40; ++round) {
        int pairs[2][2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pairs[0]), 0);
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pairs[1]), 0);
        IvraManager::setWiredSocket(pairs[0][0]);
        IvraManager::setWirelessSocket(pairs[1][0]);
        IvraManager::setCurrentSocket(pairs[0][0]);
        ASSERT_TRUE(IvraManager::startSession(pairs[0][0], nullptr));
        FakeInstance* instance = lastInstance;
        ASSERT_EQ(FakeInstance::live().load(), 1);

        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        for (int t = 0; t < 6; ++t) {
            threads.emplace_back([&, t] {
                while (!go.load()) std::this_thread::yield();
                if (t % 3 == 2) IvraManager::closeCurrentSocket();
                else IvraManager::instanceDisconnected(t % 3 ? instance : nullptr, t % 2 == 0);
                (void)IvraManager::getInstanceForConnectionID(L"");
                (void)IvraManager::isWirelessSessionActive();
            });
        }
        go = true;
        for (auto& th : threads) th.join();

        EXPECT_EQ(FakeInstance::live().load(), 0) << "round " << round;
        EXPECT_EQ(calls.count("deleteInstance"), 1) << "round " << round;
        EXPECT_EQ(calls.count("destroyInstance(true)") + calls.count("destroyInstance(false)"), 1) << "round " << round;
        EXPECT_EQ(IvraManager::currentInstance(), nullptr);
        EXPECT_EQ(IvraManager::wiredSocket(), -1);
        EXPECT_EQ(IvraManager::wirelessSocket(), -1);
        EXPECT_EQ(IvraManager::currentSocket(), -1);
        EXPECT_FALSE(IvraManager::isDestroyingInstance());
        close(pairs[0][1]);
        close(pairs[1][1]);
        calls.clear();
    }
}

TEST_F(ListenerFixture, DisconnectWhileTheEngineCreatesSessions) {
    std::atomic<bool> stop{false};
    std::thread disconnecter([&] {
        while (!stop.load()) {
            IvraManager::instanceDisconnected(nullptr, true);
            std::this_thread::yield();
        }
    });
    for (int i = 0; i < 200; ++i) IvraManager::startSession(-1, nullptr);
    stop = true;
    disconnecter.join();
    IvraManager::instanceDisconnected(nullptr, true);
    EXPECT_EQ(FakeInstance::live().load(), 0);
    EXPECT_EQ(calls.count("deleteInstance"), calls.count("destroyInstance(true)"));
}
