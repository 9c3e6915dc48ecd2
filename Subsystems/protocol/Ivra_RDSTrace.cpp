#include "Subsystems/protocol/Ivra_RDSTrace.h"

#include "Platform/debugout/debugout.h"

#include <cstdarg>
#include <cstdio>
#include <string>

namespace Ivra::Protocol::RDS {

void RdsTrace(const char* format, ...) {
    char buffer[1024];
    va_list ap;
    va_start(ap, format);
    const int n = vsnprintf(buffer, sizeof(buffer), format, ap);
    va_end(ap);
    if (n < 0) return;
    std::string line(buffer);
    line.push_back('\n');
    Platform::debugout::Write(line);
}

}  // namespace Ivra::Protocol::RDS
