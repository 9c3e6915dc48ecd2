#include "Platform/sync/sync.h"
#include "Platform/sync/tests/sync_test_access.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <functional>
#include <sys/resource.h>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace Platform::sync;

namespace {

// Each test gets its own runtime folder, so named objects never meet those of another run.
class SyncTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/ivra-synctest-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        setenv("IVRA_RUNTIME_DIR", m_dir.c_str(), 1);
    }
    void TearDown() override {
        std::string cmd = "rm -rf '" + m_dir + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    std::string m_dir;
};

int ChildExitCode(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST_F(SyncTest, ManualAndAutoResetEvents) {
    Event manual(true, false);
    EXPECT_EQ(manual.Wait(0), kWaitTimeout);
    manual.Set();
    EXPECT_EQ(manual.Wait(0), kWaitObject0);
    EXPECT_EQ(manual.Wait(0), kWaitObject0);
    EXPECT_TRUE(manual.IsSet());
    manual.Reset();
    EXPECT_EQ(manual.Wait(5), kWaitTimeout);

    Event automatic(false, true);
    EXPECT_EQ(automatic.Wait(0), kWaitObject0);
    EXPECT_EQ(automatic.Wait(0), kWaitTimeout);
}

TEST_F(SyncTest, AutoResetEventReleasesOneWaiterPerSet) {
    Event e(false, false), done(false, false);
    std::atomic<int> woke{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i) {
        threads.emplace_back([&] {
            if (e.Wait(10000) == kWaitObject0) ++woke;
            done.Set();
        });
    }
    for (int i = 1; i <= 3; ++i) {
        e.Set();
        ASSERT_EQ(done.Wait(10000), kWaitObject0);
        EXPECT_EQ(woke.load(), i) << "one Set lets exactly one waiter through";
    }
    for (auto& t : threads) t.join();
    EXPECT_FALSE(e.IsSet());
}

TEST_F(SyncTest, WaitForAnyLowestSignalledIndexWins) {
    Event a(true, false), b(true, false), c(true, false);
    const Waitable* objects[] = {&a, &b, &c};
    EXPECT_EQ(WaitForAny(objects, 0), kWaitTimeout);
    c.Set();
    EXPECT_EQ(WaitForAny(objects, 0), kWaitObject0 + 2);
    b.Set();
    EXPECT_EQ(WaitForAny(objects, 0), kWaitObject0 + 1);
    EXPECT_EQ(WaitForAny({}, 0), kWaitFailed);
    const Waitable* withNull[] = {&a, nullptr};
    EXPECT_EQ(WaitForAny(withNull, 0), kWaitFailed);
}

TEST_F(SyncTest, WaitForAnyWakesOnALaterSignal) {
    Event a(false, false), b(false, false);
    std::thread setter([&] { b.Set(); });
    const Waitable* objects[] = {&a, &b};
    EXPECT_EQ(WaitForAny(objects, 10000), kWaitObject0 + 1);
    setter.join();
    EXPECT_FALSE(b.IsSet()) << "an auto-reset event is taken by the wait that reports it";
}

// A kernel or a seccomp profile may refuse futex_waitv (ENOSYS, EPERM, EINVAL). A wait for several objects
// must then block all the same: no spinning, no polling, and still wake on a signal, also from another
// process.
long RefusingWaitv(void*, unsigned, unsigned, const struct timespec*, int) {
    errno = EPERM;
    return -1;
}

struct ThreadCost {
    double cpuMs;
    long wakeUps;
};
ThreadCost CostOf(const std::function<void()>& work) {
    auto sample = [] {
        struct timespec ts;
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        struct rusage ru;
        getrusage(RUSAGE_THREAD, &ru);
        return ThreadCost{ts.tv_sec * 1e3 + ts.tv_nsec / 1e6, ru.ru_nvcsw};
    };
    const ThreadCost before = sample();
    work();
    const ThreadCost after = sample();
    return {after.cpuMs - before.cpuMs, after.wakeUps - before.wakeUps};
}

class SyncFallbackTest : public SyncTest {
protected:
    void SetUp() override {
        SyncTest::SetUp();
        SyncTestAccess::SetMultiWaitCall(&RefusingWaitv);
    }
    void TearDown() override {
        SyncTestAccess::SetMultiWaitCall(nullptr);
        SyncTest::TearDown();
    }
};

TEST_F(SyncFallbackTest, RefusedMultiWaitBlocksWithoutPolling) {
    Event a(false, false), b(false, false);
    const Waitable* objects[] = {&a, &b};
    int32_t result = 0;
    const ThreadCost idle = CostOf([&] { result = WaitForAny(objects, 400); });
    EXPECT_EQ(result, kWaitTimeout);
    EXPECT_LT(idle.cpuMs, 40.0) << "the wait spins";
    EXPECT_LT(idle.wakeUps, 20) << "the wait polls";

    std::thread setter([&] { b.Set(); });
    EXPECT_EQ(WaitForAny(objects, 10000), kWaitObject0 + 1);
    setter.join();
    std::thread later([&] { a.Set(); });
    EXPECT_EQ(WaitForAny(objects, 10000), kWaitObject0);
    later.join();
}

TEST_F(SyncFallbackTest, RefusedMultiWaitWakesOnAnotherProcessesSignal) {
    unlink(("/dev/shm/ivra-anywait-" + std::to_string(geteuid())).c_str());  // left by an older build
    auto quit = Event::CreateNamed("Global\\IVRA_FALLBACK_QUIT", true, false);
    auto work = Event::CreateNamed("Global\\IVRA_FALLBACK_WORK", false, false);
    ASSERT_TRUE(quit && work);
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        char c;
        if (read(go[0], &c, 1) != 1) _exit(3);
        auto other = Event::OpenNamed("Global\\IVRA_FALLBACK_WORK");
        if (!other) _exit(2);
        other->Set();
        _exit(0);
    }
    const Waitable* objects[] = {quit.get(), work.get()};
    EXPECT_EQ(WaitForAny(objects, 50), kWaitTimeout);  // takes the fallback from here on
    ASSERT_EQ(write(go[1], "g", 1), 1);
    int32_t result = 0;
    const ThreadCost cost = CostOf([&] { result = WaitForAny(objects, 20000); });
    EXPECT_EQ(result, kWaitObject0 + 1);
    EXPECT_LT(cost.wakeUps, 50);
    EXPECT_EQ(ChildExitCode(child), 0);
    close(go[0]);
    close(go[1]);
    // The common word lives with the named objects in the private runtime folder, never in /dev/shm.
    EXPECT_NE(access(("/dev/shm/ivra-anywait-" + std::to_string(geteuid())).c_str(), F_OK), 0);
}

