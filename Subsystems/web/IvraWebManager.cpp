// The manager core: construction, identity, environments, URLs, the request procedure.
#include "Subsystems/web/IvraWebHttp.h"

#include "Platform/https/https.h"
#include "Subsystems/web/Ivra_WebApiUtil.h"

#include "Platform/websocket/websocket.h"
#include "Subsystems/utility/Ivra_Env.h"
#include "Subsystems/utility/Ivra_Log.h"
#include "Subsystems/utility/Ivra_Text.h"
#include "Subsystems/utility/Ivra_WindowsUtil.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <cwctype>
#include <fstream>
#include <map>
#include <vector>

namespace {
const Ivra::Logger::UnitLog kLog(L"IvraWebApi");

// The built-in hosts (settings of the build).
enum HostKind { kAccountHost, kAccountSite, kConfigHost, kWindowsWebHost, kProductSite, kUpdatesHost, kWebSocketHost,
                kAnalyticsBase };
struct HostVariants {
    const wchar_t* production;
    const wchar_t* staging;
    const wchar_t* sandbox;
};
const HostVariants kHosts[] = {
    {L"https://accounts.ivra-display.net", L"https://accounts-staging.ivra-display.net",
     L"https://accounts-sandbox.ivra-display.net"},
    {L"https://my.ivra-display.net", L"https://my-staging.ivra-display.net", L"https://my-sandbox.ivra-display.net"},
    {L"https://config.ivra-display.net", L"https://config-staging.ivra-display.net",
     L"https://config-sandbox.ivra-display.net"},
    {L"https://windows.ivra-display.net", nullptr, nullptr},
    {L"https://www.ivra-display.net", nullptr, nullptr},
    {L"https://updates.ivra-display.net", nullptr, nullptr},
    {L"https://ws.ivra-display.net", nullptr, nullptr},
    {L"https://analytics.ivra-display.net", nullptr, nullptr},
};

bool EqualsNoCase(const std::wstring& a, const std::wstring& b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](wchar_t x, wchar_t y) { return std::towlower(x) == std::towlower(y); });
}

// Host (lower case) and port of an "https://" URL; false for any other scheme.
bool HttpsHostPort(const std::string& url, std::string* host, uint16_t* port) {
    if (url.size() < 9 || ToLowerCopy(url.substr(0, 8)) != "https://") return false;
    std::string rest = url.substr(8);
    const size_t end = rest.find_first_of("/?#");
    if (end != std::string::npos) rest = rest.substr(0, end);
    if (rest.find('@') != std::string::npos) return false;  // no user information
    const Platform::websocket::Endpoint e = Platform::websocket::ParseBaseUrl("https://" + rest);
    if (e.host.empty() || (e.host.find(':') != std::string::npos && rest.front() != '[')) return false;
    *host = ToLowerCopy(e.host);
    *port = e.port;
    return true;
}
}  // namespace

struct IvraWebManager::HttpClients {
    std::mutex mutex;
    // The kept connections of each origin; the trust store and TLS sessions behind them are the process's.
    std::map<std::string, std::shared_ptr<Platform::https::Origin>> byOrigin;
    // Cancelled once, at the program's end (AbandonRequests): every request's connection is aborted.
    pplx::cancellation_token_source abandon;
};

IvraWebManager::IvraWebManager(bool startSyncThread, int32_t requestTimeoutSeconds)
    : m_requestTimeoutSeconds(requestTimeoutSeconds > 0 ? requestTimeoutSeconds : kDefaultRequestTimeoutSeconds),
      m_clients(std::make_unique<HttpClients>()) {
    kLog.Normal(L"IvraWebManager constructing %p", static_cast<void*>(this));
    m_webSocket = std::make_unique<Ivra::Web::Ivra_DeviceWebSocket>();
    if (startSyncThread && !StartSyncThread()) kLog.Normal(L"Failed starting sync thread!");
}

