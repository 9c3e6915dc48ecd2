// What the remote-desktop session manager needs of the objects around it, as interfaces those objects
// implement: the account web services (IvraWebManager), the application controller (IvraDisplayQt and
// the interface's signal hub) and one remote-desktop session (Ivra_MainAppConnectionDelegate).
#pragma once

#include "Subsystems/protocol/Ivra_PKIServiceDelegate.h"
#include "Subsystems/web/IvraWebManager.h"
#include "Subsystems/web/IvraWebTypes.h"
#include "Subsystems/web/Ivra_DeviceWebSocket.h"
#include "Subsystems/web/Ivra_FeatureFlag.h"

#include <netinet/in.h>

#include <cstdint>
#include <string>

class IvraSessionInstance;
class Ivra_BitRateSteps;
namespace google::protobuf {
class MessageLite;
}

// Certificate kinds of the account service.
inline constexpr int kIvraCertificateDevice = 1;
inline constexpr int kIvraCertificateSession = 2;

// The account-service operations the session manager, the account user and the PKI delegate use. The
// web-services manager implements it (IvraRDPWebManagerServices adapts it); tests use recording doubles.
class Ivra_RDPWebServices {
public:
    virtual ~Ivra_RDPWebServices() = default;

    // Account.
    virtual void SetUserCredentials(const std::wstring& email, const std::wstring& password) = 0;
    virtual void SetThisDeviceName(const std::wstring& name) = 0;
    virtual void SetThisDeviceUUID(const std::wstring& uuid) = 0;
    virtual IvraWebResult SignIn() = 0;
    virtual std::string GetAuthToken() = 0;
    virtual std::string GetPublicToken() = 0;
    virtual bool IsEmailVerified() = 0;
    virtual void SetAuthToken(const std::string& token) = 0;
    virtual IvraWebResult CheckAuthToken() = 0;
    virtual void SignOut() = 0;
    virtual IvraWebResult Deauthorize() = 0;
    virtual IvraWebResult CreateAccount(const std::string& email, const std::string& password,
                                        const std::string& vendor) = 0;
    virtual bool GetBoolFeatureFlagById(IvraFeatureFlagId id, bool defaultValue) = 0;
    // The three e-mail notification preferences ("MailOnAuthDevice", "EmailOnAcceptance", "EmailOnAuthenticated").
    virtual IvraWebResult GetPreferences(bool preferences[3]) = 0;

    // This PC in the account's device list.
    virtual IvraWebResult FetchDeviceID() = 0;
    virtual uint64_t GetThisDeviceID() = 0;
    virtual uint64_t GetThisUserID() = 0;
    virtual void SetThisDeviceID(uint64_t id) = 0;
    virtual IvraWebResult UnpublishCurrentDevice() = 0;

    // Public keys (kinds above).
    virtual IvraWebResult PublishCertificate(int kind, uint64_t deviceId, const std::string& publicKeyPem) = 0;
    // The key and the account user that owns it.
    virtual IvraWebResult FetchCertificate(int kind, uint64_t deviceId, std::string& publicKeyPem,
                                           uint64_t& ownerUserId) = 0;
    virtual IvraWebResult DeleteCertificate(int kind, uint64_t deviceId) = 0;
    virtual bool IsPkiEnabled() = 0;

    // A relay route to the device (its uuid; its numeric id for a connect-with-code target, else 0).
    virtual IvraWebResult GetProxyRouteInfo(const std::string& deviceUuid, uint64_t deviceId,
                                            IvraProxyRouteInfo& route) = 0;

    // Publishing this PC and the device web socket's pushes.
    virtual IvraWebResult PublishCurrentDevice(const IvraDevicePublishData& data) = 0;
    // The web socket forgets the relay route it stored (a relay join is being acted on).
    virtual void ResetProxy() = 0;
    // Where the device web socket hands its pushes (null: nowhere).
    virtual void SetDevicePushDelegate(Ivra::Web::Ivra_IDevicePushDelegate* delegate) = 0;
};

// What the session manager and the account user tell the application controller and the interface.
class Ivra_RDPControllerInterface {
public:
    virtual ~Ivra_RDPControllerInterface() = default;
    virtual void desktopConnectError(const std::wstring& message) = 0;
    virtual void ReportGenericAnalyticEvent(const std::wstring& name) = 0;
    virtual void ReportProxyConnection(const std::wstring& address, int32_t port) = 0;
    virtual void ReportProxyFailure(const std::wstring& call, int32_t code) = 0;
    virtual void thunderboltStatusDetected(bool thunderbolt, const std::wstring& connectionId) = 0;
    // Account.
    virtual void sendLoggedIn() = 0;
    virtual void sendLoggedOut() = 0;
    virtual void sendLoginFailed() = 0;
    virtual void sendInternetFailed() = 0;
    virtual void sendWaitingForVerification() = 0;
    virtual void setEmailVerified(bool verified) = 0;
    virtual void emitRDPPreferencesReady() = 0;
    virtual void silentSignInSignal() = 0;
    // A file-transfer event of a session (its kind and text), for the interface.
    virtual void ReportFileTransferEvent(int32_t kind, const std::wstring& text) {
        (void)kind;
        (void)text;
    }
    // Ends the crash reporter's open performance transaction, if any (a viewer start ended).
    virtual void EndTransaction() {}
    // The account's device list changed; the interface reads it from the session manager.
    virtual void devicesUpdated() {}

