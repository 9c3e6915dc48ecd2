#include "IvraDisplayDriver/SharedSurfaceSwapChainProcessor.h"

#include "Platform/random/random.h"

#include <algorithm>
#include <cstring>

namespace IvraDisplay {

namespace {
constexpr char kAlphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
}

std::string MakeSharedSurfaceName() {
    std::string name;
    uint8_t bytes[64];
    while (name.size() < 30) {
        if (!Platform::random::Bytes(bytes, sizeof bytes)) return {};
        for (uint8_t b : bytes) {
            if (b >= 248) continue;  // 248 = 4 x 62: the rest would favour the first characters
            name += kAlphabet[b % 62];
            if (name.size() == 30) break;
        }
    }
    return name;
}

SharedSurfaceSwapChainProcessor::SharedSurfaceSwapChainProcessor(Platform::wdf::IddCxSwapChainPtr swapChain,
                                                                 RenderDevice* device,
                                                                 const Platform::sync::Event* newFrameEvent,
                                                                 Luid renderLuid, uint32_t monitorId, uid_t ownerUid,
                                                                 uint32_t frameStatusWaitMs)
    : SwapChainProcessor(std::move(swapChain), device, newFrameEvent, renderLuid, monitorId, frameStatusWaitMs),
      m_ownerUid(ownerUid) {}

SharedSurfaceSwapChainProcessor::~SharedSurfaceSwapChainProcessor() {
    Stop();
    std::lock_guard<std::mutex> lock(m_frameLock);
    ReleaseLocked();
}

void SharedSurfaceSwapChainProcessor::ReleaseLocked() {
    if (m_texture) {
        Platform::wdf::GuardSharedObject(Platform::sharedtex::SharedTexture::ObjectName(m_texture->Name()), false);
        m_texture.reset();  // removes the name; a reader that has it open keeps its own mapping
    }
}

void SharedSurfaceSwapChainProcessor::CreateSharedTextureLocked(const Platform::wdf::Surface& surface) {
    m_frame = false;
    ReleaseLocked();
    m_width = surface.width;
    m_height = surface.height;
    const std::string name = MakeSharedSurfaceName();
    if (name.size() != 30) return;
    const std::string full = std::string(kSharedSurfacePrefix) + name;
    // Tell the guard first, so that a crash between the two leaves nothing behind.
    Platform::wdf::GuardSharedObject(Platform::sharedtex::SharedTexture::ObjectName(full), true);
    int error = 0;
    m_texture = Platform::sharedtex::SharedTexture::Create(full, surface.width, surface.height, surface.format,
                                                           m_ownerUid, &error);
    if (!m_texture) {
        Platform::wdf::GuardSharedObject(Platform::sharedtex::SharedTexture::ObjectName(full), false);
        return;
    }
    memset(m_name, 0, sizeof m_name);
    memcpy(m_name, name.data(), name.size());
}

void SharedSurfaceSwapChainProcessor::Run() {
    if (!m_device || !m_device->device) return;
    Platform::gfx::DxgiDevicePtr dxgi;
    if (Platform::gfx::Failed(m_device->device->QueryDxgiDevice(&dxgi)) ||
        Platform::wdf::Failed(m_swapChain->SetDevice(&m_device->binding)) || !m_running.load())
        return;
    int timeouts = 0;
    while (m_running.load()) {
        Platform::wdf::AcquiredBuffer buffer;
        const HRESULT hr = m_swapChain->ReleaseAndAcquireBuffer(&buffer);
        if (hr == Platform::wdf::E_PENDING) {
            if (!WaitForNextSurface(2000)) break;
            continue;
        }
        if (Platform::wdf::Failed(hr)) break;
        if (buffer.surface) {
            const Platform::wdf::Surface& s = *buffer.surface;
            // While the reader has not yet taken the previous frame, this one waits for it instead of being
            // dropped: on a still screen no later change would bring the change it holds, and the device would
            // keep showing the older image. Changes meanwhile are not lost either: the swap chain gathers them
            // into the next image. Each change signalled during the wait counts as a skipped frame for the busy
            // report. The frame lock is not held while waiting, so the reader can open the texture meanwhile.
            uint32_t stepMs = kReaderWaitStepMs;
            while (m_running.load()) {
                {
                    std::lock_guard<std::mutex> lock(m_frameLock);
                    if (!m_texture || m_texture->Width() != s.width || m_texture->Height() != s.height)
                        CreateSharedTextureLocked(s);
                    if (!m_texture) break;
                    const int32_t r = m_texture->AcquireSync(0, 0);
                    if (r == Platform::sharedtex::kWaitObject0 || r == Platform::sharedtex::kWaitAbandoned) {
                        // An abandoned texture is ours now: copying and giving it on keeps the hand-over going.
                        CopySurface(s, m_texture->Bits(), m_texture->Pitch());
                        m_texture->ReleaseSync(1);
                        m_frame = true;
                        m_frameReady.Set();
                        timeouts = 0;
                        break;
                    }
                    if (r != Platform::sharedtex::kWaitTimeout) break;
                }
                const Platform::sync::Waitable* objects[] = {m_newFrameEvent, &m_terminate};
                const int32_t w = Platform::sync::WaitForAny(objects, stepMs);
                stepMs = std::min<uint32_t>(stepMs * 2, kReaderWaitMaxStepMs);  // a reader that went quiet
                if (w != Platform::sync::kWaitObject0) continue;
                // The signal also comes when the monitor departs: then the swap chain is abandoned.
                if (Platform::wdf::Failed(m_swapChain->FinishedProcessingFrame())) break;
                std::lock_guard<std::mutex> lock(m_frameLock);
                if (timeouts < kBusyAfterSkippedFrames || m_busy || m_busyReports >= kMaxBusyReports) {
                    ++timeouts;
                } else {
                    m_busy = true;
                    m_frameReady.Set();
                    ++m_busyReports;
                }
            }
        }
        if (Platform::wdf::Failed(m_swapChain->FinishedProcessingFrame())) break;
    }
    ReleaseFrameResources();
}

NTSTATUS SharedSurfaceSwapChainProcessor::GetSharedSurface(IddRequest& request) {
    std::lock_guard<std::mutex> lock(m_frameLock);
    if (!m_texture) return STATUS_DEVICE_NOT_READY;
    uint8_t* out = nullptr;
    if (const NTSTATUS s = request.RetrieveOutput(sizeof(IddSharedSurfaceInfo), &out)) return s;
    IddSharedSurfaceInfo info{};
    info.luidLowPart = m_renderLuid.LowPart;
    info.luidHighPart = m_renderLuid.HighPart;
    memcpy(info.name, m_name, sizeof info.name);
    memcpy(out, &info, sizeof info);
    request.bytesWritten = sizeof info;
    return STATUS_SUCCESS;
}

void SharedSurfaceSwapChainProcessor::ReleaseFrameResources() {
    std::lock_guard<std::mutex> lock(m_frameLock);
    m_frame = false;
    ReleaseLocked();
}

NTSTATUS SharedSurfaceSwapChainProcessor::GetFrameStatus(IddRequest& request) {
    m_frameReady.Wait(m_frameStatusWaitMs);
    uint8_t* out = nullptr;
    if (const NTSTATUS s = request.RetrieveOutput(sizeof(IddFrameStatus), &out)) return s;
    IddFrameStatus status{};
    {
        // Read and cleared together, so a frame copied meanwhile is reported by the next status.
        std::lock_guard<std::mutex> lock(m_frameLock);
        const bool busy = m_busy && !m_frame;
        status.flags = (m_frame ? kIddFrameCopied : 0) | ((Stopped() || busy) ? kIddFrameStoppedOrBusy : 0);
        status.width = m_width;
        status.height = m_height;
        status.pitch = 0;
        m_frame = false;
        m_busy = false;
    }
    memcpy(out, &status, sizeof status);
    request.bytesWritten = sizeof status;
    return STATUS_SUCCESS;
}

}  // namespace IvraDisplay