IvraWebManager::~IvraWebManager() {
    kLog.Normal(L"IvraWebManager destructing %p", static_cast<void*>(this));
    StopWorkerThreads();
    bool signedIn;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        signedIn = m_signedIn;
    }
    if (signedIn) UnpublishCurrentDevice();
    m_webSocket.reset();
    kLog.Normal(L"Destructor done.");
}

void IvraWebManager::SetServicesBaseOverride(const std::wstring& baseUrl) {
    std::wstring base = baseUrl;
    while (!base.empty() && base.back() == L'/') base.pop_back();
    std::lock_guard<std::mutex> lock(m_lock);
    m_servicesBaseOverride = base;
    kLog.Normal(L"Using account service '%ls'", base.empty() ? L"(built-in)" : base.c_str());
}

void IvraWebManager::SetTrustedCAFile(const std::string& caFile) {
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_caFile = caFile;
    }
    {
        std::lock_guard<std::mutex> lock(m_clients->mutex);
        m_clients->byOrigin.clear();
    }
    if (auto* ws = dynamic_cast<Ivra::Web::Ivra_DeviceWebSocket*>(m_webSocket.get())) ws->SetCaFile(caFile);
}

void IvraWebManager::SetThisDeviceUUID(const std::wstring& uuid) {
    kLog.Normal(L"SetThisDeviceUUID '%ls'", uuid.c_str());
    const std::string utf8 = WideToUtf8(uuid);
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (utf8 != m_deviceUUID) {
            m_deviceUUID = utf8;
            m_signedIn = false;
        }
    }
    // The socket's disconnect waits for the services' answer: never under the manager's lock.
    if (m_webSocket) {
        m_webSocket->Disconnect();
        m_webSocket->SetDeviceUUID(utf8);
    }
}

void IvraWebManager::SetThisDeviceName(const std::wstring& name) {
    kLog.Normal(L"SetThisDeviceName '%ls'", name.c_str());
    std::lock_guard<std::mutex> lock(m_lock);
    if (name != m_deviceName) {
        m_deviceName = name;
        m_signedIn = false;
    }
}

void IvraWebManager::SetAppVersion(const std::wstring& version) {
    kLog.Normal(L"SetAppVersion '%ls'", version.c_str());
    std::lock_guard<std::mutex> lock(m_lock);
    m_appVersion = version;
}

void IvraWebManager::EnableFeatures(unsigned bits) {
    kLog.Normal(L"EnableFeatures 0x%04X", bits);
    if (bits & IWA_FEATURE_LISTEN_FOR_PROXY)
        kLog.Normal(L"  Host feature IWA_FEATURE_LISTEN_FOR_PROXY (0x%02X) enabled.", IWA_FEATURE_LISTEN_FOR_PROXY);
    if (bits & IWA_FEATURE_LISTEN_FOR_RELAY)
        kLog.Normal(L"  Host feature IWA_FEATURE_LISTEN_FOR_RELAY (0x%02X) enabled.", IWA_FEATURE_LISTEN_FOR_RELAY);
    if (bits & IWA_FEATURE_SUPPORTS_UDP)
        kLog.Normal(L"  Host feature IWA_FEATURE_SUPPORTS_UDP (0x%02X) enabled.", IWA_FEATURE_SUPPORTS_UDP);
    std::lock_guard<std::mutex> lock(m_lock);
    m_hostFeatures = bits;
}

void IvraWebManager::EnableSyncGetDeviceListCalls(bool enable) {
    kLog.Normal(L"EnableSyncGetDeviceListCalls %ls", enable ? L"yes" : L"no");
    std::lock_guard<std::mutex> lock(m_lock);
    m_syncDeviceListCalls = enable;
}

void IvraWebManager::SetServerEnvironment(int environment) {
    std::lock_guard<std::mutex> lock(m_lock);
    kLog.Normal(L"Using Services Server %ls", GetServerEnvironmentName(environment).c_str());
    m_serverEnvironment = environment;
}

int IvraWebManager::GetServerEnvironment() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_serverEnvironment;
}

