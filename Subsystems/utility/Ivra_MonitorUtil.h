// Stateless functions over the display configuration: the display devices with their monitors and current
// modes, the program's virtual monitor (its path, adapter, DPI scaling steps and refresh rate), the monitor
// nearest to it and the edge they share, orientations, the largest mode of the primary display and the
// rectangles of all displays.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Ivra::Utility {

struct DisplayMonitorInfo {
    std::wstring name;
    std::wstring description;
    std::wstring deviceId;
    std::wstring registryKey;
    uint32_t stateFlags = 0;
    bool attached = false;
};

struct DisplayDeviceInfo {
    std::wstring deviceName;
    std::wstring description;
    std::wstring deviceId;
    std::wstring registryKey;
    uint32_t stateFlags = 0;
    bool attached = false;
    bool primary = false;
    uint32_t bitsPerPixel = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t refreshRate = 0;
    int32_t positionX = 0;
    int32_t positionY = 0;
    std::vector<DisplayMonitorInfo> monitors;
};

struct IvraDisplayConfigInfo {
    std::wstring friendlyName;
    uint64_t adapterId = 0;
    uint32_t sourceId = 0;
    uint32_t minimumDpiScaling = 100;
    uint32_t maximumDpiScaling = 100;
    uint32_t currentDpiScaling = 100;
    uint32_t recommendedDpiScaling = 100;
};

struct MonitorRect {
    int32_t deviceIndex = 0;
    int32_t left = 0, top = 0, right = 0, bottom = 0;
};

struct ScreenRect {
    int32_t left = 0, top = 0, right = 0, bottom = 0;
};

// Where the nearest monitor lies, seen from the virtual monitor.
enum IvraMonitorRelationship : int {
    kMonitorToTheLeft = 1,
    kMonitorToTheRight = 2,
    kMonitorBelow = 3,
    kMonitorAbove = 4,
};

// The DPI scaling steps in percent; index 0 is 100 %.
inline constexpr uint32_t kDpiScalingSteps[] = {100, 125, 150, 175, 200, 225, 250, 300, 350, 400, 450, 500};
inline constexpr int kDpiScalingStepCount = 12;

namespace Ivra_MonitorUtil {

std::vector<DisplayDeviceInfo> EnumerateDisplayDevices();
std::wstring DescribeDisplayDevice(const DisplayDeviceInfo& device);
bool GetIvraDisplayDeviceConfigInfo(IvraDisplayConfigInfo& info, int32_t monitorIndex);
bool SetIvraDisplayDpiScaling(uint32_t dpiScaling, int32_t monitorIndex);
bool FindIvraDisplayDevice(DisplayDeviceInfo& device);
bool SetIvraDisplayMonitorFrequency(uint32_t refreshRate);
bool FindClosestMonitorToIvraDisplay(DisplayDeviceInfo& nearest, DisplayDeviceInfo& ivraDisplay, int& relationship,
                                     int32_t monitorIndex);
bool GetSharedEdge(const DisplayDeviceInfo& a, const DisplayDeviceInfo& b, int32_t& x1, int32_t& y1, int32_t& x2,
                   int32_t& y2);
int GetDisplayOrientation(const std::wstring& deviceName, bool* success);
bool GetMaximumResolution(uint32_t& width, uint32_t& height);
void GetMonitorRects(std::vector<MonitorRect>& rects);
void GetVirtualScreenBounds(ScreenRect& bounds);

}  // namespace Ivra_MonitorUtil
}  // namespace Ivra::Utility
