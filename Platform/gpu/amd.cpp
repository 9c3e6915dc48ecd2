#include "Platform/gpu/amd.h"

#include "Platform/gfx/profile.h"

namespace Platform::gpu::ags {

int32_t Initialize(uint32_t version, GPUInfo* info) {
    if (!info || version == 0) return AGS_FAILURE;
    const gfx::MachineProfile profile = gfx::LoadMachineProfile();
    bool amdAdapter = false;
    for (const gfx::AdapterDesc& a : profile.adapters) amdAdapter = amdAdapter || a.VendorId == 0x1002;
    const auto software = profile.drivers.find("amd_radeon_software");
    const auto driver = profile.drivers.find("amd_driver");
    if (!amdAdapter || (software == profile.drivers.end() && driver == profile.drivers.end())) {
        return AGS_NO_AMD_DRIVER_INSTALLED;
    }
    info->radeonSoftwareVersion = software != profile.drivers.end() ? software->second : std::string();
    info->driverVersion = driver != profile.drivers.end() ? driver->second : std::string();
    return AGS_SUCCESS;
}

}  // namespace Platform::gpu::ags
