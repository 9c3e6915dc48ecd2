#include "Platform/services/services.h"

#include "Platform/process/process.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace Platform::services;

namespace {

class ServicesTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/ivra-svct-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        setenv("IVRA_ROOT", (m_dir + "/root").c_str(), 1);
        setenv("IVRA_RUNTIME_DIR", (m_dir + "/rt").c_str(), 1);
        m_manager = Manager::Open(kManagerAllAccess);
        ASSERT_NE(m_manager, nullptr);
    }
    void TearDown() override {
        // Nothing started here keeps running.
        std::vector<ServiceEntry> all;
        if (m_manager && m_manager->EnumerateServices(kServiceWin32 | kServiceDriver, kStateActive, &all))
            for (const auto& e : all)
                if (e.status.processId) kill(static_cast<pid_t>(e.status.processId), SIGKILL);
        unsetenv("IVRA_ROOT");
        unsetenv("IVRA_RUNTIME_DIR");
        for (int attempt = 0; attempt < 5; ++attempt) {
            std::error_code ec;
            fs::remove_all(m_dir, ec);
            if (!ec) break;
        }
    }
    std::unique_ptr<Service> Install(const std::string& name, std::vector<std::string> args = {},
                                     std::vector<std::string> deps = {}, const std::string& display = "") {
        ServiceConfig c;
        c.name = name;
        c.displayName = display;
        c.binaryPath = IVRA_TEST_SERVICE_PATH;
        c.arguments = std::move(args);
        c.dependencies = std::move(deps);
        int error = -1;
        auto s = m_manager->CreateService(c, kServiceAllAccess, &error);
        EXPECT_NE(s, nullptr) << error;
        return s;
    }
    std::string m_dir;
    std::unique_ptr<Manager> m_manager;
};

}  // namespace

TEST_F(ServicesTest, InstallStartStopRestartWithARealProgram) {
    const std::string record = m_dir + "/args";
    auto svc = Install("IvraDisplaySL", {"--record", record});
    ASSERT_NE(svc, nullptr);
    ServiceStatus st;
    ASSERT_TRUE(svc->QueryStatus(&st));
    EXPECT_EQ(st.currentState, kStopped);

    int error = 0;
    ASSERT_TRUE(svc->Start({"one", "two words"}, &error));
    ASSERT_TRUE(svc->WaitForState(kRunning, 10000));
    ASSERT_TRUE(svc->QueryStatus(&st));
    EXPECT_EQ(st.controlsAccepted, kAcceptStop);
    ASSERT_GT(st.processId, 0u);
    std::string image;
    ASSERT_TRUE(Platform::process::ImagePath(static_cast<pid_t>(st.processId), &image));
    EXPECT_EQ(image, IVRA_TEST_SERVICE_PATH);
    std::ifstream f(record);
    std::vector<std::string> args;
    for (std::string l; std::getline(f, l);) args.push_back(l);
    EXPECT_EQ(args, (std::vector<std::string>{IVRA_TEST_SERVICE_PATH, "--record", record, "one", "two words"}));

    EXPECT_FALSE(svc->Start({}, &error));
    EXPECT_EQ(error, kErrorServiceAlreadyRunning);

    ASSERT_TRUE(svc->Control(kControlStop, &st, &error));
    ASSERT_TRUE(svc->WaitForState(kStopped, 10000));
    EXPECT_FALSE(svc->Control(kControlStop, &st, &error));
    EXPECT_EQ(error, kErrorServiceNotActive);

    // And again.
    ASSERT_TRUE(svc->Start({}, &error));
    ASSERT_TRUE(svc->WaitForState(kRunning, 10000));
    ASSERT_TRUE(svc->Control(kControlStop, &st, &error));
    ASSERT_TRUE(svc->WaitForState(kStopped, 10000));
}

