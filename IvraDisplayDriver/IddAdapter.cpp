#include "IvraDisplayDriver/IddAdapter.h"

#include <cstring>

namespace IvraDisplay {

namespace {

uint32_t U32(const uint8_t* p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

const Platform::wdf::EndPointVersion kEndPointVersion{24, 1, 0, 0, 0};

}  // namespace

DriverState& Driver() {
    static DriverState state;
    return state;
}

Luid ChooseRenderAdapter() {
    Luid best;
    Platform::gfx::FactoryPtr factory;
    if (Platform::gfx::Failed(Platform::gfx::CreateFactory(&factory))) return best;
    uint64_t bestMemory = 0;
    bool found = false;
    for (uint32_t i = 0;; ++i) {
        Platform::gfx::AdapterPtr adapter;
        if (factory->EnumAdapters1(i, &adapter) == Platform::gfx::DXGI_ERROR_NOT_FOUND || !adapter) break;
        Platform::gfx::AdapterDesc desc;
        if (Platform::gfx::Failed(adapter->GetDesc1(&desc))) continue;
        if (!found || desc.DedicatedVideoMemory > bestMemory) {
            found = true;
            bestMemory = desc.DedicatedVideoMemory;
            best = {desc.AdapterLuid.LowPart, desc.AdapterLuid.HighPart};
        }
    }
    return best;
}

IddAdapter::~IddAdapter() {
    std::map<uint32_t, std::shared_ptr<IddMonitor>> monitors;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        monitors.swap(m_monitors);
    }
    for (auto& [id, monitor] : monitors) monitor->Depart();
    monitors.clear();
}

const Platform::wdf::AdapterCaps& IddAdapter::Caps() const {
    static const Platform::wdf::AdapterCaps none;
    return m_adapter ? m_adapter->Caps() : none;
}

size_t IddAdapter::MonitorCount() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_monitors.size();
}

NTSTATUS IddAdapter::InitAdapter(uint32_t framePath) {
    initPath = framePath;
    Platform::wdf::AdapterCaps caps;
    caps.Size = 88;
    caps.Flags = 0;
    caps.MaxDisplayPipelineRate = 0;
    caps.MaxMonitorsSupported = maxMonitors;
    caps.EndPointDiagnostics.Size = 56;
    caps.EndPointDiagnostics.TransmissionType = 3;
    caps.EndPointDiagnostics.FriendlyName = L"Ivra Display";
    caps.EndPointDiagnostics.ModelName = L"Ivra Display";
    caps.EndPointDiagnostics.ManufacturerName = L"Ivra";
    caps.EndPointDiagnostics.HardwareVersion = &kEndPointVersion;
    caps.EndPointDiagnostics.FirmwareVersion = &kEndPointVersion;
    caps.EndPointDiagnostics.GammaSupport = 1;
    const uint32_t reencode = reencodeFrameCount.load();
    caps.StaticDesktopReencodeFrameCount = reencode ? reencode : (framePath == 0 ? 0u : 10u);
    std::shared_ptr<Platform::wdf::IddCxAdapter> adapter;
    const NTSTATUS status = Platform::wdf::IddCxAdapter::InitAsync(m_device, caps, &adapter);
    if (status != STATUS_SUCCESS) return status;
    m_adapter = adapter;
    m_adapter->context = this;
    return STATUS_SUCCESS;
}

std::shared_ptr<IddMonitor> IddAdapter::FindMonitor(uint32_t id) {
    std::lock_guard<std::mutex> lock(m_lock);
    auto it = m_monitors.find(id);
    return it == m_monitors.end() ? nullptr : it->second;
}

