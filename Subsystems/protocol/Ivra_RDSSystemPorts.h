// The machine's own answers to the stream protocol's ports: the display configuration of the X screen
// (monitors, the virtual display's scaling steps, orientations, modes), the system clocks, the process
// identity and the protected-data store. The program and the demo programs build one of each and hand them
// to every connection.
#pragma once

#include <atomic>

#include "Subsystems/protocol/Ivra_RDSPorts.h"

namespace Ivra::Protocol::RDS {

class Ivra_RDPSystemDisplay : public Ivra_RDPDisplayPort {
public:
    int ActiveMonitorCount() override;
    bool DisplayConfigInfo(uint32_t monitorIndex, IvraRDSDisplayScale& scale) override;
    int DisplayOrientation(const std::wstring& deviceName) override;
    std::vector<IvraRDSMonitorRect> MonitorRects() override;
    int64_t WallClockMs() override;
    int64_t MonotonicClockMs() override;
    bool SetDisplayDpiScaling(uint32_t scale, uint32_t targetId) override;
};

class Ivra_RDSSystemPlatform : public Ivra_RDSPlatformPort {
public:
    bool IsUserSystem() override;
    bool UnprotectString(const std::string& protectedBase64, std::string& plain) override;
    // The primary monitor's current mode (the first attached monitor when none is primary).
    void GetScreenSize(int& width, int& height) override;
    bool GetMaximumResolution(int& width, int& height) override;
    bool VirtualDisplayMirroringEnabled() override { return m_mirroring.load(); }
    void SetVirtualDisplayMirroringEnabled(bool enabled) override { m_mirroring = enabled; }

private:
    std::atomic<bool> m_mirroring{true};
};

// Both, for an owner that builds connections.
struct Ivra_RDSSystemPorts {
    Ivra_RDPSystemDisplay display;
    Ivra_RDSSystemPlatform platform;
    Ivra_RDSConnectionPorts Ports() { return {&display, &platform}; }
};

}  // namespace Ivra::Protocol::RDS
