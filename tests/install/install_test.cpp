// cmake --install into a temporary prefix (with a blank in it): every program, driver, entry, icon and
// unit where it belongs, the entries valid and naming the installed programs, and the installed
// programs starting and ending there: the launcher, the program's own start entry, the session service.
#include "Platform/process/process.h"
#include "tests/program_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

using program_test::ReadFile;

// Runs a program with extra environment entries: its exit code, and its standard output and error
// together in *output.
int RunProgram(const std::string& path, std::vector<std::string> args, const std::vector<std::string>& env,
               const std::string& outputFile, std::string* output, uint32_t timeoutMs = 120000) {
    const int code = program_test::RunProgram(path, std::move(args), env, outputFile, std::string(), timeoutMs);
    if (output) *output = ReadFile(outputFile);
    return code;
}

// The questions of a first start answered before it (no analytics, no Apple-service dialog), in the main
// store of the user (or of the service identity) under the program's root folder.
void AnswerFirstStartQuestions(const std::string& root, bool serviceIdentity = false) {
    const std::string folder = root + (serviceIdentity ? "/ProgramData/ivra" : "/AppData/Roaming/ivra");
    fs::create_directories(folder);
    std::ofstream(folder + "/ivra.ini") << "[General]\nOkayToSendAnalytics=0\nignoreAMDSMissing=true\nignoreAMDSStopped=true\n";
}

// The id of a running process of ours whose program file is path, or 0.
pid_t ProcessRunning(const std::string& path) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        char target[4096];
        const ssize_t n = readlink((entry.path() / "exe").c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        target[n] = 0;
        // A zombie has no program file; one whose file was replaced shows " (deleted)".
        if (path == target) return pid_t(std::stol(name));
    }
    return 0;
}

// This process's environment with the entries given in place of those of the same names.
std::vector<std::string> WithEntries(const std::vector<std::string>& entries) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('=') + 1);
        if (std::none_of(entries.begin(), entries.end(), [&](const std::string& x) { return x.rfind(name, 0) == 0; }))
            env.push_back(entry);
    }
    env.insert(env.end(), entries.begin(), entries.end());
    return env;
}

bool Executable(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) == 0111;
}

// The width and height a PNG file's header gives.
std::pair<uint32_t, uint32_t> PngSize(const std::string& path) {
    const std::string data = ReadFile(path);
    if (data.size() < 24 || data.compare(1, 3, "PNG") != 0) return {0, 0};
    auto be32 = [&](size_t at) {
        return (uint32_t(uint8_t(data[at])) << 24) | (uint32_t(uint8_t(data[at + 1])) << 16) |
               (uint32_t(uint8_t(data[at + 2])) << 8) | uint32_t(uint8_t(data[at + 3]));
    };
    return {be32(16), be32(20)};
}

class Install : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        char tmpl[] = "/tmp/ivra-install-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        s_dir = tmpl;
        s_prefix = s_dir + "/ivra display";
        std::string output;
        s_installCode = RunProgram(IVRA_CMAKE_COMMAND, {"cmake", "--install", IVRA_BUILD_DIR, "--prefix", s_prefix}, {},
                            s_dir + "/install.txt", &output, 240000);
        s_installOutput = output;
    }
    static void TearDownTestSuite() { fs::remove_all(s_dir); }
    void SetUp() override { ASSERT_EQ(s_installCode, 0) << s_installOutput; }

    static std::string Private(const std::string& name) {
        return s_prefix + "/" IVRA_INSTALL_LIBDIR "/ivra-display/" + name;
    }

    static inline std::string s_dir, s_prefix, s_installOutput;
    static inline int s_installCode = -1;
};

}  // namespace

