// Public-key records, preferences, stream information and connect-with-code.
#include "Subsystems/web/IvraWebHttp.h"
#include "Subsystems/web/Ivra_ServicesWebSocket.h"

#include "Subsystems/utility/Ivra_Env.h"
#include "Subsystems/utility/Ivra_Log.h"
#include "Subsystems/utility/Ivra_Text.h"

#include <cinttypes>
#include <cstdio>

#include <pplx/pplxcancellation_token.h>

namespace json = web::json;
namespace http = web::http;

namespace {
const Ivra::Logger::UnitLog kCertLog(L"IWA_Certificate");
const Ivra::Logger::UnitLog kPrefsLog(L"IWA_UserPreferences");
const Ivra::Logger::UnitLog kStreamLog(L"IWA_UpdateStreamInfo");
const Ivra::Logger::UnitLog kCwcLog(L"IWA_CWC");

std::string Text(http::http_response& response) { return response.extract_utf8string(true).get(); }

// Logs the content type and the answer and returns its text (a body can be read once only).
std::string LogTypeAndText(const Ivra::Logger::UnitLog& log, http::http_response& response, bool withHeading) {
    const std::string text = Text(response);
    log.Detailed(L"  Content type '%s'", response.headers().content_type().c_str());
    if (withHeading) log.Detailed(L"  Response data:");
    log.Detailed(L"%s", Ivra::Web::RedactTokens(text).c_str());
    return text;
}

IvraWebManager::Request::ErrorLogs CertLogs() {
    IvraWebManager::Request::ErrorLogs logs;
    logs.http = [](int code, const std::string& message) {
        kCertLog.Normal(L"Http exception connecting to web server, returning IWR_NET_ERROR!");
        kCertLog.Normal(L"Error code: %d", code);
        kCertLog.Normal(L"%s", message.c_str());
    };
    logs.json = [](const std::string& message) {
        kCertLog.Normal(L"Json exception parsing response from web server, returning IWR_NET_ERROR!");
        kCertLog.Normal(L"%s", message.c_str());
    };
    logs.other = [](const std::string&) { kCertLog.Normal(L"Exception logging into web server, returning IWR_NET_ERROR!"); };
    return logs;
}

IvraWebManager::Request::ErrorLogs PrefsLogs(const Ivra::Logger::UnitLog& log, const wchar_t* otherFormat) {
    IvraWebManager::Request::ErrorLogs logs;
    logs.http = [&log](int code, const std::string& message) {
        log.Normal(L"HTTP exception connecting to web server, returning IWR_NET_ERROR!");
        log.Normal(L"Error code = %d Error Message = %s", code, message.c_str());
    };
    logs.json = [&log](const std::string& message) {
        log.Normal(L"Json exception parsing response from web server, returning IWR_NET_ERROR!");
        log.Normal(L"Error Message = %s", message.c_str());
    };
    logs.other = [&log, otherFormat](const std::string& message) { log.Normal(otherFormat, message.c_str()); };
    return logs;
}

// A 32-bit integer member, else a JSON error.
int32_t Int32(const json::value& o, const char* key) {
    const json::value& v = o.at(key);
    if (!v.is_number() || !v.as_number().is_int32()) throw json::json_exception("not a 32-bit integer");
    return v.as_number().to_int32();
}
int64_t Int64(const json::value& o, const char* key) {
    const json::value& v = o.at(key);
    if (!v.is_number() || !v.as_number().is_int64()) throw json::json_exception("not an integer");
    return v.as_number().to_int64();
}

// The access codes and tokens of an answer are never logged.
std::string RedactedJson(const json::value& v) {
    if (!v.is_object()) return Ivra::Web::RedactTokens(v.serialize());
    json::value copy = v;
    for (const char* key : {"sharing_code", "sharing_link", "publicToken", "public_token", "auth_token"}) {
        if (copy.has_field(key)) copy[key] = json::value::string("(not shown)");
    }
    return copy.serialize();
}

// A sharing code as typed: letters, digits and '-' only (it becomes one path segment).
bool IsValidSharingCode(const std::string& code) {
    if (code.empty() || code.size() > 64) return false;
    for (unsigned char c : code) {
        if (!std::isalnum(c) && c != '-') return false;
    }
    return true;
}

struct CwcNames {
    const wchar_t* status;
    const wchar_t* jsonLine;
    const wchar_t* textLine;
    const wchar_t* errorLine;
    const wchar_t* returnLine;
};
const CwcNames kGcc{L"GCC]: Received status code %d", L"GCC]: Received JSON response: %s",
                    L"GCC]: Received non-JSON response: %s", L"GCC]: Caught exception: %s", L"GCC]: Returning %d"};
const CwcNames kDcc{L"DCC]: Received status code %d", L"DCC]: Received JSON response: %s",
                    L"DCC]: Received non-JSON response: %s", L"DCC]: Caught exception: %s", L"DCC]: Returning %d"};
const CwcNames kVsc{L"VSC]: Received status code %d", L"VSC]: Received JSON response: %s",
                    L"VSC]: Received non-JSON response: %s", L"VSC]: Caught exception: %s", L"VSC]: Returning %d"};
const CwcNames kEna{L"ENA]: Received status code %d", L"ENA]: Received JSON response : %s",
                    L"ENA]: Received non-JSON response: %s", L" Caught exception: %s", L"ENA]: Returning %d"};
const CwcNames kAuth{L"AUTH]: Received status code %d", L"AUTH]: Received JSON response: %s",
                     L"AUTH]: Received non-JSON response: %s", L"AUTH]: Caught exception: %s", nullptr};

void CwcError(const CwcNames& n, const std::string& message) {
    std::printf("Error: %s\n", message.c_str());
    std::fflush(stdout);
    kCwcLog.Detailed(n.errorLine, message.c_str());
}

// The shared chain of the five calls: status, then body (JSON read by `read` when given). A read
// that throws is an error of the body step; the status result then stands only without a reader,
// since a reader's outputs are written by the caller only on full success.
IvraWebResult CwcRun(IvraWebManager& m, const CwcNames& n, const http::method& method, const std::wstring& url,
                     const std::optional<json::value>& body, const std::function<IvraWebResult(int)>& status,
                     const std::function<void(const json::value&)>& read, bool* readOk) {
    IvraWebManager::Request::ErrorLogs logs;
    logs.http = [&n](int, const std::string& message) { CwcError(n, message); };
    logs.json = [&n](const std::string& message) { CwcError(n, message); };
    logs.other = [&n](const std::string& message) { CwcError(n, message); };
    IvraWebResult result = IWR_NET_ERROR;
    IvraWebManager::Request::Run(
        m, method, url, body,
        [&](http::http_response& response) {
            const int code = response.status_code();
            result = status(code);
            const std::string contentType = response.headers().content_type();
            try {
                const std::string text = Text(response);
                if (contentType.find("application/json") != std::string::npos) {
                    const json::value v = json::value::parse(text);
                    if (!v.is_null()) {
                        kCwcLog.Detailed(n.jsonLine, RedactedJson(v).c_str());
                        if (read && v.is_object()) {
                            read(v);
                            if (readOk) *readOk = true;
                        }
                    }
                } else {
                    kCwcLog.Detailed(n.textLine, Ivra::Web::RedactTokens(text).c_str());
                }
            } catch (const std::exception& e) {
                CwcError(n, e.what());
            }
            return result;
        },
        logs);
    return result;
}

IvraWebResult CwcStatus(const CwcNames& n, int code) {
    kCwcLog.Normal(n.status, code);
    if (code == 200) return IWR_OK;
    if (code == 404) return IWR_NOT_FOUND;
    return IWR_NET_ERROR;
}
}  // namespace

