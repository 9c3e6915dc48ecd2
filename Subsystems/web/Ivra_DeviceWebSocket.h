// The device web socket: the signed-in PC's standing text channel to the account services (presence,
// state reports, proxy routes, file-transfer notices, keep-alive), and the records it fills.
#pragma once

#include "Platform/sync/sync.h"
#include "Subsystems/utility/Ivra_Queue.h"
#include "Subsystems/utility/Ivra_Thread.h"
#include "Subsystems/web/IvraWebTypes.h"
#include "Subsystems/web/Ivra_ServicesWebSocket.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

// One TCP proxy route; usable when the address is not empty and the port not 0.
struct IvraProxyRouteInfo {
    std::wstring m_address;
    int32_t m_port = 0;
    uint64_t m_senderDeviceId = 0;
    uint64_t m_receiverDeviceId = 0;
};

// One device of the account, as the DEVICES push lists it.
struct IvraWebDevice {
    std::wstring m_name;
    int64_t m_deviceId = 0;
    int64_t m_userId = 0;  // not filled by the push
    std::string m_uuid;
    std::wstring m_deviceType;
    std::wstring m_deviceOS;
    std::string m_publicToken;
    int32_t m_publicPort = 0;
    int32_t m_internalPort = 0;
    std::wstring m_ipv4;
    std::wstring m_ipv6;
    std::wstring m_publicIP;
    std::set<std::wstring> m_addresses;
    bool m_supportsProxies = false;
    bool m_extend = false;
    bool m_udpRelayNoTcp = false;
    bool m_udpRaw = false;
    bool m_noScreen = false;
    bool m_connectWithCode = false;  // not filled by the push
    bool m_files = false;
    bool m_filesCwc = false;
    bool m_kms = false;
    // Kept by the remote-desktop session manager for its own use.
    std::wstring m_sessionText;
    int32_t m_sessionValues[4] = {0, 0, 0, 0};
    std::wstring m_sessionText2;
    int64_t m_sessionValue64 = 0;
    std::wstring m_sessionText3;
};

// One state report of one running remote-desktop session.
struct IvraConnectionStateData {
    std::wstring m_myRole, m_type, m_myEmail, m_localOS, m_localRes, m_remoteOS, m_remoteRes, m_proto, m_proxy;
    int64_t m_startUnix = 0, m_myUnix = 0, m_durationSec = 0, m_sentBytes = 0, m_recvBytes = 0, m_sentPackets = 0,
            m_recvPackets = 0;
    int32_t m_rttDelayMs = 0, m_rttVarianceMs = 0;
};

namespace Ivra::Web {

// What the socket hands to the remote-desktop session manager, on its receive thread.
class Ivra_IDevicePushDelegate {
public:
    virtual ~Ivra_IDevicePushDelegate() = default;
    virtual void OnDeviceListReceived(const std::vector<IvraWebDevice>& devices) = 0;
    virtual void OnProxyJoinReceived(const IvraProxyRouteInfo& route) = 0;
};

class Ivra_IDeviceWebSocket {
public:
    virtual ~Ivra_IDeviceWebSocket() = default;
    virtual bool Connect(const std::wstring& baseUrl, const std::wstring& path, const std::wstring& authToken,
                         const std::wstring& userAgent) = 0;
    virtual void Disconnect() = 0;
    virtual void PublishDevice(const std::string& deviceJson) = 0;
    virtual void GoOffline() = 0;
    virtual void SendFileTransferStart(const std::string& myRole, int64_t sourceFileId, const std::string& receiverDeviceId,
                                       const std::string& senderDeviceId, const std::string& proxyIpAddress,
                                       int64_t bytes) = 0;
    virtual bool GetFileTransferPermission(int32_t& limitBps, std::wstring& message) = 0;
    virtual void SetDeviceUUID(const std::string& uuid) = 0;
    virtual IvraWebResult GetStoredProxyRoute(IvraProxyRouteInfo& route) = 0;
    virtual void ResetProxyRoute() = 0;
    virtual IvraWebResult GetProxyRouteInfo(const std::string& targetUuid, uint64_t targetUserId,
                                            IvraProxyRouteInfo& route) = 0;
    virtual void GetDeviceList(std::vector<IvraWebDevice>& devices) = 0;
    virtual void ReportState(const IvraConnectionStateData& state) = 0;
    virtual bool IsConnected() = 0;
    virtual bool IsPublished() = 0;
    virtual void SetDevicePushDelegate(Ivra_IDevicePushDelegate* delegate) = 0;
    // Forgets the account's device list (a lock-out at re-authentication).
    virtual void ClearDeviceList() {}
};

class Ivra_DeviceWebSocket : public Ivra_IDeviceWebSocket {
public:
    static constexpr uint32_t kCloseWaitMs = 3000;
    static constexpr uint32_t kProxyJoinWaitMs = 5000;
    static constexpr int64_t kPingIntervalMs = 15000;

