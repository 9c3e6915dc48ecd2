// ivra-session-launcher (the service "IvraDisplaySL"): keeps the program `ivra` running in the session
// that owns the console (seat0's active session of the login manager), as the service identity on that
// session's display, with the privileges below removed. It starts the program again whenever it ends,
// and when the service stops it releases the named semaphore "Global\IvraAppShutdown", on which the
// program's service-identity instance closes itself; the service never ends the program by force.
//
//   ivra-session-launcher install     records the service in the service manager
//   ivra-session-launcher             runs as the service: under the service manager of this system
//                                     (which names it in IVRA_SERVICE_NAME) or under systemd (which
//                                     gives it NOTIFY_SOCKET and stops it with SIGTERM)
//
// The program is started only by its absolute path, from the install folder of the machine policy,
// and only while nobody but root and the service's user can change it or its folders. A program that
// keeps ending at once is started again ever less often (up to once a minute).
#pragma once

#include "Platform/sync/sync.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace IvraDisplaySL {

constexpr const char* kServiceName = "IvraDisplaySL";
constexpr const char* kShutdownSemaphoreName = "Global\\IvraAppShutdown";
constexpr const char* kProgramFileName = "ivra";
constexpr const wchar_t* kPolicyKey = L"Software\\Zaltor\\Ivra Display";
constexpr const wchar_t* kPolicyKey32 = L"Software\\WOW6432Node\\Zaltor\\Ivra Display";
constexpr uint32_t kDefaultCheckIntervalMs = 100;
constexpr uint32_t kEventIdFailure = 0xC0020001u;
constexpr uint32_t kNoConsoleSession = 0xFFFFFFFFu;

// Service states and the stop control, numbered as the service manager numbers them.
constexpr uint32_t SERVICE_STOPPED = 1, SERVICE_START_PENDING = 2, SERVICE_STOP_PENDING = 3, SERVICE_RUNNING = 4;
constexpr uint32_t SERVICE_CONTROL_STOP = 1;
constexpr uint32_t SERVICE_ACCEPT_STOP = 1;
constexpr uint32_t SERVICE_WIN32_OWN_PROCESS = 0x10;
constexpr int ERROR_FAILED_SERVICE_CONTROLLER_CONNECT = 1063;

struct SERVICE_STATUS {
    uint32_t dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    uint32_t dwCurrentState = SERVICE_STOPPED;
    uint32_t dwControlsAccepted = 0;
    uint32_t dwWin32ExitCode = 0;
    uint32_t dwServiceSpecificExitCode = 0;
    uint32_t dwCheckPoint = 0;
    uint32_t dwWaitHint = 0;
};

// The privileges removed from the copied token, in this order, compared by exact name.
const std::vector<std::string>& PrivilegesToRemove();
// Which of the token's privileges go: those on the list, in token order.
std::vector<std::string> SelectPrivilegesToRemove(const std::vector<std::string>& tokenPrivileges);

// The service manager the service runs under.
class ServiceHost {
public:
    virtual ~ServiceHost() = default;
    // StartServiceCtrlDispatcher: runs serviceMain on a thread of its own and hands the controls to the
    // handler on this one; returns once the service has stopped. False, with *error, when this process
    // was not started as a service.
    virtual bool RunDispatcher(const std::function<void()>& serviceMain,
                               const std::function<void(uint32_t control)>& handler, int* error) = 0;
    // SetServiceStatus.
    virtual bool SetServiceStatus(const SERVICE_STATUS& status) = 0;
};

// The login manager's console: seat0's active session.
struct ConsoleSession {
    std::string id;
    uid_t user = 0;
    std::string display;  // the session's X display, empty when it has none
    std::string sessionClass;
    uint32_t leader = 0;  // the session's leader process
};
class ConsoleSessions {
public:
    virtual ~ConsoleSessions() = default;
    // None when no session owns the console now (or the login manager cannot be asked).
    virtual std::optional<ConsoleSession> ActiveConsoleSession() = 0;
};

