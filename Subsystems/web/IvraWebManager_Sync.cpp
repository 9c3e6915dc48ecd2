// The sync thread, the region and client configurations, and the relay requests.
#include "Subsystems/web/IvraWebHttp.h"
#include "Subsystems/web/Ivra_ServicesWebSocket.h"
#include "Subsystems/web/Ivra_WebApiUtil.h"

#include "Subsystems/utility/Ivra_Log.h"
#include "Subsystems/utility/Ivra_Text.h"
#include "Subsystems/utility/Ivra_WindowsUtil.h"

#include <pplx/pplxcancellation_token.h>

namespace json = web::json;
namespace http = web::http;

namespace {
const Ivra::Logger::UnitLog kSyncLog(L"IWA_Sync");
const Ivra::Logger::UnitLog kRegionLog(L"IWA_RegionConfig");
const Ivra::Logger::UnitLog kRelayLog(L"IWA_RelayProxy");

constexpr int64_t kRegionRefreshMs = 3600000;
constexpr int64_t kRegionRetryMs = 5000;
constexpr int64_t kRegionCacheMs = 10000;

std::wstring PercentEncodeUtf8(const std::wstring& text) {
    static const char* hex = "0123456789ABCDEF";
    std::wstring out;
    for (unsigned char c : WideToUtf8(text)) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += wchar_t(c);
        } else {
            out += L'%';
            out += wchar_t(hex[c >> 4]);
            out += wchar_t(hex[c & 15]);
        }
    }
    return out;
}

// Logs the answer and returns its text (a body can be read once only).
std::string LogAnswer(const Ivra::Logger::UnitLog& log, http::http_response& response) {
    log.Normal(L"  Status code %d", int(response.status_code()));
    log.Detailed(L"  Content type '%s'", response.headers().content_type().c_str());
    const std::string text = response.extract_utf8string(true).get();
    if (response.status_code() == 200) {
        log.Detailed(L"  Response data:");
        log.Detailed(L"%s", Ivra::Web::RedactTokens(text).c_str());
    } else {
        log.Normal(L"  ERROR Response data:");
        log.Normal(L"%s", Ivra::Web::RedactTokens(text).c_str());
    }
    return text;
}

json::value ParseBody(const std::string& text) { return json::value::parse(text); }

IvraWebManager::Request::ErrorLogs StandardLogs(const Ivra::Logger::UnitLog& log, const std::wstring& prefix,
                                                const wchar_t* otherFormat) {
    IvraWebManager::Request::ErrorLogs logs;
    logs.http = [&log, prefix](int code, const std::string& message) {
        log.Normal(L"%lsHTTP exception connecting to web server, returning IWR_NET_ERROR!", prefix.c_str());
        log.Normal(L"%lsError code = %d Error Message = %s", prefix.c_str(), code, message.c_str());
    };
    logs.json = [&log, prefix](const std::string& message) {
        log.Normal(L"%lsJson exception parsing response from web server, returning IWR_NET_ERROR!", prefix.c_str());
        log.Normal(L"%lsError Message = %s", prefix.c_str(), message.c_str());
    };
    logs.other = [&log, otherFormat](const std::string& message) { log.Normal(otherFormat, message.c_str()); };
    return logs;
}
}  // namespace

// The clock -----------------------------------------------------------------------------------------

int64_t IvraWebManager::NowMs() {
    std::lock_guard<std::mutex> lock(m_clockMutex);
    return m_clock ? m_clock() : IvraWebClockMs();
}

void IvraWebManager::SetClock(std::function<int64_t()> clock) {
    std::lock_guard<std::mutex> lock(m_clockMutex);
    m_clock = std::move(clock);
}

void IvraWebManager::SetSyncIntervals(int64_t firstDelayMs, int64_t stepMs) {
    std::lock_guard<std::mutex> lock(m_syncWaitMutex);
    m_syncFirstDelayMs = firstDelayMs;
    m_syncStepMs = stepMs;
}

// The sync thread -------------------------------------------------------------------------------------

void IvraWebManager::EnableSyncBackendCalls(bool enable) {
    kSyncLog.Normal(L"EnableSyncBackendCalls: %ls", enable ? L"true" : L"false");
    std::lock_guard<std::mutex> lock(m_lock);
    m_syncBackendCalls = enable;
}

