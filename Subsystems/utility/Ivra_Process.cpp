#include "Subsystems/utility/Ivra_Process.h"

#include "Platform/identity/identity.h"
#include "Platform/paths/paths.h"
#include "Platform/process/process.h"
#include "Subsystems/utility/Ivra_Log.h"
#include "Subsystems/utility/Ivra_Text.h"
#include "Subsystems/utility/Ivra_WindowsUtil.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace Ivra::Utility {

namespace proc = Platform::process;

namespace {

const Ivra::Logger::UnitLog s_log{L"Ivra_Process"};

constexpr int kErrorNoToken = 1008;
constexpr int kErrorPrivilegeNotHeld = 1314;
constexpr int kErrorInvalidParameter = 87;
constexpr size_t kCreateProcessCommandLineChars = 2308;
constexpr size_t kOpenUrlCommandLineChars = 4096;

// The console user's "token": the user signed in on the console session. Only SYSTEM (or root) may
// take another user's; a process may always take its own.
bool QueryUserToken(uint32_t session, uid_t* user, int* error) {
    const proc::ConsoleSession console = proc::ActiveConsoleSession();
    if (session == proc::kNoSession || console.id != session || !console.user) {
        *error = kErrorNoToken;
        return false;
    }
    if (*console.user != geteuid() && geteuid() != 0) {
        *error = kErrorPrivilegeNotHeld;
        return false;
    }
    *user = *console.user;
    *error = 0;
    return true;
}

uint32_t ConsoleSessionId() { return proc::ActiveConsoleSession().id; }

// The console session's user, with the log lines of why there is none (no console session, or its token
// may not be taken).
bool ConsoleUserToken(uid_t* user) {
    const uint32_t session = ConsoleSessionId();
    if (session == proc::kNoSession)
        s_log.Normal(L"WTSGetActiveConsoleSessionId indicates that there is no session attached to the physical console!");
    int error = 0;
    if (session == proc::kNoSession || !QueryUserToken(session, user, &error)) {
        if (session != proc::kNoSession) s_log.Normal(L"WTSQueryUserToken failed with error = 0x%08X", error);
        s_log.Normal(L"Unable to duplicate token for current user. Do you have permissions to do so?");
        return false;
    }
    return true;
}

std::string Env(const char* name) {
    const char* v = getenv(name);
    return v ? std::string(v) : std::string();
}

// The environment of a program started in the user's session: the user's own variables, and the
// desktop session's display and message bus.
std::vector<std::string> DesktopEnvironment(uid_t uid, bool inherit) {
    std::vector<std::string> env = proc::UserEnvironment(uid, inherit);
    // The service identity is never handed on: a program started for the user is not SYSTEM.
    const std::string marker = std::string(Platform::identity::kServiceIdentityVariable) + "=";
    std::erase_if(env, [&](const std::string& e) { return e.rfind(marker, 0) == 0 || e.rfind("IVRA_SERVICE_NAME=", 0) == 0; });
    if (!inherit) {
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY"})
            if (const char* v = getenv(name)) env.push_back(std::string(name) + "=" + v);
        env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/" + std::to_string(uid) + "/bus");
    }
    return env;
}

bool StartAsConsoleUser(const std::string& path, const std::vector<std::string>& args, size_t commandLineChars) {
    uid_t user = 0;
    if (!ConsoleUserToken(&user)) return false;
    int error = 0;
    if (commandLineChars >= kCreateProcessCommandLineChars) {
        s_log.Normal(L"CreateProcessAsUser failed with error = 0x%08X", kErrorInvalidParameter);
        return false;
    }
    proc::SpawnOptions options;
    options.environment = DesktopEnvironment(user, true);
    options.userId = user;
    options.newSession = true;
    std::vector<std::string> argv = {path};
    argv.insert(argv.end(), args.begin(), args.end());
    const pid_t pid = proc::Spawn(path, argv, options, &error);
    if (pid < 0) {
        s_log.Normal(L"CreateProcessAsUser failed with error = 0x%08X", error);
        return false;
    }
    proc::ReapInBackground(pid);
    return true;
}

// The mailto handler of a user's desktop: the first desktop entry that the mimeapps lists name for
// x-scheme-handler/mailto, and the program of its Exec line.
std::string MailHandlerDesktopId(const std::vector<std::string>& configDirs) {
    for (const std::string& dir : configDirs) {
        for (const char* file : {"/mimeapps.list", "/defaults.list"}) {
            std::ifstream f(dir + file);
            bool inDefaults = false;
            for (std::string line; std::getline(f, line);) {
                if (!line.empty() && line[0] == '[') {
                    inDefaults = line == "[Default Applications]";
                    continue;
                }
                if (!inDefaults || line.rfind("x-scheme-handler/mailto=", 0) != 0) continue;
                std::string value = line.substr(24);
                value = value.substr(0, value.find(';'));
                if (!value.empty() && value.find('/') == std::string::npos) return value;
            }
        }
    }
    return {};
}

std::string ExecProgram(const std::string& desktopFile, const std::vector<std::string>& pathDirs) {
    std::ifstream f(desktopFile);
    bool inEntry = false;
    for (std::string line; std::getline(f, line);) {
        if (!line.empty() && line[0] == '[') {
            inEntry = line == "[Desktop Entry]";
            continue;
        }
        if (!inEntry || line.rfind("Exec=", 0) != 0) continue;
        std::string command = line.substr(5);
        std::string program;
        if (!command.empty() && command[0] == '"') {
            const size_t end = command.find('"', 1);
            program = command.substr(1, end == std::string::npos ? std::string::npos : end - 1);
        } else {
            program = command.substr(0, command.find(' '));
        }
        if (program.empty()) return {};
        if (program[0] == '/') return access(program.c_str(), X_OK) == 0 ? program : std::string();
        if (program.find('/') != std::string::npos) return {};
        for (const std::string& dir : pathDirs) {
            const std::string candidate = dir + "/" + program;
            if (access(candidate.c_str(), X_OK) == 0) return candidate;
        }
        return {};
    }
    return {};
}

std::vector<std::string> SplitPathList(const std::string& list) {
    std::vector<std::string> out;
    std::stringstream ss(list);
    for (std::string item; std::getline(ss, item, ':');)
        if (!item.empty() && item[0] == '/') out.push_back(item);
    return out;
}

bool IsWebOrMailLink(const std::string& url) { return !url.empty() && url[0] != '/' && proc::IsOpenableTarget(url); }

std::mutex g_timerMutex;
std::map<uint32_t, int> g_timerRequests;

// The process's power-throttling exception for timer resolution; there is nothing to apply outside
// the systems that throttle timers of hidden windows.
bool SetPowerThrottlingProcessState(uint32_t /*stateMask*/) { return true; }

}  // namespace

