// One virtual monitor: its framework monitor, the render device, the frame processor of the current swap
// chain, the hardware cursor with the event it shares with the main program, and the per-monitor requests.
#pragma once

#include "IvraDisplayDriver/SwapChainProcessor.h"

#include <array>
#include <memory>
#include <mutex>

namespace IvraDisplay {

class IddAdapter;

// The monitors' EDID (128 bytes, the same for every monitor).
extern const std::array<uint8_t, 128> kIvraEdid;

// Signal information of a W x H mode at R Hz; divider 0 for monitor modes, 1 for target modes.
Platform::wdf::VideoSignalInfo SignalInfo(uint32_t width, uint32_t height, uint32_t refreshHz, uint32_t divider);
inline constexpr uint32_t kModeCount = 3;
inline constexpr uint32_t kModeRates[kModeCount] = {60, 120, 30};

class IddMonitor {
public:
    // Creation: a new framework monitor with the EDID and connector index = id, then the cursor event of
    // the id. Null when the framework refuses. The monitor's modes stay width x height for its life; its
    // frame processors wait for frames as long as the adapter's waits say.
    static std::shared_ptr<IddMonitor> Create(IddAdapter* adapter, uint32_t id, bool hardwareCursor, uint32_t width,
                                              uint32_t height);
    virtual ~IddMonitor();
    IddMonitor(const IddMonitor&) = delete;
    IddMonitor& operator=(const IddMonitor&) = delete;

    void AssignSwapChain(int32_t framePath, Platform::wdf::IddCxSwapChainPtr swapChain,
                         const Platform::sync::Event* newFrameEvent, Luid renderLuid);
    void UnassignSwapChain();

    NTSTATUS GetFrameStatus(IddRequest& request);
    NTSTATUS GetFrameData(IddRequest& request);
    NTSTATUS SetFrameOption(IddRequest& request);
    NTSTATUS GetSharedSurface(IddRequest& request);
    NTSTATUS ReleaseFrameResources(IddRequest& request);
    NTSTATUS QueryCursor(IddRequest& request);
    NTSTATUS GetMonitorTarget(IddRequest& request);

    // The monitor leaves the system (IddCxMonitorDeparture) and its handle is cleared.
    void Depart();

    uint32_t Id() const { return m_id; }
    uint32_t Width() const { return m_width; }
    uint32_t Height() const { return m_height; }
    bool HasHardwareCursor() const { return m_hardwareCursor; }
    bool HasProcessor();
    const Platform::wdf::IddCxMonitorPtr& Handle() const { return m_monitor; }
    void SetOsAdapterLuid(Luid luid) { m_osLuid = luid; }

private:
    friend struct IddMonitorTestAccess;
    // Makes the next render device fail its initialisation (tests/idd_monitor_test_access.h).
    static void FailNextRenderDevice();

    IddMonitor(uint32_t id, bool hardwareCursor, uint32_t width, uint32_t height, FrameStatusWaits waits);

    Platform::wdf::IddCxMonitorPtr m_monitor;
    std::mutex m_lock;  // processor and render device
    std::unique_ptr<SwapChainProcessor> m_processor;
    std::unique_ptr<RenderDevice> m_renderDevice;
    bool m_hardwareCursor;
    std::shared_ptr<Platform::sync::Event> m_cursorEvent;
    std::mutex m_cursorLock;  // the cursor query state
    uint32_t m_lastShapeId = 0xFFFFFFFFu;
    uint32_t m_id;
    uint32_t m_width, m_height;
    const FrameStatusWaits m_waits;
    Luid m_osLuid;
};

}  // namespace IvraDisplay
