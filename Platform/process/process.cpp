#include "Platform/process/process.h"

#include "Platform/identity/identity.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <spawn.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace Platform::process {

namespace {

void SetError(int* error, int value) {
    if (error) *error = value;
}

std::vector<char*> CStrings(const std::vector<std::string>& items) {
    std::vector<char*> out;
    out.reserve(items.size() + 1);
    for (const std::string& s : items) out.push_back(const_cast<char*>(s.c_str()));
    out.push_back(nullptr);
    return out;
}

std::string ReadSmallFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return {};
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Fields of /proc/<pid>/stat after the command name (which may hold spaces and parentheses).
bool ReadStat(pid_t pid, std::string* comm, std::vector<std::string>* fields) {
    const std::string text = ReadSmallFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t open = text.find('(');
    const size_t close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) return false;
    if (comm) *comm = text.substr(open + 1, close - open - 1);
    std::istringstream rest(text.substr(close + 1));
    std::string field;
    fields->clear();
    while (rest >> field) fields->push_back(field);
    return fields->size() >= 20;
}

std::string BaseName(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

pid_t SpawnAsUser(const std::string& path, const std::vector<char*>& argv, char* const* envp,
                  const SpawnOptions& options, int* error) {
    // Everything the child needs is prepared here: after fork only async-signal-safe calls are made.
    UserInfo user;
    if (!LookUpUser(*options.userId, &user)) {
        SetError(error, kErrorInvalidParameter);
        return -1;
    }
    std::vector<gid_t> groups(64);
    int ngroups = static_cast<int>(groups.size());
    if (getgrouplist(user.name.c_str(), user.gid, groups.data(), &ngroups) < 0) {
        groups.resize(static_cast<size_t>(ngroups));
        if (getgrouplist(user.name.c_str(), user.gid, groups.data(), &ngroups) < 0) ngroups = 0;
    }
    groups.resize(static_cast<size_t>(std::max(ngroups, 0)));
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        SetError(error, ErrorFromErrno(errno));
        return -1;
    }
    const pid_t pid = fork();
    if (pid < 0) {
        const int e = errno;
        close(report[0]);
        close(report[1]);
        SetError(error, ErrorFromErrno(e));
        return -1;
    }
    if (pid == 0) {
        close(report[0]);
        int failure = 0;
        if (options.newSession) setsid();
        if (options.closeStandardStreams) {
            const int null = open("/dev/null", O_RDWR);
            if (null >= 0) {
                dup2(null, 0);
                dup2(null, 1);
                dup2(null, 2);
                if (null > 2) close(null);
            }
        }
        if (setgroups(groups.size(), groups.data()) != 0 && geteuid() == 0) failure = errno;
        if (!failure && setgid(user.gid) != 0) failure = errno;
        if (!failure && setuid(user.uid) != 0) failure = errno;
        if (!failure && !options.workingFolder.empty() && chdir(options.workingFolder.c_str()) != 0) failure = errno;
        if (!failure) {
            execve(path.c_str(), argv.data(), envp);
            failure = errno;
        }
        ssize_t ignored = write(report[1], &failure, sizeof failure);
        (void)ignored;
        _exit(127);
    }
    close(report[1]);
    int childError = 0;
    ssize_t got;
    do {
        got = read(report[0], &childError, sizeof childError);
    } while (got < 0 && errno == EINTR);
    close(report[0]);
    if (got == static_cast<ssize_t>(sizeof childError)) {
        waitpid(pid, nullptr, 0);
        SetError(error, ErrorFromErrno(childError));
        return -1;
    }
    SetError(error, kErrorSuccess);
    return pid;
}

}  // namespace

int ErrorFromErrno(int err) {
    switch (err) {
        case 0: return kErrorSuccess;
        case ENOENT:
        case ENOTDIR: return kErrorFileNotFound;
        case EACCES:
        case EPERM: return kErrorAccessDenied;
        case EINVAL: return kErrorInvalidParameter;
        case ETIMEDOUT: return kErrorTimeout;
        default: return 0x20000000 | err;
    }
}

