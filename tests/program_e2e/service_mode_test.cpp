// The program as the session-launcher service runs it, under this system's service manager with a login
// manager of our own on a private bus and a private X server as the console session's display: the service
// starts `ivra` as the service identity into the console session; the browser (run for the console user)
// gets the sign-in page, and its answer handed over by `ivra ivra://auth/success?...` started as the console
// user signs the program in, while the same answer from another user is refused; the service's stop ends the
// program through its orderly shut-down within its bound, with nothing of it left running.
//
// The browser is whatever the desktop opener starts: in a mount namespace of this test alone, the system's
// opener is replaced by a script that records the page it is given.
#include <gtest/gtest.h>

#include "IvraDisplayQt/tests/child_process.h"
#include "Platform/process/process.h"
#include "Platform/registry/registry.h"
#include "Platform/services/services.h"
#include "Subsystems/IvraVideo/tests/x11_capture_support.h"
#include "Subsystems/utility/IvraPasswordHash.h"
#include "tests/peers/account_service/TestAccountService.h"
#include "tests/program_e2e/signin_support.h"
#include "tests/program_test_support.h"
#include "tests/program_e2e/x_window_support.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
namespace reg = Platform::registry;
namespace svc = Platform::services;
using IvraTest::ChildProcess;
using program_test::ReadFile;
using program_test::WaitUntil;