// Public-key records ---------------------------------------------------------------------------------

uint64_t IvraWebManager::GetThisDeviceID() {
    std::lock_guard<std::mutex> lock(m_lock);
    return uint64_t(m_deviceId);
}
int64_t IvraWebManager::GetThisUserID() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_userId;
}
void IvraWebManager::SetThisDeviceID(uint64_t id) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_deviceId = int64_t(id);
}

IvraWebResult IvraWebManager::FetchDeviceID() {
    std::string uuid;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        uuid = m_deviceUUID;
    }
    static const char* hex = "0123456789abcdef";
    std::string uuidHex;
    for (unsigned char c : uuid) {
        uuidHex += hex[c >> 4];
        uuidHex += hex[c & 15];
    }
    const std::wstring url = Utf8ToWide(GetDeviceURL() + "?uuidhex=" + uuidHex);
    kCertLog.Normal(L"FetchDeviceID URL: '%ls'", url.c_str());
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_authToken.empty()) return IWR_BAD_LOGIN;
    }
    IvraWebResult result = Request::Run(
        *this, http::methods::GET, url, std::nullopt,
        [this](http::http_response& response) {
            kCertLog.Normal(L"  Status code %d", int(response.status_code()));
            const std::string text = LogTypeAndText(kCertLog, response, false);
            if (response.status_code() != 200) {
                kCertLog.Normal(L"FetchDeviceID Returning IWR_NET_ERROR because status code was %d", int(response.status_code()));
                return IWR_NET_ERROR;
            }
            const json::value body = json::value::parse(text);
            const int64_t id = Int32(body, "ID");
            const int64_t user = Int32(body, "UserID");
            std::lock_guard<std::mutex> lock(m_lock);
            m_deviceId = id;
            m_userId = user;
            return IWR_OK;
        },
        CertLogs());
    kCertLog.Normal(L"FetchDeviceID Returning %d", int(result));
    return result;
}

