// The real program started and stopped on a private X server (96 DPI) with a notification-area host of
// our own: the window, the icon, a second start, SIGTERM, and what is left afterwards.
#include <gtest/gtest.h>

#include "IvraDisplayQt/tests/child_process.h"
#include "Platform/sync/sync.h"
#include "Subsystems/IvraVideo/tests/x11_capture_support.h"
#include "tests/program_e2e/x_window_support.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

using IvraTest::ChildProcess;

namespace {

std::string MakeFolder(const char* name) {
    std::string t = std::string("/tmp/ivra-prog-") + name + "-XXXXXX";
    if (!mkdtemp(t.data())) return {};
    chmod(t.c_str(), 0700);
    return t;
}

std::string ReadFile(const std::string& path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// What a process has mapped from /dev/shm (other programs on the machine make their own entries there).
std::set<std::string> ShmMappings(pid_t pid) {
    std::set<std::string> paths;
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    std::string line;
    while (std::getline(maps, line)) {
        const size_t at = line.find("/dev/shm/");
        if (at != std::string::npos) paths.insert(line.substr(at));
    }
    return paths;
}

using program_test::FindTopWindow;
using program_test::TopWindow;

class Program : public ::testing::Test {
protected:
    void SetUp() override {
        m_x = std::make_unique<ivra_capture_test::PrivateXServer>(1920, 1080, std::vector<std::string>{"-dpi", "96"});
        if (m_x->Name().empty()) GTEST_SKIP() << "Xvfb could not start";
        m_root = MakeFolder("root");
        // The analytics question was answered before (no): no consent box over the windows looked at.
        std::filesystem::create_directories(m_root + "/AppData/Roaming/ivra");
        std::ofstream(m_root + "/AppData/Roaming/ivra/ivra.ini") << "[General]\nOkayToSendAnalytics=0\n";
        m_runtime = MakeFolder("run");
        m_temp = MakeFolder("tmp");
        m_data = MakeFolder("data");
        m_config = MakeFolder("config");
        m_env = {"DISPLAY=" + m_x->Name(), "IVRA_ROOT=" + m_root, "IVRA_RUNTIME_DIR=" + m_runtime, "TMPDIR=" + m_temp,
                 "XDG_DATA_HOME=" + m_data, "XDG_CONFIG_HOME=" + m_config, "XDG_RUNTIME_DIR=" + m_runtime,
                 "DBUS_SESSION_BUS_ADDRESS=disabled:", "QT_QPA_PLATFORM=xcb", "LIBGL_ALWAYS_SOFTWARE=1"};
        m_display = XOpenDisplay(m_x->Name().c_str());
        XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });  // windows come and go between calls
        ASSERT_NE(m_display, nullptr);
    }
    void TearDown() override {
        if (m_display) XCloseDisplay(m_display);
        const std::string cmd = "rm -rf '" + m_root + "' '" + m_runtime + "' '" + m_temp + "' '" + m_data + "' '" + m_config + "'";
        if (!m_root.empty()) ASSERT_EQ(system(cmd.c_str()), 0);
    }
    std::unique_ptr<ChildProcess> ivra(std::vector<std::string> args = {}) {
        args.insert(args.begin(), IVRA_PROGRAM_PATH);
        return std::make_unique<ChildProcess>(args, m_env);
    }
    std::unique_ptr<ChildProcess> trayHost() {
        auto host = std::make_unique<ChildProcess>(std::vector<std::string>{IVRA_TRAY_HOST_PATH}, m_env);
        EXPECT_EQ(host->readLine(5000), "ready");
        return host;
    }
    // Waits until the window is mapped (or the time is up).
    TopWindow waitForWindow(int ms) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < until) {
            const TopWindow w = FindTopWindow(m_display, "Ivra Display");
            if (w.id) return w;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return {};
    }
    std::string log() const { return ReadFile(m_temp + "/ivra.log"); }
    bool logHas(const std::string& text, int ms) const {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        do {
            if (log().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        } while (std::chrono::steady_clock::now() < until);
        return false;
    }
    // SIGTERM ends the program within 5 s with status 0, its log last, and nothing of it left behind.
    void stopAndCheck(ChildProcess& p) {
        const std::set<std::string> shm = ShmMappings(p.pid());
        const auto begin = std::chrono::steady_clock::now();
        p.kill(SIGTERM);
        EXPECT_EQ(p.wait(5000), 0) << "status 0 within 5 s";
        EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5));
        std::string text = log();
        while (!text.empty() && text.back() == '\n') text.pop_back();
        const std::string last = text.substr(text.rfind('\n') + 1);
        const std::string end = "Logging stopped.";
        EXPECT_TRUE(last.size() >= end.size() && last.compare(last.size() - end.size(), end.size(), end) == 0)
            << "the log's last line: " << last;
        struct stat st;
        EXPECT_NE(stat((m_runtime + "/ivra.instance").c_str(), &st), 0) << "the local socket is gone";
        for (const std::string& path : shm) EXPECT_NE(stat(path.c_str(), &st), 0) << path << " outlived the program";
        XSync(m_display, False);
        EXPECT_FALSE(FindTopWindow(m_display, "Ivra Display").id);
    }

    std::unique_ptr<ivra_capture_test::PrivateXServer> m_x;
    Display* m_display = nullptr;
    std::string m_root, m_runtime, m_temp, m_data, m_config;
    std::vector<std::string> m_env;
};

