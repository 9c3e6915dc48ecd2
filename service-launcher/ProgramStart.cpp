#include "service-launcher/SystemParts.h"

#include "Platform/process/process.h"

#include <systemd/sd-login.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <linux/capability.h>
#include <strings.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace IvraDisplaySL {

namespace {

struct PrivilegeMapping {
    const char* name;
    std::vector<int> capabilities;
};

// The privileges of the service identity's token, in token order, with the capabilities that carry the
// same power here.
const std::vector<PrivilegeMapping>& SystemTokenPrivileges() {
    static const std::vector<PrivilegeMapping> table = {
        {"SeAssignPrimaryTokenPrivilege", {}},
        {"SeLockMemoryPrivilege", {CAP_IPC_LOCK}},
        {"SeIncreaseQuotaPrivilege", {CAP_SYS_RESOURCE}},
        {"SeTcbPrivilege", {}},
        {"SeSecurityPrivilege", {CAP_AUDIT_CONTROL, CAP_MAC_ADMIN}},
        {"SeTakeOwnershipPrivilege", {CAP_CHOWN}},
        {"SeLoadDriverPrivilege", {CAP_SYS_MODULE}},
        {"SeSystemProfilePrivilege", {}},
        {"SeSystemtimePrivilege", {CAP_SYS_TIME}},
        {"SeProfileSingleProcessPrivilege", {CAP_PERFMON}},
        {"SeIncreaseBasePriorityPrivilege", {CAP_SYS_NICE}},
        {"SeCreatePagefilePrivilege", {}},
        {"SeCreatePermanentPrivilege", {}},
        {"SeBackupPrivilege", {CAP_DAC_READ_SEARCH}},
        {"SeRestorePrivilege", {}},
        {"SeShutdownPrivilege", {CAP_SYS_BOOT}},
        {"SeDebugPrivilege", {CAP_SYS_PTRACE}},
        {"SeAuditPrivilege", {CAP_AUDIT_WRITE}},
        {"SeSystemEnvironmentPrivilege", {CAP_SYS_RAWIO}},
        {"SeChangeNotifyPrivilege", {}},
        {"SeUndockPrivilege", {}},
        {"SeManageVolumePrivilege", {CAP_SYS_ADMIN}},
        {"SeImpersonatePrivilege", {}},
        {"SeCreateGlobalPrivilege", {}},
        {"SeTrustedCredManAccessPrivilege", {}},
        {"SeIncreaseWorkingSetPrivilege", {}},
        {"SeTimeZonePrivilege", {}},
        {"SeCreateSymbolicLinkPrivilege", {}},
    };
    return table;
}

bool ReadCapabilities(__user_cap_data_struct data[2]) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    return syscall(SYS_capget, &header, data) == 0;
}

bool HasCapability(const __user_cap_data_struct data[2], int cap) {
    return (data[cap / 32].effective & (1u << (cap % 32))) != 0;
}

pid_t ParentOf(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(f, text);
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return 0;
    char state = 0;
    int parent = 0;
    if (sscanf(text.c_str() + close + 1, " %c %d", &state, &parent) != 2) return 0;
    return parent;
}

bool IsDescendantOfSelf(pid_t pid) {
    const pid_t self = getpid();
    for (int depth = 0; depth < 64 && pid > 1; ++depth) {
        pid = ParentOf(pid);
        if (pid == self) return true;
    }
    return false;
}

// True when the process is a service-identity instance that a session launcher started into the session:
// its environment carries the marker and the session (readable for the process's own user and root).
bool StartedIntoSession(pid_t pid, const std::string& sessionId) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
    bool identity = false, session = false;
    const std::string wantedSession = "XDG_SESSION_ID=" + sessionId;
    for (std::string entry; std::getline(f, entry, '\0');) {
        identity |= entry == "IVRA_SERVICE_IDENTITY=LocalSystem";
        session |= entry == wantedSession;
    }
    return identity && session;
}

// In the child, between fork and exec: only calls that are safe there.
[[noreturn]] void ChildFails(int statusFd) {
    const int e = errno ? errno : EINVAL;
    ssize_t ignored = write(statusFd, &e, sizeof e);
    (void)ignored;
    _exit(127);
}

}  // namespace

