// Whether this process runs as SYSTEM (the service identity given by the session-launcher service).
#pragma once

namespace Ivra::Utility::Ivra_Process {

// Computed once per process and logged as "User is SYSTEM = %d".
bool IsUserSystem();

// The answer of IsUserSystem, kept for the life of the process; only the test access
// (tests/process_identity_test_access.h) makes it forget, so that the next call determines it again.
class UserSystemAnswer {
    friend struct ProcessIdentityTestAccess;
    static void Forget();
};

}  // namespace Ivra::Utility::Ivra_Process

namespace Ivra_Process = Ivra::Utility::Ivra_Process;
