// The device session: construction, orientation and device data, statistics and the two-stage tear-down.
#include "Subsystems/sessions/direct/IvraInstance.h"

#include "Subsystems/IvraVideo/Ivra_BitRateSteps.h"
#include "Subsystems/IvraVideo/Ivra_VideoPipeline.h"
#include "Subsystems/sessions/direct/IvraDirect.h"
#include "Subsystems/sessions/direct/IvraManager.h"
#include "Subsystems/utility/Ivra_Log.h"

#include <cstdlib>

namespace {
const Ivra::Logger::UnitLog kLog(L"ivrainst");
std::mutex g_servicesLock;
IvraInstanceServices g_services;
std::mutex g_latencyLock;
IvraLastSessionLatency g_lastLatency;
}  // namespace

void IvraSetInstanceServices(const IvraInstanceServices& services) {
    std::lock_guard<std::mutex> lock(g_servicesLock);
    g_services = services;
}
const IvraInstanceServices& IvraInstanceServicesInForce() { return g_services; }
IvraLastSessionLatency IvraGetLastSessionLatency() {
    std::lock_guard<std::mutex> lock(g_latencyLock);
    return g_lastLatency;
}

IvraInstance::IvraInstance() {
    kLog.Detailed("IvraInstance[1] constructing.");
    construct(-1, nullptr);
}
IvraInstance::IvraInstance(int socket) {
    kLog.Detailed("IvraInstance[2] constructing.");
    construct(socket, nullptr);
}
IvraInstance::IvraInstance(int socket, const uint8_t sessionKey[16]) {
    kLog.Detailed("IvraInstance[4] constructing.");
    construct(socket, sessionKey);
}

void IvraInstance::construct(int socket, const uint8_t* sessionKey) {
    kLog.Detailed("IvraInstance[5] constructing.");
    {
        std::lock_guard<std::mutex> lock(g_servicesLock);
        m_services = g_services;
    }
    {
        std::lock_guard<std::mutex> lock(g_latencyLock);
        g_lastLatency = {};
    }
    IvraManagerClock& clock = m_services.clock ? *m_services.clock : IvraSystemClock();
    Ivra_BitRateSteps* ladder = m_services.ladder ? m_services.ladder : &g_bitRateSteps;
    if (socket >= 0) {
        m_direct = new IvraDirect(this, socket, sessionKey);
        m_direct->setBitRateSteps(ladder);
    }
    // A new session starts at the ladder's top step.
    ladder->Reset();
    IvraSessionDisplay* display = m_services.createDisplay ? m_services.createDisplay(this) : nullptr;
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
}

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

bool IvraInstance::isActiveRDPSession(const IvraInstance*) { return false; }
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
        if (m_services.displayStarted) m_services.displayStarted(orientation, L"");
        lock.unlock();
        m_terminate.Wait(m_services.orientationSettleMs);
        if (!m_beingDestroyed.load()) {
            std::lock_guard<std::mutex> again(m_orientationLock);
            m_orientationApplied = display->setDisplayOrientation(m_orientation.load());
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
    const std::wstring connectionId;  // a direct session has none
    while (m_statisticsStarted.load()) {
        const IvraConnectionStatistics record = fillConnectionStatistics();
        if (m_services.updateConnectionStatistics) m_services.updateConnectionStatistics(record, connectionId);
        if (m_terminate.Wait(intervalMs) == Platform::sync::kWaitObject0) break;
    }
}

IvraConnectionStatistics IvraInstance::fillConnectionStatistics() {
    IvraConnectionStatistics s;
    IvraSessionDisplay* display = m_display.load();
    s.connectionType = display ? (display->isMirrored() ? 0 : 1) : -1;
    Ivra::Video::Ivra_EncoderPipeline* pipeline = display && !m_beingDestroyed.load() ? display->videoPipeline() : nullptr;
    if (pipeline) {
        s.encoder = pipeline->GetEncoderName();
        const int32_t average = pipeline->GetAverageEncodeTime();
        s.encodeTime = average == 0 ? L"<1 ms" : std::to_wstring(average) + L" ms";
        static const bool showRate = [] {
            const char* v = std::getenv("IVRA_SHOW_BIT_RATE_ON_UI");
            return v && *v && std::atoi(v) != 0;
        }();
        const float mbps = pipeline->GetCurrentMbps();
        if (showRate && mbps > 0) s.encodeTime += L" @ " + std::to_wstring(static_cast<int>(mbps + 0.5f)) + L" Mbps";
        s.averageLatency = std::to_wstring(m_direct ? m_direct->getAverageLatency() : 0) + L" ms";
    }
    // The label tells the truth: a session without a key is not encrypted.
    s.encryptionType = hasSessionKey() ? L"AES128" : L"None";
    return s;
}

void IvraInstance::destroyInstance(bool connectionEnding) {
    kLog.Detailed("IvraInstance::destroyInstance");
    if (m_beingDestroyed.exchange(true)) return;
    IvraSessionDisplay* display = m_display.load();
    if (display) display->setPrimaryMonitorResolutionToNative(false);
    IvraManager::cleanupSockets();
    IvraManagerClock& clock = m_services.clock ? *m_services.clock : IvraSystemClock();
    clock.sleepMs(m_services.socketsClosedPauseMs);
    if (display) display->stopDisplay();
    if (m_services.displayDisconnected) m_services.displayDisconnected(L"", connectionEnding);
    clock.sleepMs(m_services.destroyPauseMs);
}

IvraInstance::~IvraInstance() {
    kLog.Normal("Start IvraInstance destructing");
    m_beingDestroyed.store(true);
    m_terminate.Set();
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
    delete m_display.exchange(nullptr);
    kLog.Normal("Finished IvraInstance destructing");
}