std::vector<int> CapabilityProgramLauncher::CapabilitiesOf(const std::string& privilege) {
    for (const auto& p : SystemTokenPrivileges())
        if (privilege == p.name) return p.capabilities;
    return {};
}

std::vector<std::string> CapabilityProgramLauncher::TokenPrivileges() {
    __user_cap_data_struct caps[2] = {};
    const bool read = ReadCapabilities(caps);
    std::vector<std::string> out;
    for (const auto& p : SystemTokenPrivileges()) {
        bool held = !p.capabilities.empty() || geteuid() == 0;
        for (int cap : p.capabilities) held = held && read && HasCapability(caps, cap);
        if (held) out.push_back(p.name);
    }
    return out;
}

pid_t CapabilityProgramLauncher::Start(const std::string& program, const std::string& folder,
                                       const std::vector<std::string>& environment,
                                       const std::vector<std::string>& removedPrivileges, int* error) {
    if (!m_subreaper) {
        // Programs that ours start and leave behind stay ours: they count as the program's session.
        m_subreaper = prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0;
    }
    std::vector<int> drop;
    for (const std::string& p : removedPrivileges)
        for (int cap : CapabilitiesOf(p)) drop.push_back(cap);
    // Everything the child needs is made before the fork.
    std::vector<std::string> argvText = {program};
    std::vector<char*> argv;
    for (auto& a : argvText) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envText = environment;
    std::vector<char*> envp;
    for (auto& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string workingFolder = folder.empty() ? std::string("/") : folder;

    int status[2];
    if (pipe2(status, O_CLOEXEC) != 0) {
        if (error) *error = errno;
        return -1;
    }
    const pid_t pid = fork();
    if (pid < 0) {
        if (error) *error = errno;
        close(status[0]);
        close(status[1]);
        return -1;
    }
    if (pid == 0) {
        close(status[0]);
        setsid();
        if (chdir(workingFolder.c_str()) != 0) ChildFails(status[1]);
        const int null = open("/dev/null", O_RDONLY);
        if (null >= 0) {
            dup2(null, 0);
            if (null > 0) close(null);
        }
        for (int cap : drop) {
            if (prctl(PR_CAPBSET_READ, cap, 0, 0, 0) != 1) continue;
            if (prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0) ChildFails(status[1]);
        }
        if (!drop.empty()) {
            prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
            __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
            __user_cap_data_struct caps[2] = {};
            if (syscall(SYS_capget, &header, caps) != 0) ChildFails(status[1]);
            for (int cap : drop) caps[cap / 32].inheritable &= ~(1u << (cap % 32));
            if (syscall(SYS_capset, &header, caps) != 0) ChildFails(status[1]);
        }
        execve(program.c_str(), argv.data(), envp.data());
        ChildFails(status[1]);
    }
    close(status[1]);
    int childError = 0;
    ssize_t n;
    do {
        n = read(status[0], &childError, sizeof childError);
    } while (n < 0 && errno == EINTR);
    close(status[0]);
    if (n > 0) {
        waitpid(pid, nullptr, 0);
        if (error) *error = childError;
        return -1;
    }
    return pid;
}

pid_t CapabilityProgramLauncher::FindInSession(const std::string& sessionId, const std::string& executableName) {
    for (const auto& p : Platform::process::Snapshot()) {
        if (strcasecmp(p.imageName.c_str(), executableName.c_str()) != 0) continue;
        if (IsDescendantOfSelf(p.pid)) return p.pid;
        // One that an earlier run of the service started there (the service was restarted meanwhile).
        if (!sessionId.empty() && StartedIntoSession(p.pid, sessionId)) return p.pid;
        char* session = nullptr;
        if (!sessionId.empty() && sd_pid_get_session(p.pid, &session) >= 0 && session) {
            const bool match = sessionId == session;
            free(session);
            if (match) return p.pid;
        }
    }
    return 0;
}

pid_t CapabilityProgramLauncher::FindStartedInto(const std::string& sessionId, const std::string& executableName) {
    if (sessionId.empty()) return 0;
    for (const auto& p : Platform::process::Snapshot())
        if (strcasecmp(p.imageName.c_str(), executableName.c_str()) == 0 &&
            (IsDescendantOfSelf(p.pid) || StartedIntoSession(p.pid, sessionId)))
            return p.pid;
    return 0;
}

void CapabilityProgramLauncher::Reap() {
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
}

}  // namespace IvraDisplaySL
