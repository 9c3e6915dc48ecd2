// Whether this process runs as SYSTEM (the service identity given by the session-launcher service).
#pragma once

namespace Ivra::Utility::Ivra_Process {

// Computed once per process and logged as "User is SYSTEM = %d".
bool IsUserSystem();

// Forgets the cached answer so that the next call determines it again. For tests.
void ResetUserSystemForTest();

}  // namespace Ivra::Utility::Ivra_Process

namespace Ivra_Process = Ivra::Utility::Ivra_Process;
