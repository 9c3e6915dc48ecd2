#include "Subsystems/sessions/direct/IvraSessionDisplays.h"

#include <chrono>
#include <thread>

#include "Platform/display/display.h"
#include "Platform/gfx/duplication.h"
#include "Subsystems/IvraVideo/Ivra_DuplicateDesktop.h"
#include "Subsystems/IvraVideo/Ivra_VideoPipeline.h"
#include "Subsystems/sessions/direct/IvraDisplayServices.h"
#include "Subsystems/utility/Ivra_MonitorUtil.h"
#include "Subsystems/utility/Ivra_Log.h"

namespace {
const Ivra::Logger::UnitLog s_log{L"display"};

std::string Size(int32_t w, int32_t h) { return std::to_string(w) + "x" + std::to_string(h); }
}  // namespace

int32_t IvraObservedVideoSession::sendDirectFrame(uint8_t* packet, int32_t length) {
    const int32_t sent = IvraInstanceVideoSession::sendDirectFrame(packet, length);
    if (sent > 0 && m_observer) m_observer->frameSent();
    return sent;
}

// ---- the X screen, mirrored

IvraMirrorSessionDisplay::IvraMirrorSessionDisplay(IvraInstance* instance, Ivra::Video::Ivra_VideoProgram& program,
                                                   IvraSessionDisplayObserver* observer)
    : m_program(program), m_observer(observer), m_video(*instance, observer) {}

IvraMirrorSessionDisplay::~IvraMirrorSessionDisplay() { stopDisplay(); }

void IvraMirrorSessionDisplay::event(const std::string& text) {
    s_log.Normal("session display: %s", text.c_str());
    if (m_observer) m_observer->displayEvent(text);
}

void IvraMirrorSessionDisplay::changeBitrate(int32_t b) {
    std::lock_guard<std::mutex> l(m_lock);
    m_bitRate = b;
    if (m_pipeline) m_pipeline->SetBitRate(b);
}

void IvraMirrorSessionDisplay::setNativeResolution(int32_t w, int32_t h, double) {
    // Every device update carries its screen; it is told when it changes.
    const std::string text = Size(w, h);
    {
        std::lock_guard<std::mutex> l(m_lock);
        if (text == m_native) return;
        m_native = text;
    }
    event("device screen " + text);
}

void IvraMirrorSessionDisplay::startDisplay(bool) {
    std::lock_guard<std::mutex> l(m_lock);
    if (m_capturer) return;
    Ivra::Video::Ivra_DuplicateDesktop* capturer = Ivra::Video::Ivra_DuplicateDesktop::Acquire(0, 0);
    std::lock_guard<std::recursive_mutex> r(Ivra::Video::Ivra_DuplicateDesktop::RegistryLock());
    if (!capturer->Initialize()) {
        capturer->ReleaseShared();
        event("capture failed");
        return;
    }
    auto* pipeline = new Ivra_VideoPipeline(m_program, &m_video);
    pipeline->SetFrameRate(30);
    if (m_bitRate > 0) pipeline->SetBitRate(m_bitRate);
    const Platform::gfx::OutputDesc d = capturer->GetOutputDesc();
    m_width = d.DesktopCoordinates.right - d.DesktopCoordinates.left;
    m_height = d.DesktopCoordinates.bottom - d.DesktopCoordinates.top;
    const int32_t state =
        pipeline->Configure(capturer->GetDevice(), capturer->GetDeviceContext(), m_width, m_height, 0, 0);
    capturer->SetVideoPipeline(pipeline);  // the capturer owns it from here on
    capturer->SetDrawCursorOnFrame(false);
    if (state != Ivra::Video::kPipelineReadyToEncode) {
        capturer->ReleaseShared();
        event("pipeline not ready");
        return;
    }
    m_pipeline = pipeline;
    m_capturer = capturer;
    capturer->StartDXGICapture();
    event("display started " + Size(m_width, m_height));
}

void IvraMirrorSessionDisplay::stopDisplay() {
    std::lock_guard<std::mutex> l(m_lock);
    if (!m_capturer) return;
    m_capturer->StopDXGICapture();
    m_capturer->ReleaseShared();  // with the pipeline it was given
    m_capturer = nullptr;
    m_pipeline = nullptr;
    event("display stopped");
}

void IvraMirrorSessionDisplay::restartEncoder() {
    std::lock_guard<std::mutex> l(m_lock);
    if (m_pipeline) m_pipeline->ForceKeyFrame();
}

void IvraMirrorSessionDisplay::setQualityIndex(int32_t index) {
    std::lock_guard<std::mutex> l(m_lock);
    if (m_pipeline) m_pipeline->SetQuality(IvraQualityToEncoderQuality(index));
}

Ivra::Input::DirectDisplayView IvraMirrorSessionDisplay::directDisplayView() {
    std::lock_guard<std::mutex> l(m_lock);
    int32_t ew = 0, eh = 0;
    if (m_pipeline) m_pipeline->GetEncodedSize(&ew, &eh);
    Ivra::Input::DirectDisplayView v;
    v.encodedWidth = ew > 0 ? ew : m_width;
    v.encodedHeight = eh > 0 ? eh : m_height;
    v.maxWidth = v.width = m_width;
    v.maxHeight = v.height = m_height;
    return v;
}