bool IvraWebManager::StartSyncThread() {
    std::lock_guard<std::mutex> lock(m_syncWaitMutex);
    if (m_syncThread.joinable()) return true;
    try {
        m_syncThread = std::thread([this] { SyncThreadProc(this); });
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

int IvraWebManager::SyncThreadProc(IvraWebManager* manager) {
    kSyncLog.Normal(L"SyncThreadProc");
    if (!manager) {
        kSyncLog.Normal(L"SyncThreadProc:  Bad context pointer!");
        return 1;
    }
    // Waits that the destructor ends at once; false when the manager is stopping.
    auto wait = [manager](bool first) {
        std::unique_lock<std::mutex> lock(manager->m_syncWaitMutex);
        const int64_t ms = first ? manager->m_syncFirstDelayMs : manager->m_syncStepMs;
        manager->m_syncWake.wait_for(lock, std::chrono::milliseconds(ms), [manager] { return manager->m_stopThreads.load(); });
        return !manager->m_stopThreads.load();
    };
    if (wait(true)) {
        kSyncLog.Normal(L"SyncThreadProc:  Starting loop.");
        while (!manager->m_stopThreads.load()) {
            manager->Sync();
            if (!wait(false)) break;
        }
    }
    kSyncLog.Normal(L"SyncThreadProc:  Done.");
    return 0;
}

void IvraWebManager::StopWorkerThreads() {
    {
        std::lock_guard<std::mutex> lock(m_syncWaitMutex);
        m_stopThreads.store(true);
    }
    m_syncWake.notify_all();
    std::thread sync, relay, stream;
    std::shared_ptr<void> cancel, streamCancel;
    {
        std::lock_guard<std::mutex> lock(m_syncWaitMutex);
        sync = std::move(m_syncThread);
    }
    {
        std::lock_guard<std::mutex> lock(m_lock);
        relay = std::move(m_relayThread);
        stream = std::move(m_streamInfoThread);
        cancel = m_relayCancel;
        streamCancel = m_streamCancel;
        ++m_relayGeneration;
    }
    if (cancel) std::static_pointer_cast<pplx::cancellation_token_source>(cancel)->cancel();
    if (streamCancel) std::static_pointer_cast<pplx::cancellation_token_source>(streamCancel)->cancel();
    if (sync.joinable()) sync.join();
    if (relay.joinable()) relay.join();
    if (stream.joinable()) stream.join();
}

IvraWebResult IvraWebManager::Sync() {
    kSyncLog.Detailed(L"Sync");
    bool due = false;
    int environment;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (!m_syncBackendCalls) {
            kSyncLog.Detailed(L"Sync:  Back end calls currently disabled.");
            return IWR_OK;
        }
        const int64_t now = NowMs();
        const int64_t since = now - m_lastRegionConfigAttemptMs;
        due = m_regionConfigReceived ? since > kRegionRefreshMs : since > kRegionRetryMs;
        environment = m_serverEnvironment;
    }
    if (due && environment != IVRA_ENV_UNSET) {
        kSyncLog.Normal(L"Sync:  Time to update region config and endpoint map.");
        IvraRegionConfig region;
        IvraClientConfig client;
        GetRdpRegionConfig_Impl(L"us", region);
        GetRdpRegionConfig2(client);
        ApplyRegionConfig(region, client);
    }
    bool reauth = false;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        reauth = m_signedIn && NowMs() - m_lastAuthTimeMs.load() > int64_t(m_reauthDelayInSeconds) * 1000;
    }
    if (reauth) {
        kSyncLog.Detailed(L"Sync:  Time to re-auth device.");
        const IvraWebResult result = CheckAuthToken();
        bool lockedOut = false;
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_lastAuthTimeMs.store(NowMs());
            if (result == IWR_BAD_LOGIN || result == IWR_LOCKED_LOGIN) {
                kSyncLog.Normal(L"Sync:  WARNING:  Locked out by backend server on re-auth call.");
                m_signedIn = false;
                lockedOut = true;
            }
        }
        if (lockedOut && m_webSocket) m_webSocket->ClearDeviceList();
        if (result != IWR_OK) return result;
    }
    std::lock_guard<std::mutex> lock(m_lock);
    if (!m_signedIn) return IWR_OK;
    if (!m_pendingProxyAddress.empty() && m_pendingProxyPort != 0 && (m_hostFeatures & IWA_FEATURE_LISTEN_FOR_PROXY)) {
        kSyncLog.Normal(L"Sync:  TCP proxy request is waiting.");
        return IWR_PROXY_REQUEST_WAITING;
    }
    if (!m_pendingRelayAddress.empty() && m_pendingRelayPort != 0 && (m_hostFeatures & IWA_FEATURE_LISTEN_FOR_RELAY) &&
        (m_hostFeatures & IWA_FEATURE_SUPPORTS_UDP)) {
        kSyncLog.Normal(L"Sync:  UDP relay request is waiting.");
        return IWR_RELAY_REQUEST_WAITING;
    }
    return IWR_OK;
}