namespace {

const char* const kEmail = "service.user@example.com";
const char* const kPassword = "Serv1ce-Fixture-kq27";
constexpr const wchar_t* kPolicyKey = L"Software\\Zaltor\\Ivra Display";
constexpr uid_t kConsoleUser = 1000;
constexpr uid_t kOtherUser = 65534;

// The entries of a process's environment.
std::vector<std::string> EnvironmentOf(pid_t pid) {
    const std::string env = ReadFile("/proc/" + std::to_string(pid) + "/environ");
    std::vector<std::string> out;
    for (size_t at = 0; at < env.size();) {
        const size_t end = env.find('\0', at);
        out.push_back(env.substr(at, end == std::string::npos ? std::string::npos : end - at));
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return out;
}

class ServiceLaunchedProgram : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "the service identity is root's";
        // A mount namespace of this test (and of what it starts): the desktop opener is the test's browser.
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            GTEST_SKIP() << "no mount namespace of our own here";
        m_x = std::make_unique<ivra_capture_test::PrivateXServer>(1920, 1080, std::vector<std::string>{"-dpi", "96"});
        if (m_x->Name().empty()) GTEST_SKIP() << "Xvfb could not start";
        char pattern[] = "/tmp/ivra-e2e-service-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
        ASSERT_EQ(chmod(m_dir.c_str(), 0755), 0);
        for (const char* sub : {"root", "rt", "tmp", "home", "data", "config", "cert"}) {
            ASSERT_TRUE(fs::create_directories(m_dir + "/" + sub));
            chmod((m_dir + "/" + sub).c_str(), 0700);
        }
        // The browser, run as the console user: it records the page it was sent to.
        m_browserDir = m_dir + "/browser";
        ASSERT_TRUE(fs::create_directories(m_browserDir));
        ASSERT_EQ(chown(m_browserDir.c_str(), kConsoleUser, kConsoleUser), 0);
        m_page = m_browserDir + "/page.txt";
        const std::string browser = m_dir + "/browser.sh";
        std::ofstream(browser) << "#!/bin/sh\nprintf '%s %s' \"$(id -u)\" \"$1\" > '" << m_page << ".new' && mv '" << m_page
                               << ".new' '" << m_page << "'\n";
        ASSERT_EQ(chmod(browser.c_str(), 0755), 0);
        ASSERT_EQ(mount(browser.c_str(), "/usr/bin/xdg-open", nullptr, MS_BIND, nullptr), 0);

        // The private system bus with the login manager: a session of the console user owns the console (its
        // id of this run alone: the service takes a program of its own in that session for the one to keep).
        m_session = "e2e" + std::to_string(getpid());
        const std::string bus = "unix:path=" + m_dir + "/bus";
        m_bus = std::make_unique<ChildProcess>(std::vector<std::string>{"/usr/bin/dbus-daemon", "--session", "--nofork",
                                                                        "--nopidfile", "--address=" + bus},
                                               std::vector<std::string>{});
        ASSERT_TRUE(WaitUntil([&] { return fs::exists(m_dir + "/bus"); }, 10000));
        m_logind = std::make_unique<ChildProcess>(std::vector<std::string>{IVRA_FAKE_LOGIND_PATH},
                                                  std::vector<std::string>{"DBUS_SYSTEM_BUS_ADDRESS=" + bus});
        ASSERT_EQ(m_logind->readLine(10000), "ready");
        for (const std::string& command : {"add " + m_session + " 1000 " + m_x->Name() + " user", "activate " + m_session}) {
            m_logind->writeInput(command + "\n");
            ASSERT_EQ(m_logind->readLine(5000), "ok " + command);
        }

        ASSERT_TRUE(IvraTestPeer::MakeSelfSignedCertificate(m_dir + "/cert", &m_cert, &m_key));
        m_service = std::make_unique<IvraTestPeer::TestAccountService>();
        m_service->SetAccount(kEmail, HashAccountPassword(kPassword));
        ASSERT_TRUE(m_service->Start(m_cert, m_key));

        // The environment that the service, and through it the program, starts with.
        m_env = {{"IVRA_ROOT", m_dir + "/root"}, {"IVRA_RUNTIME_DIR", m_dir + "/rt"},
                 {"IVRA_SYSTEM_RUNTIME_DIR", m_dir + "/system"}, {"TMPDIR", m_dir + "/tmp"}, {"HOME", m_dir + "/home"},
                 {"XDG_DATA_HOME", m_dir + "/data"}, {"XDG_DATA_DIRS", m_dir + "/data"},
                 {"XDG_CONFIG_HOME", m_dir + "/config"}, {"XDG_CURRENT_DESKTOP", ""}, {"DESKTOP_SESSION", ""},
                 {"DBUS_SESSION_BUS_ADDRESS", "disabled:"}, {"DBUS_SYSTEM_BUS_ADDRESS", bus},
                 {"IVRA_CONSOLE_SESSION", "2:1000"},  // the desktop's view of the same console {"QT_QPA_PLATFORM", "xcb"}, {"LIBGL_ALWAYS_SOFTWARE", "1"},
                 {"IVRA_LOG_LEVEL", "1"}};
        for (const auto& [name, value] : m_env) {
            if (const char* old = getenv(name.c_str())) m_saved[name] = old;
            setenv(name.c_str(), value.c_str(), 1);
        }
        // The machine's policy: the program runs through the service, from its build folder.
        const std::string folder = fs::path(IVRA_PROGRAM_PATH).parent_path().string() + "/";
        ASSERT_EQ(reg::CreateKey(reg::Root::LocalMachine, kPolicyKey), reg::kSuccess);
        reg::Key key;
        ASSERT_EQ(key.Open(reg::Root::LocalMachine, kPolicyKey, reg::Access::Write), reg::kSuccess);
        std::vector<uint8_t> path;
        for (char c : folder) path.insert(path.end(), {uint8_t(c), 0});
        path.insert(path.end(), {0, 0});
        ASSERT_EQ(key.Set(L"Path64", reg::kTypeString, path.data(), path.size()), reg::kSuccess);
        const uint8_t one[4] = {1, 0, 0, 0};
        ASSERT_EQ(key.Set(L"RunAsService", reg::kTypeDword, one, sizeof(one)), reg::kSuccess);
        // The service identity's settings point its web services at the account service.
        fs::create_directories(m_dir + "/root/ProgramData/ivra");
        std::ofstream(m_dir + "/root/ProgramData/ivra/ivra.ini")
            << "[General]\nOkayToSendAnalytics=0\nignoreAMDSMissing=true\nignoreAMDSStopped=true\nServicesBaseURL=" << m_service->BaseUrl() << "\nServicesCAFile=" << m_cert << "\n";
        m_display = XOpenDisplay(m_x->Name().c_str());
        ASSERT_NE(m_display, nullptr);
        XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    }
    void TearDown() override {
        if (m_launcher) {
            svc::ServiceStatus s;
            if (m_launcher->QueryStatus(&s) && s.processId) kill(pid_t(s.processId), SIGKILL);
        }
        if (!m_dir.empty())
            for (pid_t pid : signin_test::ProcessesWithEnvironment("IVRA_ROOT=" + m_dir + "/root")) kill(pid, SIGKILL);
        if (m_display) XCloseDisplay(m_display);
        if (m_service) m_service->Stop();
        m_logind.reset();
        m_bus.reset();
        for (const auto& [name, value] : m_env) {
            const auto old = m_saved.find(name);
            if (old != m_saved.end()) setenv(name.c_str(), old->second.c_str(), 1);
            else unsetenv(name.c_str());
        }
        umount("/usr/bin/xdg-open");
        if (!m_dir.empty()) {
            std::error_code ec;
            fs::remove_all(m_dir, ec);
        }
    }