std::wstring IvraWebManager::BuildCertificateUrl(int kind, uint64_t deviceId) {
    const std::string base = kind == 1 ? GetDeviceCertURL() : GetSessionCertURL();
    web::uri_builder builder{web::uri(base)};
    builder.append_query("device_id", std::to_string(deviceId), true);
    return Utf8ToWide(builder.to_string());
}

bool IvraWebManager::IsPkiEnabled() {
    static const bool forceEnable = Ivra::Utility::IsEnvFlagSet("IVRA_PKI_FORCE_ENABLE");
    static const bool forceDisable = Ivra::Utility::IsEnvFlagSet("IVRA_PKI_FORCE_DISABLE");
    if (forceEnable) {
        kCertLog.Normal(L"Forcing PKI Encryption ON with IVRA_PKI_FORCE_ENABLE environment variable");
        return true;
    }
    if (forceDisable) {
        kCertLog.Normal(L"Forcing PKI Encryption OFF with IVRA_PKI_FORCE_DISABLE environment variable");
        return false;
    }
    return GetBoolFeatureFlag(L"pc-pki-v1-enabled", false);
}

IvraWebResult IvraWebManager::FetchCertificate(int kind, uint64_t deviceId, std::string* key, int64_t* owner) {
    if (deviceId == 0) {
        kCertLog.Normal(L"FetchCertificate returning IWR_BAD_PARAMETER because deviceID is 0.");
        return IWR_BAD_PARAMETER;
    }
    if (!key || !owner) {
        kCertLog.Normal(L"FetchCertificate returning IWR_BAD_PARAMETER because a required pointer parameter is null.");
        return IWR_BAD_PARAMETER;
    }
    const std::wstring url = BuildCertificateUrl(kind, deviceId);
    kCertLog.Normal(L"FetchCertificate URL: '%ls'", url.c_str());
    bool logReturn = false;
    std::string gotKey;
    int64_t gotOwner = 0;
    Request::ErrorLogs logs = CertLogs();
    auto http = logs.http;
    auto other = logs.other;
    logs.http = [&logReturn, http](int code, const std::string& m) { http(code, m); logReturn = true; };
    logs.json = [&logReturn, other](const std::string& m) { other(m); logReturn = true; };
    logs.other = [&logReturn, other](const std::string& m) { other(m); logReturn = true; };
    const IvraWebResult result = Request::Run(
        *this, http::methods::GET, url, std::nullopt,
        [&](http::http_response& response) {
            kCertLog.Normal(L"Received response with status code %d", int(response.status_code()));
            const std::string text = LogTypeAndText(kCertLog, response, false);
            if (response.status_code() == 404) {
                kCertLog.Normal(L"Certificate not found (404 Response)");
                return IWR_NOT_FOUND;
            }
            if (response.status_code() != 200) {
                kCertLog.Normal(L"FetchCertificate Returning IWR_NET_ERROR because status code was %d",
                                int(response.status_code()));
                return IWR_NET_ERROR;
            }
            const json::value body = json::value::parse(text);
            if (!body.has_field("public_key")) {
                kCertLog.Normal(L"FetchCertificate returning IWR_NET_ERROR because public_key is missing in response.");
                return IWR_NET_ERROR;
            }
            gotKey = body.at("public_key").as_string();
            if (!body.has_field("user_id")) {
                kCertLog.Normal(L"FetchCertificate returning IWR_NET_ERROR because user_id is missing in response.");
                return IWR_NET_ERROR;
            }
            gotOwner = Int64(body, "user_id");
            logReturn = true;
            return IWR_OK;
        },
        logs);
    // The key and its owner go out together and only on success.
    if (result == IWR_OK) {
        *key = gotKey;
        *owner = gotOwner;
    }
    if (logReturn) kCertLog.Normal(L"FetchCertificate Returning %d", int(result));
    return result;
}

