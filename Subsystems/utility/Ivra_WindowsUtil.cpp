#include "Subsystems/utility/Ivra_WindowsUtil.h"

#include "Platform/display/display.h"
#include "Platform/input/input.h"
#include "Platform/paths/paths.h"
#include "Platform/process/process.h"
#include "Platform/registry/registry.h"
#include "Platform/windows/windows.h"
#include "Subsystems/utility/Ivra_Log.h"
#include "Subsystems/utility/Ivra_Process.h"
#include "Subsystems/utility/Ivra_Registry.h"
#include "Subsystems/utility/Ivra_Text.h"

#include <cerrno>
#include <cpuid.h>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <glob.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <pwd.h>
#include <mutex>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <unistd.h>

namespace Ivra::Utility {

namespace proc = Platform::process;

namespace {

const Ivra::Logger::UnitLog s_log{L"Ivra_WindowsUtil"};

std::string ReadSmallFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// The autostart entry's Exec line: the program path in double quotes, with the characters that the
// desktop-entry format reserves inside quotes escaped.
std::string QuotedExec(const std::string& path) {
    std::string out = "\"";
    for (char c : path) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// Writes the desktop's autostart entry where the desktop has autostart entries (a desktop session or
// an existing autostart folder).
void WriteAutostartEntry(const std::wstring& launcherPath, bool hidden) {
    const std::string path = Ivra_WindowsUtil::AutostartEntryPath();
    const std::string folder = path.substr(0, path.rfind('/'));
    struct stat st;
    const bool desktop = getenv("XDG_CURRENT_DESKTOP") && *getenv("XDG_CURRENT_DESKTOP");
    if (!desktop && stat(folder.c_str(), &st) != 0) return;
    if (!Platform::paths::MakeFolders(folder, 0700)) return;
    std::string exec;
    if (launcherPath.empty()) {
        // Keep the program of an entry that exists; there is none to flip otherwise.
        std::istringstream old(ReadSmallFile(path));
        for (std::string line; std::getline(old, line);)
            if (line.rfind("Exec=", 0) == 0) exec = line.substr(5);
        if (exec.empty()) return;
    } else {
        exec = QuotedExec(WideToUtf8(launcherPath));
    }
    const std::string text = "[Desktop Entry]\nType=Application\nName=Ivra Display\nExec=" + exec +
                             "\nHidden=" + (hidden ? "true" : "false") +
                             "\nX-GNOME-Autostart-enabled=" + (hidden ? "false" : "true") + "\n";
    const std::string tmp = path + ".tmp";
    {
        std::ofstream f(tmp, std::ios::trunc);
        if (!f) return;
        f << text;
    }
    if (rename(tmp.c_str(), path.c_str()) != 0) unlink(tmp.c_str());
}

}  // namespace

// Operating system and windows -------------------------------------------------------------------

namespace {

// The version query fails the same way every time: its line is written once per log file, not on every
// call (a timer-resolution request asks each time).
void LogVersionUnavailable() {
    static std::mutex mutex;
    static std::wstring loggedTo;
    static bool logged = false;
    const std::wstring file = log_get_file_name();
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (logged && loggedTo == file) return;
        logged = true;
        loggedTo = file;
    }
    s_log.Normal(L"Could not retrieve Windows OS version information");
}

}  // namespace

bool GetWindowsOSVersionInfo(uint32_t* buildNumber) {
    // There is no Windows version on this system: the version query is missing, as a missing module is.
    (void)buildNumber;
    return false;
}

int GetActiveMonitors() {
    const int count = Platform::display::ActiveMonitorCount();
    if (count < 0) {
        s_log.Normal(L"GetActiveMonitors failed with error: %d", 1);
        return 0;
    }
    return count;
}

namespace Ivra_WindowsUtil {

bool IsWindows11OrLater() {
    uint32_t build = 0;
    if (!GetWindowsOSVersionInfo(&build)) {
        LogVersionUnavailable();
        return false;
    }
    return build > 21999;
}

void SetDarkTitleBar(IvraWindowHandle window, bool dark) {
    if (!Platform::windows::WindowExists(window)) return;
    // The window manager draws the title bar in the theme variant the window asks for; before Windows 11
    // the title bar takes the new variant only when the window is shown again.
    uint32_t build = 0;
    const bool known = GetWindowsOSVersionInfo(&build);
    if (!known) LogVersionUnavailable();
    Platform::windows::SetThemeVariant(window, dark ? "dark" : "light", !(known && build >= 22000));
}

bool IsWindowAccessible(IvraWindowHandle window) {
    // The owning process of a top-level window: this one, or one that this process may act on.
    int pid = 0;
    if (!Platform::windows::TopLevelWindowProcess(window, &pid)) return false;
    if (pid == getpid()) return true;
    struct stat st;
    if (stat(("/proc/" + std::to_string(pid)).c_str(), &st) != 0) return false;
    return geteuid() == 0 || st.st_uid == geteuid();
}

std::wstring GetInputDesktopName() {
    // The input layer keeps the one answer: "Default", or "Winlogon" while the lock screen takes input.
    return Platform::input::InputDesktopName();
}

std::wstring GetUserObjectName(void* userObject) {
    return Utf8ToWide(Platform::windows::DisplayConnectionName(userObject));
}

}  // namespace Ivra_WindowsUtil

// Processes -----------------------------------------------------------------------------------------

int DoesProcessExists(const std::vector<std::wstring>& names, const std::vector<std::wstring>* pathParts) {
    const bool withPaths = pathParts && pathParts->size() == names.size();
    std::vector<std::string> narrow;
    for (const std::wstring& n : names) narrow.push_back(WideToUtf8(n));
    for (const proc::ProcessEntry& p : proc::Snapshot()) {
        for (size_t i = 0; i < narrow.size(); ++i) {
            if (p.pid == 0 || p.imageName != narrow[i]) continue;
            if (!withPaths) return static_cast<int>(i);
            std::string path;
            int error = 0;
            if (!proc::ImagePath(p.pid, &path, &error)) {
                if (error == proc::kErrorAccessDenied)
                    s_log.Detailed("DoesProcessExists could not open the process, error : %d", error);
                else
                    s_log.Normal("DoesProcessExists could not query the image file name, error : %d", error);
                continue;
            }
            const std::string part = WideToUtf8((*pathParts)[i]);
            if (part.empty() || path.find(part) != std::string::npos) return static_cast<int>(i);
        }
    }
    return -1;
}

namespace Ivra_WindowsUtil {

bool IsProcessRunning(const std::wstring& imageName, const std::wstring& pathPart) {
    const std::vector<std::wstring> names = {imageName};
    const std::vector<std::wstring> parts = {pathPart};
    return DoesProcessExists(names, pathPart.empty() ? nullptr : &parts) >= 0;
}

bool IsSecureDesktopProcessRunning() {
    const std::vector<std::wstring> names = {L"LogonUI.exe", L"consent.exe"};
    const std::vector<std::wstring> parts = {L"Windows\\System32", L"Windows\\System32"};
    return DoesProcessExists(names, &parts) >= 0;
}

std::wstring GetModulePath() { return Utf8ToWide(Platform::paths::ExecutablePath()); }

bool RelaunchApplication(const std::wstring& arguments) {
    const std::string path = Platform::paths::ExecutablePath();
    if (path.empty()) {
        s_log.Normal(L"GetModuleFileName failed with error: %d", proc::kErrorFileNotFound);
        return false;
    }
    std::vector<std::string> argv = {path};
    for (const std::wstring& a : Ivra_Process::SplitCommandLine(arguments)) argv.push_back(WideToUtf8(a));
    proc::SpawnOptions options;
    options.newSession = true;
    int error = 0;
    const pid_t pid = proc::Spawn(path, argv, options, &error);
    if (pid < 0) {
        s_log.Normal(L"CreateProcess failed with error: %d", error);
        return false;
    }
    proc::ReapInBackground(pid);
    return true;
}

// Open at login and machine values ------------------------------------------------------------------

bool HasRunValue(const std::wstring& valueName) {
    return Ivra_Registry::RegValueExists(HKEY_CURRENT_USER, kRunKey, valueName);
}

bool IsOpenAtLoginRegistered() { return HasRunValue(kOpenAtLoginValueName); }

bool IsOpenAtLoginEnabled(const std::wstring& valueName) {
    if (!HasRunValue(valueName)) return false;
    if (!Ivra_Registry::RegValueExists(HKEY_CURRENT_USER, kStartupApprovedRunKey, valueName)) return true;
    std::vector<uint8_t> data;
    if (GetBinaryRegValue(HKEY_CURRENT_USER, kStartupApprovedRunKey, valueName, data) != 0) return false;
    // A value without data carries no "disabled" bit: the entry counts as enabled.
    return data.empty() || (data[0] & 1) == 0;
}

bool IsOpenAtLoginEnabled() { return IsOpenAtLoginEnabled(kOpenAtLoginValueName); }

std::string AutostartEntryPath() {
    const char* config = getenv("XDG_CONFIG_HOME");
    std::string base;
    if (config && *config == '/') {
        base = config;
    } else {
        const char* home = getenv("HOME");
        base = std::string(home && *home ? home : "/tmp") + "/.config";
    }
    return base + "/autostart/" + kAutostartFileName;
}

bool SetOpenAtLogin() {
    const std::wstring install = GetInstallPath();
    if (install.empty()) return false;
    // The value is the launcher's path in double quotes, so that a folder with blanks names one program.
    const std::wstring launcher = install + kLauncherFileName;
    // The Run key is always there on the original system; a fresh hive gets it here.
    Platform::registry::CreateKey(Platform::registry::Root::CurrentUser, kRunKey);
    if (SetStringRegValue(HKEY_CURRENT_USER, kRunKey, kOpenAtLoginValueName, L"\"" + launcher + L"\"") != 0) return false;
    WriteAutostartEntry(launcher, !IsOpenAtLoginEnabled());
    return true;
}

bool DisableOpenAtLoginApproval() {
    if (!IsOpenAtLoginEnabled(kOpenAtLoginValueName)) return false;
    std::vector<uint8_t> value(12, 0);
    value[0] = 3;
    Platform::registry::CreateKey(Platform::registry::Root::CurrentUser, kStartupApprovedRunKey);
    if (SetBinaryRegValue(HKEY_CURRENT_USER, kStartupApprovedRunKey, kOpenAtLoginValueName, value) != 0) return false;
    WriteAutostartEntry(std::wstring(), true);
    return true;
}

bool ResetOpenAtLoginApproval() {
    if (!HasRunValue(kOpenAtLoginValueName)) return false;
    if (Ivra_Registry::RegValueExists(HKEY_CURRENT_USER, kStartupApprovedRunKey, kOpenAtLoginValueName) &&
        DeleteRegValue(HKEY_CURRENT_USER, kStartupApprovedRunKey, kOpenAtLoginValueName) != 0)
        return false;
    // The desktop's entry follows even when only it was changed (or removed) by the desktop's own tools.
    std::wstring launcher;
    if (GetStringRegValue(HKEY_CURRENT_USER, kRunKey, kOpenAtLoginValueName, launcher) == 0 && launcher.size() > 2 &&
        launcher.front() == L'"' && launcher.back() == L'"')
        launcher = launcher.substr(1, launcher.size() - 2);
    WriteAutostartEntry(launcher, false);
    return true;
}

std::wstring GetInstallPath() {
    std::wstring path;
    GetStringRegValue(HKEY_LOCAL_MACHINE, kPolicyKey, L"Path64", path);
    if (path.empty()) GetStringRegValue(HKEY_LOCAL_MACHINE, kPolicyKey32, L"Path", path);
    if (!path.empty()) return path;
    // No machine record (a user's own hive never has one): the folder this program was installed in,
    // known by the launcher that the install puts beside it.
    const std::string folder = Platform::paths::ExecutableFolder();
    struct stat st;
    const std::string launcher = folder + "/" + WideToUtf8(kLauncherFileName);
    if (folder.empty() || stat(launcher.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return path;
    return Utf8ToWide(folder + "/");
}

bool IsRunAsService() {
    uint32_t value = 0;
    return GetDWORDRegValue(HKEY_LOCAL_MACHINE, kPolicyKey, L"RunAsService", value, 0) == 0 && value == 1;
}

bool SetRunAsService(bool on) {
    return SetDWORDRegValue(HKEY_LOCAL_MACHINE, kPolicyKey, L"RunAsService", on ? 1u : 0u) == 0;
}

// Power, screen and hardware ---------------------------------------------------------------------

bool IsModernStandbySupported() {
    // The always-on, always-connected standby of this system: suspend-to-idle as the selected sleep.
    std::ifstream f("/sys/power/mem_sleep");
    std::string modes;
    if (!f || !std::getline(f, modes)) {
        s_log.Normal(L"CallNtPowerInformation failed with status: %d", static_cast<int>(0xC0000002u));
        return false;
    }
    if (modes.find("[s2idle]") == std::string::npos) return false;
    s_log.Normal(L"Modern Standby is supported on this device");
    return true;
}

bool IsScreenSaverSecure() {
    // The desktop's lock setting is not readable through a system call here.
    s_log.Normal(L"SystemParametersInfo failed with error: %d", 50);
    return false;
}

std::string GetCPUVendorString() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(0, &a, &b, &c, &d)) return {};
    char v[13];
    memcpy(v, &b, 4);
    memcpy(v + 4, &d, 4);
    memcpy(v + 8, &c, 4);
    v[12] = 0;
    return std::string(v, 12);
}

std::string GetCPUBrandString() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    __cpuid(0x80000000u, a, b, c, d);
    if (a < 0x80000004u) return {};
    char brand[49] = {};
    for (unsigned leaf = 0; leaf < 3; ++leaf) {
        __cpuid(0x80000002u + leaf, a, b, c, d);
        memcpy(brand + leaf * 16, &a, 4);
        memcpy(brand + leaf * 16 + 4, &b, 4);
        memcpy(brand + leaf * 16 + 8, &c, 4);
        memcpy(brand + leaf * 16 + 12, &d, 4);
    }
    return std::string(brand, strnlen(brand, 48));
}

bool GetProcessorInfo(uint16_t* architecture, uint32_t* logicalProcessors, uint32_t* processorType, uint16_t* level,
                      uint16_t* revision) {
    unsigned a = 0, b = 0, c = 0, d = 0;
    __get_cpuid(1, &a, &b, &c, &d);
    unsigned family = (a >> 8) & 0xF, model = (a >> 4) & 0xF;
    const unsigned stepping = a & 0xF;
    if (family == 0xF) family += (a >> 20) & 0xFF;
    if (family == 0x6 || family >= 0xF) model += ((a >> 16) & 0xF) << 4;
    if (architecture) *architecture = 9;  // x64
    if (logicalProcessors) *logicalProcessors = static_cast<uint32_t>(sysconf(_SC_NPROCESSORS_ONLN));
    if (processorType) *processorType = 8664;
    if (level) *level = static_cast<uint16_t>(family);
    if (revision) *revision = static_cast<uint16_t>((model << 8) | stepping);
    return true;
}

bool IsHyperThreadingEnabled() {
    std::set<std::string> cores;
    if (DIR* dir = opendir("/sys/devices/system/cpu")) {
        while (dirent* e = readdir(dir)) {
            if (strncmp(e->d_name, "cpu", 3) != 0 || !isdigit(static_cast<unsigned char>(e->d_name[3]))) continue;
            const std::string topo = std::string("/sys/devices/system/cpu/") + e->d_name + "/topology/";
            std::string package = ReadSmallFile(topo + "physical_package_id");
            std::string core = ReadSmallFile(topo + "core_id");
            if (!core.empty()) cores.insert(package + "/" + core);
        }
        closedir(dir);
    }
    return cores.size() < static_cast<size_t>(sysconf(_SC_NPROCESSORS_ONLN));
}

void GetProcessMemoryMB(uint64_t* workingSetMB, uint64_t* privateBytesMB) {
    uint64_t rssKb = 0, dataKb = 0;
    std::istringstream status(ReadSmallFile("/proc/self/status"));
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) rssKb = strtoull(line.c_str() + 6, nullptr, 10);
        if (line.rfind("VmData:", 0) == 0) dataKb = strtoull(line.c_str() + 7, nullptr, 10);
    }
    if (workingSetMB) *workingSetMB = (rssKb << 10) >> 20;
    if (privateBytesMB) *privateBytesMB = (dataKb << 10) >> 20;
}