std::shared_ptr<IddMonitor> IddAdapter::GetOrCreateMonitor(uint32_t id, NTSTATUS* arrival) {
    NTSTATUS ignored = STATUS_SUCCESS;
    NTSTATUS& arrived = arrival ? *arrival : ignored;
    arrived = STATUS_DEVICE_NOT_READY;
    std::lock_guard<std::mutex> create(m_createLock);
    if (auto existing = FindMonitor(id)) {
        arrived = STATUS_SUCCESS;
        return existing;
    }
    if (!m_adapter) return nullptr;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_monitors.size() >= Caps().MaxMonitorsSupported) return nullptr;
    }
    DriverState& d = Driver();
    d.arrivingWidth = d.width;
    d.arrivingHeight = d.height;
    std::shared_ptr<IddMonitor> monitor = IddMonitor::Create(this, id, hardwareCursorSwitch != 0, d.width, d.height);
    if (!monitor) return nullptr;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_monitors[id] = monitor;
    }
    if (renderAdapterSwitch == 1 && initPath == 1) m_adapter->SetRenderAdapter(ChooseRenderAdapter());
    Luid osLuid;
    arrived = monitor->Handle()->Arrival(&osLuid);
    if (arrived != STATUS_SUCCESS) {
        // A monitor that never arrived would only answer "not ready" until unplugged: take it out again.
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_monitors.erase(id);
        }
        monitor->Depart();
        return nullptr;
    }
    monitor->SetOsAdapterLuid(osLuid);
    return monitor;
}

void IddAdapter::UnplugMonitor(uint32_t id) {
    std::shared_ptr<IddMonitor> monitor;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        auto it = m_monitors.find(id);
        if (it == m_monitors.end()) return;
        monitor = std::move(it->second);
        m_monitors.erase(it);
    }
    monitor->Depart();
    // The object goes with the last request that still holds it.
}

void IddAdapter::UnplugAllMonitors() {
    std::map<uint32_t, std::shared_ptr<IddMonitor>> monitors;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        monitors.swap(m_monitors);
    }
    for (auto& [id, monitor] : monitors) monitor->Depart();
}

// ---- framework callbacks ------------------------------------------------------------------------------

NTSTATUS ParseMonitorDescription(const Platform::wdf::MonitorInfo&, uint32_t capacity,
                                 Platform::wdf::MonitorMode* modes, uint32_t* count, uint32_t* preferred) {
    *count = kModeCount;
    if (capacity == 0) return STATUS_SUCCESS;
    if (capacity < kModeCount || !modes) return STATUS_BUFFER_TOO_SMALL;
    const DriverState& d = Driver();
    for (uint32_t i = 0; i < kModeCount; ++i) {
        modes[i].Size = 56;
        modes[i].Origin = 1;
        modes[i].MonitorVideoSignalInfo = SignalInfo(d.arrivingWidth, d.arrivingHeight, kModeRates[i], 0);
    }
    if (preferred) *preferred = 0;
    return STATUS_SUCCESS;
}

NTSTATUS QueryTargetModes(uint32_t width, uint32_t height, uint32_t capacity, Platform::wdf::TargetMode* modes,
                          uint32_t* count) {
    *count = kModeCount;
    if (capacity < kModeCount || !modes) return STATUS_SUCCESS;
    for (uint32_t i = 0; i < kModeCount; ++i) {
        modes[i].Size = 64;
        modes[i].TargetVideoSignalInfo = SignalInfo(width, height, kModeRates[i], 1);
        modes[i].RequiredBandwidth = 0;
    }
    return STATUS_SUCCESS;
}

namespace {

IddMonitor* MonitorOf(Platform::wdf::IddCxMonitor* handle) {
    return handle ? static_cast<IddMonitor*>(handle->context) : nullptr;
}

}  // namespace

