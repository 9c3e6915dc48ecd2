#include "Subsystems/protocol/Ivra_RDPConnectionHooks.h"

#include "Subsystems/utility/Ivra_MonitorUtil.h"
#include "Subsystems/utility/Ivra_Time.h"

#include <atomic>
#include <memory>
#include <mutex>

namespace Ivra::Protocol::RDS {

namespace {
std::mutex g_hooksMutex;
// Replaced as a whole, so a reader copies one pointer and never holds the lock while it calls.
std::shared_ptr<const Ivra_RDPConnectionHooks> g_hooks = std::make_shared<Ivra_RDPConnectionHooks>();
std::atomic<bool> g_mirroringEnabled{true};
std::atomic<bool> g_clipboardDisabledByPolicy{false};

std::shared_ptr<const Ivra_RDPConnectionHooks> Current() {
    std::lock_guard<std::mutex> lock(g_hooksMutex);
    return g_hooks;
}
}  // namespace

void SetRDPConnectionHooks(Ivra_RDPConnectionHooks hooks) {
    auto next = std::make_shared<const Ivra_RDPConnectionHooks>(std::move(hooks));
    std::lock_guard<std::mutex> lock(g_hooksMutex);
    g_hooks = std::move(next);
}

Ivra_RDPConnectionHooks GetRDPConnectionHooks() { return *Current(); }

int RdpActiveMonitorCount() {
    const auto h = Current();
    return h->getActiveMonitorCount ? h->getActiveMonitorCount() : 0;
}

bool RdpDisplayConfigInfo(uint32_t monitorIndex, IvraRDSDisplayScale& scale) {
    const auto h = Current();
    return h->getDisplayConfigInfo ? h->getDisplayConfigInfo(monitorIndex, scale) : false;
}

int RdpDisplayOrientation(const std::wstring& deviceName) {
    const auto h = Current();
    return h->getDisplayOrientation ? h->getDisplayOrientation(deviceName) : 0;
}

std::vector<IvraRDSMonitorRect> RdpMonitorRects() {
    const auto h = Current();
    return h->getMonitorRects ? h->getMonitorRects() : std::vector<IvraRDSMonitorRect>{};
}

int64_t RdpWallClockMs() {
    const auto h = Current();
    return h->wallClockMs ? h->wallClockMs() : GetSystemTimeMs();
}

bool RdpSetDisplayDpiScaling(uint32_t scale, uint32_t targetId) {
    const auto h = Current();
    if (h->setDisplayDpiScaling) return h->setDisplayDpiScaling(scale, targetId);
    return Ivra::Utility::Ivra_MonitorUtil::SetIvraDisplayDpiScaling(scale, int32_t(targetId));
}

int64_t RdpMonotonicClockMs() {
    const auto h = Current();
    return h->monotonicClockMs ? h->monotonicClockMs() : GetMonotonicTimeMs();
}

void SetVirtualDisplayMirroringEnabled(bool on) { g_mirroringEnabled = on; }
bool IsVirtualDisplayMirroringEnabled() { return g_mirroringEnabled.load(); }

void SetClipboardSyncDisabledByPolicy(bool disabled) { g_clipboardDisabledByPolicy = disabled; }
bool IsClipboardSyncDisabledByPolicy() { return g_clipboardDisabledByPolicy.load(); }

}  // namespace Ivra::Protocol::RDS
