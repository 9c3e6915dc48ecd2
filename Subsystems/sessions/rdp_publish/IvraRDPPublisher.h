// The "Port Refresh Thread": while the account is signed in it maps the listener's port once per process
// (after 60 s of uptime, on the "UPnP Thread", waited for at most 10 s), keeps that mapping's lease fresh,
// and publishes this PC's addresses, ports, key and features about every 10 s. At sign-out and exit the
// mappings this program made are removed.
#pragma once

#include "Subsystems/sessions/rdp_publish/IvraRDPPortMapping.h"
#include "Subsystems/web/IvraWebTypes.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace Ivra::Sessions {

// What this PC publishes about itself.
struct IvraRDPPublishRecord {
    std::string publicKey;  // PEM, empty when none is loaded
    int internalPort = 0;
    int publicPort = 0;
    bool noScreen = false;
    bool files = false;
    bool filesCwc = false;
    bool kms = false;
    bool cast = false;
    std::set<std::string> addresses;
    std::set<std::string> thunderboltAddresses;
};

// What the loop needs of the remote-desktop session manager, the controller and the web manager.
class Ivra_IRDPPublishHost {
public:
    virtual ~Ivra_IRDPPublishHost() = default;
    virtual bool isSignedIn() = 0;
    virtual bool isAnySessionActive() = 0;
    virtual bool multipleHostConnectionsAllowed() = 0;
    virtual int getNumberOfHostConnections() = 0;
    virtual bool isRDPDisabledByPolicy() = 0;        // DisableRDP
    virtual bool publishCallsEnabled() = 0;          // publishing on and no sign-out under way
    // Removes the extra host delegates whose connection ended and whose threads have finished.
    virtual void cleanupFinishedExtraDelegates() = 0;
    // Key and feature fields of the record (the ports and addresses are filled by the loop).
    virtual void fillPublishRecord(IvraRDPPublishRecord& record) = 0;
    virtual uint64_t getThisDeviceID() = 0;
    virtual void fetchDeviceID() = 0;
    virtual void publishPKIKeys() = 0;
    virtual IvraWebResult publishCurrentDevice(const IvraRDPPublishRecord& record) = 0;
    virtual void resetCredentials() = 0;
    // Signs in again with the stored e-mail and password, when both are stored.
    virtual void signInWithStoredCredentials() = 0;
    // Whether the listener port may be opened on the router at all (the user's consent); by default yes.
    virtual bool routerMappingAllowed() { return true; }
};

// Time and network facts, replaceable in tests.
struct IvraRDPPublishEnvironment {
    std::function<uint64_t()> nowMs;       // time since boot
    std::function<bool(std::string& address, int& family)> defaultRouteAddress;
    std::function<void(std::set<std::string>& addresses, std::set<std::string>& thunderbolt)> localAddresses;
    static IvraRDPPublishEnvironment System();
};

class IvraRDPPublisher {
public:
    static constexpr uint64_t kMappingUptimeMs = 60000;
    static constexpr uint64_t kMappingWaitMs = 10000;
    static constexpr uint64_t kPassMs = 5000;
    static constexpr uint64_t kPublishIntervalMs = 10000;
    static constexpr uint64_t kPkiIntervalMs = 3600000;
    static constexpr uint64_t kSignInBackoffFirstMs = 10000;
    static constexpr uint64_t kSignInBackoffMaxMs = 15 * 60 * 1000;

    IvraRDPPublisher(Ivra_IRDPPublishHost& host, IvraRDPPortMapping& mapping, IvraRDPPublishEnvironment environment);
    ~IvraRDPPublisher();  // stops the loop and waits for the mapping thread

    // Starts the loop thread unless it runs. The thread ends at sign-out (tested each pass) or Stop.
    void startPortRefreshThread();
    // Ends the loop (within one wait), waits for the mapping thread and removes our router mappings.
    void Stop();
    bool loopRunning() const { return m_loopRunning.load(); }

    // One pass of the loop (the thread calls it every 5 s; tests call it with their clock).
    void RunPass();
    // One publish of this PC (skipped when nothing changed within 10 s).
    void setPortDataforRDP();

    void setMappingWaitMs(uint64_t ms) { m_mappingWaitMs = ms; }
    void setPassMs(uint64_t ms) { m_passMs = ms; }
    bool readyToSend() const { return m_readyToSend.load(); }
    bool mappingAttempted() const { return m_mappingAttempted.load(); }
    uint64_t lastPublishTime() const { return m_lastPublishTime.load(); }
    uint64_t lastPkiPublishTime() const { return m_lastPkiPublishTime.load(); }
    // The device keys were replaced: the next publish publishes them again.
    void resetPkiPublishTime() { m_lastPkiPublishTime.store(0); }
    bool mappingThreadRunning() const { return m_mappingRunning.load(); }

private:
    void Loop();
    // Runs `body` on the mapping thread unless it runs; false when it was still running.
    bool StartMappingThread(std::function<void()> body);
    void JoinMappingThread();

    Ivra_IRDPPublishHost& m_host;
    IvraRDPPortMapping& m_mapping;
    IvraRDPPublishEnvironment m_env;
    uint64_t m_mappingWaitMs = kMappingWaitMs;
    uint64_t m_passMs = kPassMs;

    std::atomic<bool> m_readyToSend{false};
    std::atomic<uint64_t> m_lastReg{0};
    std::atomic<bool> m_mappingAttempted{false};
    std::atomic<uint64_t> m_lastMappingTime{0};
    std::atomic<uint64_t> m_lastPublishTime{0};
    std::atomic<uint64_t> m_lastPkiPublishTime{0};
    std::atomic<uint64_t> m_deviceId{0};
    std::atomic<bool> m_loopRunning{false};
    std::atomic<uint64_t> m_nextSignInMs{0};
    std::atomic<uint64_t> m_signInBackoffMs{kSignInBackoffFirstMs};

    std::mutex m_publishLock;  // one publish at a time; the last published values
    int m_lastInternalPort = 0, m_lastExternalPort = 0, m_lastFamily = 0;
    std::string m_lastAddress;

    std::mutex m_threadLock;  // the two threads' handles
    std::condition_variable m_wake;
    bool m_stop = false;
    std::thread m_loopThread;
    std::thread m_mappingThread;
    std::atomic<bool> m_mappingRunning{false};
    std::mutex m_mappingDoneLock;
    std::condition_variable m_mappingDone;
};

}  // namespace Ivra::Sessions
