// Processes of the machine: starting programs with argument vectors (never through a shell), waiting
// for them, snapshots of the running processes from /proc, the login session on the console and its
// user, environment blocks, and opening a web or mail link or a folder with the desktop's opener.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace Platform::process {

// Status codes, numbered as the Windows calls number them.
constexpr int kErrorSuccess = 0;
constexpr int kErrorFileNotFound = 2;
constexpr int kErrorAccessDenied = 5;
constexpr int kErrorInvalidParameter = 87;
constexpr int kErrorInsufficientBuffer = 122;
constexpr int kErrorNoToken = 1008;
constexpr int kErrorTimeout = 1460;

// Maps an errno value onto the status codes above (others pass as 0x20000000 | errno).
int ErrorFromErrno(int err);

struct SpawnOptions {
    // The environment of the new program ("NAME=value" entries); the caller's when absent.
    std::optional<std::vector<std::string>> environment;
    std::string workingFolder;         // empty: the caller's
    std::optional<uid_t> userId;       // run as this user (needs the rights to switch users)
    bool newSession = false;           // detach from the caller's session and terminal
    bool closeStandardStreams = false; // the new program's stdin/stdout/stderr go to /dev/null
};

// Starts the program at path (an absolute or relative path, never looked up through PATH) with the
// argument vector args (args[0] is the program's own name; an empty vector passes the path). Returns
// the process id, or -1 with *error set.
pid_t Spawn(const std::string& path, const std::vector<std::string>& args, const SpawnOptions& options = {},
            int* error = nullptr);

// Waits for a child started by Spawn. True with *exitCode (the exit status, or 128 + signal) when it
// ended within the time-out (0xFFFFFFFF: no limit); false on time-out or when pid is not a child.
bool WaitForExit(pid_t pid, uint32_t timeoutMs, int* exitCode = nullptr);
// Reaps the child in the background once it ends (for programs that are started and not waited for).
void ReapInBackground(pid_t pid);

// One process of a snapshot, in the order of its id.
struct ProcessEntry {
    pid_t pid = 0;
    pid_t parentPid = 0;
    std::string imageName;  // the file name of its program ("sleep"), from its executable where readable
};
std::vector<ProcessEntry> Snapshot();

// The full path of the program a process runs; false with *error (kErrorAccessDenied, kErrorFileNotFound).
bool ImagePath(pid_t pid, std::string* path, int* error = nullptr);
// True while the process exists and has not ended (a zombie counts as ended).
bool IsAlive(pid_t pid);
// The start time of a process in clock ticks since boot (0 when unknown): with the id it names one
// process for its whole life.
uint64_t StartTime(pid_t pid);

// The login session on the console. kNoSession when nobody is attached to the console.
constexpr uint32_t kNoSession = 0xFFFFFFFFu;
struct ConsoleSession {
    uint32_t id = kNoSession;
    std::optional<uid_t> user;  // absent: no user signed in on it yet
};
// The active console session: the active seat0 session of the login manager when it names one; else,
// for a process that is not the service, the caller's own session with the caller as its user. Tests
// can name the session with IVRA_CONSOLE_SESSION ("<id>:<uid>", "<id>:" for nobody signed in, "none").
ConsoleSession ActiveConsoleSession();
// The lookup beneath it, over a folder of the login manager's session records (one file per session with
// ACTIVE=, SEAT=, CLASS= and UID= lines). The active seat0 session is the console; a login screen there
// (CLASS=greeter) is a console with nobody signed in. Without one, the service identity finds no
// session and any other caller its own.
ConsoleSession ConsoleSessionFromRecords(const std::string& folder, bool service);

// Name, home folder and shell of a user.
struct UserInfo {
    uid_t uid = 0;
    gid_t gid = 0;
    std::string name;
    std::string home;
    std::string shell;
};
bool LookUpUser(uid_t uid, UserInfo* info);

// The environment block of a user: HOME, USER, LOGNAME, SHELL and XDG_RUNTIME_DIR of that user, PATH,
// and, when inherit is true, every other variable of the caller.
std::vector<std::string> UserEnvironment(uid_t uid, bool inherit);

// Opens a web link (http, https) or an existing folder with xdg-open, and a mail link (mailto) with
// xdg-email (xdg-open where xdg-email is missing), the target given as a single argument. Any other
// scheme, a link with quotes, spaces or control characters, or a folder that does not exist is refused
// with kErrorInvalidParameter. The opener is not waited for.
bool OpenWithDesktop(const std::string& target, const SpawnOptions& options = {}, int* error = nullptr);
// The check alone: true when OpenWithDesktop would pass the target on.
bool IsOpenableTarget(const std::string& target);
// The program OpenWithDesktop runs for the target: a fixed absolute path of the desktop's own tools,
// never one named by the environment or found through PATH.
std::string DesktopOpenerFor(const std::string& target);

// The desktop's tools by absolute path. Only tests put others in their place
// (tests/process_test_access.h).
class DesktopTools {
public:
    static std::string Opener();  // /usr/bin/xdg-open
    static std::string Mailer();  // /usr/bin/xdg-email, empty when it is not installed
private:
    friend struct DesktopToolsTestAccess;
    // Empty texts: the system's tools again.
    static void Replace(const std::string& opener, const std::string& mailer);
};
}  // namespace Platform::process
