#include "Subsystems/IvraVideo/IvraDisplayController.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdarg>

#include "Platform/display/display.h"
#include "Platform/topology/topology.h"
#include "Subsystems/IvraVideo/Ivra_VideoPipeline.h"
#include "Subsystems/utility/Ivra_Log.h"
#include "Subsystems/utility/Ivra_MonitorOrientationCueOverlay.h"
#include "Subsystems/utility/Ivra_MonitorUtil.h"
#include "Subsystems/utility/Ivra_Time.h"

namespace disp = Platform::display;
using Ivra::Video::Ivra_DisplayDriverInterface;

namespace {

const wchar_t* const kTag = L"ivradisplay";
const wchar_t* const kFn = L"IvraDisplayController";
void Log(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Log(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const std::string text = get_variable_argument_log_message(format, args);
    va_end(args);
    log_m(kTag, text.c_str());
    debug_print(kFn, 0, L"%s\n", text.c_str());
}

// Aspect ratios (height / width) and their common resolutions.
struct AspectEntry {
    double ratio;
    std::vector<std::pair<int32_t, int32_t>> sizes;
};
const std::vector<AspectEntry>& AspectTable() {
    static const std::vector<AspectEntry> table = {
        {2.0 / 3.0, {{3000, 2000}, {2400, 1600}, {2256, 1504}, {2160, 1440}, {1920, 1280}, {720, 480}}},
        {3.0 / 4.0, {{1600, 1200}, {1440, 1080}, {960, 720}}},
        {9.0 / 16.0, {{3840, 2160}, {2560, 1440}, {1920, 1080}, {1280, 720}, {854, 480}}},
        {10.0 / 16.0,
         {{3840, 2400}, {3072, 1920}, {2880, 1800}, {2560, 1600}, {1920, 1200}, {1680, 1050}, {1440, 900}, {1280, 800}}},
        {3.0 / 7.0, {{6880, 2880}, {3440, 1440}, {2560, 1080}, {1792, 768}, {1280, 540}}},
        {3.0 / 8.0, {{10240, 3840}, {7680, 2880}, {5760, 2160}, {5120, 1920}, {3840, 1440}, {2880, 1080}}},
    };
    return table;
}

const AspectEntry& NearestAspect(double r) {
    const auto& table = AspectTable();
    size_t best = 0;
    for (size_t i = 1; i < table.size(); ++i)
        if (std::fabs(table[i].ratio - r) <= std::fabs(table[best].ratio - r)) best = i;
    return table[best];
}

int32_t RoundUpToEven(int32_t v) { return (v % 2) ? v + 1 : v; }

std::vector<std::pair<int32_t, int32_t>> ScaledSizes(int32_t W, int32_t H) {
    const double r = static_cast<double>(H) / static_cast<double>(W);
    const int32_t half = W / 2;
    const std::pair<int32_t, int32_t> first{half, RoundUpToEven(static_cast<int32_t>(std::trunc(half * r)))};
    std::pair<int32_t, int32_t> second = first, third = first;
    if (half < W) {
        const int32_t e = RoundUpToEven(W - (W - half) * 2 / 3);
        const int32_t g = RoundUpToEven(W - (W - half) / 3);
        second = {e, RoundUpToEven(static_cast<int32_t>(std::trunc(e * r)))};
        third = {g, RoundUpToEven(static_cast<int32_t>(std::trunc(g * r)))};
    }
    return {first, second, third, {W, H}};
}

// The primary screen's size: the attached device flagged primary, else the first attached one.
bool PrimaryScreen(uint32_t* width, uint32_t* height, std::wstring* name = nullptr) {
    disp::DeviceRecord device;
    std::wstring chosen;
    for (uint32_t i = 0; disp::GetDevice(i, device); ++i) {
        if (!(device.stateFlags & disp::kAttachedToDesktop)) continue;
        if (device.description == disp::kVirtualTargetName) continue;
        if (chosen.empty() || (device.stateFlags & disp::kPrimaryDevice)) chosen = device.name;
        if (device.stateFlags & disp::kPrimaryDevice) break;
    }
    disp::Mode mode;
    if (chosen.empty() || !disp::GetCurrentMode(chosen, mode)) return false;
    *width = mode.width;
    *height = mode.height;
    if (name) *name = chosen;
    return true;
}

uint32_t RotationOfMode(const disp::Mode& mode) { return mode.height > mode.width ? 2u : 1u; }

// The system error code of a failed mode change.
int ModeChangeError(int result) { return result == disp::kChangeBadMode ? disp::kErrorInvalidParameter : 31; }

// The active path of the primary real monitor and its device name; -1 without one.
int32_t PrimaryPath(const std::vector<disp::Path>& paths, std::wstring* deviceName) {
    std::wstring primary;
    uint32_t w = 0, h = 0;
    if (!PrimaryScreen(&w, &h, &primary)) return -1;
    for (size_t i = 0; i < paths.size(); ++i) {
        std::wstring name;
        if (disp::GetSourceName(paths[i].sourceAdapter, paths[i].sourceId, name) == disp::kSuccess && name == primary) {
            if (deviceName) *deviceName = name;
            return static_cast<int32_t>(i);
        }
    }
    return -1;
}

}  // namespace

uint32_t IvraQualityToEncoderQuality(int32_t qualityIndex) {
    switch (qualityIndex) {
        case 0: return 67;
        case 1: return 33;
        case 2: return 100;
        default: return 0;
    }
}

std::atomic<uint32_t> IvraDisplayController::s_pauseScale{100};

void IvraDisplayController::Pause(uint32_t ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms * s_pauseScale.load() / 100));
}

