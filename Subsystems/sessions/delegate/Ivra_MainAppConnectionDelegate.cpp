#include "Subsystems/sessions/delegate/Ivra_MainAppConnectionDelegate.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <map>
#include <thread>

#include <unistd.h>

#include "Clipboard.pb.h"
#include "Platform/power/power.h"
#include "Subsystems/IvraVideo/Ivra_BitRateSteps.h"
#include "Subsystems/IvraVideo/Ivra_DuplicateDesktop.h"
#include "Subsystems/IvraVideo/Ivra_VideoPipeline.h"
#include "Subsystems/protocol/Ivra_RDPClientConnection.h"
#include "Subsystems/protocol/Ivra_RDPHostConnection.h"
#include "Subsystems/sessions/delegate/DXGIDisplayManager.h"
#include "Subsystems/sessions/delegate/Ivra_CursorPng.h"
#include "Subsystems/sessions/delegate/Ivra_DelegateController.h"
#include "Subsystems/sessions/delegate/Ivra_DelegateVideoSession.h"
#include "Subsystems/sessions/delegate/Ivra_DelegateViewerSession.h"
#include "Subsystems/sessions/rdp/IvraRDP.h"
#include "Subsystems/utility/IvraClipboard.h"
#include "Subsystems/utility/Ivra_Log.h"
#include "Subsystems/utility/Ivra_ProcessIdentity.h"
#include "Subsystems/utility/Ivra_WindowsUtil.h"

using namespace Ivra::Protocol::RDS;

namespace {
const Ivra::Logger::UnitLog s_log(L"Connection Delegate");
std::atomic<bool> g_audioCaptureActive{false};
// The delegate whose duplication thread this is (none on other threads).
thread_local const void* t_duplicationOwner = nullptr;

int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
}  // namespace

int32_t ScaleBitRateForWidth(int32_t bitRate, int32_t width) {
    if (bitRate == -1 || width <= 1920) return bitRate;
    const float scaled = static_cast<float>(width) / 1920.0f * static_cast<float>(bitRate);
    if (scaled > static_cast<float>(kMaxScaledBitRate)) {
        s_log.Normal("WARNING - Limiting encoder bit rate to %d because it exceeds the allowable maximum",
                     kMaxScaledBitRate);
        return kMaxScaledBitRate;
    }
    return static_cast<int32_t>(scaled);
}

bool Ivra_MainAppConnectionDelegate::AudioCaptureActive() { return g_audioCaptureActive.load(); }

Ivra_MainAppConnectionDelegate::Ivra_MainAppConnectionDelegate(
    Ivra_DelegateController* controller, const Ivra::Protocol::RDS::Ivra_RDSConnectionPorts& ports,
    Ivra_DeviceSessionFactory* sessions)
    : m_controller(controller), m_sessions(sessions), m_ports(Ivra::Protocol::RDS::RequireConnectionPorts(ports, "Ivra_MainAppConnectionDelegate")) {
    m_mouse = std::make_unique<Ivra::Input::mouse>();
    m_touch = std::make_unique<Ivra::Input::touch>(false);
    m_pen = std::make_unique<Ivra::Input::stylus>();
    m_input = std::make_unique<Ivra::Sessions::Ivra_RemoteInput>(*this);
    m_viewerSession = std::make_unique<Ivra_DelegateViewerSession>(*this);
}

void Ivra_MainAppConnectionDelegate::operator delete(Ivra_MainAppConnectionDelegate* delegate, std::destroying_delete_t) {
    if (!delegate->shutDown()) {
        // A thread of this object is stuck (a capture call on an X connection that is gone, say): the
        // object stays allocated, whole, so that the thread never runs on freed memory.
        s_log.Normal("Keeping the connection delegate alive: a thread left behind still uses it");
        return;
    }
    delegate->~Ivra_MainAppConnectionDelegate();
    ::operator delete(delegate);
}

bool Ivra_MainAppConnectionDelegate::shutDown() {
    if (m_shutDownDone) return true;
    // A swap from host to viewer, and a close the viewer window asked for, use this object.
    if (!m_roleSwapThread.WaitAtShutdown()) return false;
    if (!m_viewerCloseThread.WaitAtShutdown()) return false;
    if (!m_sessionStopped) {
        m_sessionStopped = true;
        stopSessionForShutDown();
    }
    if (!m_connectionMonitor.Stop()) return false;  // its thread reads this object
    // Our own threads use this object: they leave their loops on the flags set above. One that does not
    // finish in time is left behind, and with it everything it may hold (its locks, the display manager).
    m_cursorThreadRun = false;
    const bool cursorDone = m_cursorThread.WaitAtShutdown();
    const bool duplicationDone = m_duplicationThread.WaitAtShutdown();
    if (!cursorDone || !duplicationDone) return false;
    StopDXGIDisplayStream();
    if (m_input) m_input->endSession();
    m_input.reset();
    m_shutDownDone = true;
    return true;
}

void Ivra_MainAppConnectionDelegate::stopSessionForShutDown() {
    m_connectionMonitor.Stop();  // its thread reads this object
    {
        std::lock_guard<std::recursive_mutex> l(m_setupLock);
        m_stopping = true;
        m_duplicationStop = true;
        StopCursorThread();
        StopAudioCapture();
        StopAudioPlayback();
        if (m_clipboard) m_clipboard->Stop();
        // Connection threads call into this object: end them first.
        destroyConnections();
        destroyDecoder();
    }
}

Ivra_MainAppConnectionDelegate::~Ivra_MainAppConnectionDelegate() {
    // Deleted objects were shut down already. One that is not deleted (a member, a local) cannot be kept
    // alive: it goes on waiting, logging every few seconds, rather than free what a thread still uses.
    while (!shutDown()) s_log.Normal("The connection delegate cannot be kept alive: still waiting for its threads");
}

// Notices ------------------------------------------------------------------------------------------------

void Ivra_MainAppConnectionDelegate::ReportGenericAnalyticEvent(const std::wstring& t) {
    if (m_controller) m_controller->reportGenericAnalyticEvent(t);
}
void Ivra_MainAppConnectionDelegate::SetClipboardSharingEnabled(bool on) {
    if (const auto c = getCurrentConnection()) c->SetClipboardSharingEnabled(on);
}
bool Ivra_MainAppConnectionDelegate::GetObfuscateCwCEmail() {
    return m_controller && m_controller->obfuscateConnectWithCodeEmail();
}

void Ivra_MainAppConnectionDelegate::ConnectionEnded() {
    // A viewer's window goes with its connection, whichever side ended it: nothing stays on the screen.
    destroyDecoder();
    if (m_controller) m_controller->connectionEnded(connectionId());
}
bool Ivra_MainAppConnectionDelegate::IsRDPAllowedByPolicy() {
    return !(m_controller && m_controller->rdpDisabledByPolicy());
}
void Ivra_MainAppConnectionDelegate::StreamStarted() {
    if (m_controller) m_controller->rdpStartStreamSignal(connectionId());
}
void Ivra_MainAppConnectionDelegate::StreamStopped() {
    if (m_controller) m_controller->rdpStopStreamSignal(connectionId());
}
void Ivra_MainAppConnectionDelegate::DesktopConnectSuccessful() {
    if (m_controller) m_controller->desktopConnectSuccessful(connectionId());
}
void Ivra_MainAppConnectionDelegate::DesktopConnectionClosed() {
    if (m_controller) m_controller->desktopConnectionClosed(connectionId());
}
void Ivra_MainAppConnectionDelegate::DeviceConnected() {
    if (m_controller) m_controller->sendDeviceConnected(connectionId());
}

void Ivra_MainAppConnectionDelegate::InstanceDisconnected(bool connectionEnding) {
    if (m_destroyingInstance.exchange(true)) {
        s_log.Normal("Already disconnecting an instance, ignoring request to disconnect another instance.");
        return;
    }
    (void)connectionEnding;
    if (m_instance.load()) {
        endExtendDisplay();
    } else {
        s_log.Normal("Skipping destroying instance because it is already being destroyed");
    }
    if (m_input) m_input->endSession();  // held keys of a session without an instance
    if (m_controller && m_controller->numberOfHostConnections() == 0) Ivra_DisplaySessionServices::disablePrivacyMode();
    m_destroyingInstance = false;
}
void Ivra_MainAppConnectionDelegate::DisconnectInstance() { InstanceDisconnected(true); }

// Capture ------------------------------------------------------------------------------------------------