TEST_F(SyncTest, MutexIsRecursiveAndOwnedByItsThread) {
    Mutex m(false);
    EXPECT_EQ(m.Wait(0), kWaitObject0);
    EXPECT_EQ(m.Wait(0), kWaitObject0);
    int32_t otherResult = 0;
    bool otherRelease = true;
    std::thread other([&] {
        otherResult = m.Wait(0);
        otherRelease = m.Release();
    });
    other.join();
    EXPECT_EQ(otherResult, kWaitTimeout);
    EXPECT_FALSE(otherRelease);
    EXPECT_TRUE(m.Release());
    EXPECT_TRUE(m.Release());
    EXPECT_FALSE(m.Release());
    std::thread taker([&] { otherResult = m.Wait(0); m.Release(); });
    taker.join();
    EXPECT_EQ(otherResult, kWaitObject0);
}

TEST_F(SyncTest, MutexOfAnEndedThreadIsAbandoned) {
    Mutex m(false);
    std::thread owner([&] { ASSERT_EQ(m.Wait(0), kWaitObject0); });
    owner.join();
    EXPECT_EQ(m.Wait(5000), kWaitAbandoned0);
    EXPECT_TRUE(m.Release());
}

TEST_F(SyncTest, SemaphoreCountsAndRefusesPastMaximum) {
    Semaphore s(1, 2);
    EXPECT_EQ(s.Wait(0), kWaitObject0);
    EXPECT_EQ(s.Wait(0), kWaitTimeout);
    int32_t previous = -1;
    EXPECT_TRUE(s.Release(2, &previous));
    EXPECT_EQ(previous, 0);
    EXPECT_FALSE(s.Release(1));
    EXPECT_EQ(s.Wait(0), kWaitObject0);
    EXPECT_EQ(s.Wait(0), kWaitObject0);
    EXPECT_EQ(s.Wait(0), kWaitTimeout);
}

