// The frame processor of the shared-surface path: each frame of the swap chain is copied into one texture
// that the main program opens by name, handed over by its keyed mutex (the driver takes key 0 and gives
// key 1; the reader takes key 1 and gives key 0). A frame waits for the reader while it is the newest.
#pragma once

#include "IvraDisplayDriver/SwapChainProcessor.h"
#include "Platform/sharedtex/sharedtex.h"

#include <sys/types.h>

namespace IvraDisplay {

// 30 characters drawn uniformly from [0-9A-Za-z] by the system's random source; empty when it fails.
std::string MakeSharedSurfaceName();

class SharedSurfaceSwapChainProcessor final : public SwapChainProcessor {
public:
    // The texture belongs to ownerUid (the session user) so that the main program can open it.
    SharedSurfaceSwapChainProcessor(Platform::wdf::IddCxSwapChainPtr swapChain, RenderDevice* device,
                                    const Platform::sync::Event* newFrameEvent, Luid renderLuid, uint32_t monitorId,
                                    uid_t ownerUid, uint32_t frameStatusWaitMs);
    ~SharedSurfaceSwapChainProcessor() override;
    NTSTATUS GetSharedSurface(IddRequest& request) override;
    void ReleaseFrameResources() override;
    NTSTATUS GetFrameStatus(IddRequest& request) override;

    static constexpr int kBusyAfterSkippedFrames = 15;
    static constexpr int kMaxBusyReports = 2;
    // The steps in which a frame waits for the reader to take the previous one (doubling up to the most).
    static constexpr uint32_t kReaderWaitStepMs = 5;
    static constexpr uint32_t kReaderWaitMaxStepMs = 100;

protected:
    void Run() override;

private:
    void CreateSharedTextureLocked(const Platform::wdf::Surface& surface);
    void ReleaseLocked();

    std::unique_ptr<Platform::sharedtex::SharedTexture> m_texture;  // texture, keyed mutex and named handle
    char m_name[50] = {};
    bool m_busy = false;
    int m_busyReports = 0;
    uid_t m_ownerUid;
};

}  // namespace IvraDisplay