TEST_F(Install, ProgramsDriversIconsEntriesAndTheUnitAreInTheirPlaces) {
    for (const char* program : {"ivra", "ivra-launch"}) EXPECT_TRUE(Executable(s_prefix + "/bin/" + program)) << program;
    for (const char* program : {"ivra-devhost", "ivra-display-guard", "ivra-session-launcher", "ivra-driver-installer"})
        EXPECT_TRUE(Executable(Private(program))) << program;
    // The program's Android driver page finds the installer where the install put it.
    EXPECT_TRUE(Executable(s_prefix + "/bin/" IVRA_DRIVER_INSTALLER_FROM_PROGRAM "/ivra-driver-installer"));
    for (const char* driver : {"ivrabus.so", "IvraDisplayDriver.so", "IvraWPDFilter.so"})
        EXPECT_TRUE(fs::is_regular_file(Private(driver))) << driver;

    const std::string share = s_prefix + "/share";
    EXPECT_NE(ReadFile(share + "/icons/hicolor/scalable/apps/ivra-display.svg").find("<svg"), std::string::npos);
    for (uint32_t size : {16u, 24u, 32u, 48u, 64u, 128u, 256u}) {
        const std::string png = share + "/icons/hicolor/" + std::to_string(size) + "x" + std::to_string(size) +
                                "/apps/ivra-display.png";
        EXPECT_EQ(PngSize(png), std::make_pair(size, size)) << png;
    }

    const std::string app = ReadFile(share + "/applications/ivra-display.desktop");
    EXPECT_NE(app.find("\nMimeType=x-scheme-handler/ivra;\n"), std::string::npos) << app;
    EXPECT_NE(app.find("\nExec=\"" + s_prefix + "/bin/ivra\" %u\n"), std::string::npos) << app;
    EXPECT_NE(app.find("\nIcon=ivra-display\n"), std::string::npos) << app;
    // No entry starts the launcher for every user: each user's start at login is that user's own.
    EXPECT_FALSE(fs::exists(s_prefix + "/etc/xdg/autostart")) << "a system-wide autostart entry";
    const std::string unit = ReadFile(s_prefix + "/lib/systemd/system/ivra-session-launcher.service");
    EXPECT_NE(unit.find("\nExecStart=\"" + Private("ivra-session-launcher") + "\"\n"), std::string::npos) << unit;
    EXPECT_NE(unit.find("\nType=notify\n"), std::string::npos);
    EXPECT_NE(unit.find("\nKillMode=process\n"), std::string::npos);

    // systemd takes the unit as it is, where it is installed.
    if (fs::exists("/usr/bin/systemd-analyze")) {
        std::string output;
        EXPECT_EQ(RunProgram("/usr/bin/systemd-analyze",
                             {"systemd-analyze", "verify", s_prefix + "/lib/systemd/system/ivra-session-launcher.service"},
                             {}, s_dir + "/unit.txt", &output),
                  0)
            << output;
        EXPECT_TRUE(output.empty()) << output;
    }

    // The desktop's own checker agrees, where it is installed.
    if (fs::exists("/usr/bin/desktop-file-validate")) {
        for (const std::string& entry : {share + "/applications/ivra-display.desktop"}) {
            std::string output;
            EXPECT_EQ(RunProgram("/usr/bin/desktop-file-validate", {"desktop-file-validate", entry}, {}, s_dir + "/v.txt",
                          &output),
                      0)
                << entry << ": " << output;
            EXPECT_TRUE(output.empty()) << entry << ": " << output;
        }
    }
}

TEST_F(Install, TheInstalledProgramStartsAndEnds) {
    std::string output;
    const int code = RunProgram(s_prefix + "/bin/ivra", {"ivra", "/DONTSTART"}, {"TMPDIR=" + s_dir}, s_dir + "/ivra.txt", &output);
    EXPECT_EQ(code, 0) << output;
    EXPECT_NE(output.find("Don't start option given.  Entering idle loop.\n"), std::string::npos) << output;
    EXPECT_NE(output.find("Done.\n"), std::string::npos) << output;
}

TEST_F(Install, TheInstalledLauncherStartsTheInstalledProgram) {
    const std::string tmp = s_dir + "/launch-tmp";
    fs::create_directories(tmp);
    AnswerFirstStartQuestions(s_dir + "/launch-root");
    std::string output;
    const int code = RunProgram(s_prefix + "/bin/ivra-launch", {"ivra-launch", "2"},
                         {"TMPDIR=" + tmp, "IVRA_ROOT=" + s_dir + "/launch-root", "IVRA_RUNTIME_DIR=" + s_dir + "/launch-rt",
                          // No display of its own here: the program draws off screen and has no tray.
                          "QT_QPA_PLATFORM=offscreen", "DISPLAY=",
                          // It registers its link handler: in folders of the test, not the user's.
                          "XDG_DATA_HOME=" + s_dir + "/launch-data", "XDG_CONFIG_HOME=" + s_dir + "/launch-config"},
                         s_dir + "/launch.txt", &output);
    EXPECT_EQ(code, 0) << output;
    EXPECT_NE(output.find("Program file:  " + s_prefix + "/bin/ivra\n"), std::string::npos) << output;
    EXPECT_NE(output.find("Launch OK.\n"), std::string::npos) << output;
    // The program it started writes its log, runs until it is told to end, and ends on SIGTERM.
    const std::string logPath = tmp + "/ivra.log";
    auto waitFor = [&](const char* text, int seconds) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < end && ReadFile(logPath).find(text) == std::string::npos)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return ReadFile(logPath).find(text) != std::string::npos;
    };
    const bool running = waitFor("Starting Qt event loop.", 30);
    const pid_t program = ProcessRunning(s_prefix + "/bin/ivra");
    ASSERT_GT(program, 0) << ReadFile(logPath);
    kill(program, SIGTERM);
    EXPECT_TRUE(running) << ReadFile(logPath);
    EXPECT_TRUE(waitFor("Logging stopped.", 10)) << ReadFile(logPath);
    for (int i = 0; i < 100 && ProcessRunning(s_prefix + "/bin/ivra") == program; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (ProcessRunning(s_prefix + "/bin/ivra") == program) kill(program, SIGKILL);
    const std::string log = ReadFile(logPath);
    EXPECT_NE(log.find("/SHOW_MINIMIZED"), std::string::npos) << log;
    EXPECT_NE(ReadFile(s_dir + "/launch-data/applications/ivra-uri-handler.desktop").find("x-scheme-handler/ivra;"),
              std::string::npos);
}