TEST_F(SyncTest, NamedObjectsShareStateAndLifetime) {
    bool existed = true;
    int error = -1;
    auto first = Event::CreateNamed("Global\\IvraTestEvent", true, false, &existed, &error);
    ASSERT_TRUE(first);
    EXPECT_FALSE(existed);
    EXPECT_EQ(error, kErrorSuccess);
    auto second = Event::CreateNamed("Global\\IvraTestEvent", false, true, &existed, &error);
    ASSERT_TRUE(second);
    EXPECT_TRUE(existed);
    EXPECT_EQ(error, kErrorAlreadyExists);
    EXPECT_FALSE(second->IsSet()) << "the existing object keeps its state";
    first->Set();
    EXPECT_EQ(second->Wait(0), kWaitObject0);

    // Global\ and Local\ are separate names; another kind under a name is refused.
    EXPECT_FALSE(Event::OpenNamed("Local\\IvraTestEvent", &error));
    EXPECT_EQ(error, kErrorFileNotFound);
    EXPECT_FALSE(Mutex::OpenNamed("Global\\IvraTestEvent", &error));
    EXPECT_EQ(error, kErrorInvalidHandle);

    const std::string path = NamedObjectPath("Global\\IvraTestEvent");
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    first.reset();
    EXPECT_EQ(stat(path.c_str(), &st), 0);
    second.reset();
    EXPECT_NE(stat(path.c_str(), &st), 0) << "the last handle removes the object";
    EXPECT_FALSE(Event::OpenNamed("Global\\IvraTestEvent", &error));
}

TEST_F(SyncTest, NamedEventSignalledByAnotherProcess) {
    auto event = Event::CreateNamed("Global\\IVRA_TERMINATION_EVENT", true, false);
    ASSERT_TRUE(event);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto other = Event::OpenNamed("Global\\IVRA_TERMINATION_EVENT");
        if (!other) _exit(2);
        other->Set();
        _exit(0);
    }
    EXPECT_EQ(event->Wait(10000), kWaitObject0);
    EXPECT_EQ(ChildExitCode(child), 0);
}

TEST_F(SyncTest, NamedMutexOfAnEndedProcessIsAbandonedAndSemaphoreShared) {
    auto mutex = Mutex::CreateNamed("Global\\IVDRestartMutex", false);
    auto sem = Semaphore::CreateNamed("Global\\IvraAppShutdown", 0, 1);
    ASSERT_TRUE(mutex && sem);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto m = Mutex::OpenNamed("Global\\IVDRestartMutex");
        auto s = Semaphore::OpenNamed("Global\\IvraAppShutdown");
        if (!m || !s || m->Wait(0) != kWaitObject0) _exit(2);
        s->Release(1);
        _exit(0);  // ends while owning the mutex
    }
    EXPECT_EQ(sem->Wait(10000), kWaitObject0);
    EXPECT_EQ(ChildExitCode(child), 0);
    EXPECT_EQ(mutex->Wait(10000), kWaitAbandoned0);
    EXPECT_TRUE(mutex->Release());
}

TEST_F(SyncTest, BadNamesAreRefused) {
    int error = 0;
    EXPECT_FALSE(Event::CreateNamed("Global\\", true, false, nullptr, &error));
    EXPECT_EQ(error, kErrorInvalidParameter);
    EXPECT_FALSE(Event::CreateNamed("Global\\a\\..\\b", true, false, nullptr, &error));
    EXPECT_EQ(error, kErrorInvalidParameter);
    EXPECT_FALSE(Semaphore::CreateNamed("Global\\s", 3, 2, nullptr, &error));
    EXPECT_EQ(error, kErrorInvalidParameter);
    // Path characters in a name stay inside the object folder.
    auto e = Event::CreateNamed("../../escape", true, false, nullptr, &error);
    ASSERT_TRUE(e);
    EXPECT_EQ(NamedObjectPath("../../escape").find(m_dir + "/kobj/"), 0u);
    EXPECT_EQ(NamedObjectPath("../../escape").find('/', m_dir.size() + 6), std::string::npos);
}

}  // namespace
