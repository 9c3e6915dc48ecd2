#include "Subsystems/sessions/rdp/Ivra_RDPUser.h"

#include "Subsystems/utility/IvraSettingsStore.h"
#include "Subsystems/utility/Ivra_Log.h"
#include "Subsystems/utility/Ivra_ProtectedData.h"
#include "Subsystems/utility/Ivra_Time.h"

#include <QString>
#include <QUrl>
#include <QUrlQuery>

#include <chrono>
#include <unistd.h>

namespace {
const wchar_t* const kTag = L"Ivra_RDPUser";
std::wstring Wide(const std::string& utf8) { return QString::fromStdString(utf8).toStdWString(); }
}  // namespace

Ivra_RDPUser::Ivra_RDPUser(Ivra_RDPWebServices* web, Ivra_RDPControllerInterface* controller, IvraSettingsStore* settings)
    : m_web(web), m_controller(controller), m_settings(settings) {}

Ivra_RDPUser::~Ivra_RDPUser() {
    m_destroying.store(true);
    endSignInLoop();
    // The threads use this object: wait for them (each web call has its own time-out).
    waitForThreads(0xFFFFFFFFu);
}

bool Ivra_RDPUser::waitForThreads(uint32_t ms) {
    bool ok = true;
    for (Ivra::Utility::Ivra_Thread* t : {&m_signInLoopThread, &m_preferencesThread, &m_checkThread})
        if (t->IsRunning() && t->WaitForFinish(ms) != 0) ok = false;
    return ok;
}

void Ivra_RDPUser::storeSetting(const char* key, const std::string& value) {
    if (IvraSettingsStore* s = m_settings)
        s->setValue(IvraSettingsStore::MainStore, QString::fromLatin1(key), QString::fromStdString(value));
}

std::string Ivra_RDPUser::readSetting(const char* key) {
    IvraSettingsStore* s = m_settings;
    if (!s) return std::string();
    return s->value(IvraSettingsStore::MainStore, QString::fromLatin1(key), QString()).toString().toStdString();
}

void Ivra_RDPUser::startSignIn() {
    log_m(kTag, "SignInToServer:  Starting.");
    const std::string email = readSetting("IvraEmailForRDP");
    const std::string stored = readSetting("IvraPasswordForRDP");
    std::string password;
    if (!stored.empty() && !UnprotectString(stored, password)) log_m(kTag, "WARNING:  Password decode failed!");
    if (!email.empty() && !stored.empty() && !password.empty()) {
        log_m_format(kTag, "SignInToServer:  Calling SignInToServer for user [%s]", email.c_str());
        SignInToServer(email, password);
        log_m(kTag, "SignInToServer:  Back from SignInToServer.");
    }
    log_m(kTag, "SignInToServer:  Done.");
}

void Ivra_RDPUser::SignInToServer(const std::string& email, const std::string& password) {
    log_m(kTag, "SignInToServer Entry");
    if (email.empty() || password.empty() || !m_web) {
        log_m(kTag, "  SignInToServer - email or password is empty");
        log_m(kTag, "SignInToServer Exit");
        return;
    }
    char name[256] = {0};
    if (gethostname(name, sizeof(name) - 1) != 0) {
        log_m(kTag, "WARNING:  Failed getting local computer name!");
        name[0] = 0;
    }
    std::string computer(name);
    if (computer.size() > 15) computer.resize(15);
    log_m_format(kTag, "  SignInToServer - Computer name '%s'", computer.c_str());
    m_web->SetUserCredentials(Wide(email), Wide(password));
    m_web->SetThisDeviceName(Wide(computer));
    log_m_format(kTag, "  SignInToServer - Attempting to sign in user [%s]", email.c_str());
    const IvraWebResult result = m_web->SignIn();
    if (result == IWR_OK) {
        log_m(kTag, "  SignInToServer - Signed in OK.");
        const std::string token = m_web->GetAuthToken();
        const std::string publicToken = m_web->GetPublicToken();
        if (m_web->IsEmailVerified()) {
            log_m(kTag, "endSignInLoop:  Setting signInLoopRun = false");
            m_signInLoopRun.store(false);
            if (m_controller) m_controller->sendLoggedIn();
            setLoggedIn(token, publicToken, true);
        } else if (m_controller) {
            m_controller->sendWaitingForVerification();
        }
    } else if (result == IWR_BAD_LOGIN || result == IWR_LOCKED_LOGIN) {
        log_m(kTag, result == IWR_BAD_LOGIN ? "  SignInToServer got bad login error."
                                            : "  SignInToServer got account locked error.");
        m_signInLoopRun.store(false);
        // A locked account is a failed sign-in for the user too.
        if (m_controller) m_controller->sendLoginFailed();
        resetCredentials();
    } else {
        log_m(kTag, "  SignInToServer got net error.");
        if (m_controller) m_controller->sendInternetFailed();
    }
    log_m(kTag, "SignInToServer Exit");
}

void Ivra_RDPUser::beginBrowserSignIn() {
    std::lock_guard<std::mutex> lock(m_lock);
    m_browserSignInSince = GetMonotonicTimeMs();
}

