// The one client of the account web services: the service environments and URLs, the request
// procedure every HTTPS call follows, sign-in and tokens, the client configuration with the remote
// feature flags, and the device web socket it owns.
//
// Every operation is synchronous for its caller. One non-recursive mutex guards the state; it is never
// held across a network exchange or a wait. cpprestsdk stays inside the .cpp files.
#pragma once

#include "Subsystems/web/IvraWebTypes.h"
#include "Subsystems/web/Ivra_DeviceWebSocket.h"
#include "Subsystems/web/Ivra_FeatureFlag.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

// The parsed client configuration ("/v2/windows").
struct IvraV2Configuration {
    std::wstring m_deleteAccountURL, m_checkAuthTokenURL, m_deviceListURL, m_featuresListURL, m_signOutURL,
        m_webSocketsURL, m_deviceURL, m_deviceCertURL, m_sessionCertURL, m_getSharingCodeURL, m_enableShareViaCodeURL,
        m_authorizeConnectWithCodeURL, m_connectWithCodeURL;
    std::vector<Ivra::Web::Ivra_FeatureFlag> m_flags;
};

// Names of the program's settings (main store) for the service address and the trusted CA file.
inline constexpr const char* kSettingServicesBaseURL = "ServicesBaseURL";
inline constexpr const char* kSettingServicesCAFile = "ServicesCAFile";

class IvraSettingsStore;
class IvraWebManager;
// Gives the manager the service address and CA file of the program's settings (absent: built-in).
void ApplyWebServiceSettings(IvraWebManager& manager, IvraSettingsStore& settings);

class IvraWebManager {
public:
    static constexpr int32_t kDefaultRequestTimeoutSeconds = 15;

    explicit IvraWebManager(bool startSyncThread, int32_t requestTimeoutSeconds = kDefaultRequestTimeoutSeconds);
    ~IvraWebManager();
    IvraWebManager(const IvraWebManager&) = delete;
    IvraWebManager& operator=(const IvraWebManager&) = delete;

    // Service address and trust (settings of the program; set before the first request).
    // "https://host[:port]" replaces the account-service, configuration, web-service and web-socket hosts
    // of every environment; only that host then receives credentials. Empty: the built-in hosts.
    void SetServicesBaseOverride(const std::wstring& baseUrl);
    // A PEM file of CA certificates trusted in place of the system's store (empty: the system's).
    void SetTrustedCAFile(const std::string& caFile);

    // Identity.
    void SetThisDeviceUUID(const std::wstring& uuid);
    void SetThisDeviceName(const std::wstring& name);
    void SetAppVersion(const std::wstring& version);
    void EnableFeatures(unsigned bits);
    void EnableSyncGetDeviceListCalls(bool enable);
    void SetServerEnvironment(int environment);
    int GetServerEnvironment();
    static std::wstring GetServerEnvironmentName(int environment);
    std::string GetAuthToken();
    std::string GetPublicToken();
    bool IsEmailVerified();
    bool IsSignedIn();
    uint32_t GetHostFeatures();

    // URLs (UTF-8): the configured value when one was received, else the built-in default.
    std::string GetSignInURL();
    std::string GetSignUpURL();
    std::string GetSignOutURL();
    std::string GetDeleteAccountURL();
    std::string GetHelpCenterURL();
    std::string GetPrivacyPolicyURL();
    std::string GetTermsAndConditionsURL();
    std::string GetUpdatesURL();
    std::string GetMixPanelProxyBaseURL();
    std::string GetV2ConfigurationURL();
    std::string GetCheckAuthTokenURL();
    std::string GetDeviceListURL();
    std::string GetFeaturesListURL();
    std::string GetWebSocketsURL();
    std::string GetDeviceURL();
    std::string GetDeviceCertURL();
    std::string GetSessionCertURL();
    std::string GetSharingCodeURL();
    std::string GetEnableShareViaCodeURL();
    std::string GetConnectWithCodeURL();
    std::string GetAuthorizeConnectWithCodeURL();

    std::wstring GetDefaultRdpServicesUrl();
    std::wstring GetBaseRdpServicesUrl();
    std::wstring GetAuthRdpServicesUrl();
    std::wstring MapServiceUrl(const std::wstring& path);
    std::wstring GetAccountURL();
    std::wstring GenerateWebSocketBaseURL();
    std::wstring BuildWebSocketPath();
    std::wstring GetUserAgent(const std::wstring& version);
    // True for an https URL whose host and port are the account service's (the only ones that receive
    // the bearer token and the password hash).
    bool IsTrustedServiceUrl(const std::wstring& url);

