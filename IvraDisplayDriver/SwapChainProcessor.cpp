#include "IvraDisplayDriver/SwapChainProcessor.h"

#include "Platform/registry/registry.h"

#include <algorithm>
#include <cstring>
#include <pthread.h>

namespace IvraDisplay {

namespace {

constexpr const wchar_t* kTaskNames[] = {L"DisplayPostProcessing", L"Low Latency", L"Distribution"};
constexpr const wchar_t* kTaskPath = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Multimedia\\SystemProfile\\Tasks\\";

IddRect ToRect(const Platform::wdf::Rect& r) { return {r.left, r.top, r.right, r.bottom}; }

IddRect Bounding(const IddRect& a, const IddRect& b) {
    return {std::min(a.left, b.left), std::min(a.top, b.top), std::max(a.right, b.right), std::max(a.bottom, b.bottom)};
}

}  // namespace

RenderDevice::~RenderDevice() {
    context.reset();
    device.reset();
    adapter.reset();
    factory.reset();
}

HRESULT RenderDevice::Init() {
    context.reset();
    device.reset();
    adapter.reset();
    factory.reset();
    HRESULT hr = Platform::gfx::CreateFactory(&factory);
    if (Platform::gfx::Failed(hr)) return hr;
    for (uint32_t i = 0;; ++i) {
        Platform::gfx::AdapterPtr candidate;
        hr = factory->EnumAdapters1(i, &candidate);
        if (Platform::gfx::Failed(hr)) return hr;  // DXGI_ERROR_NOT_FOUND: no adapter with that LUID
        const auto& luid = candidate->Desc().AdapterLuid;
        if (luid.LowPart == m_luid.LowPart && luid.HighPart == m_luid.HighPart) {
            adapter = candidate;
            break;
        }
    }
    hr = Platform::gfx::CreateDevice(adapter, &device, &context);
    binding.adapterLuid = m_luid;
    return hr;
}

void FrameReadySignal::Set() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_flag = true;
    m_cond.notify_one();
}

void FrameReadySignal::Reset() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_flag = false;
}

bool FrameReadySignal::Wait(uint32_t ms) {
    std::unique_lock<std::mutex> lock(m_mutex);
    const bool set = m_cond.wait_until(lock, std::chrono::steady_clock::now() + std::chrono::milliseconds(ms),
                                       [this] { return m_flag; });
    if (set) m_flag = false;
    return set;
}

std::wstring ChooseFrameThreadTask() {
    for (const wchar_t* name : kTaskNames) {
        Platform::registry::Key key;
        if (key.Open(Platform::registry::Root::LocalMachine, std::wstring(kTaskPath) + name,
                     Platform::registry::Access::Read) == Platform::registry::kSuccess)
            return name;
    }
    return L"Distribution";
}

void CopySurface(const Platform::wdf::Surface& from, uint8_t* to, uint32_t toPitch) {
    const size_t row = static_cast<size_t>(from.width) * 4;
    if (from.pitch == toPitch && row == toPitch) {
        memcpy(to, from.bits, row * from.height);
        return;
    }
    for (uint32_t y = 0; y < from.height; ++y)
        memcpy(to + static_cast<size_t>(y) * toPitch, from.bits + static_cast<size_t>(y) * from.pitch, row);
}

SwapChainProcessor::SwapChainProcessor(Platform::wdf::IddCxSwapChainPtr swapChain, RenderDevice* device,
                                       const Platform::sync::Event* newFrameEvent, Luid renderLuid, uint32_t monitorId,
                                       uint32_t frameStatusWaitMs)
    : m_swapChain(std::move(swapChain)),
      m_device(device),
      m_newFrameEvent(newFrameEvent),
      m_renderLuid(renderLuid),
      m_monitorId(monitorId),
      m_frameStatusWaitMs(frameStatusWaitMs) {
    m_frameReady.Reset();
}

SwapChainProcessor::~SwapChainProcessor() { Stop(); }

void SwapChainProcessor::Start() {
    if (m_thread.joinable()) return;
    try {
        m_thread = std::thread([this] { ThreadMain(); });
    } catch (const std::system_error&) {
        // A processor without a thread takes no frames; the monitor keeps it until the swap chain goes.
    }
}

void SwapChainProcessor::Stop() {
    if (!m_running.exchange(false)) return;
    m_terminate.Set();
    if (m_thread.joinable()) m_thread.join();
}