IvraDisplayController::IvraDisplayController(IvraInstance* session, IvraDisplayControllerServices& services)
    : m_services(services), m_creationMs(GetTimeMs()), m_session(session), m_overlay(std::make_unique<Ivra::Utility::Ivra_MonitorOrientationCueOverlay>()),
      m_imageSource(services) {
    log_m_format(kTag, "IvraDisplayController constructing %p", static_cast<void*>(this));
    buildFallbackList();
    readPrimaryScreenSize();
}

IvraDisplayController::~IvraDisplayController() {
    log_m_format(kTag, "IvraDisplayController destructing %p", static_cast<void*>(this));
    IvraDisplayController* self = this;
    m_services.lastStarted.compare_exchange_strong(self, nullptr);
    IvraDisplayControllerServices* services = &m_services;
    if (services->readSetting("IvraSuccessfulConnect", 0) == 0) services->writeSetting("IvraSuccessfulConnect", 1);
    if (m_primaryResolutionChanged) {
        log_m(kTag, L"IvraDisplayController::~IvraDisplayController - Primary monitor resolution not reset before display "
                    L"driver shutdown!");
        setPrimaryMonitorResolutionToNative(false);
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        services->sendDeviceDisconnected(m_session ? services->connectionId(m_session) : std::wstring());
    }
    // The display-driver thread ends once its loop is stopped; it must not outlive the image source.
    m_imageSource.StopAcquisition();
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(m_threadLock);
        threads = std::move(m_oldThreads);
        if (m_driverThread.joinable()) threads.push_back(std::move(m_driverThread));
    }
    for (std::thread& t : threads) {
        if (t.get_id() == std::this_thread::get_id()) t.detach();
        else if (t.joinable()) t.join();
    }
    m_overlay.reset();
}

void IvraDisplayController::readPrimaryScreenSize() {
    // While the primary monitor shows the device's native size, its own size is the one to go back to.
    if (m_primaryResolutionChanged) return;
    uint32_t w = 0, h = 0;
    if (PrimaryScreen(&w, &h)) {
        m_primaryWidth = w;
        m_primaryHeight = h;
    }
}

std::wstring IvraDisplayController::gdiDeviceName() const {
    std::lock_guard<std::mutex> lock(m_nameLock);
    return m_gdiDeviceName;
}