IvraWebResult IvraWebManager::PublishCertificate(int kind, uint64_t deviceId, std::string key) {
    if (deviceId == 0) {
        kCertLog.Normal(L"PublishCertificate returning IWR_OK because we are not signed in yet.");
        return IWR_OK;
    }
    if (!IsPkiEnabled()) {
        kCertLog.Normal(L"PublishCertificate returning IWR_OTHER_ERROR because PKI Encryption is disabled.");
        return IWR_OTHER_ERROR;
    }
    const std::wstring url = BuildCertificateUrl(kind, deviceId);
    kCertLog.Normal(L"PublishCertificate URL: '%ls'", url.c_str());
    json::value body = json::value::object(true);
    body["device_id"] = json::value::number(deviceId);
    body["public_key"] = json::value::string(key);
    const IvraWebResult result = Request::Run(
        *this, http::methods::PUT, url, body,
        [](http::http_response& response) {
            kCertLog.Normal(L"  Status code %d", int(response.status_code()));
            LogTypeAndText(kCertLog, response, false);
            if (response.status_code() == 200) return IWR_OK;
            kCertLog.Normal(L"PublishCertificate Returning IWR_NET_ERROR because status code was %d", int(response.status_code()));
            return IWR_NET_ERROR;
        },
        CertLogs());
    kCertLog.Normal(L"PublishCertificate Returning %d", int(result));
    return result;
}

IvraWebResult IvraWebManager::DeleteCertificate(int kind, uint64_t deviceId) {
    if (deviceId == 0) {
        kCertLog.Normal(L"DeleteCertificate returning IWR_OK because we haven't fetched our local device ID yet.");
        return IWR_OK;
    }
    const std::wstring url = BuildCertificateUrl(kind, deviceId);
    kCertLog.Normal(L"DeleteCertificate URL: '%ls'", url.c_str());
    const IvraWebResult result = Request::Run(
        *this, http::methods::DEL, url, std::nullopt,
        [](http::http_response& response) {
            kCertLog.Normal(L"  Status code %d", int(response.status_code()));
            LogTypeAndText(kCertLog, response, false);
            if (response.status_code() == 200) return IWR_OK;
            kCertLog.Normal(L"DeleteCertificate Returning IWR_NET_ERROR because status code was %d", int(response.status_code()));
            return IWR_NET_ERROR;
        },
        CertLogs());
    kCertLog.Normal(L"DeleteCertificate Returning %d", int(result));
    return result;
}

// Preferences --------------------------------------------------------------------------------------------

IvraWebResult IvraWebManager::GetPreferences(IvraUserPreferences& out) {
    kPrefsLog.Normal(L"IvraWebManager::GetPreferences  tick=%" PRIu64, uint64_t(NowMs()));
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_authToken.empty()) {
            kPrefsLog.Normal(L"  authToken is empty, skipping.");
            return IWR_BAD_PARAMETER;
        }
    }
    const std::wstring path = L"/v1/prefs/all";
    const std::wstring url = MapServiceUrl(path) + path;
    kPrefsLog.Normal(L"  URL: '%ls'", url.c_str());
    IvraWebResult result = Request::Run(
        *this, http::methods::GET, url, std::nullopt,
        [this](http::http_response& response) {
            kPrefsLog.Normal(L"  Status code %d", int(response.status_code()));
            const std::string text = LogTypeAndText(kPrefsLog, response, true);
            switch (response.status_code()) {
                case 200: {
                    const json::value body = json::value::parse(text);
                    if (!body.is_object() || !body.has_object_field("values")) return IWR_NET_ERROR;
                    const json::value& values = body.at("values");
                    auto intValue = [&values](const char* key, int* v) {
                        if (!values.has_field(key) || !values.at(key).is_number() || !values.at(key).as_number().is_int32())
                            return false;
                        *v = values.at(key).as_number().to_int32();
                        return true;
                    };
                    int v = 0;
                    std::lock_guard<std::mutex> lock(m_lock);
                    m_preferences.m_mailOnAuthDevice = intValue("MailOnAuthDevice", &v) ? v == 1 : true;
                    m_preferences.m_emailOnAcceptance = intValue("EmailOnAcceptance", &v) && v == 1;
                    m_preferences.m_emailOnAuthenticated = intValue("EmailOnAuthenticated", &v) && v == 1;
                    kPrefsLog.Normal(L"  mailOnAuthDevice %d", int(m_preferences.m_mailOnAuthDevice));
                    kPrefsLog.Normal(L"  emailOnAuthAcceptance %d", int(m_preferences.m_emailOnAcceptance));
                    kPrefsLog.Normal(L"  emailOnAuthAuthenticated %d", int(m_preferences.m_emailOnAuthenticated));
                    return IWR_OK;
                }
                case 401:
                case 403: kPrefsLog.Normal(L"Returning IWR_BAD_LOGIN!"); return IWR_BAD_LOGIN;
                case 423: kPrefsLog.Normal(L"Returning IWR_LOCKED_LOGIN!"); return IWR_LOCKED_LOGIN;
                default:
                    kPrefsLog.Normal(L"Didn't receive expected result code from server!  Returning IWR_OTHER_ERROR!");
                    return IWR_OTHER_ERROR;
            }
        },
        PrefsLogs(kPrefsLog, L"Std Exception thrown: [%s], GetPreferences returning IWR_NET_ERROR!"));
    if (result == IWR_OK) {
        std::lock_guard<std::mutex> lock(m_lock);
        out = m_preferences;
    }
    kPrefsLog.Normal(L"Returning %d", int(result));
    return result;
}

