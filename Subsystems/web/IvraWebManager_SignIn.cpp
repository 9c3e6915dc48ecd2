// Account sign-in and tokens. No line of this unit shows a password, a password hash or a token.
#include "Subsystems/utility/IvraPasswordHash.h"
#include "Subsystems/web/IvraWebHttp.h"
#include "Subsystems/web/Ivra_ServicesWebSocket.h"
#include "Subsystems/web/Ivra_WebApiUtil.h"

#include "Subsystems/utility/Ivra_Log.h"
#include "Subsystems/utility/Ivra_Text.h"

#include <algorithm>
#include <cinttypes>

namespace json = web::json;
namespace http = web::http;

namespace {
const Ivra::Logger::UnitLog kLog(L"IWA_SignIn");

// The error lines of the token check, deauthorisation, account creation and password reset.
IvraWebManager::Request::ErrorLogs CheckStyleLogs(const wchar_t* otherText, bool otherWithWhat) {
    IvraWebManager::Request::ErrorLogs logs;
    logs.http = [](int code, const std::string& message) {
        kLog.Normal(L"HTTP exception connecting to web server, returning IWR_NET_ERROR!");
        kLog.Normal(L"Error code = %d Error Message = %s", code, message.c_str());
    };
    logs.json = [](const std::string& message) {
        kLog.Normal(L"Json exception parsing response from web server, returning IWR_NET_ERROR!");
        kLog.Normal(L"Error Message = %s", message.c_str());
    };
    logs.other = [otherText, otherWithWhat](const std::string& message) {
        if (otherWithWhat) {
            kLog.Normal(otherText, message.c_str());
        } else {
            kLog.Normal(L"%ls", otherText);
        }
    };
    return logs;
}

void LogStatus(http::http_response& response, bool contentTypeNormal) {
    kLog.Normal(L"  Status code %d", int(response.status_code()));
    const std::string type = response.headers().content_type();
    if (contentTypeNormal) {
        kLog.Normal(L"  Content type '%s'", type.c_str());
    } else {
        kLog.Detailed(L"  Content type '%s'", type.c_str());
    }
}

void LogBody(http::http_response& response) {
    if (!kLog.Enabled(2)) return;
    const std::string body = response.extract_utf8string(true).get();
    kLog.Detailed(L"  Response data:");
    kLog.Detailed(L"%s", Ivra::Web::RedactTokens(body).c_str());
}
}  // namespace

namespace Ivra::Web {

IvraWebResult ReadSignInReply(http::http_response& response, TokenAnswer& answer, IvraWebResult otherStatus) {
    switch (response.status_code()) {
        case 200: {
            const json::value body = response.extract_json().get();
            // cpprestsdk's text on this platform is UTF-8: the tokens are kept as they arrive.
            answer.authToken = body.at("auth_token").as_string();
            // The token goes back in the "Authorization" header of every later request: visible ASCII only.
            const bool sendable = !answer.authToken.empty() &&
                                  std::all_of(answer.authToken.begin(), answer.authToken.end(),
                                              [](unsigned char c) { return c > 0x20 && c < 0x7F; });
            if (!sendable) throw json::json_exception("the auth token is empty or not visible ASCII");
            answer.publicToken = body.at("public_token").as_string();
            answer.emailVerified = body.at("email_verified").as_bool();
            return IWR_OK;
        }
        case 401:
        case 403: kLog.Normal(L"Returning IWR_BAD_LOGIN!\n"); return IWR_BAD_LOGIN;
        case 423: kLog.Normal(L"Returning IWR_LOCKED_LOGIN!\n"); return IWR_LOCKED_LOGIN;
        default:
            kLog.Normal(otherStatus == IWR_NET_ERROR ? L"Returning IWR_NET_ERROR!\n" : L"Returning IWR_OTHER_ERROR!\n");
            return otherStatus;
    }
}

}  // namespace Ivra::Web

IvraWebResult IvraWebManager::Request::TakeTokenReply(IvraWebManager& m, http::http_response& response,
                                                      IvraWebResult otherStatus) {
    Ivra::Web::TokenAnswer a;
    const IvraWebResult r = Ivra::Web::ReadSignInReply(response, a, otherStatus);
    if (r != IWR_OK) return r;
    std::lock_guard<std::mutex> lock(m.m_lock);
    m.m_emailVerified = a.emailVerified;
    m.m_authToken = a.authToken;
    m.m_publicToken = a.publicToken;
    return IWR_OK;
}

void IvraWebManager::SetUserCredentials(const std::wstring& email, const std::wstring& password) {
    kLog.Normal(L"SetUserCredentials:  email='%ls'  password=(not shown)", email.c_str());
    // No password (a browser sign-in brings a token instead) is no hash: never the hash of an empty text,
    // which SignIn would send as if it were a password (and which costs the full key derivation).
    const std::string hash = password.empty() ? std::string() : HashAccountPassword(WideToUtf8(password));
    std::lock_guard<std::mutex> lock(m_lock);
    if (!email.empty() && !password.empty() && email == m_email && hash == m_passwordHash) return;
    kLog.Normal(L"  Credentials have changed or are empty.");
    m_email = email;
    m_passwordHash = hash;
    m_signedIn = false;
}

