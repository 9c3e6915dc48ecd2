// The service's rules, in this process: the log level from the environment, the check interval and the
// install folder from the machine policy, the privileges removed, the status reports, the bound on
// restarts, and the dispatcher's error event when the program was not started as a service.
#include "service-launcher/IvraDisplaySL.h"
#include "service-launcher/SystemParts.h"

#include "Platform/eventlog/tests/eventlog_test_access.h"
#include "Subsystems/utility/Ivra_Registry.h"
#include "tests/program_test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <linux/capability.h>

namespace fs = std::filesystem;
using namespace IvraDisplaySL;

namespace {

class ServiceRules : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(m_roots.Path().empty());
        Platform::registry::CreateKey(Platform::registry::Root::LocalMachine, kPolicyKey);
        Platform::registry::CreateKey(Platform::registry::Root::LocalMachine, kPolicyKey32);
    }
    void TearDown() override {
        Platform::eventlog::EventLogTestAccess::SetSink(nullptr);
        unsetenv("IVRA_LOG_LEVEL");
    }
    program_test::PrivateRoots m_roots{"ivra-svcr"};
};

class RecordingHost : public ServiceHost {
public:
    bool RunDispatcher(const std::function<void()>&, const std::function<void(uint32_t)>&, int* error) override {
        *error = ERROR_FAILED_SERVICE_CONTROLLER_CONNECT;
        return false;
    }
    bool SetServiceStatus(const SERVICE_STATUS& status) override {
        reports.push_back(status);
        return true;
    }
    std::vector<SERVICE_STATUS> reports;
};

class NoSessions : public ConsoleSessions {
public:
    std::optional<ConsoleSession> ActiveConsoleSession() override { return std::nullopt; }
};

class NoLauncher : public ProgramLauncher {
public:
    std::vector<std::string> TokenPrivileges() override { return {}; }
    pid_t Start(const std::string&, const std::string&, const std::vector<std::string>&,
                const std::vector<std::string>&, int*) override {
        return -1;
    }
    pid_t FindInSession(const std::string&, const std::string&) override { return 0; }
    pid_t FindStartedInto(const std::string&, const std::string&) override { return 0; }
    void Reap() override {}
};

}  // namespace

TEST_F(ServiceRules, LogLevelComesFromTheEnvironmentWhenItIsANumberOtherThanZero) {
    struct Case {
        const char* value;  // null: unset
        bool set;
        long level;
    } cases[] = {{nullptr, false, 0}, {"", false, 0}, {"abc", false, 0}, {"0", false, 0},
                 {"3", true, 3},      {"2x", true, 2}, {"-1", true, -1}};
    for (const Case& c : cases) {
        if (c.value) setenv("IVRA_LOG_LEVEL", c.value, 1);
        else unsetenv("IVRA_LOG_LEVEL");
        const auto [set, level] = SessionLauncherService::readEnvironmentInteger("IVRA_LOG_LEVEL");
        EXPECT_EQ(set, c.set) << (c.value ? c.value : "(unset)");
        EXPECT_EQ(level, c.level) << (c.value ? c.value : "(unset)");
    }
    setenv("IVRA_LOG_LEVEL", std::string(512, '7').c_str(), 1);
    EXPECT_FALSE(SessionLauncherService::readEnvironmentInteger("IVRA_LOG_LEVEL").first);
}

TEST_F(ServiceRules, CheckIntervalAndInstallFolderFromTheMachinePolicy) {
    using Ivra::Utility::SetDWORDRegValue;
    using Ivra::Utility::SetStringRegValue;
    EXPECT_EQ(SessionLauncherService::readCheckInterval(), 100u);
    for (auto [value, interval] : {std::pair<uint32_t, uint32_t>{30, 100}, {50, 100}, {51, 51}, {250, 250}}) {
        ASSERT_EQ(SetDWORDRegValue(HKEY_LOCAL_MACHINE, kPolicyKey, L"CheckInterval", value), 0);
        EXPECT_EQ(SessionLauncherService::readCheckInterval(), interval) << value;
    }

    EXPECT_EQ(SessionLauncherService::readInstallPathFromRegistry(), "");
    // Path in the 64-bit key is never read.
    ASSERT_EQ(SetStringRegValue(HKEY_LOCAL_MACHINE, kPolicyKey, L"Path", L"/wrong/"), 0);
    EXPECT_EQ(SessionLauncherService::readInstallPathFromRegistry(), "");
    ASSERT_EQ(SetStringRegValue(HKEY_LOCAL_MACHINE, kPolicyKey32, L"Path", L"/opt/ivra32/"), 0);
    EXPECT_EQ(SessionLauncherService::readInstallPathFromRegistry(), "/opt/ivra32/");
    ASSERT_EQ(SetStringRegValue(HKEY_LOCAL_MACHINE, kPolicyKey, L"Path64", L""), 0);
    EXPECT_EQ(SessionLauncherService::readInstallPathFromRegistry(), "/opt/ivra32/");
    ASSERT_EQ(SetStringRegValue(HKEY_LOCAL_MACHINE, kPolicyKey, L"Path64", L"/opt/ivra/"), 0);
    EXPECT_EQ(SessionLauncherService::readInstallPathFromRegistry(), "/opt/ivra/");

    char buffer[8];
    SessionLauncherService::getInstallPath(buffer, sizeof buffer);
    EXPECT_STREQ(buffer, "/opt/iv");
    SessionLauncherService::getInstallPath(nullptr, 10);  // only logged
}

