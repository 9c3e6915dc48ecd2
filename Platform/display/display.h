// Display configuration over XRandR 1.5 monitors of the X server, plus a small store for what X11 has no
// notion of: the program's virtual display targets (added by the display driver), their DPI scaling steps
// and refresh rates.
//
// Every RandR monitor of the screen is one display device, numbered in the server's order; a monitor of
// zero width or height is a device that is not attached to the desktop, and so is a RandR output that has
// no CRTC. Device names are "\\.\DISPLAY1", "\\.\DISPLAY2", ...; each device has one monitor child. A
// device whose RandR monitor is registered in the store as a virtual target describes itself as
// "Ivra Display". There is one adapter (the X screen) and one active path per attached device, whose
// source and target ids are the device index.
//
// Each call takes a fresh look at the server over its own connection, so the calls may run on any thread.
// In a GNOME Wayland session the devices are the compositor's logical monitors (DisplayConfig), each with
// its current mode only; a virtual target's monitor name is then the compositor's connector. Mode, refresh
// and attachment changes are X's only: there they fail.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Platform::display {

// Device state flags, numbered as the display-device records number them.
constexpr uint32_t kAttachedToDesktop = 0x1;
constexpr uint32_t kMultiDriver = 0x2;
constexpr uint32_t kPrimaryDevice = 0x4;
constexpr uint32_t kMirroringDriver = 0x8;
constexpr uint32_t kVgaCompatible = 0x10;
constexpr uint32_t kRemovable = 0x20;
constexpr uint32_t kModesPruned = 0x8000000;

// Status codes.
constexpr int kSuccess = 0;
constexpr int kErrorNotFound = 1168;
constexpr int kErrorInvalidParameter = 87;
constexpr int kErrorNoDisplay = 1801;    // no X server could be reached
// Results of a mode change.
constexpr int kChangeSuccessful = 0;
constexpr int kChangeFailed = -1;
constexpr int kChangeBadMode = -2;

// The one adapter id (the X screen).
constexpr uint64_t kAdapterId = 0x1;
// The name that virtual targets report, as device description and as target friendly name.
inline constexpr const wchar_t* kVirtualTargetName = L"Ivra Display";

struct Mode {
    uint32_t bitsPerPixel = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t refreshHz = 0;
    int32_t x = 0;
    int32_t y = 0;
    int orientation = 0;  // 0, 1, 2, 3 for 0°, 90°, 180°, 270°
};

struct MonitorRecord {
    std::wstring name, description, deviceId, key;
    uint32_t stateFlags = 0;
};

struct DeviceRecord {
    std::wstring name, description, deviceId, key;
    uint32_t stateFlags = 0;
    std::vector<MonitorRecord> monitors;
};

// The number of active RandR monitors (the number of X screens where RandR shows none); -1 without an X
// server.
int ActiveMonitorCount();
// The device at this index; false when there is none (or no X server).
bool GetDevice(uint32_t index, DeviceRecord& out);
// The current mode of the named device; false when there is no such device or it is not attached.
bool GetCurrentMode(const std::wstring& deviceName, Mode& out);
// The mode with this number in the device's mode list (empty name: the primary device); false past the end.
bool GetMode(const std::wstring& deviceName, uint32_t modeNumber, Mode& out);
// Changes the refresh rate of the named device; kChangeSuccessful, kChangeBadMode or kChangeFailed.
int ChangeRefreshRate(const std::wstring& deviceName, uint32_t refreshHz);
// Sets the primary real monitor's output to a mode of its own of this size (the current refresh rate where
// the output has it), growing the screen where the new size needs it; kChangeSuccessful, kChangeBadMode (no
// such mode, or no primary output) or kChangeFailed.
int SetPrimaryMode(uint32_t width, uint32_t height);

// Attaches the named device to the desktop when it is not: an output without a CRTC gets a free CRTC in
// its preferred mode, right of the desktop (the screen grows where needed). kChangeSuccessful (also when it
// was attached already), kChangeBadMode (no such device, no free CRTC or mode, or a monitor whose size is
// not known) or kChangeFailed.
int AttachDevice(const std::wstring& deviceName);

struct Path {
    uint64_t sourceAdapter = 0;
    uint32_t sourceId = 0;
    uint64_t targetAdapter = 0;
    uint32_t targetId = 0;
};
struct TargetName {
    std::wstring friendlyName;
    uint32_t connectorInstance = 0;
};
struct DpiSteps {
    int32_t minimum = 0;  // relative to the recommended step: 0 or negative
    int32_t current = 0;
    int32_t maximum = 0;
};

int QueryActivePaths(std::vector<Path>& out);
int GetTargetName(uint64_t adapter, uint32_t targetId, TargetName& out);
int GetSourceName(uint64_t adapter, uint32_t sourceId, std::wstring& deviceName);
int GetDpiSteps(uint64_t adapter, uint32_t sourceId, DpiSteps& out);
int SetDpiStep(uint64_t adapter, uint32_t sourceId, int32_t step);

// The store of virtual targets, kept under the runtime folder (display/targets).
struct VirtualTarget {
    std::string monitorName;         // the RandR monitor that shows the target
    uint32_t connectorInstance = 0;  // the monitor index under which the program knows it
    DpiSteps dpi;                    // steps relative to the recommended step
    uint32_t refreshHz = 60;
};
bool SetVirtualTarget(const VirtualTarget& target);
bool RemoveVirtualTarget(const std::string& monitorName);
std::vector<VirtualTarget> ListVirtualTargets();

}  // namespace Platform::display
