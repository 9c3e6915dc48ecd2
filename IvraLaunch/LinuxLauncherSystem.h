// The launcher's system on Linux: processes from /proc, the machine's CPU times from /proc/stat, the
// program started with an argument vector (never through a shell or a search path), and the message box
// of the desktop when one can be reached (its text goes to standard error as well).
#pragma once

#include "IvraLaunch/IvraLaunch.h"

namespace IvraLaunch {

class LinuxLauncherSystem final : public LauncherSystem {
public:
    bool IsProcessRunning(const std::string& executableName) override;
    bool GetSystemTimes(SystemTimes* times) override;
    void Sleep(uint32_t milliseconds) override;
    uint64_t TickCount64() override;
    std::string ModuleFileName() override;
    std::optional<std::string> GetEnv(const std::string& name) override;
    std::string LocalAppDataFolder() override;
    bool FileExists(const std::string& path) override;
    bool Spawn(const std::string& path, const std::vector<std::string>& argv) override;
    void ShowMessageBox(const std::string& title, const std::string& text) override;
    void Print(const std::string& text) override;
};

// Reads the first "cpu" line of a /proc/stat text: idle and I/O wait count as idle, and the kernel time
// includes the idle time.
bool ParseProcStat(const std::string& text, SystemTimes* times);

// The warning box on the X display; false when no display can be reached.
bool ShowWarningBox(const std::string& title, const std::string& text);

}  // namespace IvraLaunch
