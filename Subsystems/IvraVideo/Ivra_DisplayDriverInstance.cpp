#include "Subsystems/IvraVideo/Ivra_DisplayDriverInstance.h"

#include <cstdlib>

#include "Subsystems/IvraVideo/Ivra_CursorPipeline.h"
#include "Subsystems/IvraVideo/Ivra_VideoPipeline.h"
#include "Subsystems/IvraVideo/Ivra_VideoPorts.h"
#include "Subsystems/utility/Ivra_Log.h"

namespace Ivra::Video {

namespace {
const wchar_t* const kFn = L"Ivra_DisplayDriverSingleton";
std::mutex g_factoryLock;
Ivra_DisplayDriverInstance::PipelineFactory& Factory() {
    static Ivra_DisplayDriverInstance::PipelineFactory f;
    return f;
}
}  // namespace

void Ivra_DisplayDriverInstance::SetPipelineFactory(PipelineFactory factory) {
    std::lock_guard<std::mutex> lock(g_factoryLock);
    Factory() = std::move(factory);
}

Ivra_DisplayDriverInstance::Ivra_DisplayDriverInstance(Ivra_DisplayDriverListener& listener) : m_listener(listener) {}

Ivra_DisplayDriverInstance::~Ivra_DisplayDriverInstance() {
    std::unique_lock<std::recursive_mutex> lock(m_lock);
    if (m_interface) m_interface->StopAcquisition();
    // A loop still running on another thread uses the pipelines: it ends at its next check.
    m_runningChanged.wait(lock, [this] { return !m_running; });
    // The map entry and the pipeline go with the source, so that the monitor id is free again.
    ReleasePipelineLocked();
    if (m_interface) {
        Ivra_DisplayDriverInterface::ReleaseDisplayDriverInterface(m_interface);
        m_interface = nullptr;
    }
    m_cursorPipeline.reset();
}

void Ivra_DisplayDriverInstance::EnsureInterface() {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    if (!m_interface) {
        m_interface = Ivra_DisplayDriverInterface::AcquireDisplayDriverInterface(m_listener);
        // A new interface (after a restart) keeps the topology the session chose.
        if (m_interface && m_mirrorPrimary) m_interface->SetMirrorPrimary(true);
    }
}

bool Ivra_DisplayDriverInstance::HasInterface() {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    return m_interface != nullptr;
}

bool Ivra_DisplayDriverInstance::Initialize(Ivra_DisplayDriverHandlePtr handle) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    EnsureInterface();
    return m_interface && m_interface->Initialize(std::move(handle));
}

bool Ivra_DisplayDriverInstance::IsInitialized() {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    return m_interface && m_interface->IsInitialized();
}

void Ivra_DisplayDriverInstance::ReleasePipelineLocked() {
    if (!m_videoPipeline) return;
    m_videoPipeline->Reset();
    if (m_interface) m_interface->StopAcquisition();
    m_videoPipeline.reset();
}

void Ivra_DisplayDriverInstance::Shutdown() {
    std::unique_lock<std::recursive_mutex> lock(m_lock);
    if (m_running && m_interface) m_interface->StopAcquisition();
    m_runningChanged.wait(lock, [this] { return !m_running; });
    ReleasePipelineLocked();
    if (m_interface) {
        Ivra_DisplayDriverInterface::ReleaseDisplayDriverInterface(m_interface);
        m_interface = nullptr;
    }
}

Ivra_EncoderPipeline* Ivra_DisplayDriverInstance::GetVideoPipeline() {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    return m_videoPipeline.get();
}

