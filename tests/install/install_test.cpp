// cmake --install into a temporary prefix (with a blank in it): every program, driver, entry, icon and
// unit where it belongs, the entries valid and naming the installed programs, and the installed
// programs starting and ending there.
#include "Platform/process/process.h"
#include "tests/program_test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdint>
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
    const std::string autostart = ReadFile(s_prefix + "/etc/xdg/autostart/ivra-display.desktop");
    EXPECT_NE(autostart.find("\nExec=\"" + s_prefix + "/bin/ivra-launch\"\n"), std::string::npos) << autostart;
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
        for (const std::string& entry : {share + "/applications/ivra-display.desktop",
                                         s_prefix + "/etc/xdg/autostart/ivra-display.desktop"}) {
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

TEST_F(Install, TheInstalledDriverInstallerTakesTheInstalledFilter) {
    std::string output;
    const int code = RunProgram(Private("ivra-driver-installer"), {"ivra-driver-installer", "--install-wpdfilter", Private("IvraWPDFilter.so")},
                         {"IVRA_ROOT=" + s_dir + "/drivers-root", "IVRA_RUNTIME_DIR=" + s_dir + "/drivers-rt"},
                         s_dir + "/drivers.txt", &output);
    EXPECT_EQ(code, 0) << output;
    EXPECT_NE(output.find("[info] Filter installation complete.\n"), std::string::npos) << output;
}
