#include "Subsystems/utility/Ivra_MonitorUtil.h"

#include "Platform/display/display.h"
#include "Subsystems/utility/Ivra_Log.h"
#include "Subsystems/utility/Ivra_Text.h"

#include <algorithm>
#include <climits>
#include <cstdlib>

namespace Ivra::Utility {
namespace {

const Ivra::Logger::UnitLog s_log{L"Ivra_MonitorUtil"};
namespace pd = Platform::display;

void Trace(const wchar_t* function, int line, const std::wstring& text) {
    debug_print(function, line, L"%ls", text.c_str());
}

int StepIndexOf(uint32_t percent) {
    for (int i = 0; i < kDpiScalingStepCount; ++i) {
        if (kDpiScalingSteps[i] == percent) return i;
    }
    return -1;
}

struct Rect {
    int64_t left, top, right, bottom;
};
Rect RectOf(const DisplayDeviceInfo& d) {
    return Rect{d.positionX, d.positionY, static_cast<int64_t>(d.positionX) + d.width,
                static_cast<int64_t>(d.positionY) + d.height};
}

int32_t ClampToInt32(int64_t v) {
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(v);
}

}  // namespace

namespace Ivra_MonitorUtil {

std::vector<DisplayDeviceInfo> EnumerateDisplayDevices() {
    std::vector<DisplayDeviceInfo> devices;
    pd::DeviceRecord record;
    for (uint32_t index = 0; pd::GetDevice(index, record); ++index) {
        DisplayDeviceInfo info;
        info.deviceName = record.name;
        info.description = record.description;
        info.deviceId = record.deviceId;
        info.registryKey = record.key;
        info.stateFlags = record.stateFlags;
        info.attached = (record.stateFlags & pd::kAttachedToDesktop) != 0;
        info.primary = (record.stateFlags & pd::kPrimaryDevice) != 0;
        if (info.attached) {
            pd::Mode mode;
            if (pd::GetCurrentMode(record.name, mode)) {
                info.bitsPerPixel = mode.bitsPerPixel;
                info.width = mode.width;
                info.height = mode.height;
                info.refreshRate = mode.refreshHz;
                info.positionX = mode.x;
                info.positionY = mode.y;
            } else {
                const std::wstring line =
                    FormatWideString(L"Failed EnumDisplaySettings call for device = [%ls]", record.name.c_str());
                s_log.Normal(L"%ls", line.c_str());
                Trace(L"Ivra::Utility::Ivra_MonitorUtil::EnumerateDisplayDevices", __LINE__, line);
            }
        }
        for (const pd::MonitorRecord& m : record.monitors) {
            DisplayMonitorInfo mon;
            mon.name = m.name;
            mon.description = m.description;
            mon.deviceId = m.deviceId;
            mon.registryKey = m.key;
            mon.stateFlags = m.stateFlags;
            mon.attached = (m.stateFlags & pd::kAttachedToDesktop) != 0;
            info.monitors.push_back(std::move(mon));
        }
        devices.push_back(std::move(info));
    }
    return devices;
}

std::wstring DescribeDisplayDevice(const DisplayDeviceInfo& device) {
    struct FlagName {
        uint32_t bit;
        const wchar_t* name;
    };
    static const FlagName kFlags[] = {
        {0x1, L"DISPLAY_DEVICE_ACTIVE"},           {0x2, L"DISPLAY_DEVICE_MULTI_DRIVER"},
        {0x8, L"DISPLAY_DEVICE_MIRRORING_DRIVER"}, {0x8000000, L"DISPLAY_DEVICE_MODESPRUNED"},
        {0x4, L"DISPLAY_DEVICE_PRIMARY_DEVICE"},   {0x20, L"DISPLAY_DEVICE_REMOVABLE"},
        {0x10, L"DISPLAY_DEVICE_VGA_COMPATIBLE"},
    };
    std::wstring flags;
    for (const FlagName& f : kFlags) {
        if (device.stateFlags & f.bit) {
            if (!flags.empty()) flags += L" | ";
            flags += f.name;
        }
    }
    // The colour depth is printed in bits per pixel.
    return FormatWideString(
        L"Name = [%ls] Adapter Description = [%ls] ID = [%ls] Adapter Flags = (0x%04X) [%ls] Monitor: %d x %d @%d Hz "
        L"%d-bit color Position = (%d, %d)",
        device.deviceName.c_str(), device.description.c_str(), device.deviceId.c_str(), device.stateFlags,
        flags.c_str(), static_cast<int>(device.width), static_cast<int>(device.height),
        static_cast<int>(device.refreshRate), static_cast<int>(device.bitsPerPixel), device.positionX,
        device.positionY);
}

bool GetIvraDisplayDeviceConfigInfo(IvraDisplayConfigInfo& info, int32_t monitorIndex) {
    s_log.Normal(L"Attempting to fetch the Ivra Display config info");
    std::vector<pd::Path> paths;
    if (pd::QueryActivePaths(paths) != pd::kSuccess) {
        s_log.Normal(L"QueryDisplayConfig() failed!");
        return false;
    }
    for (const pd::Path& path : paths) {
        pd::TargetName target;
        if (pd::GetTargetName(path.targetAdapter, path.targetId, target) != pd::kSuccess) {
            s_log.Normal(L"DisplayConfigGetDeviceInfo() failed!");
            return false;
        }
        if (target.friendlyName != pd::kVirtualTargetName || monitorIndex < 0 ||
            target.connectorInstance != static_cast<uint32_t>(monitorIndex)) {
            continue;
        }
        pd::DpiSteps steps;
        if (pd::GetDpiSteps(path.sourceAdapter, path.sourceId, steps) != pd::kSuccess) {
            s_log.Normal(L"DisplayConfigGetDeviceInfo() failed!");
            s_log.Normal(L"GetDPIScalingInfo() failed!");
            continue;
        }
        int32_t current = steps.current;
        if (current < steps.minimum) current = steps.minimum;
        if (current > steps.maximum) current = steps.maximum;
        const int64_t recommended = std::llabs(static_cast<long long>(steps.minimum));
        const int64_t maximumIndex = static_cast<int64_t>(steps.maximum) + recommended;
        const int64_t currentIndex = static_cast<int64_t>(current) + recommended;
        if (steps.minimum <= 0 && maximumIndex + 1 <= kDpiScalingStepCount && maximumIndex >= 0 &&
            currentIndex >= 0) {
            info.maximumDpiScaling = kDpiScalingSteps[maximumIndex];
            info.currentDpiScaling = kDpiScalingSteps[currentIndex];
            info.recommendedDpiScaling = kDpiScalingSteps[recommended];
            info.adapterId = path.sourceAdapter;
            info.sourceId = path.sourceId;
            info.friendlyName = target.friendlyName;
            s_log.Detailed(L"GetIvraDisplayDeviceConfigInfo() success!");
            return true;
        }
        s_log.Normal(L"GetDPIScalingInfo() failed!");
    }
    s_log.Normal(L"GetIvraDisplayDeviceConfigInfo() failed!");
    return false;
}

bool SetIvraDisplayDpiScaling(uint32_t dpiScaling, int32_t monitorIndex) {
    s_log.Normal(L"Attempting to set the Ivra Display Dpi Scaling to %u for monitor index %u", dpiScaling,
                 static_cast<uint32_t>(monitorIndex));
    IvraDisplayConfigInfo info;
    if (!GetIvraDisplayDeviceConfigInfo(info, monitorIndex)) {
        s_log.Normal(L"SetIvraDisplayDpiScaling() failed!");
        return false;
    }
    if (dpiScaling == info.currentDpiScaling) {
        s_log.Normal(L"SetIvraDisplayDpiScaling() not needed, dpi already at correct value");
        return true;
    }
    uint32_t clamped = dpiScaling;
    if (clamped < info.minimumDpiScaling) clamped = info.minimumDpiScaling;
    if (clamped > info.maximumDpiScaling) clamped = info.maximumDpiScaling;
    const int index = StepIndexOf(clamped);
    const int recommended = StepIndexOf(info.recommendedDpiScaling);
    if (index < 0 || recommended < 0) {
        s_log.Normal(L"SetIvraDisplayDpiScaling() failed! Invalid dpi provided");
        return false;
    }
    if (pd::SetDpiStep(info.adapterId, info.sourceId, index - recommended) == pd::kSuccess) {
        s_log.Normal(L"SetIvraDisplayDpiScaling() success!");
        return true;
    }
    s_log.Normal(L"SetIvraDisplayDpiScaling() failed!");
    return false;
}

bool FindIvraDisplayDevice(DisplayDeviceInfo& device) {
    for (const DisplayDeviceInfo& d : EnumerateDisplayDevices()) {
        if (d.description == pd::kVirtualTargetName) {
            device = d;
            return true;
        }
    }
    return false;
}

bool SetIvraDisplayMonitorFrequency(uint32_t refreshRate) {
    s_log.Normal(L"Attempting to set the Ivra Monitor Frequency to %u hz", refreshRate);
    DisplayDeviceInfo device;
    if (!FindIvraDisplayDevice(device)) {
        const std::wstring line = L"Error setting frequency: Unable to find the Ivra Display Monitor";
        s_log.Normal(L"%ls", line.c_str());
        Trace(L"Ivra::Utility::Ivra_MonitorUtil::SetIvraDisplayMonitorFrequency", __LINE__, line);
        return false;
    }
    if (device.refreshRate == refreshRate) {
        s_log.Normal(L"Ignoring Frequency Change Request because the Ivra Monitor is already in the desired display "
                     L"refresh frequency");
        return false;
    }
    const int result = pd::ChangeRefreshRate(device.deviceName, refreshRate);
    if (result != pd::kChangeSuccessful) {
        const std::wstring line = FormatWideString(
            L"Error setting frequency! ChangeDisplaySettingsEx returned error code %d (0x%08X)", result,
            static_cast<unsigned>(result));
        s_log.Normal(L"%ls", line.c_str());
        Trace(L"Ivra::Utility::Ivra_MonitorUtil::SetIvraDisplayMonitorFrequency", __LINE__, line);
        return false;
    }
    s_log.Normal(L"Successfully changed Ivra Monitor Frequency.");
    return true;
}

bool FindClosestMonitorToIvraDisplay(DisplayDeviceInfo& nearest, DisplayDeviceInfo& ivraDisplay, int& relationship,
                                     int32_t monitorIndex) {
    IvraDisplayConfigInfo info;
    if (!GetIvraDisplayDeviceConfigInfo(info, monitorIndex)) {
        s_log.Normal(L"Unable to get the Ivra Display Virtual Monitor Position Data.");
        return false;
    }
    const std::vector<DisplayDeviceInfo> devices = EnumerateDisplayDevices();
    std::wstring gdiName;
    if (pd::GetSourceName(info.adapterId, info.sourceId, gdiName) != pd::kSuccess) {
        s_log.Normal(L"DisplayConfigGetDeviceInfo() failed!");
        return false;
    }
    for (const DisplayDeviceInfo& d : devices) {
        if (d.deviceName == gdiName) {
            ivraDisplay = d;
            break;
        }
    }
    const Rect v = RectOf(ivraDisplay);

    struct Candidate {
        int64_t distance = INT32_MAX;
        int64_t total = INT32_MAX;
        const DisplayDeviceInfo* device = nullptr;
    };
    Candidate left, right, above, below;
    for (const DisplayDeviceInfo& d : devices) {
        if (!d.attached || d.deviceName == gdiName) continue;
        const Rect r = RectOf(d);
        const int64_t leftDistance = std::llabs(v.left - r.right);
        const int64_t rightDistance = std::llabs(v.right - r.left);
        const int64_t belowDistance = std::llabs(v.bottom - r.top);
        const int64_t aboveDistance = std::llabs(v.top - r.bottom);
        const int64_t total = leftDistance + rightDistance + belowDistance + aboveDistance;
        const auto consider = [&](Candidate& c, int64_t distance) {
            if (distance < c.distance || (distance == c.distance && total < c.total)) {
                c.distance = distance;
                c.total = total;
                c.device = &d;
            }
        };
        consider(left, leftDistance);
        consider(right, rightDistance);
        consider(above, aboveDistance);
        consider(below, belowDistance);
    }
    // Without any other attached monitor there is nothing to relate the virtual monitor to.
    if (!left.device) return false;
    const Candidate* result = &left;
    int code = kMonitorToTheLeft;
    if (right.distance < result->distance) {
        result = &right;
        code = kMonitorToTheRight;
    }
    if (above.distance < result->distance) {
        result = &above;
        code = kMonitorAbove;
    }
    if (below.distance < result->distance) {
        result = &below;
        code = kMonitorBelow;
    }
    nearest = *result->device;
    relationship = code;
    return true;
}

bool GetSharedEdge(const DisplayDeviceInfo& a, const DisplayDeviceInfo& b, int32_t& x1, int32_t& y1, int32_t& x2,
                   int32_t& y2) {
    const Rect ra = RectOf(a);
    const Rect rb = RectOf(b);
    if (ra.right == rb.left || ra.left == rb.right) {
        if (ra.bottom < rb.top || ra.top > rb.bottom) return false;
    } else if (ra.bottom == rb.top || ra.top == rb.bottom) {
        if (ra.right < rb.left || ra.left > rb.right) return false;
    } else {
        return false;
    }
    x1 = ClampToInt32(std::max(ra.left, rb.left));
    y1 = ClampToInt32(std::max(ra.top, rb.top));
    x2 = ClampToInt32(std::min(ra.right, rb.right));
    y2 = ClampToInt32(std::min(ra.bottom, rb.bottom));
    return true;
}

int GetDisplayOrientation(const std::wstring& deviceName, bool* success) {
    pd::Mode mode;
    const bool ok = pd::GetCurrentMode(deviceName, mode);
    if (success) *success = ok;
    return ok ? mode.orientation : 0;
}

bool GetMaximumResolution(uint32_t& width, uint32_t& height) {
    uint64_t bestArea = 0;
    bool any = false;
    pd::Mode mode;
    for (uint32_t n = 0; pd::GetMode(L"", n, mode); ++n) {
        const uint64_t area = static_cast<uint64_t>(mode.width) * mode.height;
        if (!any || area > bestArea) {
            bestArea = area;
            width = mode.width;
            height = mode.height;
        }
        any = true;
    }
    return any && bestArea > 0;
}

// Inactive displays between active ones are skipped; the walk ends only where the device list ends.
void GetMonitorRects(std::vector<MonitorRect>& rects) {
    rects.clear();
    pd::DeviceRecord record;
    for (uint32_t index = 0; pd::GetDevice(index, record); ++index) {
        pd::Mode mode;
        if (!pd::GetCurrentMode(record.name, mode)) continue;
        rects.push_back(MonitorRect{static_cast<int32_t>(index), mode.x, mode.y,
                                    ClampToInt32(static_cast<int64_t>(mode.x) + mode.width),
                                    ClampToInt32(static_cast<int64_t>(mode.y) + mode.height)});
    }
}

void GetVirtualScreenBounds(ScreenRect& bounds) {
    bounds = ScreenRect{};
    std::vector<MonitorRect> rects;
    GetMonitorRects(rects);
    for (const MonitorRect& r : rects) {
        bounds.left = std::min(bounds.left, r.left);
        bounds.top = std::min(bounds.top, r.top);
        bounds.right = std::max(bounds.right, r.right);
        bounds.bottom = std::max(bounds.bottom, r.bottom);
    }
}

}  // namespace Ivra_MonitorUtil
}  // namespace Ivra::Utility