std::unique_ptr<DXGIDisplayManager> Ivra_MainAppConnectionDelegate::makeDisplayManager(const std::wstring& name,
                                                                                     int32_t output,
                                                                                     int32_t adapter) {
    if (m_displayManagerFactory) return m_displayManagerFactory(name, output, adapter);
    return std::make_unique<DXGIDisplayManager>(this, name, output, adapter, getBitRate(),
                                                m_controller ? m_controller->frameRateSetting() : 60);
}

bool Ivra_MainAppConnectionDelegate::initDXGI() {
    int32_t desired = 0;
    // The display the viewer's stream request named (the host connection keeps it as the streamed one).
    if (const auto host = getHostConnection()) desired = static_cast<int32_t>(host->m_StreamDisplayId.load());
    m_desiredMonitor = desired;
    m_effectiveMonitor = desired;
    monitorSwitchForLockedDesktop(desired);
    if (m_thumbnailGenerator.Count() == 0 && !m_thumbnailGenerator.Generate()) {
        s_log.Normal("Unable to generate thumbnails in initDXGI!");
        return false;
    }
    if (static_cast<uint32_t>(m_effectiveMonitor.load()) >= m_thumbnailGenerator.Count()) {
        s_log.Normal("Unable to load desired monitor from list in initDXGI!");
        m_effectiveMonitor = 0;
    }
    Ivra_MonitorRecord record;
    m_thumbnailGenerator.Record(static_cast<size_t>(m_effectiveMonitor.load()), &record);
    m_mirroredDisplayName = record.deviceName.substr(0, 32);
    return startCapture(record.outputNumber, record.adapterNumber);
}

bool Ivra_MainAppConnectionDelegate::startCapture(int32_t output, int32_t adapter) {
    int failures = 0;
    bool ok = false;
    for (int attempt = 0;; ++attempt) {
        if (attempt > 0) {
            const Platform::gfx::HRESULT code = m_displayManager ? m_displayManager->GetLastDuplicationError() : 0;
            if (code == Platform::gfx::E_ACCESSDENIED) {
                if (Ivra_Process::IsUserSystem() && m_desiredMonitor.load() > 0 && m_effectiveMonitor.load() > 0 &&
                    Ivra::Utility::Ivra_WindowsUtil::IsSecureDesktopProcessRunning()) {
                    // The secure desktop shows on the primary monitor only.
                    m_effectiveMonitor = 0;
                    Ivra_MonitorRecord primary;
                    if (m_thumbnailGenerator.Record(0, &primary)) {
                        m_mirroredDisplayName = primary.deviceName.substr(0, 32);
                        output = primary.outputNumber;
                        adapter = primary.adapterNumber;
                    }
                } else {
                    sendPacket(MakeFourCC("dsdt"), MakeFourCC("dsds"), 0);
                    s_log.Normal("Access Denied in DXGI");
                }
            } else if (code == Platform::gfx::DXGI_ERROR_NOT_FOUND) {
                s_log.Normal("DXGI Monitor not found, attempting to re-locate the output and adapter numbers");
                int32_t o = -1, a = -1;
                checkIfMonitorCanBeFound(m_mirroredDisplayName, &o, &a);
                if (o >= 0) output = o, adapter = a;
                else ++failures;  // an output that cannot be found again is a failure, not a loop
                s_log.Normal("Using new DXGI Output Number = %d Adapter Number = %d", output, adapter);
            } else if (code == Platform::gfx::DXGI_ERROR_UNSUPPORTED) {
                s_log.Normal("Unable to create DXGI manager due to unsupported error!");
                if (m_controller) m_controller->showUnableToStartDXGINotification();
                break;
            } else {
                ++failures;
            }
            {
                // Not under the set-up lock: a set-up holds it while it waits for this thread.
                std::lock_guard<std::recursive_mutex> c(m_captureLock);
                m_displayManager.reset();
            }
            bool connected = false;
            if (const auto c = getCurrentConnection()) connected = c->m_IsConnected.load();
            if (failures >= 20 || !connected || m_stopping.load()) break;
            SleepMs(m_retryDelayMs);
        }
        ++m_captureAttempts;
        auto manager = makeDisplayManager(m_mirroredDisplayName, output, adapter);
        const bool started = manager && manager->Initialize();
        {
            std::lock_guard<std::recursive_mutex> c(m_captureLock);
            m_displayManager = std::move(manager);
        }
        if (started) {
            ok = true;
            break;
        }
        if (!m_displayManager) break;
    }
    if (!ok) {
        {
            std::lock_guard<std::recursive_mutex> c(m_captureLock);
            m_displayManager.reset();
        }
        if (t_duplicationOwner == this) {
            closeConnection();
        } else {
            // On the connection's own processing thread: closing here would wait for that very thread.
            // The connection answers the failed start and reports the close itself.
            m_stopping = true;
            m_duplicationStop = true;
            StopCursorThread();
        }
        s_log.Normal("Failed to start DXGIDisplayManager");
        return false;
    }
    {
        // The capture thread's pointer positions and the input read these.
        std::lock_guard<std::recursive_mutex> c(m_captureLock);
        std::lock_guard<std::recursive_mutex> k(m_cursorLock);
        std::lock_guard<std::mutex> p(m_cursorStateLock);
        m_captureRect[0] = m_displayManager->m_left;
        m_captureRect[1] = m_displayManager->m_top;
        m_captureRect[2] = m_displayManager->m_right;
        m_captureRect[3] = m_displayManager->m_bottom;
        m_captureOrigin[0] = m_captureRect[0];
        m_captureOrigin[1] = m_captureRect[1];
    }
    s_log.Normal("Using mirror monitor rect: (%d, %d) to (%d, %d)", m_captureRect[0], m_captureRect[1],
                 m_captureRect[2], m_captureRect[3]);
    m_lastSourceWidth = uint32_t(std::max(0, m_displayManager->GetStreamWidth()));
    m_lastSourceHeight = uint32_t(std::max(0, m_displayManager->GetStreamHeight()));
    m_streaming = true;
    return true;
}

void Ivra_MainAppConnectionDelegate::StartDXGIUpdateThread() {
    m_duplicationStop = false;
    m_duplicationThread.CreateThread([this] { dxgiUpdate(); });
}

void Ivra_MainAppConnectionDelegate::dxgiUpdate() {
    s_log.Detailed("dxgiUpdate");
    t_duplicationOwner = this;
    const int64_t start = NowMs();
    int64_t lastNotice = 0;
    const auto mirroring = [this] {
        const auto c = getCurrentConnection();
        return c && (c->m_MirrorMode.load() || m_extendCapturing.load());
    };
    while (mirroring() && !isStopRequested()) {
        SleepMs(25);
        std::unique_lock<std::recursive_mutex> w(m_watchdogLock);
        Ivra::Video::Ivra_DuplicateDesktop* capturer = nullptr;
        {
            std::lock_guard<std::recursive_mutex> c(m_captureLock);
            if (m_displayManager) capturer = m_displayManager->GetCapturer();
            if (capturer && capturer->IsRunning()) {
                // Tell the viewer, now and then, that part of the picture is masked out.
                const int64_t now = NowMs();
                if (capturer->HasProtectedContent() && now - lastNotice > 5000 && now - start > 1000) {
                    sendPacket(IvraRDSProtectedContentType, IvraRDSProtectedContentShownSubtype, 0);
                    lastNotice = now;
                }
                continue;
            }
        }
        if (isStopRequested()) break;
        std::scoped_lock all(m_captureLock, m_cursorLock, m_inputLock);
        s_log.Extreme("DXGI timeout occurred!");
        if (!(m_extendCapturing.load() ? captureExtendArea() : initDXGI())) {
            s_log.Normal("An unknown exception occurred causing DXGI to fail.  Shutting down the connection.");
            m_duplicationStop = true;
        }
    }
    StopCursorThread();
    StopDXGIDisplayStream();
    s_log.Detailed("dxgiUpdate:  Done, exiting.");
    t_duplicationOwner = nullptr;
}

int Ivra_MainAppConnectionDelegate::StopDXGIDisplayStream() {
    s_log.Normal("StopDXGIDisplayStream");
    std::scoped_lock all(m_captureLock, m_watchdogLock, m_cursorLock, m_inputLock);
    if (m_streaming.exchange(false)) m_displayManager.reset();
    m_duplicationStop = true;
    bool signal = false;
    if (const auto host = getHostConnection()) signal = !host->m_DesktopSwitchPending.load();
    if (signal && m_controller) m_controller->rdpStopStreamSignal(connectionId());
    return 0;
}

