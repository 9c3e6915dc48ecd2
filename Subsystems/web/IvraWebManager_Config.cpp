// The client configuration ("/v2/windows") and the remote feature flags.
#include "Subsystems/web/IvraWebHttp.h"
#include "Subsystems/web/Ivra_ServicesWebSocket.h"
#include "Subsystems/web/Ivra_WebApiUtil.h"

#include "Subsystems/utility/Ivra_Log.h"
#include "Subsystems/utility/Ivra_Text.h"
#include "Subsystems/utility/Ivra_WindowsUtil.h"

#include <limits>

namespace json = web::json;
namespace http = web::http;

namespace {
const Ivra::Logger::UnitLog kLog(L"IWA_SignIn");
const Ivra::Logger::UnitLog kApiLog(L"IvraWebApi");

// RFC 3986 query-component encoding of UTF-8 text.
std::wstring PercentEncode(const std::wstring& text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : WideToUtf8(text)) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += char(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return Utf8ToWide(out);
}

// The address fields of the answer, their record members and the manager members they fill.
struct AddressField {
    const wchar_t* key;
    std::wstring IvraV2Configuration::*field;
    std::wstring IvraWebManager::*member;
    const wchar_t* memberName;
    bool service;  // receives the bearer token: only an https address of the account service is taken
};
const AddressField kFields[] = {
    {L"delete-account", &IvraV2Configuration::m_deleteAccountURL, &IvraWebManager::m_DeleteAccountURL, L"m_DeleteAccountURL", false},
    {L"device-info", &IvraV2Configuration::m_checkAuthTokenURL, &IvraWebManager::m_CheckAuthTokenURL, L"m_CheckAuthTokenURL", true},
    {L"device-list", &IvraV2Configuration::m_deviceListURL, &IvraWebManager::m_DeviceListURL, L"m_DeviceListURL", true},
    {L"features-list", &IvraV2Configuration::m_featuresListURL, &IvraWebManager::m_FeaturesListURL, L"m_FeaturesListURL", false},
    {L"sign-out", &IvraV2Configuration::m_signOutURL, &IvraWebManager::m_SignOutURL, L"m_SignOutURL", false},
    {L"websocket", &IvraV2Configuration::m_webSocketsURL, &IvraWebManager::m_WebSocketsURL, L"m_WebSocketsURL", true},
    {L"device", &IvraV2Configuration::m_deviceURL, &IvraWebManager::m_DeviceURL, L"m_DeviceURL", true},
    {L"cert-device", &IvraV2Configuration::m_deviceCertURL, &IvraWebManager::m_DeviceCertURL, L"m_DeviceCertURL", true},
    {L"cert-session", &IvraV2Configuration::m_sessionCertURL, &IvraWebManager::m_SessionCertURL, L"m_SessionCertURL", true},
    {L"cwc-code", &IvraV2Configuration::m_getSharingCodeURL, &IvraWebManager::m_GetSharingCodeURL, L"m_GetSharingCodeURL", true},
    {L"cwc-enable", &IvraV2Configuration::m_enableShareViaCodeURL, &IvraWebManager::m_EnableShareViaCodeURL,
     L"m_EnableShareViaCodeURL", true},
    {L"cwc-authorize", &IvraV2Configuration::m_authorizeConnectWithCodeURL, &IvraWebManager::m_AuthorizeConnectWithCodeURL,
     L"m_AuthorizeConnectWithCodeURL", true},
    {L"cwc-connect", &IvraV2Configuration::m_connectWithCodeURL, &IvraWebManager::m_ConnectWithCodeURL,
     L"m_ConnectWithCodeURL", true},
};
}  // namespace

