// Real-time scheduling of one thread (the frame threads of capture and encoding): the first-in first-out
// real-time class, where the process may use it (root, CAP_SYS_NICE, or an RLIMIT_RTPRIO above 0), else a
// raised nice value, else nothing. The caller logs what it got.
#pragma once

#include <string>

namespace Platform::sync {

struct ThreadSchedule {
    bool realTime = false;  // SCHED_FIFO
    int priority = 0;       // the real-time priority it runs at (1..99), 0 when not real-time
    int nice = 0;           // the nice value it runs at otherwise
    std::string why;        // why real time was not had (empty when it was)
};

// For the calling thread: SCHED_FIFO at `priority` (limited to what RLIMIT_RTPRIO allows a process without
// the right to more); where that is refused, nice -5 when allowed; the thread keeps running either way.
ThreadSchedule RaiseCurrentThreadToRealTime(int priority);

}  // namespace Platform::sync