// The region configuration -----------------------------------------------------------------------------

IvraWebResult IvraWebManager::GetRdpRegionConfig_Impl(const std::wstring& region, IvraRegionConfig& config) {
    kRegionLog.Normal(L"IvraWebManager::GetRdpRegionConfig_Impl region='%ls'", region.c_str());
    config = IvraRegionConfig();
    const std::wstring url =
        GetDefaultRdpServicesUrl() + L"/v1/config/current/" + PercentEncodeUtf8(region.empty() ? L"us" : region);
    kRegionLog.Normal(L"  URL: '%ls'", url.c_str());
    IvraRegionConfig parsed;
    const IvraWebResult result = Request::Run(
        *this, http::methods::GET, url, std::nullopt,
        [&parsed](http::http_response& response) {
            const std::string text = LogAnswer(kRegionLog, response);
            switch (response.status_code()) {
                case 200: {
                    const json::value body = ParseBody(text);
                    const std::wstring base = Utf8ToWide(body.at("base_server").as_string());
                    if (!base.empty()) {
                        parsed.m_baseServer = base;
                        kRegionLog.Normal(L"  base_server = '%ls'", base.c_str());
                    } else {
                        kRegionLog.Normal(L"  WARNING:  Ivra server returned empty base_server string!\n");
                    }
                    if (body.has_field("auth_server")) {
                        const std::wstring auth = Utf8ToWide(body.at("auth_server").as_string());
                        if (!auth.empty()) {
                            parsed.m_authServer = auth;
                            kRegionLog.Normal(L"  auth_server = '%ls'", auth.c_str());
                        }
                    }
                    if (body.has_field("region")) {
                        const std::string r = body.at("region").as_string();
                        if (!r.empty()) {
                            parsed.m_region = r;
                            kRegionLog.Normal(L"  region = '%s'", r.c_str());
                        }
                    }
                    if (body.has_integer_field("refresh_delay") && body.at("refresh_delay").as_number().is_int32() &&
                        body.at("refresh_delay").as_integer() > 0) {
                        parsed.m_refreshDelay = body.at("refresh_delay").as_integer();
                        kRegionLog.Normal(L"  refresh_delay = %d", parsed.m_refreshDelay);
                    }
                    if (body.has_integer_field("user_reauth_min") && body.at("user_reauth_min").as_number().is_int32() &&
                        body.at("user_reauth_min").as_integer() > 0) {
                        // Named in minutes, read as seconds: the service has always meant it so.
                        parsed.m_reauthIntervalSeconds = body.at("user_reauth_min").as_integer();
                        kRegionLog.Normal(L"  user_reauth_min = %d", parsed.m_reauthIntervalSeconds);
                    }
                    if (body.has_array_field("endpoint_map")) {
                        const json::array& map = body.at("endpoint_map").as_array();
                        kRegionLog.Normal(L"  Parsing endpoint_map");
                        kRegionLog.Normal(L"  endpoint_map contains %zu entries.", map.size());
                        for (const json::value& e : map) {
                            std::wstring prefix, base;
                            if (e.is_object() && e.has_string_field("prefix")) prefix = Utf8ToWide(e.at("prefix").as_string());
                            if (e.is_object() && e.has_string_field("baseURL")) base = Utf8ToWide(e.at("baseURL").as_string());
                            kRegionLog.Normal(L"    map '%ls' -> '%ls'", prefix.c_str(), base.c_str());
                            if (!prefix.empty() && !base.empty()) parsed.m_endpointMap.push_back({prefix, base});
                        }
                    }
                    return IWR_OK;
                }
                case 401:
                case 403: kRegionLog.Normal(L"Returning IWR_BAD_LOGIN!\n"); return IWR_BAD_LOGIN;
                case 423: kRegionLog.Normal(L"Returning IWR_LOCKED_LOGIN!\n"); return IWR_LOCKED_LOGIN;
                default: kRegionLog.Normal(L"Returning IWR_NET_ERROR!\n"); return IWR_NET_ERROR;
            }
        },
        StandardLogs(kRegionLog, L"", L"Std Exception thrown: [%s], GetRDPRegionConfig returning IWR_NET_ERROR!"));
    if (result == IWR_OK) config = parsed;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_lastRegionConfigAttemptMs = NowMs();
        if (result == IWR_OK) m_regionConfigReceived = true;
    }
    kRegionLog.Normal(L"GetRdpRegionConfig_Impl returning %d", int(result));
    return result;
}

