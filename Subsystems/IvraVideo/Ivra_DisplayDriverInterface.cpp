#include "Subsystems/IvraVideo/Ivra_DisplayDriverInterface.h"

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "Platform/devices/devices.h"
#include "Platform/sync/sync.h"
#include "Subsystems/IvraVideo/Ivra_CursorTypes.h"
#include "Subsystems/IvraVideo/Ivra_DXGISharedSurface.h"
#include "Subsystems/IvraVideo/Ivra_PrimaryMirror.h"
#include "Subsystems/IvraVideo/Ivra_GPUUtils.h"
#include "Subsystems/IvraVideo/Ivra_VideoPipeline.h"
#include "Subsystems/IvraVideo/VideoUtil.h"
#include "Subsystems/utility/Ivra_Log.h"

namespace Ivra::Video {

namespace {

using namespace IvraDisplay;
namespace dev = Platform::devices;

const wchar_t* const kTag = L"Ivra_DisplayInterface";
const wchar_t* const kFn = L"Ivra_DisplayDriverInterface";
constexpr uint32_t kControlTimeoutMs = 5000;
constexpr uint32_t kBitStopped = 0x2;
constexpr uint32_t kBitCursorChanged = 0x8;
constexpr uint32_t kRetransmitCount = 5;


// Logs a line at the normal level and sends the same text to the debugger.
void LogAndTrace(const char* format, ...) __attribute__((format(printf, 1, 2)));
void LogAndTrace(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const std::string text = get_variable_argument_log_message(format, args);
    va_end(args);
    log_m(kTag, text.c_str());
    debug_print(kFn, 0, L"%s\n", text.c_str());
}

// The driver's interface over the device manager: one connection, one request at a time.
class DeviceDriverHandle final : public Ivra_DisplayDriverHandle {
public:
    explicit DeviceDriverHandle(std::unique_ptr<dev::DeviceHandle> h) : m_handle(std::move(h)) {}
    bool IoControl(uint32_t code, const void* in, uint32_t inSize, void* out, uint32_t outSize,
                   uint32_t* bytesReturned, int* error) override {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_handle->IoControl(code, in, inSize, out, outSize, bytesReturned, error, kControlTimeoutMs);
    }

private:
    std::mutex m_lock;
    std::unique_ptr<dev::DeviceHandle> m_handle;
};

bool CheckDeviceStatus() {
    std::vector<dev::DeviceInterface> list;
    int error = 0;
    if (!dev::ListInterfaces(GUID_DEVINTERFACE_IVRA_DISPLAY, true, &list, &error)) {
        LogAndTrace("Error occurred when checking to see if Ivra display driver is enabled!");
        return false;
    }
    for (const dev::DeviceInterface& i : list) {
        const std::optional<dev::DeviceNode> node = dev::FindDeviceNode(i.instanceId);
        if (!node) {
            LogAndTrace("Error while trying to get Ivra display driver status! [%d]", dev::kErrorFileNotFound);
            continue;
        }
        if (node->present) LogAndTrace("Ivra display driver is enabled and ready to go!");
        else LogAndTrace("Waiting for the display driver to be loaded. Status = [0x%08X]", 0u);
    }
    return true;
}

Ivra_DisplayDriverHandlePtr FindDriverHandle() {
    std::vector<dev::DeviceInterface> list;
    if (!dev::ListInterfaces(GUID_DEVINTERFACE_IVRA_DISPLAY, true, &list)) {
        LogAndTrace("Error occurred.  Unable to get list.");
        return nullptr;
    }
    LogAndTrace("Success occurred.  Return the buffer containing all paths.");
    for (const dev::DeviceInterface& i : list) {
        LogAndTrace("Trying to open Ivra Display Driver located at [%s]", i.devicePath.c_str());
        std::unique_ptr<dev::DeviceHandle> h = dev::DeviceHandle::Open(i.devicePath, dev::kGenericRead | dev::kGenericWrite);
        if (h) return std::make_shared<DeviceDriverHandle>(std::move(h));
        LogAndTrace("Failed to open Ivra display driver [%s]", i.devicePath.c_str());
    }
    LogAndTrace("Unable to locate the device handle for the display driver!");
    return nullptr;
}

bool ForceIntegratedGpu() {
    static const bool on = [] {
        const char* v = getenv("IVRA_FORCE_INTEGRATED_GPU");
        return v && atoi(v) != 0;
    }();
    return on;
}

// The monitor map.
std::mutex g_mapLock;
std::map<uint32_t, std::unique_ptr<Ivra_DisplayDriverInterface>>& Map() {
    static auto* map = new std::map<uint32_t, std::unique_ptr<Ivra_DisplayDriverInterface>>();
    return *map;
}

}  // namespace

std::atomic<uint32_t> Ivra_DisplayDriverInterface::s_pauseScale{100};

Ivra_DisplayDriverInterface::Ivra_DisplayDriverInterface(Ivra_DisplayDriverListener& listener) : m_listener(listener) {}

Ivra_DisplayDriverInterface::~Ivra_DisplayDriverInterface() { StopAcquisition(); }

Ivra_DisplayDriverHandlePtr Ivra_DisplayDriverInterface::OpenDriver() {
    LogAndTrace("Initializing Ivra Display Driver Interface");
    const bool status = CheckDeviceStatus();
    LogAndTrace("Check Device Status: %s", status ? "Success" : "Failed");
    Ivra_DisplayDriverHandlePtr handle = FindDriverHandle();
    if (!handle) {
        LogAndTrace("Get Device Handle: Failed");
        return nullptr;
    }
    LogAndTrace("Get Device Handle: Success");
    return handle;
}

bool Ivra_DisplayDriverInterface::Initialize(Ivra_DisplayDriverHandlePtr handle) {
    log_m(kTag, L"Initializing Ivra Display Driver Interface");
    std::lock_guard<std::mutex> lock(m_handleLock);
    m_handle = std::move(handle);
    m_initialized.store(m_handle != nullptr);
    return m_handle != nullptr;
}

bool Ivra_DisplayDriverInterface::Control(uint32_t code, const void* in, uint32_t inSize, void* out, uint32_t outSize,
                                          int* error) {
    Ivra_DisplayDriverHandlePtr h;
    {
        std::lock_guard<std::mutex> lock(m_handleLock);
        h = m_handle;
    }
    int e = dev::kErrorInvalidHandle;
    uint32_t bytes = 0;
    const bool ok = h && h->IoControl(code, in, inSize, out, outSize, &bytes, &e);
    if (error) *error = ok ? 0 : e;
    return ok;
}

void Ivra_DisplayDriverInterface::SetScreenSize(uint32_t width, uint32_t height) {
    if (width == m_wantedWidth.load() && height == m_wantedHeight.load()) return;
    m_wantedWidth.store(width);
    m_wantedHeight.store(height);
    m_monitorResetRequest.store(true);
    debug_print(kFn, __LINE__, L"Setting driver desired resolution to [%d x %d]\n", static_cast<int>(width),
                static_cast<int>(height));
}

void Ivra_DisplayDriverInterface::SetMirrorPrimary(bool on) {
    m_mirrorPrimary.store(on);
    std::lock_guard<std::mutex> lock(m_wakeLock);
    m_wake.notify_all();
}

bool Ivra_DisplayDriverInterface::WaitForMirrorSwitch(uint32_t timeoutMs) {
    std::unique_lock<std::mutex> lock(m_wakeLock);
    m_mirrorSwitched.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] {
        return !m_loopRunning.load() || !m_acquisitionRun.load() || m_mirroring.load() == m_mirrorPrimary.load();
    });
    return m_loopRunning.load() && m_mirroring.load() == m_mirrorPrimary.load();
}