// A user's first start of the installed program puts it in that user's own start at login: the user's
// autostart entry starts the installed launcher by its full path, and is on; a later start leaves it.
TEST_F(Install, TheUsersFirstStartPutsTheInstalledLauncherInTheUsersStartAtLogin) {
    const std::string dir = s_dir + "/first-start";
    fs::create_directories(dir + "/tmp");
    const std::string runtime = dir + "/rt";
    ASSERT_EQ(mkdir(runtime.c_str(), 0700), 0);
    const std::string entryPath = dir + "/config/autostart/ivra-display.desktop";
    AnswerFirstStartQuestions(dir + "/root");
    Platform::process::SpawnOptions options;
    options.environment = WithEntries({"TMPDIR=" + dir + "/tmp", "IVRA_ROOT=" + dir + "/root",
                                       "IVRA_RUNTIME_DIR=" + runtime, "QT_QPA_PLATFORM=offscreen", "DISPLAY=",
                                       "XDG_DATA_HOME=" + dir + "/data", "XDG_CONFIG_HOME=" + dir + "/config",
                                       // A desktop session, among whose autostart entries the program writes its own.
                                       "XDG_CURRENT_DESKTOP=GNOME"});
    const std::string logPath = dir + "/tmp/ivra.log";
    for (int start = 0; start < 2; ++start) {
        fs::remove(logPath);
        const pid_t program = Platform::process::Spawn(s_prefix + "/bin/ivra", {"ivra"}, options);
        ASSERT_GT(program, 0);
        const bool running = program_test::WaitUntil(
            [&] { return ReadFile(logPath).find("Starting Qt event loop.") != std::string::npos; }, 60000);
        kill(program, SIGTERM);
        int code = -1;
        if (!Platform::process::WaitForExit(program, 30000, &code)) {
            kill(program, SIGKILL);
            Platform::process::WaitForExit(program, 10000);
        }
        ASSERT_TRUE(running) << ReadFile(logPath);
        const std::string log = ReadFile(logPath);
        const std::string entry = ReadFile(entryPath);
        EXPECT_NE(entry.find("\nExec=\"" + s_prefix + "/bin/ivra-launch\"\n"), std::string::npos) << entry;
        EXPECT_NE(entry.find("\nHidden=false\n"), std::string::npos) << entry;
        // Written once: the second start finds it.
        EXPECT_EQ(log.find("auto-run instance") != std::string::npos, start == 0) << log;
        if (start == 0) EXPECT_NE(log.find("Successfully generated auto-run instance for Ivra Display"), std::string::npos) << log;
    }
    if (fs::exists("/usr/bin/desktop-file-validate")) {
        std::string checked;
        EXPECT_EQ(RunProgram("/usr/bin/desktop-file-validate", {"desktop-file-validate", entryPath}, {}, dir + "/v.txt",
                             &checked),
                  0)
            << checked;
        EXPECT_TRUE(checked.empty()) << checked;
    }
}