std::wstring IvraWebManager::GetServerEnvironmentName(int environment) {
    switch (environment) {
        case IVRA_ENV_PRODUCTION: return L"PRODUCTION";
        case IVRA_ENV_STAGING: return L"STAGING";
        case IVRA_ENV_SANDBOX: return L"SANDBOX";
        case IVRA_ENV_LOCAL: return L"LOCAL";
        default: return L"UNKNOWN";
    }
}

std::string IvraWebManager::GetAuthToken() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_authToken;
}
std::string IvraWebManager::GetPublicToken() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_publicToken;
}
bool IvraWebManager::IsEmailVerified() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_emailVerified;
}
bool IvraWebManager::IsSignedIn() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_signedIn;
}
uint32_t IvraWebManager::GetHostFeatures() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_hostFeatures;
}

// The host of the client configuration: the production configuration service's (or the configured one).
std::wstring IvraWebManager::ClientConfigHost() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_servicesBaseOverride.empty() ? std::wstring(kHosts[kConfigHost].production) : m_servicesBaseOverride;
}

// Hosts -------------------------------------------------------------------------------------------

// The host of a kind for the current environment; the override replaces the service hosts. Caller
// holds m_lock.
std::wstring IvraWebManager::DefaultHost(int kind) {
    const bool serviceKind = kind == kAccountHost || kind == kConfigHost || kind == kWindowsWebHost || kind == kWebSocketHost;
    if (serviceKind && !m_servicesBaseOverride.empty()) return m_servicesBaseOverride;
    const HostVariants& v = kHosts[kind];
    if (m_serverEnvironment == IVRA_ENV_STAGING && v.staging) return v.staging;
    if (m_serverEnvironment == IVRA_ENV_SANDBOX && v.sandbox) return v.sandbox;
    return v.production;
}

std::string IvraWebManager::Configured(std::wstring IvraWebManager::*member, const std::wstring& fallback) {
    std::lock_guard<std::mutex> lock(m_lock);
    const std::wstring& value = this->*member;
    return WideToUtf8(value.empty() ? fallback : value);
}

#define IVRA_URL_GETTER(name, member, kind, path)                                                    \
    std::string IvraWebManager::name() {                                                             \
        std::wstring fallback;                                                                       \
        {                                                                                            \
            std::lock_guard<std::mutex> lock(m_lock);                                                \
            fallback = DefaultHost(kind) + path;                                                     \
        }                                                                                            \
        return Configured(&IvraWebManager::member, fallback);                                        \
    }

IVRA_URL_GETTER(GetSignInURL, m_SignInURL, kWindowsWebHost, L"/ivra/sign-in")
IVRA_URL_GETTER(GetSignUpURL, m_SignUpURL, kWindowsWebHost, L"/ivra/sign-up")
IVRA_URL_GETTER(GetSignOutURL, m_SignOutURL, kWindowsWebHost, L"/ivra/sign-out")
IVRA_URL_GETTER(GetDeleteAccountURL, m_DeleteAccountURL, kWindowsWebHost, L"/delete-account")
IVRA_URL_GETTER(GetHelpCenterURL, m_HelpCenterURL, kProductSite, L"/help-center/")
IVRA_URL_GETTER(GetPrivacyPolicyURL, m_PrivacyPolicyURL, kProductSite, L"/help-center/ivra-privacy-policy")
IVRA_URL_GETTER(GetTermsAndConditionsURL, m_TermsAndConditionsURL, kProductSite, L"/help-center/ivra-terms-and-conditions")
IVRA_URL_GETTER(GetUpdatesURL, m_UpdatesURL, kUpdatesHost, L"")
IVRA_URL_GETTER(GetMixPanelProxyBaseURL, m_MixPanelProxyBaseURL, kAnalyticsBase, L"")
IVRA_URL_GETTER(GetV2ConfigurationURL, m_V2BaseURL, kConfigHost, L"/v2/windows")
IVRA_URL_GETTER(GetWebSocketsURL, m_WebSocketsURL, kWebSocketHost, L"/ws")
IVRA_URL_GETTER(GetDeviceURL, m_DeviceURL, kWindowsWebHost, L"/v2/device/")
IVRA_URL_GETTER(GetDeviceCertURL, m_DeviceCertURL, kWindowsWebHost, L"/v2/cert/device/")
IVRA_URL_GETTER(GetSessionCertURL, m_SessionCertURL, kWindowsWebHost, L"/v2/cert/session/")
IVRA_URL_GETTER(GetSharingCodeURL, m_GetSharingCodeURL, kWindowsWebHost, L"/v2/cwc/code")
IVRA_URL_GETTER(GetEnableShareViaCodeURL, m_EnableShareViaCodeURL, kWindowsWebHost, L"/v2/cwc/enable")
IVRA_URL_GETTER(GetConnectWithCodeURL, m_ConnectWithCodeURL, kWindowsWebHost, L"/v2/cwc/connect/")
IVRA_URL_GETTER(GetAuthorizeConnectWithCodeURL, m_AuthorizeConnectWithCodeURL, kWindowsWebHost, L"/v2/cwc/authorize")
#undef IVRA_URL_GETTER