    void InstallAndStartTheService() {
        ASSERT_EQ(RunToEnd({IVRA_SESSION_LAUNCHER_PATH, "install"}), 0);
        auto manager = svc::Manager::Open(svc::kManagerConnect);
        ASSERT_NE(manager, nullptr);
        m_launcher = manager->OpenService("IvraDisplaySL", svc::kServiceAllAccess);
        ASSERT_NE(m_launcher, nullptr);
        ASSERT_TRUE(m_launcher->Start({}));
        ASSERT_TRUE(m_launcher->WaitForState(svc::kRunning, 10000));
    }
    // A program run to its end; its exit status (-1 when it did not end within 30 s).
    static int RunToEnd(const std::vector<std::string>& args) {
        ChildProcess p(args, {});
        return p.wait(30000);
    }
    // The program the service started: the service identity's ivra of this test.
    pid_t Program() {
        std::string image;
        for (pid_t pid : signin_test::ProcessesWithEnvironment("IVRA_SERVICE_IDENTITY=LocalSystem"))
            if (Platform::process::ImagePath(pid, &image) && image == fs::canonical(IVRA_PROGRAM_PATH).string()) {
                const std::vector<std::string> env = EnvironmentOf(pid);
                if (std::find(env.begin(), env.end(), "IVRA_ROOT=" + m_dir + "/root") != env.end()) return pid;
            }
        return 0;
    }
    std::string Log() const { return ReadFile(m_dir + "/tmp/ivra.log"); }
    signin_test::Page PageShown() {
        XSync(m_display, False);
        return signin_test::PageShown(signin_test::Capture(m_display, program_test::FindTopWindow(m_display, "Ivra Display").id));
    }
    // `ivra ARGUMENT` started as a user, with folders of that user's own.
    int StartAs(uid_t uid, const std::string& argument) {
        const std::string home = m_dir + "/user-" + std::to_string(uid);
        for (const char* sub : {"", "/root", "/rt", "/tmp", "/home"}) {
            fs::create_directories(home + sub);
            chmod((home + sub).c_str(), 0700);
            if (chown((home + sub).c_str(), uid, uid) != 0) return -1;
        }
        ChildProcess p({IVRA_PROGRAM_PATH, argument},
                       {"IVRA_ROOT=" + home + "/root", "IVRA_RUNTIME_DIR=" + home + "/rt", "TMPDIR=" + home + "/tmp",
                        "HOME=" + home + "/home", "XDG_CONFIG_HOME=" + home + "/home", "XDG_DATA_HOME=" + home + "/home",
                        "XDG_RUNTIME_DIR=" + home + "/rt", "IVRA_CONSOLE_SESSION="},
                       int(uid), int(uid));
        return p.wait(20000);
    }

    std::unique_ptr<ivra_capture_test::PrivateXServer> m_x;
    Display* m_display = nullptr;
    std::string m_dir, m_browserDir, m_page, m_cert, m_key, m_session;
    std::vector<std::pair<std::string, std::string>> m_env;
    std::map<std::string, std::string> m_saved;
    std::unique_ptr<ChildProcess> m_bus, m_logind;
    std::unique_ptr<IvraTestPeer::TestAccountService> m_service;
    std::unique_ptr<svc::Service> m_launcher;
};

