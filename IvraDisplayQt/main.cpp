// The program entry of ivra.
#include "IvraDisplayQt/IvraCommandLine.h"
#include "IvraDisplayQt/IvraServiceMode.h"
#include "IvraDisplayQt/IvraShutdownSignal.h"
#include "IvraDisplayQt/IvraUriScheme.h"
#include "IvraDisplayQt/app/IvraDisplayQt.h"
#include "IvraDisplayQt/app/IvraPlatformEvents.h"
#include "IvraDisplayQt/app/SingleApplication.h"
#include "IvraDisplayQt/services/IvraDiagnosticsState.h"
#include "IvraDisplayQt/services/IvraFirewallCheck.h"
#include "IvraDisplayQt/services/IvraSystemInfo.h"
#include "IvraDisplayQt/services/IvraUpdates.h"
#include "Platform/identity/identity.h"
#include "Platform/paths/paths.h"
#include "Platform/sync/sync.h"
#include "Subsystems/IvraUI/IvraQmlUi.h"
#include "Subsystems/IvraUI/IvraUiTreeReport.h"
#include "Subsystems/IvraVideo/Viewer/Ivra_ViewerPresentPath.h"
#include "Subsystems/IvraUI/UiSignals.h"
#include "Subsystems/telemetry/IvraDiagnosticsReport.h"
#include "Subsystems/utility/IvraSettingsStore.h"
#include "Subsystems/utility/Ivra_CrashHooks.h"
#include "Subsystems/utility/Ivra_Log.h"
#include "Subsystems/utility/Ivra_LogQt.h"
#include "Subsystems/utility/Ivra_ProcessIdentity.h"
#include "Subsystems/utility/Ivra_Updater.h"
#include "Subsystems/utility/Ivra_WindowsUtil.h"

#include <QApplication>
#include <QDBusConnection>
#include <QPointer>
#include <QSocketNotifier>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <strings.h>
#include <thread>
#include <unistd.h>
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
        const std::wstring log = log_temp_file_path(L"ivra.log");
        o.programState = IvraDiagnosticsState::ProgramStateReport(settings, std::nullopt, std::string(log.begin(), log.end()));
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

// Waits for a line on standard input (the end of the input counts: nobody can press Enter then).
void WaitForEnter() {
    std::string line;
    std::getline(std::cin, line);
}