void Ivra_DisplayDriverInterface::SetStreamingEnabled(bool enabled) {
    Ivra_EncoderPipeline* pipeline = m_videoPipeline.load();
    if (enabled && !m_streamingEnabled.load() && pipeline) pipeline->ForceKeyFrame();
    m_streamingEnabled.store(enabled);
}

void Ivra_DisplayDriverInterface::SetFrameLimiter(bool on) {
    m_frameLimiter.store(on);
    std::lock_guard<std::mutex> lock(m_surfaceLock);
    if (m_surface) m_surface->SetFrameLimiter(on);
}

void Ivra_DisplayDriverInterface::Start(bool onNewThread) {
    m_acquisitionRun.store(true);
    m_plugInAnswered.store(false);
    m_plugInRefused.store(false);
    if (!onNewThread) {
        RunImageAcquisition();
        return;
    }
    std::lock_guard<std::mutex> lock(m_threadLock);
    if (!m_imageThread.joinable()) m_imageThread = std::thread([this] { RunImageAcquisition(); });
}

void Ivra_DisplayDriverInterface::StopAcquisition() {
    StopCursorAcquisition();
    {
        std::lock_guard<std::mutex> wake(m_wakeLock);
        m_acquisitionRun.store(false);
    }
    m_wake.notify_all();
    std::thread image;
    {
        std::lock_guard<std::mutex> lock(m_threadLock);
        image = std::move(m_imageThread);
    }
    if (!image.joinable()) {
        // The loop runs on its caller's thread (or not at all): it ends at its next check and unplugs
        // once more; the pipelines it borrowed stay alive until its caller destroys them.
        SendUnplug();
    } else if (image.get_id() == std::this_thread::get_id()) {
        image.detach();
    } else {
        try {
            image.join();
        } catch (const std::exception& e) {
            log_m_format(kTag, "Exception during thread join: %s", e.what());
        }
    }
    m_videoPipeline.store(nullptr);
    m_cursorPipeline.store(nullptr);
}