namespace Ivra::Web {
// Fills the record from a 200 answer's JSON: the address keys and the flags of "meta". A present
// address key that is not a string throws json_exception. Shared with the fuzz target.
void ParseV2Configuration(const json::value& body, IvraV2Configuration& config) {
    IvraV2Configuration parsed;
    for (const AddressField& f : kFields) Ivra_WebApiUtil::ExtractField(body, f.key, parsed.*(f.field));
    if (body.is_object() && body.has_object_field("meta")) {
        const json::object& meta = body.at("meta").as_object();
        kLog.Normal(L"Found %d Feature Flags", int(meta.size()));
        for (const auto& member : meta) {
            const std::wstring name = Utf8ToWide(member.first);
            const json::value& v = member.second;
            Ivra_FeatureFlag flag;
            if (v.is_string()) {
                flag.Set(name, Utf8ToWide(v.as_string()));
            } else if (v.is_integer() && v.as_number().is_int32()) {
                flag.Set(name, int32_t(v.as_number().to_int32()));
            } else if (v.is_boolean()) {
                flag.Set(name, v.as_bool());
            } else {
                // Fractions, objects, arrays, null and integers beyond 32 bits.
                kLog.Normal(L"Unsupported feature data type for [%ls]", name.c_str());
                continue;
            }
            kLog.Normal(L"Signed-in Feature Flag: %ls", flag.Describe().c_str());
            parsed.m_flags.push_back(flag);
        }
    }
    config = std::move(parsed);
}
}  // namespace Ivra::Web

IvraWebResult IvraWebManager::GetV2Configuration(IvraV2Configuration& config) {
    kLog.Normal(L"IvraWebManager::GetV2Configuration");
    std::wstring url = Utf8ToWide(GetV2ConfigurationURL());
    const std::wstring os = Ivra::Utility::Ivra_WindowsUtil::IsWindows11OrLater() ? L"win11" : L"win10";
    std::wstring uuid, name;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        uuid = Utf8ToWide(m_deviceUUID);
        name = m_deviceName;
    }
    url += (url.find(L'?') == std::wstring::npos) ? L"?" : L"&";
    url += L"device_uuid=" + PercentEncode(uuid.empty() ? L"unknown" : uuid);
    url += L"&device_type=Windows";
    url += L"&device_os=" + os;
    url += L"&device_name=" + PercentEncode(name.empty() ? L"unknown" : name);
    if (url.find(L"env=") == std::wstring::npos) {
        switch (GetServerEnvironment()) {
            case IVRA_ENV_STAGING: url += L"&env=staging"; break;
            case IVRA_ENV_SANDBOX: url += L"&env=sandbox"; break;
            case IVRA_ENV_LOCAL: url += L"&env=local"; break;
            default: break;
        }
    }
    kLog.Normal(L"  URL: '%ls'", url.c_str());
    Request::ErrorLogs logs;
    logs.http = [](int code, const std::string& message) {
        kLog.Normal(L"GetV2Configuration HTTP exception connecting to web server, returning IWR_NET_ERROR!");
        kLog.Normal(L"GetV2Configuration Error code = %d Error Message = %s", code, message.c_str());
    };
    logs.json = [](const std::string& message) {
        kLog.Normal(L"GetV2Configuration Json exception parsing response from web server, returning IWR_NET_ERROR!");
        kLog.Normal(L"GetV2Configuration Error Message = %s", message.c_str());
    };
    logs.other = [](const std::string& message) {
        kLog.Normal(L"GetV2Configuration Std Exception thrown: [%s], returning IWR_NET_ERROR!", message.c_str());
    };
    IvraV2Configuration parsed;
    const IvraWebResult result = Request::Run(
        *this, http::methods::GET, url, std::nullopt,
        [this, &parsed](http::http_response& response) {
            const int status = response.status_code();
            kLog.Normal(L"  Status code %d", status);
            kLog.Detailed(L"  Content type '%s'", response.headers().content_type().c_str());
            if (status == 200) {
                const json::value body = response.extract_json().get();
                if (kLog.Enabled(2)) {
                    kLog.Detailed(L"  Response data:");
                    kLog.Detailed(L"%s", Ivra::Web::RedactTokens(body.serialize()).c_str());
                }
                std::lock_guard<std::mutex> lock(m_lock);
                Ivra::Web::ParseV2Configuration(body, parsed);
                return IWR_OK;
            }
            const std::string text = response.extract_utf8string(true).get();
            kLog.Normal(L"  ERROR Response data:");
            kLog.Normal(L"%s", Ivra::Web::RedactTokens(text).c_str());
            switch (status) {
                case 401:
                case 403: kLog.Normal(L"GetV2Configuration Returning IWR_BAD_LOGIN!\n"); return IWR_BAD_LOGIN;
                case 423: kLog.Normal(L"GetV2Configuration Returning IWR_LOCKED_LOGIN!\n"); return IWR_LOCKED_LOGIN;
                default: kLog.Normal(L"GetV2Configuration Returning IWR_NET_ERROR!\n"); return IWR_NET_ERROR;
            }
        },
        logs);
    if (result == IWR_OK) config = std::move(parsed);
    kLog.Normal(L"GetV2Configuration returning %d", int(result));
    return result;
}