void Ivra_MainAppConnectionDelegate::waitForDuplicationThread(uint32_t ms, const char* message) {
    // The duplication thread itself may end the session: it never waits for itself.
    if (t_duplicationOwner == this) return;
    if (m_duplicationThread.IsRunning() && m_duplicationThread.WaitForFinish(ms) != 0) s_log.Normal("%s", message);
}

void Ivra_MainAppConnectionDelegate::StopDesktopDuplication(int wait) {
    m_duplicationStop = true;
    if (wait) {
        waitForDuplicationThread(2000, "Desktop Duplication thread did not close in a reasonable time!");
        m_duplicationStop = false;
    }
}

int Ivra_MainAppConnectionDelegate::StartCursorThread() {
    if (!peerSupportsCursorPackets()) {
        s_log.Normal("Remote client doesn't support cursor packets. Not starting cursor thread.");
        return 0;
    }
    const auto current = getCurrentConnection();
    if (!current || !current->m_MirrorMode.load()) {
        s_log.Detailed("Not starting cursor thread because we are not a mirrored display.");
        return 0;
    }
    {
        std::lock_guard<std::mutex> l(m_cursorStateLock);
        m_lastCursorPos[0] = m_lastCursorPos[1] = -1;
        m_firstCursorSent = false;
    }
    m_cursorThreadRun = true;
    m_cursorThread.CreateThread([this] { cursorThreadLoop(); });
    return 1;
}

bool Ivra_MainAppConnectionDelegate::StopCursorThread() { return m_cursorThreadRun.exchange(false); }

void Ivra_MainAppConnectionDelegate::cursorThreadLoop() {
    while (m_cursorThreadRun.load() && m_streaming.load()) {
        sendCursorInfo();
        SleepMs(5);
    }
    m_cursorThreadRun = false;
}

void Ivra_MainAppConnectionDelegate::sendCursorInfo() {
    int32_t x, y;
    bool send = false;
    {
        std::lock_guard<std::mutex> l(m_cursorStateLock);
        x = m_pointerPos[0];
        y = m_pointerPos[1];
        if (x < 0 && y < 0) return;  // no pointer seen yet
        const bool moved = x != m_lastCursorPos[0] || y != m_lastCursorPos[1];
        const bool hidden = m_pointerHiddenByCapture.load();
        send = moved || hidden != m_prevPointerHidden || !m_firstCursorSent;
        m_prevPointerHidden = hidden;
        if (!send) return;
        m_lastCursorPos[0] = x;
        m_lastCursorPos[1] = y;
    }
    {
        std::lock_guard<std::recursive_mutex> c(m_cursorLock);
        if (!m_displayManager) return;
        const float W = float(m_captureRect[2] - m_captureRect[0]), H = float(m_captureRect[3] - m_captureRect[1]);
        if (W <= 0 || H <= 0) return;
        // Over a window the viewer's input cannot reach, the viewer keeps its not-allowed pointer where it is.
        if (!m_displayManager->IsPointerWindowAccessible()) return;
        Ivra::Video::Ivra_DuplicateDesktop* capturer = m_displayManager->GetCapturer();
        const float rx = float(x - m_captureOrigin[0]), ry = float(y - m_captureOrigin[1]);
        const Platform::gfx::ModeRotation rotation =
            capturer ? capturer->GetOutputDesc().Rotation : Platform::gfx::ModeRotation::Identity;
        float nx = rx / W, ny = ry / H;
        switch (rotation) {
        case Platform::gfx::ModeRotation::Rotate90: nx = ry / H, ny = (W - rx) / W; break;
        case Platform::gfx::ModeRotation::Rotate180: nx = (W - rx) / W, ny = (H - ry) / H; break;
        case Platform::gfx::ModeRotation::Rotate270: nx = (H - ry) / H, ny = rx / W; break;
        default: break;
        }
        std::lock_guard<std::mutex> l(m_cursorStateLock);
        m_cursorNorm[0] = nx;
        m_cursorNorm[1] = ny;
        m_cursorHidden = m_pointerHiddenByCapture.load();
        if (!m_firstCursorSent) s_log.Normal("sendCursorInfo  Sending first cursor location");
        const int64_t now = NowMs();
        if (m_firstCursorSent && now - m_lastCursorSendTime <= 5) {
            // Too soon after the last location: a later tick sends this one, even if the pointer stops here.
            m_lastCursorPos[0] = m_lastCursorPos[1] = -1;
            return;
        }
        m_lastCursorSendTime = now;
        m_firstCursorSent = true;
    }
    sendCursorLocation();
}

void Ivra_MainAppConnectionDelegate::updateCursorPosition(int32_t x, int32_t y, bool visible) {
    // Sizes first: they may take the capture lock, which is never taken under the cursor state's.
    const uint32_t width = GetSourceVideoWidth(), height = GetSourceVideoHeight();
    {
        // The cursor pipeline reports positions relative to the captured output.
        std::lock_guard<std::mutex> l(m_cursorStateLock);
        m_pointerPos[0] = x + m_captureOrigin[0];
        m_pointerPos[1] = y + m_captureOrigin[1];
        m_pointerHiddenByCapture = !visible;
        // A mirrored monitor's cursor thread sends what it reads; a virtual display's cursor goes out from
        // here, once per change.
        if (m_cursorThreadRun.load() || !m_extendCapturing.load()) return;
        const bool hidden = !visible;
        if (x == m_lastCursorPos[0] && y == m_lastCursorPos[1] && hidden == m_cursorHidden) return;
        m_lastCursorPos[0] = x;
        m_lastCursorPos[1] = y;
        m_cursorHidden = hidden;
        if (width == 0 || height == 0) return;
        m_cursorNorm[0] = float(x) / float(width);
        m_cursorNorm[1] = float(y) / float(height);
        m_lastCursorSendTime = NowMs();
    }
    sendCursorLocation();
}

bool Ivra_MainAppConnectionDelegate::SendCursorImageUpdate(const Ivra::Video::CursorImage& image, int32_t hotX,
                                                           int32_t hotY) {
    std::vector<uint8_t> png = Ivra_EncodeCursorPng(image);
    if (png.empty()) {
        s_log.Normal("ERROR Converting cursor image!");
        return false;
    }
    {
        std::lock_guard<std::mutex> l(m_cursorStateLock);
        m_cursorPng = std::move(png);
        m_cursorHotX = static_cast<uint32_t>(std::max(0, hotX));
        m_cursorHotY = static_cast<uint32_t>(std::max(0, hotY));
    }
    sendPacket(IvraRDSDisplayStreamType, IvraRDSCursorImageSubtype, 0);
    return true;
}

void Ivra_MainAppConnectionDelegate::sendCursorLocation() {
    sendPacket(IvraRDSDisplayStreamType, IvraRDSCursorLocationSubtype, 0);
}

int Ivra_MainAppConnectionDelegate::GetCursorLocation(float& x, float& y, uint8_t& hidden) {
    std::lock_guard<std::mutex> l(m_cursorStateLock);
    x = m_cursorNorm[0];
    y = m_cursorNorm[1];
    hidden = m_cursorHidden.load() ? 1 : 0;
    return hidden;
}

void Ivra_MainAppConnectionDelegate::GetCursorImage(uint32_t& hx, uint32_t& hy, uint32_t& w, uint32_t& h,
                                                    std::vector<uint8_t>& png) {
    w = GetSourceVideoWidth();
    h = GetSourceVideoHeight();
    std::lock_guard<std::mutex> l(m_cursorStateLock);
    hx = m_cursorHotX;
    hy = m_cursorHotY;
    png = m_cursorPng;
}


// Connection monitor -------------------------------------------------------------------------------------

void Ivra_MainAppConnectionDelegate::StartConnectionMonitor() {
    const std::string email = m_controller ? m_controller->emailForRDP() : std::string();
    m_connectionMonitor.Start(this, m_controller ? m_controller->connectionStateReporter() : nullptr,
                              std::wstring(email.begin(), email.end()));
}
void Ivra_MainAppConnectionDelegate::RecordBytesReceived(uint64_t bytes) { m_connectionMonitor.RecordBytesReceived(bytes); }
void Ivra_MainAppConnectionDelegate::RecordBytesSent(uint64_t bytes) { m_connectionMonitor.RecordBytesSent(bytes); }
void Ivra_MainAppConnectionDelegate::RecordLatency(uint64_t ms) {
    m_connectionMonitor.RecordLatency(static_cast<int32_t>(std::min<uint64_t>(ms, INT32_MAX)));
}
int Ivra_MainAppConnectionDelegate::StopConnectionMonitor() {
    m_connectionMonitor.Stop();
    return 0;
}
void Ivra_MainAppConnectionDelegate::KeyExchangeCompleted() { s_log.Normal("Key Exchange Completed"); }
void Ivra_MainAppConnectionDelegate::ClientVerificationCompleted() { s_log.Normal("Client Verification Completed"); }

