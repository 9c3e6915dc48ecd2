// The launcher as a program: it starts the program installed beside it (never one found through PATH),
// not when the program runs already, and it shows its message box on the X display when the program
// file is missing; the box is closed from the keyboard.
// The test framework's headers come before Xlib's, whose macros they cannot take.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include "Platform/process/process.h"
#include "Platform/x11/x11.h"
#include "tests/program_test_support.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <csignal>
#include <filesystem>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

namespace {

using program_test::ReadFile;
using program_test::WaitUntil;

class LauncherProgram : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(m_folder.Path().empty());
        m_dir = m_folder.Path();
        fs::create_directories(m_dir + "/bin");
        m_launcher = m_dir + "/bin/ivra-launch";
        fs::copy_file(IVRA_LAUNCH_PATH, m_launcher);
    }
    void TearDown() override {
        for (pid_t pid : m_started) {
            kill(pid, SIGKILL);
            Platform::process::WaitForExit(pid, 5000);
        }
        if (m_xvfb > 0) {
            // Ended, not killed, so that it takes its lock and socket along.
            kill(m_xvfb, SIGTERM);
            Platform::process::WaitForExit(m_xvfb, 10000);
        }
    }
    void InstallStub(const std::string& folder) {
        fs::create_directories(folder);
        fs::copy_file(IVRA_LAUNCH_STUB_PATH, folder + "/ivra");
    }
    pid_t Start(const std::string& path, std::vector<std::string> args, const std::vector<std::string>& env) {
        const pid_t pid = program_test::StartProgram(path, std::move(args), env, m_dir + "/out.txt", m_dir + "/err.txt");
        m_started.push_back(pid);
        return pid;
    }
    int Finish(pid_t pid, uint32_t ms = 20000) {
        m_started.erase(std::remove(m_started.begin(), m_started.end(), pid), m_started.end());
        return program_test::FinishProgram(pid, ms);
    }
    std::string Out() { return ReadFile(m_dir + "/out.txt"); }
    std::string Err() { return ReadFile(m_dir + "/err.txt"); }

    program_test::TempFolder m_folder{"ivra-launch"};
    std::string m_dir, m_launcher;
    std::vector<pid_t> m_started;
    pid_t m_xvfb = -1;
};

// The top-level window of that title, or 0.
Window FindWindow(Display* d, Window w, const std::string& title) {
    char* name = nullptr;
    if (XFetchName(d, w, &name) && name) {
        const bool match = title == name;
        XFree(name);
        if (match) return w;
    }
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(d, w, &root, &parent, &children, &count)) return 0;
    Window found = 0;
    for (unsigned i = 0; i < count && !found; ++i) found = FindWindow(d, children[i], title);
    if (children) XFree(children);
    return found;
}

}  // namespace

TEST_F(LauncherProgram, StartsTheProgramBesideItAndNotOneFoundThroughThePath) {
    InstallStub(m_dir + "/bin");
    InstallStub(m_dir + "/elsewhere");
    const std::string record = m_dir + "/record";
    const pid_t pid = Start(m_launcher, {"ivra-launch", "2"},
                            {"IVRA_STUB_RECORD=" + record, "PATH=" + m_dir + "/elsewhere:/usr/bin:/bin"});
    EXPECT_EQ(Finish(pid), 0) << Out() << Err();
    ASSERT_TRUE(WaitUntil([&] { return fs::exists(record); }));
    std::istringstream lines(ReadFile(record));
    std::string argv0, option;
    std::getline(lines, argv0);
    std::getline(lines, option);
    EXPECT_EQ(argv0, m_dir + "/bin/ivra");
    EXPECT_EQ(option, "/SHOW_MINIMIZED");
    const std::string out = Out();
    EXPECT_EQ(out.rfind("Preparing to launch Ivra Display for Windows.\nTime parameter:  2\nIdle samples:  ", 0), 0u) << out;
    EXPECT_NE(out.find("Program file:  " + m_dir + "/bin/ivra\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Launch OK.\n"), std::string::npos) << out;
}

TEST_F(LauncherProgram, ARunningProgramIsNotStartedAgain) {
    InstallStub(m_dir + "/running");
    const pid_t running = Start(m_dir + "/running/ivra", {"ivra"}, {"IVRA_STUB_STAY_MS=30000"});
    ASSERT_TRUE(WaitUntil([&] {
        for (const auto& p : Platform::process::Snapshot())
            if (p.pid == running && p.imageName == "ivra") return true;
        return false;
    }));
    InstallStub(m_dir + "/bin");
    const std::string record = m_dir + "/record";
    const pid_t pid = Start(m_launcher, {"ivra-launch", "2"}, {"IVRA_STUB_RECORD=" + record});
    EXPECT_EQ(Finish(pid), 1);
    EXPECT_EQ(Out(), "Preparing to launch Ivra Display for Windows.\nIvra Display was already launched.\n");
    EXPECT_FALSE(fs::exists(record));
}

