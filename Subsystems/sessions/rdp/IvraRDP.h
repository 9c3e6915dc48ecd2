// The remote-desktop session manager: the signed-in account, the PKI delegate, outgoing viewer
// connections, the client address allow list, the account's other devices and the sessions themselves
// (one primary session delegate and further ones for host sessions that arrive while it is busy).
//
// The TCP listener accepts one client per call and gives it a session; it wakes at least every
// kAcceptPollMs to notice requestStop(), which also releases the port at once.
//
// It also owns the listener port's mapping on the home router, the publishing of this PC while the account
// is signed in (the "Port Refresh Thread", started once a sign-in is confirmed, ending after a sign-out) and
// the handling of the device web socket's pushes, whose checked device list it keeps as its one list.
#pragma once

#include "Subsystems/protocol/Ivra_RDSPorts.h"
#include "Subsystems/sessions/direct/IvraManagerServices.h"
#include "Subsystems/sessions/rdp/IvraRDPConnectionManager.h"
#include "Subsystems/sessions/rdp/Ivra_IPAddressFilter.h"
#include "Subsystems/sessions/rdp/Ivra_MainAppPKIServiceDelegate.h"
#include "Subsystems/sessions/rdp/Ivra_RDPServices.h"
#include "Subsystems/sessions/rdp/Ivra_RDPUser.h"
#include "Subsystems/sessions/rdp_publish/IvraPortMapper.h"
#include "Subsystems/sessions/rdp_publish/IvraRDPPortMapping.h"
#include "Subsystems/sessions/rdp_publish/IvraRDPPublisher.h"
#include "Subsystems/sessions/rdp_publish/Ivra_RDPDeviceUpdateDelegate.h"
#include "Subsystems/utility/Ivra_Thread.h"
#include "Subsystems/utility/Ivra_WindowsEventLogger.h"

#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <vector>

class IvraSettingsStore;

// What the session manager is built on. Unset members fall back to the noted default.
struct IvraRDPServices {
    Ivra_RDPWebServices* web = nullptr;                 // none: every account call is skipped
    Ivra_RDPControllerInterface* controller = nullptr;  // none: notices dropped
    // The main settings store (the machine identity, the account's stored credentials); none: nothing is
    // read or stored.
    IvraSettingsStore* settings = nullptr;
    // A new session delegate (the primary one and the extra ones). Required.
    std::function<std::unique_ptr<Ivra_RDPSessionDelegate>()> createDelegate;
    // Where the device key files live (the process identity). Required.
    Ivra::Protocol::RDS::Ivra_RDSPlatformPort* protocolPlatform = nullptr;
    Ivra::Logger::Ivra_WindowsEventLogger* eventLogger = nullptr;  // none: an own writer
    std::function<std::set<std::string>()> localAddresses;        // none: GetLocalIPv4Addresses
    std::function<bool()> directInstanceExists;                   // none: false
    std::function<void()> clearSeenDevices;                        // none: nothing
    // Longest waits of a caller on the account threads.
    uint32_t signOutWaitMs = 20000;
    uint32_t authCheckWaitMs = 20000;
    // A direct-mode wired or wireless session socket is open in the listener loop. None: false.
    std::function<bool()> directSessionActive;
    // The home router's two ways of port mapping. None: this machine's real UPnP and NAT-PMP gateways.
    std::function<std::unique_ptr<Ivra::Sessions::Ivra_IUpnpRouter>()> makeUpnpRouter;
    std::function<std::unique_ptr<Ivra::Sessions::Ivra_INatPmpRouter>()> makeNatPmpRouter;
    // The publishing loop's clock and network facts; each unset member is the system's.
    Ivra::Sessions::IvraRDPPublishEnvironment publishEnvironment;
    // Seconds since the machine started and whether this process runs as the system account.
    // None: CLOCK_BOOTTIME and Ivra_Process::IsUserSystem.
    std::function<uint64_t()> uptimeSeconds;
    std::function<bool()> isUserSystem;
};