bool Ivra_MainAppConnectionDelegate::GenerateThumbnails() { return m_thumbnailGenerator.Generate(); }
std::vector<IvraRDSDisplayListItem> Ivra_MainAppConnectionDelegate::GetThumbnails() {
    return m_thumbnailGenerator.Items();
}
std::string Ivra_MainAppConnectionDelegate::GetPublicToken() {
    return m_controller ? m_controller->publicToken() : std::string();
}

// Audio --------------------------------------------------------------------------------------------------

bool Ivra_MainAppConnectionDelegate::IsAudioSharingEnabled() {
    return m_controller && m_controller->audioSharingAllowed();
}
int Ivra_MainAppConnectionDelegate::GetAudioPlaybackOptions(uint8_t& format, uint32_t& channels, uint32_t& rate) {
    AudioSampleFormat f;
    m_audio.getAudioPlaybackOptions(&f, &channels, &rate);
    const int32_t code = AudioWireCodeOf(f);
    format = static_cast<uint8_t>(code < 0 ? 1 : code);
    return 0;
}
bool Ivra_MainAppConnectionDelegate::SetAudioPlaybackOptions(uint8_t format, uint32_t channels, uint32_t rate) {
    return m_audio.setAudioPlaybackOptions(AudioFormatOfWireCode(format), channels, rate);
}
int Ivra_MainAppConnectionDelegate::GetAudioCaptureOptions(uint32_t& c, uint32_t& r, uint32_t& b) {
    m_audio.getAudioCaptureOptions(&c, &r, &b);
    return 0;
}
bool Ivra_MainAppConnectionDelegate::SetAudioCaptureOptions(uint32_t c, uint32_t r, uint32_t b) {
    return m_audio.setAudioCaptureOptions(c, r, b);
}
void Ivra_MainAppConnectionDelegate::StartAudioCapture() {
    s_log.Normal("Starting Audio Capture");
    const int rc = m_audio.startCapture(&Ivra_MainAppConnectionDelegate::HandleCapturedAudio, this);
    if (rc != 0) s_log.Normal("m_audio.startCapture failed with error code %d\n", rc);
    // The flag says whether capture really runs.
    g_audioCaptureActive = rc == 0 && m_audio.isCapturing();
}
void Ivra_MainAppConnectionDelegate::StopAudioCapture() {
    s_log.Normal("Stopping Audio Capture");
    m_audio.stopLoopback();
    g_audioCaptureActive = false;
}
void Ivra_MainAppConnectionDelegate::StartAudioPlayback() {
    s_log.Normal("Starting Audio Playback");
    const int rc = m_audio.startPlayback();
    if (rc != 0) s_log.Normal("m_audio.startPlayback failed with error code %d\n", rc);
}
void Ivra_MainAppConnectionDelegate::StopAudioPlayback() {
    s_log.Normal("Stopping Audio Playback");
    m_audio.stopPlayback();
}
int Ivra_MainAppConnectionDelegate::AcceptAudioData(const uint8_t* bytes, size_t length) {
    return m_audio.acceptAudioData(bytes, length);
}
void Ivra_MainAppConnectionDelegate::HandleCapturedAudio(const void* samples, size_t bytes, void* user) {
    auto* self = static_cast<Ivra_MainAppConnectionDelegate*>(user);
    if (!self) {
        s_log.Normal("HandleCapturedAudioCallback, this_ptr == nullptr");
        return;
    }
    if (self->m_stopping.load()) return;
    if (const auto host = self->getHostConnection())
        host->SendAudioStreamData(static_cast<const uint8_t*>(samples), bytes);
}
void Ivra_MainAppConnectionDelegate::applyAudioSharingSetting() {
    const auto host = getHostConnection();
    if (!host || !host->m_AudioRequested.load()) return;
    if (IsAudioSharingEnabled()) StartAudioCapture();
    else StopAudioCapture();
}

// Streaming and input ------------------------------------------------------------------------------------

bool Ivra_MainAppConnectionDelegate::SetStreamingActive(int active) {
    // The virtual display's capture starts with the viewer's first start of its stream.
    if (active && activeExtendDisplay() && !m_extendCapturing.load()) {
        std::lock_guard<std::recursive_mutex> l(m_setupLock);
        if (!m_extendCapturing.load() && activeExtendDisplay()) return startExtendCapture();
    }
    std::lock_guard<std::recursive_mutex> c(m_captureLock);
    if (!m_displayManager) return false;
    if (active) {
        s_log.Normal("Resuming DXGI Streaming");
        m_displayManager->ResumeStreaming();
    } else {
        s_log.Normal("Pausing DXGI Streaming");
        m_displayManager->PauseStreaming();
    }
    return true;
}
int Ivra_MainAppConnectionDelegate::ShowNotificationForRDPStarted() {
    if (m_controller) m_controller->showNotificationForRDPStarted();
    return 0;
}
void Ivra_MainAppConnectionDelegate::processIndividualTouchEvent(const uint8_t* p, size_t n) {
    if (!m_stopping.load() && m_input) m_input->processIndividualTouchEvent(p, n);
}
void Ivra_MainAppConnectionDelegate::processIndividualKeyEvent(const uint8_t* p, size_t n) {
    if (!m_stopping.load() && m_input) m_input->processIndividualKeyEvent(p, n);
}
void Ivra_MainAppConnectionDelegate::processIndividualRawKeyEvent(const uint8_t* p, size_t n) {
    if (!m_stopping.load() && m_input) m_input->processIndividualRawKeyEvent(p, n);
}
void Ivra_MainAppConnectionDelegate::processIndividualStylusEvent(const uint8_t* p, size_t n) {
    if (!m_stopping.load() && m_input) m_input->processIndividualStylusEvent(p, n);
}
bool Ivra_MainAppConnectionDelegate::GetBooleanFeatureFlag(const std::string& name, bool def) {
    return m_controller ? m_controller->booleanFeatureFlag(name, def) : def;
}

// Extend: a virtual monitor of the viewer's size beside the desktop (the device session the controller
// makes for it plugs it in), captured like any monitor and unplugged with the session.
bool Ivra_MainAppConnectionDelegate::HandleExtendRequest(uint32_t width, uint32_t height, uint32_t, uint32_t) {
    s_log.Normal("handleExtendRequest");
    (void)Platform::power::SetThreadExecutionState(Platform::power::ES_DISPLAY_REQUIRED);
    std::lock_guard<std::recursive_mutex> l(m_setupLock);
    if (m_stopping.load() || !m_controller) return false;
    const auto current = getCurrentConnection();
    const bool mirror = current && current->m_MirrorMode.load();
    // An extending viewer works on its own monitor: a privacy screen left from a session that has gone
    // would cover the desktop for nothing.
    if (!mirror && m_controller->numberOfHostConnections() == 0) Ivra_DisplaySessionServices::disablePrivacyMode();
    // A previous virtual monitor of this session goes first (with its capture).
    endExtendDisplay();
    waitForDuplicationThread(2000, "WARNING: Desktop Duplication thread did not shut down in a timely manner!");
    s_log.Normal("Remote client reports usable resolution is %d x %d", int(width), int(height));
    int64_t w = width, h = height;
    const auto host = getHostConnection();
    if (w < h && !(host && host->m_FitScreen.load())) std::swap(w, h);
    // The encoder's limit holds for the longer side, whichever it is.
    const int64_t longest = std::max(w, h);
    if (longest > kMaxExtendDimension && w > 0 && h > 0) {
        w = int64_t(double(w) * kMaxExtendDimension / double(longest));
        h = int64_t(double(h) * kMaxExtendDimension / double(longest));
        s_log.Normal("Usable dimensions exceed the maximum allowed by the video encoder.  Setting new maximum to %d x %d",
                     int(w), int(h));
    }
    if (w < kMinExtendDimension || h < kMinExtendDimension) {
        s_log.Normal("Refusing a virtual display of %d x %d", int(w), int(h));
        return false;
    }
    IvraInstance* instance = m_sessions ? m_sessions->createExtendInstance(this) : nullptr;
    if (!instance) {
        s_log.Normal("No virtual display can be made for this connection");
        return false;
    }
    IvraSessionDisplay* display = instance->display();
    if (display) {
        display->setDisplayOrientation(w >= h ? 31 : 32);
        display->setNativeResolution(int32_t(w), int32_t(h), 1.0);
        display->changeBitrate(getBitRate());
        display->setHardwareCursorEnabled(peerSupportsCursorPackets());
        display->startDisplay(mirror);
        // The stream is this session's capture of the monitor (below): the display's own image loop
        // keeps the monitor plugged in without encoding pictures that would go nowhere.
        display->setStreamingEnabled(false);
    }
    // The monitor counts once it is on the desktop.
    Ivra::Input::DirectDisplayView v;
    if (display) v = display->directDisplayView();
    if (!display || v.width <= 0 || v.height <= 0) {
        s_log.Normal("The virtual display did not come up");
        m_sessions->destroyInstance(instance);
        return false;
    }
    {
        std::lock_guard<std::mutex> a(m_extendLock);
        m_extendArea[0] = v.left, m_extendArea[1] = v.top, m_extendArea[2] = v.width, m_extendArea[3] = v.height;
    }
    m_instance = instance;
    s_log.Normal("Virtual display %d x %d at (%d, %d)", v.width, v.height, v.left, v.top);
    if (m_controller) m_controller->displayStarted(31, connectionId());
    if (mirror) {
        display->forceMirror();
    } else {
        display->forceUnmirror();
        if (host) host->m_ExtendedDisplayActive.store(true);
    }
    return true;
}