NTSTATUS IvraDisplayDeviceAdd(std::shared_ptr<Platform::wdf::IddCxDevice>* deviceOut, FrameStatusWaits waits) {
    Platform::wdf::IddCxClientConfig config;
    config.EvtIddCxParseMonitorDescription = ParseMonitorDescription;
    config.EvtIddCxAdapterInitFinished = [](Platform::wdf::IddCxAdapter*, NTSTATUS) {};
    config.EvtIddCxAdapterCommitModes = [](Platform::wdf::IddCxAdapter*) -> NTSTATUS { return STATUS_SUCCESS; };
    config.EvtIddCxMonitorQueryTargetModes = [](Platform::wdf::IddCxMonitor* handle, uint32_t capacity,
                                                Platform::wdf::TargetMode* modes, uint32_t* count) -> NTSTATUS {
        IddMonitor* m = MonitorOf(handle);
        // Each monitor keeps the size it was created with.
        return QueryTargetModes(m ? m->Width() : Driver().width, m ? m->Height() : Driver().height, capacity, modes,
                                count);
    };
    config.EvtIddCxMonitorAssignSwapChain = [](Platform::wdf::IddCxMonitor* handle,
                                               Platform::wdf::IddCxSwapChainPtr swapChain,
                                               const Platform::sync::Event* event, Luid luid) -> NTSTATUS {
        IddMonitor* m = MonitorOf(handle);
        if (!m) {
            swapChain->Delete();
            return STATUS_INVALID_PARAMETER;
        }
        m->AssignSwapChain(Driver().framePath, std::move(swapChain), event, luid);
        return STATUS_SUCCESS;
    };
    config.EvtIddCxMonitorUnassignSwapChain = [](Platform::wdf::IddCxMonitor* handle) -> NTSTATUS {
        if (IddMonitor* m = MonitorOf(handle)) m->UnassignSwapChain();
        return STATUS_SUCCESS;
    };
    std::shared_ptr<Platform::wdf::IddCxDevice> device;
    const NTSTATUS status = Platform::wdf::IddCxDevice::InitConfig(config, &device);
    if (status != STATUS_SUCCESS) return status;
    DriverState& d = Driver();
    const uid_t sessionUid = d.sessionUid;
    d = DriverState{};
    d.sessionUid = sessionUid;
    d.adapter = new IddAdapter(device, waits);
    if (deviceOut) *deviceOut = device;
    return STATUS_SUCCESS;
}

void IvraDisplayDeviceCleanup() {
    DriverState& d = Driver();
    delete d.adapter;
    d.adapter = nullptr;
}

// ---- control dispatcher -------------------------------------------------------------------------------

namespace {

// The monitor id of a per-monitor request. A request without a whole IddMonitorRequest is refused, so
// that a caller's mistake never acts on monitor 0.
bool RequestMonitorId(const IddRequest& request, uint32_t* id) {
    if (!request.in || request.inSize < sizeof(IddMonitorRequest)) return false;
    *id = U32(request.in + 4);
    return true;
}

NTSTATUS Initialise(IddRequest& request, int32_t path, bool plugIn) {
    // Initialisation and plug-in requests run one at a time, so each monitor gets the size its request named.
    static std::mutex initLock;
    std::lock_guard<std::mutex> lock(initLock);
    DriverState& d = Driver();
    d.framePath = path;
    // A failed initialisation is tried again by the next request.
    if (!d.adapterInitialised && d.adapter && d.adapter->InitAdapter(static_cast<uint32_t>(path)) == STATUS_SUCCESS)
        d.adapterInitialised = true;
    const uint8_t* in = nullptr;
    if (const NTSTATUS s = request.RetrieveInput(plugIn ? sizeof(IddPlugInRequest) : sizeof(IddScreenSize), &in))
        return s;
    uint32_t id = 0, width, height;
    if (plugIn) {
        id = U32(in + 4);
        width = U32(in + 8);
        height = U32(in + 12);
    } else {
        width = U32(in);
        height = U32(in + 4);
    }
    if (width == 0 || height == 0 || width > 16384 || height > 16384) return STATUS_INVALID_PARAMETER;
    if (d.adapter) {
        d.width = width;
        d.height = height;
        NTSTATUS arrival = STATUS_SUCCESS;
        d.adapter->GetOrCreateMonitor(id, &arrival);
        // A monitor the screen has no room for (or no mode for) never comes at this size: the plug-in is
        // refused rather than left to answer "not ready" to every later request.
        if (plugIn && arrival == Platform::wdf::STATUS_GRAPHICS_NO_DISPLAY_MODE) return arrival;
    }
    return STATUS_SUCCESS;
}

NTSTATUS ReadCount(IddRequest& request, uint32_t* into) {
    const uint8_t* in = nullptr;
    if (const NTSTATUS s = request.RetrieveInput(4, &in)) return s;
    *into = U32(in);
    return STATUS_SUCCESS;
}

NTSTATUS ReadCount(IddRequest& request, std::atomic<uint32_t>* into) {
    uint32_t value = 0;
    const NTSTATUS s = ReadCount(request, &value);
    if (s == STATUS_SUCCESS) into->store(value);
    return s;
}

}  // namespace

