// The device session: construction, orientation and device data, statistics and the two-stage tear-down.
#include "Subsystems/sessions/direct/IvraInstance.h"

#include "Subsystems/IvraVideo/Ivra_BitRateSteps.h"
#include "Subsystems/IvraVideo/Ivra_VideoPipeline.h"
#include "Subsystems/protocol/Ivra_RDPEncryptionSettings.h"
#include "Subsystems/protocol/Ivra_RDPHostConnection.h"
#include "Subsystems/protocol/Ivra_RDPClientConnection.h"
#include "Subsystems/web/IvraWebManager.h"
#include "Subsystems/sessions/direct/IvraDirect.h"
#include "Subsystems/sessions/direct/IvraManager.h"
#include "Subsystems/utility/Ivra_Log.h"

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace {
const Ivra::Logger::UnitLog kLog(L"ivrainst");
std::mutex g_latencyLock;
IvraLastSessionLatency g_lastLatency;
// Sessions alive; the web manager's back-end calls go off with the first and on again after the last.
std::mutex g_liveLock;
int g_liveSessions = 0;

bool showBitRate() {
    static const bool on = [] {
        const char* v = std::getenv("IVRA_SHOW_BIT_RATE_ON_UI");
        return v && *v && std::atoi(v) != 0;
    }();
    return on;
}

std::wstring milliseconds(int64_t ms) { return std::to_wstring(ms) + L" ms"; }

// The stream connection of a delegate (host or viewer role), or none.
std::shared_ptr<Ivra::Protocol::RDS::Ivra_RDPConnection> streamConnection(IvraRemoteDesktopLink* delegate) {
    return delegate ? delegate->remoteStreamConnection() : nullptr;
}

std::wstring remoteEncryption(IvraRemoteDesktopLink* delegate) {
    if (!delegate) return L"AES128";
    return streamConnection(delegate) && Ivra::Protocol::RDS::Ivra_RDPEncryptionSettings::PKIInUse() ? L"AES256 (PKI)"
                                                                                                   : L"AES256";
}

// The services of a session, refused when a collaborator it cannot do without is missing.
const IvraInstanceServices& checked(const IvraInstanceServices& services) {
    const char* missing = !services.notices ? "notices" : !services.createDisplay ? "createDisplay" : nullptr;
    if (missing) {
        kLog.Normal("A device session cannot be made without its %s.", missing);
        throw std::invalid_argument(std::string("device session: no ") + missing);
    }
    return services;
}
}  // namespace

IvraLastSessionLatency IvraGetLastSessionLatency() {
    std::lock_guard<std::mutex> lock(g_latencyLock);
    return g_lastLatency;
}

int IvraInstance::liveSessions() {
    std::lock_guard<std::mutex> lock(g_liveLock);
    return g_liveSessions;
}

IvraInstance::IvraInstance(const IvraInstanceServices& services) : m_services(checked(services)) {
    kLog.Detailed("IvraInstance[1] constructing.");
    construct(-1, nullptr, nullptr);
}
IvraInstance::IvraInstance(const IvraInstanceServices& services, int socket) : m_services(checked(services)) {
    kLog.Detailed("IvraInstance[2] constructing.");
    construct(socket, nullptr, nullptr);
}
IvraInstance::IvraInstance(const IvraInstanceServices& services, IvraRemoteDesktopLink* delegate)
    : m_services(checked(services)) {
    kLog.Detailed("IvraInstance[3] constructing.");
    construct(-1, nullptr, delegate);
}
IvraInstance::IvraInstance(const IvraInstanceServices& services, int socket, const uint8_t sessionKey[16])
    : m_services(checked(services)) {
    kLog.Detailed("IvraInstance[4] constructing.");
    construct(socket, sessionKey, nullptr);
}