TEST_F(ServiceRules, OnlyTheListedPrivilegesAreRemovedInTokenOrder) {
    EXPECT_EQ(PrivilegesToRemove().size(), 18u);
    EXPECT_EQ(SelectPrivilegesToRemove({"SeDebugPrivilege", "SeChangeNotifyPrivilege"}),
              std::vector<std::string>{"SeDebugPrivilege"});
    EXPECT_EQ(SelectPrivilegesToRemove({"SeShutdownPrivilege", "SeTcbPrivilege", "SeBackupPrivilege",
                                        "sedebugprivilege"}),
              (std::vector<std::string>{"SeShutdownPrivilege", "SeBackupPrivilege"}));
    EXPECT_TRUE(SelectPrivilegesToRemove({}).empty());

    // Here the privileges stand for capabilities; those without a counterpart remove nothing.
    EXPECT_EQ(CapabilityProgramLauncher::CapabilitiesOf("SeDebugPrivilege"), std::vector<int>{CAP_SYS_PTRACE});
    EXPECT_EQ(CapabilityProgramLauncher::CapabilitiesOf("SeLoadDriverPrivilege"), std::vector<int>{CAP_SYS_MODULE});
    EXPECT_TRUE(CapabilityProgramLauncher::CapabilitiesOf("SeChangeNotifyPrivilege").empty());
    CapabilityProgramLauncher launcher;
    const auto held = launcher.TokenPrivileges();
    // Root holds the privileges without a counterpart; anyone else holds none of them.
    EXPECT_EQ(std::find(held.begin(), held.end(), "SeChangeNotifyPrivilege") != held.end(), geteuid() == 0);
}

TEST_F(ServiceRules, StatusReportsCarryControlsAndCheckPoints) {
    RecordingHost host;
    NoSessions sessions;
    NoLauncher launcher;
    SessionLauncherService service(ServiceSystem{host, sessions, launcher, [](uint32_t) {}});
    service.ReportSvcStatus(SERVICE_START_PENDING, 0, 3000);
    service.ReportSvcStatus(SERVICE_RUNNING, 0, 0);
    service.ReportSvcStatus(SERVICE_STOP_PENDING, 0, 0);
    service.ReportSvcStatus(SERVICE_STOP_PENDING, 0, 0);
    service.ReportSvcStatus(SERVICE_STOPPED, 5, 0);
    ASSERT_EQ(host.reports.size(), 5u);
    EXPECT_EQ(host.reports[0].dwControlsAccepted, 0u);
    EXPECT_EQ(host.reports[0].dwCheckPoint, 1u);
    EXPECT_EQ(host.reports[0].dwWaitHint, 3000u);
    EXPECT_EQ(host.reports[1].dwControlsAccepted, SERVICE_ACCEPT_STOP);
    EXPECT_EQ(host.reports[1].dwCheckPoint, 0u);
    EXPECT_EQ(host.reports[2].dwCheckPoint, 2u);
    EXPECT_EQ(host.reports[3].dwCheckPoint, 3u);
    EXPECT_EQ(host.reports[4].dwCheckPoint, 0u);
    EXPECT_EQ(host.reports[4].dwWin32ExitCode, 5u);
    for (const auto& r : host.reports) EXPECT_EQ(r.dwServiceType, SERVICE_WIN32_OWN_PROCESS);
}

TEST_F(ServiceRules, RestartsOfAProgramThatKeepsEndingWaitEverLonger) {
    struct Case {
        uint32_t inARow, delayMs;
    } cases[] = {{0, 0}, {1, 0}, {3, 0}, {4, 1000}, {5, 2000}, {6, 4000}, {9, 32000}, {10, 60000}, {500, 60000}};
    for (const Case& c : cases) EXPECT_EQ(RestartBackoff::DelayMs(c.inARow), c.delayMs) << c.inARow;
}

TEST_F(ServiceRules, WithoutAServiceManagerTheDispatcherErrorIsReported) {
    std::vector<Platform::eventlog::Event> events;
    Platform::eventlog::EventLogTestAccess::SetSink([&](const Platform::eventlog::Event& e) { events.push_back(e); });
    RecordingHost host;
    NoSessions sessions;
    NoLauncher launcher;
    SessionLauncherService service(ServiceSystem{host, sessions, launcher, [](uint32_t) {}});
    EXPECT_EQ(service.wmain({"ivra-session-launcher"}), 0);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].source, "IvraDisplaySL");
    EXPECT_EQ(events[0].type, Platform::eventlog::kTypeError);
    EXPECT_EQ(events[0].identifier, 0xC0020001u);
    EXPECT_EQ(events[0].text, "StartServiceCtrlDispatcher failed with 1063");
    EXPECT_TRUE(host.reports.empty());

    // The real service managers: none started this process.
    unsetenv("IVRA_SERVICE_NAME");
    unsetenv("NOTIFY_SOCKET");
    int error = 0;
    EXPECT_FALSE(MakeServiceHost()->RunDispatcher([] {}, [](uint32_t) {}, &error));
    EXPECT_EQ(error, ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
}
