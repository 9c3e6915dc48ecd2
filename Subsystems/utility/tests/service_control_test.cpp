#include "Subsystems/utility/Ivra_AppleMobileDevice.h"
#include "Subsystems/utility/Ivra_Service.h"

#include "Platform/services/services.h"
#include "Subsystems/utility/tests/system_fixture.h"

#include <csignal>

using namespace Ivra::Utility;
namespace svc = Platform::services;

namespace {

class ServiceControlTest : public SystemFixture {
protected:
    void SetUp() override {
        SystemFixture::SetUp();
        m_manager = svc::Manager::Open(svc::kManagerAllAccess);
        ASSERT_NE(m_manager, nullptr);
    }
    void TearDown() override {
        std::vector<svc::ServiceEntry> all;
        if (m_manager && m_manager->EnumerateServices(svc::kServiceWin32, svc::kStateActive, &all))
            for (const auto& e : all)
                if (e.status.processId) kill(static_cast<pid_t>(e.status.processId), SIGKILL);
        unsetenv("IVRA_FORCE_AMDS_NOT_FOUND");
        SystemFixture::TearDown();
    }
    std::unique_ptr<svc::Service> Install(const std::string& name, std::vector<std::string> args = {},
                                          std::vector<std::string> deps = {}, const std::string& display = "") {
        svc::ServiceConfig c;
        c.name = name;
        c.displayName = display;
        c.binaryPath = IVRA_TEST_SERVICE_PATH;
        c.arguments = std::move(args);
        c.dependencies = std::move(deps);
        auto s = m_manager->CreateService(c, svc::kServiceAllAccess);
        EXPECT_NE(s, nullptr);
        return s;
    }
    std::unique_ptr<svc::Service> InstallRunning(const std::string& name, std::vector<std::string> args = {},
                                                 std::vector<std::string> deps = {}) {
        auto s = Install(name, std::move(args), std::move(deps));
        if (!s) return s;
        EXPECT_TRUE(s->Start({}));
        EXPECT_TRUE(s->WaitForState(svc::kRunning, 10000));
        return s;
    }
    std::unique_ptr<svc::Manager> m_manager;
};

}  // namespace

TEST_F(ServiceControlTest, MissingServiceFailsEveryOperationQuietly) {
    Ivra_Service service(L"NoSuchService");
    EXPECT_EQ(service.GetStartupType(), 0u);
    EXPECT_FALSE(service.SetStartupType(2));
    EXPECT_FALSE(service.Start());
    EXPECT_FALSE(service.Stop(0));
    const std::string log = Log();
    EXPECT_NE(log.find("Failed Ivra_Service service initialization for for service = [NoSuchService], Error code = [1060]"),
              std::string::npos);
    EXPECT_EQ(Count(log, "Failed Ivra_Service"), 1u);
}

TEST_F(ServiceControlTest, StartTypeStartAndStop) {
    auto record = Install("IvraDisplaySL", {"--record", m_dir + "/args"});
    Ivra_Service service(L"IvraDisplaySL");
    EXPECT_EQ(service.GetStartupType(), 3u);
    ASSERT_TRUE(service.SetStartupType(2));
    EXPECT_EQ(service.GetStartupType(), 2u);

    ASSERT_TRUE(service.Start({L"-session", L"1"}));
    ASSERT_TRUE(record->WaitForState(svc::kRunning, 10000));
    ASSERT_TRUE(service.Stop(0));
    ASSERT_TRUE(record->WaitForState(svc::kStopped, 10000));

    // A stopped service refuses the stop control.
    EXPECT_FALSE(service.Stop(0));
    EXPECT_NE(Log().find("Failed Ivra_Service service stop for for service = [IvraDisplaySL], Error code = [1062]"),
              std::string::npos);
}

TEST_F(ServiceControlTest, DependentsStopFirst) {
    auto base = InstallRunning("IvraDisplaySL");
    auto dependent = InstallRunning("IvraHelper", {"--stop-hint", "150"}, {"IvraDisplaySL"});
    Ivra_Service service(L"IvraDisplaySL");
    // The time-out of 0 that the program passes still gives the dependent time to stop.
    ASSERT_TRUE(service.Stop(0));
    svc::ServiceStatus st;
    ASSERT_TRUE(dependent->QueryStatus(&st));
    EXPECT_EQ(st.currentState, svc::kStopped);
    ASSERT_TRUE(base->WaitForState(svc::kStopped, 10000));
    EXPECT_EQ(Log().find("Failed Ivra_Service"), std::string::npos);
}

