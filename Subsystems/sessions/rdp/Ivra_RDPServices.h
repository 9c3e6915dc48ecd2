// What the remote-desktop session manager needs of the objects around it, as interfaces those objects
// implement: the account web services (IvraWebManager), the application controller (IvraDisplayQt and
// the interface's signal hub) and one remote-desktop session (Ivra_MainAppConnectionDelegate).
#pragma once

#include "Subsystems/protocol/Ivra_PKIServiceDelegate.h"
#include "Subsystems/web/IvraWebTypes.h"
#include "Subsystems/web/Ivra_DeviceWebSocket.h"
#include "Subsystems/web/Ivra_FeatureFlag.h"

#include <netinet/in.h>

#include <cstdint>
#include <string>

class IvraSessionInstance;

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
    virtual void setConnectWithCodeTexts(const std::string& first, const std::string& second) = 0;
    virtual void closeConnection() = 0;
    virtual void stopStream() = 0;
    virtual IvraSessionInstance* getInstance() = 0;
};
