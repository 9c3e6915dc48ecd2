// One remote-desktop session as the session manager (IvraRDP) drives it: a connection delegate and the
// requests and questions the manager passes on to it. Questions about the connection read the
// delegate's current connection (host or viewer) and answer false, 0 or an empty text without one;
// requests for a connection that is absent do nothing.
#pragma once

#include "Subsystems/sessions/delegate/Ivra_MainAppConnectionDelegate.h"
#include "Subsystems/sessions/rdp/Ivra_RDPServices.h"

#include <memory>

class Ivra_MainAppRDPSession final : public Ivra_RDPSessionDelegate {
public:
    Ivra_MainAppRDPSession(Ivra_DelegateController* controller, const Ivra::Protocol::RDS::Ivra_RDSConnectionPorts& ports,
                           Ivra_DeviceSessionFactory* sessions = nullptr);
    ~Ivra_MainAppRDPSession() override;
    Ivra_MainAppRDPSession(const Ivra_MainAppRDPSession&) = delete;
    Ivra_MainAppRDPSession& operator=(const Ivra_MainAppRDPSession&) = delete;

    Ivra_MainAppConnectionDelegate& delegate() { return *m_delegate; }

    std::wstring connectionId() override;
    void setConnectionId(const std::wstring& id) override;
    bool isConnectionActive() override;
    bool isConnected() override;
    bool hasHostConnection() override;
    bool hasClientConnection() override;
    bool startHostConnectionChecked(bool relayed, Ivra::Protocol::RDS::Ivra_PKIServiceDelegate* pki, int socket,
                                    const sockaddr_in& peer) override;
    bool startClientConnection(int clientType, bool relayed, int64_t remoteDeviceId, const std::string& publicToken,
                               Ivra::Protocol::RDS::Ivra_PKIServiceDelegate* pki, int socket,
                               const sockaddr_in* peer) override;
    void resetConnectWithCodeState() override;
    void setConnectWithCodeTexts(const std::string& first, const std::string& second, bool fileTransferOnly) override;
    void closeConnection() override;
    void stopStream() override;
    IvraSessionInstance* getInstance() override;

    void selectDisplayToMirror(int32_t displayIndex) override;
    void changeMirroredDisplay(int32_t displayIndex) override;
    void requestDisplayList() override;
    int32_t getMirroredDisplay() override;
    void sendExtendModifyRequest(int32_t first, int32_t second) override;
    void sendPointerEvent(uint32_t touchType, uint32_t buttonType, double x, double y, uint32_t tapCount,
                          uint8_t flags) override;
    void sendStylusEvent(uint32_t penPhase, uint32_t buttons, double x, double y, double pressure, double azimuth,
                         double tilt) override;
    void sendKeyEvent(uint8_t key, std::string text, uint8_t flags) override;
    void sendProtoPacket(uint32_t type, uint32_t subtype, const google::protobuf::MessageLite& message) override;
    void restartStream() override;
    void applyAudioSharingSetting() override;
    void modifyConnectionToMirror() override;
    void modifyConnectionToExtend() override;
    void notifyConnectionStarting() override;
    void SetClipboardSharingEnabled(bool on) override;
    void sendKMSStartResponse() override;
    void notifyInputDesktopChanged() override;
    void setSessionLocked(bool locked) override;
    void setBitRateSteps(Ivra_BitRateSteps* steps) override;
    bool isViewerConnectionActive() override;
    bool isViewerMirroring() override;
    bool isHostMirroring() override;
    bool isConnectWithCodeConnection() override;
    bool isProxyConnection() override;
    bool IsDXGIStreamRunning() override;
    int32_t getCapturedMonitorIndex() override;
    int32_t getConnectWithCodeAccessLevel() override;
    bool respondToConnectWithCodeRequest(bool accept, bool viewOnly) override;
    bool isClientConnectionStarted() override;
    bool remoteSupportsKeyUpEvents() override;
    bool remoteSupportsCtrlAltDel() override;
    bool remoteSupportsIndependentSpecialKeys() override;
    bool remoteRequiresFakePortrait() override;
    bool remoteSupportsCursorPackets() override;
    int32_t getRemoteClientType() override;
    bool supportsHiDPI() override;
    bool remoteSupportsMirroredScreenSwitching() override;
    std::wstring getRemoteApplicationVersion() override;

private:
    std::shared_ptr<Ivra::Protocol::RDS::Ivra_RDPConnection> current();

    std::unique_ptr<Ivra_MainAppConnectionDelegate> m_delegate;
};