IvraSessionDisplay* Ivra_MainAppConnectionDelegate::activeExtendDisplay() {
    IvraInstance* instance = m_destroyingInstance.load() ? nullptr : m_instance.load();
    return IvraInstance::isActiveWithDisplay(instance) ? instance->display() : nullptr;
}

bool Ivra_MainAppConnectionDelegate::startExtendCapture() {
    m_extendCapturing = true;
    if (!captureExtendArea()) {
        m_extendCapturing = false;
        return false;
    }
    StartDXGIUpdateThread();
    StartCursorThread();
    return true;
}

bool Ivra_MainAppConnectionDelegate::captureExtendArea() {
    int32_t area[4];
    {
        std::lock_guard<std::mutex> a(m_extendLock);
        std::copy(m_extendArea, m_extendArea + 4, area);
    }
    // While the virtual display mirrors, the viewer sees the primary monitor (at the viewer's size).
    IvraSessionDisplay* display = activeExtendDisplay();
    const bool primary = display && display->isMirrored();
    Platform::gfx::OutputDesc d;
    for (uint32_t i = 0; Platform::gfx::EnumOutputs(i, &d) == Platform::gfx::S_OK; ++i) {
        const auto& r = d.DesktopCoordinates;
        if (!d.AttachedToDesktop) continue;
        if (primary ? (r.left != 0 || r.top != 0)
                    : (r.left != area[0] || r.top != area[1] || r.right - r.left != area[2] ||
                       r.bottom - r.top != area[3]))
            continue;
        m_mirroredDisplayName = d.DeviceName.substr(0, 32);
        return startCapture(int32_t(i), 0);
    }
    s_log.Normal("The virtual display is not among the outputs of the desktop");
    return false;
}

bool Ivra_MainAppConnectionDelegate::recaptureExtendDisplay() {
    // The monitor's area as it is now (plugged in again, turned or resized).
    if (IvraSessionDisplay* d = activeExtendDisplay(); d && !d->isMirrored()) {
        const Ivra::Input::DirectDisplayView v = d->directDisplayView();
        std::lock_guard<std::mutex> a(m_extendLock);
        if (v.width > 0 && v.height > 0)
            m_extendArea[0] = v.left, m_extendArea[1] = v.top, m_extendArea[2] = v.width, m_extendArea[3] = v.height;
    }
    if (!m_extendCapturing.load()) return true;
    // The watchdog restarts a capture that stopped; this one is replaced at once, under the same locks.
    std::scoped_lock all(m_watchdogLock, m_captureLock, m_cursorLock, m_inputLock);
    m_displayManager.reset();
    return captureExtendArea();
}

void Ivra_MainAppConnectionDelegate::endExtendDisplay() {
    if (m_extendCapturing.exchange(false)) {
        StopDesktopDuplication(1);
        StopCursorThread();
        StopDXGIDisplayStream();
    }
    if (IvraInstance* instance = m_instance.exchange(nullptr)) {
        // Held buttons and a pen on the glass are let go through the instance's injectors, so before it goes.
        if (m_input) m_input->endSession();
        s_log.Normal("Removing the virtual display");
        if (m_sessions) m_sessions->destroyInstance(instance);
    }
    std::lock_guard<std::mutex> a(m_extendLock);
    std::fill(m_extendArea, m_extendArea + 4, 0);
}

int Ivra_MainAppConnectionDelegate::GetVirtualDisplayWidth() {
    IvraSessionDisplay* d = activeExtendDisplay();
    return d ? d->directDisplayView().width : 0;
}
int Ivra_MainAppConnectionDelegate::GetVirtualDisplayHeight() {
    IvraSessionDisplay* d = activeExtendDisplay();
    return d ? d->directDisplayView().height : 0;
}
bool Ivra_MainAppConnectionDelegate::IsVirtualDisplayActive() { return activeExtendDisplay() != nullptr; }
bool Ivra_MainAppConnectionDelegate::IsVirtualDisplayMirroring() {
    IvraSessionDisplay* d = activeExtendDisplay();
    return d && d->isMirrored();
}
void Ivra_MainAppConnectionDelegate::ForceMirror() {
    IvraSessionDisplay* d = activeExtendDisplay();
    if (!d) return;
    const bool was = d->isMirrored();
    d->forceMirror();
    if (!was && d->isMirrored()) recaptureExtendDisplay();
}
void Ivra_MainAppConnectionDelegate::ForceExtend() {
    IvraSessionDisplay* d = activeExtendDisplay();
    if (!d) return;
    const bool was = d->isMirrored();
    d->forceUnmirror();
    if (was && !d->isMirrored()) recaptureExtendDisplay();
}
uint32_t Ivra_MainAppConnectionDelegate::GetVirtualDisplayTargetId() {
    IvraSessionDisplay* d = activeExtendDisplay();
    return d ? d->virtualMonitorTargetId() : 0;
}

// The record: display id, 1, 20, width, height, orientation flags.
bool Ivra_MainAppConnectionDelegate::HandleExtendModify(bool flag, const IvraRDSWords<6>& record, uint32_t) {
    s_log.Normal("handleExtendModify");
    IvraSessionDisplay* d = activeExtendDisplay();
    if (!flag || !d) return false;
    const int32_t orientation = (record[5] & 0x02) ? 32 : 31;
    std::lock_guard<std::recursive_mutex> l(m_setupLock);
    if (!d->setDisplayOrientation(orientation)) return false;
    // A turned monitor has other sides: the capture follows its area.
    const Ivra::Input::DirectDisplayView v = d->directDisplayView();
    bool moved = false;
    {
        std::lock_guard<std::mutex> a(m_extendLock);
        moved = v.width > 0 && v.height > 0 &&
                (m_extendArea[0] != v.left || m_extendArea[1] != v.top || m_extendArea[2] != v.width ||
                 m_extendArea[3] != v.height);
    }
    return !moved || d->isMirrored() || recaptureExtendDisplay();
}
uint32_t Ivra_MainAppConnectionDelegate::ResolveDisplayId(const IvraRDSMirrorRequest& r) {
    return r[0] == 1001 ? r[1] : r[0];
}
std::wstring Ivra_MainAppConnectionDelegate::GetMirroredDisplayDeviceName() { return m_mirroredDisplayName; }
// Mirror matching: the virtual display mirrors the primary monitor, which takes the viewer's size.
// The request: version, source id, destination id.
bool Ivra_MainAppConnectionDelegate::HandleMirrorAddRequest(const IvraRDSMirrorRequest& request, uint32_t parameter,
                                                            bool reply) {
    ReportGenericAnalyticEvent(L"Mirror Matching");
    bool result = false;
    if (IvraSessionDisplay* d = activeExtendDisplay()) {
        const uint32_t source = request[1], destination = request[2];
        if (source != 1001) {
            if (destination != 0)
                s_log.Normal("HandleMirrorAddRequest passed an destinationID (%d) not associated by the primary or "
                             "virtual display", int(destination));
            else if (source != 0)
                s_log.Normal("HandleMirrorAddRequest passed an sourceID (%d) not associated by the primary or virtual "
                             "display", int(source));
        } else {
            std::lock_guard<std::recursive_mutex> l(m_setupLock);
            result = d->setPrimaryMonitorResolutionToNative(true);
            // The primary monitor has the viewer's size now: its capture starts again at that size.
            if (result) result = recaptureExtendDisplay();
        }
    }
    if (reply) return sendPacketChecked(IvraRDSDisplayMirrorType, IvraRDSDisplayMirrorSuccessSubtype, parameter);
    return result;
}
// The resize: version, width, height.
bool Ivra_MainAppConnectionDelegate::HandleMirrorMatchingResize(const IvraRDSMirrorResize& resize, uint32_t) {
    s_log.Normal("HandleMirrorMatchingResize");
    IvraSessionDisplay* d = activeExtendDisplay();
    if (!d) return false;
    const uint32_t w = resize[1], h = resize[2];
    if (w == 0 || h == 0) return true;
    if (int64_t(w) > kMaxExtendDimension || int64_t(h) > kMaxExtendDimension || int64_t(w) < kMinExtendDimension ||
        int64_t(h) < kMinExtendDimension) {
        s_log.Normal("Refusing a mirror matching size of %u x %u", w, h);
        return false;
    }
    s_log.Detailed("Update screen size for mirror matching");
    {
        std::lock_guard<std::recursive_mutex> l(m_setupLock);
        d->setNativeResolution(int32_t(w), int32_t(h), 1.0);
        d->stopDisplay();
        d->startDisplay(true);
        d->setStreamingEnabled(false);  // the session's own capture streams it (see HandleExtendRequest)
        d->forceMirror();
        if (!d->setPrimaryMonitorResolutionToNative(true)) return false;
        if (!recaptureExtendDisplay()) return false;
    }
    return SetStreamingActive(1);
}

