#include "service-launcher/IvraDisplaySL.h"

#include "Platform/eventlog/eventlog.h"
#include "Platform/identity/identity.h"
#include "Platform/paths/paths.h"
#include "Platform/process/process.h"
#include "Platform/services/services.h"
#include "Subsystems/utility/Ivra_Log.h"
#include "Subsystems/utility/Ivra_Registry.h"
#include "Subsystems/utility/Ivra_Text.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <csignal>
#include <cstring>
#include <strings.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace IvraDisplaySL {

namespace {

const Ivra::Logger::UnitLog s_log{L"IvraDisplaySL"};
const Ivra::Logger::UnitLog s_main{L"ServiceMain"};
const Ivra::Logger::UnitLog s_utility{L"ServiceUtility"};

uint64_t NowMs() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// Variables of the service's own start that are no business of the program.
bool ServiceOnlyVariable(const std::string& entry) {
    static const char* const names[] = {"IVRA_SERVICE_NAME=", "NOTIFY_SOCKET=",     "WATCHDOG_PID=", "WATCHDOG_USEC=",
                                        "LISTEN_PID=",        "LISTEN_FDS=",        "LISTEN_FDNAMES=", "INVOCATION_ID=",
                                        "DISPLAY=",           "IVRA_SERVICE_IDENTITY=", "XDG_SESSION_ID="};
    for (const char* n : names)
        if (entry.rfind(n, 0) == 0) return true;
    return false;
}

}  // namespace

const std::vector<std::string>& PrivilegesToRemove() {
    static const std::vector<std::string> names = {
        "SeIncreaseQuotaPrivilege",        "SeSecurityPrivilege",          "SeTakeOwnershipPrivilege",
        "SeLoadDriverPrivilege",           "SeProfileSingleProcessPrivilege", "SeIncreaseBasePriorityPrivilege",
        "SeCreatePermanentPrivilege",      "SeBackupPrivilege",            "SeRestorePrivilege",
        "SeShutdownPrivilege",             "SeDebugPrivilege",             "SeAuditPrivilege",
        "SeSystemEnvironmentPrivilege",    "SeUndockPrivilege",            "SeManageVolumePrivilege",
        "SeImpersonatePrivilege",          "SeCreateGlobalPrivilege",      "SeTrustedCredManAccessPrivilege"};
    return names;
}

std::vector<std::string> SelectPrivilegesToRemove(const std::vector<std::string>& tokenPrivileges) {
    std::vector<std::string> out;
    const auto& list = PrivilegesToRemove();
    for (const std::string& p : tokenPrivileges)
        if (std::find(list.begin(), list.end(), p) != list.end()) out.push_back(p);
    return out;
}

uint32_t RestartBackoff::DelayMs(uint32_t inARow) {
    if (inARow <= kFreeRestarts) return 0;
    const uint32_t doublings = std::min<uint32_t>(inARow - kFreeRestarts - 1, 16);
    return std::min<uint64_t>(uint64_t(kFirstDelayMs) << doublings, kMaxDelayMs);
}

std::pair<bool, long> SessionLauncherService::readEnvironmentInteger(const char* name) {
    const char* value = getenv(name);
    if (!value || strlen(value) > 511) return {false, 0};
    const long number = atol(value);
    if (number == 0) return {false, 0};
    return {true, number};
}

void SessionLauncherService::setUpServiceLog() {
    const auto [set, level] = readEnvironmentInteger("IVRA_LOG_LEVEL");
    const std::string common = Platform::paths::ProgramData();
    if (common.empty()) return;
    const std::string path = common + "/Ivra/IvraDisplaySL.log";
    printf("Logging to:  %s\n", path.c_str());
    fflush(stdout);
    log_enable_all_modules(true);
    log_start(Utf8ToWide(path).c_str(), set ? static_cast<int>(level) : 1);
    log_memory_usage("at start main");
}

int SessionLauncherService::wmain(const std::vector<std::string>& args) {
    setUpServiceLog();
    s_main.Detailed("Start main");
    if (args.size() > 1 && strcasecmp(args[1].c_str(), "install") == 0) {
        SvcInstall();
        return 0;
    }
    int error = 0;
    if (!m_system.host.RunDispatcher([this] { SvcMain(); }, [this](uint32_t control) { SvcCtrlHandler(control); },
                                     &error))
        SvcReportEvent("StartServiceCtrlDispatcher", error);
    s_main.Detailed("Leave main");
    return 0;
}

