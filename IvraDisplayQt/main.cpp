// The program entry of ivra.
#include "IvraDisplayQt/IvraCommandLine.h"
#include "IvraDisplayQt/IvraProgramPorts.h"
#include "IvraDisplayQt/engine/IvraEngine.h"
#include "IvraDisplayQt/services/IvraFirewallCheck.h"
#include "IvraDisplayQt/services/IvraSystemInfo.h"
#include "IvraDisplayQt/services/IvraUpdates.h"
#include "Subsystems/utility/IvraSettingsStore.h"
#include "Subsystems/utility/Ivra_Updater.h"
#include "Platform/paths/paths.h"
#include "Subsystems/utility/Ivra_CrashHooks.h"
#include "Subsystems/telemetry/IvraDiagnosticsReport.h"
#include "Subsystems/utility/Ivra_Log.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <thread>
#include <strings.h>
#include <string>
#include <vector>

namespace {
const Ivra::Logger::UnitLog s_log{L"main"};

void Out(const std::string& text) {
    fputs(text.c_str(), stdout);
    fflush(stdout);
}
// The report's progress, on standard error.
class ConsoleProgress : public Ivra::Diagnostics::IvraDiagnosticsProgress {
public:
    void SetProgressText(const std::wstring& text) override {
        fprintf(stderr, "%s\n", Ivra::Diagnostics::ReportUtf8(text).c_str());
    }
};

// /DIAGNOSTICS [FILE]: writes the whole diagnostics report and prints where it went.
int RunDiagnostics(const IvraMain::StartOptions& options) {
    Ivra::Diagnostics::DiagnosticsOptions o;
    {
        IvraSettingsStore settings;
        const QString mux = settings.value(IvraSettingsStore::MainStore, QStringLiteral("UsbMuxAddress"), QString()).toString();
        if (!mux.isEmpty()) o.mux.address = mux.toStdString();
    }
    const std::string path =
        options.diagnosticsFile.empty() ? Ivra::Diagnostics::DefaultDiagnosticsReportPath(o) : options.diagnosticsFile;
    ConsoleProgress progress;
    std::string error;
    if (!Ivra::Diagnostics::WriteDiagnosticsReport(path, o, progress, &error)) {
        fprintf(stderr, "The diagnostics report could not be written: %s\n", error.c_str());
        return 1;
    }
    Out("Diagnostics report written to:  " + path + "\n");
    return 0;
}

// The program-ending actions that run before the log exists. False for an action this build lacks.
bool RunAction(const std::string& action) {
    auto is = [&](const char* name) { return strcasecmp(action.c_str(), name) == 0; };
    std::string printed;
    const std::wstring exe = IvraSystemInfo::GetOwnExePath();
    if (is("/RUN_UPDATER")) {
        Out("Request to launch Ivra updater from command line.\n");
        IvraSettingsStore settings;
        Ivra::Utility::Ivra_Updater updater;
        PreRunUpdater(updater, settings.m_disableAutoUpdate, IvraMain::HasProgramBeenUsed(true, &printed), &printed);
        Out(printed);
        Out("Terminating after update attempt.\n");
    } else if (is("/ADD_TO_FIREWALL")) {
        Out("Request to add ivra.exe to Windows firewall.\n");
        AddToWindowsFirewall(&printed, exe);
        Out(printed);
        Out("Terminating after firewall action.\n");
    } else if (is("/REMOVE_FROM_FIREWALL") || is("/REMOVE_ALL_FROM_FIREWALL")) {
        const bool all = is("/REMOVE_ALL_FROM_FIREWALL");
        Out(all ? "Request to remove all instances of ivra.exe from Windows firewall.\n"
                : "Request to remove this location of ivra.exe from Windows firewall.\n");
        RemoveFromWindowsFirewall(all, &printed, exe);
        Out(printed);
        Out("Terminating after firewall action.\n");
    } else {
        return false;
    }
    return true;
}
// The engine with the device listener's role, over the program's ports. It is started and stopped again at
// once: the controller that keeps the program running comes later. IVRA_ENGINE_RUN_SECONDS=N keeps the
// engine running that long first.
void RunEngine() {
    IvraProgramPorts program;
    IvraEngineOptions roles;
    roles.directListener = true;
    try {
        IvraEngine engine(roles, program.ports());
        engine.start();
        if (const char* seconds = std::getenv("IVRA_ENGINE_RUN_SECONDS")) {
            const double s = std::strtod(seconds, nullptr);
            if (s > 0 && s <= 86400) std::this_thread::sleep_for(std::chrono::duration<double>(s));
        }
        program.shuttingDown = true;
        engine.stop();
    } catch (const std::invalid_argument& e) {
        s_log.Normal("The engine was not built: %s", e.what());
    }
}
}  // namespace

int main(int argc, char** argv) {
    Ivra::Utility::Ivra_WindowsUtil::InstallThreadCrashHandlers();
    log_enable_all_modules(true);

    IvraMain::StartOptions options;
    std::string printed;
    IvraMain::ApplyEnvironment(options, &printed);
    const std::vector<std::string> args(argv, argv + argc);
    IvraMain::ParseArguments(args, options, &printed);
    Out(printed);
    if (options.diagnostics) return RunDiagnostics(options);
    if (options.exitNow) {
        for (const auto& action : options.actions) {
            if (!RunAction(action)) Out("The action " + action + " is not available in this build.\n");
        }
        return options.exitCode;
    }

    Out("\nIvra Display for Windows initializing.\n\n");
    const std::wstring logPath = log_temp_file_path(L"ivra.log");
    Out("Logging to:  " + std::string(logPath.begin(), logPath.end()) + "\n");
    log_start(logPath.c_str(), options.logLevel);
    log_memory_usage("at start main");

    s_log.Normal("Command line args:");
    for (size_t i = 0; i < args.size(); ++i) {
        s_log.Normal("  %zu:  %s", i, IvraMain::LoggableArgument(args[i]).c_str());
    }
    RunEngine();
    s_log.Normal("The application controller and the interface are not built yet; exiting.");
    Out("The rest of the program is not built yet.\n");

    log_memory_usage("after IvraWindowsAppMain");
    Out("\nIvra Display for Windows terminating normally.\n\n");
    log_stop();
    return 0;
}
