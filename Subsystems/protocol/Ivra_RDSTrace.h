// The debugger trace of the stream protocol: one line of narrow printf-style text, never in the log file.
#pragma once

namespace Ivra::Protocol::RDS {

void RdsTrace(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace Ivra::Protocol::RDS
