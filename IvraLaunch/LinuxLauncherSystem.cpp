#include "IvraLaunch/LinuxLauncherSystem.h"

#include "Platform/paths/paths.h"
#include "Platform/process/process.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <strings.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace IvraLaunch {

bool ParseProcStat(const std::string& text, SystemTimes* times) {
    std::istringstream in(text);
    std::string label;
    uint64_t user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
    if (!(in >> label) || label != "cpu" || !(in >> user >> nice >> system >> idle)) return false;
    // Older kernels stop after idle; the rest then count as zero.
    in >> iowait >> irq >> softirq >> steal;
    times->idle = idle + iowait;
    times->kernel = system + irq + softirq + steal + times->idle;
    times->user = user + nice;
    return true;
}

bool LinuxLauncherSystem::IsProcessRunning(const std::string& executableName) {
    // Another user's instance is theirs: only this user's and the system's (the session-launcher
    // service's) count.
    const uid_t self = geteuid();
    for (const auto& p : Platform::process::Snapshot()) {
        if (strcasecmp(p.imageName.c_str(), executableName.c_str()) != 0) continue;
        struct stat st;
        if (stat(("/proc/" + std::to_string(p.pid)).c_str(), &st) == 0 && (st.st_uid == self || st.st_uid == 0))
            return true;
    }
    return false;
}

bool LinuxLauncherSystem::GetSystemTimes(SystemTimes* times) {
    std::ifstream f("/proc/stat");
    std::string line;
    return std::getline(f, line) && ParseProcStat(line, times);
}

void LinuxLauncherSystem::Sleep(uint32_t milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

uint64_t LinuxLauncherSystem::TickCount64() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

std::string LinuxLauncherSystem::ModuleFileName() { return Platform::paths::ExecutablePath(); }

std::optional<std::string> LinuxLauncherSystem::GetEnv(const std::string& name) {
    const char* value = getenv(name.c_str());
    if (!value || std::string(value).size() > 511) return std::nullopt;
    return std::string(value);
}

std::string LinuxLauncherSystem::LocalAppDataFolder() { return Platform::paths::LocalAppData(); }

bool LinuxLauncherSystem::FileExists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

bool LinuxLauncherSystem::Spawn(const std::string& path, const std::vector<std::string>& argv) {
    Platform::process::SpawnOptions options;
    // The program outlives the launcher and the terminal or session it was started from.
    options.newSession = true;
    return Platform::process::Spawn(path, argv, options) > 0;
}

void LinuxLauncherSystem::ShowMessageBox(const std::string& title, const std::string& text) {
    fprintf(stderr, "%s: %s\n", title.c_str(), text.c_str());
    fflush(stderr);
    ShowWarningBox(title, text);
}

void LinuxLauncherSystem::Print(const std::string& text) {
    fputs(text.c_str(), stdout);
    fflush(stdout);
}

}  // namespace IvraLaunch
