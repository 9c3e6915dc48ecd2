// The main program's client of the virtual display driver: one object serves one virtual monitor. It
// opens the driver's device interface, negotiates the driver options by interface version, plugs the
// monitor in and runs the image loop (the monitor's shared texture into the video pipeline through the
// shared-surface reader) and the cursor loop (the driver's hardware-cursor records into the cursor
// pipeline). A process-wide map hands out monitor ids 0 to 4.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "IvraDisplayDriver/IvraDisplayInterface.h"

struct IddCursorInfo;

namespace Platform::sync {
class Event;
}

namespace Ivra::Video {

class Ivra_EncoderPipeline;
class Ivra_ICursorPipeline;
class Ivra_DXGISharedSurface;

// An open handle on the driver's control interface. Calls may come from several threads at once; each
// waits for its own completion.
class Ivra_DisplayDriverHandle {
public:
    virtual ~Ivra_DisplayDriverHandle() = default;
    // True when the driver completed the request with success; *error is a system error code otherwise
    // (21 when the driver is not ready).
    virtual bool IoControl(uint32_t code, const void* in, uint32_t inSize, void* out, uint32_t outSize,
                           uint32_t* bytesReturned, int* error) = 0;
};
using Ivra_DisplayDriverHandlePtr = std::shared_ptr<Ivra_DisplayDriverHandle>;

// What the display's owner is told when the driver cannot be used (the display controller's services
// implement it); every interface is made with one and keeps it for its life.
class Ivra_DisplayDriverListener {
public:
    virtual ~Ivra_DisplayDriverListener() = default;
    // The driver speaks a newer interface than this program (or its version could not be read): the
    // caption and text of the notice to show; the display stops.
    virtual void OnIncompatibleDisplayDriver(const std::wstring& caption, const std::wstring& text) = 0;
};

inline constexpr uint32_t kExpectedDriverVersion = 4;
inline constexpr uint32_t kMaxVirtualMonitors = 5;
inline constexpr int kErrorNotReady = 21;

class Ivra_DisplayDriverInterface {
public:
    explicit Ivra_DisplayDriverInterface(Ivra_DisplayDriverListener& listener);
    virtual ~Ivra_DisplayDriverInterface();
    Ivra_DisplayDriverInterface(const Ivra_DisplayDriverInterface&) = delete;
    Ivra_DisplayDriverInterface& operator=(const Ivra_DisplayDriverInterface&) = delete;

    virtual bool IsMonitorUnplugged() { return m_monitorUnplugged.load(); }
    virtual void SetMonitorUnplugged(bool unplugged) { m_monitorUnplugged.store(unplugged); }
    virtual void SetVideoPipeline(Ivra_EncoderPipeline* pipeline) { m_videoPipeline.store(pipeline); }
    virtual bool HadAbnormalExit() { return m_acquisitionRun.load(); }
    virtual void SetUseDiscreteGPU(bool use) { m_useDiscreteGPU.store(use); }
    virtual void SetHardwareCursor(bool on) { m_hardwareCursor.store(on); }
    virtual void SetCursorPipeline(Ivra_ICursorPipeline* pipeline) { m_cursorPipeline.store(pipeline); }
    virtual void SetReencodeFrameCount(uint32_t count) { m_reencodeFrameCount.store(count); }
    virtual void SetMaxMonitors(uint32_t count) { m_maxMonitors.store(count); }
    virtual void SetMonitorId(uint32_t id) { m_monitorId.store(id); }
    virtual uint32_t GetMonitorId() { return m_monitorId.load(); }

    // Finds, enables where needed, and opens the driver's interface; null when there is none.
    static Ivra_DisplayDriverHandlePtr OpenDriver();