void SwapChainProcessor::ThreadMain() {
    if (m_running.load()) {
        m_taskName = ChooseFrameThreadTask();
        pthread_setname_np(pthread_self(), "ivra-idd-frame");
        Run();
    }
    m_loopEnded.store(true);
    // The swap chain goes with the loop; the system offers a new one while the monitor is in use.
    if (m_swapChain) m_swapChain->Delete();
    m_swapChain.reset();
}

bool SwapChainProcessor::WaitForNextSurface(uint32_t timeoutMs) {
    const Platform::sync::Waitable* objects[] = {m_newFrameEvent, &m_terminate};
    const int32_t r = Platform::sync::WaitForAny(objects, timeoutMs);
    return r == Platform::sync::kWaitObject0 || r == Platform::sync::kWaitTimeout;
}

void SwapChainProcessor::CollectChanges(const Platform::wdf::AcquiredBuffer& buffer) {
    if (buffer.DirtyRectCount) {
        Platform::wdf::Rect fresh[kIddMaxRects];
        uint32_t n = 0;
        if (m_swapChain->GetDirtyRects(kIddMaxRects, fresh, &n) == Platform::wdf::S_OK) {
            if (m_dirtyCount + n > kIddMaxRects && m_dirtyCount) {
                IddRect all = m_dirty[0];
                for (uint32_t i = 1; i < m_dirtyCount; ++i) all = Bounding(all, m_dirty[i]);
                m_dirty[0] = all;
                m_dirtyCount = 1;
            }
            for (uint32_t i = 0; i < n; ++i) {
                if (m_dirtyCount < kIddMaxRects) m_dirty[m_dirtyCount++] = ToRect(fresh[i]);
                else m_dirty[kIddMaxRects - 1] = Bounding(m_dirty[kIddMaxRects - 1], ToRect(fresh[i]));
            }
        }
    }
    if (buffer.MoveRegionCount) {
        Platform::wdf::MoveRegion fresh[kIddMaxRects];
        uint32_t n = 0;
        if (m_swapChain->GetMoveRegions(kIddMaxRects, fresh, &n) == Platform::wdf::S_OK) {
            // A move that cannot be stored becomes a dirty destination, so the reader still redraws it.
            for (uint32_t i = 0; i < n; ++i) {
                if (m_moveCount < kIddMaxRects) {
                    m_moves[m_moveCount++] = {fresh[i].sourceX, fresh[i].sourceY, ToRect(fresh[i].destination)};
                } else if (m_dirtyCount < kIddMaxRects) {
                    m_dirty[m_dirtyCount++] = ToRect(fresh[i].destination);
                } else {
                    m_dirty[kIddMaxRects - 1] = Bounding(m_dirty[kIddMaxRects - 1], ToRect(fresh[i].destination));
                }
            }
        }
    }
}

NTSTATUS SwapChainProcessor::GetSharedSurface(IddRequest&) { return STATUS_INVALID_DEVICE_REQUEST; }
NTSTATUS SwapChainProcessor::SetFrameOption(IddRequest&) { return STATUS_INVALID_DEVICE_REQUEST; }
NTSTATUS SwapChainProcessor::GetFrameData(IddRequest&) { return STATUS_INVALID_DEVICE_REQUEST; }

// ---- CPU copy ------------------------------------------------------------------------------------------

CpuCopySwapChainProcessor::~CpuCopySwapChainProcessor() {
    Stop();
    m_staging.reset();
}

