// The service as a program, under this system's service manager and under systemd's notification
// protocol, against a login manager of our own on a private bus: it installs itself, starts the program
// into the console session (display, service identity, capabilities), keeps it while the session locks
// or another user takes the console, starts it again when it ends, follows the console to the next
// session, bounds a crash loop, copes with a login manager that restarts or goes silent, refuses a
// program others can change, and releases the shutdown semaphore at its stop without ending the program.
#include "Platform/process/process.h"
#include "Platform/registry/registry.h"
#include "Platform/services/services.h"
#include "tests/program_test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <linux/capability.h>
#include <map>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
namespace svc = Platform::services;
namespace reg = Platform::registry;

namespace {

constexpr const wchar_t* kPolicyKey = L"Software\\Zaltor\\Ivra Display";

using program_test::ReadFile;
using program_test::WaitUntil;

using Child = program_test::PipedChild;

struct Started {
    pid_t pid = 0;
    std::map<std::string, std::string> fields;
};

class SessionService : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(m_folder.Path().empty());
        m_dir = m_folder.Path();
        setenv("IVRA_LOG_LEVEL", "2", 1);
        m_stubs = m_dir + "/stubs";
        fs::create_directories(m_stubs);
        setenv("IVRA_STUB_DIR", m_stubs.c_str(), 1);
        // The program, installed in its folder, and the service's log folder.
        m_install = m_dir + "/inst/";
        fs::create_directories(m_install);
        fs::copy_file(IVRA_SERVICE_STUB_PATH, m_install + "ivra");
        fs::create_directories(m_dir + "/root/ProgramData/Ivra");
        SetPolicy(L"Path64", m_install);
        ASSERT_EQ(reg::CreateKey(reg::Root::LocalMachine, kPolicyKey), reg::kSuccess);

