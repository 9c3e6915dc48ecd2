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
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <thread>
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

// One line of the region's endpoint map: a service path (or its beginning) and the base address for it.
struct IvraServiceMapEntry {
    std::wstring m_prefix;
    std::wstring m_baseURL;
};

// The region configuration ("/v1/config/current/<region>"); region "*" when answered from the cache.
struct IvraRegionConfig {
    std::string m_region;
    int32_t m_refreshDelay = 0;          // seconds
    int32_t m_reauthIntervalSeconds = 0;  // "user_reauth_min", taken as seconds
    std::wstring m_baseServer;
    std::wstring m_authServer;
    std::vector<IvraServiceMapEntry> m_endpointMap;
};

// The client configuration ("/client/windows"); empty fields for missing keys.
struct IvraClientConfig {
    std::wstring m_V1BaseURL, m_V2BaseURL, m_UpdatesURL, m_SignInURL, m_SignUpURL, m_TermsAndConditionsURL,
        m_PrivacyPolicyURL, m_HelpCenterURL, m_MixPanelProxyBaseURL;
};

// What this PC publishes in the account's device list.
struct IvraDevicePublishData {
    std::string m_publicKey;  // PEM
    uint32_t m_internalPort = 0;
    uint32_t m_publicPort = 0;
    bool m_noScreen = false;
    bool m_files = false;
    bool m_filesCwc = false;
    bool m_kms = false;
    bool m_cast = false;
    std::set<std::wstring> m_localAddresses;
    std::set<std::wstring> m_thunderboltAddresses;
};

// The account's e-mail notification preferences.
enum IvraUserPreference : int32_t {
    IUP_MAIL_ON_AUTH_DEVICE = 0,
    IUP_EMAIL_ON_ACCEPTANCE = 1,
    IUP_EMAIL_ON_AUTHENTICATED = 2,
};
struct IvraUserPreferences {
    bool m_mailOnAuthDevice = true;
    bool m_emailOnAcceptance = false;
    bool m_emailOnAuthenticated = false;
};

// The device behind a sharing code.
struct IvraCwcDeviceInfo {
    int32_t m_deviceId = 0;
    std::string m_deviceName, m_deviceOS, m_deviceType, m_deviceUuid;
    int32_t m_internalPort = 0;
    std::string m_ipv4, m_lastPublished, m_publicIP, m_publicKey;
    int32_t m_publicPort = 0;
    std::string m_publicToken;
    bool m_supportsProxies = false;
    int64_t m_userID = 0;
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

    // At the program's end: every request under way ends at once as a network failure and no later one
    // is sent, so the threads waiting on the service are free to end (for good: nothing undoes it).
    void AbandonRequests();
    bool RequestsAbandoned();

    // Region configuration and the sync thread (a step every 3000 ms after the first 500 ms).
    void EnableSyncBackendCalls(bool enable);
    bool StartSyncThread();
    static int SyncThreadProc(IvraWebManager* manager);
    IvraWebResult Sync();
    IvraWebResult GetRdpRegionConfig_Impl(const std::wstring& region, IvraRegionConfig& config);
    IvraWebResult GetRdpRegionConfig2(IvraClientConfig& config);
    void ApplyRegionConfig(const IvraRegionConfig& region, const IvraClientConfig& client);
    IvraWebResult GetRdpRegionConfig(const std::wstring& region, IvraRegionConfig& config, IvraClientConfig& client);
    void ForceRegionConfigRefresh();
    int64_t GetSecondsSinceRegionConfig();
    // The web clock (monotonic ms).
    int64_t NowMs();

    // Relay requests.
    IvraWebResult GetProxyRouteInfo(const std::string& targetUuid, uint64_t targetUserId, IvraProxyRouteInfo& route);
    IvraWebResult GetStoredProxyRoute(IvraProxyRouteInfo& route);
    void ResetProxy();
    IvraWebResult StartUdpRelayRequest(int32_t ourPort, int32_t ourPort2, const std::wstring& hostUuid);
    IvraWebResult CheckUdpRelayRequest(int32_t& port, int32_t& port2, std::wstring& relayedAddress);
    IvraWebResult GetRelayClient(std::wstring& address, int32_t& port, int32_t& port2);
    void ResetRelay();
    IvraWebResult AcceptRelayClient(const std::wstring& relayedAddress, int32_t relayedPort);
    static int RelayRequestThreadProc(IvraWebManager* manager, uint64_t generation);
    IvraWebResult RelayRequestThread_Impl(uint64_t generation);
    // The host-side pending slots the sync step reports (filled by the session manager).
    void SetPendingProxyRequest(const std::wstring& address, int32_t port);
    void SetPendingRelayClient(const std::wstring& address, int32_t port, int32_t port2);