void IvraInstance::construct(int socket, const uint8_t* sessionKey, IvraRemoteDesktopLink* delegate) {
    kLog.Detailed("IvraInstance[5] constructing.");
    if (socket == 0 && !delegate && !m_services.usb) {
        kLog.Normal("An Android accessory session cannot be made without its usb link.");
        throw std::invalid_argument("device session: no usb");
    }
    {
        std::lock_guard<std::mutex> lock(g_latencyLock);
        g_lastLatency = {};
    }
    m_delegate = delegate;
    IvraManagerClock& clock = m_services.clock ? *m_services.clock : IvraSystemClock();
    Ivra_BitRateSteps* ladder = m_services.ladder;
    if (!ladder) {
        m_ownLadder = std::make_unique<Ivra_BitRateSteps>();
        ladder = m_ownLadder.get();
    }
    if (!m_delegate && socket >= 0) {
        m_direct = new IvraDirect(this, socket, sessionKey);
        m_direct->setBitRateSteps(ladder);
    }
    // A new session starts at the ladder's top step.
    ladder->Reset();
    IvraSessionDisplay* display = m_services.createDisplay(this);
    if (display) display->changeBitrate(ladder->GetBitRate());
    m_touch = std::make_unique<Ivra::Input::touch>(true, m_services.inputSink);
    m_mouse = std::make_unique<Ivra::Input::mouse>(m_services.inputSink);
    m_pen = std::make_unique<Ivra::Input::stylus>(m_services.inputSink);
    m_creationTime = clock.nowMs();
    if (socket == 0) m_android.store(true);
    m_display.store(display);
    if (m_direct) {
        m_triggerRunning.store(true);
        m_triggerThread = std::thread([this]() { adjustingTriggerThread(); });
    }
    if (m_services.webManager) {
        std::lock_guard<std::mutex> lock(g_liveLock);
        if (g_liveSessions++ == 0) m_services.webManager->EnableSyncBackendCalls(false);
    }
}

std::wstring IvraInstance::connectionId() const { return m_delegate ? m_delegate->remoteConnectionId() : std::wstring(); }

bool IvraInstance::hasSessionKey() const { return m_direct && m_direct->hasKey(); }

bool IvraInstance::decrypt(IvraDirectHeader& header, uint8_t* buffer) {
    if (!m_direct) {
        header.type = 0xFFFFFFFFu;
        return false;
    }
    return m_direct->decrypt(header, buffer);
}

bool IvraInstance::requestIPAddress() {
    if (!m_direct || m_beingDestroyed.load() || IvraManager::wiredSocket() == -1) return false;
    m_direct->generalSend(IvraDisplayDataTypeIPAddressRequest, 0, 0, nullptr);
    return true;
}

bool IvraInstance::isActiveRDPSession(const IvraInstance* instance) {
    return instance && !instance->m_beingDestroyed.load() && instance->m_delegate;
}
bool IvraInstance::isActiveDirectSession(const IvraInstance* instance) {
    return instance && !instance->m_beingDestroyed.load() && instance->m_direct;
}
bool IvraInstance::isActiveWithDisplay(const IvraInstance* instance) {
    return instance && !instance->m_beingDestroyed.load() && instance->m_display.load();
}

void IvraInstance::sendTriggerPacket() {
    uint8_t packet[16 + IvraDirectPacket::kEnvelopeRoom];
    IvraDirectPacket::writeHeader(packet, 1, IvraDisplayDataTypeAdjustingTrigger, 0, 0);
    m_direct->sendFrame(packet, 16);
}

void IvraInstance::sendAdjustingTrigger() {
    if (!m_direct || m_beingDestroyed.load()) return;
    sendTriggerPacket();
}

void IvraInstance::adjustingTriggerThread() {
    const Platform::sync::Waitable* events[] = {&m_trigger, &m_terminate};
    while (m_triggerRunning.load()) {
        const int32_t r = Platform::sync::WaitForAny(events, 0xFFFFFFFFu);
        // The terminate event ends it too (it stays set, so waiting on would spin).
        if (r != Platform::sync::kWaitObject0 || !m_triggerRunning.load()) break;
        sendTriggerPacket();
        m_trigger.Reset();
    }
}