        // A private bus, with the login manager on it.
        const std::string address = "unix:path=" + m_dir + "/bus";
        setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
        m_bus = Platform::process::Spawn("/usr/bin/dbus-daemon",
                                         {"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + address});
        ASSERT_GT(m_bus, 0);
        ASSERT_TRUE(WaitUntil([&] { return fs::exists(m_dir + "/bus"); }));
        StartLogind();
    }
    void TearDown() override {
        if (m_service) {
            svc::ServiceStatus s;
            if (m_service->QueryStatus(&s) && s.processId) kill(static_cast<pid_t>(s.processId), SIGKILL);
        }
        for (const Started& s : Starts()) KillStub(s.pid);
        m_logind.Stop(SIGKILL);
        if (m_bus > 0) {
            kill(m_bus, SIGTERM);
            Platform::process::WaitForExit(m_bus, 5000);
        }
        for (const char* v : {"IVRA_LOG_LEVEL", "IVRA_STUB_DIR", "DBUS_SYSTEM_BUS_ADDRESS"})
            unsetenv(v);
    }

    void StartLogind() {
        ASSERT_TRUE(m_logind.Start(IVRA_FAKE_LOGIND_PATH, {"ivra-fake-logind"}));
        std::string line;
        ASSERT_TRUE(m_logind.ReadLine(&line));
        ASSERT_EQ(line, "ready");
    }
    void SetPolicy(const std::wstring& name, const std::string& value) {
        ASSERT_EQ(reg::CreateKey(reg::Root::LocalMachine, kPolicyKey), reg::kSuccess);
        reg::Key key;
        ASSERT_EQ(key.Open(reg::Root::LocalMachine, kPolicyKey, reg::Access::Write), reg::kSuccess);
        std::vector<uint8_t> data;
        for (char c : value) {
            data.push_back(static_cast<uint8_t>(c));
            data.push_back(0);
        }
        data.insert(data.end(), {0, 0});
        ASSERT_EQ(key.Set(name, reg::kTypeString, data.data(), data.size()), reg::kSuccess);
    }
    // Runs the service program directly; its output in out.txt.
    int RunProgram(std::vector<std::string> args) {
        return program_test::RunProgram(IVRA_SESSION_LAUNCHER_PATH, std::move(args), {}, m_dir + "/out.txt");
    }
    void InstallAndStart() {
        ASSERT_EQ(RunProgram({"ivra-session-launcher", "install"}), 0);
        auto manager = svc::Manager::Open(svc::kManagerConnect);
        ASSERT_NE(manager, nullptr);
        m_service = manager->OpenService("IvraDisplaySL", svc::kServiceAllAccess);
        ASSERT_NE(m_service, nullptr);
        ASSERT_TRUE(m_service->Start({}));
        ASSERT_TRUE(m_service->WaitForState(svc::kRunning, 10000));
    }
    bool StopService(uint32_t ms = 10000) {
        svc::ServiceStatus s;
        return m_service->Control(svc::kControlStop, &s) && m_service->WaitForState(svc::kStopped, ms);
    }
    std::string Log() { return ReadFile(m_dir + "/root/ProgramData/Ivra/IvraDisplaySL.log"); }

    // The programs the service started, in the order they started.
    std::vector<Started> Starts() {
        std::vector<Started> out;
        if (DIR* d = opendir(m_stubs.c_str())) {
            while (dirent* e = readdir(d)) {
                const std::string name = e->d_name;
                if (name.rfind("started-", 0) != 0 || name.find(".tmp") != std::string::npos) continue;
                Started s;
                s.pid = atoi(name.c_str() + 8);
                std::istringstream lines(ReadFile(m_stubs + "/" + name));
                for (std::string line; std::getline(lines, line);) {
                    const size_t sep = line.find_first_of("=:");
                    if (sep != std::string::npos) s.fields[line.substr(0, sep)] = line.substr(sep + 1);
                }
                out.push_back(s);
            }
            closedir(d);
        }
        std::sort(out.begin(), out.end(), [&](const Started& a, const Started& b) {
            return fs::last_write_time(m_stubs + "/started-" + std::to_string(a.pid)) <
                   fs::last_write_time(m_stubs + "/started-" + std::to_string(b.pid));
        });
        return out;
    }
    // Ends a program the service started (and nothing else that may have taken its process id since).
    void KillStub(pid_t pid) {
        std::string image;
        if (Platform::process::ImagePath(pid, &image) && image == fs::canonical(m_install + "ivra").string())
            kill(pid, SIGKILL);
    }
    bool Released(pid_t pid) { return ReadFile(m_stubs + "/released-" + std::to_string(pid)) == "released\n"; }
    static bool Alive(pid_t pid) { return Platform::process::IsAlive(pid); }

    program_test::PrivateRoots m_folder{"ivra-svcs"};
    std::string m_dir, m_stubs, m_install;
    pid_t m_bus = -1;
    Child m_logind;
    std::unique_ptr<svc::Service> m_service;
};

uint64_t CapabilitySet(const std::string& hex) { return strtoull(hex.c_str(), nullptr, 16); }

uint64_t OwnBoundingSet() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("CapBnd:", 0) == 0) return CapabilitySet(line.substr(7));
    return 0;
}

}  // namespace