IvraWebResult IvraWebManager::GetRdpRegionConfig2(IvraClientConfig& config) {
    kRegionLog.Normal(L"IvraWebManager::GetRdpRegionConfig2");
    config = IvraClientConfig();
    std::wstring uuid, name;
    int environment;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        uuid = Utf8ToWide(m_deviceUUID);
        name = m_deviceName;
        environment = m_serverEnvironment;
    }
    std::wstring url = ClientConfigHost() + L"/client/windows";
    url += L"?device_uuid=" + PercentEncodeUtf8(uuid.empty() ? L"unknown" : uuid);
    url += L"&device_type=Windows";
    url += std::wstring(L"&device_os=") + (Ivra::Utility::Ivra_WindowsUtil::IsWindows11OrLater() ? L"win11" : L"win10");
    url += L"&device_name=" + PercentEncodeUtf8(name.empty() ? L"unknown" : name);
    switch (environment) {
        case IVRA_ENV_STAGING: url += L"&env=staging"; break;
        case IVRA_ENV_SANDBOX: url += L"&env=sandbox"; break;
        case IVRA_ENV_LOCAL: url += L"&env=local"; break;
        default: break;
    }
    kRegionLog.Normal(L"  URL: '%ls'", url.c_str());
    IvraClientConfig parsed;
    const IvraWebResult result = Request::Run(
        *this, http::methods::GET, url, std::nullopt,
        [&parsed](http::http_response& response) {
            const std::string text = LogAnswer(kRegionLog, response);
            switch (response.status_code()) {
                case 200: {
                    const json::value body = ParseBody(text);
                    using Ivra::Web::Ivra_WebApiUtil;
                    Ivra_WebApiUtil::ExtractField(body, L"v1", parsed.m_V1BaseURL);
                    Ivra_WebApiUtil::ExtractField(body, L"v2", parsed.m_V2BaseURL);
                    Ivra_WebApiUtil::ExtractField(body, L"updates", parsed.m_UpdatesURL);
                    Ivra_WebApiUtil::ExtractField(body, L"sign-in", parsed.m_SignInURL);
                    Ivra_WebApiUtil::ExtractField(body, L"sign-up", parsed.m_SignUpURL);
                    Ivra_WebApiUtil::ExtractField(body, L"terms-and-conditions", parsed.m_TermsAndConditionsURL);
                    Ivra_WebApiUtil::ExtractField(body, L"privacy-policy", parsed.m_PrivacyPolicyURL);
                    Ivra_WebApiUtil::ExtractField(body, L"help-center", parsed.m_HelpCenterURL);
                    Ivra_WebApiUtil::ExtractField(body, L"mp", parsed.m_MixPanelProxyBaseURL);
                    return IWR_OK;
                }
                case 401:
                case 403: kRegionLog.Normal(L"GetRdpRegionConfig2 Returning IWR_BAD_LOGIN!\n"); return IWR_BAD_LOGIN;
                case 423: kRegionLog.Normal(L"GetRdpRegionConfig2 Returning IWR_LOCKED_LOGIN!\n"); return IWR_LOCKED_LOGIN;
                default: kRegionLog.Normal(L"GetRdpRegionConfig2 Returning IWR_NET_ERROR!\n"); return IWR_NET_ERROR;
            }
        },
        StandardLogs(kRegionLog, L"GetRdpRegionConfig2 ",
                     L"GetRdpRegionConfig2 Std Exception thrown: [%s], returning IWR_NET_ERROR!"));
    if (result == IWR_OK) config = parsed;
    kRegionLog.Normal(L"GetRDPRegionConfig2 returning %d", int(result));
    return result;
}

