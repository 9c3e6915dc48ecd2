#include "Subsystems/sessions/rdp_publish/IvraRDPPublisher.h"

#include "Subsystems/utility/Ivra_Log.h"
#include "Subsystems/utility/Ivra_Network.h"

#include <chrono>
#include <ctime>

namespace Ivra::Sessions {
namespace {
const Ivra::Logger::UnitLog kLog(L"ivrardp");

uint64_t BootMs() {
    timespec ts{};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return uint64_t(ts.tv_sec) * 1000 + uint64_t(ts.tv_nsec) / 1000000;
}
}  // namespace

IvraRDPPublishEnvironment IvraRDPPublishEnvironment::System() {
    IvraRDPPublishEnvironment e;
    e.nowMs = BootMs;
    e.defaultRouteAddress = [](std::string& address, int& family) {
        char buffer[80] = {0};
        family = 0;
        if (!::GetDefaultRouteLocalAddress(buffer, sizeof buffer, &family)) return false;
        address = buffer;
        return true;
    };
    e.localAddresses = [](std::set<std::string>& addresses, std::set<std::string>& thunderbolt) {
        ::GetLocalIPv4AddressSets(addresses, thunderbolt);
    };
    return e;
}

IvraRDPPublisher::IvraRDPPublisher(Ivra_IRDPPublishHost& host, IvraRDPPortMapping& mapping,
                                   IvraRDPPublishEnvironment environment)
    : m_host(host), m_mapping(mapping), m_env(std::move(environment)) {}

IvraRDPPublisher::~IvraRDPPublisher() { Stop(); }

void IvraRDPPublisher::startPortRefreshThread() {
    std::lock_guard<std::mutex> lock(m_threadLock);
    if (m_loopRunning.load()) return;
    if (m_loopThread.joinable()) m_loopThread.join();  // a loop that ended at sign-out
    m_stop = false;
    m_loopRunning.store(true);
    m_loopThread = std::thread([this] { Loop(); });
}

void IvraRDPPublisher::Stop() {
    std::thread loop;
    {
        std::lock_guard<std::mutex> lock(m_threadLock);
        m_stop = true;
        loop = std::move(m_loopThread);
    }
    m_wake.notify_all();
    if (loop.joinable()) loop.join();
    JoinMappingThread();
    m_mapping.RemoveOwnMappings();
}

void IvraRDPPublisher::Loop() {
    kLog.Normal("portForRDPLoop");
    while (true) {
        RunPass();
        std::unique_lock<std::mutex> lock(m_threadLock);
        m_wake.wait_for(lock, std::chrono::milliseconds(m_passMs), [this] { return m_stop; });
        if (m_stop || !m_host.isSignedIn()) break;
    }
    m_lastPublishTime.store(0);
    // The router should no longer forward to this PC once the account is signed out.
    JoinMappingThread();
    if (!m_mapping.ownMappings().empty()) {
        m_mapping.RemoveOwnMappings();
        m_mappingAttempted.store(false);  // mapped again at the next sign-in
    }
    kLog.Normal("portForRDPLoop:  Done, exiting thread.");
    m_loopRunning.store(false);
}

bool IvraRDPPublisher::StartMappingThread(std::function<void()> body) {
    std::lock_guard<std::mutex> lock(m_mappingDoneLock);
    if (m_mappingRunning.load()) return false;
    if (m_mappingThread.joinable()) m_mappingThread.join();
    m_mappingRunning.store(true);
    m_mappingThread = std::thread([this, body = std::move(body)] {
        body();
        std::lock_guard<std::mutex> done(m_mappingDoneLock);
        m_mappingRunning.store(false);
        m_mappingDone.notify_all();
    });
    return true;
}

void IvraRDPPublisher::JoinMappingThread() {
    std::thread t;
    {
        std::lock_guard<std::mutex> lock(m_mappingDoneLock);
        t = std::move(m_mappingThread);
    }
    if (t.joinable()) t.join();
}

void IvraRDPPublisher::RunPass() {
    const bool due = !m_host.isAnySessionActive() ||
                     (m_host.multipleHostConnectionsAllowed() && m_host.getNumberOfHostConnections() > 0);
    if (!due) return;
    const uint64_t now = m_env.nowMs();
    if (m_host.isRDPDisabledByPolicy()) {
        m_readyToSend.store(false);
        m_lastReg.store(0);
        m_lastPublishTime.store(0);
        kLog.Detailed("portForRDPLoop #4 m_ReadyToSend=false, lastReg=0");
        return;
    }
    if (!m_mappingAttempted.load()) {
        if (now - m_lastMappingTime.load() > kMappingUptimeMs) {
            m_lastReg.store(now);
            m_lastMappingTime.store(now);
            m_mappingAttempted.store(true);
            const auto started = std::chrono::steady_clock::now();
            StartMappingThread([this] {
                if (!m_host.routerMappingAllowed()) {
                    kLog.Normal("Router port mapping is not allowed; publishing the local ports only.");
                    return;
                }
                if (m_mapping.GetTcpPortForRDP()) setPortDataforRDP();
            });
            bool finished;
            {
                std::unique_lock<std::mutex> lock(m_mappingDoneLock);
                finished = m_mappingDone.wait_for(lock, std::chrono::milliseconds(m_mappingWaitMs),
                                                  [this] { return !m_mappingRunning.load(); });
            }
            if (!finished) {
                kLog.Normal("UPnP thread timed out, using default ports (%d, %d)", m_mapping.internalPort(),
                            m_mapping.externalPort());
                setPortDataforRDP();
            } else {
                const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - started).count();
                kLog.Normal("UPnP negotiation completed in %lld ms", ms);
            }
            m_readyToSend.store(true);
            return;
        }
    } else {
        m_readyToSend.store(true);
        // Leases are finite: renew ours in the background before they run out.
        if (m_mapping.RefreshDue()) StartMappingThread([this] {
            if (m_mapping.RefreshIfDue()) setPortDataforRDP();
        });
    }
    if (now - m_lastReg.load() > kPublishIntervalMs && m_readyToSend.load()) {
        m_lastReg.store(now);
        kLog.Detailed("portForRDPLoop #3 calling setPortDataForRDP.");
        setPortDataforRDP();
    }
}