void IvraWebManager::ApplyV2Configuration(const IvraV2Configuration& config) {
    kLog.Normal(L"IvraWebManager::ApplyV2Configuration");
    // Which service addresses are acceptable is decided before the lock (the test takes it itself).
    bool acceptable[sizeof(kFields) / sizeof(kFields[0])];
    for (size_t i = 0; i < sizeof(kFields) / sizeof(kFields[0]); ++i) {
        const std::wstring& value = config.*(kFields[i].field);
        acceptable[i] = !value.empty() && (!kFields[i].service || IsTrustedServiceUrl(value));
    }
    std::lock_guard<std::mutex> lock(m_lock);
    for (size_t i = 0; i < sizeof(kFields) / sizeof(kFields[0]); ++i) {
        const AddressField& f = kFields[i];
        const std::wstring& value = config.*(f.field);
        if (value.empty()) continue;
        if (!acceptable[i]) {
            kLog.Normal(L"  Refusing '%ls' for %ls: not an https address of the account service.", value.c_str(),
                        f.memberName);
            continue;
        }
        this->*(f.member) = value;
        kLog.Normal(L"  %ls is now '%ls'", f.memberName, value.c_str());
    }
    if (!config.m_flags.empty()) {
        m_SignedInFeatureFlags.clear();
        for (const auto& flag : config.m_flags) m_SignedInFeatureFlags.emplace(flag.GetName(), flag);
        kLog.Normal(L"  m_SignedInFeatureFlags now contains %d items", int(m_SignedInFeatureFlags.size()));
    }
}

bool IvraWebManager::GetBoolFeatureFlag(const std::wstring& name, bool defaultValue) {
    std::lock_guard<std::mutex> lock(m_lock);
    const auto it = m_SignedInFeatureFlags.find(name);
    if (it == m_SignedInFeatureFlags.end()) {
        kApiLog.Normal(L"Unable to find boolean feature flag '%ls', using default value %d", name.c_str(),
                       defaultValue ? 1 : 0);
        return defaultValue;
    }
    bool value = defaultValue;
    it->second.GetBoolValue(value);
    return value;
}

int32_t IvraWebManager::GetIntFeatureFlag(const std::wstring& name, int32_t defaultValue) {
    std::lock_guard<std::mutex> lock(m_lock);
    const auto it = m_SignedInFeatureFlags.find(name);
    if (it == m_SignedInFeatureFlags.end()) {
        kApiLog.Normal(L"Unable to find integer feature flag '%ls', using default value %d", name.c_str(), defaultValue);
        return defaultValue;
    }
    int32_t value = defaultValue;
    it->second.GetIntValue(value);
    return value;
}

std::wstring IvraWebManager::GetStringFeatureFlag(const std::wstring& name, const std::wstring& defaultValue) {
    std::lock_guard<std::mutex> lock(m_lock);
    const auto it = m_SignedInFeatureFlags.find(name);
    if (it == m_SignedInFeatureFlags.end()) {
        kApiLog.Normal(L"Unable to find string feature flag '%ls', using default value '%ls'", name.c_str(),
                       defaultValue.c_str());
        return defaultValue;
    }
    std::wstring value = defaultValue;
    it->second.GetStringValue(value);
    return value;
}

bool IvraWebManager::GetBoolFeatureFlagById(IvraFeatureFlagId id, bool defaultValue) {
    return GetBoolFeatureFlag(FeatureFlagNameForId(id), defaultValue);
}

int32_t IvraWebManager::GetIntFeatureFlagById(int32_t id, int32_t defaultValue) {
    return GetIntFeatureFlag(IntFeatureFlagNameForId(id), defaultValue);
}

std::vector<Ivra::Web::Ivra_FeatureFlag> IvraWebManager::GetFeatureFlags() {
    std::lock_guard<std::mutex> lock(m_lock);
    std::vector<Ivra::Web::Ivra_FeatureFlag> flags;
    for (const auto& entry : m_SignedInFeatureFlags) flags.push_back(entry.second);
    return flags;
}
