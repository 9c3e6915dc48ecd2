// The frame processors of a monitor's swap chain: the base with its frame thread, terminate event, frame
// lock and frame-ready signal, and the CPU-copy kind that copies changed frames into a staging texture
// for IOCTL_IDD_GET_FRAME_DATA. The shared-surface kind is in SharedSurfaceSwapChainProcessor.h.
#pragma once

#include "IvraDisplayDriver/IddRequest.h"
#include "IvraDisplayDriver/IvraDisplayInterface.h"
#include "Platform/gfx/gfx.h"
#include "Platform/sync/sync.h"
#include "Platform/wdf/iddcx.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace IvraDisplay {

using Platform::wdf::HRESULT;
using Platform::wdf::Luid;
using NTSTATUS = uint32_t;

// Direct3D device holder on the render adapter.
class RenderDevice {
public:
    explicit RenderDevice(Luid luid) : m_luid(luid) {}
    virtual ~RenderDevice();
    virtual HRESULT Init();

    Luid AdapterLuid() const { return m_luid; }
    Platform::gfx::FactoryPtr factory;
    Platform::gfx::AdapterPtr adapter;
    Platform::gfx::DevicePtr device;
    Platform::gfx::DeviceContextPtr context;
    Platform::wdf::RenderDeviceBinding binding;

private:
    Luid m_luid;
};

// A boolean with a mutex and a condition variable.
class FrameReadySignal {
public:
    void Set();
    void Reset();
    // True (and the flag cleared) when the flag was or became true within ms.
    bool Wait(uint32_t ms);

private:
    std::mutex m_mutex;
    std::condition_variable m_cond;
    bool m_flag = false;
};

// How long a frame-status request waits for the next frame before it answers without one, per frame path.
// The driver's values suit the main program's polling reader; a caller that must never wait gives zero.
struct FrameStatusWaits {
    uint32_t cpuCopyMs = 100;
    uint32_t sharedSurfaceMs = 200;
};

// The multimedia task a frame thread registers as: the first of "DisplayPostProcessing", "Low Latency",
// "Distribution" whose task key exists under the machine's system-profile tasks, else "Distribution".
std::wstring ChooseFrameThreadTask();

class SwapChainProcessor {
public:
    // frameStatusWaitMs: how long GetFrameStatus waits for a frame.
    SwapChainProcessor(Platform::wdf::IddCxSwapChainPtr swapChain, RenderDevice* device,
                       const Platform::sync::Event* newFrameEvent, Luid renderLuid, uint32_t monitorId,
                       uint32_t frameStatusWaitMs);
    virtual ~SwapChainProcessor();
    SwapChainProcessor(const SwapChainProcessor&) = delete;
    SwapChainProcessor& operator=(const SwapChainProcessor&) = delete;

    virtual NTSTATUS GetSharedSurface(IddRequest& request);
    virtual NTSTATUS SetFrameOption(IddRequest& request);
    virtual NTSTATUS GetFrameData(IddRequest& request);
    virtual void ReleaseFrameResources() = 0;
    virtual NTSTATUS GetFrameStatus(IddRequest& request) = 0;

    // Starts the thread; called once the derived part is constructed.
    void Start();
    // Ends a running loop and waits for the thread.
    void Stop();
    bool Running() const { return m_running.load(); }
    bool Stopped() const { return !m_running.load() || m_loopEnded.load(); }
    bool ThreadStarted() const { return m_thread.joinable(); }
    const std::wstring& TaskName() const { return m_taskName; }

protected:
    virtual void ThreadMain();
    virtual void Run() = 0;
    // Waits for the next surface or the terminate event; false when the loop must end.
    bool WaitForNextSurface(uint32_t timeoutMs);

    Platform::wdf::IddCxSwapChainPtr m_swapChain;
    RenderDevice* m_device;
    const Platform::sync::Event* m_newFrameEvent;
    Platform::sync::Event m_terminate{false, false};
    std::thread m_thread;
    std::atomic<bool> m_running{true};
    std::atomic<bool> m_loopEnded{false};  // the loop ended by itself: reported as stopped
    bool m_frame = false;  // under the frame lock
    uint32_t m_width = 0, m_height = 0, m_pitch = 0;
    FrameReadySignal m_frameReady;
    uint32_t m_dirtyCount = 0, m_moveCount = 0;
    IddRect m_dirty[kIddMaxRects] = {};
    IddMoveRegion m_moves[kIddMaxRects] = {};
    Luid m_renderLuid;
    std::mutex m_frameLock;
    uint32_t m_monitorId;
    const uint32_t m_frameStatusWaitMs;
    std::wstring m_taskName;

    // Adds the buffer's dirty rectangles and move regions to the stores (frame lock held). A store that
    // would overflow keeps one rectangle bounding everything it held and the new entries, so no change is lost.
    void CollectChanges(const Platform::wdf::AcquiredBuffer& buffer);
};

class CpuCopySwapChainProcessor final : public SwapChainProcessor {
public:
    using SwapChainProcessor::SwapChainProcessor;
    ~CpuCopySwapChainProcessor() override;
    NTSTATUS SetFrameOption(IddRequest& request) override;
    NTSTATUS GetFrameData(IddRequest& request) override;
    void ReleaseFrameResources() override;
    NTSTATUS GetFrameStatus(IddRequest& request) override;

protected:
    void Run() override;

private:
    Platform::gfx::Texture2DPtr m_staging;
};

// Copies rows of a surface into a texture of the same size.
void CopySurface(const Platform::wdf::Surface& from, uint8_t* to, uint32_t toPitch);

}  // namespace IvraDisplay