TEST_F(SessionService, InstallsItselfOnceAndWithoutAServiceManagerOnlyReports) {
    EXPECT_EQ(RunProgram({"ivra-session-launcher", "INSTALL"}), 0);
    EXPECT_NE(ReadFile(m_dir + "/out.txt").find("Service installed successfully\n"), std::string::npos);
    auto manager = svc::Manager::Open(svc::kManagerConnect);
    auto service = manager->OpenService("IvraDisplaySL", svc::kServiceQueryConfig);
    ASSERT_NE(service, nullptr);
    svc::ServiceConfig config;
    ASSERT_TRUE(service->QueryConfig(&config));
    EXPECT_EQ(config.displayName, "IvraDisplaySL");
    EXPECT_EQ(config.type, svc::kServiceWin32OwnProcess);
    EXPECT_EQ(config.startType, svc::kDemandStart);
    EXPECT_EQ(config.binaryPath, fs::canonical(IVRA_SESSION_LAUNCHER_PATH).string());

    // Again: the service stays as it is, and the failure is logged.
    EXPECT_EQ(RunProgram({"ivra-session-launcher", "install"}), 0);
    EXPECT_EQ(ReadFile(m_dir + "/out.txt").find("Service installed successfully"), std::string::npos);
    EXPECT_NE(Log().find("Error: CreateService failed (1073)"), std::string::npos) << Log();

    // Started from a console: the dispatcher cannot connect; the program says so and ends.
    EXPECT_EQ(RunProgram({"ivra-session-launcher"}), 0);
    const std::string log = Log();
    EXPECT_NE(log.find("Enter SvcReportEvent"), std::string::npos) << log;
    EXPECT_NE(log.find("Leave main"), std::string::npos) << log;
    EXPECT_TRUE(Starts().empty());
}

TEST_F(SessionService, FollowsTheConsoleSessionAndReleasesTheProgramAtItsStop) {
    ASSERT_TRUE(m_logind.Send("add 2 1000 :5 user"));
    ASSERT_TRUE(m_logind.Send("activate 2"));
    InstallAndStart();
    ASSERT_TRUE(WaitUntil([&] { return Starts().size() == 1; }));
    Started first = Starts()[0];
    EXPECT_EQ(first.fields["argc"], "1");
    EXPECT_EQ(first.fields["cwd"], m_install.substr(0, m_install.size() - 1));
    EXPECT_EQ(first.fields["DISPLAY"], ":5");
    EXPECT_EQ(first.fields["XDG_SESSION_ID"], "2");
    EXPECT_EQ(first.fields["IVRA_SERVICE_IDENTITY"], "LocalSystem");
    EXPECT_EQ(first.fields["IVRA_SERVICE_NAME"], "(unset)");
    EXPECT_EQ(first.fields["semaphore"], "open");
    // The removed privileges' capabilities are gone for good; the others stay.
    const uint64_t before = OwnBoundingSet(), bounding = CapabilitySet(first.fields["CapBnd"]);
    if (geteuid() == 0) {
        for (int cap : {CAP_SYS_PTRACE, CAP_SYS_MODULE, CAP_SYS_BOOT, CAP_SYS_ADMIN, CAP_SYS_NICE})
            EXPECT_EQ(bounding & (1ull << cap), 0u) << cap;
    }
    for (int cap : {CAP_KILL, CAP_SETUID, CAP_NET_BIND_SERVICE})
        EXPECT_EQ(bounding & (1ull << cap), before & (1ull << cap)) << cap;

    // The screen lock and another user taking the console leave the watched program alone.
    ASSERT_TRUE(m_logind.Send("lock 2"));
    ASSERT_TRUE(m_logind.Send("add 3 1001 :6 user"));
    ASSERT_TRUE(m_logind.Send("activate 3"));
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_EQ(Starts().size(), 1u);
    EXPECT_TRUE(Alive(first.pid));

    // Once it ends, the program starts again in the session that owns the console now.
    KillStub(first.pid);
    ASSERT_TRUE(WaitUntil([&] { return Starts().size() == 2; }));
    EXPECT_EQ(Starts()[1].fields["DISPLAY"], ":6");
    EXPECT_NE(Log().find("Restart application"), std::string::npos);

    // The session ends and nobody owns the console: nothing starts until the login screen comes.
    ASSERT_TRUE(m_logind.Send("remove 3"));
    KillStub(Starts()[1].pid);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(Starts().size(), 2u);
    EXPECT_NE(Log().find("Error: Unable to get the active console"), std::string::npos) << Log();
    ASSERT_TRUE(m_logind.Send("add c1 0 :7 greeter"));
    ASSERT_TRUE(m_logind.Send("activate c1"));
    ASSERT_TRUE(WaitUntil([&] { return Starts().size() == 3; }));
    const Started last = Starts()[2];
    EXPECT_EQ(last.fields.at("DISPLAY"), ":7");

    // The stop releases the semaphore; the program ends by itself and is not ended by the service.
    ASSERT_TRUE(StopService());
    ASSERT_TRUE(WaitUntil([&] { return Released(last.pid); }));
    ASSERT_TRUE(WaitUntil([&] { return !Alive(last.pid); }));
    EXPECT_NE(Log().find("The service manager requested the service shut down."), std::string::npos);
    EXPECT_EQ(Log().find("Unable to release shutdown semaphore"), std::string::npos);
}