class IvraRDP : public IvraSessionManagerInterface, public Ivra::Sessions::Ivra_IRDPPushReceiver {
public:
    static constexpr int kAcceptPollMs = 200;
    static constexpr int kDefaultRDPPort = 38383;
    static constexpr uint64_t kBootWindowSeconds = 60;

    // Process-wide: this program was started as the system account within a minute of the machine's start
    // (the controller's connection report carries it; host sessions re-attach to the input desktop while it
    // is set). Set until a session manager is constructed, which clears it and sets it again only in that case.
    static bool startedAsSystemOnBoot();

    explicit IvraRDP(IvraRDPServices services);
    ~IvraRDP() override;
    // Deleting an IvraRDP whose worker threads do not end within the shut-down bound keeps it alive, with
    // a log line, rather than free what they use; deleting it again once they have ended frees it.
    static void operator delete(IvraRDP* rdp, std::destroying_delete_t);
    IvraRDP(const IvraRDP&) = delete;
    IvraRDP& operator=(const IvraRDP&) = delete;

    // Identity and account.
    std::string getUuid();
    bool handleSignInAuthResponse(const QString& answer);
    void startSignIn();
    void startGetRDPPreferences();
    void checkAuthToken() override;
    void startUnpublishDevice(int delayMs);
    void unpublishDevice();
    void signOutRDP(bool deauthorize);
    // Wakes a waiting listener and refuses further listens (the program's shut-down).
    void requestStop();

    // Session registry.
    Ivra_RDPSessionDelegate* getDelegateForConnectionID(const std::wstring& id);
    IvraSessionInstance* getInstanceForConnectionID(const std::wstring& id) override;
    int getNumberOfHostConnections() override;
    bool isClientConnected();
    void disconnectHostConnections() override;
    void disconnectClientConnection() override;
    bool isPrimaryConnected() override;
    bool isConnected() override;
    bool isViewerConnectionActive() override;
    bool isHostMirroring() override;
    bool isDXGIStreamRunning() override;
    bool isReadyToSend() override { return m_publisher->readyToSend(); }
    bool multipleHostConnectionsAllowed() override { return !m_user.multipleHostConnectionsDisabled(); }
    // Ends and deletes every session (the program's shut-down). A call that is running on another thread
    // keeps the primary session until it returns; later calls find no session and do nothing.
    void destroySessions();

    // Requests and questions passed on to the primary session. Without one, each does nothing or answers
    // false, 0 or an empty text.
    void selectDisplayToMirror(int32_t displayIndex);
    void changeMirroredDisplay(int32_t displayIndex);
    void requestDisplayList();
    int32_t getMirroredDisplay();
    void closeConnection();
    void sendExtendModifyRequest(int32_t first, int32_t second);
    void restartStream();
    void applyAudioSharingSetting();
    void modifyConnectionToMirror();
    void modifyConnectionToExtend();
    void notifyConnectionStarting();
    void setClipboardSharingEnabled(bool on);
    void sendPointerEvent(uint32_t touchType, uint32_t buttonType, double x, double y, uint32_t tapCount,
                          uint8_t flags);
    void sendStylusEvent(uint32_t penPhase, uint32_t buttons, double x, double y, double pressure, double azimuth,
                         double tilt);
    void sendKeyEvent(uint8_t key, const std::string& text, uint8_t flags);
    void sendProtoPacket(uint32_t type, uint32_t subtype, const google::protobuf::MessageLite& message);
    void setConnectWithCodeTexts(const std::string& first, const std::string& second, bool fileTransferOnly);
    void sendKMSStartResponse();
    void notifyInputDesktopChanged();
    void setSessionLocked(bool locked);
    void requestCaptureRestart();
    void setBitRateSteps(Ivra_BitRateSteps* steps);
    // The desktop's resolution changed: every host session's instance with a display follows it.
    void updateForResolutionChange();
    // Keeps virtual-display mirroring out of the feature list this PC announces (process-wide).
    void setVirtualDisplayMirroringDisabled(bool disabled);
    void reportFileTransferEvent(int32_t kind, const std::wstring& text);
    bool isViewerMirroring();
    bool isConnectWithCodeConnection();
    bool isProxyConnection();
    int32_t getCapturedMonitorIndex();
    int32_t getConnectWithCodeAccessLevel();
    bool isClientConnectionStarted();
    bool remoteSupportsKeyUpEvents();
    bool remoteSupportsCtrlAltDel();
    bool remoteSupportsIndependentSpecialKeys();
    bool remoteRequiresFakePortrait();
    bool remoteSupportsCursorPackets();
    int32_t getRemoteClientType();
    bool supportsHiDPI();
    bool remoteSupportsMirroredScreenSwitching();
    std::wstring getRemoteApplicationVersion();

