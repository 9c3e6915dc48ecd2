// The crash reporter of the program: a fatal-signal handler that writes a record of the crash into the
// report database, and the next start's work of turning such records into reports, keeping them, and
// sending them to the crash-report collector once the user has agreed to it.
//
// Crash time: the handler runs on an alternate stack, never allocates and never takes a lock. It writes
// into a record file opened when the handler was installed: the signal, the registers, the memory map,
// the crashing thread's stack, the newest log text and the tails of the attachment files. The stack is
// unwound and symbolised only later, from the record, by the next start.
//
// Layout of the database folder: pending/<run>.record (one per running program, empty until it crashes,
// locked while the program lives) with pending/<run>.scope (the tags, contexts, user and attachments a
// report of that run carries), and reports/<event>.envelope (reports waiting to be sent).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace Platform::crash {

// ---- crash time --------------------------------------------------------------------------------

struct HandlerConfig {
    std::string databasePath;
    // Files whose newest bytes (at most kAttachmentTailBytes each) go into the record; at most
    // kMaxAttachments, each path shorter than 1024 bytes.
    std::vector<std::string> attachments;
    // Runs on the crashing thread once the record's first part is on disk and before the attachments are
    // copied. It must be async-signal-safe and bounded in time.
    void (*onCrash)(void* closure) = nullptr;
    void* closure = nullptr;
    // Copies the newest log text into the buffer and returns its length; async-signal-safe.
    size_t (*logTail)(char* buffer, size_t capacity) = nullptr;
};

constexpr size_t kMaxAttachments = 8;
constexpr size_t kAttachmentTailBytes = 1u << 20;
constexpr size_t kStackCopyBytes = 32u * 1024;

// Creates this run's record in the database (0600, locked for the life of the process), gives the calling
// thread an alternate signal stack and installs the handler for SIGSEGV, SIGBUS, SIGILL, SIGFPE and
// SIGABRT. False (and nothing installed) when the record cannot be created or a handler is installed.
bool InstallHandler(const HandlerConfig& config);
// Restores the earlier signal dispositions and removes this run's record and scope (nothing crashed).
void UninstallHandler();
bool HandlerInstalled();
// The id of this run (names its record); empty while no handler is installed.
std::string RunId();
// Gives the calling thread an alternate signal stack of its own, so that even a stack overflow there
// is recorded. The stack is released when the thread ends.
void PrepareThread();
// Records a fatal condition met outside a signal (an exception nobody caught), on the failing thread,
// then runs onCrash. Async-signal-safe. Returns so that the caller ends the process.
void RecordFatal(const char* reason, const char* threadName);

// ---- what a report carries ---------------------------------------------------------------------

struct User {
    std::string id;
    std::string email;
    std::string username;
};

struct Scope {
    std::string release;
    std::string environment;
    std::map<std::string, std::optional<std::string>> tags;             // absent value: a tag without value
    std::map<std::string, std::map<std::string, std::string>> contexts;  // name -> members
    std::optional<User> user;
    std::vector<std::string> attachments;
};
// Stores the scope of this run beside its record (atomically replaced); false while no handler is
// installed or when it cannot be written.
bool SaveScope(const Scope& scope);

// ---- the next start ------------------------------------------------------------------------------

// The collector's address: "https://<public key>@<host>[:port]/<project id>".
struct Dsn {
    bool valid = false;
    std::string publicKey;
    std::string origin;     // "https://host[:port]"
    std::string projectId;
    // The collector's envelope address.
    std::string EnvelopeUrl() const;
};
// Only https addresses with a 32-character lower-case hexadecimal key and a numeric project id.
Dsn ParseDsn(const std::string& text);

struct UploadOptions {
    std::string dsn;
    std::string caFile;      // a CA bundle to trust besides the system's (tests); empty for none
    int timeoutSeconds = 10;
};

// One frame of a report's stack, innermost first.
struct Frame {
    uint64_t address = 0;
    std::string module;    // the file the address lies in
    uint64_t moduleOffset = 0;
    std::string function;  // demangled, empty when unknown
    std::string file;
    int line = 0;
};

class Database {
public:
    explicit Database(std::string path);

    // Turns every record of a run that has ended and crashed into a report; records of runs that ended
    // without a crash are removed, records of running programs are left alone. Returns the reports made.
    int CollectPendingRecords();
    // Report files, oldest first.
    std::vector<std::string> Reports() const;
    // Keeps at most maxReports of the newest reports, none older than maxAgeDays.
    void Prune(size_t maxReports, int maxAgeDays);
    // Sends every report; a report the collector took (or refused as malformed) is removed, one that
    // could not be delivered stays. Returns the number the collector took.
    int UploadAll(const UploadOptions& options);

    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
};

// The stack of a record, unwound and symbolised (for tests and the report builder).
std::vector<Frame> FramesOfRecord(const std::string& recordPath);

}  // namespace Platform::crash