void Ivra_DisplayDriverInterface::StopCursorAcquisition() {
    std::thread cursor;
    std::shared_ptr<Platform::sync::Event> event;
    {
        std::lock_guard<std::mutex> lock(m_threadLock);
        m_cursorRun.store(false);
        cursor = std::move(m_cursorThread);
        event = m_cursorEvent;
    }
    if (event) event->Set();
    if (cursor.joinable()) {
        try {
            cursor.join();
        } catch (const std::exception& e) {
            log_m_format(kTag, "Exception during thread join: %s", e.what());
        }
    }
    std::lock_guard<std::mutex> lock(m_threadLock);
    if (!m_cursorThread.joinable()) m_cursorEvent.reset();
}

void Ivra_DisplayDriverInterface::SendUnplug() {
    const IddMonitorRequest request{1, m_monitorId.load()};
    Control(IOCTL_IDD_UNPLUG_MONITOR, &request, sizeof request, nullptr, 0);
}

bool Ivra_DisplayDriverInterface::UnplugMonitor() {
    if (m_driverVersion.load() >= 4 && m_hardwareCursor.load()) StopCursorAcquisition();
    const IddMonitorRequest request{1, m_monitorId.load()};
    return Control(IOCTL_IDD_UNPLUG_MONITOR, &request, sizeof request, nullptr, 0);
}

bool Ivra_DisplayDriverInterface::PlugInMonitor(uint32_t width, uint32_t height, int* error) {
    const uint32_t id = m_monitorId.load();
    if (m_driverVersion.load() < 4) {
        const IddScreenSize size{width, height};
        return Control(IOCTL_IDD_INIT_SHARED_SURFACE, &size, sizeof size, nullptr, 0, error);
    }
    if (m_hardwareCursor.load()) {
        std::lock_guard<std::mutex> lock(m_threadLock);
        if (!m_cursorEvent) {
            // The driver opens the event by name when it creates the monitor; named objects live in the
            // user's own runtime folder, which nobody else may enter. A reset keeps the event it has.
            int error = 0;
            std::unique_ptr<Platform::sync::Event> event =
                Platform::sync::Event::CreateNamed(HardwareMouseEventName(id), false, false, nullptr, &error);
            if (!event) log_m_format(kTag, "Failed to create hardware mouse event for monitor %u Error = %u", id,
                                     static_cast<unsigned>(error));
            m_cursorEvent = std::move(event);
        }
        m_cursorRun.store(true);
        if (!m_cursorThread.joinable()) m_cursorThread = std::thread([this] { RunCursorAcquisition(); });
    }
    const IddPlugInRequest request{1, id, width, height};
    return Control(IOCTL_IDD_PLUG_IN_MONITOR, &request, sizeof request, nullptr, 0, error);
}

void Ivra_DisplayDriverInterface::CloseSurface() {
    m_surfaceOpen.store(false);
    std::lock_guard<std::mutex> lock(m_surfaceLock);
    m_surface.reset();
}

void Ivra_DisplayDriverInterface::SetMirroring(bool on) {
    {
        std::lock_guard<std::mutex> lock(m_wakeLock);
        m_mirroring.store(on);
    }
    m_mirrorSwitched.notify_all();
}

void Ivra_DisplayDriverInterface::Pause(uint32_t ms) {
    const uint32_t scaled = ms * s_pauseScale.load() / 100;
    std::unique_lock<std::mutex> lock(m_wakeLock);
    m_wake.wait_for(lock, std::chrono::milliseconds(scaled), [this] { return !m_acquisitionRun.load(); });
}