TEST_F(SessionService, AProgramThatEndsAtOnceIsStartedEverLessOften) {
    ASSERT_TRUE(m_logind.Send("add 2 1000 :5 user"));
    ASSERT_TRUE(m_logind.Send("activate 2"));
    std::ofstream(m_stubs + "/exit-at-once") << "";
    InstallAndStart();
    std::this_thread::sleep_for(std::chrono::milliseconds(4000));
    const size_t starts = Starts().size();
    // Without a bound, one start per check interval (100 ms) and session lookup: some 20 in 4 s.
    EXPECT_GE(starts, 4u);
    EXPECT_LE(starts, 7u);
    // A stop is taken at once, also while it waits to start the program again.
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(StopService(5000));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
}

TEST_F(SessionService, StopRightAfterTheStart) {
    ASSERT_TRUE(m_logind.Send("add 2 1000 :5 user"));
    ASSERT_TRUE(m_logind.Send("activate 2"));
    InstallAndStart();
    ASSERT_TRUE(StopService());
    // Whatever it had started by then ends on the released semaphore.
    for (const Started& s : Starts()) {
        EXPECT_TRUE(WaitUntil([&] { return Released(s.pid); })) << s.pid;
    }
}

// A program started just before the stop opens the semaphore only after the service was told to stop: the
// service keeps it for the program, which still ends on it.
TEST_F(SessionService, AProgramThatOpensTheSemaphoreLateStillEndsOnIt) {
    ASSERT_TRUE(m_logind.Send("add 2 1000 :5 user"));
    ASSERT_TRUE(m_logind.Send("activate 2"));
    std::ofstream(m_stubs + "/open-late") << "";
    InstallAndStart();
    pid_t launched = 0;
    ASSERT_TRUE(WaitUntil([&] {
        if (DIR* d = opendir(m_stubs.c_str())) {
            while (dirent* e = readdir(d)) {
                const std::string name = e->d_name;
                if (name.rfind("launched-", 0) == 0 && name.find(".tmp") == std::string::npos)
                    launched = atoi(name.c_str() + 9);
            }
            closedir(d);
        }
        return launched != 0;
    }));
    ASSERT_TRUE(StopService());
    EXPECT_TRUE(WaitUntil([&] { return Released(launched); })) << "the program found no semaphore to end on";
}

TEST_F(SessionService, ALoginManagerThatRestartsOrGoesSilentIsLivedWith) {
    ASSERT_TRUE(m_logind.Send("add 2 1000 :5 user"));
    ASSERT_TRUE(m_logind.Send("activate 2"));
    InstallAndStart();
    ASSERT_TRUE(WaitUntil([&] { return Starts().size() == 1; }));
    // The login manager goes away while the program runs: nothing happens to it.
    m_logind.Stop(SIGKILL);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(Alive(Starts()[0].pid));
    KillStub(Starts()[0].pid);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(Starts().size(), 1u);
    // It comes back with a session: the service asks it again and starts the program there.
    StartLogind();
    ASSERT_TRUE(m_logind.Send("add 5 1000 :8 user"));
    ASSERT_TRUE(m_logind.Send("activate 5"));
    ASSERT_TRUE(WaitUntil([&] { return Starts().size() == 2; }, 20000));
    EXPECT_EQ(Starts()[1].fields["DISPLAY"], ":8");

    // Silent (stopped, not gone): each question times out, and a stop still gets through quickly.
    kill(m_logind.Pid(), SIGSTOP);
    KillStub(Starts()[1].pid);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(StopService(10000));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    kill(m_logind.Pid(), SIGCONT);
}