pid_t Spawn(const std::string& path, const std::vector<std::string>& args, const SpawnOptions& options,
            int* error) {
    if (path.empty()) {
        SetError(error, kErrorInvalidParameter);
        return -1;
    }
    std::vector<std::string> argStrings = args.empty() ? std::vector<std::string>{path} : args;
    std::vector<char*> argv = CStrings(argStrings);
    std::vector<char*> envv;
    if (options.environment) envv = CStrings(*options.environment);
    char* const* envp = options.environment ? envv.data() : environ;

    if (options.userId && *options.userId != geteuid()) return SpawnAsUser(path, argv, envp, options, error);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    if (options.newSession) flags |= POSIX_SPAWN_SETSID;
    posix_spawnattr_setflags(&attr, flags);
    if (options.closeStandardStreams) {
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    if (!options.workingFolder.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.workingFolder.c_str());
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), envp);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        SetError(error, ErrorFromErrno(rc));
        return -1;
    }
    SetError(error, kErrorSuccess);
    return pid;
}

bool WaitForExit(pid_t pid, uint32_t timeoutMs, int* exitCode) {
    if (pid <= 0) return false;
    auto reap = [&](int options) -> int {  // 1 ended, 0 still running, -1 not a child
        int status = 0;
        pid_t r;
        do {
            r = waitpid(pid, &status, options);
        } while (r < 0 && errno == EINTR);
        if (r == 0) return 0;
        if (r < 0) return -1;
        if (exitCode) *exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return 1;
    };
    const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) {
        // No process descriptors: poll the child in short steps.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            const int r = reap(WNOHANG);
            if (r != 0) return r == 1;
            if (timeoutMs != 0xFFFFFFFFu && std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    pollfd p{fd, POLLIN, 0};
    int pr;
    do {
        pr = poll(&p, 1, timeoutMs == 0xFFFFFFFFu ? -1 : static_cast<int>(std::min<uint32_t>(timeoutMs, INT_MAX)));
    } while (pr < 0 && errno == EINTR);
    close(fd);
    if (pr <= 0) return false;
    return reap(0) == 1;
}

void ReapInBackground(pid_t pid) {
    if (pid <= 0) return;
    std::thread([pid] { WaitForExit(pid, 0xFFFFFFFFu); }).detach();
}

std::vector<ProcessEntry> Snapshot() {
    std::vector<ProcessEntry> out;
    DIR* dir = opendir("/proc");
    if (!dir) return out;
    while (dirent* e = readdir(dir)) {
        char* end = nullptr;
        const long id = strtol(e->d_name, &end, 10);
        if (!end || *end != '\0' || id <= 0) continue;
        std::string comm;
        std::vector<std::string> fields;
        if (!ReadStat(static_cast<pid_t>(id), &comm, &fields)) continue;
        if (fields[0] == "Z" || fields[0] == "X") continue;  // ended, not yet reaped
        ProcessEntry entry;
        entry.pid = static_cast<pid_t>(id);
        entry.parentPid = static_cast<pid_t>(atol(fields[1].c_str()));
        std::string path;
        entry.imageName = ImagePath(entry.pid, &path) ? BaseName(path) : comm;
        out.push_back(std::move(entry));
    }
    closedir(dir);
    std::sort(out.begin(), out.end(), [](const ProcessEntry& a, const ProcessEntry& b) { return a.pid < b.pid; });
    return out;
}

bool ImagePath(pid_t pid, std::string* path, int* error) {
    char buf[PATH_MAX];
    const ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), buf, sizeof buf - 1);
    if (n <= 0) {
        SetError(error, n < 0 ? ErrorFromErrno(errno) : kErrorFileNotFound);
        return false;
    }
    std::string p(buf, static_cast<size_t>(n));
    static const std::string kDeleted = " (deleted)";
    if (p.size() > kDeleted.size() && p.compare(p.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0)
        p.resize(p.size() - kDeleted.size());
    if (path) *path = p;
    SetError(error, kErrorSuccess);
    return true;
}