Ivra::Input::VirtualScreenRect IvraMirrorSessionDisplay::virtualScreenRect() {
    std::lock_guard<std::mutex> l(m_lock);
    return {0, 0, m_width, m_height};
}

Ivra::Video::Ivra_EncoderPipeline* IvraMirrorSessionDisplay::videoPipeline() {
    std::lock_guard<std::mutex> l(m_lock);
    return m_pipeline;
}

// ---- a virtual monitor beside the real ones

IvraExtendSessionDisplay::IvraExtendSessionDisplay(IvraInstance* instance, IvraDisplayServices& services,
                                                   IvraSessionDisplayObserver* observer)
    : m_instance(instance), m_services(services), m_observer(observer), m_video(*instance, observer),
      m_controller(instance, services) {
    m_services.attachVideoSession(m_instance, &m_video);
}

IvraExtendSessionDisplay::~IvraExtendSessionDisplay() {
    stopDisplay();
    m_services.attachVideoSession(m_instance, nullptr);
}

void IvraExtendSessionDisplay::event(const std::string& text) {
    s_log.Normal("session display: %s", text.c_str());
    if (m_observer) m_observer->displayEvent(text);
}

bool IvraExtendSessionDisplay::VirtualMonitorArea(int32_t* x, int32_t* y, int32_t* w, int32_t* h) {
    namespace disp = Platform::display;
    disp::DeviceRecord device;
    for (uint32_t i = 0; disp::GetDevice(i, device); ++i) {
        // Registered as the program's virtual target, or named by the driver (IVRA-...).
        const bool ours = device.description == disp::kVirtualTargetName ||
                          device.deviceId.rfind(L"RANDR\\IVRA-", 0) == 0;
        if (!(device.stateFlags & disp::kAttachedToDesktop) || !ours) continue;
        disp::Mode mode;
        if (!disp::GetCurrentMode(device.name, mode) || mode.width == 0 || mode.height == 0) continue;
        *x = mode.x, *y = mode.y;
        *w = int32_t(mode.width), *h = int32_t(mode.height);
        return true;
    }
    return false;
}

void IvraExtendSessionDisplay::changeBitrate(int32_t b) {
    {
        std::lock_guard<std::mutex> l(m_lock);
        if (m_mirror) m_mirror->changeBitrate(b);
    }
    m_controller.setInitialBitRate(b);
    m_controller.changeBitrate(b);
}

bool IvraExtendSessionDisplay::isMirrored() {
    {
        std::lock_guard<std::mutex> l(m_lock);
        if (m_mirror) return true;
    }
    return m_controller.isMirrored();
}

void IvraExtendSessionDisplay::restartEncoder() {
    {
        std::lock_guard<std::mutex> l(m_lock);
        if (m_mirror) return m_mirror->restartEncoder();
    }
    m_controller.restartEncoder();
}

void IvraExtendSessionDisplay::setQualityIndex(int32_t index) {
    {
        std::lock_guard<std::mutex> l(m_lock);
        if (m_mirror) m_mirror->setQualityIndex(index);
    }
    m_controller.setQuality(index);
}

void IvraExtendSessionDisplay::setNativeResolution(int32_t w, int32_t h, double scale) {
    const std::string text = Size(w, h);
    {
        std::lock_guard<std::mutex> l(m_lock);
        if (text == m_native) return;
        m_native = text;
    }
    event("device screen " + text);
    if (w > 0 && h > 0) m_controller.setNativeResolution(w, h, scale);
}

bool IvraExtendSessionDisplay::setDisplayOrientation(int32_t orientation) {
    std::lock_guard<std::mutex> l(m_lock);
    // A remote-desktop viewer says how it stands; a device's session turns by its model code.
    if (orientation == 31 || orientation == 32) m_controller.setRequestedOrientation(orientation);
    return !m_started || m_controller.setDisplayOrientation();
}

void IvraExtendSessionDisplay::startDisplay(bool) {
    std::unique_lock<std::mutex> l(m_lock);
    if (m_started || m_mirror) return;
    if (!m_controller.startDisplay(true)) {
        if (!m_controller.wasPlugInRefused()) {
            l.unlock();
            event("virtual monitor failed");
            return;
        }
        // The monitor cannot be made (the X screen has no room for it): the device shows the screen
        // rather than nothing.
        s_log.Normal("session display: the virtual monitor was refused; the session mirrors the screen");
        m_mirror = std::make_unique<IvraMirrorSessionDisplay>(m_instance, *m_services.videoProgram(), m_observer);
        m_mirror->startDisplay(false);
        l.unlock();
        event("virtual monitor refused; mirroring the screen");
        return;
    }
    m_started = true;
    int32_t x = 0, y = 0, w = 0, h = 0;
    // The X server lists the monitor a moment after the driver plugged it in (longer right after the
    // previous one went): asked again for a while.
    bool found = VirtualMonitorArea(&x, &y, &w, &h);
    for (int i = 0; i < 50 && !found; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        found = VirtualMonitorArea(&x, &y, &w, &h);
    }
    if (!found) {
        l.unlock();
        event("virtual monitor not on the screen");
        return;
    }
    m_x = x, m_y = y, m_width = w, m_height = h;
    l.unlock();
    event("virtual monitor plugged in " + Size(w, h) + "+" + std::to_string(x) + "+" + std::to_string(y));
    if (m_observer) m_observer->virtualMonitorPlugged(x, y, w, h);
}