// These three always name the production account service (or the configured one).
std::string IvraWebManager::GetCheckAuthTokenURL() {
    std::wstring fallback;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        fallback = (m_servicesBaseOverride.empty() ? std::wstring(kHosts[kAccountHost].production) : m_servicesBaseOverride) +
                   L"/v1/users/info";
    }
    return Configured(&IvraWebManager::m_CheckAuthTokenURL, fallback);
}
std::string IvraWebManager::GetDeviceListURL() {
    std::wstring fallback;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        fallback = (m_servicesBaseOverride.empty() ? std::wstring(kHosts[kAccountHost].production) : m_servicesBaseOverride) +
                   L"/v1/users/device";
    }
    return Configured(&IvraWebManager::m_DeviceListURL, fallback);
}
std::string IvraWebManager::GetFeaturesListURL() {
    std::wstring fallback;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        fallback = (m_servicesBaseOverride.empty() ? std::wstring(kHosts[kAccountHost].production) : m_servicesBaseOverride) +
                   L"/v1/features/list";
    }
    return Configured(&IvraWebManager::m_FeaturesListURL, fallback);
}

std::wstring IvraWebManager::GetDefaultRdpServicesUrl() {
    std::lock_guard<std::mutex> lock(m_lock);
    return DefaultHost(kAccountHost);
}

std::wstring IvraWebManager::GetAccountURL() {
    std::lock_guard<std::mutex> lock(m_lock);
    return DefaultHost(kAccountSite);
}

std::wstring IvraWebManager::GetBaseRdpServicesUrl() {
    std::wstring url;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        url = DefaultHost(kAccountHost);
        if (!m_V1BaseURL.empty()) {
            url = m_V1BaseURL;
        } else if (!m_baseRdpServicesUrl.empty()) {
            url = m_baseRdpServicesUrl;
        }
    }
    kLog.Detailed(L"IvraWebManager::GetBaseRdpServicesUrl returning '%ls'", url.c_str());
    return url;
}

std::wstring IvraWebManager::GetAuthRdpServicesUrl() {
    std::wstring url;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        url = DefaultHost(kAccountHost);
        if (!m_CheckAuthTokenURL.empty()) {
            url = m_CheckAuthTokenURL;
        } else if (!m_ivraAuthServer.empty()) {
            url = m_ivraAuthServer;
        }
    }
    kLog.Detailed(L"IvraWebManager::GetAuthRdpServicesUrl returning '%ls'", url.c_str());
    return url;
}