void IvraInstance::setOrientation(int32_t orientation) {
    IvraSessionDisplay* display = m_display.load();
    if (orientation < 0 || m_beingDestroyed.load() || !display) return;
    std::unique_lock<std::mutex> lock(m_orientationLock);
    const int32_t previous = m_orientation.load();
    if (orientation != previous || !m_orientationApplied) {
        m_orientation.store(orientation);
        if (m_direct && previous > 0) m_trigger.Set();
        if (display->setDisplayOrientation(orientation)) {
            if (m_direct && previous > 0) m_trigger.Set();
            m_orientationApplied = true;
        } else {
            m_orientationApplied = false;
        }
    }
    if (previous < 0 && orientation > 0 && m_direct) {
        kLog.Normal("Orientation change calling startDisplay.");
        display->setStreamingEnabled(true);
        display->setHardwareCursorEnabled(false);
        display->startDisplay(false);
        m_services.notices->displayStarted(orientation, L"");
        lock.unlock();
        // The orientation goes once more to the monitor once it settled. The caller is the link's receive
        // thread: it waits for nobody meanwhile, so the device's touches and keys go on being handled.
        auto settle = [this, display] {
            if (m_services.orientationSettleMs) m_terminate.Wait(m_services.orientationSettleMs);
            if (m_beingDestroyed.load()) return;
            std::lock_guard<std::mutex> again(m_orientationLock);
            m_orientationApplied = display->setDisplayOrientation(m_orientation.load());
        };
        if (m_services.orientationSettleMs == 0) {
            settle();
        } else {
            std::lock_guard<std::mutex> threads(m_settleLock);
            if (m_settleThread.joinable()) m_settleThread.join();
            m_settleThread = std::thread(settle);
        }
    }
}

void IvraInstance::setClientAppVersion(uint32_t version) {
    if (!m_display.load()) return;
    m_appVersion.store(version < 1000 ? version * 10 : version);
}

void IvraInstance::setNativeResolution(int32_t platform, int32_t width, int32_t height, double scale) {
    if (platform == 1) m_android.store(true);
    IvraSessionDisplay* display = m_display.load();
    if (m_beingDestroyed.load() || !display) return;
    if (width == 0 || height == 0) width = height = -1;
    display->setNativeResolution(width, height, scale);
}

void IvraInstance::startUIStatisticsThread(uint32_t intervalMs) {
    if (m_statisticsStarted.exchange(true)) return;
    std::lock_guard<std::mutex> lock(m_statisticsLock);
    if (m_statisticsThread.joinable()) m_statisticsThread.join();
    m_statisticsThread = std::thread([this, intervalMs]() { statisticsLoop(intervalMs); });
}

void IvraInstance::resetUIStatisticsThreadFlag() { m_statisticsStarted.store(false); }

void IvraInstance::statisticsLoop(uint32_t intervalMs) {
    const std::wstring id = connectionId();  // a direct session has none
    while (m_statisticsStarted.load()) {
        const IvraConnectionStatistics record = fillConnectionStatistics();
        m_services.notices->updateConnectionStatistics(record, id);
        if (m_terminate.Wait(intervalMs) == Platform::sync::kWaitObject0) break;
    }
}

IvraConnectionStatistics IvraInstance::fillConnectionStatistics() {
    IvraConnectionStatistics s;
    if (m_delegate) {
        fillRemoteStatistics(s);
        return s;
    }
    IvraSessionDisplay* display = m_display.load();
    s.connectionType = display ? (display->isMirrored() ? 0 : 1) : -1;
    Ivra::Video::Ivra_EncoderPipeline* pipeline = display && !m_beingDestroyed.load() ? display->videoPipeline() : nullptr;
    if (pipeline) {
        s.encoder = pipeline->GetEncoderName();
        const int32_t average = pipeline->GetAverageEncodeTime();
        s.encodeTime = average == 0 ? L"<1 ms" : milliseconds(average);
        const float mbps = pipeline->GetCurrentMbps();
        if (showBitRate() && mbps > 0) s.encodeTime += L" @ " + std::to_wstring(static_cast<int>(mbps + 0.5f)) + L" Mbps";
        s.averageLatency = milliseconds(m_direct ? m_direct->getAverageLatency() : 0);
    }
    // The label tells the truth: a session without a key is not encrypted.
    s.encryptionType = hasSessionKey() ? L"AES128" : L"None";
    return s;
}