TEST_F(ServiceControlTest, DependentFailuresKeepTheServiceRunning) {
    struct Case {
        std::vector<std::string> dependentArgs;
        uint64_t timeoutMs;
        const char* line;
    } cases[] = {
        {{"--no-stop"}, 0, "Failed Ivra_Service stopping dependent service for for service = [IvraDisplaySL], Error code = [1052]"},
        {{"--stop-hint", "100", "--stop-delay", "60000"}, 300,
         "Failed Ivra_Service dependent service query timeout for for service = [IvraDisplaySL]"},
    };
    for (const Case& c : cases) {
        auto base = InstallRunning("IvraDisplaySL");
        auto dependent = InstallRunning("IvraHelper", c.dependentArgs, {"IvraDisplaySL"});
        Ivra_Service service(L"IvraDisplaySL");
        EXPECT_FALSE(service.Stop(c.timeoutMs));
        svc::ServiceStatus st;
        ASSERT_TRUE(base->QueryStatus(&st));
        EXPECT_EQ(st.currentState, svc::kRunning);
        EXPECT_NE(Log().find(c.line), std::string::npos) << c.line;
        // Clean up for the next case.
        ASSERT_TRUE(dependent->QueryStatus(&st));
        kill(static_cast<pid_t>(st.processId), SIGKILL);
        ASSERT_TRUE(dependent->WaitForState(svc::kStopped, 10000));
        ASSERT_TRUE(base->Control(svc::kControlStop, &st));
        ASSERT_TRUE(base->WaitForState(svc::kStopped, 10000));
        ASSERT_TRUE(dependent->Delete());
        ASSERT_TRUE(base->Delete());
    }
}

TEST_F(ServiceControlTest, AppleServiceStates) {
    EXPECT_EQ(GetAppleMobileDeviceServiceState(), AMDS_NOT_FOUND);
    // Found by its display name, in any letter case.
    auto amds = Install("AppleMDS", {}, {}, "APPLE mobile device SERVICE");
    EXPECT_EQ(GetAppleMobileDeviceServiceState(), AMDS_STOPPED);
    ASSERT_TRUE(amds->Start({}));
    ASSERT_TRUE(amds->WaitForState(svc::kRunning, 10000));
    EXPECT_EQ(GetAppleMobileDeviceServiceState(), AMDS_RUNNING);
    svc::ServiceStatus st;
    ASSERT_TRUE(QueryServiceStatusByName(L"apple MOBILE device service", &st));
    EXPECT_EQ(st.currentState, svc::kRunning);
    EXPECT_GT(st.processId, 0u);

    ASSERT_TRUE(amds->Control(svc::kControlStop, &st));
    ASSERT_TRUE(amds->WaitForState(svc::kStopped, 10000));
    ASSERT_TRUE(amds->Delete());
    auto pending = Install("Apple Mobile Device Service", {"--stay-pending"});
    ASSERT_NE(pending, nullptr);
    ASSERT_TRUE(pending->Start({}));
    ASSERT_TRUE(pending->WaitForState(svc::kStartPending, 10000));
    EXPECT_EQ(GetAppleMobileDeviceServiceState(), AMDS_OTHER);
    const std::string log = Log();
    for (const char* name : {"AMDS_NOT_FOUND", "AMDS_STOPPED", "AMDS_RUNNING", "AMDS_OTHER"})
        EXPECT_NE(log.find(name), std::string::npos) << name;
}

TEST_F(ServiceControlTest, ForcedNotFoundSwitch) {
    auto amds = InstallRunning("Apple Mobile Device Service");
    struct Case {
        const char* value;
        AmdsState state;
        bool logged;
    } cases[] = {{"1", AMDS_NOT_FOUND, true}, {"-1", AMDS_RUNNING, true}, {"0", AMDS_RUNNING, false}, {nullptr, AMDS_RUNNING, false}};
    for (const Case& c : cases) {
        ClearLog();
        if (c.value) setenv("IVRA_FORCE_AMDS_NOT_FOUND", c.value, 1);
        else unsetenv("IVRA_FORCE_AMDS_NOT_FOUND");
        EXPECT_EQ(GetAppleMobileDeviceServiceState(), c.state) << (c.value ? c.value : "unset");
        const std::string log = Log();
        EXPECT_EQ(log.find("GetEnvInt:  'IVRA_FORCE_AMDS_NOT_FOUND' has value") != std::string::npos, c.logged);
        EXPECT_EQ(log.find("Behaving as if AMDS not found for test.") != std::string::npos, c.state == AMDS_NOT_FOUND);
    }
}

TEST_F(ServiceControlTest, ForceStartAsksOnlyForTheStart) {
    EXPECT_FALSE(AppleMobileDeviceServiceForceStart());
    std::string log = Log();
    EXPECT_NE(log.find("  Failed opening service 'Apple Mobile Device Service' !"), std::string::npos);
    EXPECT_NE(log.find("  The service may not exist, or the user account may not have permission to access it."),
              std::string::npos);

    auto amds = Install("Apple Mobile Device Service");
    ClearLog();
    ASSERT_TRUE(AppleMobileDeviceServiceForceStart());
    ASSERT_TRUE(amds->WaitForState(svc::kRunning, 10000));
    log = Log();
    EXPECT_NE(log.find("AppleMobileDeviceServiceForceStart"), std::string::npos);
    EXPECT_NE(log.find("Attempting to start service 'Apple Mobile Device Service'"), std::string::npos);
    EXPECT_NE(log.find("  Service start request was successful."), std::string::npos);

    EXPECT_FALSE(AppleMobileDeviceServiceForceStart());
    EXPECT_NE(Log().find("  Failed starting service 'Apple Mobile Device Service'"), std::string::npos);
}