    // Device publishing and connection-state reports (through the device web socket).
    IvraWebResult PublishCurrentDevice(const IvraDevicePublishData& data, bool force);
    IvraWebResult PushDevicePublishData(const IvraDevicePublishData& data);
    // The JSON text of the device record (deterministic: one record, one text).
    std::string GenerateDevicePublishText(const IvraDevicePublishData& data, uint32_t hostFeatures);
    IvraWebResult UnpublishCurrentDevice();
    IvraWebResult ReportRDPConnectionState(const IvraConnectionStateData& state);
    IvraWebResult ReportRDPConnectionStateData();

    // Public-key records.
    IvraWebResult FetchDeviceID();
    // owner: the account id the service names for the key; callers compare it with the expected account.
    IvraWebResult FetchCertificate(int kind, uint64_t deviceId, std::string* key, int64_t* owner);
    IvraWebResult PublishCertificate(int kind, uint64_t deviceId, std::string key);
    IvraWebResult DeleteCertificate(int kind, uint64_t deviceId);
    bool IsPkiEnabled();
    std::wstring BuildCertificateUrl(int kind, uint64_t deviceId);
    uint64_t GetThisDeviceID();
    int64_t GetThisUserID();
    void SetThisDeviceID(uint64_t id);

    // Preferences and stream information.
    IvraWebResult GetPreferences(IvraUserPreferences& out);
    IvraWebResult SetPreference(IvraUserPreference index, bool value);
    IvraWebResult UpdateStreamInfo(std::string country, std::string codec);
    bool IsStreamInfoUploadRunning();

    // Connect-with-code.
    IvraWebResult GetConnectCode(std::string& code, std::string& link, bool& enabled, bool create);
    IvraWebResult DeleteConnectCode();
    IvraWebResult ConnectWithSharingCode(std::string code, IvraCwcDeviceInfo& info);
    IvraWebResult EnableConnectWithCode(bool enable);
    IvraWebResult AuthorizeConnectWithCode(uint64_t deviceId, const std::string& email, const std::string& ipAddress,
                                           int& httpStatus, bool& authorized);

    static std::wstring GetOsName();
    static int GetOsVersionNumber();
    static int64_t GetWebTimeMs() { return IvraWebClockMs(); }

    struct Request;  // one HTTPS exchange (cpprestsdk inside the .cpp files)

private:
    friend struct Request;
    // Tests (tests/web_manager_test_access.h) replace the clock and the sync thread's two waits before any
    // use, and probe the default route at a loopback address.
    friend struct IvraWebManagerTestAccess;
    void SetClock(std::function<int64_t()> clock);
    void SetSyncIntervals(int64_t firstDelayMs, int64_t stepMs);
    void SetDefaultRouteProbe(const std::string& probeAddress);
    std::wstring DefaultHost(int kind);
    std::string Configured(std::wstring IvraWebManager::*member, const std::wstring& fallback);
    bool IsTrustedHostPort(const std::string& host, uint16_t port);
    std::wstring ClientConfigHost();
    void StopWorkerThreads();
    void UpdateStreamInfoThread_Impl();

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
    // Sync thread.
    std::thread m_syncThread;
    std::mutex m_syncWaitMutex;
    std::condition_variable m_syncWake;
    int64_t m_syncFirstDelayMs = 500;
    int64_t m_syncStepMs = 3000;
    std::mutex m_clockMutex;
    std::function<int64_t()> m_clock;  // under m_clockMutex

public:
    // Region configuration, relay, publishing, key and preference state (under m_lock).
    int64_t m_lastRegionConfigAttemptMs = 0;
    bool m_regionConfigReceived = false;
    std::wstring m_pendingProxyAddress;
    int32_t m_pendingProxyPort = 0;
    std::wstring m_pendingRelayAddress;
    int32_t m_pendingRelayPort = 0, m_pendingRelayPort2 = 0;
    std::wstring relayRequestHostUuid;
    int32_t relayRequestOurPort = 0, relayRequestOurPort2 = 0;
    std::wstring m_relayedAddress;
    int32_t m_relayedPort = 0;
    IvraWebResult m_relayRequestResult = IWR_OK;
    bool m_relayRequestRunning = false;
    int32_t m_minPublishIntervalSeconds = 10;
    uint64_t m_lastPublishTimeMs = 0;
    IvraDevicePublishData m_lastPublished;
    IvraUserPreferences m_preferences;
    std::string m_streamCountry, m_streamCodec;
    bool m_streamInfoRunning = false;

private:
    std::thread m_relayThread;       // joined by the next start, the reset and the destructor
    uint64_t m_relayGeneration = 0;  // under m_lock: a cancelled request stores nothing
    std::thread m_streamInfoThread;  // joined by the next upload and the destructor
    std::shared_ptr<void> m_streamCancel;  // the running upload's cancellation source (under m_lock)
    std::shared_ptr<void> m_relayCancel;  // the running request's cancellation source (under m_lock)
    std::string m_routeProbe;             // under m_lock; empty: the built-in probe address
    std::wstring m_servicesBaseOverride;  // under m_lock
    std::string m_caFile;                 // under m_lock
    // HTTP clients by scheme, host and port, kept so their connections (and TLS set-up) are reused.
    struct HttpClients;
    std::unique_ptr<HttpClients> m_clients;
};