// The program-ending actions that run before the log exists. False for an action this build lacks.
bool RunAction(const std::string& action) {
    auto is = [&](const char* name) { return strcasecmp(action.c_str(), name) == 0; };
    std::string printed;
    const std::wstring exe = IvraSystemInfo::GetOwnExePath();
    if (is("/DONTSTART")) {
        Out("Don't start option given.  Entering idle loop.\n");
        std::this_thread::sleep_for(std::chrono::milliseconds(2000));
        WaitForEnter();
        Out("Done.\n");
    } else if (is("/RUN_UPDATER")) {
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

// SIGTERM, SIGINT and SIGHUP end the program in order: the handler only writes a byte that the event loop reads.
int g_signalPipe[2] = {-1, -1};
void OnStopSignal(int) {
    const char c = 's';
    const ssize_t r = write(g_signalPipe[1], &c, 1);
    (void)r;
}

// /LOGSTDOUT: standard output into a file of the private runtime folder (never through a link).
void RedirectStdout() {
    Out("Redirecting stdout.\n");
    const std::string path = Platform::paths::RuntimeDir() + "/ivra_stdout.log";
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return;
    fflush(stdout);
    dup2(fd, STDOUT_FILENO);
    close(fd);
}

int IvraWindowsAppMain(SingleApplication& guard, bool showWindowOnLaunch, const IvraMain::StartOptions& options,
                       int argc, char** argv) {
    // A user's first start puts the program in the user's own start at login (the settings switch turns it
    // off and on later; a start never writes it again while it is there).
    namespace W = Ivra::Utility::Ivra_WindowsUtil;
    if (!Ivra::Utility::Ivra_Process::IsUserSystem() && !W::IsOpenAtLoginRegistered()) {
        if (W::SetOpenAtLogin())
            s_log.Normal("Successfully generated auto-run instance for Ivra Display");
        else
            s_log.Normal("Error generating auto-run instance for Ivra Display");
    }
    s_log.Normal("IvraWindowsAppMain");
    Ivra::Video::Viewer::PresentUpdatesAtOnce();  // before the first window asks for an update
    QApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("IvraDisplay"));
    QCoreApplication::setOrganizationDomain(QStringLiteral(IVRA_PRODUCT_WEB_SITE));
    QGuiApplication::setQuitOnLastWindowClosed(false);
    // The viewer windows' way to the screen is fixed with the first Qt Quick window: chosen before it.
    Ivra::Video::Viewer::ChoosePresentPath();
    guard.listen();
    s_log.Normal("SingleApplication created.");
    InstallQtMessageHandler(options.logLevel == 2 ? 28 : 24);

    if (pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) == 0) {
        struct sigaction sa {};
        sa.sa_handler = OnStopSignal;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGTERM, &sa, nullptr);
        sigaction(SIGINT, &sa, nullptr);
        sigaction(SIGHUP, &sa, nullptr);
    }

    log_memory_usage("before instantiating IvraDisplayQt object.");
    IvraMainOptions mainOptions;
    mainOptions.roles.directListener = true;
    mainOptions.roles.remoteDesktopHost = true;
    mainOptions.roles.remoteDesktopViewer = true;
    mainOptions.roles.web = true;
    // A tablet's session extends the desktop with a virtual monitor (the screen is mirrored where no
    // virtual-monitor driver answers).
    mainOptions.roles.extendDisplays = true;
    std::unique_ptr<IvraDisplayQt> main;
    try {
        main = std::make_unique<IvraDisplayQt>(mainOptions);
    } catch (const std::invalid_argument& e) {
        s_log.Normal("The main object was not built: %s", e.what());
        return 1;
    }
    log_memory_usage("after instantiating IvraDisplayQt object.");
    IvraDisplayQt* mainObject = main.get();
    QObject::connect(&guard, &SingleApplication::showSettingsWindow, mainObject, &IvraDisplayQt::triggerSettingsWindow);
    QObject::connect(&guard, &SingleApplication::authAnswerForwarded, mainObject, &IvraDisplayQt::forwardAuthAnswer);
    QObject::connect(UiSignals::instance(), &UiSignals::uiHasStarted, &guard, &SingleApplication::handleUiStarted);
    QObject::connect(mainObject, &IvraDisplayQt::shutdownFinished, &app, &QCoreApplication::quit, Qt::QueuedConnection);
    // A stop that ends while a box of the interface's start runs its own loop (the analytics question)
    // quits that loop only: the main loop is then not entered.
    bool shutdownDone = false;
    QObject::connect(mainObject, &IvraDisplayQt::shutdownFinished, &app, [&shutdownDone] { shutdownDone = true; });
    if (options.forceCrash) {
        // The crash reporter's exercise: a real crash once the interface is up, recorded by the crash
        // handler and reported at the next start.
        QObject::connect(UiSignals::instance(), &UiSignals::uiHasStarted, &app, [] {
            QTimer::singleShot(500, [] {
                s_log.Normal("Simulating crash!");
                log_flush();
                std::raise(SIGSEGV);
            });
        });
    }

    QSocketNotifier stopSignal(g_signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&stopSignal, &QSocketNotifier::activated, mainObject, [mainObject] {
        char buffer[16];
        while (read(g_signalPipe[0], buffer, sizeof(buffer)) > 0) {
        }
        s_log.Normal("A stop signal arrived.");
        mainObject->exitApplication();
    });

    // Started by the session-launcher service: its stop closes the program.
    std::unique_ptr<IvraMain::ShutdownSignalMonitor> shutdownSignal;
    if (Platform::identity::IsServiceIdentity()) {
        s_log.Normal("Starting monitorShutdownSignal");
        const QPointer<IvraDisplayQt> target(mainObject);
        shutdownSignal = std::make_unique<IvraMain::ShutdownSignalMonitor>([&app, target] {
            QMetaObject::invokeMethod(&app, [target] {
                if (target) target->exitApplication();
            }, Qt::QueuedConnection);
        });
        shutdownSignal->start();
    }

    IvraQmlUi ui(&app, showWindowOnLaunch);
    emit UiSignals::instance()->toUI_setApplicationName(QStringLiteral("Ivra Display"));
    s_log.Normal("New UI created.");

    IvraPlatformEvents events(
        QDBusConnection::systemBus(), [mainObject](const IvraWindowSystemEvent& e) { mainObject->handleWindowSystemEvent(e); },
        [mainObject](int key) { return mainObject->handleHotKey(key); });
    events.start();

    ui.loadMainQmlFile();
    IvraUiTreeReport::startFromEnvironment(&app);
    s_log.Normal("Starting Qt event loop.");
    log_flush();  // the start is readable in the log at once
    const int result = shutdownDone ? 0 : app.exec();
    s_log.Normal("The Qt event loop ended (%d).", result);
    shutdownSignal.reset();
    main.reset();
    ui.shutDownEngine();
    return result;
}
}  // namespace