    // Account (sign-in and tokens).
    void SetUserCredentials(const std::wstring& email, const std::wstring& password);
    IvraWebResult SignIn();
    void SetAuthToken(const std::string& token);
    IvraWebResult CheckAuthToken();
    void SignOut();
    IvraWebResult Deauthorize();
    IvraWebResult CreateAccount(const std::string& email, const std::string& password, const std::string& vendor);
    IvraWebResult ForgotPassword(const std::string& email);
    int64_t GetSecondsSinceLastAuth();

    // Client configuration and remote feature flags.
    IvraWebResult GetV2Configuration(IvraV2Configuration& config);
    void ApplyV2Configuration(const IvraV2Configuration& config);
    bool GetBoolFeatureFlag(const std::wstring& name, bool defaultValue);
    int32_t GetIntFeatureFlag(const std::wstring& name, int32_t defaultValue);
    std::wstring GetStringFeatureFlag(const std::wstring& name, const std::wstring& defaultValue);
    bool GetBoolFeatureFlagById(IvraFeatureFlagId id, bool defaultValue);
    int32_t GetIntFeatureFlagById(int32_t id, int32_t defaultValue);
    std::vector<Ivra::Web::Ivra_FeatureFlag> GetFeatureFlags();

    // The device web socket.
    void SetDevicePushDelegate(Ivra::Web::Ivra_IDevicePushDelegate* delegate);
    void SendFileTransferStart(const std::string& myRole, int64_t sourceFileId, const std::string& receiverDeviceId,
                               const std::string& senderDeviceId, const std::string& proxyIpAddress, int64_t bytes);
    bool GetFileTransferPermission(int32_t& limitBps, std::wstring& message);
    bool IsDeviceWebSocketConnected();
    // Connects the device web socket with the account's token when it is down (IWR_BAD_PARAMETER without
    // a token, IWR_NET_ERROR when no socket exists, the address is refused or the connection fails).
    IvraWebResult ConnectDeviceWebSocket();
    Ivra::Web::Ivra_IDeviceWebSocket* DeviceWebSocket() { return m_webSocket.get(); }

    static std::wstring GetOsName();
    static int GetOsVersionNumber();
    static int64_t GetWebTimeMs() { return IvraWebClockMs(); }

    struct Request;  // one HTTPS exchange (cpprestsdk inside the .cpp files)

private:
    friend struct Request;
    std::wstring DefaultHost(int kind);
    std::string Configured(std::wstring IvraWebManager::*member, const std::wstring& fallback);
    bool IsTrustedHostPort(const std::string& host, uint16_t port);

    std::mutex m_lock;
    std::unique_ptr<Ivra::Web::Ivra_IDeviceWebSocket> m_webSocket;
    int64_t m_deviceId = 0;
    int64_t m_userId = 0;
    const int32_t m_requestTimeoutSeconds;

public:
    // The state of the services (under m_lock).
    uint32_t m_hostFeatures = 7;
    bool m_syncBackendCalls = true;
    bool m_syncDeviceListCalls = true;
    std::atomic<bool> m_stopThreads{false};
    std::wstring m_baseRdpServicesUrl;
    std::wstring m_ivraAuthServer;
    std::vector<std::pair<std::wstring, std::wstring>> m_servicesMap;
    int32_t m_reauthDelayInSeconds = 86400;
    std::atomic<int64_t> m_lastAuthTimeMs{0};
    int32_t m_configDelayInSeconds = 86400;
    std::wstring m_appVersion;
    std::string m_deviceUUID;
    std::wstring m_deviceName;
    std::wstring m_email;
    std::string m_passwordHash;
    bool m_emailVerified = false;
    std::string m_authToken;
    std::string m_publicToken;
    bool m_signedIn = false;
    std::wstring m_V1BaseURL, m_V2BaseURL, m_UpdatesURL, m_SignInURL, m_SignUpURL, m_TermsAndConditionsURL,
        m_PrivacyPolicyURL, m_HelpCenterURL, m_MixPanelProxyBaseURL;
    std::wstring m_DeleteAccountURL, m_CheckAuthTokenURL, m_DeviceListURL, m_FeaturesListURL, m_SignOutURL,
        m_WebSocketsURL;
    std::map<std::wstring, Ivra::Web::Ivra_FeatureFlag> m_SignedInFeatureFlags;
    int32_t m_serverEnvironment = IVRA_ENV_UNSET;
    std::wstring m_DeviceURL, m_DeviceCertURL, m_SessionCertURL, m_GetSharingCodeURL, m_EnableShareViaCodeURL,
        m_ConnectWithCodeURL, m_AuthorizeConnectWithCodeURL;

private:
    std::wstring m_servicesBaseOverride;  // under m_lock
    std::string m_caFile;                 // under m_lock
    // HTTP clients by scheme, host and port, kept so their connections (and TLS set-up) are reused.
    struct HttpClients;
    std::unique_ptr<HttpClients> m_clients;
};