std::wstring IvraWebManager::MapServiceUrl(const std::wstring& path) {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_servicesMap.empty()) return DefaultHost(kAccountHost);
    for (const auto& entry : m_servicesMap) {
        if (EqualsNoCase(entry.first, path)) {
            kLog.Detailed(L"  Mapping '%ls' to '%ls' (exact match)", path.c_str(), entry.second.c_str());
            return entry.second;
        }
    }
    for (const auto& entry : m_servicesMap) {
        if (path.size() >= entry.first.size() && EqualsNoCase(entry.first, path.substr(0, entry.first.size()))) {
            kLog.Detailed(L"  Mapping '%ls' to '%ls' (prefix match)", path.c_str(), entry.second.c_str());
            return entry.second;
        }
    }
    const std::wstring url = m_baseRdpServicesUrl.empty() ? DefaultHost(kAccountHost) : m_baseRdpServicesUrl;
    kLog.Detailed(L"  Mapping '%ls' not listed, using '%ls'", path.c_str(), url.c_str());
    return url;
}

std::wstring IvraWebManager::GenerateWebSocketBaseURL() {
    std::wstring url;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        url = m_WebSocketsURL.empty() ? DefaultHost(kWebSocketHost) + L"/ws" : m_WebSocketsURL;
    }
    if (url.size() > 2) {
        // "/ws" is looked for in the path only, never inside the scheme or the host.
        size_t pathStart = 0;
        const size_t scheme = url.find(L"://");
        if (scheme != std::wstring::npos) {
            pathStart = url.find(L'/', scheme + 3);
            if (pathStart == std::wstring::npos) pathStart = url.size();
        } else {
            pathStart = url.find(L'/');
            if (pathStart == std::wstring::npos) pathStart = url.size();
        }
        const size_t at = url.find(L"/ws", pathStart);
        if (at != std::wstring::npos) url = url.substr(0, at);
    }
    std::wstring overrideUrl;
    if (Ivra::Utility::GetEnvString("IVRA_WEB_SOCKET_BASE_URL_OVERRIDE", overrideUrl)) {
        url = overrideUrl;
        kLog.Normal(L"Using override web socket URL '%ls'", url.c_str());
    }
    kLog.Detailed(L"IvraWebManager::GenerateWebSocketBaseURL returning '%ls'", url.c_str());
    return url;
}

std::wstring IvraWebManager::BuildWebSocketPath() {
    std::wstring version;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        version = m_appVersion;
    }
    const bool win11 = Ivra::Utility::Ivra_WindowsUtil::IsWindows11OrLater();
    return std::wstring(L"/ws/") + (win11 ? L"win11" : L"win10") + L"/pc/" + version;
}

std::wstring IvraWebManager::GetUserAgent(const std::wstring& version) {
    std::wstring v = version;
    if (v.empty()) {
        kLog.Normal(L"WARNING:  appVersion isn't set yet.");
        v = L"unknown_version";
    }
    return L"Ivra Display/" + v + L" (Windows x86_64)";
}

bool IvraWebManager::IsTrustedHostPort(const std::string& host, uint16_t port) {
    // Caller holds m_lock.
    auto matches = [&](const wchar_t* base) {
        std::string h;
        uint16_t p = 0;
        return base && HttpsHostPort(WideToUtf8(base), &h, &p) && h == host && p == port;
    };
    if (!m_servicesBaseOverride.empty()) return matches(m_servicesBaseOverride.c_str());
    for (const HostVariants& v : kHosts) {
        if (matches(v.production) || matches(v.staging) || matches(v.sandbox)) return true;
    }
    return false;
}

bool IvraWebManager::IsTrustedServiceUrl(const std::wstring& url) {
    std::string host;
    uint16_t port = 0;
    if (!HttpsHostPort(WideToUtf8(url), &host, &port)) return false;
    std::lock_guard<std::mutex> lock(m_lock);
    return IsTrustedHostPort(host, port);
}

// The operating system ------------------------------------------------------------------------------