bool Ivra_RDPUser::isBrowserSignInPending() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_browserSignInSince >= 0 && GetMonotonicTimeMs() - m_browserSignInSince <= m_timing.browserSignInValidMs;
}

Ivra_RDPUser::SignInAnswer Ivra_RDPUser::ReadSignInAnswer(const std::string& answerUrl) {
    const QUrlQuery query(QUrl(QString::fromStdString(answerUrl)));
    auto item = [&](const char* name) {
        return query.queryItemValue(QString::fromLatin1(name), QUrl::FullyDecoded).toStdString();
    };
    SignInAnswer a;
    a.email = item("email");
    a.token = item("token");
    a.publicToken = item("pubtoken");
    a.hash = item("skey");
    a.verified = item("emailVerified") == "true";
    return a;
}

bool Ivra_RDPUser::handleSignInAuthResponse(const std::string& answerUrl) {
    {
        std::lock_guard<std::mutex> lock(m_lock);
        const bool pending = m_browserSignInSince >= 0 &&
                             GetMonotonicTimeMs() - m_browserSignInSince <= m_timing.browserSignInValidMs;
        m_browserSignInSince = -1;  // one answer per started sign-in
        if (!pending) {
            log_m(kTag, "Ignoring a sign-in answer: no browser sign-in of this program is pending.");
            return false;
        }
    }
    if (!m_web) return false;
    const SignInAnswer answer = ReadSignInAnswer(answerUrl);
    const std::string &email = answer.email, &token = answer.token, &publicToken = answer.publicToken,
                      &hash = answer.hash;
    const bool verified = answer.verified;
    if (email.empty() || token.empty()) {
        log_m(kTag, "Ignoring a sign-in answer without e-mail or token.");
        return false;
    }
    storeSetting("IvraEmailForRDP", email);
    storeSetting("IvraPasswordHashHexString", hash.empty() ? std::string() : ProtectString(hash));
    m_web->SetUserCredentials(Wide(email), std::wstring());
    m_web->SetAuthToken(token);
    setLoggedIn(token, publicToken, verified);
    if (m_controller) m_controller->setEmailVerified(verified);
    if (verified) {
        m_checkThread.CreateThread([this] { checkAuthToken(); });
        if (m_checkThread.WaitForFinish(m_timing.tokenCheckWaitMs) != 0)
            log_m(kTag, "The auth-token check did not end in time; going on.");
        bool refused;
        {
            std::lock_guard<std::mutex> lock(m_lock);
            refused = m_authToken.empty();  // the check reset the credentials: the service refused the token
        }
        if (refused) {
            log_m(kTag, "The account service refused the token of the sign-in answer.");
            m_signedIn.store(false);
            if (m_controller) m_controller->sendLoginFailed();
            return true;
        }
        if (m_controller) m_controller->sendLoggedIn();
    } else if (m_controller) {
        m_controller->sendWaitingForVerification();
    }
    startSignInLoop(email, std::string());
    return true;
}

void Ivra_RDPUser::checkAuthToken() {
    log_m(kTag, "checkAuthToken");
    if (!m_web) return;
    const std::string stored = readSetting("IvraRDPAuthToken");
    if (stored.empty()) {
        log_m(kTag, "checkAuthToken:  No prior auth token from .ini file.  Calling silentSignInSignal.");
        startSignIn();
        return;
    }
    std::string token;
    if (UnprotectString(stored, token)) {
        std::lock_guard<std::mutex> lock(m_lock);
        m_authToken = token;
    }
    {
        std::string current;
        {
            std::lock_guard<std::mutex> lock(m_lock);
            current = m_authToken;
        }
        if (!current.empty() && current != m_web->GetAuthToken()) {
            log_m(kTag, "  Saved authToken appears to be different than current.");
            m_web->SetAuthToken(current);
        }
    }
    const IvraWebResult result = m_web->CheckAuthToken();
    if (result == IWR_OK) {
        const bool verified = m_web->IsEmailVerified();
        const std::string authToken = m_web->GetAuthToken(), publicToken = m_web->GetPublicToken();
        if (m_controller) m_controller->setEmailVerified(verified);
        if (verified) {
            log_m(kTag, "endSignInLoop:  Setting signInLoopRun = false");
            m_signInLoopRun.store(false);
            m_wake.notify_all();
            // Also when signed in while the address still waited for verification: the interface
            // shows the waiting state until told.
            if ((!m_signedIn.load() || !m_emailVerified.load()) && m_controller) m_controller->sendLoggedIn();
            setLoggedIn(authToken, publicToken, true);
        } else if (m_controller) {
            m_controller->sendWaitingForVerification();
        }
    } else if (result == IWR_BAD_LOGIN || result == IWR_LOCKED_LOGIN) {
        log_m(kTag, "Authentication check returned bad login.  Resetting credentials...");
        resetCredentials();
    } else if (result == IWR_OTHER_ERROR) {
        log_m(kTag, "Authentication check failed, attempting to sign in again...");
        if (m_controller) m_controller->silentSignInSignal();
    } else {
        log_m(kTag, "Network error checking auth token!");
    }
}

