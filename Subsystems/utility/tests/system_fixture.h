// A fixture for the system-function tests: fresh IVRA_ROOT and IVRA_RUNTIME_DIR folders, a log at the
// detailed level in a temporary file, and the debugger output captured.
#pragma once

#include "Platform/debugout/debugout.h"
#include "Platform/debugout/tests/debugout_test_access.h"
#include "Subsystems/utility/Ivra_Log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <unistd.h>

class SystemFixture : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/ivra-systest-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        setenv("IVRA_ROOT", (m_dir + "/root").c_str(), 1);
        setenv("IVRA_RUNTIME_DIR", (m_dir + "/rt").c_str(), 1);
        std::filesystem::create_directories(m_dir + "/root");
        log_enable_all_modules(true);
        Platform::debugout::DebugOutTestAccess::SetSink([this](std::string_view s) {
            std::lock_guard<std::mutex> lock(m_debugMutex);
            m_debug += s;
        });
        StartLog();
    }
    void TearDown() override {
        log_stop();
        log_set_level(1);
        Platform::debugout::DebugOutTestAccess::SetSink(nullptr);
        unsetenv("IVRA_ROOT");
        unsetenv("IVRA_RUNTIME_DIR");
        // A service's reaper may still be writing its last status: try again when something appeared.
        for (int attempt = 0; attempt < 5; ++attempt) {
            std::error_code ec;
            std::filesystem::remove_all(m_dir, ec);
            if (!ec) break;
        }
    }

    // Everything logged so far (the log is flushed and continued in a new file).
    std::string Log() {
        log_stop();
        std::ifstream f(m_logPath, std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        m_logged += ss.str();
        StartLog();
        return m_logged;
    }
    // Forgets what was logged so far.
    void ClearLog() {
        Log();
        m_logged.clear();
    }
    std::string Debug() {
        std::lock_guard<std::mutex> lock(m_debugMutex);
        return m_debug;
    }
    static size_t Count(const std::string& text, const std::string& what) {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    }

    std::string m_dir;

private:
    void StartLog() {
        m_logPath = m_dir + "/log" + std::to_string(++m_logIndex) + ".txt";
        const std::wstring w(m_logPath.begin(), m_logPath.end());
        log_start(w.c_str(), 3);
        log_enable_all_modules(true);
    }
    std::string m_logPath;
    int m_logIndex = 0;
    std::string m_logged;
    std::mutex m_debugMutex;
    std::string m_debug;
};