void Ivra_MainAppConnectionDelegate::ResetBitRateSteps() {
    if (m_bitRateSteps) m_bitRateSteps->Reset();
}
bool Ivra_MainAppConnectionDelegate::IsAtLowestBitRate() { return m_bitRateSteps && m_bitRateSteps->IsAtLowestStep(); }
bool Ivra_MainAppConnectionDelegate::IsAtHighestBitRate() { return m_bitRateSteps && m_bitRateSteps->IsAtHighestStep(); }
void Ivra_MainAppConnectionDelegate::StepDownBitRate() {
    if (m_bitRateSteps) m_bitRateSteps->StepDown();
}
void Ivra_MainAppConnectionDelegate::StepUpBitRate() {
    if (m_bitRateSteps) m_bitRateSteps->StepUp();
}

// Viewer role: the host's notices go to the viewer window, when one exists (under the decoder lock, which
// keeps it from being deleted meanwhile).
void Ivra_MainAppConnectionDelegate::SecureDesktopShown() {
    std::lock_guard<std::mutex> l(m_decoderLock);
    if (m_viewerWindow) m_viewerWindow->showSecureDesktopLock();
}
void Ivra_MainAppConnectionDelegate::ProtectedContentShown() {
    std::lock_guard<std::mutex> l(m_decoderLock);
    if (m_viewerWindow) m_viewerWindow->showProtectedContentWarning();
}

// Clipboard ----------------------------------------------------------------------------------------------

void Ivra_MainAppConnectionDelegate::ClipboardDataTypesReceived(
    const IvraClipboardProto::IvraSupportedClipboardDataTypesResponse& r) {
    bool text = false;
    for (int i = 0; i < r.data_type_size(); ++i) text = text || r.data_type(i) == 0;
    if (!text || !m_controller || !m_controller->clipboardSyncAllowed() || !m_controller->clipboardAllowedByPolicy())
        return;
    if (!m_clipboard) {
        m_clipboard = std::make_unique<Ivra::Utility::IvraClipboard>([this](int type, const uint8_t* data, size_t length) {
            const auto c = getCurrentConnection();
            if (m_stopping.load() || !c || type != Ivra::Utility::kClipboardDataTypeText || !data) return;
            // The listener counts the text's closing zero byte; the packet carries the text alone.
            while (length > 0 && data[length - 1] == 0) --length;
            if (length == 0) return;
            IvraClipboardProto::IvraClipboardData message;
            message.set_data_type(static_cast<IvraClipboardProto::IvraClipboardDataType>(0));
            message.set_data(reinterpret_cast<const char*>(data), length);
            c->sendRDPProtoPacket(MakeFourCC("clip"), MakeFourCC("clpd"), message);
        });
    }
    m_clipboard->Start();
}
void Ivra_MainAppConnectionDelegate::DisableClipboardSharing(const IvraClipboardProto::IvraDisableClipboardData&) {
    if (m_clipboard) m_clipboard->Stop();
}
void Ivra_MainAppConnectionDelegate::ClipboardDataReceived(const IvraClipboardProto::IvraClipboardData& data) {
    // Written only while sharing is on and the policy allows it.
    if (!m_clipboard || !m_clipboard->IsListening()) return;
    if (!m_controller || !m_controller->clipboardSyncAllowed() || !m_controller->clipboardAllowedByPolicy()) return;
    if (data.data_type() != 0) {
        s_log.Normal("Unsupported clipboard data type %d", static_cast<int>(data.data_type()));
        return;
    }
    std::string utf8 = data.data();
    // A peer that sends the text's closing zero byte with it: the text ends there.
    const size_t nul = utf8.find('\0');
    if (nul != std::string::npos) utf8.resize(nul);
    std::wstring text;
    for (size_t i = 0; i < utf8.size();) {
        const unsigned char c = static_cast<unsigned char>(utf8[i]);
        uint32_t cp = 0xFFFD;
        size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
        if (n == 1) cp = c < 0x80 ? c : 0xFFFD;
        else if (i + n <= utf8.size()) {
            cp = c & (0x7F >> n);
            for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
        }
        text.push_back(static_cast<wchar_t>(cp));
        i += std::min(n, utf8.size() - i);
    }
    m_clipboard->SetClipboardText(text);
}
bool Ivra_MainAppConnectionDelegate::IsClipboardHandlerRegistered() { return m_clipboard && m_clipboard->IsListening(); }
void Ivra_MainAppConnectionDelegate::SendClipboardDataTypesResponse(
    const IvraClipboardProto::IvraSupportedClipboardDataTypesResponse& r) {
    const auto c = getCurrentConnection();
    if (!m_stopping.load() && c) c->sendRDPProtoPacket(MakeFourCC("clip"), MakeFourCC("clpb"), r);
}

// Video sizes --------------------------------------------------------------------------------------------

// The capture thread asks for the source size while it holds its capturer's cursor lock (a new cursor
// image goes out with the size), and a thread that holds the capture lock may be waiting for the
// capturers' registry, which the set-up holds while it takes that cursor lock. So the capture lock is only
// tried here, and without it the size last read answers (0 once the stream stopped).
void Ivra_MainAppConnectionDelegate::readSourceSize(uint32_t* width, uint32_t* height) {
    if (!m_streaming.load()) {
        if (width) *width = 0;
        if (height) *height = 0;
        return;
    }
    std::unique_lock<std::recursive_mutex> c(m_captureLock, std::try_to_lock);
    if (c.owns_lock()) {
        const bool on = m_streaming.load() && m_displayManager;
        m_lastSourceWidth.store(on ? uint32_t(std::max(0, m_displayManager->GetStreamWidth())) : 0);
        m_lastSourceHeight.store(on ? uint32_t(std::max(0, m_displayManager->GetStreamHeight())) : 0);
    }
    if (width) *width = m_lastSourceWidth.load();
    if (height) *height = m_lastSourceHeight.load();
}
uint32_t Ivra_MainAppConnectionDelegate::GetSourceVideoWidth() {
    uint32_t w = 0;
    readSourceSize(&w, nullptr);
    return w;
}
uint32_t Ivra_MainAppConnectionDelegate::GetSourceVideoHeight() {
    uint32_t h = 0;
    readSourceSize(nullptr, &h);
    return h;
}
// The size the last frame carried: no lock (the frames come on the encoder's output path).
uint32_t Ivra_MainAppConnectionDelegate::GetEncodedVideoWidth() { return m_lastEncodedWidth.load(); }
uint32_t Ivra_MainAppConnectionDelegate::GetEncodedVideoHeight() { return m_lastEncodedHeight.load(); }
void Ivra_MainAppConnectionDelegate::ScreenOrientationChanged(int orientation) {
    if (m_controller) m_controller->screenOrientationChanged(orientation);
}

// Own operations -----------------------------------------------------------------------------------------

