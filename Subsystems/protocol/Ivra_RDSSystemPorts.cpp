#include "Subsystems/protocol/Ivra_RDSSystemPorts.h"

#include "Platform/display/display.h"
#include "Subsystems/utility/Ivra_MonitorUtil.h"
#include "Subsystems/utility/Ivra_ProcessIdentity.h"
#include "Subsystems/utility/Ivra_ProtectedData.h"
#include "Subsystems/utility/Ivra_Time.h"

#include <climits>

namespace Ivra::Protocol::RDS {

namespace mu = Ivra::Utility::Ivra_MonitorUtil;

int Ivra_RDPSystemDisplay::ActiveMonitorCount() {
    // No X server counts as no monitor.
    const int count = Platform::display::ActiveMonitorCount();
    return count > 0 ? count : 0;
}

bool Ivra_RDPSystemDisplay::DisplayConfigInfo(uint32_t monitorIndex, IvraRDSDisplayScale& scale) {
    if (monitorIndex > uint32_t(INT32_MAX)) return false;
    Ivra::Utility::IvraDisplayConfigInfo info;
    info.minimumDpiScaling = uint32_t(scale.minimum);
    if (!mu::GetIvraDisplayDeviceConfigInfo(info, int32_t(monitorIndex))) return false;
    scale.minimum = int32_t(info.minimumDpiScaling);
    scale.maximum = int32_t(info.maximumDpiScaling);
    scale.current = int32_t(info.currentDpiScaling);
    scale.recommended = int32_t(info.recommendedDpiScaling);
    return true;
}

int Ivra_RDPSystemDisplay::DisplayOrientation(const std::wstring& deviceName) {
    return mu::GetDisplayOrientation(deviceName, nullptr);
}

std::vector<IvraRDSMonitorRect> Ivra_RDPSystemDisplay::MonitorRects() {
    std::vector<Ivra::Utility::MonitorRect> rects;
    mu::GetMonitorRects(rects);
    std::vector<IvraRDSMonitorRect> out;
    out.reserve(rects.size());
    for (const auto& r : rects) out.push_back(IvraRDSMonitorRect{r.deviceIndex, r.left, r.top, r.right, r.bottom});
    return out;
}

int64_t Ivra_RDPSystemDisplay::WallClockMs() { return GetSystemTimeMs(); }
int64_t Ivra_RDPSystemDisplay::MonotonicClockMs() { return GetMonotonicTimeMs(); }

bool Ivra_RDPSystemDisplay::SetDisplayDpiScaling(uint32_t scale, uint32_t targetId) {
    return mu::SetIvraDisplayDpiScaling(scale, int32_t(targetId));
}

bool Ivra_RDSSystemPlatform::IsUserSystem() { return Ivra::Utility::Ivra_Process::IsUserSystem(); }

bool Ivra_RDSSystemPlatform::UnprotectString(const std::string& protectedBase64, std::string& plain) {
    return ::UnprotectString(protectedBase64, plain);
}

void Ivra_RDSSystemPlatform::GetScreenSize(int& width, int& height) {
    width = 0;
    height = 0;
    bool found = false;
    for (const Ivra::Utility::DisplayDeviceInfo& device : mu::EnumerateDisplayDevices()) {
        if (!device.attached || device.width == 0 || device.height == 0) continue;
        if (found && !device.primary) continue;
        width = int(device.width);
        height = int(device.height);
        found = true;
        if (device.primary) return;
    }
}

bool Ivra_RDSSystemPlatform::GetMaximumResolution(int& width, int& height) {
    uint32_t w = 0, h = 0;
    if (!mu::GetMaximumResolution(w, h)) return false;
    width = int(w);
    height = int(h);
    return true;
}

}  // namespace Ivra::Protocol::RDS