void Ivra_DisplayDriverInstance::RunImageAcquisitionThread(Ivra_VideoSession* video, Ivra_VideoProgram* program,
                                                           uint32_t quality, int32_t bitRate) {
    debug_print(kFn, __LINE__, L"Start Image Acquisition Thread Enter\n");
    IvraInstance* const session = video ? video->instance() : nullptr;
    Ivra_DisplayDriverInterface* driverInterface = nullptr;
    {
        std::lock_guard<std::recursive_mutex> lock(m_lock);
        if (!m_interface) return;
        driverInterface = m_interface;
        m_monitorId = m_interface->GetMonitorId();
        m_session = session;
        ReleasePipelineLocked();
        m_cursorPipeline.reset();
        PipelineFactory factory;
        {
            std::lock_guard<std::mutex> f(g_factoryLock);
            factory = Factory();
        }
        // The real pipelines stream to the session's port and report to the program's: without either
        // the run does not start.
        if ((!factory.video || !factory.cursor) && (!video || !program)) {
            debug_print(kFn, __LINE__, !video ? L"No video session port: the image acquisition does not start\n"
                                              : L"No video program port: the image acquisition does not start\n");
            return;
        }
        if (factory.video) m_videoPipeline = factory.video(session);
        else m_videoPipeline = std::make_unique<Ivra_VideoPipeline>(*program, video);
        if (factory.cursor) m_cursorPipeline = factory.cursor(session);
        else m_cursorPipeline = std::make_unique<Ivra_CursorPipeline>(*video);
        m_videoPipeline->SetQuality(quality);
        m_videoPipeline->SetBitRate(bitRate);
        m_interface->SetVideoPipeline(m_videoPipeline.get());
        m_interface->SetCursorPipeline(m_cursorPipeline.get());
        m_interface->SetFrameLimiter(video ? video->driverCaptureOption() : false);
        m_interface->SetReencodeFrameCount(10);
        m_interface->SetUseDiscreteGPU(true);
        const char* v = getenv("IVRA_FORCE_DISABLE_SW_MOUSE_EMULATION");
        if (v && atoi(v) > 0) m_interface->SetHardwareCursor(true);
        m_running = true;
    }
    // The loop runs unlocked: StopAcquisition from another thread must get in. The interface stays
    // registered until Shutdown, which runs on this thread after the loop.
    driverInterface->Start(false);
    debug_print(kFn, __LINE__, L"Start Image Acquisition Thread Exit\n");
    // The last touch of this object: an owner that waits in the destructor may go on after it.
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    m_running = false;
    m_runningChanged.notify_all();
}

void Ivra_DisplayDriverInstance::StopAcquisition() {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    if (m_interface) m_interface->StopAcquisition();
}

void Ivra_DisplayDriverInstance::SetScreenSize(uint32_t width, uint32_t height) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    EnsureInterface();
    if (m_interface) m_interface->SetScreenSize(width, height);
}

void Ivra_DisplayDriverInstance::UnplugMonitor() {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    if (m_interface) m_interface->SetMonitorUnplugged(true);
}

void Ivra_DisplayDriverInstance::ReplugMonitor() {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    if (m_interface) m_interface->SetMonitorUnplugged(false);
}

void Ivra_DisplayDriverInstance::RequestSurfaceReset() {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    if (m_interface) m_interface->RequestSurfaceReset();
}

bool Ivra_DisplayDriverInstance::HadAbnormalExit() {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    return m_interface && m_interface->HadAbnormalExit();
}

void Ivra_DisplayDriverInstance::SetFrameLimiter(bool on) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    EnsureInterface();
    if (m_interface) m_interface->SetFrameLimiter(on);
}

void Ivra_DisplayDriverInstance::SetStreamingEnabled(bool enabled) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    EnsureInterface();
    if (m_interface) m_interface->SetStreamingEnabled(enabled);
}

bool Ivra_DisplayDriverInstance::SetMirrorPrimary(bool on) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    m_mirrorPrimary = on;
    EnsureInterface();
    if (!m_interface) return false;
    m_interface->SetMirrorPrimary(on);
    // A running loop switches within a frame's time: the caller then sees the desktop as it now is.
    if (m_running) m_interface->WaitForMirrorSwitch(3000);
    return true;
}

bool Ivra_DisplayDriverInstance::PlugInAnswered() {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    return m_interface && m_interface->PlugInAnswered();
}

bool Ivra_DisplayDriverInstance::PlugInRefused() {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    return m_interface && m_interface->PlugInRefused();
}

bool Ivra_DisplayDriverInstance::IsMirroringPrimary() {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    return m_interface && m_interface->IsMirroringPrimary();
}

void Ivra_DisplayDriverInstance::SetHardwareCursor(bool on) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    EnsureInterface();
    if (m_interface) m_interface->SetHardwareCursor(on);
}

}  // namespace Ivra::Video