namespace Ivra_Process {

bool IsConsoleUserLoggedOn() {
    uid_t user = 0;
    int error = 0;
    return QueryUserToken(ConsoleSessionId(), &user, &error);
}

std::vector<std::wstring> SplitCommandLine(const std::wstring& text) {
    std::vector<std::wstring> out;
    std::wstring current;
    bool inQuotes = false, have = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const wchar_t c = text[i];
        if (c == L'\\' && i + 1 < text.size() && text[i + 1] == L'"') {
            current += L'"';
            have = true;
            ++i;
        } else if (c == L'"') {
            inQuotes = !inQuotes;
            have = true;
        } else if ((c == L' ' || c == L'\t') && !inQuotes) {
            if (have) out.push_back(current);
            current.clear();
            have = false;
        } else {
            current += c;
            have = true;
        }
    }
    if (have) out.push_back(current);
    return out;
}

bool CreateProcessAsConsoleUser(const std::wstring& executablePath, const std::vector<std::wstring>& arguments) {
    // The length of the command line the arguments would make: the quoted path and each argument.
    size_t chars = executablePath.size() + 2;
    std::vector<std::string> args;
    for (const std::wstring& a : arguments) {
        chars += 1 + a.size();
        args.push_back(WideToUtf8(a));
    }
    return StartAsConsoleUser(WideToUtf8(executablePath), args, chars);
}

bool CreateProcessAsConsoleUser(const wchar_t* executablePath, const wchar_t* arguments) {
    if (!executablePath) return false;
    const std::wstring text = arguments ? std::wstring(arguments) : std::wstring();
    size_t chars = wcslen(executablePath) + 2 + (text.empty() ? 0 : 1 + text.size());
    std::vector<std::string> args;
    for (const std::wstring& a : SplitCommandLine(text)) args.push_back(WideToUtf8(a));
    return StartAsConsoleUser(WideToUtf8(executablePath), args, chars);
}

bool StartSelfAsConsoleUser(const wchar_t* arguments) {
    const std::wstring self = Ivra_WindowsUtil::GetModulePath();
    if (!CreateProcessAsConsoleUser(self.c_str(), arguments)) {
        s_log.Normal(L"Failed to create process as currently logged in user!");
        return false;
    }
    return true;
}

