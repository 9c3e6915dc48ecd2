// The account services' pushes over the device web socket: the account's device list and the relay routes
// on which a remote viewer waits for this PC. The delegate hands them to its owner; IvraRDPPushHandling is
// what the remote-desktop session manager does with them (checks, the stored list, the relay join on a
// worker so the web socket's receive thread never blocks on a connect). The checked list is kept by the host,
// in one place.
#pragma once

#include "Subsystems/web/Ivra_DeviceWebSocket.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Ivra::Sessions {

// What receives the pushes (the remote-desktop session manager).
class Ivra_IRDPPushReceiver {
public:
    virtual ~Ivra_IRDPPushReceiver() = default;
    virtual void updateRemoteDeviceList(const std::vector<IvraWebDevice>& devices) = 0;
    virtual void remotePeerWantsToConnectViaProxy(const IvraProxyRouteInfo& route) = 0;
};

class Ivra_RDPDeviceUpdateDelegate : public Ivra::Web::Ivra_IDevicePushDelegate {
public:
    ~Ivra_RDPDeviceUpdateDelegate() override = default;
    virtual void DevicesUpdated(const std::vector<IvraWebDevice>& devices);
    virtual void ProxyJoinReceived(const IvraProxyRouteInfo& route);
    virtual void SetOwner(Ivra_IRDPPushReceiver* owner) { m_owner.store(owner); }

    void OnDeviceListReceived(const std::vector<IvraWebDevice>& devices) override { DevicesUpdated(devices); }
    void OnProxyJoinReceived(const IvraProxyRouteInfo& route) override { ProxyJoinReceived(route); }

private:
    std::atomic<Ivra_IRDPPushReceiver*> m_owner{nullptr};
};

// What the push handling needs of the session manager, the controller and the web manager.
class Ivra_IRDPPushHost {
public:
    virtual ~Ivra_IRDPPushHost() = default;
    virtual std::string ownDeviceUuid() = 0;
    virtual bool isProxyDisabledByPolicy() = 0;             // DisableRDPProxy
    virtual bool multipleHostConnectionsAllowed() = 0;
    virtual bool isPrimaryActive() = 0;                     // connected, connecting or starting
    virtual bool isScreenSharingAllowed() = 0;
    virtual void resetProxy() = 0;                          // the web socket forgets the stored route
    virtual bool isAddressAllowed(const std::string& address) = 0;
    virtual void writeEvent(int kind, const std::string& text) = 0;  // 3 warning, 4 information
    virtual void startTcpProxyConnection(const IvraProxyRouteInfo& route) = 0;
    // The checked device list replaces the stored one (the host keeps the one list), then devicesUpdated.
    virtual void replaceRemoteDevices(const std::vector<IvraWebDevice>& devices) = 0;
    virtual void devicesUpdated() = 0;                      // the controller's signal
    virtual void desktopConnectError(const std::wstring& text) = 0;
};

class IvraRDPPushHandling : public Ivra_IRDPPushReceiver {
public:
    static constexpr size_t kMaxDevices = 1000;
    static constexpr size_t kMaxTextLength = 256;
    static constexpr size_t kMaxAddresses = 64;
    static constexpr size_t kMaxPendingJoins = 4;

    explicit IvraRDPPushHandling(Ivra_IRDPPushHost& host);
    ~IvraRDPPushHandling() override;  // waits for a join in progress

    void updateRemoteDeviceList(const std::vector<IvraWebDevice>& devices) override;
    void remotePeerWantsToConnectViaProxy(const IvraProxyRouteInfo& route) override;

    // Waits until no join is queued or running (tests, shut-down).
    bool WaitIdle(uint32_t timeoutMs);

    // Whether one pushed record may be used, and a relay address (IPv4 text or host name).
    static bool IsUsableDevice(const IvraWebDevice& device);
    static bool IsUsableRelayAddress(const std::string& address);

private:
    void Worker();

    Ivra_IRDPPushHost& m_host;

    std::mutex m_joinLock;
    std::condition_variable m_joinWake;
    std::deque<IvraProxyRouteInfo> m_joins;
    bool m_joinRunning = false;
    bool m_stop = false;
    std::thread m_worker;
};

}  // namespace Ivra::Sessions
