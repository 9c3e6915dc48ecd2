// Tests capture as from a server without shared memory.
#pragma once

#include "Platform/gfx/duplication.h"

namespace Platform::gfx {

struct DuplicationTestAccess {
    // Off: duplications fetch their images without shared memory.
    static void SetSharedMemoryCapture(bool allowed) { SharedMemoryCapture::SetAllowed(allowed); }
};

}  // namespace Platform::gfx