IvraWebResult IvraWebManager::SignIn() {
    kLog.Normal(L"IvraWebManager::SignIn  tick=%" PRIu64, uint64_t(GetWebTimeMs()));
    std::wstring email;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        email = m_email;
    }
    kLog.Normal(L"  email='%ls'  pass=(not shown)", email.empty() ? L"(empty)" : email.c_str());
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_signedIn = false;
        m_authToken.clear();
        if (m_email.empty() || m_passwordHash.empty()) {
            kLog.Normal(L"Email and/or password empty!");
            return IWR_BAD_PARAMETER;
        }
    }
    const std::wstring url = GetBaseRdpServicesUrl() + L"/v1/users/auth";
    kLog.Normal(L"  URL: '%ls'", url.c_str());
    json::value body = json::value::object(true);
    {
        std::lock_guard<std::mutex> lock(m_lock);
        const std::string os = std::to_string(GetOsVersionNumber());
        body["email"] = json::value::string(WideToUtf8(m_email));
        body["password"] = json::value::string(m_passwordHash);
        body["device_name"] = json::value::string(WideToUtf8(m_deviceName));
        body["device_uuid"] = json::value::string(m_deviceUUID);
        body["device_type"] = json::value::string("Windows");
        body["device_os"] = json::value::string(os);
        kLog.Normal(L"  > email '%ls'", m_email.c_str());
        kLog.Normal(L"  > device_name '%ls'", m_deviceName.c_str());
        kLog.Normal(L"  > device_uuid '%s'", m_deviceUUID.c_str());
        kLog.Normal(L"  > device_type 'Windows'");
        kLog.Normal(L"  > device_os '%s'", os.c_str());
    }
    Request::ErrorLogs logs;
    logs.http = [](int code, const std::string& message) {
        kLog.Normal(L"Http exception connecting to web server, returning IWR_NET_ERROR!");
        kLog.Normal(L"Error code: %d", code);
        kLog.Normal(L"%s", message.c_str());
    };
    logs.json = [](const std::string& message) {
        kLog.Normal(L"Json exception parsing response from web server, returning IWR_NET_ERROR!");
        kLog.Normal(L"%s", message.c_str());
    };
    logs.other = [](const std::string&) { kLog.Normal(L"Exception logging into web server, returning IWR_NET_ERROR!"); };
    const IvraWebResult result = Request::Run(
        *this, http::methods::POST, url, body,
        [this](http::http_response& response) {
            LogStatus(response, false);
            const IvraWebResult r = Request::TakeTokenReply(*this, response, IWR_NET_ERROR);
            if (r == IWR_OK) {
                kLog.Normal(L"  < isEmailVerified %c", IsEmailVerified() ? 'Y' : 'N');
                kLog.Normal(L"Returning IWR_OK.");
            }
            return r;
        },
        logs);
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (result == IWR_OK) {
            m_lastAuthTimeMs.store(NowMs());
            m_signedIn = true;
        } else {
            m_signedIn = false;
            m_authToken.clear();
        }
    }
    kLog.Normal(L"Returning %d", int(result));
    return result;
}

void IvraWebManager::SetAuthToken(const std::string& token) {
    kLog.Normal(L"IvraWebManager::SetAuthToken  token=(not shown)");
    std::lock_guard<std::mutex> lock(m_lock);
    if (token.empty() || token != m_authToken) {
        kLog.Normal(L"  Auth token has changed.  Setting m_vars.m_signedIn to false.");
        m_lastAuthTimeMs.store(0);
        m_signedIn = false;
    }
    m_authToken = token;
}

IvraWebResult IvraWebManager::CheckAuthToken() {
    kLog.Normal(L"IvraWebManager::CheckAuthToken  token=(not shown)");
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_authToken.empty()) {
            kLog.Normal(L"  auth token is empty, skipping auth request.");
            return IWR_OTHER_ERROR;
        }
    }
    IvraV2Configuration config;
    const IvraWebResult configResult = GetV2Configuration(config);
    if (configResult != IWR_OK) {
        std::lock_guard<std::mutex> lock(m_lock);
        m_signedIn = false;
        kLog.Normal(L"Unable to check auth token due to failure in getting V2 configuration.  Marking as signed out...");
        return configResult;
    }
    ApplyV2Configuration(config);
    const std::wstring url = GetBaseRdpServicesUrl() + L"/v1/users/info";
    kLog.Normal(L"  URL: '%ls'", url.c_str());
    const IvraWebResult result = Request::Run(
        *this, http::methods::GET, url, std::nullopt,
        [this](http::http_response& response) {
            LogStatus(response, true);
            return Request::TakeTokenReply(*this, response, IWR_OTHER_ERROR);
        },
        CheckStyleLogs(L"Std Exception thrown: [%s], CheckAuthToken returning IWR_NET_ERROR!", true));
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (result == IWR_OK) {
            m_lastAuthTimeMs.store(NowMs());
            m_signedIn = true;
        } else {
            m_signedIn = false;
        }
    }
    kLog.Normal(L"Returning %d", int(result));
    return result;
}