void IvraWebManager::ApplyRegionConfig(const IvraRegionConfig& region, const IvraClientConfig& client) {
    kRegionLog.Normal(L"IvraWebManager::ApplyRegionConfig");
    std::lock_guard<std::mutex> lock(m_lock);
    if (!region.m_baseServer.empty()) {
        m_baseRdpServicesUrl = region.m_baseServer;
        kRegionLog.Normal(L"  m_baseRdpServicesUrl is now '%ls'", m_baseRdpServicesUrl.c_str());
    }
    if (!region.m_authServer.empty()) {
        m_ivraAuthServer = region.m_authServer;
        kRegionLog.Normal(L"  m_vars.m_ivraAuthServer is now '%ls'", m_ivraAuthServer.c_str());
    }
    if (region.m_reauthIntervalSeconds > 0) {
        m_reauthDelayInSeconds = region.m_reauthIntervalSeconds;
        kRegionLog.Normal(L"  m_vars.m_reauthDelayInSeconds is now %d", m_reauthDelayInSeconds);
    }
    if (region.m_refreshDelay > 0) {
        m_configDelayInSeconds = region.m_refreshDelay;
        kRegionLog.Normal(L"  m_configDelayInSeconds is now %d", m_configDelayInSeconds);
    }
    if (!region.m_endpointMap.empty()) {
        m_servicesMap.clear();
        for (const auto& e : region.m_endpointMap) m_servicesMap.emplace_back(e.m_prefix, e.m_baseURL);
        kRegionLog.Normal(L"  m_servicesMap now contains %zu entries", m_servicesMap.size());
    }
    struct Field {
        const std::wstring& value;
        std::wstring& member;
        const wchar_t* name;
    };
    const Field fields[] = {
        {client.m_V1BaseURL, m_V1BaseURL, L"m_V1BaseURL"},
        {client.m_V2BaseURL, m_V2BaseURL, L"m_V2BaseURL"},
        {client.m_UpdatesURL, m_UpdatesURL, L"m_UpdatesURL"},
        {client.m_SignInURL, m_SignInURL, L"m_SignInURL"},
        {client.m_SignUpURL, m_SignUpURL, nullptr},
        {client.m_TermsAndConditionsURL, m_TermsAndConditionsURL, L"m_TermsAndConditionsURL"},
        {client.m_PrivacyPolicyURL, m_PrivacyPolicyURL, L"m_PrivacyPolicyURL"},
        {client.m_HelpCenterURL, m_HelpCenterURL, L"m_HelpCenterURL"},
        {client.m_MixPanelProxyBaseURL, m_MixPanelProxyBaseURL, L"m_MixPanelProxyBaseURL"},
    };
    for (const Field& f : fields) {
        if (f.value.empty()) continue;
        f.member = f.value;
        if (f.name) kRegionLog.Normal(L"  %ls is now '%ls'", f.name, f.value.c_str());
    }
}

IvraWebResult IvraWebManager::GetRdpRegionConfig(const std::wstring& region, IvraRegionConfig& config,
                                                 IvraClientConfig& client) {
    kRegionLog.Normal(L"IvraWebManager::GetRdpRegionConfig region='%ls'", region.c_str());
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_lastRegionConfigAttemptMs != 0 && NowMs() - m_lastRegionConfigAttemptMs < kRegionCacheMs) {
            config = IvraRegionConfig();
            config.m_region = "*";
            config.m_refreshDelay = m_configDelayInSeconds;
            config.m_reauthIntervalSeconds = m_reauthDelayInSeconds;
            config.m_baseServer = m_baseRdpServicesUrl;
            config.m_authServer = m_ivraAuthServer;
            for (const auto& e : m_servicesMap) config.m_endpointMap.push_back({e.first, e.second});
            return IWR_OK;
        }
    }
    config = IvraRegionConfig();
    const IvraWebResult regionResult = GetRdpRegionConfig_Impl(region, config);
    const IvraWebResult clientResult = GetRdpRegionConfig2(client);
    if (regionResult != IWR_OK) return regionResult;
    if (clientResult != IWR_OK) return clientResult;
    ApplyRegionConfig(config, client);
    return IWR_OK;
}

void IvraWebManager::ForceRegionConfigRefresh() {
    kRegionLog.Normal(L"Forcing new regional configuration from services");
    IvraRegionConfig region;
    IvraClientConfig client;
    GetRdpRegionConfig_Impl(L"us", region);
    GetRdpRegionConfig2(client);
    ApplyRegionConfig(region, client);
}

int64_t IvraWebManager::GetSecondsSinceRegionConfig() {
    int64_t last;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        last = m_lastRegionConfigAttemptMs;
    }
    return (NowMs() - last) / 1000;
}

// Relay requests ----------------------------------------------------------------------------------------

