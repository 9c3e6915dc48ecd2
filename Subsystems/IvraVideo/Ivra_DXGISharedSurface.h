// The reader of one virtual monitor's shared frame texture: opens the driver's named keyed-mutex texture
// on a device of the texture's adapter, takes each frame the driver releases to it (key 1), lets the
// pipeline convert it, gives it back (key 0) and has the pipeline encode it. A still desktop is re-encoded
// after a number of empty waits, so that it still reaches the device.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "IvraDisplayDriver/IvraDisplayInterface.h"
#include "Platform/gfx/gfx.h"

namespace Platform::sharedtex {
class SharedTexture;
}

namespace Ivra::Video {

class Ivra_EncoderPipeline;

// The name part of a shared-surface record is exactly 30 letters and digits followed by zeros; anything
// else never becomes the name of a shared-memory object.
bool IsValidSharedSurfaceName(const char (&name)[50]);

class Ivra_DXGISharedSurface {
public:
    // The limiter's minimum distance between two encoded frames.
    static constexpr int64_t kLimiterIntervalMs = 27;

    Ivra_DXGISharedSurface(Ivra_EncoderPipeline* pipeline, uint32_t keyedMutexTimeoutMs, uint32_t retransmitCount);
    ~Ivra_DXGISharedSurface();
    Ivra_DXGISharedSurface(const Ivra_DXGISharedSurface&) = delete;
    Ivra_DXGISharedSurface& operator=(const Ivra_DXGISharedSurface&) = delete;

    bool CreateSharedSurface(const IvraDisplay::IddSharedSurfaceInfo& info);
    // One acquisition step. True: go on (a frame was encoded, skipped or nothing was due); false: the owner
    // must reopen the surface. The buffer is not used; the flag is set to false.
    bool GetFrame(uint8_t* frameBuffer, bool* output);
    // Gives a frame the driver has released back with key 0, unused (while streaming is paused).
    void DiscardPendingFrame();
    void Release();

    void SetFrameLimiter(bool on) { m_limiter.store(on); }
    bool GetFrameLimiter() const { return m_limiter.load(); }
    int32_t GetTimeoutCount() const { return m_timeoutCount; }
    bool IsConfigured() const { return m_configured; }

private:
    friend struct Ivra_DXGISharedSurfaceTestAccess;
    // The clock of the limiter (milliseconds, monotonic); null gives the steady clock back.
    static void SetClock(int64_t (*nowMs)());

    Ivra_EncoderPipeline* m_pipeline;
    char m_name[50] = {};
    int64_t m_counterFrequency = 1000;
    int64_t m_lastFrameTime = 0;
    bool m_haveLastFrame = false;
    bool m_configured = false;
    int32_t m_timeoutCount = 0;
    std::shared_ptr<Platform::sharedtex::SharedTexture> m_shared;  // the keyed mutex lives in its header
    Platform::gfx::Texture2DPtr m_texture;
    Platform::gfx::DevicePtr m_device;
    Platform::gfx::DeviceContextPtr m_context;
    Platform::gfx::Luid m_deviceLuid;
    std::atomic<bool> m_limiter{false};
    uint32_t m_keyedMutexTimeoutMs;
    uint32_t m_retransmitCount;
};

}  // namespace Ivra::Video