void IvraExtendSessionDisplay::stopDisplay() {
    std::unique_ptr<IvraMirrorSessionDisplay> mirror;
    bool started;
    {
        std::lock_guard<std::mutex> l(m_lock);
        mirror = std::move(m_mirror);
        started = m_started;
        m_started = false;
    }
    mirror.reset();  // stops its capture
    if (!started) return;
    // The observer lets go of the monitor's area before it goes.
    if (m_observer) m_observer->virtualMonitorUnplugged();
    m_controller.stopDisplay();
    event("virtual monitor unplugged");
}

bool IvraExtendSessionDisplay::setPrimaryMonitorResolutionToNative(bool native) {
    return m_controller.isMirrored() && m_controller.setPrimaryMonitorResolutionToNative(native);
}

uint32_t IvraExtendSessionDisplay::virtualMonitorTargetId() {
    {
        std::lock_guard<std::mutex> l(m_lock);
        if (!m_started) return 0;
    }
    return m_controller.imageSource().GetMonitorId();
}

Ivra::Input::DirectDisplayView IvraExtendSessionDisplay::directDisplayView() {
    std::lock_guard<std::mutex> l(m_lock);
    if (m_mirror) return m_mirror->directDisplayView();
    Ivra::Input::DirectDisplayView v;
    const auto [ew, eh] = m_controller.getEncodedSize();
    v.encodedWidth = ew > 0 ? ew : m_width;
    v.encodedHeight = eh > 0 ? eh : m_height;
    v.maxWidth = v.width = m_width;
    v.maxHeight = v.height = m_height;
    v.left = v.positionX = m_x;
    v.top = v.positionY = m_y;
    return v;
}

Ivra::Input::VirtualScreenRect IvraExtendSessionDisplay::virtualScreenRect() {
    std::lock_guard<std::mutex> l(m_lock);
    if (m_mirror) return m_mirror->virtualScreenRect();
    return {0, 0, m_x + m_width, m_y + m_height};
}

Ivra::Video::Ivra_EncoderPipeline* IvraExtendSessionDisplay::videoPipeline() {
    {
        std::lock_guard<std::mutex> l(m_lock);
        if (m_mirror) return m_mirror->videoPipeline();
    }
    return m_controller.imageSource().GetVideoPipeline();
}

std::vector<std::wstring> IvraExtendSessionDisplay::resolutionOptions(std::string* key) {
    std::lock_guard<std::mutex> l(m_lock);
    return m_controller.getResolutionOptions(key);
}

void IvraExtendSessionDisplay::setResolutionIndex(int32_t index) {
    {
        std::lock_guard<std::mutex> l(m_lock);
        const std::vector<std::wstring> options = m_controller.getResolutionOptions(nullptr);
        if (index < 0 || size_t(index) >= options.size()) {
            s_log.Normal("session display: resolution choice %d is not one of the %zu offered", int(index),
                         options.size());
            return;
        }
        m_controller.setStoredResolutionIndex(index);
        if (!m_started) return;  // the stored choice is the size of the next start
    }
    // Waits for the new mode (seconds): outside the lock, so that the session's own calls go on meanwhile.
    m_controller.setDisplayResolution();
    event("resolution choice " + std::to_string(index));
}

bool IvraExtendSessionDisplay::setRefreshRate(int32_t hz) {
    if (hz <= 0) return false;
    return Ivra::Utility::Ivra_MonitorUtil::SetIvraDisplayMonitorFrequency(uint32_t(hz));
}

bool IvraExtendSessionDisplay::setDpiScaling(int32_t percent) {
    if (percent <= 0) return false;
    return Ivra::Utility::Ivra_MonitorUtil::SetIvraDisplayDpiScaling(
        uint32_t(percent), int32_t(m_controller.imageSource().GetMonitorId()));
}

bool IvraExtendSessionDisplay::dpiLimits(int32_t& lowest, int32_t& highest, int32_t& current, int32_t& recommended) {
    Ivra::Utility::IvraDisplayConfigInfo info;
    if (!Ivra::Utility::Ivra_MonitorUtil::GetIvraDisplayDeviceConfigInfo(
            info, int32_t(m_controller.imageSource().GetMonitorId())))
        return false;
    lowest = int32_t(info.minimumDpiScaling);
    highest = int32_t(info.maximumDpiScaling);
    current = int32_t(info.currentDpiScaling);
    recommended = int32_t(info.recommendedDpiScaling);
    return true;
}
