#include "IvraDisplayDriver/IddMonitor.h"

#include "IvraDisplayDriver/IddAdapter.h"
#include "IvraDisplayDriver/SharedSurfaceSwapChainProcessor.h"
#include "Platform/random/random.h"

#include <atomic>
#include <cstring>
#include <thread>

namespace IvraDisplay {

namespace {
std::atomic<bool> s_failNextRenderDevice{false};
}

const std::array<uint8_t, 128> kIvraEdid = {
    0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x26, 0xD2, 0x00, 0x00, 0x39, 0x30, 0x00, 0x00,
    0x08, 0x21, 0x01, 0x04, 0xB5, 0x1C, 0x10, 0x78, 0x3A, 0x0C, 0xD5, 0xA9, 0x55, 0x4C, 0xA1, 0x25,
    0x0D, 0x50, 0x54, 0xA5, 0x6B, 0x80, 0x01, 0x00, 0x0B, 0x40, 0x0B, 0x7C, 0x01, 0x01, 0x01, 0x01,
    0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x08, 0xE8, 0x00, 0x30, 0xF2, 0x70, 0x5A, 0x80, 0xB0, 0x58,
    0x8A, 0x00, 0x80, 0x88, 0x42, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00, 0xFC, 0x00, 0x49, 0x76, 0x72,
    0x61, 0x20, 0x44, 0x69, 0x73, 0x70, 0x6C, 0x61, 0x79, 0x0A, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xE9,
};

Platform::wdf::VideoSignalInfo SignalInfo(uint32_t width, uint32_t height, uint32_t refreshHz, uint32_t divider) {
    Platform::wdf::VideoSignalInfo s;
    s.activeWidth = s.totalWidth = width;
    s.activeHeight = s.totalHeight = height;
    s.vSyncFreq = {refreshHz, 1};
    s.hSyncFreq = {refreshHz * height, 1};
    s.pixelRate = static_cast<uint64_t>(refreshHz) * height * width;
    s.videoStandard = 255;
    s.scanLineOrdering = 1;  // progressive
    s.vSyncFreqDivider = divider;
    return s;
}

IddMonitor::IddMonitor(uint32_t id, bool hardwareCursor, uint32_t width, uint32_t height, FrameStatusWaits waits)
    : m_hardwareCursor(hardwareCursor), m_id(id), m_width(width), m_height(height), m_waits(waits) {}

std::shared_ptr<IddMonitor> IddMonitor::Create(IddAdapter* adapter, uint32_t id, bool hardwareCursor, uint32_t width,
                                               uint32_t height) {
    if (!adapter || !adapter->HasIddCxAdapter()) return nullptr;
    Platform::wdf::MonitorInfo info;
    info.Size = 56;
    info.MonitorType = 5;  // HDMI
    info.ConnectorIndex = id;
    info.MonitorDescription.Size = 24;
    info.MonitorDescription.Type = 1;
    info.MonitorDescription.DataSize = static_cast<uint32_t>(kIvraEdid.size());
    info.MonitorDescription.pData = kIvraEdid.data();
    if (!Platform::random::Uuid(info.MonitorContainerId)) return nullptr;
    Platform::wdf::IddCxMonitorPtr handle;
    if (Platform::wdf::IddCxMonitor::Create(adapter->IddCx(), info, &handle) != STATUS_SUCCESS) return nullptr;
    std::shared_ptr<IddMonitor> monitor(new IddMonitor(id, hardwareCursor, width, height, adapter->Waits()));
    monitor->m_monitor = handle;
    handle->context = monitor.get();
    int error = 0;
    std::unique_ptr<Platform::sync::Event> event = Platform::sync::Event::OpenNamed(HardwareMouseEventName(id), &error);
    if (event) monitor->m_cursorEvent = std::move(event);
    else monitor->m_hardwareCursor = false;
    return monitor;
}

IddMonitor::~IddMonitor() {
    std::lock_guard<std::mutex> lock(m_lock);
    m_processor.reset();
    m_renderDevice.reset();
    if (m_monitor) {
        m_monitor->Departure();
        m_monitor->context = nullptr;
        m_monitor.reset();
    }
    m_cursorEvent.reset();
}

void IddMonitor::Depart() {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_monitor) {
        m_monitor->Departure();
        m_monitor->context = nullptr;
        m_monitor.reset();
    }
}

void IddMonitor::FailNextRenderDevice() { s_failNextRenderDevice.store(true); }

bool IddMonitor::HasProcessor() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_processor != nullptr;
}

