// Tests change the identity of the process (the service marker, the user) between their cases.
#pragma once

#include "Subsystems/utility/Ivra_ProcessIdentity.h"

namespace Ivra::Utility::Ivra_Process {

struct ProcessIdentityTestAccess {
    // Forgets the cached answer of IsUserSystem.
    static void ResetUserSystem() { UserSystemAnswer::Forget(); }
};

}  // namespace Ivra::Utility::Ivra_Process