void SessionLauncherService::SvcInstall() {
    s_main.Detailed("Start SvcInstall");
    const std::string self = Platform::paths::ExecutablePath();
    if (self.empty()) {
        s_main.Normal("Error: Cannot install service (%d)", errno);
        return;
    }
    namespace svc = Platform::services;
    int error = 0;
    auto manager = svc::Manager::Open(svc::kManagerAllAccess, &error);
    if (!manager) {
        s_main.Normal("Error: OpenSCManager failed (%d)", error);
        return;
    }
    svc::ServiceConfig config;
    config.name = kServiceName;
    config.displayName = kServiceName;
    config.type = svc::kServiceWin32OwnProcess;
    config.startType = svc::kDemandStart;
    config.errorControl = 1;
    // The program's own full path; the service manager passes it as the program, never through a shell.
    config.binaryPath = self;
    if (!manager->CreateService(config, svc::kServiceAllAccess, &error)) {
        s_main.Normal("Error: CreateService failed (%d)", error);
        return;
    }
    printf("Service installed successfully\n");
    fflush(stdout);
    // On this system this step is the installer's: it records where the program was installed with
    // the service, when the machine policy names no install folder yet.
    if (readInstallPathFromRegistry().empty()) {
        const std::string folder = installedProgramFolder();
        if (!folder.empty()) {
            Platform::registry::CreateKey(Platform::registry::Root::LocalMachine, kPolicyKey);
            if (Ivra::Utility::SetStringRegValue(HKEY_LOCAL_MACHINE, kPolicyKey, L"Path64", Utf8ToWide(folder)) == 0)
                s_main.Normal("Install folder recorded: '%s'", folder.c_str());
        }
    }
    s_main.Detailed("Leave SvcInstall");
}

std::string SessionLauncherService::installedProgramFolder() {
#ifdef IVRA_PROGRAM_FOLDER_FROM_SERVICE
    // The program's folder as the install lays it out beside this service, while nobody else can change
    // the program there.
    const std::string folder =
        Platform::paths::RealPath(Platform::paths::ExecutableFolder() + "/" IVRA_PROGRAM_FOLDER_FROM_SERVICE);
    if (!folder.empty() && Platform::paths::IsProtectedPath(folder + "/" + kProgramFileName)) return folder + "/";
#endif
    return std::string();
}

void SessionLauncherService::SvcMain() {
    s_main.Detailed("Start SvcMain");
    ReportSvcStatus(SERVICE_START_PENDING, 0, 3000);
    // The stop event (manual reset, not set) came with the service object, before any control can reach
    // the handler.
    s_main.Detailed("Enter SvcInit");
    ReportSvcStatus(SERVICE_RUNNING, 0, 0);
    launchPad(*m_stopEvent);
    log_stop();
    ReportSvcStatus(SERVICE_STOPPED, 0, 0);
}

void SessionLauncherService::ReportSvcStatus(uint32_t currentState, uint32_t win32ExitCode, uint32_t waitHint) {
    s_main.Detailed("Enter ReportSvcStatus");
    SERVICE_STATUS copy;
    {
        std::lock_guard<std::mutex> lock(m_statusLock);
        m_status.dwCurrentState = currentState;
        m_status.dwWin32ExitCode = win32ExitCode;
        m_status.dwWaitHint = waitHint;
        m_status.dwControlsAccepted = currentState == SERVICE_START_PENDING ? 0 : SERVICE_ACCEPT_STOP;
        m_status.dwCheckPoint =
            currentState == SERVICE_RUNNING || currentState == SERVICE_STOPPED ? 0 : m_checkPoint++;
        copy = m_status;
    }
    m_system.host.SetServiceStatus(copy);
    s_main.Detailed("Leave ReportSvcStatus");
}

SERVICE_STATUS SessionLauncherService::Status() {
    std::lock_guard<std::mutex> lock(m_statusLock);
    return m_status;
}

void SessionLauncherService::SvcCtrlHandler(uint32_t control) {
    s_main.Detailed("Enter SvcCtrlHandler");
    if (control == SERVICE_CONTROL_STOP) {
        ReportSvcStatus(SERVICE_STOP_PENDING, 0, 0);
        m_stopEvent->Set();
        ReportSvcStatus(Status().dwCurrentState, 0, 0);
    }
    s_main.Detailed("Leave SvcCtrlHandler");
}

void SessionLauncherService::SvcReportEvent(const std::string& function, int lastError) {
    s_main.Detailed("Enter SvcReportEvent");
    if (auto source = Platform::eventlog::Source::Register(kServiceName)) {
        char text[80];
        snprintf(text, sizeof text, "%s failed with %d", function.c_str(), lastError);
        source->Report(Platform::eventlog::kTypeError, 0, kEventIdFailure, text);
    }
    s_main.Detailed("Leave SvcReportEvent");
}