// The installed unit's service, started as systemd starts it (its own state folder, nothing recorded
// there, its notification socket), against a login manager of the test on a private bus: it finds the
// installed program beside itself, starts it into the console session, and at its stop the program ends
// on the shutdown semaphore. The program started as the service identity writes no user's start entry.
TEST_F(Install, TheInstalledSessionServiceStartsTheInstalledProgramIntoTheConsoleSession) {
    if (geteuid() != 0) GTEST_SKIP() << "the service starts the program as root";
    const std::string dir = s_dir + "/service";
    fs::create_directories(dir + "/root/ProgramData/Ivra");
    fs::create_directories(dir + "/tmp");
    AnswerFirstStartQuestions(dir + "/root", true);
    const std::string runtime = dir + "/rt";
    ASSERT_EQ(mkdir(runtime.c_str(), 0700), 0);
    const std::string address = "unix:path=" + dir + "/bus";
    const pid_t bus = Platform::process::Spawn(
        "/usr/bin/dbus-daemon", {"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + address});
    ASSERT_GT(bus, 0);
    struct Ender {
        std::vector<pid_t> pids;
        ~Ender() {
            for (pid_t p : pids) {
                kill(p, SIGKILL);
                Platform::process::WaitForExit(p, 5000);
            }
        }
    } ender{{bus}};
    ASSERT_TRUE(program_test::WaitUntil([&] { return fs::exists(dir + "/bus"); }));

    // The login manager: session 2 of user 1000 owns the console.
    program_test::PipedChild logind;
    setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
    const bool logindStarted = logind.Start(IVRA_FAKE_LOGIND_PATH, {"ivra-fake-logind"});
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    ASSERT_TRUE(logindStarted);
    std::string ready;
    ASSERT_TRUE(logind.ReadLine(&ready));
    ASSERT_EQ(ready, "ready");
    auto send = [&](const std::string& command) { return logind.Send(command); };
    ASSERT_TRUE(send("add 2 1000 :249 user"));
    ASSERT_TRUE(send("activate 2"));

    const std::string notify = dir + "/notify";
    program_test::NotifySocket notifications(notify);
    ASSERT_TRUE(notifications.Bound());

    const std::string program = s_prefix + "/bin/ivra";
    // What the unit gives it, and folders of the test in place of the service identity's own.
    Platform::process::SpawnOptions options;
    options.environment = WithEntries(
        {"IVRA_ROOT=" + dir + "/root", "IVRA_RUNTIME_DIR=" + runtime, "NOTIFY_SOCKET=" + notify,
         "DBUS_SYSTEM_BUS_ADDRESS=" + address, "TMPDIR=" + dir + "/tmp", "XDG_CONFIG_HOME=" + dir + "/config",
         "XDG_DATA_HOME=" + dir + "/data", "XDG_CURRENT_DESKTOP=GNOME", "QT_QPA_PLATFORM=offscreen",
         "IVRA_LOG_LEVEL=2"});
    const pid_t service = Platform::process::Spawn(Private("ivra-session-launcher"), {"ivra-session-launcher"}, options);
    ASSERT_GT(service, 0);
    ender.pids.push_back(service);
    auto received = [&](const std::string& wanted) { return notifications.Receive(wanted, 30000); };
    EXPECT_TRUE(received("READY=1"));
    const std::string serviceLog = dir + "/root/ProgramData/Ivra/IvraDisplaySL.log";
    pid_t started = 0;
    ASSERT_TRUE(program_test::WaitUntil([&] { return (started = ProcessRunning(program)) > 0; }, 60000))
        << ReadFile(serviceLog);
    EXPECT_NE(ReadFile(serviceLog).find("Using path: '" + program + "'"), std::string::npos) << ReadFile(serviceLog);
    const std::string env = ReadFile("/proc/" + std::to_string(started) + "/environ");
    EXPECT_NE(env.find(std::string("DISPLAY=:249") + '\0'), std::string::npos);
    EXPECT_NE(env.find(std::string("XDG_SESSION_ID=2") + '\0'), std::string::npos);
    const std::string programLog = dir + "/tmp/ivra.log";
    EXPECT_TRUE(program_test::WaitUntil([&] { return ReadFile(programLog).find("Starting Qt event loop.") != std::string::npos; },
                                        60000))
        << ReadFile(programLog);

    kill(service, SIGTERM);
    EXPECT_TRUE(received("STOPPING=1"));
    int code = -1;
    const bool ended = Platform::process::WaitForExit(service, 30000, &code);
    EXPECT_TRUE(ended);
    if (ended) ender.pids.pop_back();  // reaped: its id is no longer ours to signal
    EXPECT_EQ(code, 0);
    // Told through the semaphore, the program ends by itself.
    EXPECT_TRUE(program_test::WaitUntil([&] { return ProcessRunning(program) != started; }, 30000)) << ReadFile(programLog);
    if (ProcessRunning(program) == started) kill(started, SIGKILL);
    EXPECT_FALSE(fs::exists(dir + "/config/autostart/ivra-display.desktop"));
}

TEST_F(Install, TheInstalledDriverInstallerTakesTheInstalledFilter) {
    std::string output;
    const int code = RunProgram(Private("ivra-driver-installer"), {"ivra-driver-installer", "--install-wpdfilter", Private("IvraWPDFilter.so")},
                         {"IVRA_ROOT=" + s_dir + "/drivers-root", "IVRA_RUNTIME_DIR=" + s_dir + "/drivers-rt"},
                         s_dir + "/drivers.txt", &output);
    EXPECT_EQ(code, 0) << output;
    EXPECT_NE(output.find("[info] Filter installation complete.\n"), std::string::npos) << output;
}
