#include "IvraDisplayQt/services/SentryManager.h"

#include "IvraDisplayQt/services/IvraSystemInfo.h"
#include "Platform/crash/crash.h"
#include "Platform/paths/paths.h"
#include "Platform/sysinfo/sysinfo.h"
#include "Subsystems/utility/Ivra_Log.h"
#include "Subsystems/utility/Ivra_MonitorUtil.h"
#include "Subsystems/utility/Ivra_ProcessIdentity.h"
#include "Subsystems/utility/Ivra_Text.h"
#include "Subsystems/utility/Ivra_Version.h"

#include <QLocale>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const Ivra::Logger::UnitLog s_log{L"sentrymgr"};
const Ivra::Logger::UnitLog s_controllerLog{L"ivqt"};

std::string U8(const std::wstring& w) { return WideToUtf8(w); }

size_t CopyLogTail(char* buffer, size_t capacity) { return Ivra::Logger::log_copy_ring_after_crash(buffer, capacity); }

std::wstring ProcessUserName() {
    struct passwd pw;
    struct passwd* result = nullptr;
    char buf[4096];
    if (getpwuid_r(geteuid(), &pw, buf, sizeof buf, &result) != 0 || !result || !pw.pw_name) return L"unknown";
    std::wstring name = Utf8ToWide(pw.pw_name);
    if (name.size() > 257) name.resize(257);
    return name.empty() ? L"unknown" : name;
}

SentryManager::Facts ReadFacts() {
    SentryManager::Facts f;
    f.computerName = Utf8ToWide(Platform::sysinfo::ComputerName(15));
    const auto makeModel = IvraSystemInfo::GetComputerMakeAndModel();
    f.manufacturer = makeModel.first;
    f.model = makeModel.second;
    for (const auto& d : Ivra::Utility::Ivra_MonitorUtil::EnumerateDisplayDevices())
        if (d.attached && d.primary) f.primaryAdapter = d.description;
    const QLocale locale = QLocale::system();
    if (locale.language() != QLocale::C) {
        f.localeName = locale.bcp47Name().left(85).toStdWString();
        const QString display = QLocale::languageToString(locale.language()) + " (" +
                                QLocale::countryToString(locale.country()) + ")";
        f.localeDisplayName = display.left(85).toStdWString();
    }
    f.userName = ProcessUserName();
    return f;
}

// A folder of this user only: created 0700, refused when it is a link or belongs to someone else.
bool PrivateFolder(const std::string& path) {
    if (!Platform::paths::MakeFolders(path, 0700)) return false;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) return false;
    if ((st.st_mode & 077) != 0 && chmod(path.c_str(), 0700) != 0) return false;
    return true;
}

}  // namespace

SentryManager::SentryManager() { s_log.Detailed("SentryManager construct %p", static_cast<void*>(this)); }

SentryManager::~SentryManager() {
    s_log.Detailed("SentryManager destruct %p", static_cast<void*>(this));
    Stop();
    WaitForUploads();
}

void SentryManager::SetCollector(const Collector& collector) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_collector = collector;
}

void SentryManager::SetFacts(const Facts& facts) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_givenFacts = facts;
}

void SentryManager::SetDatabasePath(const std::wstring& path) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_givenDatabasePath = path;
}

std::string SentryManager::ReleaseText() {
    return WideToUtf8(GetVersionString());
}

std::wstring SentryManager::GetDatabasePath() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_givenDatabasePath.empty()) return m_givenDatabasePath;
    }
    // The machine's program data for the service identity; otherwise the user's own temporary folder
    // (private to the user, never the shared /tmp, since records hold the program's memory).
    std::string base = Ivra_Process::IsUserSystem() ? Platform::paths::ProgramData() + "/"
                                                    : Platform::paths::LocalAppData() + "/Temp/";
    return Utf8ToWide(base + ".sentry-native");
}

void SentryManager::Start() {
    s_log.Normal("SentryManager Start");
    const std::wstring dbPath = GetDatabasePath();
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_started) {
        s_log.Normal("  Already started.");
        return;
    }
    m_databasePath = U8(dbPath);
    Platform::crash::HandlerConfig config;
    config.databasePath = m_databasePath;
    for (const std::wstring& a : m_attachments) {
        s_log.Detailed("  Sentry attach '%s'", U8(a).c_str());
        if (config.attachments.size() < Platform::crash::kMaxAttachments) config.attachments.push_back(U8(a));
    }
    s_log.Normal("Using Sentry Database Path [%s]", m_databasePath.c_str());
    if (!PrivateFolder(m_databasePath)) {
        s_log.Normal("  Failed creating Sentry options.");
        return;
    }
    if (!Platform::crash::ParseDsn(m_collector.dsn).valid)
        s_log.Normal("  No valid crash-report collector is configured: reports are kept, not sent.");
    config.onCrash = &SentryManager::OnCrash;
    config.closure = this;
    config.logTail = &CopyLogTail;
    // Reports of an earlier run that crashed are made before this run's own record exists.
    Platform::crash::Database db(m_databasePath);
    const int made = db.CollectPendingRecords();
    if (made > 0) s_log.Normal("  %d crash report(s) of an earlier run are waiting for consent.", made);
    db.Prune(kMaxKeptReports, kMaxReportAgeDays);
    if (!Platform::crash::InstallHandler(config)) {
        s_log.Normal("  Failed creating Sentry options.");
        return;
    }
    m_startedAttachments = m_attachments;
    m_started = true;
    // The user starts empty (the empty id) until sign-in.
    const Facts facts = m_givenFacts ? *m_givenFacts : ReadFacts();
    m_user = std::map<std::string, std::string>{
        {"id", ""}, {"email", ""}, {"username", U8(facts.userName.empty() ? L"unknown" : facts.userName)}};
    m_contexts["device"] = {{"type", "device"},
                            {"name", U8(facts.computerName)},
                            {"brand", U8(facts.manufacturer)},
                            {"model", U8(facts.model)}};
    if (!facts.primaryAdapter.empty()) m_contexts["gpu"] = {{"type", "gpu"}, {"name", U8(facts.primaryAdapter)}};
    if (!facts.localeName.empty() && !facts.localeDisplayName.empty())
        m_contexts["culture"] = {
            {"type", "culture"}, {"display_name", U8(facts.localeDisplayName)}, {"locale", U8(facts.localeName)}};
    SaveScopeLocked();
    s_log.Normal("Sentry Manager Finished Initialization");
}