int main(int argc, char** argv) {
    Ivra::Utility::Ivra_WindowsUtil::InstallThreadCrashHandlers();
    log_enable_all_modules(true);

    IvraMain::StartOptions options;
    std::string printed;
    IvraMain::ApplyEnvironment(options, &printed);
    if (const char* wait = std::getenv("IVRA_WAIT_START"); wait && *wait && *wait != '0') {
        Out(printed);
        printed.clear();
        Out("Paused.  Press Enter to continue.\n");
        WaitForEnter();
    }
    options.showWindowOnLaunch = !IvraMain::HasProgramBeenUsed(false, nullptr);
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

    using Platform::sync::Mutex;
    if (options.delayRestart) {
        // The program that restarted this one holds the mutex until its main ends.
        if (std::unique_ptr<Mutex> old = Mutex::OpenNamed("Global\\IVDRestartMutex")) {
            const int32_t r = old->Wait(Platform::sync::kInfinite);
            if (r != Platform::sync::kWaitObject0 && r != Platform::sync::kWaitAbandoned0) return 1;
            old->Release();
            old.reset();
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
    }
    if (options.delayStart) {
        Out("Delay start option given.  Waiting 30 seconds.\n");
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        Out("Delay start done.  Starting.\n");
    }
    if (options.logStdout) RedirectStdout();
    std::unique_ptr<Mutex> restartMutex = Mutex::CreateNamed("Global\\IVDRestartMutex", true);

    // The single-instance decision comes before the log and the display: a later start hands its argument
    // over and ends without touching the running instance's log file.
    SingleApplication guard(args, QStringLiteral("ivra"));
    const SingleApplication::Decision decision = guard.decide();
    if (decision != SingleApplication::Decision::FirstInstance) {
        if (decision == SingleApplication::Decision::NotReached)
            fprintf(stderr, "Unable to open Ivra Display!\nIvra Display is already running on this computer!\n");
        else
            Out("Ivra Display is already running: the running instance was told.\n");
        if (restartMutex) restartMutex->Release();
        return 0;
    }

    Out("\nIvra Display for Linux initializing.\n\n");
    const std::wstring logPath = log_temp_file_path(L"ivra.log");
    Out("Logging to:  " + std::string(logPath.begin(), logPath.end()) + "\n");
    log_start(logPath.c_str(), options.logLevel);
    log_memory_usage("at start main");

    if (IvraMain::CheckServiceMode(IvraMain::SystemServiceModePorts())) {
        s_log.Normal("Service changes require exit.  Exiting.");
        log_stop();
        return 0;
    }

    s_log.Normal("Command line args:");
    for (size_t i = 0; i < args.size(); ++i) {
        s_log.Normal("  %zu:  %s", i, IvraMain::LoggableArgument(args[i]).c_str());
    }
    if (options.launchUri.empty()) {
        const std::string exe = Platform::paths::ExecutablePath();
        if (IvraMain::RegisterURI(false, "ivra", "Ivra Display launch", exe, exe))
            s_log.Normal("Registered ivra URI scheme.");
        else
            s_log.Normal("WARNING:  Failed registering ivra URI scheme.");
    }
    bool bootNote = false;
    const bool show = IvraMain::DecideShowOnLaunch(options, IvraMain::MillisecondsSinceBoot(), &bootNote);
    if (bootNote) s_log.Normal("No show mode option AND system was booted less than 30 seconds ago.");
    s_log.Normal("showWindowOnLaunch %c", show ? 'Y' : 'N');

    const int result = IvraWindowsAppMain(guard, show, options, argc, argv);

    log_memory_usage("after IvraWindowsAppMain");
    Out("\nIvra Display for Linux terminating normally.\n\n");
    if (restartMutex) restartMutex->Release();
    restartMutex.reset();
    log_stop();
    return result;
}
