// Shared fixture of the utility tests: a fresh IVRA_ROOT and IVRA_RUNTIME_DIR per test, the machine-id
// seed pointed at a file of the test, and a log file whose lines a test can read.
#pragma once

#include "Platform/process/tests/process_test_support.h"
#include "Platform/registry/registry.h"
#include "Platform/registry/tests/registry_test_access.h"
#include "Subsystems/utility/Ivra_Log.h"
#include "Subsystems/utility/Ivra_ProcessIdentity.h"
#include "Subsystems/utility/tests/process_identity_test_access.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <functional>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace IvraTest {

class TempRootTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/ivra-utiltest-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        chmod(m_dir.c_str(), 0755);
        m_root = m_dir + "/root";
        std::filesystem::create_directories(m_root);
        std::filesystem::create_directories(m_dir + "/run");
        setenv("IVRA_ROOT", m_root.c_str(), 1);
        setenv("IVRA_RUNTIME_DIR", (m_dir + "/run").c_str(), 1);
        unsetenv("IVRA_SERVICE_IDENTITY");
        Ivra_Process::ProcessIdentityTestAccess::ResetUserSystem();
        std::ofstream(m_dir + "/machine-id") << "00112233445566778899aabbccddeeff\n";
        Platform::registry::RegistryTestAccess::SetMachineIdFile(m_dir + "/machine-id");
        m_logPath = m_dir + "/test.log";
        StartLog();
    }
    void TearDown() override {
        log_stop();
        log_set_level(1);
        Platform::registry::RegistryTestAccess::SetMachineIdFile("");
        unsetenv("IVRA_ROOT");
        unsetenv("IVRA_RUNTIME_DIR");
        unsetenv("IVRA_SERVICE_IDENTITY");
        Ivra_Process::ProcessIdentityTestAccess::ResetUserSystem();
        std::filesystem::remove_all(m_dir);
    }
    void StartLog(int level = 2) {
        const std::wstring w(m_logPath.begin(), m_logPath.end());
        log_enable_all_modules(true);  // stopping the log empties the module list
        log_start(w.c_str(), level);
    }
    // The lines written since the last call (the log starts again afterwards).
    std::string TakeLog() {
        log_stop();
        std::ifstream f(m_logPath, std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        StartLog();
        return ss.str();
    }
    static size_t Count(const std::string& text, const std::string& what) {
        size_t n = 0;
        for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
        return n;
    }
    // Runs fn as an unprivileged user (in a forked child when we are root) and returns its result.
    // The child's log lines are not kept.
    static int AsOtherUser(const std::function<int()>& fn) { return RunAsOtherUser(fn); }
    std::string m_dir, m_root, m_logPath;
};

}  // namespace IvraTest
