// Real-time scheduling of a thread: what the thread reports is what the kernel runs it with, the limit of a
// process without the right to more is kept, and a refusal leaves the thread running with a reason.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "Platform/sync/realtime.h"

namespace {

using Platform::sync::RaiseCurrentThreadToRealTime;
using Platform::sync::ThreadSchedule;

// What the kernel says of the calling thread: its policy and real-time priority.
std::pair<int, int> Scheduling() {
    int policy = 0;
    sched_param param{};
    pthread_getschedparam(pthread_self(), &policy, &param);
    return {policy, param.sched_priority};
}

TEST(RealTimeTest, TheThreadRunsAsReported) {
    ThreadSchedule got;
    std::pair<int, int> seen;
    int nice = 0;
    std::thread t([&] {
        got = RaiseCurrentThreadToRealTime(10);
        seen = Scheduling();
        nice = getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)));
    });
    t.join();
    if (got.realTime) {
        EXPECT_EQ(seen, std::make_pair(SCHED_FIFO, 10));
        EXPECT_TRUE(got.why.empty());
    } else {
        EXPECT_EQ(seen.first, SCHED_OTHER);
        EXPECT_EQ(got.nice, nice);
        EXPECT_FALSE(got.why.empty());
    }
    // This thread was not touched.
    EXPECT_EQ(Scheduling().first, SCHED_OTHER);
}

// A process without the right to real time, as a user of its own: with a limit of 3 the thread runs at 3
// at most; with none it is refused and keeps running, at its nice value.
TEST(RealTimeTest, AProcessWithoutTheRightKeepsToItsLimitOrIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to start a child as another user";
    for (rlim_t limit : {rlim_t{3}, rlim_t{0}}) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            const rlimit r{limit, limit};
            // A container may keep even root from raising the hard limit: that case cannot be made here.
            if (setrlimit(RLIMIT_RTPRIO, &r) != 0) _exit(20);
            if (setgid(65534) != 0 || setuid(65534) != 0) _exit(10);
            const ThreadSchedule got = RaiseCurrentThreadToRealTime(10);
            const std::pair<int, int> seen = Scheduling();
            if (got.realTime) _exit(got.priority == static_cast<int>(limit) && seen == std::make_pair(SCHED_FIFO, got.priority) ? 0 : 11);
            // Refused (always without a limit; with one where the kernel keeps real time from users).
            if (got.why.empty() || seen.first != SCHED_OTHER || got.nice != 0) _exit(12);
            _exit(limit == 0 ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        if (limit != 0 && WEXITSTATUS(status) == 20) continue;
        EXPECT_TRUE(WEXITSTATUS(status) == 0 || (limit != 0 && WEXITSTATUS(status) == 1))
            << "limit " << limit << ": status " << WEXITSTATUS(status);
    }
}

}  // namespace