    // Controller state that publishing and relay joins read (what each answers without a controller).
    virtual bool isRDPDisabled() { return false; }        // machine policy DisableRDP
    virtual bool isRDPProxyDisabled() { return false; }   // machine policy DisableRDPProxy
    virtual bool isScreenSharingAllowed() { return true; }
    virtual bool isFileTransferAvailable() { return false; }
    virtual bool isConnectWithCodeFileTransferAvailable() { return false; }
    virtual bool isKMSAvailable() { return false; }       // remote flag "pc-enable-kms"
    virtual bool isCastEnabled() { return false; }        // remote flag "pc-ios-as-a-sender-v2"
    // Whether the listener's port may be opened on the home router (the user's consent).
    virtual bool isRouterPortMappingAllowed() { return true; }
};

// One remote-desktop session (host or viewer) as the session manager drives it.
class Ivra_RDPSessionDelegate {
public:
    virtual ~Ivra_RDPSessionDelegate() = default;

    virtual std::wstring connectionId() = 0;
    virtual void setConnectionId(const std::wstring& id) = 0;
    // The current connection exists and is connected, connecting or starting.
    virtual bool isConnectionActive() = 0;
    // The current connection exists and is connected (its receive loop runs).
    virtual bool isConnected() = 0;
    virtual bool hasHostConnection() = 0;
    virtual bool hasClientConnection() = 0;

    // Takes the socket over (also on failure: it is then closed).
    virtual bool startHostConnectionChecked(bool relayed, Ivra::Protocol::RDS::Ivra_PKIServiceDelegate* pki,
                                            int socket, const sockaddr_in& peer) = 0;
    virtual bool startClientConnection(int clientType, bool relayed, int64_t remoteDeviceId,
                                       const std::string& publicToken,
                                       Ivra::Protocol::RDS::Ivra_PKIServiceDelegate* pki, int socket,
                                       const sockaddr_in* peer) = 0;
    virtual void resetConnectWithCodeState() = 0;
    // The connect-with-code texts and file-transfer switch handed to the viewer connection.
    virtual void setConnectWithCodeTexts(const std::string& first, const std::string& second,
                                         bool fileTransferOnly) = 0;
    virtual void closeConnection() = 0;
    virtual void stopStream() = 0;
    virtual IvraSessionInstance* getInstance() = 0;

    // What the controller and the viewer window ask of the session through the session manager. Each
    // does nothing, or answers false, 0 or an empty text, when the connection it needs is absent; that is
    // also what a session that does not take the request answers.
    // Viewer requests and input.
    virtual void selectDisplayToMirror(int32_t displayIndex) { (void)displayIndex; }
    virtual void changeMirroredDisplay(int32_t displayIndex) { (void)displayIndex; }
    virtual void requestDisplayList() {}
    virtual int32_t getMirroredDisplay() { return 0; }
    virtual void sendExtendModifyRequest(int32_t first, int32_t second) {
        (void)first;
        (void)second;
    }
    virtual void sendPointerEvent(uint32_t touchType, uint32_t buttonType, double x, double y, uint32_t tapCount,
                                  uint8_t flags) {
        (void)touchType, (void)buttonType, (void)x, (void)y, (void)tapCount, (void)flags;
    }
    virtual void sendStylusEvent(uint32_t penPhase, uint32_t buttons, double x, double y, double pressure,
                                 double azimuth, double tilt) {
        (void)penPhase, (void)buttons, (void)x, (void)y, (void)pressure, (void)azimuth, (void)tilt;
    }
    virtual void sendKeyEvent(uint8_t key, std::string text, uint8_t flags) { (void)key, (void)text, (void)flags; }
    virtual void sendProtoPacket(uint32_t type, uint32_t subtype, const google::protobuf::MessageLite& message) {
        (void)type, (void)subtype, (void)message;
    }
    // Stream and session state.
    virtual void restartStream() {}
    virtual void applyAudioSharingSetting() {}
    virtual void modifyConnectionToMirror() {}
    virtual void modifyConnectionToExtend() {}
    virtual void notifyConnectionStarting() {}
    virtual void SetClipboardSharingEnabled(bool on) { (void)on; }
    virtual void sendKMSStartResponse() {}
    virtual void notifyInputDesktopChanged() {}
    virtual void setSessionLocked(bool locked) { (void)locked; }
    virtual void requestCaptureRestart() {}
    // The process-wide bit-rate ladder (the primary session's only).
    virtual void setBitRateSteps(Ivra_BitRateSteps* steps) { (void)steps; }
    // Questions about the current connection and its peer.
    virtual bool isViewerConnectionActive() { return false; }
    virtual bool isViewerMirroring() { return false; }
    virtual bool isHostMirroring() { return false; }
    virtual bool isConnectWithCodeConnection() { return false; }
    virtual bool isProxyConnection() { return false; }
    virtual bool IsDXGIStreamRunning() { return false; }
    virtual int32_t getCapturedMonitorIndex() { return 0; }
    // 0 not connect with code, 1 view only, 2 full control.
    virtual int32_t getConnectWithCodeAccessLevel() { return 0; }
    // The host user's answer to a connect-with-code request that waited for it; false when the session
    // has no host connection to take it.
    virtual bool respondToConnectWithCodeRequest(bool accept, bool viewOnly) {
        (void)accept, (void)viewOnly;
        return false;
    }
    virtual bool isClientConnectionStarted() { return false; }
    virtual bool remoteSupportsKeyUpEvents() { return false; }
    virtual bool remoteSupportsCtrlAltDel() { return false; }
    virtual bool remoteSupportsIndependentSpecialKeys() { return false; }
    virtual bool remoteRequiresFakePortrait() { return false; }
    virtual bool remoteSupportsCursorPackets() { return false; }
    virtual int32_t getRemoteClientType() { return 0; }
    virtual bool supportsHiDPI() { return false; }
    virtual bool remoteSupportsMirroredScreenSwitching() { return false; }
    // The peer's application version ("a.b.c.d") from the token verification.
    virtual std::wstring getRemoteApplicationVersion() { return std::wstring(); }
};