IvraWebResult IvraWebManager::GetProxyRouteInfo(const std::string& targetUuid, uint64_t targetUserId,
                                                IvraProxyRouteInfo& route) {
    kRelayLog.Normal(L"IvraWebManager::GetProxyRouteInfo");
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_authToken.empty()) {
            kRelayLog.Normal(L"  authToken is empty, skipping.");
            return IWR_BAD_PARAMETER;
        }
    }
    route = IvraProxyRouteInfo();
    IvraWebResult result = IWR_NET_ERROR;
    if (m_webSocket && m_webSocket->IsConnected()) result = m_webSocket->GetProxyRouteInfo(targetUuid, targetUserId, route);
    kRelayLog.Normal(L"Returning %d", int(result));
    return result;
}

IvraWebResult IvraWebManager::GetStoredProxyRoute(IvraProxyRouteInfo& route) {
    return m_webSocket ? m_webSocket->GetStoredProxyRoute(route) : IWR_BAD_PARAMETER;
}

void IvraWebManager::ResetProxy() {
    kRelayLog.Normal(L"ResetProxy");
    if (m_webSocket) m_webSocket->ResetProxyRoute();
}

void IvraWebManager::SetPendingProxyRequest(const std::wstring& address, int32_t port) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_pendingProxyAddress = address;
    m_pendingProxyPort = port;
}

void IvraWebManager::SetPendingRelayClient(const std::wstring& address, int32_t port, int32_t port2) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_pendingRelayAddress = address;
    m_pendingRelayPort = port;
    m_pendingRelayPort2 = port2;
}

IvraWebResult IvraWebManager::StartUdpRelayRequest(int32_t ourPort, int32_t ourPort2, const std::wstring& hostUuid) {
    kRelayLog.Normal(L"StartUdpRelayRequest ourUdpListenPort=%d, ourUdpListenPort2=%d, hostUuid='%ls'", ourPort, ourPort2,
                     hostUuid.c_str());
    std::thread old;
    std::shared_ptr<void> oldCancel;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (!m_signedIn) {
            kRelayLog.Normal(L"StartUdpRelayRequest:  Not signed in.");
            return IWR_NOT_SIGNED_IN;
        }
        if (!(m_hostFeatures & IWA_FEATURE_SUPPORTS_UDP)) {
            kRelayLog.Normal(L"StartUdpRelayRequest:  UDP not enabled.");
            return IWR_BAD_PARAMETER;
        }
        m_pendingRelayAddress.clear();
        m_pendingRelayPort = m_pendingRelayPort2 = 0;
        relayRequestHostUuid = hostUuid;
        relayRequestOurPort = ourPort;
        relayRequestOurPort2 = ourPort2;
        // A request still running is abandoned: cancelled and joined outside the lock it needs.
        old = std::move(m_relayThread);
        oldCancel = m_relayCancel;
        m_relayCancel.reset();
        ++m_relayGeneration;
        m_relayRequestRunning = false;
    }
    if (oldCancel) std::static_pointer_cast<pplx::cancellation_token_source>(oldCancel)->cancel();
    if (old.joinable()) old.join();
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_stopThreads.load()) return IWR_OTHER_ERROR;
    const uint64_t generation = ++m_relayGeneration;
    m_relayCancel = std::make_shared<pplx::cancellation_token_source>();
    m_relayRequestRunning = true;
    try {
        m_relayThread = std::thread([this, generation] { RelayRequestThreadProc(this, generation); });
    } catch (const std::system_error&) {
        m_relayRequestRunning = false;
        kRelayLog.Normal(L"StartUdpRelayRequest:  Failed starting background thread for relay request!");
        return IWR_OTHER_ERROR;
    }
    kRelayLog.Normal(L"StartUdpRelayRequest:  Request thread started.");
    return IWR_OK;
}

int IvraWebManager::RelayRequestThreadProc(IvraWebManager* manager, uint64_t generation) {
    kRelayLog.Normal(L"RelayRequestThreadProc");
    if (!manager) return 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    manager->RelayRequestThread_Impl(generation);
    kRelayLog.Normal(L"RelayRequestThreadProc:  Done.");
    return 0;
}