void IvraInstance::fillRemoteStatistics(IvraConnectionStatistics& s) {
    m_services.notices->describeConnection(m_delegate, s.connectionMode, s.clientType);
    // What the viewer chose: mirroring (with keyboard-and-mouse sharing or without) or extending.
    const auto host = m_delegate->remoteHostConnection();
    if (!host || host->m_IsClosing.load() || !host->m_IsConnected.load()) s.connectionType = -1;
    else if (host->m_MirrorMode.load()) s.connectionType = host->m_KMSState.load() != 0 ? 3 : 0;
    else if (host->m_ExtendedDisplayActive.load()) s.connectionType = 1;
    else s.connectionType = -1;
    if (Ivra::Video::Ivra_EncoderPipeline* pipeline = m_delegate->remoteVideoPipeline()) {
        s.encoder = pipeline->GetEncoderName();
        const int32_t average = pipeline->GetAverageEncodeTime();
        s.encodeTime = average == 0 ? L"<1 ms" : milliseconds(average);
        const float mbps = pipeline->GetCurrentMbps();
        if (showBitRate() && mbps > 0) s.encodeTime += L" @ " + std::to_wstring(static_cast<int>(mbps + 0.5f)) + L" Mbps";
        if (const auto connection = streamConnection(m_delegate)) {
            s.currentLatency = milliseconds(connection->GetLastLatency());
            s.averageLatency = milliseconds(connection->GetLatencyAverage());
            if (const uint32_t t = connection->GetAverageFrameTime()) s.averageFrameTime = milliseconds(t);
            if (const uint32_t t = connection->GetMedianFrameTime()) s.medianFrameTime = milliseconds(t);
        }
    }
    s.encryptionType = remoteEncryption(m_delegate);
}

void IvraInstance::reportConnectionStatistics(const IvraInstanceServices& services,
                                              IvraRemoteDesktopLink* delegate) {
    IvraSessionNotices& notices = *checked(services).notices;
    IvraConnectionStatistics s;
    s.connectionType = 2;  // file transfer
    if (delegate) notices.describeConnection(delegate, s.connectionMode, s.clientType);
    s.encryptionType = remoteEncryption(delegate);
    notices.updateConnectionStatistics(s, delegate ? delegate->remoteConnectionId() : std::wstring());
}

void IvraInstance::destroyInstance(bool connectionEnding) {
    kLog.Detailed("IvraInstance::destroyInstance");
    if (m_beingDestroyed.exchange(true)) return;
    IvraSessionDisplay* display = m_display.load();
    if (display) display->setPrimaryMonitorResolutionToNative(false);
    IvraManagerClock& clock = m_services.clock ? *m_services.clock : IvraSystemClock();
    // The direct-mode sockets belong to a direct session: a remote-desktop one ending leaves them alone.
    if (!m_delegate) {
        IvraManager::cleanupSockets();
        clock.sleepMs(m_services.socketsClosedPauseMs);
    }
    if (display) display->stopDisplay();
    m_services.notices->displayDisconnected(connectionId(), connectionEnding);
    clock.sleepMs(m_services.destroyPauseMs);
}

IvraInstance::~IvraInstance() {
    kLog.Normal("Start IvraInstance destructing");
    m_beingDestroyed.store(true);
    m_terminate.Set();
    {
        std::lock_guard<std::mutex> lock(m_settleLock);
        if (m_settleThread.joinable()) m_settleThread.join();
    }
    m_statisticsStarted.store(false);
    {
        std::lock_guard<std::mutex> lock(m_statisticsLock);
        if (m_statisticsThread.joinable()) m_statisticsThread.join();
    }
    if (m_direct) {
        IvraManagerClock& clock = m_services.clock ? *m_services.clock : IvraSystemClock();
        clock.sleepMs(m_services.linkDestructPauseMs);
        {
            std::lock_guard<std::mutex> lock(g_latencyLock);
            g_lastLatency.average = m_direct->getAverageLatency();
            g_lastLatency.largest = m_direct->getLargestLatency();
            g_lastLatency.deviation = m_direct->getLatencyDeviation();
        }
        m_triggerRunning.store(false);
        m_trigger.Set();
        if (m_triggerThread.joinable()) m_triggerThread.join();
        delete m_direct;  // joins the link's threads, which use the injectors and the display controller
        m_direct = nullptr;
    }
    // The injectors go after the link whose receive thread drives them.
    m_mouse.reset();
    m_touch.reset();
    m_pen.reset();
    if (m_services.webManager) {
        std::lock_guard<std::mutex> lock(g_liveLock);
        if (--g_liveSessions == 0) m_services.webManager->EnableSyncBackendCalls(true);
    }
    delete m_display.exchange(nullptr);
    kLog.Normal("Finished IvraInstance destructing");
}