TEST_F(ServicesTest, ConfigurationNamesAndLookups) {
    auto svc = Install("Apple Mobile Device Service", {}, {}, "Apple Mobile Device Service");
    ASSERT_NE(svc, nullptr);
    int error = 0;
    ServiceConfig twin;
    twin.name = "APPLE mobile device service";
    twin.binaryPath = IVRA_TEST_SERVICE_PATH;
    EXPECT_EQ(m_manager->CreateService(twin, kServiceAllAccess, &error), nullptr);
    EXPECT_EQ(error, kErrorServiceExists);
    twin.name = "Other";
    twin.displayName = "apple mobile device SERVICE";
    EXPECT_EQ(m_manager->CreateService(twin, kServiceAllAccess, &error), nullptr);
    EXPECT_EQ(error, kErrorServiceExists);
    auto again = m_manager->OpenService("apple MOBILE device service", kServiceQueryConfig | kServiceChangeConfig, &error);
    ASSERT_NE(again, nullptr);
    ASSERT_TRUE(again->ChangeStartType(kAutoStart, &error));
    ServiceConfig c;
    ASSERT_TRUE(again->QueryConfig(&c));
    EXPECT_EQ(c.name, "Apple Mobile Device Service");
    EXPECT_EQ(c.startType, kAutoStart);
    EXPECT_FALSE(again->Start({}, &error));  // not granted
    EXPECT_EQ(error, kErrorAccessDenied);

    EXPECT_EQ(m_manager->OpenService("NoSuchService", kServiceQueryStatus, &error), nullptr);
    EXPECT_EQ(error, kErrorServiceDoesNotExist);
    EXPECT_EQ(m_manager->OpenService("../escape", kServiceQueryStatus, &error), nullptr);
    EXPECT_EQ(error, kErrorInvalidName);

    ASSERT_TRUE(again->ChangeStartType(kDisabled, &error));
    EXPECT_FALSE(svc->Start({}, &error));
    EXPECT_EQ(error, kErrorServiceDisabled);

    std::vector<ServiceEntry> all;
    ASSERT_TRUE(m_manager->EnumerateServices(kServiceWin32 | kServiceDriver, kStateAll, &all));
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].displayName, "Apple Mobile Device Service");
    ASSERT_TRUE(svc->Delete(&error));
    EXPECT_EQ(m_manager->OpenService("Apple Mobile Device Service", kServiceQueryStatus, &error), nullptr);
}

TEST_F(ServicesTest, DependentsAndRefusedControls) {
    auto base = Install("Base");
    auto dep = Install("Dependent", {}, {"base"});
    auto stubborn = Install("Stubborn", {"--no-stop"});
    int error = 0;
    ASSERT_TRUE(base->Start({}, &error));
    ASSERT_TRUE(dep->Start({}, &error));
    ASSERT_TRUE(stubborn->Start({}, &error));
    ASSERT_TRUE(base->WaitForState(kRunning, 10000));
    ASSERT_TRUE(dep->WaitForState(kRunning, 10000));
    ASSERT_TRUE(stubborn->WaitForState(kRunning, 10000));

    std::vector<ServiceEntry> deps;
    ASSERT_TRUE(base->EnumerateDependents(kStateActive, &deps));
    ASSERT_EQ(deps.size(), 1u);
    EXPECT_EQ(deps[0].name, "Dependent");
    ServiceStatus st;
    EXPECT_FALSE(base->Control(kControlStop, &st, &error));
    EXPECT_EQ(error, kErrorDependentServicesRunning);
    EXPECT_FALSE(stubborn->Control(kControlStop, &st, &error));
    EXPECT_EQ(error, kErrorInvalidServiceControl);

    ASSERT_TRUE(dep->Control(kControlStop, &st, &error));
    ASSERT_TRUE(dep->WaitForState(kStopped, 10000));
    ASSERT_TRUE(base->EnumerateDependents(kStateActive, &deps));
    EXPECT_TRUE(deps.empty());
    ASSERT_TRUE(base->Control(kControlStop, &st, &error));
    ASSERT_TRUE(base->WaitForState(kStopped, 10000));
}

TEST_F(ServicesTest, AProgramThatDiesCountsAsStopped) {
    auto svc = Install("Fragile");
    int error = 0;
    ASSERT_TRUE(svc->Start({}, &error));
    ASSERT_TRUE(svc->WaitForState(kRunning, 10000));
    ServiceStatus st;
    ASSERT_TRUE(svc->QueryStatus(&st));
    kill(static_cast<pid_t>(st.processId), SIGKILL);
    ASSERT_TRUE(svc->WaitForState(kStopped, 10000));
    ASSERT_TRUE(svc->QueryStatus(&st));
    EXPECT_EQ(st.win32ExitCode, static_cast<uint32_t>(kErrorProcessAborted));
    EXPECT_EQ(st.processId, 0u);
}