IvraWebResult IvraWebManager::RelayRequestThread_Impl(uint64_t generation) {
    kRelayLog.Normal(L"RelayRequestThread_Impl");
    json::value body = json::value::object(true);
    pplx::cancellation_token cancel = pplx::cancellation_token::none();
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (generation != m_relayGeneration) return IWR_OTHER_ERROR;
        kRelayLog.Detailed(L"  relayRequestOurPort:%d  relayRequestOurPort2:%d  relayRequestHostUuid:%ls",
                           relayRequestOurPort, relayRequestOurPort2, relayRequestHostUuid.c_str());
        m_relayedAddress.clear();
        m_relayedPort = 0;
        m_relayRequestResult = IWR_OK;
        if (m_authToken.empty()) {
            kRelayLog.Normal(L"  authToken is empty, skipping.");
            m_relayRequestRunning = false;
            m_relayRequestResult = IWR_BAD_PARAMETER;
            return IWR_BAD_PARAMETER;
        }
        body["target_uuid"] = json::value::string(WideToUtf8(relayRequestHostUuid));
        body["data_port"] = json::value::number(relayRequestOurPort);
        body["qos_port"] = json::value::number(relayRequestOurPort2);
        if (m_relayCancel) cancel = std::static_pointer_cast<pplx::cancellation_token_source>(m_relayCancel)->get_token();
    }
    const std::wstring path = L"/v1/stun/create";
    const std::wstring url = MapServiceUrl(path) + path;
    kRelayLog.Normal(L"  URL: '%ls'", url.c_str());
    kRelayLog.Normal(L"RelayRequestThread_Impl:  Sending relay request.");
    std::wstring address;
    int32_t port = 0;
    const IvraWebResult result = Request::Run(
        *this, http::methods::PUT, url, body,
        [&](http::http_response& response) {
            kRelayLog.Normal(L"RelayRequestThread_Impl:  Relay request long http call returned.");
            kRelayLog.Normal(L"  Status code %d", int(response.status_code()));
            kRelayLog.Detailed(L"  Content type '%s'", response.headers().content_type().c_str());
            kRelayLog.Detailed(L"  Response data:");
            const std::string text = response.extract_utf8string(true).get();
            kRelayLog.Detailed(L"%s", Ivra::Web::RedactTokens(text).c_str());
            switch (response.status_code()) {
                case 200: {
                    kRelayLog.Normal(L"  Looking for relayed address/port info in response data.");
                    const json::value answer = ParseBody(text);
                    if (answer.has_field("host")) {
                        const std::wstring host = Utf8ToWide(answer.at("host").as_string());
                        if (!host.empty()) {
                            address = host;
                            kRelayLog.Normal(L"  m_relayedAddress = '%ls'", host.c_str());
                        }
                    }
                    if (answer.has_integer_field("data_port") && answer.at("data_port").as_number().is_int32() &&
                        answer.at("data_port").as_integer() > 0) {
                        port = answer.at("data_port").as_integer();
                        kRelayLog.Normal(L"  m_relayedPort = %d", port);
                    }
                    if (answer.has_integer_field("qos_port") && answer.at("qos_port").as_number().is_int32() &&
                        answer.at("qos_port").as_integer() > 0) {
                        kRelayLog.Normal(L"  qos_port = %d (not used, should be same as m_relayedPort)",
                                         answer.at("qos_port").as_integer());
                    }
                    return IWR_OK;
                }
                case 401:
                case 403: kRelayLog.Normal(L"RelayRequestThread_Impl:  Returning IWR_BAD_LOGIN!"); return IWR_BAD_LOGIN;
                case 423: kRelayLog.Normal(L"RelayRequestThread_Impl:  Returning IWR_LOCKED_LOGIN!"); return IWR_LOCKED_LOGIN;
                default: kRelayLog.Normal(L"RelayRequestThread_Impl:  Returning IWR_OTHER_ERROR!"); return IWR_OTHER_ERROR;
            }
        },
        StandardLogs(kRelayLog, L"", L"Std Exception thrown: [%s], RelayRequestThread returning IWR_NET_ERROR!"), cancel);
    std::lock_guard<std::mutex> lock(m_lock);
    if (generation != m_relayGeneration) return result;  // abandoned: the next request owns the state
    if (result == IWR_OK) {
        m_relayedAddress = address;
        m_relayedPort = port;
    }
    m_relayRequestRunning = false;
    m_relayRequestResult = result;
    kRelayLog.Normal(L"RelayRequestThread_Impl:  Returning %d.", int(result));
    return result;
}