void IvraRDPPublisher::setPortDataforRDP() {
    kLog.Detailed("setPortDataforRDP");
    if (m_host.multipleHostConnectionsAllowed()) m_host.cleanupFinishedExtraDelegates();
    if (!m_host.publishCallsEnabled()) {
        kLog.Detailed("Device publish calls currently disabled.");
        return;
    }
    std::lock_guard<std::mutex> lock(m_publishLock);
    std::string address;
    int family = 0;
    if (m_env.defaultRouteAddress && !m_env.defaultRouteAddress(address, family)) {
        address.clear();
        family = 0;
    }
    const uint64_t now = m_env.nowMs();
    const int in = m_mapping.internalPort(), ext = m_mapping.externalPort();
    if (in == m_lastInternalPort && ext == m_lastExternalPort && family == m_lastFamily && address == m_lastAddress &&
        now - m_lastPublishTime.load() <= kPublishIntervalMs) {
        return;
    }
    uint64_t id = m_host.getThisDeviceID();
    if (id == 0) {
        m_host.fetchDeviceID();
        id = m_host.getThisDeviceID();
    }
    if (id != 0) {
        const uint64_t lastPki = m_lastPkiPublishTime.load();
        if (lastPki == 0 || now - lastPki > kPkiIntervalMs) {
            m_host.publishPKIKeys();
            m_lastPkiPublishTime.store(now);
        }
        m_deviceId.store(id);
    }
    m_lastInternalPort = in;
    m_lastExternalPort = ext;
    m_lastFamily = family;
    m_lastAddress = address;
    m_lastPublishTime.store(now);

    kLog.Normal("GeneratePublishDeviceInfo  includeWantToConnect=%c", 'F');
    IvraRDPPublishRecord record;
    m_host.fillPublishRecord(record);
    record.internalPort = in;
    record.publicPort = ext;
    std::set<std::string> all, thunderbolt;
    if (m_env.localAddresses) m_env.localAddresses(all, thunderbolt);
    for (const std::string& a : all) {
        if (thunderbolt.count(a) || a.rfind("169.254", 0) == 0) continue;
        record.addresses.insert(a);
    }
    for (const std::string& a : thunderbolt) kLog.Normal("  Publishing address %s (Thunderbolt)", a.c_str());
    record.thunderboltAddresses = thunderbolt;

    const IvraWebResult r = m_host.publishCurrentDevice(record);
    switch (r) {
    case IWR_OK:
        m_signInBackoffMs.store(kSignInBackoffFirstMs);
        m_nextSignInMs.store(0);
        break;
    case IWR_NOT_SIGNED_IN:
        kLog.Normal("Failed publishing because we are not logged in!");
        kLog.Normal("Failed publishing our device info to Ivra server! (5)");
        break;
    case IWR_BAD_LOGIN:
    case IWR_LOCKED_LOGIN:
        kLog.Normal("Authorization error publishing our device info to Ivra server!");
        m_host.resetCredentials();
        break;
    case IWR_OTHER_ERROR: {
        // Signing in again on every failing publish would hammer the service and can lock the account:
        // the attempts back off, doubling up to a quarter of an hour.
        const uint64_t next = m_nextSignInMs.load();
        if (next == 0 || now >= next) {
            const uint64_t backoff = m_signInBackoffMs.load();
            m_nextSignInMs.store(now + backoff);
            m_signInBackoffMs.store(std::min<uint64_t>(backoff * 2, kSignInBackoffMaxMs));
            m_host.signInWithStoredCredentials();
            m_lastReg.store(0);
        } else {
            kLog.Normal("Failed publishing our device info to Ivra server! (5)");
        }
        break;
    }
    default:
        kLog.Normal("Failed publishing our device info to Ivra server! (5)");
        break;
    }
}

}  // namespace Ivra::Sessions
