// What the stream connection needs of the display layer and the clock, as a few replaceable calls.
//
// The program installs the real functions at start (display configuration, orientation, monitor list);
// tests install fakes and a clock of their own. A hook that is not set gives the answer noted beside it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace Ivra::Protocol::RDS {

// One monitor of the desktop: its device index and its rectangle.
struct IvraRDSMonitorRect {
    int32_t index = 0;
    int32_t left = 0, top = 0, right = 0, bottom = 0;
};

// Scale range of a display, in percent.
struct IvraRDSDisplayScale {
    int32_t minimum = 100, maximum = 100, current = 100, recommended = 100;
};

struct Ivra_RDPConnectionHooks {
    // Number of active monitors. Unset: 0.
    std::function<int()> getActiveMonitorCount;
    // The scale range of the display of a monitor index; the minimum comes preset. Unset: fails.
    std::function<bool(uint32_t monitorIndex, IvraRDSDisplayScale& scale)> getDisplayConfigInfo;
    // Orientation (0 landscape, 1 portrait, 2 and 3 flipped) of a display by device name. Unset: 0.
    std::function<int(const std::wstring& deviceName)> getDisplayOrientation;
    // Every monitor in the desktop's order. Unset: none.
    std::function<std::vector<IvraRDSMonitorRect>()> getMonitorRects;
    // Wall clock (ms since 1970) and monotonic clock (ms). Unset: the system clocks.
    std::function<int64_t()> wallClockMs;
    std::function<int64_t()> monotonicClockMs;
    // Sets the DPI scaling (percent) of the display with a target id. Unset: SetIvraDisplayDpiScaling.
    std::function<bool(uint32_t scale, uint32_t targetId)> setDisplayDpiScaling;
};

void SetRDPConnectionHooks(Ivra_RDPConnectionHooks hooks);
Ivra_RDPConnectionHooks GetRDPConnectionHooks();

int RdpActiveMonitorCount();
bool RdpDisplayConfigInfo(uint32_t monitorIndex, IvraRDSDisplayScale& scale);
int RdpDisplayOrientation(const std::wstring& deviceName);
std::vector<IvraRDSMonitorRect> RdpMonitorRects();
int64_t RdpWallClockMs();
int64_t RdpMonotonicClockMs();
bool RdpSetDisplayDpiScaling(uint32_t scale, uint32_t targetId);

// The session manager's switch that keeps virtual-display mirroring out of the host's feature list.
void SetVirtualDisplayMirroringEnabled(bool on);
bool IsVirtualDisplayMirroringEnabled();

// The machine policy's switch that turns clipboard sharing off on both roles, whatever the user chose.
void SetClipboardSyncDisabledByPolicy(bool disabled);
bool IsClipboardSyncDisabledByPolicy();

}  // namespace Ivra::Protocol::RDS