void GetSystemMemoryMB(uint64_t* totalMB, uint64_t* usedMB, uint64_t* freeMB) {
    uint64_t totalKb = 0, availableKb = 0;
    bool haveAvailable = false;
    std::istringstream info(ReadSmallFile("/proc/meminfo"));
    for (std::string line; std::getline(info, line);) {
        if (line.rfind("MemTotal:", 0) == 0) totalKb = strtoull(line.c_str() + 9, nullptr, 10);
        if (line.rfind("MemAvailable:", 0) == 0) {
            availableKb = strtoull(line.c_str() + 13, nullptr, 10);
            haveAvailable = true;
        }
    }
    if (totalKb == 0 || !haveAvailable) return;
    const uint64_t total = (totalKb << 10) >> 20;
    const uint64_t used = ((totalKb - std::min(availableKb, totalKb)) << 10) >> 20;
    if (totalMB) *totalMB = total;
    if (usedMB) *usedMB = used;
    if (freeMB) *freeMB = total - used;
}

void GetNetworkInterfaceList(std::vector<std::string>* descriptions, std::vector<uint32_t>* speeds) {
    struct if_nameindex* list = if_nameindex();
    if (!list) return;
    for (struct if_nameindex* i = list; i->if_index != 0 && i->if_name; ++i) {
        // The link speed in Mbit/s; unknown (-1) and absent count as 0 and are left out.
        const std::string text = ReadSmallFile(std::string("/sys/class/net/") + i->if_name + "/speed");
        const long mbits = text.empty() ? 0 : strtol(text.c_str(), nullptr, 10);
        if (mbits <= 0) continue;
        const uint64_t bits = static_cast<uint64_t>(mbits) * 1000000ull;
        std::string description(256, '\0');
        memcpy(description.data(), i->if_name, std::min<size_t>(strlen(i->if_name), 255));
        if (descriptions) descriptions->push_back(description);
        if (speeds) speeds->push_back(static_cast<uint32_t>(std::min<uint64_t>(bits, 0xFFFFFFFFu)));
    }
    if_freenameindex(list);
}