TEST_F(LauncherProgram, AnotherUsersInstanceDoesNotHoldThisUsersStartBack) {
    if (geteuid() != 0) GTEST_SKIP() << "starting a program as another user needs root";
    // Another user's program, in a folder that user can reach.
    program_test::TempFolder theirs("ivra-launch-other");
    ASSERT_EQ(chmod(theirs.Path().c_str(), 0755), 0);
    InstallStub(theirs.Path());
    Platform::process::SpawnOptions asNobody;
    asNobody.userId = 65534;
    asNobody.closeStandardStreams = true;
    asNobody.environment = std::vector<std::string>{"IVRA_STUB_STAY_MS=30000"};
    const pid_t other = Platform::process::Spawn(theirs.Path() + "/ivra", {"ivra"}, asNobody);
    ASSERT_GT(other, 0);
    m_started.push_back(other);
    ASSERT_TRUE(WaitUntil([&] {
        for (const auto& p : Platform::process::Snapshot())
            if (p.pid == other && p.imageName == "ivra") return true;
        return false;
    }));
    InstallStub(m_dir + "/bin");
    const std::string record = m_dir + "/record";
    const pid_t pid = Start(m_launcher, {"ivra-launch", "2"}, {"IVRA_STUB_RECORD=" + record});
    EXPECT_EQ(Finish(pid), 0) << Out();
    EXPECT_TRUE(WaitUntil([&] { return fs::exists(record); }));
}

TEST_F(LauncherProgram, AMissingProgramIsToldInABoxThatTheKeyboardCloses) {
    // A display of this test's own, so that its key press reaches nobody else's windows.
    if (!fs::exists("/usr/bin/Xvfb")) GTEST_SKIP() << "needs Xvfb";
    int number = 0;
    for (int n = 180; n < 260 && !number; ++n)
        if (!fs::exists("/tmp/.X11-unix/X" + std::to_string(n)) && !fs::exists("/tmp/.X" + std::to_string(n) + "-lock"))
            number = n;
    ASSERT_NE(number, 0);
    const std::string display = ":" + std::to_string(number);
    Platform::process::SpawnOptions quiet;
    quiet.closeStandardStreams = true;
    m_xvfb = Platform::process::Spawn(
        "/usr/bin/Xvfb", {"Xvfb", display, "-screen", "0", "1024x768x24", "-nolisten", "tcp"}, quiet);
    ASSERT_GT(m_xvfb, 0);
    ASSERT_TRUE(WaitUntil([&] { return fs::exists("/tmp/.X11-unix/X" + std::to_string(number)); }));
    ASSERT_TRUE(Platform::process::IsAlive(m_xvfb)) << "another server took " << display;
    Platform::x11::InitThreads();
    Display* d = Platform::x11::OpenNamedDisplay(display.c_str());
    ASSERT_NE(d, nullptr);
    const pid_t pid = Start(m_launcher, {"ivra-launch", "2"}, {"DISPLAY=" + display});
    Window box = 0;
    ASSERT_TRUE(WaitUntil([&] {
        box = FindWindow(d, DefaultRootWindow(d), "Ivra Display: Missing Program File");
        if (!box) return false;
        XWindowAttributes attrs;
        return XGetWindowAttributes(d, box, &attrs) && attrs.map_state == IsViewable;
    })) << Out() << Err();
    // It waits for the user.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_FALSE(Platform::process::WaitForExit(pid, 0));
    // Return on the focused box ends it. A box that is mapped may not take keys yet on a loaded machine:
    // the key is pressed again until the program ends (a key that arrives early does nothing else).
    const KeyCode enter = XKeysymToKeycode(d, XK_Return);
    bool ended = false;
    for (int attempt = 0; attempt < 20 && !ended; ++attempt) {
        XSetInputFocus(d, box, RevertToParent, CurrentTime);
        XSync(d, False);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        XTestFakeKeyEvent(d, enter, True, CurrentTime);
        XTestFakeKeyEvent(d, enter, False, CurrentTime);
        XSync(d, False);
        ended = WaitUntil([&] {
            siginfo_t info{};  // ended, and left for Finish to collect
            return waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
        }, 500);
    }
    EXPECT_EQ(Finish(pid, 10000), 1);
    EXPECT_NE(Out().find("Ivra Display program file was not found!  Exiting.\n"), std::string::npos) << Out();
    EXPECT_NE(Err().find("The program file '" + m_dir + "/bin/ivra' could not be found."), std::string::npos) << Err();
    Platform::x11::CloseDisplay(d);
}