bool IsAlive(pid_t pid) {
    if (pid <= 0) return false;
    std::vector<std::string> fields;
    if (!ReadStat(pid, nullptr, &fields)) return false;
    return fields[0] != "Z" && fields[0] != "X";
}

uint64_t StartTime(pid_t pid) {
    std::vector<std::string> fields;
    if (!ReadStat(pid, nullptr, &fields)) return 0;
    // starttime is field 22 of the line; the list starts at field 3 (state).
    return fields.size() > 19 ? strtoull(fields[19].c_str(), nullptr, 10) : 0;
}

ConsoleSession ActiveConsoleSession() {
    ConsoleSession session;
    if (const char* forced = getenv("IVRA_CONSOLE_SESSION"); forced && *forced) {
        const std::string text(forced);
        if (text == "none") return session;
        const size_t colon = text.find(':');
        session.id = static_cast<uint32_t>(strtoul(text.substr(0, colon).c_str(), nullptr, 10));
        if (colon != std::string::npos && colon + 1 < text.size())
            session.user = static_cast<uid_t>(strtoul(text.c_str() + colon + 1, nullptr, 10));
        return session;
    }
    return ConsoleSessionFromRecords("/run/systemd/sessions", Platform::identity::IsServiceIdentity());
}

ConsoleSession ConsoleSessionFromRecords(const std::string& folder, bool service) {
    ConsoleSession session;
    // The login manager's records of its sessions: the active one on the first seat is the console.
    if (DIR* dir = opendir(folder.c_str())) {
        while (dirent* e = readdir(dir)) {
            if (e->d_name[0] == '.' || strchr(e->d_name, '.')) continue;
            std::istringstream record(ReadSmallFile(folder + "/" + e->d_name));
            std::string line, uid;
            bool active = false, seat0 = false, greeter = false;
            while (std::getline(record, line)) {
                if (line == "ACTIVE=1") active = true;
                if (line == "SEAT=seat0") seat0 = true;
                // The login screen's session: the console is attached, nobody has signed in yet.
                if (line == "CLASS=greeter" || line == "CLASS=lock-screen") greeter = true;
                if (line.rfind("UID=", 0) == 0) uid = line.substr(4);
            }
            if (active && seat0 && !uid.empty()) {
                char* end = nullptr;
                const unsigned long id = strtoul(e->d_name, &end, 10);
                session.id = (end && *end == '\0') ? static_cast<uint32_t>(id) : 1u;
                if (!greeter) session.user = static_cast<uid_t>(strtoul(uid.c_str(), nullptr, 10));
                closedir(dir);
                return session;
            }
        }
        closedir(dir);
    }
    // The service has no session of its own: nobody is on the console.
    if (service) return session;
    // No one on the first seat (a machine without a login manager, a remote login): the caller's own
    // session, with the caller as its user.
    session.id = 1;
    session.user = getuid();
    return session;
}

bool LookUpUser(uid_t uid, UserInfo* info) {
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* found = nullptr;
    if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || !found) return false;
    if (info) {
        info->uid = found->pw_uid;
        info->gid = found->pw_gid;
        info->name = found->pw_name ? found->pw_name : "";
        info->home = found->pw_dir ? found->pw_dir : "";
        info->shell = found->pw_shell ? found->pw_shell : "";
    }
    return true;
}