void SentryManager::Stop() {
    s_log.Normal("SentryManager Stop");
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_started) Platform::crash::UninstallHandler();
    m_started = false;
}

void SentryManager::AddTag(const std::wstring& name, const std::wstring& value) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_started) return;
    s_log.Detailed("AddTag name='%s' value='%s'", U8(name).c_str(), U8(value).c_str());
    m_tags[U8(name)] = value.empty() ? std::nullopt : std::optional<std::string>(U8(value));
    SaveScopeLocked();
}

void SentryManager::AddAttachment(const std::wstring& path) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_attachments.push_back(path);
    s_log.Detailed("AddAttachment '%s' (item=%zu)", U8(path).c_str(), m_attachments.size());
}

void SentryManager::ResetAttachments() {
    s_log.Detailed("ResetAttachments");
    std::lock_guard<std::mutex> lock(m_mutex);
    m_attachments.clear();
}

void SentryManager::GiveConsent() {
    s_log.Normal("Giving consent to send crash reports...");
    std::lock_guard<std::mutex> lock(m_mutex);
    m_consent = true;
    StartUploadLocked();
}

void SentryManager::RevokeConsent() {
    s_log.Normal("Revoking consent to send crash reports...");
    std::lock_guard<std::mutex> lock(m_mutex);
    m_consent = false;
    m_user.reset();
    SaveScopeLocked();
}

void SentryManager::SetUser(const std::wstring& id) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const std::wstring user = m_givenFacts ? m_givenFacts->userName : ProcessUserName();
    m_user = std::map<std::string, std::string>{{"id", U8(id)}, {"email", U8(id)}, {"username", U8(user)}};
    SaveScopeLocked();
}

void SentryManager::EndTransaction() {
    s_log.Detailed("EndTransaction");
    std::lock_guard<std::mutex> lock(m_mutex);
    m_transactionOpen = false;  // no operation of this program opens one
}

void SentryManager::OnCrash(void*) {
    // Runs inside the crash handler: no allocation, no waiting beyond the logger's short try.
    Ivra::Logger::log_stop_after_crash_with_line(L"sentrymgr", "Sentry detected a crash, closing the log now.");
}

bool SentryManager::IsStarted() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_started;
}

bool SentryManager::HasConsent() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_consent;
}

void SentryManager::WaitForUploads() {
    std::thread t;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        t = std::move(m_upload);
    }
    if (t.joinable()) t.join();
}

void SentryManager::SaveScopeLocked() {
    if (!m_started) return;
    Platform::crash::Scope scope;
    scope.release = ReleaseText();
    scope.environment = "production";
    scope.tags = m_tags;
    scope.contexts = m_contexts;
    if (m_user) scope.user = Platform::crash::User{(*m_user)["id"], (*m_user)["email"], (*m_user)["username"]};
    for (const std::wstring& a : m_startedAttachments) scope.attachments.push_back(U8(a));
    Platform::crash::SaveScope(scope);
}

void SentryManager::StartUploadLocked() {
    if (m_databasePath.empty() || m_upload.joinable()) return;
    Platform::crash::UploadOptions options;
    options.dsn = m_collector.dsn;
    options.caFile = m_collector.caFile;
    const std::string path = m_databasePath;
    // Sent off the caller's thread: the collector may be slow or away.
    m_upload = std::thread([path, options] {
        Platform::crash::Database db(path);
        const int sent = db.UploadAll(options);
        if (sent > 0) s_log.Normal("  Sent %d crash report(s).", sent);
        db.Prune(kMaxKeptReports, kMaxReportAgeDays);
    });
}

SentryManager::Collector CrashReportCollector(const std::string& settingDsn, const std::string& caFile) {
    SentryManager::Collector c;
    c.dsn = settingDsn.empty() ? std::string(IVRA_CRASH_REPORT_DSN) : settingDsn;
    c.caFile = caFile;
    return c;
}

void InitSentry(SentryManager& manager, const std::wstring& logFilePath, int osMajorVersion, const std::wstring& osName) {
    s_controllerLog.Detailed("InitSentry");
    s_controllerLog.Detailed("  Sentry enabled.");
    manager.ResetAttachments();
    manager.AddAttachment(logFilePath);
    manager.Start();
    manager.AddTag(L"OSMajorVer", std::to_wstring(osMajorVersion));
    manager.AddTag(L"OSName", osName);
}