std::wstring GetDefaultMailClientPath() {
    uid_t user = 0;
    if (!ConsoleUserToken(&user)) return {};
    proc::UserInfo info;
    if (!proc::LookUpUser(user, &info)) {
        s_log.Normal(L"ImpersonateLoggedOnUser failed with error = 0x%08X", kErrorNoToken);
        return {};
    }
    // The user's own folders; for the caller's own user its XDG variables hold.
    const bool self = user == getuid();
    std::string configHome = self ? Env("XDG_CONFIG_HOME") : std::string();
    if (configHome.empty()) configHome = info.home + "/.config";
    std::string dataHome = self ? Env("XDG_DATA_HOME") : std::string();
    if (dataHome.empty()) dataHome = info.home + "/.local/share";
    std::string dataDirs = self ? Env("XDG_DATA_DIRS") : std::string();
    if (dataDirs.empty()) dataDirs = "/usr/local/share:/usr/share";
    std::vector<std::string> configDirs = {configHome, "/etc/xdg"};
    std::vector<std::string> appDirs = {dataHome + "/applications"};
    for (const std::string& d : SplitPathList(dataDirs)) {
        configDirs.push_back(d + "/applications");
        appDirs.push_back(d + "/applications");
    }
    configDirs.insert(configDirs.begin() + 1, dataHome + "/applications");

    const std::string desktopId = MailHandlerDesktopId(configDirs);
    std::string program;
    if (!desktopId.empty()) {
        const std::vector<std::string> pathDirs = SplitPathList(self && !Env("PATH").empty() ? Env("PATH") : "/usr/local/bin:/usr/bin:/bin");
        for (const std::string& dir : appDirs) {
            struct stat st;
            const std::string file = dir + "/" + desktopId;
            if (stat(file.c_str(), &st) != 0) continue;
            program = ExecProgram(file, pathDirs);
            break;
        }
    }
    if (program.empty()) s_log.Normal(L"AssocQueryString failed with COM error = 0x%08X", 0x80070483u);
    return Utf8ToWide(program);
}

bool OpenURL(const std::wstring& url) {
    s_log.Normal(L"Attempting to open URL [%ls]", url.c_str());
    if (!IsWebOrMailLink(WideToUtf8(url))) {
        s_log.Normal(L"Refusing to open [%ls]: only http, https and mailto links are opened.", url.c_str());
        return false;
    }
    if (IsUserSystem()) {
        s_log.Normal(L"Attempting to open URL as the current console user...");
        return OpenURLAsConsoleUser(url);
    }
    s_log.Normal(L"Using ShellExecute to open the URL...");
    return proc::OpenWithDesktop(WideToUtf8(url));
}

bool OpenURLAsConsoleUser(const std::wstring& url) {
    const uint32_t session = ConsoleSessionId();
    if (session == proc::kNoSession) {
        s_log.Normal(L"No active console session found.");
        return false;
    }
    uid_t user = 0;
    int error = 0;
    if (!QueryUserToken(session, &user, &error)) {
        s_log.Normal(L"WTSQueryUserToken failed with error code: %d", error);
        return false;
    }
    if (!SetTokenPrivilege(geteuid(), L"SeIncreaseQuotaPrivilege", true))
        s_log.Normal(L"Failed to enable SeIncreaseQuotaPrivilege.");
    if (user != geteuid() && !SetTokenPrivilege(geteuid(), L"SeAssignPrimaryTokenPrivilege", true)) {
        s_log.Normal(L"Failed to enable SeAssignPrimaryTokenPrivilege.");
        return false;
    }
    proc::UserInfo info;
    if (!proc::LookUpUser(user, &info)) {
        s_log.Normal(L"WTSQuerySessionInformation failed with error code: %d", kErrorNoToken);
        return false;
    }
    const std::string target = WideToUtf8(url);
    if (!IsWebOrMailLink(target)) {
        s_log.Normal(L"CreateProcessAsUser failed with error code: %d", kErrorInvalidParameter);
        return false;
    }
    // The command line it makes: the opener quoted, a blank and the link quoted.
    const std::string opener = proc::DesktopOpenerFor(target);
    if (opener.size() + target.size() + 5 >= kOpenUrlCommandLineChars) {
        s_log.Normal(L"URL is too long.");
        return false;
    }
    proc::SpawnOptions options;
    options.environment = DesktopEnvironment(user, false);
    options.userId = user;
    if (!proc::OpenWithDesktop(target, options, &error)) {
        s_log.Normal(L"CreateProcessAsUser failed with error code: %d", error);
        return false;
    }
    return true;
}

