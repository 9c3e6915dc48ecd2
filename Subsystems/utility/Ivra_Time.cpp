#include "Subsystems/utility/Ivra_Time.h"

#include <cstdio>
#include <ctime>

namespace {
int64_t ClockMs(clockid_t id) {
    struct timespec ts;
    clock_gettime(id, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}
}  // namespace

int64_t GetUnixTimeSeconds() { return int64_t(time(nullptr)); }
int64_t GetSystemTimeMs() { return ClockMs(CLOCK_REALTIME); }
int64_t GetMonotonicTimeMs() { return ClockMs(CLOCK_MONOTONIC); }

uint64_t GetThreadCpuTimeNs() {
    timespec t{};
    if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t) != 0) return 0;
    return uint64_t(t.tv_sec) * 1000000000ull + uint64_t(t.tv_nsec);
}
uint64_t GetTimeMs() { return uint64_t(ClockMs(CLOCK_MONOTONIC)); }

std::wstring GetUtcOffsetTextForBias(long biasMinutes) {
    wchar_t buf[32];
    swprintf(buf, 32, biasMinutes < 0 ? L"UTC%ld" : L"UTC+%ld", biasMinutes / 60);
    return buf;
}

std::wstring GetUtcOffsetText() {
    tzset();
    // timezone: seconds west of UTC in standard time, which is the Windows bias in seconds.
    return GetUtcOffsetTextForBias(long(timezone / 60));
}
