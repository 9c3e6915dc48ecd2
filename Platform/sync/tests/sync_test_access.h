// Tests stand in for the kernel's futex_waitv.
#pragma once

#include "Platform/sync/sync.h"

namespace Platform::sync {

struct SyncTestAccess {
    // The futex_waitv call (null: the real one); also forgets an earlier switch to the fallback.
    static void SetMultiWaitCall(WaitvCall call) { MultiWaitCall::Set(call); }
};

}  // namespace Platform::sync
