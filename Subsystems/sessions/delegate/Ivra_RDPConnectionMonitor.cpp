#include "Subsystems/sessions/delegate/Ivra_RDPConnectionMonitor.h"

#include "Subsystems/protocol/Ivra_RDPClientConnection.h"
#include "Subsystems/protocol/Ivra_RDPHostConnection.h"
#include "Subsystems/sessions/delegate/Ivra_MainAppConnectionDelegate.h"
#include "Subsystems/utility/Ivra_Log.h"
#include "Subsystems/utility/Ivra_Time.h"

namespace {
const Ivra::Logger::UnitLog s_log(L"Connection Monitor");

std::wstring Resolution(uint32_t w, uint32_t h) { return std::to_wstring(w) + L"x" + std::to_wstring(h); }
}  // namespace

Ivra_RDPConnectionMonitor::~Ivra_RDPConnectionMonitor() { Stop(); }

std::wstring Ivra_RDPConnectionMonitor::PlatformName(int32_t code) {
    switch (code) {
        case 1: case 2: return L"mac";
        case 3: return L"ios";
        case 4: return L"windows";
        case 5: case 6: return L"android";
        default: return L"";
    }
}

void Ivra_RDPConnectionMonitor::Start(Ivra_MainAppConnectionDelegate* delegate, Ivra_ConnectionStateReporter* reporter,
                                      const std::wstring& email) {
    if (m_running.load()) {
        s_log.Normal("Ignoring request to start RDP connection monitor because it is already running.");
        return;
    }
    {
        std::lock_guard<std::mutex> l(m_lock);
        m_delegate = delegate;
        m_reporter = reporter;
        m_email = email;
        m_remotePlatform.clear();
    }
    // A previous run that is still ending is waited for, so one thread at a time uses the monitor.
    if (!m_thread.WaitAtShutdown()) {
        s_log.Normal("Not starting the RDP connection monitor: its previous thread has not ended");
        return;
    }
    m_terminate.Reset();
    m_running = true;
    s_log.Normal("Starting RDP Connection Monitor Thread");
    m_thread.CreateThread([this] { ThreadMain(); });
}

bool Ivra_RDPConnectionMonitor::Stop() {
    m_running = false;
    m_terminate.Set();
    // The thread only waits on the event and builds a report: it ends promptly. One that does not end
    // within the bound is left behind, and the owner keeps the monitor (and its delegate) for it.
    return m_thread.WaitAtShutdown();
}

void Ivra_RDPConnectionMonitor::RecordBytesSent(uint64_t bytes) {
    m_meter.AddSendCount(1);
    m_meter.AddBytesSent(bytes);
}

void Ivra_RDPConnectionMonitor::RecordBytesReceived(uint64_t bytes) {
    m_meter.AddReceiveCount(1);
    m_meter.AddBytesReceived(bytes);
}

IvraConnectionStateData Ivra_RDPConnectionMonitor::BuildReport() {
    IvraConnectionStateData d;
    std::lock_guard<std::mutex> l(m_lock);
    if (!m_delegate) return d;
    // Snapshots: a role swap or a new session may drop the delegate's connection meanwhile.
    const auto host = m_delegate->getHostConnection();
    const auto viewer = m_delegate->getClientConnection();
    const uint32_t kind = viewer ? viewer->m_ClientType.load() : 0;
    const bool viewerOpen = viewer && !viewer->m_IsClosing.load();
    const bool receiver = viewerOpen && (kind == 1 || kind == 2);
    d.m_myRole = receiver ? L"receiver" : L"sender";
    const bool mirror = (host && !host->m_IsClosing.load() && host->m_MirrorMode.load()) || (viewerOpen && kind == 1);
    d.m_type = mirror ? L"mirror" : L"extend";
    d.m_myEmail = m_email;
    d.m_localOS = L"windows";
    if (receiver) {
        uint32_t w = 0, h = 0;
        m_delegate->GetDecodedVideoSize(w, h);
        d.m_localRes = Resolution(w, h);
    }
    Ivra::Protocol::RDS::Ivra_RDPConnection* current =
        host ? static_cast<Ivra::Protocol::RDS::Ivra_RDPConnection*>(host.get()) : viewer.get();
    if (m_remotePlatform.empty() && current) m_remotePlatform = PlatformName(current->m_PeerClientType.load());
    d.m_remoteOS = m_remotePlatform;
    if (!receiver) d.m_remoteRes = Resolution(m_delegate->GetEncodedVideoWidth(), m_delegate->GetEncodedVideoHeight());
    d.m_proto = current && current->m_IsRelayed ? L"tcp-proxy" : L"tcp-direct";
    d.m_myUnix = GetUnixTimeSeconds();
    d.m_startUnix = m_meter.GetStartTimeSeconds();
    d.m_durationSec = d.m_myUnix - d.m_startUnix;
    d.m_sentBytes = int64_t(m_meter.GetBytesSent());
    d.m_recvBytes = int64_t(m_meter.GetBytesReceived());
    d.m_sentPackets = int64_t(m_meter.GetSendCount());
    d.m_recvPackets = int64_t(m_meter.GetReceiveCount());
    d.m_rttDelayMs = m_meter.GetRoundTripDelay();
    d.m_rttVarianceMs = int32_t(m_meter.GetStandardDeviation());
    return d;
}

void Ivra_RDPConnectionMonitor::ThreadMain() {
    s_log.Normal("RDP Monitor Started");
    m_meter.Start();
    while (m_running.load()) {
        const int32_t r = m_terminate.Wait(m_reportPeriodMs);
        if (r == Platform::sync::kWaitObject0) {
            s_log.Normal("Exiting RDP Connection Monitor thread because the terminate handle was signaled.");
        } else if (r == Platform::sync::kWaitTimeout) {
            if (!m_running.load()) break;
            s_log.Normal("Reporting RDP State Information to Services");
            const IvraConnectionStateData data = BuildReport();
            Ivra_ConnectionStateReporter* reporter;
            {
                std::lock_guard<std::mutex> l(m_lock);
                reporter = m_reporter;
            }
            if (!reporter || !reporter->ReportRDPConnectionState(data))
                s_log.Normal("Unable to report RDP Connection State Data");
        } else {
            s_log.Normal("Aborting Monitor thread due to WaitForSingleObject returning %d", r);
            m_running = false;
        }
    }
    s_log.Normal("RDP Monitor Finished");
    m_meter.Stop();
}