IvraWebResult IvraWebManager::SetPreference(IvraUserPreference index, bool value) {
    kPrefsLog.Normal(L"IvraWebManager::SetPreference  tick=%" PRIu64 ", prefIndex=%d, prefValue=%c", uint64_t(NowMs()),
                     int(index), value ? 'T' : 'F');
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_authToken.empty()) {
            kPrefsLog.Normal(L"  authToken is empty, skipping.");
            return IWR_BAD_PARAMETER;
        }
    }
    const std::wstring path = L"/v1/prefs/value";
    const std::wstring url = MapServiceUrl(path) + path;
    kPrefsLog.Normal(L"  URL: '%ls'", url.c_str());
    static const char* const kNames[] = {"MailOnAuthDevice", "EmailOnAcceptance", "EmailOnAuthenticated"};
    if (int(index) < 0 || int(index) > 2) {
        kPrefsLog.Normal(L"Invalid preference index %d!", int(index));
        return IWR_BAD_PARAMETER;
    }
    json::value body = json::value::object(true);
    body["name"] = json::value::string(kNames[int(index)]);
    body["value"] = json::value::number(value ? 1 : 0);
    const IvraWebResult result = Request::Run(
        *this, http::methods::PUT, url, body,
        [](http::http_response& response) {
            kPrefsLog.Normal(L"  Status code %d", int(response.status_code()));
            LogTypeAndText(kPrefsLog, response, true);
            switch (response.status_code()) {
                case 200: return IWR_OK;
                case 401:
                case 403: kPrefsLog.Normal(L"Returning IWR_BAD_LOGIN!"); return IWR_BAD_LOGIN;
                case 423: kPrefsLog.Normal(L"Returning IWR_LOCKED_LOGIN!"); return IWR_LOCKED_LOGIN;
                default: kPrefsLog.Normal(L"Returning IWR_OTHER_ERROR!"); return IWR_OTHER_ERROR;
            }
        },
        PrefsLogs(kPrefsLog, L"Std Exception thrown: [%s], SetPreferences returning IWR_NET_ERROR!"));
    kPrefsLog.Normal(L"Returning %d", int(result));
    return result;
}

// Stream information -------------------------------------------------------------------------------------

bool IvraWebManager::IsStreamInfoUploadRunning() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_streamInfoRunning;
}