void Ivra_RDPUser::startSignInLoop(const std::string& email, const std::string& password) {
    log_m(kTag, "startSignInLoop");
    m_signInLoopRun.store(true);
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_loopEmail = email;
        m_loopPassword = password;
    }
    if (m_destroying.load()) return;
    m_signInLoopThread.CreateThread([this] { loopForSignIn(); });
}

void Ivra_RDPUser::loopForSignIn() {
    log_m(kTag, "loopForSignIn");
    const int64_t start = GetMonotonicTimeMs();
    int64_t pause = m_timing.loopFirstPauseMs;
    while (m_signInLoopRun.load() && !m_destroying.load()) {
        if (GetMonotonicTimeMs() - start >= m_timing.loopGiveUpMs) {
            if (m_controller) m_controller->sendLoggedOut();
            break;
        }
        std::string email, password;
        {
            std::lock_guard<std::mutex> lock(m_lock);
            email = m_loopEmail;
            password = m_loopPassword;
        }
        if (!email.empty() && !password.empty())
            SignInToServer(email, password);
        else
            checkAuthToken();
        std::unique_lock<std::mutex> lock(m_lock);
        m_wake.wait_for(lock, std::chrono::milliseconds(pause),
                        [this] { return !m_signInLoopRun.load() || m_destroying.load(); });
        pause += m_timing.loopPauseStepMs;
    }
    // Cleared also after the give-up, so later checks do not take the loop as running.
    m_signInLoopRun.store(false);
    std::lock_guard<std::mutex> lock(m_lock);
    m_loopEmail.clear();
    m_loopPassword.clear();
}

void Ivra_RDPUser::endSignInLoop() {
    log_m(kTag, "endSignInLoop:  Setting signInLoopRun = false");
    m_signInLoopRun.store(false);
    std::lock_guard<std::mutex> lock(m_lock);
    m_wake.notify_all();
}

void Ivra_RDPUser::setLoggedIn(const std::string& authToken, const std::string& publicToken, bool verified) {
    log_m(kTag, "setLoggedIn");
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_authToken = authToken;
        m_publicToken = publicToken;
    }
    m_emailVerified.store(verified);
    m_signedIn.store(true);
    storeSetting("IvraRDPAuthToken", authToken.empty() ? std::string() : ProtectString(authToken));
    if (!m_destroying.load()) m_preferencesThread.CreateThread([this] { getRDPPreferences(); });
}

void Ivra_RDPUser::resetCredentials() {
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_authToken.clear();
        m_loopPassword.clear();
    }
    storeSetting("IvraPasswordForRDP", std::string());
    storeSetting("IvraRDPAuthToken", std::string());
    storeSetting("IvraPasswordHashHexString", std::string());
    if (m_web) m_web->SetUserCredentials(std::wstring(), std::wstring());
}

void Ivra_RDPUser::signOutRDP() {
    log_m(kTag, "signOutRDP");
    m_signedIn.store(false);
    endSignInLoop();
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_browserSignInSince = -1;
    }
    if (m_web) m_web->SignOut();
}

void Ivra_RDPUser::getRDPPreferences() {
    log_m(kTag, "getRDPPreferences");
    if (!m_web) return;
    bool values[3] = {true, false, false};
    const IvraWebResult result = m_web->GetPreferences(values);
    if (result == IWR_OK) {
        log_m(kTag, "Got preferences OK.");
        for (int i = 0; i < 3; ++i) m_preferences[i].store(values[i]);
        m_preferencesValid.store(true);
        if (m_controller) m_controller->emitRDPPreferencesReady();
    } else if (result == IWR_BAD_LOGIN || result == IWR_LOCKED_LOGIN) {
        log_m(kTag, "Bad login getting preferences.");
        resetCredentials();
        m_preferencesValid.store(false);
    } else {
        m_preferencesValid.store(false);
        log_m(kTag, "Net error getting preferences.");
    }
}

void Ivra_RDPUser::setMultipleConnectionsEnabled() {
    const bool disabled = m_web ? m_web->GetBoolFeatureFlagById(IFF_MULTIPLE_HOST_CONNECTIONS_DISABLED, true) : true;
    m_multipleHostConnectionsDisabled.store(disabled);
    log_m(kTag, "Hardcoding multiple connections to be enabled");
}

void Ivra_RDPUser::CreateRDPAccount(const std::string& email, const std::string& password) {
    log_m(kTag, "CreateRDPAccount");
    if (!m_web) return;
    const IvraWebResult result = m_web->CreateAccount(email, password, "windows");
    if (result == IWR_OK) {
        if (m_controller) m_controller->sendWaitingForVerification();
        startSignInLoop(email, password);
    } else if (result == IWR_BAD_LOGIN || result == IWR_LOCKED_LOGIN) {
        resetCredentials();
    } else if (result == IWR_NET_ERROR && m_controller) {
        m_controller->sendInternetFailed();
    }
}