void ListSubdirectories(const std::wstring& searchPattern, std::vector<std::wstring>* names) {
    if (!names) return;
    names->clear();
    glob_t g{};
    if (glob(WideToUtf8(searchPattern).c_str(), GLOB_NOSORT | GLOB_PERIOD, nullptr, &g) != 0) {
        globfree(&g);
        return;
    }
    for (size_t i = 0; i < g.gl_pathc; ++i) {
        const std::string path = g.gl_pathv[i];
        struct stat st;
        // Directories only, and no links (the reparse points of this system).
        if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        const std::string name = path.substr(path.rfind('/') + 1);
        if (name == "." || name == "..") continue;
        names->push_back(Utf8ToWide(name));
    }
    globfree(&g);
}

}  // namespace Ivra_WindowsUtil

bool GetOpenGLVersion(int* major, int* minor) {
    if (!major || !minor) {
        s_log.Normal(L"Null pointer passed into GetOpenGLVersion, returning false");
        return false;
    }
    if (!Platform::windows::OpenGLVersion(major, minor)) return false;
    s_log.Normal(L"Successfully retrieved OpenGL Version %d.%d", *major, *minor);
    return true;
}

std::wstring username() {
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* found = nullptr;
    if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found || !found->pw_name ||
        strlen(found->pw_name) > 256) {
        s_log.Normal(L"Ivra_WindowsUtil::username failed with empty username");
        return {};
    }
    return Utf8ToWide(found->pw_name);
}

}  // namespace Ivra::Utility
