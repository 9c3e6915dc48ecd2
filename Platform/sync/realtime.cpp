// Real-time scheduling of the calling thread.
#include "Platform/sync/realtime.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace Platform::sync {

ThreadSchedule RaiseCurrentThreadToRealTime(int priority) {
    ThreadSchedule out;
    const int low = sched_get_priority_min(SCHED_FIFO), high = sched_get_priority_max(SCHED_FIFO);
    int wanted = std::clamp(priority, low, high);
    // Without the right to any real-time priority the limit says how high this process may go.
    struct rlimit limit {};
    if (getrlimit(RLIMIT_RTPRIO, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && geteuid() != 0 &&
        static_cast<rlim_t>(wanted) > limit.rlim_cur && limit.rlim_cur >= static_cast<rlim_t>(low)) {
        wanted = static_cast<int>(limit.rlim_cur);
    }
    sched_param param {};
    param.sched_priority = wanted;
    const int error = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
    if (error == 0) {
        out.realTime = true;
        out.priority = wanted;
        return out;
    }
    out.why = std::string("SCHED_FIFO refused: ") + std::strerror(error);
    // Above normal instead, where the process may raise its threads.
    const id_t tid = static_cast<id_t>(syscall(SYS_gettid));
    errno = 0;
    if (setpriority(PRIO_PROCESS, tid, -5) == 0) {
        out.nice = -5;
    } else {
        errno = 0;
        const int now = getpriority(PRIO_PROCESS, tid);
        out.nice = errno == 0 ? now : 0;
    }
    return out;
}

}  // namespace Platform::sync