void Ivra_DisplayDriverInterface::HandCursorOn(const ::IddCursorInfo& record) {
    // Shape fields are bounded before anybody reads pixels by them.
    if (record.shapeUpdated && !IsCursorShapeValid(record)) {
        log_detailed_m(kTag, L"Dropping a cursor record whose shape does not fit its pixel block");
        return;
    }
    if (Ivra_ICursorPipeline* pipeline = m_cursorPipeline.load()) pipeline->ProcessCursor(record);
}

void Ivra_DisplayDriverInterface::RunImageAcquisition() {
    RaiseFrameThreadPriority(kTag, "Image acquisition thread");
    uint32_t version = 0;
    int error = 0;
    const bool versionRead = Control(IOCTL_IDD_GET_VERSION, nullptr, 0, &version, sizeof version, &error);
    m_driverVersion.store(version);
    debug_print(kFn, __LINE__, L"Ivra Display Driver returned version = %d.  Expected driver version is %d\n",
                static_cast<int>(version), static_cast<int>(kExpectedDriverVersion));
    if (!versionRead || version > kExpectedDriverVersion) {
        // The display stops here; the owner is told, and the loop does not count as an abnormal end (a
        // restart would meet the same driver).
        log_m_format(kTag, "Incompatible display driver (read %s, version %u)", versionRead ? "ok" : "failed", version);
        m_acquisitionRun.store(false);
        m_plugInAnswered.store(true);
        m_listener.OnIncompatibleDisplayDriver(
            L"Ivra Display", L"Incompatible Ivra Display driver version detected. Please try installing the application again.");
        return;
    }

    ::PreferredGPUInfo gpu;
    if (m_useDiscreteGPU.load() && Ivra_GPUUtils::GetPreferredGPUInfo(&gpu)) {
        const bool hybrid = gpu.adapterCount > 1 && gpu.intelPresent && (gpu.nvidiaPresent || gpu.amdPresent);
        if (hybrid && !ForceIntegratedGpu()) Control(IOCTL_IDD_SET_RENDER_ADAPTER, nullptr, 0, nullptr, 0);
    } else {
        debug_print(kFn, __LINE__, L"Display driver is using default GPU for the shared surface\n");
    }
    if (m_hardwareCursor.load() && version >= 3) Control(IOCTL_IDD_ENABLE_HARDWARE_CURSOR, nullptr, 0, nullptr, 0);
    if (version >= 3) {
        const uint32_t count = m_reencodeFrameCount.load();
        Control(IOCTL_IDD_SET_REENCODE_FRAME_COUNT, &count, sizeof count, nullptr, 0);
    }
    if (version >= 4) {
        const uint32_t max[2] = {m_maxMonitors.load(), version};
        Control(IOCTL_IDD_SET_MAX_MONITORS, max, sizeof max, nullptr, 0);
    }
    int plugError = 0;
    const bool plugged = PlugInMonitor(m_wantedWidth.load(), m_wantedHeight.load(), &plugError);
    if (!plugged) m_plugInRefused.store(true);
    m_plugInAnswered.store(true);
    if (!plugged) {
        debug_print(kFn, __LINE__, L"Plug In Monitor Failed.  Last Error = %u\n", static_cast<unsigned>(plugError));
        log_m_format(kTag, "The display driver refused to plug in monitor %u at %ux%u (error %d)", m_monitorId.load(),
                     m_wantedWidth.load(), m_wantedHeight.load(), plugError);
        StopCursorAcquisition();
        return;  // the run flag stays set: an abnormal end
    }
    // The plug-in above was at the wanted size: a request made before the start is done.
    m_monitorResetRequest.store(false);

    const uint32_t id = m_monitorId.load();
    const uint32_t keyedMutexWait = version >= 4 ? 100 : 0;
    IddFrameStatus status{};
    std::unique_ptr<::IddCursorInfo> cursor;
    std::unique_ptr<Ivra_PrimaryMirror> mirror;
    m_loopRunning.store(true);
    while (m_acquisitionRun.load()) {
        Ivra_EncoderPipeline* pipeline = m_videoPipeline.load();
        if (m_mirrorPrimary.load()) {
            if (!mirror) {
                // The virtual monitor leaves the desktop while the session shows the primary monitor.
                log_m_format(kTag, "Monitor %u mirrors the primary monitor", id);
                CloseSurface();
                SendUnplug();
                if (pipeline) pipeline->RequestReconfigure();
                // The pointer of the mirrored monitor goes where the virtual monitor's would: as records to
                // the cursor pipeline when the peer takes them, else drawn into the frames.
                mirror = std::make_unique<Ivra_PrimaryMirror>(pipeline, m_cursorPipeline.load());
                SetMirroring(true);
            }
            if (!m_streamingEnabled.load()) Pause(100);
            else if (!mirror->Step(!m_hardwareCursor.load())) Pause(250);
            continue;
        }
        if (mirror) {
            log_m_format(kTag, "Monitor %u extends the desktop again", id);
            mirror.reset();
            if (pipeline) pipeline->RequestReconfigure();
            m_monitorResetRequest.store(false);  // the plug-in is at the wanted size
            PlugInMonitor(m_wantedWidth.load(), m_wantedHeight.load());
            status = {};
            m_surfaceFailureCount = 0;
            SetMirroring(false);
        }
        if (m_monitorUnplugged.load()) {
            SendUnplug();
            if (pipeline) pipeline->Reset();
            Pause(250);
            continue;
        }
        if (m_surfaceResetRequest.load() && m_surfaceOpen.load()) {
            if (pipeline) pipeline->RequestReconfigure();
            m_surfaceResetRequest.store(false);
            if (version >= 4) CloseSurface();
        }
        if (m_monitorResetRequest.exchange(false)) {
            log_m_format(kTag, "Resetting Monitor %u", id);
            SendUnplug();
            PlugInMonitor(m_wantedWidth.load(), m_wantedHeight.load());
            CloseSurface();
            m_surfaceFailureCount = 0;
        }
        if (!m_surfaceOpen.load() || (status.flags & kBitStopped) || version < 4) {
            IddMonitorRequest request{1, id};
            status = {};
            Control(IOCTL_IDD_GET_FRAME_STATUS, &request, sizeof request, &status, sizeof status);
            if (version < 4 && m_hardwareCursor.load()) {
                if (!m_acquisitionRun.load()) break;
                if (status.flags & kBitCursorChanged) {
                    if (!cursor) cursor = std::make_unique<::IddCursorInfo>();
                    if (Control(IOCTL_IDD_QUERY_CURSOR, &request, sizeof request, cursor.get(), sizeof(::IddCursorInfo)))
                        HandCursorOn(*cursor);
                }
            }
        }
        if (!m_acquisitionRun.load()) break;
        if (status.flags & kBitStopped) {
            CloseSurface();  // the status is asked again until a new surface is open
        }
        if (!m_acquisitionRun.load()) break;
        if (m_monitorUnplugged.load()) continue;
        if (!m_surfaceOpen.load()) {
            IddMonitorRequest request{1, id};
            IddSharedSurfaceInfo info{};
            int surfaceError = 0;
            if (Control(IOCTL_IDD_GET_SHARED_SURFACE, &request, sizeof request, &info, sizeof info, &surfaceError)) {
                log_m_format(kTag, "Creating Shared Surface with timeout = %u ms and retransmit count = %u", keyedMutexWait,
                             kRetransmitCount);
                auto surface = std::make_unique<Ivra_DXGISharedSurface>(pipeline, keyedMutexWait, kRetransmitCount);
                const bool opened = surface->CreateSharedSurface(info);
                surface->SetFrameLimiter(m_frameLimiter.load());
                {
                    std::lock_guard<std::mutex> lock(m_surfaceLock);
                    m_surface = std::move(surface);
                }
                if (opened) {
                    m_surfaceOpen.store(true);
                    m_surfaceFailureCount = 0;
                }
            } else {
                if (surfaceError == kErrorNotReady)
                    log_m_format(kTag, "Waiting for driver to generate the virtual monitor %u", id);
                else
                    log_m_format(kTag, "Unable to acquire surface from the Ivra Display driver for monitor %u! Last error: 0x%08X",
                                 id, static_cast<unsigned>(surfaceError));
                Pause(100);
                if (++m_surfaceFailureCount > 5) {
                    log_m(kTag, L"Attempt to reset the monitor because we couldn't locate the shared surface");
                    m_monitorResetRequest.store(true);
                    m_surfaceFailureCount = 0;
                }
                continue;
            }
        }
        if (!m_streamingEnabled.load()) {
            if (m_surface) m_surface->DiscardPendingFrame();
            if (pipeline) pipeline->RequestReconfigure();
            Pause(100);
        } else if (m_surfaceOpen.load() && m_surface) {
            if (!m_surface->GetFrame(nullptr, nullptr)) {
                log_m_format(kTag, "Unable to acquire frame for monitor %u from the Ivra Display driver surface! Last error: 0x%08X",
                             id, 0u);
                m_surfaceOpen.store(false);
                Pause(500);
            }
        }
    }
    mirror.reset();
    SetMirroring(false);
    {
        std::lock_guard<std::mutex> lock(m_wakeLock);
        m_loopRunning.store(false);
    }
    m_mirrorSwitched.notify_all();
    CloseSurface();
    SendUnplug();
    // The cursor loop belongs to the plugged-in monitor: it ends with it, also when a stopper came
    // before the plug-in had started it.
    StopCursorAcquisition();
}