IvraWebResult IvraWebManager::UpdateStreamInfo(std::string country, std::string codec) {
    kStreamLog.Normal(L"IvraWebManager::UpdateStreamInfo  tick=%" PRIu64 "  country='%s'  codec='%s'", uint64_t(NowMs()),
                      country.c_str(), codec.c_str());
    std::thread finished;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_streamInfoRunning || m_stopThreads.load()) return IWR_OK;  // one upload at a time
        finished = std::move(m_streamInfoThread);
    }
    if (finished.joinable()) finished.join();  // ended already: its last step has run
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_streamInfoRunning || m_stopThreads.load()) return IWR_OK;
    m_streamCountry = country;
    m_streamCodec = codec;
    m_streamInfoRunning = true;
    m_streamCancel = std::make_shared<pplx::cancellation_token_source>();
    try {
        m_streamInfoThread = std::thread([this] { UpdateStreamInfoThread_Impl(); });
    } catch (const std::system_error&) {
        m_streamInfoRunning = false;
        kStreamLog.Normal(L"UpdateStreamInfo:  Failed starting background thread!");
        return IWR_OTHER_ERROR;
    }
    kStreamLog.Normal(L"UpdateStreamInfo:  Background thread started.");
    return IWR_OK;
}

void IvraWebManager::UpdateStreamInfoThread_Impl() {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    json::value body = json::value::object(true);
    pplx::cancellation_token cancel = pplx::cancellation_token::none();
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_streamCancel) cancel = std::static_pointer_cast<pplx::cancellation_token_source>(m_streamCancel)->get_token();
        kStreamLog.Normal(L"IvraWebManager::UpdateStreamInfoThread_Impl  tick=%" PRIu64 "  country='%s'  codec='%s'",
                          uint64_t(NowMs()), m_streamCountry.c_str(), m_streamCodec.c_str());
        if (m_streamCountry.empty() && m_streamCodec.empty()) {
            kStreamLog.Normal(L"  UpdateStreamInfo parameters not set, skipping.");
            m_streamInfoRunning = false;
            return;
        }
        if (!m_deviceUUID.empty()) body["uuid"] = json::value::string(m_deviceUUID);
        if (!m_streamCountry.empty()) body["country"] = json::value::string(m_streamCountry);
        if (!m_streamCodec.empty()) body["preferredCodec"] = json::value::string(m_streamCodec);
    }
    body["deviceOS"] = json::value::string("Windows");
    const std::wstring path = L"/v1/users/device/updateStreamInfo";
    const std::wstring url = MapServiceUrl(path) + path;
    kStreamLog.Normal(L"  URL: '%ls'", url.c_str());
    const IvraWebResult result = Request::Run(
        *this, http::methods::POST, url, body,
        [](http::http_response& response) {
            kStreamLog.Normal(L"  Status code %d", int(response.status_code()));
            LogTypeAndText(kStreamLog, response, true);
            switch (response.status_code()) {
                case 200: return IWR_OK;
                case 401:
                case 403: kStreamLog.Normal(L"UpdateStreamInfoThread_Impl:  Returning IWR_BAD_LOGIN!"); return IWR_BAD_LOGIN;
                case 423:
                    kStreamLog.Normal(L"UpdateStreamInfoThread_Impl:  Returning IWR_LOCKED_LOGIN!");
                    return IWR_LOCKED_LOGIN;
                default:
                    kStreamLog.Normal(L"UpdateStreamInfoThread_Impl:  Returning IWR_OTHER_ERROR!");
                    return IWR_OTHER_ERROR;
            }
        },
        PrefsLogs(kStreamLog, L"Std Exception thrown: [%s], UpdateStreamInfo returning IWR_NET_ERROR!"), cancel);
    kStreamLog.Normal(L"UpdateStreamInfoThread_Impl:  Returning %d", int(result));
    std::lock_guard<std::mutex> lock(m_lock);
    m_streamInfoRunning = false;
}

// Connect-with-code ------------------------------------------------------------------------------------------

IvraWebResult IvraWebManager::GetConnectCode(std::string& code, std::string& link, bool& enabled, bool create) {
    const std::wstring url = Utf8ToWide(GetSharingCodeURL());
    std::string c, l;
    bool e = false;
    bool readOk = false;
    IvraWebResult result = CwcRun(
        *this, kGcc, create ? http::methods::PUT : http::methods::GET, url, std::nullopt,
        [](int s) { return CwcStatus(kGcc, s); },
        [&](const json::value& v) {
            c = v.at("sharing_code").as_string();
            l = v.at("sharing_link").as_string();
            e = v.at("enabled").as_bool();
        },
        &readOk);
    // Success needs the whole record; the outputs change only then.
    if (result == IWR_OK && !readOk) result = IWR_NET_ERROR;
    if (result == IWR_OK) {
        code = c;
        link = l;
        enabled = e;
    }
    kCwcLog.Normal(kGcc.returnLine, int(result));
    return result;
}