    bool Initialize(Ivra_DisplayDriverHandlePtr handle);
    bool IsInitialized() const { return m_initialized.load(); }
    void SetScreenSize(uint32_t width, uint32_t height);
    void SetStreamingEnabled(bool enabled);
    void SetFrameLimiter(bool on);
    void RequestSurfaceReset() { m_surfaceResetRequest.store(true); }
    // Mirroring: the image loop unplugs the virtual monitor and streams the primary real monitor instead;
    // off again, it plugs the virtual monitor in at the wanted size and streams it.
    void SetMirrorPrimary(bool on);
    bool IsMirroringPrimary() const { return m_mirroring.load(); }
    // Waits up to timeoutMs until the running image loop has switched as asked (the virtual monitor has
    // left the desktop, or has been plugged in again); false on time-out or when no loop runs.
    bool WaitForMirrorSwitch(uint32_t timeoutMs);
    // True once the run's first plug-in request has been answered (or the run ended before it): from then
    // on the monitor is on the desktop, or is not coming.
    bool PlugInAnswered() const { return m_plugInAnswered.load(); }
    // True when the run ended because the driver refused its first plug-in (the monitor cannot be made at
    // the wanted size): starting again would meet the same answer.
    bool PlugInRefused() const { return m_plugInRefused.load(); }
    void Start(bool onNewThread);
    void StopAcquisition();
    void StopCursorAcquisition();
    bool UnplugMonitor();
    bool PlugInMonitor(uint32_t width, uint32_t height, int* error = nullptr);

    uint32_t GetDriverVersion() const { return m_driverVersion.load(); }
    bool IsSurfaceOpen() const { return m_surfaceOpen.load(); }

    // The monitor map.
    // A free monitor id's interface, which tells the listener when the driver cannot be used; null when
    // all ids are taken.
    static Ivra_DisplayDriverInterface* AcquireDisplayDriverInterface(Ivra_DisplayDriverListener& listener);
    static void ReleaseDisplayDriverInterface(Ivra_DisplayDriverInterface* driverInterface);
    static uint32_t GetDisplayDriverInterfaceCount();
    static void RequestSurfaceResetForAllMonitors();

private:
    friend struct Ivra_DisplayDriverInterfaceTestAccess;
    // The pauses of the image loop (250, 100 and 500 ms) scaled by this factor in percent.
    static std::atomic<uint32_t> s_pauseScale;

    void RunImageAcquisition();
    void RunCursorAcquisition();
    bool Control(uint32_t code, const void* in, uint32_t inSize, void* out, uint32_t outSize, int* error = nullptr);
    void SendUnplug();
    void CloseSurface();
    void Pause(uint32_t ms);
    void SetMirroring(bool on);
    void HandCursorOn(const ::IddCursorInfo& record);

    Ivra_DisplayDriverListener& m_listener;
    Ivra_DisplayDriverHandlePtr m_handle;
    std::mutex m_handleLock;
    std::atomic<bool> m_acquisitionRun{true};
    std::thread m_imageThread;
    std::atomic<bool> m_cursorRun{true};
    std::thread m_cursorThread;
    std::mutex m_threadLock;  // guards both thread objects and the cursor event
    std::atomic<uint32_t> m_wantedWidth{0}, m_wantedHeight{0};
    std::atomic<bool> m_monitorUnplugged{false}, m_surfaceOpen{false}, m_surfaceResetRequest{false},
        m_monitorResetRequest{false};
    std::unique_ptr<Ivra_DXGISharedSurface> m_surface;  // image loop only
    std::mutex m_surfaceLock;                            // the surface against SetFrameLimiter
    std::atomic<Ivra_EncoderPipeline*> m_videoPipeline{nullptr};
    std::atomic<Ivra_ICursorPipeline*> m_cursorPipeline{nullptr};
    std::atomic<bool> m_frameLimiter{false}, m_useDiscreteGPU{true}, m_streamingEnabled{false}, m_hardwareCursor{false};
    std::atomic<uint32_t> m_reencodeFrameCount{10};
    std::atomic<bool> m_initialized{false};
    std::atomic<bool> m_mirrorPrimary{false};  // asked for
    std::atomic<bool> m_mirroring{false};      // the loop streams the primary monitor
    std::atomic<uint32_t> m_maxMonitors{4};
    std::atomic<uint32_t> m_driverVersion{0};
    std::atomic<uint32_t> m_monitorId{0};
    std::shared_ptr<Platform::sync::Event> m_cursorEvent;
    uint32_t m_surfaceFailureCount = 0;
    std::mutex m_wakeLock;
    std::condition_variable m_wake;  // cuts the loop's pauses short when it is stopped
    std::condition_variable m_mirrorSwitched;
    std::atomic<bool> m_loopRunning{false};
    std::atomic<bool> m_plugInAnswered{false};
    std::atomic<bool> m_plugInRefused{false};
};

}  // namespace Ivra::Video