void Ivra_DisplayDriverInterface::RunCursorAcquisition() {
    const uint32_t id = m_monitorId.load();
    log_m_format(kTag, "Entering Cursor Acquisition Thread for Monitor %u", id);
    std::shared_ptr<Platform::sync::Event> event;
    {
        std::lock_guard<std::mutex> lock(m_threadLock);
        event = m_cursorEvent;
    }
    auto record = std::make_unique<::IddCursorInfo>();
    while (m_cursorRun.load()) {
        if (!event) {
            std::unique_lock<std::mutex> lock(m_wakeLock);
            m_wake.wait_for(lock, std::chrono::milliseconds(100));
            std::lock_guard<std::mutex> l(m_threadLock);
            event = m_cursorEvent;
            continue;
        }
        const int32_t r = event->Wait(Platform::sync::kInfinite);
        if (!m_cursorRun.load()) break;
        if (r != Platform::sync::kWaitObject0) {
            log_m_format(kTag, "Unexpected wait result in cursor acquisition thread: %lu", static_cast<unsigned long>(r));
            continue;
        }
        const IddMonitorRequest request{1, id};
        int error = 0;
        if (m_surfaceOpen.load() &&
            Control(IOCTL_IDD_QUERY_CURSOR, &request, sizeof request, record.get(), sizeof(::IddCursorInfo), &error)) {
            HandCursorOn(*record);
        } else if (error == kErrorNotReady || !m_surfaceOpen.load()) {
            log_detailed_m_format(kTag, "Cursor acquisition blocked because the driver is still initializing for monitor %u", id);
        } else {
            log_detailed_m_format(kTag, "Failed to get cursor data from the driver for monitor %u", id);
        }
    }
    log_m_format(kTag, "Exiting Cursor Acquisition Thread for Monitor %u", id);
}