void IddMonitor::AssignSwapChain(int32_t framePath, Platform::wdf::IddCxSwapChainPtr swapChain,
                                 const Platform::sync::Event* newFrameEvent, Luid renderLuid) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_processor.reset();
    if (!m_renderDevice) {
        m_renderDevice = std::make_unique<RenderDevice>(renderLuid);
        const bool fail = s_failNextRenderDevice.exchange(false);
        if (fail || Platform::gfx::Failed(m_renderDevice->Init())) {
            swapChain->Delete();
            m_renderDevice.reset();
            return;
        }
    }
    if (framePath == 0) {
        m_processor = std::make_unique<CpuCopySwapChainProcessor>(std::move(swapChain), m_renderDevice.get(),
                                                                  newFrameEvent, renderLuid, m_id, m_waits.cpuCopyMs);
    } else if (framePath == 1) {
        m_processor = std::make_unique<SharedSurfaceSwapChainProcessor>(
            std::move(swapChain), m_renderDevice.get(), newFrameEvent, renderLuid, m_id, Driver().sessionUid,
            m_waits.sharedSurfaceMs);
    } else {
        return;
    }
    m_processor->Start();
    if (m_hardwareCursor && m_monitor) {
        Platform::wdf::CursorCaps caps;
        caps.Size = 20;
        caps.ColorXorCursorSupport = 1;
        caps.AlphaCursorSupport = true;
        caps.MaxX = 256;
        caps.MaxY = 256;
        m_monitor->SetupHardwareCursor(caps, m_cursorEvent);
    }
}

void IddMonitor::UnassignSwapChain() {
    std::lock_guard<std::mutex> lock(m_lock);
    m_processor.reset();
}

NTSTATUS IddMonitor::GetFrameStatus(IddRequest& request) {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_processor) return m_processor->GetFrameStatus(request);
    uint8_t* out = nullptr;
    if (const NTSTATUS s = request.RetrieveOutput(sizeof(IddFrameStatus), &out)) return s;
    memset(out, 0, sizeof(IddFrameStatus));
    request.bytesWritten = sizeof(IddFrameStatus);
    std::this_thread::yield();
    return STATUS_SUCCESS;
}

NTSTATUS IddMonitor::GetFrameData(IddRequest& request) {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_processor ? m_processor->GetFrameData(request) : STATUS_DEVICE_NOT_READY;
}

NTSTATUS IddMonitor::SetFrameOption(IddRequest& request) {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_processor ? m_processor->SetFrameOption(request) : STATUS_DEVICE_NOT_READY;
}

NTSTATUS IddMonitor::GetSharedSurface(IddRequest& request) {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_processor ? m_processor->GetSharedSurface(request) : STATUS_DEVICE_NOT_READY;
}

NTSTATUS IddMonitor::ReleaseFrameResources(IddRequest&) {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_processor) m_processor->ReleaseFrameResources();
    return STATUS_SUCCESS;
}

NTSTATUS IddMonitor::GetMonitorTarget(IddRequest& request) {
    uint8_t* out = nullptr;
    if (const NTSTATUS s = request.RetrieveOutput(sizeof(IddMonitorTarget), &out)) return s;
    const uint32_t id = m_id;
    memcpy(out + 4, &id, 4);
    memcpy(out + 8, &m_osLuid.LowPart, 4);
    memcpy(out + 12, &m_osLuid.HighPart, 4);
    request.bytesWritten = sizeof(IddMonitorTarget);
    return STATUS_SUCCESS;
}

NTSTATUS IddMonitor::QueryCursor(IddRequest& request) {
    std::lock_guard<std::mutex> cursorLock(m_cursorLock);
    if (!m_hardwareCursor) return STATUS_NOT_SUPPORTED;
    uint8_t* out = nullptr;
    if (const NTSTATUS s = request.RetrieveOutput(sizeof(IddCursorInfo), &out)) return s;
    memset(out, 0, offsetof(IddCursorInfo, shape));
    Platform::wdf::IddCxMonitorPtr handle;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        handle = m_monitor;
    }
    if (!handle) return STATUS_DEVICE_NOT_READY;
    Platform::wdf::QueryCursorResult answer;
    const NTSTATUS status =
        handle->QueryHardwareCursor(m_lastShapeId, kIddCursorShapeBytes, out + offsetof(IddCursorInfo, shape), &answer);
    if (status != STATUS_SUCCESS) return status;
    m_lastShapeId = answer.CursorShapeInfo.ShapeId;
    IddCursorInfo header{};
    header.x = answer.X;
    header.y = answer.Y;
    header.visible = answer.IsCursorVisible ? 1 : 0;
    header.shapeUpdated = answer.CursorShapeChanged ? 1 : 0;
    header.shapeType = answer.CursorShapeInfo.CursorType;
    header.width = answer.CursorShapeInfo.Width;
    header.height = answer.CursorShapeInfo.Height;
    header.pitch = answer.CursorShapeInfo.Pitch;
    header.hotX = answer.CursorShapeInfo.XHot;
    header.hotY = answer.CursorShapeInfo.YHot;
    memcpy(out, &header, offsetof(IddCursorInfo, shape));
    request.bytesWritten = sizeof(IddCursorInfo);
    return STATUS_SUCCESS;
}

}  // namespace IvraDisplay