bool IvraDisplayController::startDisplay(bool useNativeResolution) {
    Log("IvraDisplayController::startDisplay");
    IvraDisplayControllerServices* services = &m_services;
    if (m_session && services->isStopping(m_session)) return false;
    std::unique_lock<std::mutex> lock(m_mutex);
    services->lastStarted.store(this);
    m_useNativeResolution.store(useNativeResolution);
    Ivra::Video::Ivra_DisplayDriverHandlePtr handle = services->displayDriverHandle();
    if (!handle) {
        Log("Don't have Ivra driver!");
        services->reportDisplayDriverStatus(false);
        services->showDisplayDriverNotFoundDialog();
        return false;
    }
    services->reportDisplayDriverStatus(true);
    Log("doesHaveIvraDisplayDriver() true");
    readPrimaryScreenSize();
    Log("  primaryScreenWidth = %u,  primaryScreenHeight = %u", m_primaryWidth, m_primaryHeight);
    int32_t w = 0, h = 0;
    if (useNativeResolution) {
        w = m_nativeWidth;
        h = m_nativeHeight;
    } else {
        getStoredResolution(&w, &h);
        Log("  storedWidth = %u,  storedHeight = %u", static_cast<uint32_t>(w), static_cast<uint32_t>(h));
    }
    m_imageSource.SetScreenSize(static_cast<uint32_t>(std::max(w, 0)), static_cast<uint32_t>(std::max(h, 0)));
    m_plugInRefused.store(false);
    startDisplayDriverThread();
    {
        std::unique_lock<std::mutex> init(m_initLock);
        if (!m_initChanged.wait_for(init, std::chrono::milliseconds(10000), [this] { return m_driverInitialized; })) {
            Log("Timeout occurred waiting for Display Driver Initialization!");
            services->reportGenericAnalyticEvent(L"Display Driver Initialization Timeout");
        }
    }
    // The search starts once the driver has answered the plug-in (it answers with the monitor on the
    // desktop); the retries below are for a monitor that is still late after that.
    const auto plugInDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(10000);
    while (!m_mirrored.load() && !m_imageSource.PlugInAnswered() && !m_driverThreadDone.load() &&
           std::chrono::steady_clock::now() < plugInDeadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // A refused plug-in is a final answer: the monitor is not coming, so it is not searched for. (The
    // driver thread notes it before it lets the image source go.)
    if (m_imageSource.PlugInRefused() || m_plugInRefused.load()) {
        m_plugInRefused.store(true);
        log_m_format(kTag, "The virtual monitor could not be plugged in at %dx%d: the display driver refused it", w, h);
        lock.unlock();
        stopDisplay();
        return false;
    }
    Pause(100);
    m_displayFound.store(false);
    int32_t index = findVirtualMonitor();
    Log("  targetSourceID %d", index);
    bool found = index >= 0;
    if (!found) {
        Log("Didn't find display the first time, trying again...");
        for (int remaining = 7; remaining >= -1 && !found; --remaining) {
            Pause(500);
            index = findVirtualMonitor();
            Log("  targetSourceID %d", index);
            found = index >= 0;
            if (!found) Log("Didn't find display %d attempts remaining.", std::max(remaining, 0));
            if (remaining == 0) break;
        }
    }
    if (!found) {
        Log("Could not identify Ivra Monitor, checking to see if it is disabled...");
        checkAndEnableIvraDisplayMonitor();
        index = findVirtualMonitor();
        found = index >= 0;
        if (found) Log("Found Display After Re-Enabling");
    }
    if (found) {
        Log("Did find display");
        m_displayFound.store(true);
    }
    if (!useNativeResolution && !m_mirrored.load() && services->readSetting("IvraSuccessfulConnect", 0) == 0) {
        lock.unlock();
        forceUnmirror();
        lock.lock();
        m_mirrored.store(false);
    }
    const int32_t rate = services->readSetting("IvraFramerate", 60);
    Ivra::Utility::Ivra_MonitorUtil::SetIvraDisplayMonitorFrequency(static_cast<uint32_t>(rate));
    if (m_session && services->isRemoteDesktopSession(m_session)) services->setFrameRate(m_session, rate);
    if (useNativeResolution || m_mirrored.load()) setMainScreenResolution(m_primaryWidth, m_primaryHeight);
    m_qualityIndex = services->readSetting("IvraQuality", 0);
    setDisplayOrientation();
    if (!useNativeResolution && !m_mirrored.load() && services->orientationCueEnabled())
        m_overlay->Start(8000, static_cast<int32_t>(m_imageSource.GetMonitorId()));
    if (!m_session || !services->isStopping(m_session)) {
        m_started.store(true);
        return true;
    }
    lock.unlock();
    stopDisplay();
    return false;
}

void IvraDisplayController::checkAndEnableIvraDisplayMonitor() {
    disp::DeviceRecord device;
    for (uint32_t i = 0; disp::GetDevice(i, device); ++i) {
        if ((device.stateFlags & disp::kAttachedToDesktop) || device.description != disp::kVirtualTargetName) continue;
        Log("Found Ivra Display Device that is disabled.  Attempting to enable.");
        const int r = disp::AttachDevice(device.name);
        if (r != disp::kChangeSuccessful) {
            const int code = ModeChangeError(r);
            Log("ChangeDisplaySettingsEx returned with error code %d (0x%08X)", code, static_cast<uint32_t>(code));
        } else {
            Log("Display Change Successful!");
        }
        return;
    }
}

void IvraDisplayController::startDisplayDriverThread() {
    Log("IvraDisplayController::startDisplayDriverThread");
    {
        std::lock_guard<std::mutex> init(m_initLock);
        m_driverInitialized = false;
    }
    Log("  Creating Display Driver Thread");
    std::lock_guard<std::mutex> lock(m_threadLock);
    if (m_driverThread.joinable()) m_oldThreads.push_back(std::move(m_driverThread));
    m_driverThreadDone.store(false);
    m_driverThread = std::thread([this] { DisplayDriverThread(); });
}

void IvraDisplayController::DisplayDriverThread() {
    Log("DisplayDriverThread");
    debug_print(kFn, __LINE__, L"Starting Display Driver Thread...\n");
    IvraDisplayControllerServices* services = &m_services;
    bool abnormal = false;
    if (!services->mainObjectExists()) {
        Log("  displayControllerInstance is NULL");
    } else if (m_imageSource.Initialize(services->displayDriverHandle())) {
        Log("Calling Ivra_DisplayDriverSingleton::RunImageAcquisitionThread()");
        {
            std::lock_guard<std::mutex> init(m_initLock);
            m_driverInitialized = true;
        }
        m_initChanged.notify_all();
        m_imageSource.RunImageAcquisitionThread(services->videoSession(m_session), services->videoProgram(),
                                                IvraQualityToEncoderQuality(m_qualityIndex), m_initialBitRate);
        Log("Returned from Calling Ivra_DisplayDriverSingleton::RunImageAcquisitionThread()");
        // Asked before the shut-down: afterwards no interface is held and the answer is always no.
        abnormal = m_imageSource.HadAbnormalExit();
        if (m_imageSource.PlugInRefused()) m_plugInRefused.store(true);
        m_imageSource.Shutdown();
    } else {
        Log("  FAILED to initialize the Display Driver!");
        m_imageSource.Shutdown();
    }
    m_driverThreadDone.store(true);
    m_initChanged.notify_all();
    // A refused plug-in is not restarted: the next start would meet the same answer (the start that asked
    // for it reports the failure to its session).
    if (abnormal && m_plugInRefused.load()) {
        Log("The display driver refused the virtual monitor: the display is not restarted.");
    } else if (abnormal && m_services.lastStarted.load() == this) {
        Log("Abnormal shutdown of the display driver detected!  Attempting to restart...");
        stopDisplay();
        Pause(500);
        if (m_services.lastStarted.load() == this) startDisplay(false);
    }
    Log("DisplayDriverThread done.");
    debug_print(kFn, __LINE__, L"Exiting Display Driver Thread...\n");
}

bool IvraDisplayController::stopDisplay() {
    Log("stopDisplay");
    m_imageSource.StopAcquisition();
    std::unique_lock<std::mutex> lock(m_threadLock);
    if (m_driverThread.joinable()) {
        if (m_driverThread.get_id() == std::this_thread::get_id()) {
            // A restart from the thread itself: it ends right after.
        } else {
            bool done;
            {
                std::unique_lock<std::mutex> init(m_initLock);
                done = m_initChanged.wait_for(init, std::chrono::milliseconds(750),
                                              [this] { return m_driverThreadDone.load(); });
            }
            if (done) {
                std::thread t = std::move(m_driverThread);
                lock.unlock();
                t.join();
                lock.lock();
            } else {
                debug_print(kFn, __LINE__, L"Abnormal shutdown of the Display Driver Thread Detected.  Wait return = %d\n",
                            258);
            }
        }
    }
    m_started.store(false);
    return true;
}

int32_t IvraDisplayController::findVirtualMonitor() {
    Log("IvraDisplayController::findVirtualMonitor");
    std::vector<disp::Path> paths;
    const int r = disp::QueryActivePaths(paths);
    if (r != disp::kSuccess) {
        Log("findVirtualMonitor: QueryDisplayConfig failed with error %d", r);
        m_targetPathIndex.store(-1);
        return -1;
    }
    if (m_mirrored.load()) {
        // Mirroring: the session shows the primary monitor, whose path stands for the virtual monitor's.
        std::wstring gdi;
        const int32_t primary = PrimaryPath(paths, &gdi);
        if (primary >= 0) {
            std::lock_guard<std::mutex> lock(m_nameLock);
            m_gdiDeviceName = gdi;
        }
        log_detailed_m_format(kTag, "  Mirrored primary path %d (%ls)", primary, gdi.c_str());
        m_targetPathIndex.store(primary);
        return primary;
    }
    const uint32_t id = m_imageSource.GetMonitorId();
    const bool haveInterface = m_imageSource.HasInterface();
    for (size_t i = 0; i < paths.size(); ++i) {
        const disp::Path& p = paths[i];
        log_detailed_m_format(kTag, "Path Element %d Flags = 0x%02X", static_cast<int>(i), 1u);
        log_detailed_m_format(kTag, "  Source adapter 0x%llx id %u, target adapter 0x%llx id %u",
                              static_cast<unsigned long long>(p.sourceAdapter), p.sourceId,
                              static_cast<unsigned long long>(p.targetAdapter), p.targetId);
        disp::TargetName name;
        const int e = disp::GetTargetName(p.targetAdapter, p.targetId, name);
        if (e != disp::kSuccess) {
            Log("findVirtualMonitor: DisplayConfigGetDeviceInfo failed with error %d for "
                "DISPLAYCONFIG_DEVICE_INFO_GET_TARGET_NAME", e);
            continue;
        }
        if (name.friendlyName != disp::kVirtualTargetName) continue;
        // The monitor is ours when the driver registered it under our monitor id.
        if (!haveInterface || name.connectorInstance != id) continue;
        std::wstring gdi;
        const int s = disp::GetSourceName(p.sourceAdapter, p.sourceId, gdi);
        if (s != disp::kSuccess) {
            Log("findVirtualMonitor: DisplayConfigGetDeviceInfo failed with error %d for "
                "DISPLAYCONFIG_DEVICE_INFO_GET_SOURCE_NAME", s);
            continue;
        }
        {
            std::lock_guard<std::mutex> lock(m_nameLock);
            m_gdiDeviceName = gdi;
            m_devicePath = gdi;
        }
        Log("Found Ivra Display Monitor!");
        log_detailed_m_format(kTag, "  Detected Source = %d", static_cast<int>(p.sourceId));
        log_detailed_m_format(kTag, "  viewGdiDeviceName = %ls", gdi.c_str());
        m_targetPathIndex.store(static_cast<int32_t>(i));
        return static_cast<int32_t>(i);
    }
    m_targetPathIndex.store(-1);
    return -1;
}

void IvraDisplayController::mapDisplay() {
    Log("IvraDisplayController::mapDisplay");
    m_mirrorSizeMismatch = false;
    std::vector<disp::Path> paths;
    if (disp::QueryActivePaths(paths) != disp::kSuccess) return;
    log_detailed_m_format(kTag, "GetDisplayConfigBufferSizes returned %d path elements and %d mode elements",
                          static_cast<int>(paths.size()), static_cast<int>(paths.size() * 2));
    const int32_t index = m_targetPathIndex.load();
    if (index < 0 || static_cast<size_t>(index) >= paths.size()) {
        Log("MapDisplay: Invalid Target Source ID specified!");
        return;
    }
    std::wstring firstName;
    disp::Mode first;
    if (disp::GetSourceName(paths[0].sourceAdapter, paths[0].sourceId, firstName) == disp::kSuccess &&
        disp::GetCurrentMode(firstName, first))
        m_primaryRotation = RotationOfMode(first);
    Log("MapDisplay:  Primary Monitor Rotation Detected as type %d", m_primaryRotation);
    std::wstring ourName;
    disp::Mode ours;
    if (disp::GetSourceName(paths[index].sourceAdapter, paths[index].sourceId, ourName) != disp::kSuccess ||
        !disp::GetCurrentMode(ourName, ours))
        return;
    m_left = ours.x;
    m_top = ours.y;
    m_width = static_cast<int32_t>(ours.width);
    m_height = static_cast<int32_t>(ours.height);
    m_right = m_left + m_width;
    m_bottom = m_top + m_height;
    m_positionX = ours.x;
    m_positionY = ours.y;
    m_targetRotation = RotationOfMode(ours);
    Log("MapDisplay():  Ivra display target rotation: %d", m_targetRotation);
    // A partner shows the same desktop region; while mirroring, the primary monitor is the partner itself.
    bool partner = false;
    if (m_mirrored.load()) {
        partner = true;
        m_partnerRotation = m_targetRotation;
        Log("MapDisplay():  Mirrored source display rotation: %d", m_partnerRotation);
    }
    for (size_t i = 0; i < paths.size() && !m_mirrored.load(); ++i) {
        if (static_cast<int32_t>(i) == index) continue;
        std::wstring name;
        disp::Mode mode;
        if (disp::GetSourceName(paths[i].sourceAdapter, paths[i].sourceId, name) != disp::kSuccess ||
            !disp::GetCurrentMode(name, mode)) {
            log_detailed_m_format(kTag, "MapDisplay():  DisplayConfigGetDeviceInfo failed with error 0x%08X", 1168u);
            continue;
        }
        if (mode.x == ours.x && mode.y == ours.y) {
            partner = true;
            m_partnerRotation = RotationOfMode(mode);
            Log("MapDisplay():  Mirrored source display rotation: %d", m_partnerRotation);
            m_mirrorSizeMismatch = mode.width != ours.width || mode.height != ours.height;
        }
    }
    if (!partner) Log("MapDisplay():  Ivra display not mirrored");
    // The virtual screen: the union of the attached devices.
    int32_t l = 0, t = 0, r = 0, b = 0;
    bool any = false;
    disp::DeviceRecord device;
    for (uint32_t i = 0; disp::GetDevice(i, device); ++i) {
        disp::Mode mode;
        if (!(device.stateFlags & disp::kAttachedToDesktop) || !disp::GetCurrentMode(device.name, mode)) continue;
        const int32_t x2 = mode.x + static_cast<int32_t>(mode.width), y2 = mode.y + static_cast<int32_t>(mode.height);
        if (!any) {
            l = mode.x, t = mode.y, r = x2, b = y2;
            any = true;
        } else {
            l = std::min(l, mode.x), t = std::min(t, mode.y), r = std::max(r, x2), b = std::max(b, y2);
        }
    }
    if (l != m_vLeft || t != m_vTop || r != m_vRight || b != m_vBottom) {
        m_vLeft = l, m_vTop = t, m_vRight = r, m_vBottom = b;
        Log("MapDisplay Virtual Display Rectangle (%d, %d) to (%d, %d).  VRect Size is [%d x %d]", l, t, r, b, r - l, b - t);
    }
}

bool IvraDisplayController::applyRotation(uint32_t rotation) {
    // A virtual monitor turns by being plugged in again with its sides exchanged.
    const std::wstring name = gdiDeviceName();
    disp::Mode mode;
    if (name.empty() || !disp::GetCurrentMode(name, mode)) return false;
    const uint32_t longSide = std::max(mode.width, mode.height), shortSide = std::min(mode.width, mode.height);
    if (rotation == 2) m_imageSource.SetScreenSize(shortSide, longSide);
    else m_imageSource.SetScreenSize(longSide, shortSide);
    return true;
}

bool IvraDisplayController::setDisplayOrientation() {
    Log("IvraDisplayController::setDisplayOrientation");
    std::vector<disp::Path> paths;
    if (disp::QueryActivePaths(paths) != disp::kSuccess) return false;
    const int32_t index = m_targetPathIndex.load();
    if (!m_displayFound.load() || index < 0 || static_cast<size_t>(index) >= paths.size()) return false;
    IvraDisplayControllerServices* services = &m_services;
    const int32_t code = m_session ? services->deviceModelCode(m_session) : 1;
    const int32_t requested = m_requestedOrientation.load();
    const uint32_t wanted = requested == 31 ? 1u : requested == 32 ? 2u : (!m_session || (code % 2) != 0) ? 1u : 2u;
    if (m_mirrored.load()) {
        // The primary monitor keeps the user's orientation: the device shows it as it is.
        mapDisplay();
        return true;
    }
    std::wstring name;
    disp::Mode mode;
    if (disp::GetSourceName(paths[index].sourceAdapter, paths[index].sourceId, name) == disp::kSuccess &&
        disp::GetCurrentMode(name, mode) && RotationOfMode(mode) != wanted) {
        if (!applyRotation(wanted)) Log("setDisplayOrientation: SetDisplayConfig returned with error %d", 1168);
    }
    m_targetRotation = wanted;
    mapDisplay();
    return true;
}

void IvraDisplayController::forceMirror() {
    Log("IvraDisplayController::forceMirror");
    IvraDisplayControllerServices* services = &m_services;
    const bool live = !m_session || !services->isStopping(m_session);
    if (live && m_session) services->sendAdjustingTrigger(m_session);
    // A virtual monitor's pixels are its own area of the X screen and cannot show another output's: the
    // session mirrors by streaming the primary monitor itself, with the virtual monitor unplugged.
    if (m_imageSource.SetMirrorPrimary(true)) {
        m_mirrored.store(true);
        m_displayFound.store(findVirtualMonitor() >= 0);
        mapDisplay();
    } else {
        Log("forceMirror: SetDisplayConfig returned with error %d", disp::kErrorNotFound);
    }
    if (live && m_session) services->sendAdjustingTrigger(m_session);
}

void IvraDisplayController::forceUnmirror() {
    Log("IvraDisplayController::forceUnmirror");
    IvraDisplayControllerServices* services = &m_services;
    if (m_session) services->sendAdjustingTrigger(m_session);
    // The virtual monitor is plugged in again beside the other monitors, at the size the device asks for.
    if (m_mirrored.load()) {
        int32_t w = m_nativeWidth, h = m_nativeHeight;
        if (!m_useNativeResolution.load()) getStoredResolution(&w, &h);
        // In the device's orientation (an even model code is a portrait device).
        const int32_t code = m_session ? m_services.deviceModelCode(m_session) : 1;
        if (m_session && (code % 2) == 0) {
            const int32_t longSide = std::max(w, h), shortSide = std::min(w, h);
            w = shortSide;
            h = longSide;
        }
        if (w > 0 && h > 0) m_imageSource.SetScreenSize(static_cast<uint32_t>(w), static_cast<uint32_t>(h));
    }
    const bool wasMirrored = m_mirrored.load();
    // The primary monitor leaves the session with its own size.
    if (wasMirrored && m_primaryResolutionChanged) setPrimaryMonitorResolutionToNative(false);
    const bool replugged = m_imageSource.SetMirrorPrimary(false);
    int topology = 0;
    const int r = Platform::topology::QueryTopology(&topology);
    const bool historyOk =
        replugged && r == Platform::topology::kSuccess && topology != Platform::topology::kTopologyClone;
    if (historyOk) {
        m_mirrored.store(false);
        if (wasMirrored) {
            // The path found while mirroring was the primary monitor's; the virtual one is found anew.
            m_displayFound.store(false);
            m_targetPathIndex.store(-1);
        }
    }
    if (!historyOk || (topology != Platform::topology::kTopologyExtend && topology != Platform::topology::kTopologyInternal)) {
        // The mirrored flag stays as it was: only the history's answer counts for it.
        Log("forceUnmirror::Unable to Extend monitors using history, Forcing...");
        if (Platform::topology::SetExtendTopology() != Platform::topology::kSuccess)
            Log("forceUnmirror::Unable to Extend monitors.  An exceptional error occurred.");
    }
    if (m_session) services->sendAdjustingTrigger(m_session);
}

void IvraDisplayController::forceExtend() {
    Log("IvraDisplayController::forceExtend");
    if (Ivra_DisplayDriverInterface::GetDisplayDriverInterfaceCount() == 1) forceUnmirror();
}

void IvraDisplayController::setDisplayResolution() {
    Log("IvraDisplayController::setDisplayResolution");
    debug_print(kFn, __LINE__, L"Setting resolution\n");
    IvraDisplayControllerServices* services = &m_services;
    if (!services->displayDriverHandle()) return;
    const bool mirrored = services->isConfigurationMirrored() || m_mirrored.load();
    bool setMain = false;
    uint32_t mainW = 0, mainH = 0;
    if (m_useNativeResolution.load()) {
        m_imageSource.SetScreenSize(static_cast<uint32_t>(std::max(m_nativeWidth, 0)),
                                    static_cast<uint32_t>(std::max(m_nativeHeight, 0)));
    } else if (!mirrored) {
        int32_t w = 0, h = 0;
        getStoredResolution(&w, &h);
        m_imageSource.SetScreenSize(static_cast<uint32_t>(std::max(w, 0)), static_cast<uint32_t>(std::max(h, 0)));
    } else {
        readPrimaryScreenSize();
        mainW = m_primaryWidth;
        mainH = m_primaryHeight;
        m_imageSource.SetScreenSize(mainW, mainH);
        setMain = true;
    }
    if (m_session) services->sendAdjustingTrigger(m_session);
    Pause(2000);
    m_displayFound.store(false);
    bool found = findVirtualMonitor() >= 0;
    for (int i = 0; i < 5 && !found; ++i) {
        debug_print(kFn, __LINE__, L"Didn't find display\n");
        Pause(1000);
        found = findVirtualMonitor() >= 0;
    }
    if (found) m_displayFound.store(true);
    if (setMain) setMainScreenResolution(mainW, mainH);
    setDisplayOrientation();
}

void IvraDisplayController::setMainScreenResolution(uint32_t width, uint32_t height) {
    Log("IvraDisplayController::setMainScreenResolution");
    uint32_t w = 0, h = 0;
    if (PrimaryScreen(&w, &h) && w == width && h == height) return;  // already so
    const int r = disp::SetPrimaryMode(width, height);
    if (r != disp::kChangeSuccessful)
        Log("setMainScreenResolution: SetDisplayConfig returned with error %d", ModeChangeError(r));
}

bool IvraDisplayController::setPrimaryMonitorResolutionToNative(bool toNative) {
    if (!m_mirrored.load()) {
        Log("IvraDisplayController::setPrimaryMonitorResolutionToNative erroneously called when not using virtual display "
            "mirroring!");
        return false;
    }
    uint32_t w = m_primaryWidth, h = m_primaryHeight;
    if (toNative) {
        w = static_cast<uint32_t>(std::max(m_nativeWidth, 0));
        h = static_cast<uint32_t>(std::max(m_nativeHeight, 0));
    }
    const int r = disp::SetPrimaryMode(w, h);
    if (r != disp::kChangeSuccessful) {
        // The flag keeps saying whether the primary monitor still waits for its own size again.
        Log(toNative ? "IvraDisplayController::setPrimaryMonitorResolutionToNative - Setting native resolution via "
                       "ChangeDisplaySettings failed with result %d!"
                     : "IvraDisplayController::setPrimaryMonitorResolutionToNative - Setting primary resolution via "
                       "ChangeDisplaySettings failed with result %d!",
            r);
        return false;
    }
    m_primaryResolutionChanged = toNative;
    return true;
}

void IvraDisplayController::updateForResolutionChange() {
    log_detailed_m(kTag, L"IvraDisplayController::updateForResolutionChange");
    IvraDisplayControllerServices* services = &m_services;
    if (services->displayDriverHandle()) {
        if (m_session && services->isRemoteDesktopSession(m_session)) {
            services->updateDPISelectionForConnection(services->connectionId(m_session));
            services->sendSettingsChange(m_session);
        } else {
            services->updateConnectedControls(std::wstring());
        }
        findVirtualMonitor();
        Ivra_DisplayDriverInterface::RequestSurfaceResetForAllMonitors();
        if (!m_session || !services->isStopping(m_session)) {
            const bool mirrored = services->isConfigurationMirrored() || m_mirrored.load();
            if (mirrored != m_mirrored.load()) {
                if (m_session) services->sendAdjustingTrigger(m_session);
                setDisplayResolution();
                m_mirrored.store(mirrored);
            } else if (mirrored && m_session) {
                services->sendAdjustingTrigger(m_session);
            }
        }
        if (!m_useNativeResolution.load()) readPrimaryScreenSize();
        if (m_session && services->isDirectSession(m_session)) services->setResetLatency(m_session);
    }
    mapDisplay();
}

void IvraDisplayController::setQuality(int32_t index) {
    m_qualityIndex = index;
    if (Ivra::Video::Ivra_EncoderPipeline* p = m_imageSource.GetVideoPipeline())
        p->SetQuality(IvraQualityToEncoderQuality(index));
}

void IvraDisplayController::changeBitrate(int32_t bitRate) {
    log_detailed_m_format(kTag, "changeBitrate %d", bitRate);
    debug_print(kFn, __LINE__, L"Changing bit rate to %.3f Mbps\n", bitRate * 1e-6);
    if (Ivra::Video::Ivra_EncoderPipeline* p = m_imageSource.GetVideoPipeline()) p->SetBitRate(bitRate);
}

void IvraDisplayController::restartEncoder() {
    log_detailed_m(kTag, L"restartEncoder");
    debug_print(kFn, __LINE__, L"Restarting Encoder\n");
    if (Ivra::Video::Ivra_EncoderPipeline* p = m_imageSource.GetVideoPipeline()) p->RequestReconfigure();
}

bool IvraDisplayController::showOrientationCue() {
    return m_overlay->Start(8000, static_cast<int32_t>(m_imageSource.GetMonitorId()));
}

bool IvraDisplayController::canDecodeH264() {
    if (!m_session) return false;
    IvraDisplayControllerServices* services = &m_services;
    int32_t code = services->deviceModelCode(m_session);
    if (code >= 0 && code <= 2048) code += 2048;
    return (services->deviceAppVersion(m_session) >= 2100 && code >= 2079 && code <= 2082) ||
           services->supportsIntelH264(m_session) || services->hasHardwareEncoder(m_session) ||
           services->isRemoteDesktopSession(m_session);
}

// Resolution choices ------------------------------------------------------------------------------------

void IvraDisplayController::buildFallbackList() {
    int32_t c = m_session ? m_services.deviceModelCode(m_session) : -1;
    if (c > 2048) c -= 2048;
    auto in = [c](int a, int b) { return c >= a && c <= b; };
    if (c == -1) {
        log_m(kTag, L"IvraDisplayController::buildFallbackList.  Device type not found.");
        return;
    }
    if (in(1, 4) || in(11, 14) || in(27, 32))
        m_fallback.insert(m_fallback.end(), {{1024, 768}, {1366, 1074}, {1536, 1152}, {2048, 1536}});
    else if (in(5, 6) || in(9, 10) || in(15, 16) || in(23, 26))
        m_fallback.insert(m_fallback.end(), {{1080, 608}, {1136, 640}, {1334, 750}, {1600, 900}, {1920, 1080}});
    else if (in(33, 34))
        m_fallback.insert(m_fallback.end(), {{1194, 834}, {1592, 1112}, {1804, 1260}, {2388, 1668}});
    else
        m_fallback.insert(m_fallback.end(), {{1366, 1024}, {2049, 1536}, {2732, 2048}});
}

std::vector<std::pair<int32_t, int32_t>> IvraDisplayController::candidateSizes() {
    std::vector<std::pair<int32_t, int32_t>> sizes;
    if (m_nativeWidth <= 0 || m_nativeHeight <= 0) return sizes;
    const double r = static_cast<double>(m_nativeHeight) / static_cast<double>(m_nativeWidth);
    for (const auto& s : NearestAspect(r).sizes) {
        if (s.first > m_nativeWidth || s.second > m_nativeHeight) {
            log_m_format(kTag, "Resolution exceeds the supported resolution of the screen, excluding [%d x %d]", s.first,
                         s.second);
            continue;
        }
        sizes.push_back(s);
    }
    for (const auto& s : ScaledSizes(m_nativeWidth, m_nativeHeight)) sizes.push_back(s);
    std::stable_sort(sizes.begin(), sizes.end());
    if (sizes.size() > 256) sizes.resize(256);
    return sizes;
}

std::vector<std::wstring> IvraDisplayController::getResolutionOptions(std::string* key) {
    log_m(kTag, L"IvraDisplayController::getResolutionOptions");
    if (!m_session) return {};
    const bool known = m_nativeWidth > 0 && m_nativeHeight > 0;
    std::vector<std::pair<int32_t, int32_t>> sizes;
    if (!known) {
        if (m_fallback.empty()) buildFallbackList();
        sizes = m_fallback;
        std::sort(sizes.begin(), sizes.end());
    } else {
        sizes = candidateSizes();
    }
    sizes.erase(std::unique(sizes.begin(), sizes.end()), sizes.end());
    const double nativeRatio = known ? static_cast<double>(m_nativeHeight) / m_nativeWidth : 0.0;
    const double tolerance = static_cast<double>(0.02f);
    m_labels.clear();
    for (const auto& [w, h] : sizes) {
        std::wstring label = std::to_wstring(w) + L" x " + std::to_wstring(h);
        if (!known || std::fabs(static_cast<double>(h) / w - nativeRatio) > tolerance) label += L"*";
        m_labels.push_back(label);
    }
    if (key) *key = resolutionKey();
    return m_labels;
}

std::string IvraDisplayController::resolutionKey() const {
    std::string key = "ResolutionIndex";
    for (const std::wstring& label : m_labels) {
        key += "_";
        for (wchar_t c : label) {
            if (c < L'0' || c > L'9') break;
            key += static_cast<char>(c);
        }
    }
    log_detailed_m_format(kTag, "Resolution Index Key is [%s]", key.c_str());
    return key;
}

void IvraDisplayController::getStoredResolution(int32_t* width, int32_t* height) {
    log_m(kTag, L"IvraDisplayController::getStoredResolution");
    if (!m_session) return;
    IvraDisplayControllerServices* services = &m_services;
    m_qualityIndex = services->readSetting("IvraQuality", 0);
    std::string key;
    int32_t used = -1;
    if (m_nativeWidth <= 0 || m_nativeHeight <= 0) {
        if (m_fallback.empty()) buildFallbackList();
        getResolutionOptions(&key);
        if (m_fallback.empty()) {
            *width = 1366;
            *height = 1024;
            used = -1;
        } else {
            int32_t index = services->readSetting(key, -1);
            if (index < 0 || index >= static_cast<int32_t>(m_fallback.size()))
                index = static_cast<int32_t>(m_fallback.size()) - 1;
            used = index;
            *width = m_fallback[static_cast<size_t>(index)].first;
            *height = m_fallback[static_cast<size_t>(index)].second;
        }
    } else {
        std::vector<std::pair<int32_t, int32_t>> sizes = candidateSizes();
        getResolutionOptions(&key);
        sizes.erase(std::unique(sizes.begin(), sizes.end()), sizes.end());  // positions count distinct sizes
        const int32_t index = services->readSetting(key, -1);
        if (index < 0) {
            const auto it = std::find(sizes.begin(), sizes.end(), std::make_pair(m_nativeWidth, m_nativeHeight));
            used = static_cast<int32_t>(it - sizes.begin());
            *width = it == sizes.end() ? 0 : it->first;
            *height = it == sizes.end() ? 0 : it->second;
        } else if (sizes.empty()) {
            *width = 0;
            *height = 0;
            used = 0;
        } else {
            used = std::min(index, static_cast<int32_t>(sizes.size()) - 1);
            *width = sizes[static_cast<size_t>(used)].first;
            *height = sizes[static_cast<size_t>(used)].second;
        }
    }
    services->writeSetting(key, used);
}

void IvraDisplayController::setStoredResolutionIndex(int32_t index) { m_services.writeSetting(resolutionKey(), index); }

void IvraDisplayController::getMaxResolution(int32_t* width, int32_t* height) {
    if (m_nativeWidth > 0 && m_nativeHeight > 0) {
        *width = m_nativeWidth;
        *height = m_nativeHeight;
        return;
    }
    if (m_fallback.empty()) buildFallbackList();
    if (m_fallback.empty()) {
        *width = 0;
        *height = 0;
        log_m(kTag, L"Unable to get max resolution.  No fallback list exists!");
        return;
    }
    *width = m_fallback.back().first;
    *height = m_fallback.back().second;
}

void IvraDisplayController::setNativeResolution(int32_t width, int32_t height, double scale) {
    if (width == m_nativeWidth && height == m_nativeHeight && std::fabs(scale - m_nativeScale) <= 0.001) return;
    log_detailed_m_format(kTag, "IvraDisplayController::setNativeResolution width=%d height=%d scale=%.2f", width, height,
                          scale);
    m_nativeWidth = width;
    m_nativeHeight = height;
    m_nativeScale = scale;
    m_fallback.clear();
    buildFallbackList();
}