std::wstring IvraWebManager::GetOsName() {
    static const std::wstring name = [] {
        std::ifstream f("/etc/os-release");
        std::string line;
        while (std::getline(f, line)) {
            if (line.rfind("PRETTY_NAME=", 0) == 0) {
                std::string v = line.substr(12);
                if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'')) v = v.substr(1, v.size() - 2);
                const std::wstring w = Utf8ToWide(v);
                return w.substr(0, w.find(L'|'));
            }
        }
        return std::wstring();
    }();
    return name;
}

int IvraWebManager::GetOsVersionNumber() {
    static const int number = [] {
        const std::wstring name = GetOsName();
        size_t i = 0;
        while (i < name.size() && !std::iswdigit(name[i])) ++i;
        int n = 0;
        for (; i < name.size() && std::iswdigit(name[i]) && n < 100000000; ++i) n = n * 10 + (name[i] - L'0');
        return n;
    }();
    return number;
}

// The device web socket -------------------------------------------------------------------------------

void IvraWebManager::SetDevicePushDelegate(Ivra::Web::Ivra_IDevicePushDelegate* delegate) {
    if (m_webSocket) m_webSocket->SetDevicePushDelegate(delegate);
}
void IvraWebManager::SendFileTransferStart(const std::string& myRole, int64_t sourceFileId,
                                           const std::string& receiverDeviceId, const std::string& senderDeviceId,
                                           const std::string& proxyIpAddress, int64_t bytes) {
    if (m_webSocket)
        m_webSocket->SendFileTransferStart(myRole, sourceFileId, receiverDeviceId, senderDeviceId, proxyIpAddress, bytes);
}
bool IvraWebManager::GetFileTransferPermission(int32_t& limitBps, std::wstring& message) {
    return m_webSocket ? m_webSocket->GetFileTransferPermission(limitBps, message) : false;
}
bool IvraWebManager::IsDeviceWebSocketConnected() { return m_webSocket && m_webSocket->IsConnected(); }

IvraWebResult IvraWebManager::ConnectDeviceWebSocket() {
    if (!m_webSocket) {
        kLog.Normal(L"No device web socket exists");
        return IWR_NET_ERROR;
    }
    if (m_webSocket->IsConnected()) return IWR_OK;
    std::string token;
    std::wstring version;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        token = m_authToken;
        version = m_appVersion;
    }
    if (token.empty()) {
        kLog.Normal(L"  authToken is empty, skipping.");
        return IWR_BAD_PARAMETER;
    }
    const std::wstring base = GenerateWebSocketBaseURL();
    if (!IsTrustedServiceUrl(base)) {
        kLog.Normal(L"Refusing the device web socket at '%ls': not an https address of the account service.", base.c_str());
        return IWR_NET_ERROR;
    }
    const bool ok = m_webSocket->Connect(base, BuildWebSocketPath(), Utf8ToWide(token), GetUserAgent(version));
    if (!ok) kLog.Normal(L"Unable to connect the device web socket");
    return ok ? IWR_OK : IWR_NET_ERROR;
}

// The request procedure ---------------------------------------------------------------------------------

void IvraWebManager::AbandonRequests() {
    kLog.Normal(L"Abandoning the requests to the account service: the program ends.");
    m_clients->abandon.cancel();
}

bool IvraWebManager::RequestsAbandoned() { return m_clients->abandon.get_token().is_canceled(); }

web::http::http_response Ivra::Web::ToHttpResponse(Platform::https::Response&& answer) {
    web::http::http_response response(web::http::status_code(answer.status));
    response.set_reason_phrase(answer.reason);
    // The body as bytes: a text body would be read through a stream buffer of char taken for one of bytes.
    const size_t length = answer.body.size();
    std::vector<unsigned char> bytes(answer.body.begin(), answer.body.end());
    response.set_body(concurrency::streams::bytestream::open_istream(std::move(bytes)), length,
                      answer.contentType.empty() ? std::string("application/octet-stream") : answer.contentType);
    for (const auto& h : answer.headers) response.headers().add(h.first, h.second);
    return response;
}

