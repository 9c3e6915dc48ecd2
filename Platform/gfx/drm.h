// The machine's graphics devices as Linux shows them: each DRM render node (/sys/class/drm/renderD*) with
// the PCI identity of the device it belongs to. Capture, Media Foundation's hardware transforms and the
// vendor encoders all name a device by the one adapter id made here from its PCI address, so a transform
// found on a render node is the transform of the adapter the capture runs on.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Platform/gfx/gfx.h"

namespace Platform::gfx {

struct DrmDevice {
    std::string renderNode;  // /dev/dri/renderD128
    uint32_t minor = 0;      // 128
    std::string pciAddress;  // 0000:01:00.0; empty for a device that is not on PCI
    uint32_t vendorId = 0, deviceId = 0, subsysId = 0, revision = 0;
    bool bootVga = false;    // the device the firmware showed the console on
    uint64_t videoMemory = 0;
    AdapterDesc adapter;     // as the adapter list shows it
};

// Where the enumeration looks: the real folders, or a tree a test made.
struct DrmRoots {
    std::string sys = "/sys";
    std::string dev = "/dev";
    std::string proc = "/proc";
    std::vector<std::string> pciIds = {"/usr/share/misc/pci.ids", "/usr/share/hwdata/pci.ids"};
};

// Every render node, the boot display device first, then by node number. Nothing when the machine has
// none (no GPU, or a container without /sys/class/drm).
std::vector<DrmDevice> EnumerateDrmDevices(const DrmRoots& roots = DrmRoots());

// The adapter id of a device: from its PCI address (domain, bus, device, function) when it has one, else
// from its node number. Never the software adapter's.
Luid AdapterLuidFor(const std::string& pciAddress, uint32_t minor);

}  // namespace Platform::gfx