IvraWebResult IvraWebManager::CheckUdpRelayRequest(int32_t& port, int32_t& port2, std::wstring& relayedAddress) {
    std::lock_guard<std::mutex> lock(m_lock);
    kRelayLog.Detailed(L"CheckUdpRelayRequest");
    if (!(m_hostFeatures & IWA_FEATURE_SUPPORTS_UDP)) {
        kRelayLog.Normal(L"CheckUdpRelayRequest:  UDP not enabled.");
        return IWR_BAD_PARAMETER;
    }
    if (m_relayRequestRunning) {
        kRelayLog.Detailed(L"CheckUdpRelayRequest:  Relay request thread hasn't finished yet.");
        return IWR_OK;
    }
    if (m_relayRequestResult != IWR_OK) {
        kRelayLog.Normal(L"CheckUdpRelayRequest:  Relay request thread failed to connect to relay (err=%d).",
                         int(m_relayRequestResult));
        port = port2 = 0;
        relayedAddress.clear();
        return m_relayRequestResult;
    }
    if (!m_relayedAddress.empty() && m_relayedPort != 0) {
        kRelayLog.Normal(L"CheckUdpRelayRequest:  Got relayed address '%ls' and port %d.", m_relayedAddress.c_str(),
                         m_relayedPort);
        relayedAddress = m_relayedAddress;
        port = port2 = m_relayedPort;
        return IWR_RELAY_REQUEST_WAITING;
    }
    return IWR_OTHER_ERROR;
}

IvraWebResult IvraWebManager::GetRelayClient(std::wstring& address, int32_t& port, int32_t& port2) {
    std::lock_guard<std::mutex> lock(m_lock);
    if ((m_hostFeatures & IWA_FEATURE_LISTEN_FOR_RELAY) && m_signedIn && !m_pendingRelayAddress.empty() &&
        m_pendingRelayPort != 0) {
        address = m_pendingRelayAddress;
        port = m_pendingRelayPort;
        port2 = m_pendingRelayPort2;
        kRelayLog.Normal(L"GetRelayClient:  Client is at %ls:%d,%d", address.c_str(), port, port2);
        return IWR_RELAY_REQUEST_WAITING;
    }
    return IWR_OK;
}

void IvraWebManager::ResetRelay() {
    kRelayLog.Normal(L"ResetRelay");
    std::thread old;
    std::shared_ptr<void> cancel;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_pendingRelayAddress.clear();
        m_pendingRelayPort = m_pendingRelayPort2 = 0;
        old = std::move(m_relayThread);
        cancel = m_relayCancel;
        m_relayCancel.reset();
        ++m_relayGeneration;
        m_relayRequestRunning = false;
    }
    if (cancel) std::static_pointer_cast<pplx::cancellation_token_source>(cancel)->cancel();
    if (old.joinable()) old.join();
}

IvraWebResult IvraWebManager::AcceptRelayClient(const std::wstring& relayedAddress, int32_t relayedPort) {
    kRelayLog.Normal(L"AcceptRelayClient  relayedAddress:'%ls'  relayedPort=%d", relayedAddress.c_str(), relayedPort);
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (!(m_hostFeatures & IWA_FEATURE_SUPPORTS_UDP)) {
            kRelayLog.Normal(L"  UDP not enabled, skipping.");
            return IWR_BAD_PARAMETER;
        }
        if (m_authToken.empty()) {
            kRelayLog.Normal(L"  authToken is empty, skipping.");
            return IWR_BAD_PARAMETER;
        }
    }
    const std::wstring path = L"/v1/stun/active";
    const std::wstring url = MapServiceUrl(path) + path;
    kRelayLog.Normal(L"  URL: '%ls'", url.c_str());
    json::value body = json::value::object(true);
    body["host"] = json::value::string(WideToUtf8(relayedAddress));
    body["data_port"] = json::value::number(relayedPort);
    body["qos_port"] = json::value::number(relayedPort);
    return Request::Run(
        *this, http::methods::PUT, url, body,
        [](http::http_response& response) {
            kRelayLog.Normal(L"  Status code %d", int(response.status_code()));
            kRelayLog.Detailed(L"  Content type '%s'", response.headers().content_type().c_str());
            kRelayLog.Detailed(L"  Response data:");
            kRelayLog.Detailed(L"%s", Ivra::Web::RedactTokens(response.extract_utf8string(true).get()).c_str());
            switch (response.status_code()) {
                case 200: kRelayLog.Normal(L"Returning IWR_OK"); return IWR_OK;
                case 401:
                case 403: kRelayLog.Normal(L"Returning IWR_BAD_LOGIN!"); return IWR_BAD_LOGIN;
                case 423: kRelayLog.Normal(L"Returning IWR_LOCKED_LOGIN!"); return IWR_LOCKED_LOGIN;
                default: kRelayLog.Normal(L"Returning IWR_OTHER_ERROR!"); return IWR_OTHER_ERROR;
            }
        },
        StandardLogs(kRelayLog, L"", L"Exception connecting to web server, returning IWR_NET_ERROR! (%s)"));
}