IvraWebResult IvraWebManager::Request::Run(IvraWebManager& m, const web::http::method& method, const std::wstring& url,
                                           const std::optional<web::json::value>& body, const Handler& handler,
                                           const ErrorLogs& logs) {
    return Run(m, method, url, body, handler, logs, pplx::cancellation_token::none());
}

IvraWebResult IvraWebManager::Request::Run(IvraWebManager& m, const web::http::method& method, const std::wstring& url,
                                           const std::optional<web::json::value>& body, const Handler& handler,
                                           const ErrorLogs& logs, const pplx::cancellation_token& cancel) {
    if (!m.IsTrustedServiceUrl(url)) {
        kLog.Normal(L"Refusing to send a request to '%ls': not an https address of the account service.", url.c_str());
        return IWR_NET_ERROR;
    }
    std::string token, caFile;
    std::wstring version;
    {
        std::lock_guard<std::mutex> lock(m.m_lock);
        token = m.m_authToken;
        version = m.m_appVersion;
        caFile = m.m_caFile;
    }
    const std::string userAgent = WideToUtf8(m.GetUserAgent(version));
    IvraWebResult result = IWR_NET_ERROR;
    std::string origin;
    std::shared_ptr<Platform::https::Origin> pool;
    try {
        const web::uri target(WideToUtf8(url));
        origin = target.scheme() + "://" + target.host() + ":" + std::to_string(target.port());
        {
            std::lock_guard<std::mutex> lock(m.m_clients->mutex);
            std::shared_ptr<Platform::https::Origin>& slot = m.m_clients->byOrigin[origin];
            if (!slot) {
                const int port = target.port() > 0 ? target.port() : 443;
                slot = Platform::https::Origin::Make(target.host(), uint16_t(port), caFile,
                                                     uint32_t(m.m_requestTimeoutSeconds) * 1000u);
            }
            pool = slot;
        }
        Platform::https::Request request;
        request.method = method;
        request.target = target.resource().to_string();
        if (request.target.empty()) request.target = "/";
        if (!token.empty()) request.headers.emplace_back("Authorization", "Bearer " + token);
        request.headers.emplace_back("User-Agent", userAgent);
        if (body) {
            request.body = body->serialize();
            request.contentType = "application/json";
        }
        std::shared_ptr<Platform::https::Connection> connection = pool->Acquire();
        Platform::https::Response answer;
        std::string error;
        bool sent = false;
        const pplx::cancellation_token ending = m.m_clients->abandon.get_token();
        {
            pplx::cancellation_token_registration registration, endRegistration;
            if (cancel.is_cancelable()) registration = cancel.register_callback([connection] { connection->Abort(); });
            endRegistration = ending.register_callback([connection] { connection->Abort(); });
            sent = !cancel.is_canceled() && !ending.is_canceled() && connection->Send(request, answer, error);
            ending.deregister_callback(endRegistration);
            if (cancel.is_cancelable()) cancel.deregister_callback(registration);
        }
        if (cancel.is_canceled() || ending.is_canceled()) {
            if (logs.http) logs.http(ECANCELED, "request cancelled");
            return IWR_NET_ERROR;
        }
        if (!sent) {
            if (logs.http) logs.http(EIO, error);
            return IWR_NET_ERROR;
        }
        pool->Release(connection, true);
        web::http::http_response response = Ivra::Web::ToHttpResponse(std::move(answer));
        result = handler(response);
    } catch (const web::http::http_exception& e) {
        if (logs.http) logs.http(e.error_code().value(), e.what());
        result = IWR_NET_ERROR;
    } catch (const web::json::json_exception& e) {
        if (logs.json) logs.json(e.what());
        result = IWR_NET_ERROR;
    } catch (const pplx::task_canceled&) {
        if (logs.http) logs.http(ECANCELED, "request cancelled");
        result = IWR_NET_ERROR;
    } catch (const std::exception& e) {
        if (logs.other) logs.other(e.what());
        result = IWR_NET_ERROR;
    }
    return result;
}
