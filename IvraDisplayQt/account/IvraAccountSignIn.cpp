#include "IvraDisplayQt/account/IvraAccountSignIn.h"

#include "IvraDisplayQt/account/IvraAccountSession.h"
#include "IvraDisplayQt/services/IvraUpdates.h"
#include "Subsystems/utility/IvraSettingsStore.h"
#include "Subsystems/utility/Ivra_Log.h"
#include "Subsystems/utility/Ivra_Network.h"
#include "Subsystems/utility/Ivra_ProtectedData.h"
#include "Subsystems/utility/Ivra_Time.h"
#include "Subsystems/utility/Ivra_Version.h"
#include "Subsystems/web/IvraWebManager.h"

#include <QList>
#include <QMetaObject>
#include <QUrl>
#include <QUrlQuery>

#include <chrono>
#include <fstream>
#include <map>
#include <sys/random.h>
#include <unistd.h>

namespace {
const wchar_t* const kTag = L"IvraAccountSignIn";

QString Setting(IvraSettingsStore& s, const char* key, const QVariant& def = QString()) {
    return s.value(IvraSettingsStore::MainStore, QString::fromLatin1(key), def).toString();
}
void Store(IvraSettingsStore& s, const char* key, const QVariant& value) {
    s.setValue(IvraSettingsStore::MainStore, QString::fromLatin1(key), value);
}

// A fresh state value: 128 random bits as 32 hexadecimal digits (empty when the system has no randomness).
std::string NewState() {
    unsigned char bytes[16];
    size_t got = 0;
    while (got < sizeof(bytes)) {
        const ssize_t n = getrandom(bytes + got, sizeof(bytes) - got, 0);
        if (n <= 0) return std::string();
        got += size_t(n);
    }
    static const char* const kHex = "0123456789abcdef";
    std::string s;
    for (unsigned char b : bytes) {
        s += kHex[b >> 4];
        s += kHex[b & 15];
    }
    return s;
}

bool SameText(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

bool AllOf(const QString& s, int minLength, int maxLength, bool (*ok)(QChar)) {
    if (s.size() < minLength || s.size() > maxLength) return false;
    for (QChar c : s)
        if (!ok(c)) return false;
    return true;
}
bool IsHex(QChar c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool IsTokenChar(QChar c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '~' || c == '+' || c == '/' || c == '=' || c == '-';
}
bool IsLocalPartChar(QChar c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           QStringLiteral(".!#$%&'*+/=?^_`{|}~-").contains(c);
}
bool IsDomainChar(QChar c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
}
bool IsEmail(const QString& e) {
    const int at = e.indexOf('@');
    if (e.size() > 254 || at <= 0 || at != e.lastIndexOf('@')) return false;
    const QString local = e.left(at), domain = e.mid(at + 1);
    return AllOf(local, 1, 64, IsLocalPartChar) && AllOf(domain, 1, 253, IsDomainChar) && !domain.startsWith('.') &&
           !domain.endsWith('.') && !domain.contains(QLatin1String(".."));
}

void ReadOsRelease(const std::string& path, QString& name, int& major) {
    std::ifstream f(path);
    std::string line;
    QString pretty, version;
    auto value = [](const std::string& l, size_t from) {
        std::string v = l.substr(from);
        if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) v = v.substr(1, v.size() - 2);
        return QString::fromStdString(v);
    };
    while (std::getline(f, line)) {
        if (line.rfind("NAME=", 0) == 0) name = value(line, 5);
        else if (line.rfind("VERSION_ID=", 0) == 0) version = value(line, 11);
        else if (line.rfind("PRETTY_NAME=", 0) == 0) pretty = value(line, 12);
    }
    auto firstNumber = [](const QString& s) {
        int i = 0;
        while (i < s.size() && !s[i].isDigit()) ++i;
        int n = 0;
        for (; i < s.size() && s[i].isDigit() && n < 100000; ++i) n = n * 10 + s[i].digitValue();
        return n;
    };
    major = firstNumber(version);
    if (major == 0) major = firstNumber(pretty);
    if (name.isEmpty()) name = QStringLiteral("Linux");
}
}  // namespace

IvraAccountSignIn::IvraAccountSignIn(IvraWebManager& web, IvraSettingsStore& settings, UiSignals& ui,
                                     IvraLinkOpener& opener, IvraAccountSession* session, QObject* parent)
    : QObject(parent), m_web(web), m_settings(settings), m_ui(ui), m_opener(opener), m_session(session) {
    m_onlineTimer.setInterval(kOnlineCheckIntervalMs);
    connect(&m_onlineTimer, &QTimer::timeout, this, &IvraAccountSignIn::checkOnlineStatus);
    connect(&m_ui, &UiSignals::signIn, this, &IvraAccountSignIn::signInButtonClicked);
    connect(&m_ui, &UiSignals::signUp, this, &IvraAccountSignIn::signUpButtonClicked);
    connect(&m_ui, &UiSignals::signOut, this, &IvraAccountSignIn::handleSignOut);
    connect(&m_ui, &UiSignals::manageAccount, this, &IvraAccountSignIn::handleManageAccount);
    connect(&m_ui, &UiSignals::setSignInServer, this, &IvraAccountSignIn::setSignInServer);
    m_worker = std::thread([this] { workerLoop(); });
}

IvraAccountSignIn::~IvraAccountSignIn() {
    stopWorker();
    if (m_configThread.joinable()) m_configThread.join();
}

void IvraAccountSignIn::stopWorker() {
    {
        std::lock_guard<std::mutex> lock(m_workLock);
        m_stopWorker = true;
    }
    m_workWake.notify_all();
    std::lock_guard<std::mutex> lock(m_stopLock);
    if (m_worker.joinable()) m_worker.join();
}

// The worker ---------------------------------------------------------------------------------------------

void IvraAccountSignIn::runOnWorker(std::function<void()> task) {
    {
        std::lock_guard<std::mutex> lock(m_workLock);
        m_work.push_back(std::move(task));
    }
    m_workWake.notify_all();
}

void IvraAccountSignIn::workerLoop() {
    std::unique_lock<std::mutex> lock(m_workLock);
    for (;;) {
        m_workWake.wait(lock, [this] { return m_stopWorker || !m_work.empty(); });
        // What was asked before the shut-down still runs (a sign-out must reach the service).
        if (m_work.empty()) return;
        std::function<void()> task = std::move(m_work.front());
        m_work.pop_front();
        m_workBusy = true;
        lock.unlock();
        task();
        lock.lock();
        m_workBusy = false;
        m_workWake.notify_all();
    }
}

bool IvraAccountSignIn::waitForWorker(int ms) {
    std::unique_lock<std::mutex> lock(m_workLock);
    return m_workWake.wait_for(lock, std::chrono::milliseconds(ms), [this] { return m_work.empty() && !m_workBusy; });
}

// Device query and pages -------------------------------------------------------------------------------

QString IvraAccountSignIn::LocalComputerName() {
    char name[256] = {0};
    if (gethostname(name, sizeof(name) - 1) != 0) {
        log_m(kTag, "WARNING:  Failed getting local computer name!");
        return QString();
    }
    return QString::fromUtf8(name).left(15);
}

int IvraAccountSignIn::OsMajorVersion(const std::string& osReleasePath) {
    QString name;
    int major = 0;
    ReadOsRelease(osReleasePath, name, major);
    return major;
}

QString IvraAccountSignIn::BuildDeviceQuery(const QString& version, const QString& hostName, int osMajorVersion,
                                            const QString& machineId) {
    const std::pair<const char*, QString> items[] = {
        {"product", QStringLiteral("ivra")}, {"vendor", QStringLiteral("ivra")},
        {"platform", QStringLiteral("Linux")}, {"version", version},
        {"device_name", hostName},          {"device_type", QStringLiteral("Linux")},
        {"device_os", QString::number(osMajorVersion)}, {"device_uuid", machineId},
    };
    QString q = QStringLiteral("?");
    for (const auto& item : items) {
        if (q.size() > 1) q += '&';
        q += QLatin1String(item.first) + '=' + QString::fromLatin1(QUrl::toPercentEncoding(item.second));
    }
    return q;
}

QString IvraAccountSignIn::buildDeviceQuery() const {
    return BuildDeviceQuery(QString::fromStdString(GetVersionStringA()), LocalComputerName(), OsMajorVersion(),
                            Setting(m_settings, "IvraMachineID"));
}

void IvraAccountSignIn::openAccountPage(const QString& url) {
    // The state value stays out of this log line.
    QString shown = url;
    const int state = shown.indexOf(QLatin1String("&state="));
    if (state >= 0) shown = shown.left(state) + QStringLiteral("&state=(not shown)");
    log_m_format(kTag, "Opening URL in browser: %s", shown.toStdString().c_str());
    if (!m_opener.OpenURL(url.toStdWString())) {
        log_m(kTag, "Failed to open Sign In/Out/Up URL!");
        emit m_ui.toUI_accountPageNotOpened(url);  // the window shows the address to be copied
    }
}

void IvraAccountSignIn::openBrowserSignIn(const QString& page) {
    const std::string state = NewState();
    if (state.empty()) {
        log_m(kTag, "Failed to open Sign In/Out/Up URL!  No random state value.");
        return;
    }
    {
        std::lock_guard<std::mutex> lock(m_pendingLock);
        m_pendingState = state;
        m_pendingSinceMs = GetMonotonicTimeMs();
    }
    if (m_session) m_session->beginBrowserSignIn();
    openAccountPage(page + buildDeviceQuery() + QStringLiteral("&state=") + QString::fromStdString(state));
}

void IvraAccountSignIn::signInButtonClicked() { openBrowserSignIn(QString::fromStdString(m_web.GetSignInURL())); }

void IvraAccountSignIn::signUpButtonClicked() { openBrowserSignIn(QString::fromStdString(m_web.GetSignUpURL())); }

void IvraAccountSignIn::handleManageAccount() {
    log_m(kTag, "IvraDisplayQt::manageAccount");
    if (!m_opener.OpenURL(m_web.GetAccountURL())) log_m(kTag, "Failed to open manage account URL!");
}

bool IvraAccountSignIn::isBrowserSignInPending() const {
    std::lock_guard<std::mutex> lock(m_pendingLock);
    return !m_pendingState.empty() && GetMonotonicTimeMs() - m_pendingSinceMs <= kBrowserSignInValidMs;
}

// The browser's answer -----------------------------------------------------------------------------------

QString IvraAccountSignIn::LoggedPlace(const QString& answer) {
    const QUrl url(answer, QUrl::StrictMode);
    return url.isValid() ? url.adjusted(QUrl::RemoveQuery | QUrl::RemoveFragment | QUrl::RemoveUserInfo)
                               .toString(QUrl::FullyEncoded)
                               .left(64)
                         : QStringLiteral("(not a URL)");
}

bool IvraAccountSignIn::CheckBrowserAnswer(const QString& answer, const std::string& pendingState,
                                           BrowserAnswer& taken, const char*& why) {
    auto refuse = [&](const char* what) {
        why = what;
        return false;
    };
    if (answer.size() > 16384) return refuse("too long");
    const QUrl url(answer, QUrl::StrictMode);
    if (!url.isValid() || url.scheme() != QLatin1String("ivra") || url.host() != QLatin1String("auth") ||
        url.path() != QLatin1String("/success") || url.hasFragment() || !url.userInfo().isEmpty() || url.port() != -1)
        return refuse("not a sign-in answer");
    if (pendingState.empty()) return refuse("no sign-in of this program is pending");

    std::map<QString, QString> fields;
    for (const auto& item : QUrlQuery(url).queryItems(QUrl::FullyDecoded)) {
        static const QStringList kKnown = {"email", "token", "pubtoken", "emailVerified", "skey", "state"};
        if (!kKnown.contains(item.first)) return refuse("an unknown field");
        if (!fields.emplace(item.first, item.second).second) return refuse("a repeated field");
    }
    if (fields.size() != 6) return refuse("a missing field");
    const QString state = fields["state"];
    if (!AllOf(state, 32, 128, IsHex) || !SameText(state.toStdString(), pendingState))
        return refuse("the state value is not the one this program sent");
    if (!IsEmail(fields["email"])) return refuse("the e-mail address is not well formed");
    if (!AllOf(fields["token"], 8, 4096, IsTokenChar)) return refuse("the token is not well formed");
    if (!AllOf(fields["pubtoken"], 1, 4096, IsTokenChar)) return refuse("the public token is not well formed");
    // The password hash, as the service writes it (hexadecimal or Base64).
    if (!AllOf(fields["skey"], 16, 1024, IsTokenChar)) return refuse("the key is not well formed");
    const QString verified = fields["emailVerified"];
    if (verified != QLatin1String("true") && verified != QLatin1String("false"))
        return refuse("the verification field is not well formed");
    taken.email = fields["email"];
    taken.token = fields["token"];
    taken.publicToken = fields["pubtoken"];
    taken.key = fields["skey"];
    taken.emailVerified = verified == QLatin1String("true");
    return true;
}

QString IvraAccountSignIn::ForwardedAnswer(const BrowserAnswer& fields) {
    QUrlQuery checked;
    const std::pair<const char*, QString> items[] = {{"email", fields.email},
                                                     {"token", fields.token},
                                                     {"pubtoken", fields.publicToken},
                                                     {"emailVerified", fields.emailVerified ? "true" : "false"},
                                                     {"skey", fields.key}};
    for (const auto& [key, value] : items)
        checked.addQueryItem(QString::fromLatin1(key), QString::fromLatin1(QUrl::toPercentEncoding(value)));
    return QStringLiteral("ivra://auth/success?") + checked.toString(QUrl::FullyEncoded);
}

void IvraAccountSignIn::handleBrowserAnswer(const QString& launchText) {
    emit m_ui.toUI_raiseToFront();
    const QString answer = launchText.trimmed();
    std::string pending;
    {
        std::lock_guard<std::mutex> lock(m_pendingLock);
        if (!m_pendingState.empty() && GetMonotonicTimeMs() - m_pendingSinceMs <= kBrowserSignInValidMs)
            pending = m_pendingState;
    }
    BrowserAnswer fields;
    const char* why = "";
    if (!CheckBrowserAnswer(answer, pending, fields, why)) {
        log_m_format(kTag, "Ignoring a browser sign-in answer %s: %s", LoggedPlace(answer).toStdString().c_str(), why);
        return;
    }

    // Taken: the state is spent, whatever the account service says of the token.
    {
        std::lock_guard<std::mutex> lock(m_pendingLock);
        m_pendingState.clear();
        m_pendingSinceMs = -1;
    }
    log_m(kTag, "Accepted the browser sign-in answer; handing it to the session manager.");
    if (!m_session) {
        log_m(kTag, "IvraDisplayQt::handleSignInAuthResponse:  no session manager; the answer goes no further.");
        return;
    }
    const QString forwarded = ForwardedAnswer(fields);
    IvraAccountSession* session = m_session;
    runOnWorker([session, forwarded] {
        if (!session->handleSignInAuthResponse(forwarded)) log_m(kTag, "The session manager refused the sign-in answer.");
    });
}

// Engine events ------------------------------------------------------------------------------------------

void IvraAccountSignIn::onLoggedIn() { QMetaObject::invokeMethod(this, "setForLoggedIn", Qt::QueuedConnection); }
void IvraAccountSignIn::onLoginFailed() { QMetaObject::invokeMethod(this, "setForLoginFail", Qt::QueuedConnection); }
void IvraAccountSignIn::onInternetFailed() {
    QMetaObject::invokeMethod(this, "setForInternetFail", Qt::QueuedConnection);
}
void IvraAccountSignIn::onWaitingForVerification() {
    QMetaObject::invokeMethod(this, "startWaitingForVerification", Qt::QueuedConnection);
}
void IvraAccountSignIn::onLoggedOut() { QMetaObject::invokeMethod(this, "setForLoggedOut", Qt::QueuedConnection); }
void IvraAccountSignIn::onEmailVerified(bool verified) {
    QMetaObject::invokeMethod(this, "setEmailVerified", Qt::QueuedConnection, Q_ARG(bool, verified));
}
void IvraAccountSignIn::onSilentSignIn() { QMetaObject::invokeMethod(this, "loginSilent", Qt::QueuedConnection); }
void IvraAccountSignIn::onPreferencesReady() {
    QMetaObject::invokeMethod(this, "showRDPPreferences", Qt::QueuedConnection);
}

void IvraAccountSignIn::showRDPPreferences() {
    log_m(kTag, "IvraDisplayQt::showRDPPreferences");
    bool values[3] = {true, false, false};
    if (!m_session || !m_session->accountPreferences(values)) return;
    // The interface's ids 5, 6 and 7: mail on a device's authorisation, on authentication, on acceptance.
    emit m_ui.toUI_changeSettingsCheckbox(UiSignals::SettingsNames(5), values[IUP_MAIL_ON_AUTH_DEVICE]);
    emit m_ui.toUI_changeSettingsCheckbox(UiSignals::SettingsNames(6), values[IUP_EMAIL_ON_AUTHENTICATED]);
    emit m_ui.toUI_changeSettingsCheckbox(UiSignals::SettingsNames(7), values[IUP_EMAIL_ON_ACCEPTANCE]);
}

void IvraAccountSignIn::start() {
    if (!m_session) {
        log_m(kTag, "No session manager: no sign-in from the stored credentials.");
        return;
    }
    IvraAccountSession* session = m_session;
    runOnWorker([session] { session->checkStoredSignIn(); });
}

void IvraAccountSignIn::loginSilent() {
    log_m(kTag, "IvraDisplay::loginSilent");
    const QString email = Setting(m_settings, "IvraEmailForRDP"), password = Setting(m_settings, "IvraPasswordForRDP");
    if (email.isEmpty() || password.isEmpty()) return;
    if (!m_session) {
        log_m(kTag, "IvraDisplay::loginSilent:  Skipping sign-in because IvraRDP object not yet instantiated!");
        return;
    }
    log_m(kTag, "IvraDisplay::loginSilent:  Starting sign-in.");
    IvraAccountSession* session = m_session;
    runOnWorker([session] { session->startSignIn(); });
}

void IvraAccountSignIn::setForLoginFail() {
    log_m(kTag, "IvraDisplayQt::setForLoginFail");
    m_signedIn = false;
}

void IvraAccountSignIn::setForInternetFail() { log_m(kTag, "IvraDisplayQt::setForInternetFail"); }

void IvraAccountSignIn::startWaitingForVerification() {
    log_m(kTag, "IvraDisplayQt::startWaitingForVerification");
    m_waitingForVerification = true;
    emit m_ui.toUI_waitForEmailVerification();
}

void IvraAccountSignIn::setEmailVerified(bool verified) {
    m_emailVerified = verified;
    if (verified && m_waitingForVerification) {
        // The wait is over: the next verified check is an ordinary one.
        m_waitingForVerification = false;
        setForLoggedIn();
        if (m_uiStarted) emit m_ui.toUI_userSignedIn();
    }
}

void IvraAccountSignIn::setForLoggedOut() {
    log_m(kTag, "IvraDisplayQt::setForLoggedOut");
    m_onlineTimer.stop();
    m_signedIn = false;
    emit m_ui.toUI_userSignedOut();
    emit signedOut();
}

void IvraAccountSignIn::setForLoggedIn() {
    log_m(kTag, "IvraDisplayQt::setForLoggedIn");
    emit m_ui.toUI_userSignedIn();
    m_onlineTimer.start(kOnlineCheckIntervalMs);
    if (m_web.GetFeatureFlags().empty()) {
        // A sign-in with the password brings no client configuration: fetch it, so this sign-in's flags are
        // the service's and not the defaults.
        IvraWebManager* web = &m_web;
        runOnWorker([this, web] {
            IvraV2Configuration config;
            if (web->GetV2Configuration(config) == IWR_OK)
                web->ApplyV2Configuration(config);
            else
                log_m(kTag, "The client configuration could not be fetched; the flags keep their defaults.");
            QMetaObject::invokeMethod(this, "finishSignIn", Qt::QueuedConnection);
        });
        return;
    }
    finishSignIn();
}

void IvraAccountSignIn::finishSignIn() {
    applyFeatureFlags();
    log_detailed_m(kTag, "updateProfilePageControls");
    emit m_ui.toUI_updateAccountEmail(Setting(m_settings, "IvraEmailForRDP"));
    if (m_session) m_session->setMultipleConnectionsEnabled();
    m_signedIn = true;
    emit signedIn();
}

void IvraAccountSignIn::applyFeatureFlags() {
    IvraAccountFeatures f;
    f.wirelessFollowsSharing = m_web.GetBoolFeatureFlag(L"pc-disable-ivra-morva", false);
    f.backupWirelessOff = m_web.GetBoolFeatureFlag(L"pc-disabled-ivra-morva-backup-wifi", true);
    if (f.wirelessFollowsSharing) Store(m_settings, "IvraWifiEnable", true);
    if (m_uiStarted) {
        emit m_ui.toUI_enableMorvaFromFeatureFlag(!f.wirelessFollowsSharing);
        emit m_ui.toUI_enableIvraMorvaBackup(!f.backupWirelessOff);
    }
    f.wirelessLagQualityCheck = m_web.GetBoolFeatureFlag(L"pc-morva-lag-quality-check-enabled", true);
    f.kmsEnabled = m_web.GetBoolFeatureFlag(L"pc-enable-kms", false);
    emit m_ui.toUI_enableKMSFeature(f.kmsEnabled);
    f.iosAsSender = m_web.GetBoolFeatureFlag(L"pc-ios-as-a-sender-v2", false);
    f.scaleMacOSCursor = m_web.GetBoolFeatureFlagById(IFF_SCALE_MACOS_CURSOR_ON_MIRROR, true);
    emit m_ui.toUI_scaleMacOSCursorOnMirror(f.scaleMacOSCursor);
    f.networkBannerOff = m_web.GetBoolFeatureFlag(L"pc-network-alert-banner-disabled", false);

    // Clipboard: the remote flag and the machine policy.
    const bool clipboardFlag = m_web.GetBoolFeatureFlagById(IFF_ENABLE_CLIPBOARD_SYNC, false);
    const bool clipboardPolicy = m_settings.m_disableClipboardSync;
    if (clipboardFlag && !clipboardPolicy) {
        f.clipboardSettingsHidden = false;
        log_m(kTag, "The clipboard sync feature is enabled in the registry and feature flag.");
    } else {
        f.clipboardSettingsHidden = true;
        log_m_format(kTag, "The clipboard sync feature is disabled. Feature Flag: %d, Registry: %d.", clipboardFlag ? 0 : 1,
                     clipboardPolicy ? 1 : 0);
        Store(m_settings, "IvraAllowClipboardSync", false);
    }
    if (m_uiStarted)
        emit m_ui.toUI_hideClipboardSettings(f.clipboardSettingsHidden);
    else
        log_m(kTag, "UI not initialized, not updating File Transfer");

    f.mirrorMatchingSenderDisabled = m_web.GetBoolFeatureFlagById(IFF_DISABLED_MIRROR_MATCHING_SENDER, true);
    f.fitScreenEnabled = m_web.GetBoolFeatureFlagById(IFF_ENABLE_PC_TO_PC_FIT_SCREEN, false);
    Store(m_settings, "IvraFitScreenFeatureEnabled", f.fitScreenEnabled);
    if (!f.fitScreenEnabled) Store(m_settings, "IvraFitScreen", false);
    // The connect-with-code page (reaching another account's PC with a Device ID and access code, and
    // letting others reach this one) is offered to signed-in users unless the service hides it.
    f.remoteDevicesHidden = m_web.GetBoolFeatureFlagById(IFF_HIDE_REMOTE_DEVICES, false);
    emit m_ui.toUI_setConnectWithCodeUIEnabled(!f.remoteDevicesHidden);
    f.privacyModeFlag = m_web.GetBoolFeatureFlagById(IFF_PRIVACY_MODE_ENABLED, false);
    const int privacySetting = m_settings.value(IvraSettingsStore::MainStore, "EnablePrivacyMode", 0).toInt();
    emit m_ui.toUI_setPrivacyMode(f.privacyModeFlag, privacySetting != 0);
    log_m(kTag, f.privacyModeFlag ? "Privacy Mode enabled through feature flag" : "Privacy Mode disabled through feature flag");
    m_features = f;
}

// Sign-out -----------------------------------------------------------------------------------------------

void IvraAccountSignIn::handleSignOut() {
    log_m(kTag, "IvraDisplayQt::handleSignOut");
    clearAccountAndSignOut();
}

void IvraAccountSignIn::clearAccountAndSignOut() {
    {
        std::lock_guard<std::mutex> lock(m_pendingLock);
        m_pendingState.clear();
        m_pendingSinceMs = -1;
    }
    if (m_session) {
        IvraAccountSession* session = m_session;
        runOnWorker([session] { session->signOut(); });
    }
    for (const char* key : {"IvraEmailForRDP", "IvraPasswordForRDP", "IvraPasswordHashHexString", "IvraRDPAuthToken"})
        Store(m_settings, key, QString());
    m_waitingForVerification = false;
    m_emailVerified = false;
    setForLoggedOut();
    openAccountPage(QString::fromStdString(m_web.GetSignOutURL()) + buildDeviceQuery());
}

// Online check -------------------------------------------------------------------------------------------

void IvraAccountSignIn::checkOnlineStatus() {
    if (m_features.networkBannerOff || !m_signedIn) return;
    if (m_session && m_session->isAnySessionActive()) return;
    const bool reachable = m_web.IsDeviceWebSocketConnected() || (m_session && m_session->isConnected());
    emit m_ui.toUI_offlineStatusUpdated(!IsInternetConnected());
    if (!reachable)
        emit m_ui.toUI_networkIssueDetected(true);
    else if (!m_lastReachable)
        emit m_ui.toUI_networkIssueDetected(false);
    m_lastReachable = reachable;
}

// Service environment ------------------------------------------------------------------------------------

void IvraAccountSignIn::setSignInServer(UiSignals::ServerType serverType) {
    const int type = int(serverType);
    if (type >= UiSignals::ServerTypeProduction && type <= UiSignals::ServerTypeLocal) m_web.SetServerEnvironment(type);
    Store(m_settings, "ServicesServer", m_web.GetServerEnvironment());
    // Started at most once at a time: a refresh still running covers this change too.
    if (!m_configThread.joinable() || m_configDone.load()) {
        if (m_configThread.joinable()) m_configThread.join();
        m_configDone.store(false);
        m_configThread = std::thread([this] {
            emit m_ui.toUI_setLoginButtonsEnabled(false);
            m_web.ForceRegionConfigRefresh();
            emit m_ui.toUI_setLoginButtonsEnabled(true);
            m_configDone.store(true);
        });
    }
    updateVersionNumber();
}

QString IvraAccountSignIn::versionText() const {
    QString text = QString::fromStdWString(GetVersionString());
    const int environment = m_web.GetServerEnvironment();
    if (environment != IVRA_ENV_PRODUCTION && environment != IVRA_ENV_UNSET)
        text += QStringLiteral(" - ") + QString::fromStdWString(IvraWebManager::GetServerEnvironmentName(environment));
    return text;
}

void IvraAccountSignIn::updateVersionNumber() { emit m_ui.toUI_updateVersionNumber(versionText()); }
