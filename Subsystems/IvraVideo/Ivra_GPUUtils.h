// The graphics adapters of the machine and the summary of which vendors' GPUs are present.
#pragma once

#include <cstdint>
#include <vector>

#include "Platform/gfx/gfx.h"

struct PreferredGPUInfo {
    uint32_t adapterCount = 0;
    bool hybridIntelNvidia = false;  // more than one adapter, an Intel one and a usable NVIDIA one
    bool hybridAmdNvidia = false;    // more than one adapter, an AMD one and a usable NVIDIA one, not the Intel case
    bool intelPresent = false;       // vendor 0x8086
    bool nvidiaPresent = false;      // vendor 0x10DE, description without "MX"
    bool amdPresent = false;         // vendor 0x1002
    Platform::gfx::Luid intelLuid;   // of the last adapter of that vendor
    Platform::gfx::Luid nvidiaLuid;
    Platform::gfx::Luid amdLuid;
};

namespace Ivra_GPUUtils {

constexpr uint32_t kVendorNvidia = 0x10DE;
constexpr uint32_t kVendorIntel = 0x8086;
constexpr uint32_t kVendorAmd = 0x1002;

// One description per adapter in enumeration order; empty when the factory cannot be created.
std::vector<Platform::gfx::AdapterDesc> EnumerateAdapters();
// False only without a record to fill.
bool GetPreferredGPUInfo(PreferredGPUInfo* info);

}  // namespace Ivra_GPUUtils