    Ivra_DeviceWebSocket();
    ~Ivra_DeviceWebSocket() override;

    bool Connect(const std::wstring& baseUrl, const std::wstring& path, const std::wstring& authToken,
                 const std::wstring& userAgent) override;
    void Disconnect() override;
    void PublishDevice(const std::string& deviceJson) override;
    void GoOffline() override;
    void SendFileTransferStart(const std::string& myRole, int64_t sourceFileId, const std::string& receiverDeviceId,
                               const std::string& senderDeviceId, const std::string& proxyIpAddress,
                               int64_t bytes) override;
    bool GetFileTransferPermission(int32_t& limitBps, std::wstring& message) override;
    void SetDeviceUUID(const std::string& uuid) override;
    IvraWebResult GetStoredProxyRoute(IvraProxyRouteInfo& route) override;
    void ResetProxyRoute() override;
    IvraWebResult GetProxyRouteInfo(const std::string& targetUuid, uint64_t targetUserId,
                                    IvraProxyRouteInfo& route) override;
    void GetDeviceList(std::vector<IvraWebDevice>& devices) override;
    void ReportState(const IvraConnectionStateData& state) override;
    bool IsConnected() override { return m_transport.IsConnected(); }
    bool IsPublished() override { return m_transport.IsConnected() && m_published.load(); }
    // Once it returns, no call into the delegate it replaced is under way (its owner may then go).
    void SetDevicePushDelegate(Ivra_IDevicePushDelegate* delegate) override {
        std::lock_guard<std::recursive_mutex> lock(m_delegateLock);
        m_delegate = delegate;
    }
    void ClearDeviceList() override {
        std::lock_guard<std::mutex> lock(m_lock);
        m_devices.clear();
    }
    virtual void Ping();
    virtual void HandleMissingStateResponseMessage();

    // The CA file the transport trusts instead of the system's store.
    void SetCaFile(const std::string& caFile) { m_transport.SetCaFile(caFile); }

    // The frame parser and the payload readers, also for the fuzz targets.
    static bool ParseMessage(const std::string& frame, std::string& command, std::string& argument, std::string& payload);
    static std::string BuildConnectionStateJson(const IvraConnectionStateData& state);
    void ParseDeviceList(const std::string& payload, std::vector<IvraWebDevice>& devices);
    void ProcessMessage(const std::string& command, const std::string& argument, const std::string& payload);

private:
    void ReceiveThread();
    void SendThread();
    void ParseProxyJoinPayload(const std::string& payload);
    void ParseFileTransferReply(const std::string& payload);
    void StopSendThread();
    std::shared_ptr<Platform::sync::Event> StopEvent();
    void Queue(const std::string& frame) { m_sendQueue.Push(frame); }

    Ivra_ServicesWebSocket m_transport;
    std::string m_lastPublished;  // under m_lock
    Ivra::Utility::Ivra_Thread m_receiveThread{L"Web Socket Receiver Thread", 0};
    Ivra::Utility::Ivra_Thread m_sendThread{L"Web Socket Send Thread", 0};
    // Replaced only once the send thread that waits on it has ended.
    std::shared_ptr<Platform::sync::Event> m_stopEvent;  // under m_stopMutex
    std::mutex m_stopMutex;
    Ivra::Utility::Ivra_Queue<std::string> m_sendQueue;
    std::string m_ownUuid;
    std::mutex m_lock;
    std::vector<IvraWebDevice> m_devices;
    IvraProxyRouteInfo m_route;
    std::atomic<int64_t> m_lastPingMs{0};
    template <class F>
    void CallDelegate(F&& call) {
        std::lock_guard<std::recursive_mutex> lock(m_delegateLock);
        if (m_delegate) call(*m_delegate);
    }
    // Held for each call into the delegate (recursive: the delegate may replace itself from its call).
    std::recursive_mutex m_delegateLock;
    Ivra_IDevicePushDelegate* m_delegate = nullptr;  // under m_delegateLock
    std::atomic<bool> m_waitingForProxyJoin{false};
    Platform::sync::Event m_proxyJoinEvent{true, false};
    std::mutex m_proxyRequestMutex;  // one proxy-route request at a time
    std::atomic<bool> m_disconnecting{false};
    std::atomic<bool> m_presenceSent{false};
    std::atomic<int64_t> m_connectTimeMs{0};
    std::atomic<bool> m_published{false};
    std::atomic<uint64_t> m_pendingStateId{0};
    Platform::sync::Event m_closeEvent{true, false};  // per object, never named
    std::atomic<int32_t> m_ftLimitBps{0};
    std::atomic<bool> m_ftAllowed{true};
    std::wstring m_ftMessage;  // under m_lock
    std::atomic<std::thread::id> m_receiveThreadId{};
    std::mutex m_connectMutex;  // Connect and the destructor, one at a time
};

}  // namespace Ivra::Web
