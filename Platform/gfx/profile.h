// The machine: its graphics adapters, encoder runtimes and display-driver versions.
//
// Without IVRA_MACHINE_PROFILE the machine is what it is: every DRM render node's device (drm.h), then one
// software adapter; the vendor runtimes are the system's libraries by their names (libnvidia-encode.so.1,
// libcuda.so.1, libamfrt64.so.1, found by the dynamic loader where they are installed); driver versions
// come from the kernel modules. IVRA_MACHINE_PROFILE names a small INI file that describes a machine
// instead (the tests' way to have one with vendor hardware). Sections and keys:
//
//   [adapter0] ... [adapterN]     one per adapter, in enumeration order (none: the software adapter alone)
//   description = NVIDIA GeForce RTX 3060
//   vendor = 0x10DE               device = 0x2504   subsys = 0   revision = 0   (decimal or 0x hex)
//   luid = 0x0:0x1234             high:low
//   pci = 0000:01:00.0            render_node = /dev/dri/renderD128
//   dedicated_video_memory = 12000000000   software = 0
//
//   [runtimes]                    libraries that can be loaded, by the name the code asks for
//   nvEncodeAPI64.dll = present   a simulated runtime
//   amfrt64.dll = lib:libamfrt64.so.1   a real library, loaded by its bare name (runtime.h) or by an
//                                       absolute path in a folder only root can write
//
//   [drivers]                     installed display-driver versions, as the vendor's tools print them
//   nvidia = 551.76               amd_radeon_software = 23.1.1   amd_driver = 22.40.00.24
//
//   [video]
//   processor = 1                 0: devices have no video processor
//   range = normal                inverted: the driver reads the nominal range the other way round
//
//   [factory]
//   fails = 1                     creating the factory fails
#pragma once

#include <map>
#include <string>
#include <vector>

#include "Platform/gfx/gfx.h"

namespace Platform::gfx {

struct MachineProfile {
    std::vector<AdapterDesc> adapters;
    std::map<std::string, std::string> runtimes;  // name as asked (lower case) -> "present" or "lib:<so name>"
    std::map<std::string, std::string> drivers;   // vendor key (lower case) -> version text
    bool videoProcessor = true;
    bool rangeInverted = false;
    bool factoryFails = false;
    bool described = false;  // from a profile file, not the machine itself
    std::string error;       // why the named file could not be used; the machine itself is used then
};

// The profile as it stands now (the file, or the machine's devices, are read on every call; they are small
// and read rarely).
MachineProfile LoadMachineProfile();
// Parses profile text; for tests and for LoadMachineProfile.
MachineProfile ParseMachineProfile(const std::string& text);
// The machine itself: its render nodes' devices and the software adapter, the system's vendor runtimes.
MachineProfile DefaultMachineProfile();
// The adapter that renders in software, present on every machine.
AdapterDesc SoftwareAdapter();

}  // namespace Platform::gfx