std::string SessionLauncherService::readInstallPathFromRegistry() {
    std::wstring path;
    Ivra::Utility::GetStringRegValue(HKEY_LOCAL_MACHINE, kPolicyKey, L"Path64", path, L"");
    if (path.empty()) Ivra::Utility::GetStringRegValue(HKEY_LOCAL_MACHINE, kPolicyKey32, L"Path", path, L"");
    return WideToUtf8(path);
}

void SessionLauncherService::getInstallPath(char* buffer, size_t size) {
    s_utility.Detailed("Enter getInstallPath");
    if (!buffer || size == 0) {
        s_utility.Normal("Invalid path destination specified (%p, %d)", static_cast<void*>(buffer), static_cast<int>(size));
        return;
    }
    std::string folder = readInstallPathFromRegistry();
    // A service started before anything recorded the folder (systemd starts the installed unit as it
    // is) finds the program the install put beside it.
    if (folder.empty()) folder = installedProgramFolder();
    const size_t n = std::min(folder.size(), size - 1);
    memcpy(buffer, folder.data(), n);
    buffer[n] = 0;
}

uint32_t SessionLauncherService::readCheckInterval() {
    uint32_t interval = kDefaultCheckIntervalMs;
    Ivra::Utility::GetDWORDRegValue(HKEY_LOCAL_MACHINE, kPolicyKey, L"CheckInterval", interval, kDefaultCheckIntervalMs);
    return interval <= 50 ? kDefaultCheckIntervalMs : interval;
}

bool SessionLauncherService::WaitOrStop(Platform::sync::Event& stopEvent, uint32_t ms) {
    return stopEvent.Wait(ms) == Platform::sync::kWaitObject0;
}

namespace {
// How long the service keeps the shutdown semaphore at its stop for the program to end on it.
constexpr uint64_t kReleaseWaitMs = 5000;
}  // namespace

