// The remote-desktop session manager: the signed-in account, the PKI delegate, outgoing viewer
// connections, the client address allow list, the account's other devices and the sessions themselves
// (one primary session delegate and further ones for host sessions that arrive while it is busy).
//
// The TCP listener accepts one client per call and gives it a session; it wakes at least every
// kAcceptPollMs to notice requestStop(), which also releases the port at once.
#pragma once

#include "Subsystems/sessions/direct/IvraManagerServices.h"
#include "Subsystems/sessions/rdp/IvraRDPConnectionManager.h"
#include "Subsystems/sessions/rdp/Ivra_IPAddressFilter.h"
#include "Subsystems/sessions/rdp/Ivra_MainAppPKIServiceDelegate.h"
#include "Subsystems/sessions/rdp/Ivra_RDPServices.h"
#include "Subsystems/sessions/rdp/Ivra_RDPUser.h"
#include "Subsystems/utility/Ivra_Thread.h"
#include "Subsystems/utility/Ivra_WindowsEventLogger.h"

#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

// What the session manager is built on. Unset members fall back to the noted default.
struct IvraRDPServices {
    Ivra_RDPWebServices* web = nullptr;                 // none: every account call is skipped
    Ivra_RDPControllerInterface* controller = nullptr;  // none: notices dropped
    // A new session delegate (the primary one and the extra ones). Required.
    std::function<std::unique_ptr<Ivra_RDPSessionDelegate>()> createDelegate;
    Ivra::Logger::Ivra_WindowsEventLogger* eventLogger = nullptr;  // none: an own writer
    std::function<std::set<std::string>()> localAddresses;        // none: GetLocalIPv4Addresses
    std::function<bool()> directInstanceExists;                   // none: false
    std::function<void()> clearSeenDevices;                        // none: nothing
    // Longest waits of a caller on the account threads.
    uint32_t signOutWaitMs = 20000;
    uint32_t authCheckWaitMs = 20000;
};

class IvraRDP : public IvraSessionManagerInterface {
public:
    static constexpr int kAcceptPollMs = 200;
    static constexpr int kDefaultRDPPort = 38383;

    explicit IvraRDP(IvraRDPServices services);
    ~IvraRDP() override;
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
    bool isReadyToSend() override { return m_ReadyToSend.load(); }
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
    Ivra_RDPSessionDelegate* primaryDelegate() { return primary().get(); }

    std::atomic<bool> m_ReadyToSend{false};
    std::atomic<int> internalRDPPort{kDefaultRDPPort};
    std::atomic<int> externalRDPPort{kDefaultRDPPort};
    std::atomic<int> m_RDPState{99};
    std::atomic<bool> m_publishEnabled{true};
    std::atomic<bool> m_signingOut{false};
    std::atomic<int64_t> m_lastPKIPublishTime{0};
    std::atomic<uint64_t> m_deviceId{0};
    std::atomic<bool> m_cwcFileTransferOnly{false};
    // Thunderbolt addresses of this PC as last published (under m_remoteDevicesMutex).
    std::set<std::string> m_thunderboltAddresses;

private:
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

    std::mutex m_remoteDevicesMutex;  // the device list, the target and the Thunderbolt set
    std::vector<IvraWebDevice> m_remoteDevices;
    QString m_CurrentDevicetoConnectUUID;
    IvraWebDevice m_cwcDevice;
    bool m_isConnectWithCode = false;
    std::string m_Uuid;

    Ivra::Utility::Ivra_Thread m_deauthorizeThread{L"Deauthorize Thread"};
    Ivra::Utility::Ivra_Thread m_portRefreshThread{L"Port Refresh Thread"};
    Ivra::Utility::Ivra_Thread m_upnpThread{L"UPnP Thread"};
    Ivra::Utility::Ivra_Thread m_signInThread{L"Sign In Thread"};
    Ivra::Utility::Ivra_Thread m_UnpublishDeviceThread{L"Unpublish Device Thread"};
    Ivra::Utility::Ivra_Thread m_getPreferencesThread{L"Get RDP Preferences Thread"};
    Ivra::Utility::Ivra_Thread m_checkAuthTokenThread{L"checkAuthToken"};

    IvraRDPConnectionManager m_connectionManager;
    Ivra_RDPUser m_user;
    Ivra_MainAppPKIServiceDelegate m_pkiDelegate;
    Ivra_IPAddressFilter m_addressFilter;

    std::mutex m_primaryMutex;  // the pointer below (each call holds its own reference)
    std::shared_ptr<Ivra_RDPSessionDelegate> m_primaryDelegate;
    std::mutex m_extraDelegatesMutex;
    std::vector<std::unique_ptr<Ivra_RDPSessionDelegate>> m_extraDelegates;

    std::atomic<bool> m_stopping{false};
    std::atomic<int> m_listeningPort{0};
    std::atomic<int> m_unpublishDelayMs{0};
};