bool Ivra_MainAppConnectionDelegate::startHostConnection(bool relayed, Ivra_PKIServiceDelegate* pki, int socket,
                                                         const sockaddr_in* peer) {
    if (relayed && m_controller && m_controller->relayDisabledByPolicy()) {
        m_controller->desktopConnectError(L"");
        s_log.Normal("Proxy RDP Connection is disabled. Discarding connection.");
        if (socket >= 0) ::close(socket);  // the socket was handed over: it is not left open
        return false;
    }
    std::lock_guard<std::recursive_mutex> l(m_setupLock);
    // What the previous session ran ends before the new one starts: its connection (with the threads
    // that could start another capture), then its capture and cursor threads, which would otherwise go
    // on against the new connection.
    m_stopping = true;
    m_duplicationStop = true;
    StopCursorThread();
    destroyConnections();
    if (!endHostThreadsForSetUp()) {
        s_log.Normal("Not starting the host connection: the previous session's capture has not ended");
        if (socket >= 0) ::close(socket);
        return false;
    }
    auto host = Adopt(new HostConnection(m_ports));
    // A program the system started right after boot attaches its input to the desktop shown then.
    host->m_StartedAsSystemAtBoot = IvraRDP::startedAsSystemOnBoot();
    host->SetClipboardSharingEnabled(m_controller && m_controller->clipboardSyncAllowed());
    host->SetKMSStateCallback([this](uint8_t state) {
        s_log.Normal("KMS Session state updated: %d", int(state));
        if (state != 0 && m_controller) m_controller->updateKMSConnection(connectionId());
    });
    m_stopping = false;
    m_duplicationStop = false;
    // Set up before the other threads see it (its plain fields are written by Init); published before it
    // starts, since its threads ask the delegate for it.
    const bool initialised = host->Init(relayed, pki, this);
    {
        std::lock_guard<std::mutex> c(m_connectionLock);
        m_hostConnection = host;
        m_currentConnection = host;
        m_ClientConnection.reset();
    }
    const bool ok = initialised && host->StartConnection(socket, peer, false);
    host.reset();  // the delegate's reference is the one destroyConnections waits for
    // The connection closes the socket when it fails to start; one it never took is closed here.
    if (!initialised && socket >= 0) ::close(socket);
    if (!ok) destroyConnections();  // a failed set-up leaves no connection behind
    return ok;
}

bool Ivra_MainAppConnectionDelegate::startHostConnectionChecked(bool relayed, Ivra_PKIServiceDelegate* pki,
                                                                int socket, const sockaddr_in* peer) {
    const bool ok = startHostConnection(relayed, pki, socket, peer);
    if (!ok) s_log.Normal("Error: RDP host connection failed!");
    return ok;
}

void Ivra_MainAppConnectionDelegate::setConnectionId(const std::wstring& id) {
    std::lock_guard<std::mutex> lock(m_connectionIdLock);
    m_connectionId = id;
}

std::wstring Ivra_MainAppConnectionDelegate::connectionId() const {
    std::lock_guard<std::mutex> lock(m_connectionIdLock);
    return m_connectionId;
}

void Ivra_MainAppConnectionDelegate::closeConnection() {
    m_stopping = true;
    StopCursorThread();
    StopAudioCapture();
    StopAudioPlayback();
    g_audioCaptureActive = false;
    m_duplicationStop = true;
    waitForDuplicationThread(2000, "Desktop Duplication thread did not close in a reasonable time!");
    if (const auto c = getCurrentConnection()) c->CloseConnection();
    destroyDecoder();
    endExtendDisplay();  // a closed session keeps no virtual display
}

void Ivra_MainAppConnectionDelegate::setConnectionScreenSize(int32_t w, int32_t h) {
    if (const auto c = getCurrentConnection()) c->SetScreenSize(w, h);
}

IvraInstance* Ivra_MainAppConnectionDelegate::getInstance() {
    std::lock_guard<std::recursive_mutex> c(m_captureLock);
    if (m_streaming.load() && m_displayManager) return m_displayManager->GetInstance();
    return m_destroyingInstance.load() ? nullptr : m_instance.load();
}

std::shared_ptr<Ivra_MainAppConnectionDelegate::Connection> Ivra_MainAppConnectionDelegate::remoteStreamConnection() {
    if (auto host = getHostConnection()) return host;
    return getClientConnection();
}

Ivra::Video::Ivra_EncoderPipeline* Ivra_MainAppConnectionDelegate::remoteVideoPipeline() { return getVideoPipeline(); }

Ivra_VideoPipeline* Ivra_MainAppConnectionDelegate::getVideoPipeline() {
    std::lock_guard<std::recursive_mutex> c(m_captureLock);
    return m_streaming.load() && m_displayManager ? m_displayManager->GetVideoPipeline() : nullptr;
}

void Ivra_MainAppConnectionDelegate::setFrameRate(int32_t fps) {
    s_log.Normal("Setting new frame rate to %d fps", fps);
    if (Ivra_VideoPipeline* p = getVideoPipeline()) p->SetFrameRate(fps);
}

void Ivra_MainAppConnectionDelegate::sendPacket(uint32_t type, uint32_t subtype, uint32_t parameter) {
    if (m_stopping.load()) return;
    if (const auto c = getCurrentConnection()) c->sendRDPPacket(type, subtype, parameter);
}
bool Ivra_MainAppConnectionDelegate::sendPacketChecked(uint32_t type, uint32_t subtype, uint32_t parameter) {
    if (m_stopping.load()) return false;
    const auto c = getCurrentConnection();
    if (!c || !c->m_IsConnected.load()) return false;
    c->sendRDPPacket(type, subtype, parameter);
    return true;
}

void Ivra_MainAppConnectionDelegate::sendVideoData(const uint8_t* data, int32_t length, uint32_t codec,
                                                   uint64_t captureTimeMs, int32_t width, int32_t height) {
    if (m_controller) m_controller->videoFrameSent();
    if (m_stopping.load() || length <= 0) return;
    const uint32_t w = uint32_t(std::max(0, width)), h = uint32_t(std::max(0, height));
    m_lastEncodedWidth.store(w);
    m_lastEncodedHeight.store(h);
    if (const auto host = getHostConnection())
        host->SendVideoData(data, static_cast<uint64_t>(length), codec, captureTimeMs, w, h);
}

void Ivra_MainAppConnectionDelegate::restartStream() {
    if (const auto host = getHostConnection()) host->RestartStream();
}

void Ivra_MainAppConnectionDelegate::stopStream() {
    s_log.Normal("StopStream");
    bool connected = false;
    if (const auto host = getHostConnection()) connected = host->m_IsConnected.load();
    if (connected) {
        sendPacket(IvraRDSDisplayStreamType, MakeFourCC("dstp"), 0);
        sendPacket(MakeFourCC("auds"), MakeFourCC("astp"), 0);
    }
    if (m_controller) m_controller->rdpStopStreamSignal(connectionId());
}

std::shared_ptr<Ivra_MainAppConnectionDelegate::HostConnection> Ivra_MainAppConnectionDelegate::getHostConnection()
    const {
    std::lock_guard<std::mutex> l(m_connectionLock);
    return m_hostConnection;
}
std::shared_ptr<Ivra_MainAppConnectionDelegate::ClientConnection>
Ivra_MainAppConnectionDelegate::getClientConnection() const {
    std::lock_guard<std::mutex> l(m_connectionLock);
    return m_ClientConnection;
}
std::shared_ptr<Ivra_MainAppConnectionDelegate::Connection> Ivra_MainAppConnectionDelegate::getCurrentConnection()
    const {
    std::lock_guard<std::mutex> l(m_connectionLock);
    return m_currentConnection;
}

void Ivra_MainAppConnectionDelegate::destroyConnections() {
    destroyDecoder();
    std::shared_ptr<Connection> c;
    {
        // From here no reader gets the connection; those that have it keep it until they are done.
        std::lock_guard<std::mutex> l(m_connectionLock);
        c = std::move(m_currentConnection);
        m_currentConnection.reset();
        m_hostConnection.reset();
        m_ClientConnection.reset();
    }
    if (c) {
        if (c->m_IsConnected.load()) c->CloseConnection();
        releaseConnection(std::move(c));
    }
    destroyDecoder();
    // The virtual display ends with the connection that asked for it.
    endExtendDisplay();
}

void Ivra_MainAppConnectionDelegate::Releaser::operator()(Connection*) const {
    std::lock_guard<std::mutex> l(gate->lock);
    gate->done = true;
    gate->released.notify_all();
}