    // Publishing this PC (the port loop and one publish) and the device web socket's pushes.
    void startPortRefreshThread();
    bool isPortLoopRunning() const;
    void setPortDataforRDP();
    void updateRemoteDeviceList(const std::vector<IvraWebDevice>& devices) override;
    void remotePeerWantsToConnectViaProxy(const IvraProxyRouteInfo& route) override;
    // True when any session runs: a direct-mode socket or a connected primary session.
    bool isAnySessionActive();
    // The ports the listener binds and publishes (the router mapping may move them).
    int internalRDPPort() const { return m_portMapping->internalPort(); }
    int externalRDPPort() const { return m_portMapping->externalPort(); }

    // Stream connections.
    void rdpHost_ListenForTcp() override { (void)rdpHost_ListenForTcpChecked(); }
    // True when a host session was started on an accepted client.
    bool rdpHost_ListenForTcpChecked();
    void startTcpProxyConnection(IvraProxyRouteInfo& route);
    void setRDPState(int clientType);
    void rdpClient_SetDeviceToConnect(const QString& deviceUuid);
    // A target from a connect-with-code look-up (its record marked as such) and the two texts.
    void connectWithCode_SetDeviceToConnect(const IvraWebDevice& device, const QString& first, const QString& second);
    bool rdpClient_StartDeviceConnect();
    std::wstring generateConnectionID(bool host);
    bool detectThunderboltConnection(int socket);
    // The account's other devices, as the push handler last delivered them.
    void replaceRemoteDevices(const std::vector<IvraWebDevice>& devices);
    std::vector<IvraWebDevice> remoteDevices();

    // The port of the listening socket while one listens (0 otherwise); internalRDPPort 0 binds a free one.
    int listeningPort() const { return m_listeningPort.load(); }
    size_t extraDelegateCount();

    Ivra_RDPUser& user() { return m_user; }
    Ivra_MainAppPKIServiceDelegate& pkiDelegate() { return m_pkiDelegate; }
    IvraRDPConnectionManager& connectionManager() { return m_connectionManager; }
    Ivra::Sessions::IvraRDPPortMapping& portMapping() { return *m_portMapping; }
    Ivra::Sessions::IvraRDPPublisher& publisher() { return *m_publisher; }
    Ivra::Sessions::IvraRDPPushHandling& pushHandling() { return *m_pushHandling; }
    Ivra::Sessions::Ivra_RDPDeviceUpdateDelegate& deviceUpdateDelegate() { return m_deviceUpdateDelegate; }
    // What was last published about this PC.
    IvraDevicePublishData publishData();
    Ivra_RDPSessionDelegate* primaryDelegate() { return primary().get(); }