// Starting the program and finding it again.
class ProgramLauncher {
public:
    virtual ~ProgramLauncher() = default;
    // The privileges of the service's own token that a copy of it would carry.
    virtual std::vector<std::string> TokenPrivileges() = 0;
    // Starts the program with no arguments in the folder, with that environment and with the privileges
    // removed; the process id, or -1 with *error (an errno value).
    virtual pid_t Start(const std::string& program, const std::string& folder, const std::vector<std::string>& environment,
                        const std::vector<std::string>& removedPrivileges, int* error) = 0;
    // The first process of that executable name (without case) in the session: a program this service
    // started, or one of the login manager's session. 0 when there is none.
    virtual pid_t FindInSession(const std::string& sessionId, const std::string& executableName) = 0;
    // A program that this service, or an earlier run of it, started into the session and that still runs;
    // 0 when there is none.
    virtual pid_t FindStartedInto(const std::string& sessionId, const std::string& executableName) = 0;
    // Collects the programs of ours that have ended.
    virtual void Reap() = 0;
};

struct ServiceSystem {
    ServiceHost& host;
    ConsoleSessions& sessions;
    ProgramLauncher& launcher;
    std::function<void(uint32_t ms)> sleep;  // Sleep
};

class SessionLauncherService {
public:
    explicit SessionLauncherService(ServiceSystem system)
        : m_system(std::move(system)), m_stopEvent(std::make_unique<Platform::sync::Event>(true, false)) {}

    // The program: argv[0] is its own path. Always 0.
    int wmain(const std::vector<std::string>& args);

    void SvcInstall();
    void SvcMain();
    void SvcCtrlHandler(uint32_t control);
    void ReportSvcStatus(uint32_t currentState, uint32_t win32ExitCode, uint32_t waitHint);
    void SvcReportEvent(const std::string& function, int lastError);
    void launchPad(Platform::sync::Event& stopEvent);
    bool createProcessWithImpersonatedPermissions(const std::string& tokenProcessName, const std::string& desktop,
                                                  const std::string& programPath, const std::string& folder);

    static void setUpServiceLog();
    // A flag and a value: set only when the variable reads as a decimal integer other than 0.
    static std::pair<bool, long> readEnvironmentInteger(const char* name);
    static std::string readInstallPathFromRegistry();
    // The program's folder beside this installed service (ending in a separator), or empty.
    static std::string installedProgramFolder();
    static void getInstallPath(char* buffer, size_t size);
    // CheckInterval of the machine policy: 100 when absent or 50 or less.
    static uint32_t readCheckInterval();

    // The status as last reported (tests).
    SERVICE_STATUS Status();

private:
    // The environment the program gets: the service's own, with the session's display and the service
    // identity's marker.
    std::vector<std::string> ProgramEnvironment(const ConsoleSession& session);
    // Waits while the stop event is not set; true when it is.
    bool WaitOrStop(Platform::sync::Event& stopEvent, uint32_t ms);

    ServiceSystem m_system;
    std::mutex m_statusLock;  // the status is reported from the service's thread and the control handler's
    SERVICE_STATUS m_status;
    uint32_t m_checkPoint = 1;
    std::unique_ptr<Platform::sync::Event> m_stopEvent;
    std::string m_lastStartedSession;
};

// Bounds on starting a program that keeps ending at once, or starts that keep failing.
struct RestartBackoff {
    static constexpr uint32_t kQuickRunMs = 10000;  // a run shorter than this counts as a quick exit
    static constexpr uint32_t kFreeRestarts = 3;    // so many quick exits or failed starts in a row cost nothing
    static constexpr uint32_t kFirstDelayMs = 1000;
    static constexpr uint32_t kMaxDelayMs = 60000;
    // The wait before the next start after so many quick exits or failures in a row.
    static uint32_t DelayMs(uint32_t inARow);
};

}  // namespace IvraDisplaySL