void Ivra_MainAppConnectionDelegate::releaseConnection(std::shared_ptr<Connection> c) {
    // A reader holds the connection for one call (a send, a look at its flags); a closed connection's
    // sends return at once. Once the last reference has gone the connection is deleted (and its threads
    // waited for) here, on this thread, never on one of its own threads inside a call of theirs.
    Connection* const connection = c.get();
    const Releaser* releaser = std::get_deleter<Releaser>(c);
    const std::shared_ptr<ReleaseGate> gate = releaser ? releaser->gate : nullptr;
    c.reset();
    if (!gate) return;  // not one of ours: its own deleter had it
    const uint32_t limitMs = Ivra::Utility::Ivra_Thread::kShutdownLimitMs;
    std::unique_lock<std::mutex> l(gate->lock);
    for (uint32_t waited = 0; !gate->done; waited += 1000) {
        if (waited >= limitMs) {
            // Kept, never freed: its reader may be this very thread further up, or one that is stuck.
            s_log.Normal("A connection is still in use %u ms after it ended: leaving it behind", limitMs);
            return;
        }
        if (waited > 0) s_log.Normal("Waiting for the readers of an ended connection (%u ms)", waited);
        gate->released.wait_for(l, std::chrono::milliseconds(1000), [&] { return gate->done; });
    }
    l.unlock();
    delete connection;
}

bool Ivra_MainAppConnectionDelegate::endHostThreadsForSetUp() {
    // Neither thread takes the set-up lock, so they end while the caller holds it.
    if (t_duplicationOwner == this) return false;  // a capture thread never sets up a session
    const bool duplicationDone = m_duplicationThread.WaitAtShutdown();
    const bool cursorDone = m_cursorThread.WaitAtShutdown();
    return duplicationDone && cursorDone;
}

void Ivra_MainAppConnectionDelegate::setHostConnection(HostConnection* connection) {
    std::shared_ptr<HostConnection> host = Adopt(connection);
    std::lock_guard<std::mutex> l(m_connectionLock);
    m_hostConnection = host;
    m_currentConnection = std::move(host);
    m_ClientConnection.reset();
}

int32_t Ivra_MainAppConnectionDelegate::getBitRate() {
    if (!m_bitRateSteps) return -1;
    const int32_t r = m_bitRateSteps->GetBitRate();
    if (r == -1) return r;
    int32_t w = 0;
    {
        std::lock_guard<std::recursive_mutex> c(m_captureLock);
        if (m_streaming.load() && m_displayManager) w = m_displayManager->GetStreamWidth();
        else return r;
    }
    return ScaleBitRateForWidth(r, w);
}

// Display session services -------------------------------------------------------------------------------

Ivra::Video::Ivra_VideoSession* Ivra_MainAppConnectionDelegate::createNetworkSession() {
    IvraInstance* i = m_sessions ? m_sessions->createNetworkInstance(this) : nullptr;
    if (!i) return nullptr;
    auto session = std::make_unique<Ivra_DelegateVideoSession>(*this, i);
    Ivra::Video::Ivra_VideoSession* port = session.get();
    std::lock_guard<std::mutex> l(m_videoSessionLock);
    m_videoSessions[i] = std::move(session);
    return port;
}
void Ivra_MainAppConnectionDelegate::destroyInstance(IvraInstance* i) {
    std::unique_ptr<Ivra_DelegateVideoSession> ended;
    {
        std::lock_guard<std::mutex> l(m_videoSessionLock);
        auto it = m_videoSessions.find(i);
        if (it != m_videoSessions.end()) {
            ended = std::move(it->second);
            m_videoSessions.erase(it);
        }
    }
    if (m_sessions) m_sessions->destroyInstance(i);
}
Ivra::Video::Ivra_VideoProgram* Ivra_MainAppConnectionDelegate::videoProgram() {
    return m_controller ? &m_controller->videoProgram() : nullptr;
}
void Ivra_MainAppConnectionDelegate::setInstancePaused(IvraInstance* i, bool paused) {
    std::lock_guard<std::mutex> l(m_videoSessionLock);
    auto it = m_videoSessions.find(i);
    if (it != m_videoSessions.end()) it->second->setPaused(paused);
}
bool Ivra_MainAppConnectionDelegate::peerSupportsCursorPackets() {
    const auto c = getCurrentConnection();
    return c && c->m_PeerSupportsCursorPackets.load();
}
bool Ivra_MainAppConnectionDelegate::privacyModeRequested() {
    return m_controller && m_controller->privacyModeRequested();
}
int Ivra_MainAppConnectionDelegate::qualitySetting() { return m_controller ? m_controller->qualitySetting() : 0; }
int Ivra_MainAppConnectionDelegate::numberOfHostConnections() {
    return m_controller ? m_controller->numberOfHostConnections() : 0;
}

bool Ivra_MainAppConnectionDelegate::displayManagerTarget(Ivra::Sessions::Ivra_InjectorSet& injectors,
                                                          Ivra::Sessions::Ivra_CaptureGeometry& capture) {
    std::lock_guard<std::recursive_mutex> c(m_captureLock);
    if (!m_displayManager) return false;
    injectors.touch = m_touch.get();
    injectors.mouse = m_mouse.get();
    injectors.pen = m_pen.get();
    capture.sourceVideoWidth = m_displayManager->GetStreamWidth();
    capture.sourceVideoHeight = m_displayManager->GetStreamHeight();
    // The captured output's rotation, as the cursor path reads it.
    capture.rotationDegrees = 0;
    if (Ivra::Video::Ivra_DuplicateDesktop* capturer = m_displayManager->GetCapturer()) {
        switch (capturer->GetOutputDesc().Rotation) {
        case Platform::gfx::ModeRotation::Rotate90: capture.rotationDegrees = 90; break;
        case Platform::gfx::ModeRotation::Rotate180: capture.rotationDegrees = 180; break;
        case Platform::gfx::ModeRotation::Rotate270: capture.rotationDegrees = 270; break;
        default: break;
        }
    }
    capture.captureWidth = m_captureRect[2] - m_captureRect[0];
    capture.captureHeight = m_captureRect[3] - m_captureRect[1];
    capture.originX = m_captureOrigin[0];
    capture.originY = m_captureOrigin[1];
    return true;
}

bool Ivra_MainAppConnectionDelegate::instanceTarget(Ivra::Sessions::Ivra_InjectorSet& injectors,
                                                    Ivra::Sessions::Ivra_VirtualDisplayView& display) {
    IvraInstance* instance = m_destroyingInstance.load() ? nullptr : m_instance.load();
    if (!IvraInstance::isActiveWithDisplay(instance)) return false;
    IvraSessionDisplay* d = instance->display();
    if (!d) return false;
    injectors.touch = instance->touchInjector();
    injectors.mouse = instance->mouseInjector();
    injectors.pen = instance->penInjector();
    const Ivra::Input::DirectDisplayView v = d->directDisplayView();
    display.mirrored = v.mirroring;
    display.rotation = v.rotation;
    display.deviceRotation = v.mirroring ? v.mirroredRotation : v.rotation;
    display.maxWidth = v.maxWidth;
    display.maxHeight = v.maxHeight;
    display.encodedWidth = v.encodedWidth;
    display.encodedHeight = v.encodedHeight;
    display.left = v.left;
    display.top = v.top;
    display.width = v.width;
    display.height = v.height;
    display.screen = d->virtualScreenRect();
    return true;
}

bool Ivra_MainAppConnectionDelegate::ctrlAltDelAllowed() {
    // Only a program that runs as the service announced the feature, and only to a viewer that has it.
    if (!m_ports.platform || !m_ports.platform->IsUserSystem()) return false;
    const auto c = getCurrentConnection();
    return c && c->m_PeerSupportsCtrlAltDel.load();
}

Ivra::Sessions::Ivra_RemoteInputHost::Peer Ivra_MainAppConnectionDelegate::peer() {
    Peer p;
    if (const auto c = getCurrentConnection()) {
        p.clientType = c->m_PeerClientType.load();
        // A viewer with independent special keys sends its modifier keys as key events of their own; one
        // that sends Unicode characters needs the layout's shift state compared for every viewer kind.
        p.modifiersAsSeparateEvents = c->m_PeerSupportsIndependentSpecialKeys.load();
        p.secondKeyboard = c->m_PeerSupportsUnicodeKeys.load();
        p.supportsCursorPackets = c->m_PeerSupportsCursorPackets.load();
        p.closing = c->m_IsClosing.load();
        p.extendedDisplayActive = c->m_ExtendedDisplayActive.load();
    }
    return p;
}
