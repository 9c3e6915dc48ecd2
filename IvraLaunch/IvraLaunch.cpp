#include "IvraLaunch/IvraLaunch.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace IvraLaunch {

void Launcher::Printf(const char* format, ...) {
    char text[2048];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    m_system.Print(text);
}

namespace {
// As the C library's text-to-long conversion reads it: blanks, a sign, digits; no digits give 0.
long ArgumentValue(const std::string& commandLine) { return strtol(commandLine.c_str(), nullptr, 10); }
bool MeansDefault(long value) { return value == 0 || value == 1; }
}  // namespace

long Launcher::WaitSeconds(const std::string& commandLine) {
    const long value = ArgumentValue(commandLine);
    return MeansDefault(value) ? static_cast<long>(kDefaultWaitSeconds) : value;
}

bool Launcher::IsStorePath(const std::string& modulePath) {
    size_t separators = 0;
    for (size_t i = 0; i < modulePath.size(); ++i) {
        if (modulePath[i] != '\\' && modulePath[i] != '/') continue;
        if (++separators == 2) return modulePath.compare(i + 1, 11, "WindowsApps") == 0;
    }
    return false;
}

bool Launcher::isProcessRunning(const std::string& executableName) { return m_system.IsProcessRunning(executableName); }

bool Launcher::isProgramAlreadyRunning() {
    if (!isProcessRunning(kProgramFileName)) return false;
    Printf("Ivra Display was already launched.\n");
    return true;
}

double Launcher::getCpuLoad() {
    SystemTimes previous;
    double sum = 0.0;
    for (int reading = 0; reading < kReadingsPerSample; ++reading) {
        SystemTimes now;
        if (!m_system.GetSystemTimes(&now)) return 1.0;
        m_system.Sleep(kReadingIntervalMs);
        if (reading > 0) {
            const uint64_t total = (now.kernel - previous.kernel) + (now.user - previous.user);
            const uint64_t idle = now.idle - previous.idle;
            sum += total == 0 ? 1.0 : 1.0 - static_cast<double>(idle) / static_cast<double>(total);
        }
        previous = now;
    }
    return sum / (kReadingsPerSample - 1);
}

bool Launcher::isStoreInstall() {
    if (const auto forced = m_system.GetEnv("IVRA_FORCE_MSSTORE_MODE"); forced && atoi(forced->c_str()) > 0)
        return true;
    if (!m_storePath) m_storePath = IsStorePath(m_system.ModuleFileName());
    return *m_storePath;
}

std::string Launcher::getProgramDirectory() {
    const std::string path = m_system.ModuleFileName();
    const size_t slash = path.find_last_of('/');
    const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash);
    Printf("Program directory:  '%s'\n", folder.c_str());
    return folder;
}

bool Launcher::launchProgram(const std::string& path, const std::string& arguments) {
    Printf("Launch program '%s' with args '%s'\n", path.c_str(), arguments.c_str());
    if (path.empty()) return false;
    std::vector<std::string> argv = {path};
    if (!arguments.empty()) argv.push_back(arguments);
    if (!m_system.Spawn(path, argv)) {
        Printf("System failed spawning program.\n");
        return false;
    }
    return true;
}

void Launcher::showMissingProgramFileMessage(const std::string& path) {
    m_system.ShowMessageBox("Ivra Display: Missing Program File",
                            "The program file '" + path +
                                "' could not be found.  This may indicate a damaged or incomplete installation of "
                                "the software.  You may need to uninstall and reinstall the Ivra Display application.");
}

void Launcher::showLaunchErrorMessage(const std::string& path) {
    m_system.ShowMessageBox("Ivra Display: Launch Error",
                            "The program file '" + path +
                                "' could not be launched.  This may indicate a damaged or incomplete installation of "
                                "the software.  You may need to uninstall and reinstall the Ivra Display application.");
}

int Launcher::launcherMain(const std::string& commandLine) {
    Printf("Preparing to launch Ivra Display for Windows.\n");
    if (isProgramAlreadyRunning()) return 1;

    const long seconds = WaitSeconds(commandLine);
    if (!MeansDefault(ArgumentValue(commandLine))) Printf("Time parameter:  %ld\n", seconds);
    // A negative wait has passed before it began: the program starts without one.
    const uint64_t start = m_system.TickCount64();
    const int64_t deadline = static_cast<int64_t>(start) + static_cast<int64_t>(seconds) * 1000;
    uint32_t idleSamples = 0;
    while (static_cast<int64_t>(m_system.TickCount64()) < deadline && idleSamples < kIdleSamplesNeeded) {
        m_system.Sleep(kSampleIntervalMs);
        if (getCpuLoad() < kIdleLoad) ++idleSamples;
        else idleSamples = 0;
    }
    Printf("Idle samples:  %u\n", idleSamples);

    if (isProcessRunning(kProgramFileName)) {
        Printf("Ivra Display is already running.\n");
        return 1;
    }

    std::string programPath;
    if (isStoreInstall()) {
        const std::string folder = m_system.LocalAppDataFolder();
        if (folder.empty()) {
            Printf("SHGetFolderPath system call failed!  Unable to start.\n");
            return 1;
        }
        Printf("Program was installed via Microsoft Store, so using alias folder path '%s'\n", folder.c_str());
        programPath = folder + "/Microsoft/WindowsApps/" + kProgramFileName;
    } else {
        const std::string folder = getProgramDirectory();
        if (!folder.empty()) programPath = folder + "/" + kProgramFileName;
    }
    Printf("Program file:  %s\n", programPath.c_str());

    // Only a program named by an absolute path is ever started: never one found by its name alone.
    if (programPath.empty() || programPath[0] != '/' || !m_system.FileExists(programPath)) {
        showMissingProgramFileMessage(programPath);
        Printf("Ivra Display program file was not found!  Exiting.\n");
        return 1;
    }
    if (launchProgram(programPath, kShowMinimizedOption)) {
        Printf("Launch OK.\n");
        return 0;
    }
    showLaunchErrorMessage(programPath);
    Printf("Failed launching Ivra Display application!  Exiting.\n");
    return 1;
}

}  // namespace IvraLaunch