    std::atomic<int> m_RDPState{99};
    std::atomic<bool> m_publishEnabled{true};
    std::atomic<bool> m_signingOut{false};
    std::atomic<uint64_t> m_deviceId{0};
    std::atomic<bool> m_cwcFileTransferOnly{false};

private:
    class PushHost;
    class PublishHost;
    // Starts the port loop when the account is signed in with a token and the primary session is idle.
    void startPortRefreshIfSignedIn();
    std::shared_ptr<Ivra_RDPSessionDelegate> primary();
    // f(primary session) or the fallback without one.
    template <typename R, typename F>
    R withPrimary(R fallback, F&& f) {
        const std::shared_ptr<Ivra_RDPSessionDelegate> p = primary();
        return p ? f(*p) : fallback;
    }
    template <typename F>
    void withPrimary(F&& f) {
        if (const std::shared_ptr<Ivra_RDPSessionDelegate> p = primary()) f(*p);
    }
    void writeEvent(int kind, const std::wstring& text);
    Ivra_RDPSessionDelegate* chooseHostDelegate(bool checkMultiple, const std::wstring& id, bool relayed, int socket,
                                                const sockaddr_in& peer, bool& started);

    IvraRDPServices m_services;
    std::unique_ptr<Ivra::Logger::Ivra_WindowsEventLogger> m_ownEventLogger;
    Ivra::Logger::Ivra_WindowsEventLogger* m_eventLogger;

    std::mutex m_remoteDevicesMutex;  // the device list, the target and the published data
    std::vector<IvraWebDevice> m_remoteDevices;
    IvraDevicePublishData m_publishData;
    QString m_CurrentDevicetoConnectUUID;
    IvraWebDevice m_cwcDevice;
    bool m_isConnectWithCode = false;
    std::string m_Uuid;

    // Stops pushes and publishing (once) and waits, bounded, for the worker threads: false when one is
    // left behind.
    bool stopForShutDown();
    bool m_shutDownStarted = false;
    Ivra::Utility::Ivra_Thread m_deauthorizeThread{L"Deauthorize Thread"};
    Ivra::Utility::Ivra_Thread m_signInThread{L"Sign In Thread"};
    Ivra::Utility::Ivra_Thread m_UnpublishDeviceThread{L"Unpublish Device Thread"};
    Ivra::Utility::Ivra_Thread m_getPreferencesThread{L"Get RDP Preferences Thread"};
    Ivra::Utility::Ivra_Thread m_checkAuthTokenThread{L"checkAuthToken"};

    IvraRDPConnectionManager m_connectionManager;
    Ivra_RDPUser m_user;
    Ivra_MainAppPKIServiceDelegate m_pkiDelegate;
    // The owner expected behind the target of the viewer connection; replaced by the next connection and
    // dropped when this side ends it.
    std::mutex m_viewerOwnerClaimMutex;
    std::shared_ptr<void> m_viewerOwnerClaim;
    Ivra_IPAddressFilter m_addressFilter;

    std::mutex m_primaryMutex;  // the pointer below (each call holds its own reference)
    std::shared_ptr<Ivra_RDPSessionDelegate> m_primaryDelegate;
    std::mutex m_extraDelegatesMutex;
    std::vector<std::unique_ptr<Ivra_RDPSessionDelegate>> m_extraDelegates;

    // Publishing and pushes: the router mapping, the loop, the push checks and the web socket's delegate.
    std::unique_ptr<Ivra::Sessions::Ivra_IUpnpRouter> m_upnpRouter;
    std::unique_ptr<Ivra::Sessions::Ivra_INatPmpRouter> m_natPmpRouter;
    std::unique_ptr<Ivra::Sessions::IvraRDPPortMapping> m_portMapping;
    std::unique_ptr<PublishHost> m_publishHost;
    std::unique_ptr<Ivra::Sessions::IvraRDPPublisher> m_publisher;
    std::unique_ptr<PushHost> m_pushHost;
    std::unique_ptr<Ivra::Sessions::IvraRDPPushHandling> m_pushHandling;
    Ivra::Sessions::Ivra_RDPDeviceUpdateDelegate m_deviceUpdateDelegate;

    std::atomic<bool> m_stopping{false};
    std::atomic<int> m_listeningPort{0};
    std::atomic<int> m_unpublishDelayMs{0};
};
