// The display adapter: its settings, its initialisation and the map of live monitors; the driver's
// process-wide state; the framework callbacks and the control dispatcher.
#pragma once

#include "IvraDisplayDriver/IddMonitor.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <sys/types.h>

namespace IvraDisplay {

class IddAdapter {
public:
    explicit IddAdapter(std::shared_ptr<Platform::wdf::IddCxDevice> device, FrameStatusWaits waits = {})
        : m_device(std::move(device)), m_waits(waits) {}
    virtual ~IddAdapter();

    NTSTATUS InitAdapter(uint32_t framePath);
    // arrival, when given, receives the status of the monitor's arrival (STATUS_SUCCESS when it exists).
    std::shared_ptr<IddMonitor> GetOrCreateMonitor(uint32_t id, NTSTATUS* arrival = nullptr);
    std::shared_ptr<IddMonitor> FindMonitor(uint32_t id);
    void UnplugMonitor(uint32_t id);
    void UnplugAllMonitors();

    bool HasIddCxAdapter() const { return m_adapter != nullptr; }
    const std::shared_ptr<Platform::wdf::IddCxAdapter>& IddCx() const { return m_adapter; }
    const Platform::wdf::AdapterCaps& Caps() const;
    size_t MonitorCount();
    // How long its monitors' frame-status requests wait for a frame.
    FrameStatusWaits Waits() const { return m_waits; }

    // Written by one request, read at initialisation or monitor creation, possibly on other threads.
    std::atomic<uint32_t> initPath{0};
    std::atomic<uint32_t> renderAdapterSwitch{0};
    std::atomic<uint32_t> hardwareCursorSwitch{0};
    std::atomic<uint32_t> reencodeFrameCount{0};
    std::atomic<uint32_t> maxMonitors{4};

private:
    std::shared_ptr<Platform::wdf::IddCxDevice> m_device;
    const FrameStatusWaits m_waits;
    std::shared_ptr<Platform::wdf::IddCxAdapter> m_adapter;
    std::mutex m_lock;            // the monitor map
    std::mutex m_createLock;      // one get-or-create at a time
    std::map<uint32_t, std::shared_ptr<IddMonitor>> m_monitors;
};

// The render adapter: the one with the most dedicated video memory (the first on a tie); zero without one.
Luid ChooseRenderAdapter();

// Process-wide state of the driver.
struct DriverState {
    IddAdapter* adapter = nullptr;
    bool adapterInitialised = false;
    int32_t framePath = 0;  // 0 CPU copy, 1 shared surface
    uint32_t width = 0, height = 0;
    // The size used by the mode callbacks while a monitor arrives.
    uint32_t arrivingWidth = 0, arrivingHeight = 0;
    uid_t sessionUid = 0;  // owner of the shared textures
};
DriverState& Driver();

// Device add: the framework config with the callbacks, the adapter object; the device interface is
// registered by the caller. Device clean-up deletes the adapter and every monitor. waits: how long the
// monitors' frame-status requests wait for a frame (the driver's own values unless a caller must not wait).
NTSTATUS IvraDisplayDeviceAdd(std::shared_ptr<Platform::wdf::IddCxDevice>* device, FrameStatusWaits waits = {});
void IvraDisplayDeviceCleanup();

// The control dispatcher: completes one request with a status and request.bytesWritten.
NTSTATUS IvraDisplayDeviceIoControl(IddRequest& request);

// The framework's mode callbacks (exposed for tests).
NTSTATUS ParseMonitorDescription(const Platform::wdf::MonitorInfo& description, uint32_t capacity,
                                 Platform::wdf::MonitorMode* modes, uint32_t* count, uint32_t* preferred);
NTSTATUS QueryTargetModes(uint32_t width, uint32_t height, uint32_t capacity, Platform::wdf::TargetMode* modes,
                          uint32_t* count);

}  // namespace IvraDisplay