IvraWebResult IvraWebManager::DeleteConnectCode() {
    const IvraWebResult result = CwcRun(*this, kDcc, http::methods::DEL, Utf8ToWide(GetSharingCodeURL()), std::nullopt,
                                        [](int s) { return CwcStatus(kDcc, s); }, nullptr, nullptr);
    kCwcLog.Normal(kDcc.returnLine, int(result));
    return result;
}

IvraWebResult IvraWebManager::ConnectWithSharingCode(std::string code, IvraCwcDeviceInfo& info) {
    if (!IsValidSharingCode(code)) {
        kCwcLog.Normal(L"VSC]: Refusing a sharing code with characters other than letters, digits and '-'.");
        kCwcLog.Normal(kVsc.returnLine, int(IWR_BAD_PARAMETER));
        return IWR_BAD_PARAMETER;
    }
    std::string base = GetConnectWithCodeURL();
    if (!base.empty() && base.back() != '/') base += '/';
    const std::wstring url = Utf8ToWide(base + code);
    IvraCwcDeviceInfo parsed;
    bool readOk = false;
    IvraWebResult result = CwcRun(
        *this, kVsc, http::methods::GET, url, std::nullopt, [](int s) { return CwcStatus(kVsc, s); },
        [&parsed](const json::value& v) {
            parsed.m_deviceId = Int32(v, "deviceId");
            parsed.m_deviceName = v.at("deviceName").as_string();
            parsed.m_deviceOS = v.at("deviceOS").as_string();
            parsed.m_deviceType = v.at("deviceType").as_string();
            parsed.m_deviceUuid = v.at("deviceUuid").as_string();
            parsed.m_internalPort = Int32(v, "internalPort");
            parsed.m_ipv4 = v.at("ipv4").as_string();
            parsed.m_lastPublished = v.at("lastPublished").as_string();
            parsed.m_publicIP = v.at("publicIP").as_string();
            parsed.m_publicKey = v.at("publicKey").as_string();
            parsed.m_publicPort = Int32(v, "publicPort");
            parsed.m_publicToken = v.at("publicToken").as_string();
            parsed.m_supportsProxies = v.at("supportsProxies").as_bool();
            parsed.m_userID = Int32(v, "userID");
        },
        &readOk);
    if (result == IWR_OK && !readOk) result = IWR_NET_ERROR;
    if (result == IWR_OK) info = parsed;
    kCwcLog.Normal(kVsc.returnLine, int(result));
    return result;
}

IvraWebResult IvraWebManager::EnableConnectWithCode(bool enable) {
    const IvraWebResult result =
        CwcRun(*this, kEna, enable ? http::methods::PUT : http::methods::DEL, Utf8ToWide(GetEnableShareViaCodeURL()),
               std::nullopt, [](int s) { return CwcStatus(kEna, s); }, nullptr, nullptr);
    kCwcLog.Normal(kEna.returnLine, int(result));
    return result;
}

IvraWebResult IvraWebManager::AuthorizeConnectWithCode(uint64_t deviceId, const std::string& email,
                                                       const std::string& ipAddress, int& httpStatus, bool& authorized) {
    json::value body = json::value::object(true);
    body["device_id"] = json::value::number(deviceId);
    body["email"] = json::value::string(email);
    body["ip_address"] = json::value::string(ipAddress);
    kCwcLog.Detailed(L"AUTH]: Body: %s", body.serialize().c_str());
    httpStatus = 0;
    authorized = false;
    return CwcRun(
        *this, kAuth, http::methods::POST, Utf8ToWide(GetAuthorizeConnectWithCodeURL()), body,
        [&](int s) {
            kCwcLog.Normal(kAuth.status, s);
            httpStatus = s;
            switch (s) {
                case 200: authorized = true; return IWR_OK;
                case 400: kCwcLog.Normal(L"AUTH]: Bad request: Missing fields or other client error"); return IWR_NET_ERROR;
                case 401: kCwcLog.Normal(L"AUTH]: Unauthorized: Sender is not logged in"); return IWR_NET_ERROR;
                case 403: kCwcLog.Normal(L"AUTH]: Forbidden: Requester is not authorized"); return IWR_NET_ERROR;
                case 404: return IWR_NOT_FOUND;
                case 500: kCwcLog.Normal(L"AUTH]: Internal Server Error"); return IWR_NET_ERROR;
                default: return IWR_NET_ERROR;
            }
        },
        nullptr, nullptr);
}