bool SetTokenPrivilege(uid_t tokenUser, const std::wstring& privilegeName, bool enable) {
    if (privilegeName != L"SeAssignPrimaryTokenPrivilege" && privilegeName != L"SeIncreaseQuotaPrivilege")
        return false;  // no such privilege
    if (!enable) return true;
    // Only the superuser can start programs as another user.
    return tokenUser == 0 && geteuid() == 0;
}

bool SetMinimumTimerResolution(uint32_t milliseconds) {
    s_log.Detailed(L"Setting minimum timer resolution to %d ms", static_cast<int>(milliseconds));
    if (milliseconds < 1 || milliseconds > 1000000) {
        s_log.Normal(L"Error setting minimum timer resolution %d", 97);
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(g_timerMutex);
        ++g_timerRequests[milliseconds];
    }
    if (Ivra_WindowsUtil::IsWindows11OrLater()) return SetPowerThrottlingProcessState(0);
    return true;
}

bool ClearMinimumTimerResolution(uint32_t milliseconds) {
    s_log.Detailed(L"Clearing minimum timer resolution from %d ms", static_cast<int>(milliseconds));
    {
        std::lock_guard<std::mutex> lock(g_timerMutex);
        auto it = g_timerRequests.find(milliseconds);
        if (it == g_timerRequests.end()) {
            s_log.Normal(L"Error clearing minimum timer resolution %d", 97);
            return false;
        }
        if (--it->second == 0) g_timerRequests.erase(it);
    }
    if (Ivra_WindowsUtil::IsWindows11OrLater()) return SetPowerThrottlingProcessState(4);
    return true;
}

}  // namespace Ivra_Process

std::wstring GetSIDForCurrentConsoleUser(int waitSeconds) {
    s_log.Normal(L"GetSIDForCurrentConsoleUser");
    const uint32_t session = ConsoleSessionId();
    const bool system = Ivra_Process::IsUserSystem();
    int attempts = 1;
    if (system) attempts = waitSeconds == -1 ? 1200 : waitSeconds <= 0 ? 1 : 4 * waitSeconds;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        uid_t user = 0;
        int error = 0;
        if (QueryUserToken(session, &user, &error)) {
            s_log.Normal(L"WTSQueryUserToken - Successfully got the user token.");
            return Utf8ToWide(Platform::identity::SidForUser(user));
        }
        if (error != kErrorNoToken) {
            s_log.Normal(L"WTSQueryUserToken - Unable to get the user token, retry count = %d, error = 0x%08X", attempt,
                         error);
            return {};
        }
        s_log.Normal(L"WTSQueryUserToken - retry count = %d, failed with error = 0x%08X", attempt, error);
        if (attempt + 1 < attempts) std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    s_log.Normal(L"WTSQueryUserToken - Unable to get the user token. User is System: %d", system ? 1 : 0);
    return {};
}

bool OpenMailURI(const wchar_t* uri) {
    if (!uri) {
        s_log.Normal(L"ERROR: Null URI passed into OpenMailURI.");
        return false;
    }
    s_log.Normal(L"Attempting to open mail URI [%ls]", uri);
    const std::string target = WideToUtf8(uri);
    if (target.size() < 7 || ToLowerCopy(target.substr(0, 7)) != "mailto:" || !proc::IsOpenableTarget(target)) {
        s_log.Normal(L"Refusing to open [%ls]: not a mailto link.", uri);
        return false;
    }
    if (!Ivra_Process::IsUserSystem()) {
        s_log.Normal(L"Using ShellExecute to open the mail URI...");
        return proc::OpenWithDesktop(target);
    }
    s_log.Normal(L"Attempting to open mail URI as the current console user...");
    const std::wstring client = Ivra_Process::GetDefaultMailClientPath();
    if (client.empty()) {
        s_log.Normal(L"Failed to get the default web mail client path for the current console user!");
        return false;
    }
    // The link is one argument of the mail program.
    if (!Ivra_Process::CreateProcessAsConsoleUser(client, std::vector<std::wstring>{uri})) {
        s_log.Normal(L"Failed to create process as currently logged in user!");
        return false;
    }
    return true;
}

}  // namespace Ivra::Utility