void CpuCopySwapChainProcessor::Run() {
    if (!m_device || !m_device->device) return;
    Platform::gfx::DxgiDevicePtr dxgi;
    if (Platform::gfx::Failed(m_device->device->QueryDxgiDevice(&dxgi)) ||
        Platform::wdf::Failed(m_swapChain->SetDevice(&m_device->binding)) || !m_running.load())
        return;
    while (m_running.load()) {
        Platform::wdf::AcquiredBuffer buffer;
        const HRESULT hr = m_swapChain->ReleaseAndAcquireBuffer(&buffer);
        if (hr == Platform::wdf::E_PENDING) {
            if (!WaitForNextSurface(500)) break;
            if (m_terminate.IsSet()) break;
            continue;
        }
        if (Platform::wdf::Failed(hr) || !m_running.load()) break;
        {
            std::lock_guard<std::mutex> lock(m_frameLock);
            if (buffer.DirtyRectCount || buffer.MoveRegionCount || !m_staging) {
                const Platform::wdf::Surface& s = *buffer.surface;
                if (!m_staging) {
                    Platform::gfx::Texture2DDesc desc;
                    desc.Width = s.width;
                    desc.Height = s.height;
                    desc.Format = static_cast<Platform::gfx::TextureFormat>(s.format);
                    desc.Usage = Platform::gfx::TextureUsage::Staging;
                    desc.CPUAccessFlags = Platform::gfx::CPU_ACCESS_READ;
                    m_device->device->CreateTexture2D(desc, nullptr, &m_staging);
                }
                if (m_staging) {
                    CopySurface(s, m_staging->Bits(), m_staging->RowPitch());
                    if (s.width != m_width || s.height != m_height) {
                        m_width = s.width;
                        m_height = s.height;
                        Platform::gfx::MappedSubresource mapped;
                        if (Platform::gfx::Succeeded(
                                m_device->context->Map(m_staging, 0, Platform::gfx::MapType::Read, 0, &mapped))) {
                            m_pitch = mapped.RowPitch;
                            m_device->context->Unmap(m_staging, 0);
                        }
                    }
                    CollectChanges(buffer);
                    m_frame = true;
                    m_frameReady.Set();
                }
            }
        }
        if (Platform::wdf::Failed(m_swapChain->FinishedProcessingFrame())) break;
    }
    ReleaseFrameResources();
}

NTSTATUS CpuCopySwapChainProcessor::GetFrameStatus(IddRequest& request) {
    m_frameReady.Wait(m_frameStatusWaitMs);
    uint8_t* out = nullptr;
    if (const NTSTATUS s = request.RetrieveOutput(sizeof(IddFrameStatus), &out)) return s;
    IddFrameStatus status{};
    {
        std::lock_guard<std::mutex> lock(m_frameLock);
        const bool available = m_frame && m_staging;
        status.flags = (available ? kIddFrameAvailable | kIddFrameCopied : 0) | (Stopped() ? kIddFrameStoppedOrBusy : 0);
        status.width = m_width;
        status.height = m_height;
        status.pitch = m_pitch;
    }
    memcpy(out, &status, sizeof status);
    request.bytesWritten = sizeof status;
    return STATUS_SUCCESS;
}

NTSTATUS CpuCopySwapChainProcessor::GetFrameData(IddRequest& request) {
    std::lock_guard<std::mutex> lock(m_frameLock);
    if (!m_staging) return STATUS_INVALID_PARAMETER;
    const uint64_t length = sizeof(IddFrameHeader) + static_cast<uint64_t>(m_pitch) * m_height;
    uint8_t* out = nullptr;
    if (length > 0xFFFFFFFFu) return STATUS_INVALID_PARAMETER;
    if (const NTSTATUS s = request.RetrieveOutput(static_cast<uint32_t>(length), &out)) return s;
    // Only a buffer of the frame's exact length is filled; a longer one would leave the caller guessing.
    if (request.outSize != length) return STATUS_INVALID_PARAMETER;
    IddFrameHeader header{};
    header.dirtyCount = m_dirtyCount;
    memcpy(header.dirty, m_dirty, sizeof(IddRect) * m_dirtyCount);
    header.moveCount = m_moveCount;
    memcpy(header.moves, m_moves, sizeof(IddMoveRegion) * m_moveCount);
    memcpy(out, &header, sizeof header);
    Platform::gfx::MappedSubresource mapped;
    if (Platform::gfx::Failed(m_device->context->Map(m_staging, 0, Platform::gfx::MapType::Read, 0, &mapped)))
        return STATUS_DEVICE_NOT_READY;
    memcpy(out + sizeof header, mapped.pData, static_cast<size_t>(length - sizeof header));
    m_device->context->Unmap(m_staging, 0);
    m_frame = false;
    m_dirtyCount = 0;
    m_moveCount = 0;
    request.bytesWritten = static_cast<uint32_t>(length);
    return STATUS_SUCCESS;
}

NTSTATUS CpuCopySwapChainProcessor::SetFrameOption(IddRequest& request) {
    const uint8_t* in = nullptr;
    return request.RetrieveInput(8, &in);
}

void CpuCopySwapChainProcessor::ReleaseFrameResources() {
    std::lock_guard<std::mutex> lock(m_frameLock);
    m_staging.reset();
    m_frame = false;
}

}  // namespace IvraDisplay
