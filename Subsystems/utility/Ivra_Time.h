// Clocks and the time-zone text.
#pragma once

#include <cstdint>
#include <string>

int64_t GetUnixTimeSeconds();   // wall clock, seconds since 1970-01-01 UTC
int64_t GetSystemTimeMs();      // wall clock, milliseconds since 1970-01-01 UTC
int64_t GetMonotonicTimeMs();   // monotonic milliseconds, for intervals
uint64_t GetTimeMs();           // the same monotonic clock, unsigned, for differences
uint64_t GetThreadCpuTimeNs();  // CPU time of the calling thread, nanoseconds

// "UTC+%ld" or "UTC%ld" from the standard-time bias (minutes added to local time to give UTC) in whole
// hours: positive west of Greenwich, daylight saving time ignored.
std::wstring GetUtcOffsetText();
std::wstring GetUtcOffsetTextForBias(long biasMinutes);
