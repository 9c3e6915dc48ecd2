// The image source of one virtual monitor: owns the video and cursor pipelines of the driver path and
// drives one display-driver interface taken from the process-wide monitor map. The listener (the
// display's owner) outlives it and is handed to every interface it takes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <condition_variable>
#include <mutex>

#include "Subsystems/IvraVideo/Ivra_CursorTypes.h"
#include "Subsystems/IvraVideo/Ivra_DisplayDriverInterface.h"

class IvraInstance;

namespace Ivra::Video {

class Ivra_EncoderPipeline;
class Ivra_ICursorPipeline;
class Ivra_VideoSession;
class Ivra_VideoProgram;

class Ivra_DisplayDriverInstance {
public:
    explicit Ivra_DisplayDriverInstance(Ivra_DisplayDriverListener& listener);
    virtual ~Ivra_DisplayDriverInstance();
    Ivra_DisplayDriverInstance(const Ivra_DisplayDriverInstance&) = delete;
    Ivra_DisplayDriverInstance& operator=(const Ivra_DisplayDriverInstance&) = delete;

    virtual bool Initialize(Ivra_DisplayDriverHandlePtr handle);
    virtual bool IsInitialized();
    virtual void Shutdown();
    // Runs the image loop on the calling thread; returns when it has ended. The pipelines of the run
    // stream to the session's port and report to the program's; both outlive the run.
    virtual void RunImageAcquisitionThread(Ivra_VideoSession* session, Ivra_VideoProgram* program, uint32_t quality,
                                           int32_t bitRate);
    virtual void StopAcquisition();
    virtual void SetScreenSize(uint32_t width, uint32_t height);
    virtual void UnplugMonitor();
    virtual void ReplugMonitor();
    virtual void RequestSurfaceReset();
    virtual bool HadAbnormalExit();
    virtual void SetFrameLimiter(bool on);
    virtual void SetStreamingEnabled(bool enabled);
    virtual void SetHardwareCursor(bool on);
    virtual void EnsureInterface();
    // Mirroring: the image loop streams the primary real monitor instead of the virtual one (unplugged
    // meanwhile). False without a driver interface.
    virtual bool SetMirrorPrimary(bool on);
    bool IsMirroringPrimary();
    // The run's first plug-in request has been answered (see Ivra_DisplayDriverInterface::PlugInAnswered).
    bool PlugInAnswered();
    // The run ended because the driver refused the plug-in (see Ivra_DisplayDriverInterface::PlugInRefused).
    bool PlugInRefused();

    uint32_t GetMonitorId() const { return m_monitorId; }
    // The video pipeline of the current run (none outside a run); for the controller's stream controls.
    Ivra_EncoderPipeline* GetVideoPipeline();
    bool HasInterface();

    // Makes the pipelines of a run (the real ones while unset); tests put their own in.
    struct PipelineFactory {
        std::function<std::unique_ptr<Ivra_EncoderPipeline>(IvraInstance*)> video;
        std::function<std::unique_ptr<Ivra_ICursorPipeline>(IvraInstance*)> cursor;
    };

private:
    friend struct Ivra_DisplayDriverInstanceTestAccess;
    static void SetPipelineFactory(PipelineFactory factory);
    void ReleasePipelineLocked();

    Ivra_DisplayDriverListener& m_listener;
    std::recursive_mutex m_lock;  // Shutdown and StopAcquisition against each other and the setters
    Ivra_DisplayDriverInterface* m_interface = nullptr;
    std::unique_ptr<Ivra_EncoderPipeline> m_videoPipeline;
    std::unique_ptr<Ivra_ICursorPipeline> m_cursorPipeline;
    IvraInstance* m_session = nullptr;
    bool m_running = false;  // inside RunImageAcquisitionThread
    std::condition_variable_any m_runningChanged;
    uint32_t m_monitorId = 0;
    bool m_mirrorPrimary = false;
};

}  // namespace Ivra::Video