Ivra_DisplayDriverInterface* Ivra_DisplayDriverInterface::AcquireDisplayDriverInterface(
    Ivra_DisplayDriverListener& listener) {
    std::lock_guard<std::mutex> lock(g_mapLock);
    for (uint32_t id = 0; id < kMaxVirtualMonitors; ++id) {
        if (Map().count(id)) continue;
        auto object = std::make_unique<Ivra_DisplayDriverInterface>(listener);
        object->SetMonitorId(id);
        object->SetMaxMonitors(kMaxVirtualMonitors);
        Ivra_DisplayDriverInterface* raw = object.get();
        Map().emplace(id, std::move(object));
        return raw;
    }
    return nullptr;
}

void Ivra_DisplayDriverInterface::ReleaseDisplayDriverInterface(Ivra_DisplayDriverInterface* driverInterface) {
    if (!driverInterface) return;
    std::unique_ptr<Ivra_DisplayDriverInterface> gone;
    {
        std::lock_guard<std::mutex> lock(g_mapLock);
        auto it = Map().find(driverInterface->GetMonitorId());
        if (it == Map().end() || it->second.get() != driverInterface) return;
        gone = std::move(it->second);
        Map().erase(it);
    }
    // Destroyed outside the map's lock: its destructor joins the loops it runs.
}

uint32_t Ivra_DisplayDriverInterface::GetDisplayDriverInterfaceCount() {
    std::lock_guard<std::mutex> lock(g_mapLock);
    return static_cast<uint32_t>(Map().size());
}

void Ivra_DisplayDriverInterface::RequestSurfaceResetForAllMonitors() {
    std::lock_guard<std::mutex> lock(g_mapLock);
    for (auto& [id, object] : Map()) object->RequestSurfaceReset();
}

}  // namespace Ivra::Video
