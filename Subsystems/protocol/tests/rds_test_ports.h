// The stream protocol's ports as the tests give them: a display and clock, and a platform, whose answers
// are fields the test sets. Unless a test says otherwise they answer what a machine without a desktop
// would: no monitor, no display information, landscape, no screen, the system clocks, not SYSTEM, and
// the real protected-data store. The DPI scaling requests are recorded.
#pragma once

#include "Subsystems/protocol/Ivra_RDSPorts.h"
#include "Subsystems/utility/Ivra_ProtectedData.h"
#include "Subsystems/utility/Ivra_Time.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace rds_test {

using Ivra::Protocol::RDS::IvraRDSDisplayScale;
using Ivra::Protocol::RDS::IvraRDSMonitorRect;

class FakeDisplay : public Ivra::Protocol::RDS::Ivra_RDPDisplayPort {
public:
    std::atomic<int> monitorCount{0};
    // Unset: no information.
    std::function<bool(uint32_t, IvraRDSDisplayScale&)> displayConfig;
    // Unset: landscape.
    std::function<int(const std::wstring&)> orientation;
    std::vector<IvraRDSMonitorRect> rects;
    // Unset: the system clocks.
    std::function<int64_t()> wallClock, monotonicClock;
    bool dpiResult = true;

    int ActiveMonitorCount() override { return monitorCount; }
    bool DisplayConfigInfo(uint32_t monitorIndex, IvraRDSDisplayScale& scale) override {
        return displayConfig ? displayConfig(monitorIndex, scale) : false;
    }
    int DisplayOrientation(const std::wstring& deviceName) override {
        return orientation ? orientation(deviceName) : 0;
    }
    std::vector<IvraRDSMonitorRect> MonitorRects() override { return rects; }
    int64_t WallClockMs() override { return wallClock ? wallClock() : GetSystemTimeMs(); }
    int64_t MonotonicClockMs() override { return monotonicClock ? monotonicClock() : GetMonotonicTimeMs(); }
    bool SetDisplayDpiScaling(uint32_t scale, uint32_t targetId) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_dpiCalls.emplace_back(scale, targetId);
        return dpiResult;
    }
    // (scale, target id) of every DPI scaling request, in order.
    std::vector<std::pair<uint32_t, uint32_t>> DpiCalls() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_dpiCalls;
    }

private:
    std::mutex m_mutex;
    std::vector<std::pair<uint32_t, uint32_t>> m_dpiCalls;
};

class FakePlatform : public Ivra::Protocol::RDS::Ivra_RDSPlatformPort {
public:
    std::atomic<bool> userSystem{false};
    // Unset: the real protected-data store.
    std::function<bool(const std::string&, std::string&)> unprotect;
    int screenWidth = 0, screenHeight = 0;
    // The largest mode; 0 x 0: none.
    int maximumWidth = 0, maximumHeight = 0;

    std::atomic<bool> mirroring{true};
    bool VirtualDisplayMirroringEnabled() override { return mirroring; }
    void SetVirtualDisplayMirroringEnabled(bool enabled) override { mirroring = enabled; }
    bool IsUserSystem() override { return userSystem; }
    bool UnprotectString(const std::string& protectedBase64, std::string& plain) override {
        return unprotect ? unprotect(protectedBase64, plain) : ::UnprotectString(protectedBase64, plain);
    }
    void GetScreenSize(int& width, int& height) override {
        width = screenWidth;
        height = screenHeight;
    }
    bool GetMaximumResolution(int& width, int& height) override {
        if (maximumWidth <= 0 || maximumHeight <= 0) return false;
        width = maximumWidth;
        height = maximumHeight;
        return true;
    }
};

// The protected-data stand-in of the tests: "sealed:" + text.
inline bool UnsealTestText(const std::string& in, std::string& out) {
    if (in.rfind("sealed:", 0) != 0) return false;
    out = in.substr(7);
    return true;
}

// One display and one platform, as a connection takes them.
struct FakePorts {
    FakeDisplay display;
    FakePlatform platform;
    Ivra::Protocol::RDS::Ivra_RDSConnectionPorts Ports() { return {&display, &platform}; }
};

// The ports of a test whose connections need no answer of their own: one pair for the whole program.
inline FakePorts& SharedPorts() {
    static FakePorts ports;
    return ports;
}

}  // namespace rds_test