void IvraWebManager::SignOut() {
    kLog.Normal(L"IvraWebManager::SignOut");
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_signedIn = false;
    }
    if (m_webSocket) m_webSocket->Disconnect();
}

IvraWebResult IvraWebManager::Deauthorize() {
    kLog.Normal(L"IvraWebManager::Deauthorize  token=(not shown)");
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_signedIn = false;
        if (m_authToken.empty()) {
            kLog.Normal(L"  authToken is empty, skipping.");
            return IWR_OK;
        }
    }
    const std::wstring url = GetBaseRdpServicesUrl() + L"/v1/users/auth";
    kLog.Normal(L"  URL: '%ls'", url.c_str());
    const IvraWebResult result = Request::Run(
        *this, http::methods::DEL, url, std::nullopt,
        [](http::http_response& response) {
            LogStatus(response, false);
            LogBody(response);
            return response.status_code() == 200 ? IWR_OK : IWR_OTHER_ERROR;
        },
        CheckStyleLogs(L"Exception connecting to web server, returning IWR_NET_ERROR!", false));
    std::lock_guard<std::mutex> lock(m_lock);
    m_authToken.clear();
    kLog.Normal(L"Returning %d", int(result));
    return result;
}

IvraWebResult IvraWebManager::CreateAccount(const std::string& email, const std::string& password,
                                            const std::string& vendor) {
    kLog.Normal(L"IvraWebManager::CreateAccount  email='%s'  password=(not shown)", email.c_str());
    const std::wstring url = MapServiceUrl(L"/v1/users/create") + L"/v1/users/create";
    kLog.Normal(L"  URL: '%ls'", url.c_str());
    json::value body = json::value::object(true);
    body["email"] = json::value::string(email);
    body["password"] = json::value::string(HashAccountPassword(password));
    body["vendor"] = json::value::string(vendor);
    kLog.Normal(L"  > vendor '%s'\n", vendor.c_str());
    kLog.Normal(L"  > email '%s'\n", email.c_str());
    const IvraWebResult result = Request::Run(
        *this, http::methods::POST, url, body,
        [](http::http_response& response) {
            LogStatus(response, false);
            LogBody(response);
            switch (response.status_code()) {
                case 200: kLog.Normal(L"New user created OK."); return IWR_OK;
                case 400:
                case 401:
                case 403: kLog.Normal(L"Failed creating user.  Might be bad email or password."); return IWR_BAD_LOGIN;
                case 423: kLog.Normal(L"Returning IWR_LOCKED_LOGIN!\n"); return IWR_LOCKED_LOGIN;
                default: kLog.Normal(L"Didn't receive expected result code from server!"); return IWR_OTHER_ERROR;
            }
        },
        CheckStyleLogs(L"Exception connecting to web server, returning IWR_NET_ERROR!", false));
    kLog.Normal(L"Returning %d", int(result));
    return result;
}

IvraWebResult IvraWebManager::ForgotPassword(const std::string& email) {
    kLog.Normal(L"IvraWebManager::ForgotPassword  email='%s'\n", email.c_str());
    const std::wstring url = MapServiceUrl(L"/v1/users/forgotPassword") + L"/v1/users/forgotPassword";
    json::value body = json::value::object(true);
    body["email"] = json::value::string(email);
    const IvraWebResult result = Request::Run(
        *this, http::methods::POST, url, body,
        [](http::http_response& response) {
            LogStatus(response, false);
            LogBody(response);
            switch (response.status_code()) {
                case 200: return IWR_OK;
                case 401:
                case 403: kLog.Normal(L"Returning IWR_BAD_LOGIN!"); return IWR_BAD_LOGIN;
                case 423: kLog.Normal(L"Returning IWR_LOCKED_LOGIN!"); return IWR_LOCKED_LOGIN;
                default: kLog.Normal(L"Returning IWR_OTHER_ERROR!"); return IWR_OTHER_ERROR;
            }
        },
        CheckStyleLogs(L"Exception connecting to web server, returning IWR_NET_ERROR!", false));
    kLog.Normal(L"Returning %d", int(result));
    return result;
}

int64_t IvraWebManager::GetSecondsSinceLastAuth() { return (NowMs() - m_lastAuthTimeMs.load()) / 1000; }