TEST_F(SessionService, AServiceKilledAndStartedAgainKeepsTheProgramItHadStarted) {
    ASSERT_TRUE(m_logind.Send("add 2 1000 :5 user"));
    ASSERT_TRUE(m_logind.Send("activate 2"));
    InstallAndStart();
    ASSERT_TRUE(WaitUntil([&] { return Starts().size() == 1; }));
    const pid_t program = Starts()[0].pid;
    svc::ServiceStatus status;
    ASSERT_TRUE(m_service->QueryStatus(&status));
    kill(static_cast<pid_t>(status.processId), SIGKILL);
    ASSERT_TRUE(m_service->WaitForState(svc::kStopped, 10000));
    EXPECT_TRUE(Alive(program));

    // The new run finds the program in the console session: no second instance. Once that one ends, the
    // program starts again as ever.
    ASSERT_TRUE(m_service->Start({}));
    ASSERT_TRUE(m_service->WaitForState(svc::kRunning, 10000));
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    EXPECT_EQ(Starts().size(), 1u);
    EXPECT_NE(Log().find("The program started before (process " + std::to_string(program) + ") still runs in session 2"),
              std::string::npos)
        << Log();
    // Its stop tells that program, which ends by itself.
    ASSERT_TRUE(StopService());
    EXPECT_TRUE(WaitUntil([&] { return Released(program); }));
}

TEST_F(SessionService, AProgramThatOthersCanChangeOrThatHasNoFullPathIsNotStarted) {
    ASSERT_TRUE(m_logind.Send("add 2 1000 :5 user"));
    ASSERT_TRUE(m_logind.Send("activate 2"));
    chmod(m_install.c_str(), 0777);
    InstallAndStart();
    ASSERT_TRUE(WaitUntil([&] { return Log().find("Error: the program is not protected") != std::string::npos; }));
    EXPECT_TRUE(Starts().empty());
    ASSERT_TRUE(StopService());

    chmod(m_install.c_str(), 0755);
    SetPolicy(L"Path64", "inst/");
    ASSERT_TRUE(m_service->Start({}));
    ASSERT_TRUE(m_service->WaitForState(svc::kRunning, 10000));
    ASSERT_TRUE(WaitUntil([&] { return Log().find("is not a full path") != std::string::npos; })) << Log();
    EXPECT_TRUE(Starts().empty());
    ASSERT_TRUE(StopService());
}

TEST_F(SessionService, UnderSystemdItNotifiesAndStopsOnTerm) {
    ASSERT_TRUE(m_logind.Send("add 2 1000 :5 user"));
    ASSERT_TRUE(m_logind.Send("activate 2"));
    const std::string socketPath = m_dir + "/notify";
    program_test::NotifySocket notify(socketPath);
    ASSERT_TRUE(notify.Bound());
    auto receive = [&](const std::string& wanted) { return notify.Receive(wanted); };
    setenv("NOTIFY_SOCKET", socketPath.c_str(), 1);
    const pid_t service = Platform::process::Spawn(IVRA_SESSION_LAUNCHER_PATH, {"ivra-session-launcher"});
    unsetenv("NOTIFY_SOCKET");
    ASSERT_GT(service, 0);
    EXPECT_TRUE(receive("READY=1"));
    ASSERT_TRUE(WaitUntil([&] { return Starts().size() == 1; }));
    const pid_t program = Starts()[0].pid;
    kill(service, SIGTERM);
    EXPECT_TRUE(receive("STOPPING=1"));
    int code = -1;
    ASSERT_TRUE(Platform::process::WaitForExit(service, 10000, &code));
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(WaitUntil([&] { return Released(program); }));
}
