// The main object's wrapper around the crash reporter: it configures and starts the reporter once, keeps
// the tags, contexts, user and attachments that every crash report carries, follows the user's consent
// (nothing is ever sent without it), closes the log when a crash is detected and stops the reporter at
// shut-down. Log tag "sentrymgr".
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

class SentryManager {
public:
    // Where reports go: the collector's address ("https://<key>@<host>/<project>") and a CA file to trust
    // besides the system's (empty for none). The build gives the default address; a setting may replace it.
    struct Collector {
        std::string dsn;
        std::string caFile;
    };
    // The machine facts that the contexts carry; Start reads them from the system unless they were given.
    struct Facts {
        std::wstring computerName;
        std::wstring manufacturer;
        std::wstring model;
        std::wstring primaryAdapter;  // the primary display device's adapter; empty: no "gpu" context
        std::wstring localeName;      // "en-US"; empty (or no display name): no "culture" context
        std::wstring localeDisplayName;
        std::wstring userName;        // the account of the process; "unknown" when it cannot be read
    };

    // The number of reports kept while they cannot be sent, and the age after which they are dropped.
    static constexpr size_t kMaxKeptReports = 10;
    static constexpr int kMaxReportAgeDays = 30;

    SentryManager();
    ~SentryManager();
    SentryManager(const SentryManager&) = delete;
    SentryManager& operator=(const SentryManager&) = delete;

    void SetCollector(const Collector& collector);
    void Start();
    void Stop();
    void AddTag(const std::wstring& name, const std::wstring& value);
    void AddAttachment(const std::wstring& path);
    void ResetAttachments();
    void GiveConsent();
    void RevokeConsent();
    void SetUser(const std::wstring& id);
    void EndTransaction();
    std::wstring GetDatabasePath();
    // The reporter's crash callback: one log line and the log stopped, async-signal-safe.
    static void OnCrash(void* closure);

    bool IsStarted() const;
    bool HasConsent() const;
    // Waits until the reports being sent after a consent are done (tests and shut-down).
    void WaitForUploads();
    // The release text given to the reporter: the program version "%d.%d.%d.%d".
    static std::string ReleaseText();

private:
    // Tests (tests/services_test_access.h) give the facts and the database folder.
    friend struct SentryManagerTestAccess;
    // Replaces the facts Start would read.
    void SetFacts(const Facts& facts);
    // Replaces the database folder; empty: the one GetDatabasePath finds.
    void SetDatabasePath(const std::wstring& path);

    void SaveScopeLocked();
    void StartUploadLocked();

    mutable std::mutex m_mutex;
    bool m_started = false;
    bool m_consent = false;
    std::vector<std::wstring> m_attachments;
    std::vector<std::wstring> m_startedAttachments;
    std::map<std::string, std::optional<std::string>> m_tags;
    std::map<std::string, std::map<std::string, std::string>> m_contexts;
    std::optional<std::map<std::string, std::string>> m_user;
    Collector m_collector;
    std::optional<Facts> m_givenFacts;
    std::wstring m_givenDatabasePath;
    std::string m_databasePath;
    std::thread m_upload;
    bool m_transactionOpen = false;
};

// The collector the program sends to: the address of the setting "CrashReportDSN" when it names one, else
// the build's; the CA file to trust besides the system's (the services' CA file setting; may be empty).
SentryManager::Collector CrashReportCollector(const std::string& settingDsn, const std::string& caFile);

// The start-up sequence the main object runs: the log file as the one attachment, Start, and the tags
// "OSMajorVer" and "OSName".
void InitSentry(SentryManager& manager, const std::wstring& logFilePath, int osMajorVersion, const std::wstring& osName);