TEST_F(ServiceLaunchedProgram, TheConsoleUsersBrowserAnswerSignsInTheServicesProgramAndTheServicesStopEndsIt) {
    InstallAndStartTheService();
    pid_t program = 0;
    ASSERT_TRUE(WaitUntil([&] { return (program = Program()) != 0; }, 20000))
        << "the service started no program: " << ReadFile(m_dir + "/root/ProgramData/Ivra/IvraDisplaySL.log");
    // As the service identity, in the console session, on its display.
    const std::vector<std::string> env = EnvironmentOf(program);
    for (const std::string& entry : {"XDG_SESSION_ID=" + m_session, "DISPLAY=" + m_x->Name()})
        EXPECT_NE(std::find(env.begin(), env.end(), entry), env.end()) << entry;
    EXPECT_TRUE(WaitUntil([&] { return Log().find("In monitorShutdownSignal") != std::string::npos; }, 30000)) << Log();
    EXPECT_NE(Log().find("Starting monitorShutdownSignal"), std::string::npos);
    EXPECT_EQ(Log().find("The shutdown semaphore does not exist"), std::string::npos) << Log();

    // Signed out: Return on the sign-in page sends the console user's browser to the service's page.
    ASSERT_TRUE(WaitUntil([&] { return PageShown() == signin_test::Page::SignIn; }, 40000)) << "no sign-in page";
    signin_test::PressReturn(m_display, program_test::FindTopWindow(m_display, "Ivra Display").id);
    ASSERT_TRUE(WaitUntil([&] { return fs::exists(m_page); }, 20000)) << "Return sent the browser nowhere";
    const std::string opened = ReadFile(m_page);
    EXPECT_EQ(opened.rfind(std::to_string(kConsoleUser) + " ", 0), 0u) << "the browser ran as " << opened;
    const std::string page = opened.substr(opened.find(' ') + 1);
    ASSERT_EQ(page.rfind(m_service->BaseUrl() + "/ivra/sign-in?", 0), 0u) << page;
    std::string token;
    const std::string answer =
        signin_test::BrowserAnswer(*m_service, m_cert, kEmail, kPassword, signin_test::QueryValue(page, "state"), &token);
    ASSERT_FALSE(answer.empty());

    // The same answer from another user is refused: the program is not signed in by it.
    const int other = StartAs(kOtherUser, answer);
    EXPECT_TRUE(other == 0 || other == 1) << other;
    ASSERT_TRUE(WaitUntil([&] { return Log().find("A connection of another user (65534) was refused.") != std::string::npos; },
                          10000))
        << Log();
    EXPECT_LT(m_service->WaitForFrame("ONLINE ", std::chrono::seconds(2)), 0) << "signed in by another user's answer";

    // The console user's start hands it over and ends; the program signs in.
    EXPECT_EQ(StartAs(kConsoleUser, answer), 0);
    ASSERT_GE(m_service->WaitForFrame("ONLINE ", std::chrono::seconds(30)), 0) << "not signed in";
    EXPECT_TRUE(WaitUntil([&] { return PageShown() == signin_test::Page::SignedIn; }, 20000));
    EXPECT_EQ(Log().find(token), std::string::npos) << "the token reached the log";

    // The service's stop: the program ends through its orderly shut-down within its bound, and nothing of it
    // (nor the service) runs on.
    const auto stop = std::chrono::steady_clock::now();
    svc::ServiceStatus status;
    ASSERT_TRUE(m_launcher->Control(svc::kControlStop, &status));
    EXPECT_TRUE(WaitUntil([&] { return !Platform::process::IsAlive(program); }, 15000)) << "the program outlived the stop";
    EXPECT_LT(std::chrono::steady_clock::now() - stop, std::chrono::seconds(8)) << "beyond the shut-down's 4 s bound";
    EXPECT_TRUE(m_launcher->WaitForState(svc::kStopped, 10000));
    const std::string log = Log();
    EXPECT_NE(log.find("The shutdown signal received. The Ivra application will shutdown gracefully"), std::string::npos)
        << log;
    EXPECT_NE(log.find("IvraDisplayQt::exitApplication"), std::string::npos);
    EXPECT_EQ(log.find("did not stop within"), std::string::npos) << "the engine was left behind";
    std::vector<pid_t> left;
    EXPECT_TRUE(WaitUntil([&] {
        left = signin_test::ProcessesWithEnvironment("IVRA_ROOT=" + m_dir + "/root");
        return left.empty();
    }, 5000)) << "left running: " << (left.empty() ? "" : ReadFile("/proc/" + std::to_string(left[0]) + "/cmdline"));
    EXPECT_TRUE(WaitUntil([&] { return m_service->OpenSockets() == 0; }, 10000)) << "the web socket outlived the program";
}

}  // namespace