NTSTATUS IvraDisplayDeviceIoControl(IddRequest& request) {
    request.bytesWritten = 0;
    DriverState& d = Driver();
    IddAdapter* adapter = d.adapter;
    switch (request.code) {
        case IOCTL_IDD_INIT_CPU_COPY: return Initialise(request, 0, false);
        case IOCTL_IDD_INIT_SHARED_SURFACE: return Initialise(request, 1, false);
        case IOCTL_IDD_PLUG_IN_MONITOR: return Initialise(request, 1, true);
        case IOCTL_IDD_GET_VERSION: {
            uint8_t* out = nullptr;
            if (const NTSTATUS s = request.RetrieveOutput(4, &out)) return s;
            const uint32_t version = kIddInterfaceVersion;
            memcpy(out, &version, 4);
            request.bytesWritten = 4;
            return STATUS_SUCCESS;
        }
        case IOCTL_IDD_SET_RENDER_ADAPTER:
            if (!adapter) return STATUS_DEVICE_NOT_READY;
            adapter->renderAdapterSwitch = 1;
            return STATUS_SUCCESS;
        case IOCTL_IDD_ENABLE_HARDWARE_CURSOR:
            if (!adapter) return STATUS_DEVICE_NOT_READY;
            adapter->hardwareCursorSwitch = 1;
            return STATUS_SUCCESS;
        case IOCTL_IDD_SET_REENCODE_FRAME_COUNT:
            if (!adapter) return STATUS_DEVICE_NOT_READY;
            return ReadCount(request, &adapter->reencodeFrameCount);
        case IOCTL_IDD_SET_MAX_MONITORS: {
            if (!adapter) return STATUS_DEVICE_NOT_READY;
            uint32_t count = 0;
            if (const NTSTATUS s = ReadCount(request, &count)) return s;
            if (count == 0) return STATUS_INVALID_PARAMETER;
            adapter->maxMonitors = count;
            return STATUS_SUCCESS;
        }
        case IOCTL_IDD_UNPLUG_MONITOR:
        case IOCTL_IDD_GET_FRAME_STATUS:
        case IOCTL_IDD_GET_FRAME_DATA:
        case IOCTL_IDD_SET_FRAME_OPTION:
        case IOCTL_IDD_GET_SHARED_SURFACE:
        case IOCTL_IDD_RELEASE_FRAME_RESOURCES:
        case IOCTL_IDD_QUERY_CURSOR:
        case IOCTL_IDD_GET_MONITOR_TARGET: {
            if (!adapter) return STATUS_DEVICE_NOT_READY;
            uint32_t id = 0;
            if (!RequestMonitorId(request, &id)) return STATUS_INVALID_PARAMETER;
            if (request.code == IOCTL_IDD_UNPLUG_MONITOR) {
                adapter->UnplugMonitor(id);
                return STATUS_SUCCESS;
            }
            // Only a plug-in or an initialisation makes a monitor; a query never does.
            std::shared_ptr<IddMonitor> monitor = adapter->FindMonitor(id);
            if (!monitor) return STATUS_DEVICE_NOT_READY;
            switch (request.code) {
                case IOCTL_IDD_GET_FRAME_STATUS: return monitor->GetFrameStatus(request);
                case IOCTL_IDD_GET_FRAME_DATA: return monitor->GetFrameData(request);
                case IOCTL_IDD_SET_FRAME_OPTION: return monitor->SetFrameOption(request);
                case IOCTL_IDD_GET_SHARED_SURFACE: return monitor->GetSharedSurface(request);
                case IOCTL_IDD_RELEASE_FRAME_RESOURCES: return monitor->ReleaseFrameResources(request);
                case IOCTL_IDD_QUERY_CURSOR: return monitor->QueryCursor(request);
                default: return monitor->GetMonitorTarget(request);
            }
        }
        default: return STATUS_INVALID_PARAMETER;
    }
}

}  // namespace IvraDisplay
