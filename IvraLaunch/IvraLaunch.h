// ivra-launch: started at log-in by the desktop's autostart entry, it waits until the computer has
// become idle (or a longest wait has passed), then starts the program `ivra` with "/SHOW_MINIMIZED" once,
// and ends. It does not start the program when it already runs, and tells the user with a message box
// when the program file is missing or cannot be started. It keeps no state and writes no log; its
// progress lines go to standard output.
//
//   ivra-launch [seconds]     the longest wait; an absent, non-numeric, 0 or 1 argument means 30
//
// The program started is always the installed one, by its absolute path: the program beside the
// launcher, or the application alias of a store installation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace IvraLaunch {

constexpr const char* kProgramFileName = "ivra";
constexpr const char* kShowMinimizedOption = "/SHOW_MINIMIZED";
constexpr uint32_t kDefaultWaitSeconds = 30;
constexpr uint32_t kSampleIntervalMs = 2000;
constexpr double kIdleLoad = 0.2;
constexpr uint32_t kIdleSamplesNeeded = 6;
constexpr uint32_t kReadingIntervalMs = 100;
constexpr int kReadingsPerSample = 6;

// Idle, kernel and user time of the whole machine; kernel time includes idle time.
struct SystemTimes {
    uint64_t idle = 0, kernel = 0, user = 0;
};

// What the launcher needs of the system.
class LauncherSystem {
public:
    virtual ~LauncherSystem() = default;
    // True when a program of this file name (compared without case) runs, as this user or as the system.
    virtual bool IsProcessRunning(const std::string& executableName) = 0;
    virtual bool GetSystemTimes(SystemTimes* times) = 0;
    virtual void Sleep(uint32_t milliseconds) = 0;
    virtual uint64_t TickCount64() = 0;
    // The launcher's own full path.
    virtual std::string ModuleFileName() = 0;
    // An environment variable of at most 511 characters; none when unset or longer.
    virtual std::optional<std::string> GetEnv(const std::string& name) = 0;
    // The user's local application-data folder; empty when there is none.
    virtual std::string LocalAppDataFolder() = 0;
    virtual bool FileExists(const std::string& path) = 0;
    // Starts the program without waiting, with that argument vector (argv[0] is the path).
    virtual bool Spawn(const std::string& path, const std::vector<std::string>& argv) = 0;
    // A warning message box above all windows, which waits for the user.
    virtual void ShowMessageBox(const std::string& title, const std::string& text) = 0;
    // One line on standard output, flushed at once.
    virtual void Print(const std::string& text) = 0;
};

class Launcher {
public:
    explicit Launcher(LauncherSystem& system) : m_system(system) {}

    // The exit code: 0 when the program was started, 1 otherwise.
    int launcherMain(const std::string& commandLine);

    bool isProgramAlreadyRunning();
    bool isProcessRunning(const std::string& executableName);
    double getCpuLoad();
    bool isStoreInstall();
    std::string getProgramDirectory();
    bool launchProgram(const std::string& path, const std::string& arguments);
    void showMissingProgramFileMessage(const std::string& path);
    void showLaunchErrorMessage(const std::string& path);

    // The longest wait the command line asks for, in seconds (a negative value means no wait).
    static long WaitSeconds(const std::string& commandLine);
    // Whether the module path is one of a store installation: the part after its second separator
    // begins with "WindowsApps".
    static bool IsStorePath(const std::string& modulePath);

private:
    void Printf(const char* format, ...) __attribute__((format(printf, 2, 3)));

    LauncherSystem& m_system;
    std::optional<bool> m_storePath;  // the path test, made once
};

}  // namespace IvraLaunch