std::vector<std::string> UserEnvironment(uid_t uid, bool inherit) {
    UserInfo user;
    const bool known = LookUpUser(uid, &user);
    std::vector<std::pair<std::string, std::string>> own = {
        {"HOME", known ? user.home : "/"},
        {"USER", known ? user.name : std::to_string(uid)},
        {"LOGNAME", known ? user.name : std::to_string(uid)},
        {"SHELL", known && !user.shell.empty() ? user.shell : "/bin/sh"},
        {"XDG_RUNTIME_DIR", "/run/user/" + std::to_string(uid)},
    };
    std::vector<std::string> out;
    bool havePath = false;
    if (inherit) {
        for (char** e = environ; e && *e; ++e) {
            const std::string entry(*e);
            const std::string name = entry.substr(0, entry.find('='));
            if (std::any_of(own.begin(), own.end(), [&](const auto& kv) { return kv.first == name; })) continue;
            if (name == "PATH") havePath = true;
            out.push_back(entry);
        }
    }
    if (!havePath) out.push_back("PATH=/usr/local/bin:/usr/bin:/bin");
    for (const auto& [name, value] : own) out.push_back(name + "=" + value);
    return out;
}

bool IsOpenableTarget(const std::string& target) {
    if (target.empty()) return false;
    if (target[0] == '/') {
        for (unsigned char c : target)
            if (c < 0x20 || c == 0x7f) return false;
        struct stat st;
        return stat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    const std::string lower = [&] {
        std::string s = target.substr(0, 8);
        std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(tolower(c)); });
        return s;
    }();
    size_t rest = 0;
    if (lower.rfind("https://", 0) == 0) rest = 8;
    else if (lower.rfind("http://", 0) == 0) rest = 7;
    else if (lower.rfind("mailto:", 0) == 0) rest = 7;
    else return false;
    if (target.size() <= rest) return false;
    for (unsigned char c : target) {
        if (c <= 0x20 || c == 0x7f) return false;
        if (c == '"' || c == '\'' || c == '`' || c == '\\' || c == '<' || c == '>') return false;
    }
    return true;
}

namespace {
constexpr const char* kSystemOpener = "/usr/bin/xdg-open";
constexpr const char* kSystemMailer = "/usr/bin/xdg-email";
std::mutex g_desktopToolsLock;
std::string g_openerInstead;  // set by tests only
std::string g_mailerInstead;
}  // namespace

std::string DesktopTools::Opener() {
    std::lock_guard<std::mutex> lock(g_desktopToolsLock);
    return g_openerInstead.empty() ? kSystemOpener : g_openerInstead;
}

std::string DesktopTools::Mailer() {
    std::lock_guard<std::mutex> lock(g_desktopToolsLock);
    if (!g_mailerInstead.empty()) return g_mailerInstead;
    return access(kSystemMailer, X_OK) == 0 ? kSystemMailer : std::string();
}

void DesktopTools::Replace(const std::string& opener, const std::string& mailer) {
    std::lock_guard<std::mutex> lock(g_desktopToolsLock);
    g_openerInstead = opener;
    g_mailerInstead = mailer;
}

namespace {
bool IsMailLink(const std::string& target) {
    if (target.size() < 7) return false;
    std::string scheme = target.substr(0, 7);
    std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return static_cast<char>(tolower(c)); });
    return scheme == "mailto:";
}
}  // namespace

std::string DesktopOpenerFor(const std::string& target) {
    if (IsMailLink(target)) {
        const std::string mailer = DesktopTools::Mailer();
        if (!mailer.empty()) return mailer;
    }
    return DesktopTools::Opener();
}

bool OpenWithDesktop(const std::string& target, const SpawnOptions& options, int* error) {
    if (!IsOpenableTarget(target)) {
        SetError(error, kErrorInvalidParameter);
        return false;
    }
    const std::string program = DesktopOpenerFor(target);
    SpawnOptions o = options;
    o.newSession = true;
    const std::string name = program.substr(program.rfind('/') + 1);
    const pid_t pid = Spawn(program, {name, target}, o, error);
    if (pid < 0) return false;
    ReapInBackground(pid);
    return true;
}

}  // namespace Platform::process