TEST_F(Program, ShowsItsWindowAndIconHandsASecondStartOverAndEndsOnSigterm) {
    auto host = trayHost();
    auto first = ivra({"/SHOW"});
    const TopWindow w = waitForWindow(10000);
    ASSERT_TRUE(w.id) << "\"Ivra Display\" mapped within 10 s";
    EXPECT_EQ(w.width, 940);
    EXPECT_EQ(w.height, 610);
    EXPECT_EQ(host->readLine(10000).rfind("docked ", 0), 0u) << "one icon docked";
    EXPECT_EQ(host->readLine(500), "") << "one icon only";
    EXPECT_TRUE(logHas("Registered ivra URI scheme.", 1000));

    for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"ivra://auth/success?code=c1&state=s1"}}) {
        const auto begin = std::chrono::steady_clock::now();
        auto second = ivra(args);
        EXPECT_EQ(second->wait(1000), 0) << "a second start ends with 0 within 1 s";
        EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(1000));
    }
    EXPECT_TRUE(logHas("A sign-in answer was forwarded by a later start.", 3000));
    EXPECT_EQ(log().find("code=c1"), std::string::npos) << "the answer's query is never logged";
    EXPECT_EQ(first->wait(0), -1) << "the first keeps running";
    stopAndCheck(*first);
    EXPECT_EQ(host->readLine(3000).rfind("gone ", 0), 0u) << "the icon went with the program";
}

TEST_F(Program, ShowMinimizedDocksTheIconWithoutAWindow) {
    auto host = trayHost();
    auto p = ivra({"/SHOW_MINIMIZED", "ivra://auth/success?code=own"});
    EXPECT_EQ(host->readLine(10000).rfind("docked ", 0), 0u);
    ASSERT_TRUE(logHas("Starting Qt event loop.", 10000));
    EXPECT_FALSE(waitForWindow(1500).id) << "no window";
    EXPECT_EQ(log().find("Registered ivra URI scheme."), std::string::npos) << "not registered with an ivra: argument";
    stopAndCheck(*p);
}

TEST_F(Program, RunsWithoutANotificationArea) {
    auto p = ivra({"/SHOW_MINIMIZED"});
    ASSERT_TRUE(logHas("Starting Qt event loop.", 10000));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(p->wait(0), -1) << "still running";
    stopAndCheck(*p);
}

// A restarted program waits until the one that restarted it has ended its main (the restart mutex).
TEST_F(Program, DelayRestartWaitsForTheRestartMutex) {
    setenv("IVRA_RUNTIME_DIR", m_runtime.c_str(), 1);
    auto old = Platform::sync::Mutex::CreateNamed("Global\\IVDRestartMutex", true);
    ASSERT_TRUE(old);
    auto p = ivra({"/DELAYRESTART", "/SHOW_MINIMIZED"});
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    struct stat st;
    EXPECT_NE(stat((m_temp + "/ivra.log").c_str(), &st), 0) << "nothing starts while the old program holds it";
    EXPECT_EQ(p->wait(0), -1);
    old->Release();
    ASSERT_TRUE(logHas("Starting Qt event loop.", 10000));
    old.reset();
    unsetenv("IVRA_RUNTIME_DIR");
    stopAndCheck(*p);
}

TEST_F(Program, DontStartWaitsForEnterAndStartsNothing) {
    auto p = ivra({"/DONTSTART", "/SHOW"});
    EXPECT_EQ(p->readLine(3000), "Don't start option given.  Entering idle loop.");
    p->writeInput("\n");
    EXPECT_EQ(p->readLine(5000), "Done.");
    EXPECT_EQ(p->wait(3000), 0);
    struct stat st;
    EXPECT_NE(stat((m_temp + "/ivra.log").c_str(), &st), 0) << "no log file";
}

}  // namespace