void SessionLauncherService::launchPad(Platform::sync::Event& stopEvent) {
    s_log.Detailed("Enter launchPad");
    int error = 0;
    auto semaphore = Platform::sync::Semaphore::CreateNamed(kShutdownSemaphoreName, 0, 1, nullptr, &error);
    if (!semaphore) s_log.Normal("Error creating shutdown semaphore. Last error = %d", error);

    // The install folder names the program; it ends in a separator.
    char folderBuffer[4096];
    getInstallPath(folderBuffer, sizeof folderBuffer);
    const std::string folder = folderBuffer;
    const uint32_t interval = readCheckInterval();
    const std::string programPath = folder + kProgramFileName;
    s_log.Detailed("Using path: '%s', current directory: '%s', rate = %d", programPath.c_str(), folder.c_str(),
                   static_cast<int>(interval));

    uint32_t failedStarts = 0, quickExits = 0;
    bool programStarted = false;
    std::string startedSession;  // where the program was last started
    while (!stopEvent.IsSet()) {
        // A program that keeps ending at once, or starts that keep failing, wait ever longer in between.
        const uint32_t delay = RestartBackoff::DelayMs(std::max(failedStarts, quickExits));
        if (delay) {
            s_log.Detailed("Waiting %u ms before the next start", delay);
            if (WaitOrStop(stopEvent, delay)) break;
        }
        const auto console = m_system.sessions.ActiveConsoleSession();
        const std::string session = console ? console->id : std::string();
        // A service that was ended and started again finds the program it had started still there: it
        // watches that one rather than start a second service-identity instance, which the shutdown
        // semaphore could not end as well.
        const pid_t running = m_system.launcher.FindStartedInto(session, kProgramFileName);
        if (running) {
            s_log.Normal("The program started before (process %d) still runs in session %s", static_cast<int>(running),
                         session.c_str());
        }
        const bool started =
            running != 0 ||
            createProcessWithImpersonatedPermissions("winlogon.exe", "winsta0\\default", programPath, folder);
        // The service writes little: each start's lines reach the file at once.
        log_flush();
        if (!started) {
            ++failedStarts;
            continue;
        }
        failedStarts = 0;
        programStarted = true;
        startedSession = session;
        const uint64_t startedAt = NowMs();
        bool stopped = false;
        for (;;) {
            if (WaitOrStop(stopEvent, interval)) {
                stopped = true;
                break;
            }
            m_system.launcher.Reap();
            if (m_system.launcher.FindInSession(session, kProgramFileName) != 0) continue;
            s_log.Normal("Restart application");
            quickExits = NowMs() - startedAt < RestartBackoff::kQuickRunMs ? quickExits + 1 : 0;
            break;
        }
        if (stopped) break;
    }

    s_log.Normal("The service manager requested the service shut down.");
    if (!semaphore) {
        s_log.Normal("Unable to release shutdown semaphore. Last error = %d", Platform::sync::kErrorInvalidHandle);
    } else if (!semaphore->Release(1)) {
        s_log.Normal("Unable to release shutdown semaphore. Last error = %d", Platform::sync::kErrorTooManyPosts);
    } else if (programStarted) {
        // The semaphore is kept until the program has ended (bounded): a program started just before the
        // stop may not have opened it yet, and would find no semaphore once the service let go of it.
        const uint64_t until = NowMs() + kReleaseWaitMs;
        while (NowMs() < until) {
            m_system.launcher.Reap();
            if (m_system.launcher.FindInSession(startedSession, kProgramFileName) == 0) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
}

std::vector<std::string> SessionLauncherService::ProgramEnvironment(const ConsoleSession& session) {
    std::vector<std::string> env;
    bool home = false, user = false;
    for (char** e = environ; e && *e; ++e) {
        const std::string entry = *e;
        if (ServiceOnlyVariable(entry)) continue;
        home |= entry.rfind("HOME=", 0) == 0;
        user |= entry.rfind("USER=", 0) == 0;
        env.push_back(entry);
    }
    // The service identity's own profile, where the service was started without one.
    Platform::process::UserInfo self;
    if (Platform::process::LookUpUser(geteuid(), &self)) {
        if (!home) env.push_back("HOME=" + self.home);
        if (!user) {
            env.push_back("USER=" + self.name);
            env.push_back("LOGNAME=" + self.name);
        }
    }
    env.push_back("DISPLAY=" + session.display);
    // The session the program was started into: where it belongs, and where a later run of the service
    // finds it.
    env.push_back("XDG_SESSION_ID=" + session.id);
    env.push_back(std::string(Platform::identity::kServiceIdentityVariable) + "=" +
                  Platform::identity::kServiceIdentityValue);
    return env;
}

bool SessionLauncherService::createProcessWithImpersonatedPermissions(const std::string& tokenProcessName,
                                                                      const std::string& desktop,
                                                                      const std::string& programPath,
                                                                      const std::string& folder) {
    s_log.Detailed("Enter createProcessWithImpersonatedPermissions");
    (void)tokenProcessName;
    (void)desktop;
    std::optional<ConsoleSession> console;
    for (int attempt = 0; attempt < 10; ++attempt) {
        // A login manager that answers slowly must not hold a stop back for all ten questions.
        if (m_stopEvent->IsSet()) break;
        console = m_system.sessions.ActiveConsoleSession();
        m_system.sleep(100);
        if (console) break;
    }
    if (!console) {
        s_log.Normal("Error: Unable to get the active console");
        return false;
    }
    // The session's logon process, whose desktop the program joins: its leader, on its display.
    if (console->leader == 0 || console->display.empty()) {
        s_log.Normal("Error: unable to get the process id");
        return false;
    }
    if (kill(static_cast<pid_t>(console->leader), 0) != 0) {
        s_log.Normal("Error: opening the process failed. last error = %d", errno);
        return false;
    }

    s_log.Detailed("Removing unnecessary token privileges");
    const std::vector<std::string> privileges = m_system.launcher.TokenPrivileges();
    s_log.Detailed("\nChecking all privileges associated with this token (%lu)\n",
                   static_cast<unsigned long>(privileges.size()));
    const std::vector<std::string> removed = SelectPrivilegesToRemove(privileges);
    for (const std::string& p : removed) s_log.Detailed("Removing privilege: %s\n", p.c_str());

    // Only the installed program, by its absolute path, and only while nobody else can change it.
    std::string reason;
    if (programPath.empty() || programPath[0] != '/') {
        s_log.Normal("Error: the program path '%s' is not a full path", programPath.c_str());
        return false;
    }
    if (!Platform::paths::IsProtectedPath(programPath, &reason)) {
        s_log.Normal("Error: the program is not protected: %s", reason.c_str());
        return false;
    }

    int error = 0;
    const pid_t pid =
        m_system.launcher.Start(programPath, folder, ProgramEnvironment(*console), removed, &error);
    if (pid <= 0) {
        s_log.Normal("Error: creating the process failed. last error = %d", error);
        return false;
    }
    s_log.Normal("Started the program (process %d) in session %s on display %s", static_cast<int>(pid),
                 console->id.c_str(), console->display.c_str());
    s_log.Detailed("Leave createProcessWithImpersonatedPermissions");
    return true;
}

}  // namespace IvraDisplaySL
