// Shared fixture of the web tests: fresh IVRA_ROOT and IVRA_RUNTIME_DIR, a log file the test can read,
// a certificate made by openssl and the test account service on a free loopback port.
#pragma once

#include "Subsystems/utility/Ivra_Log.h"
#include "Subsystems/utility/IvraPasswordHash.h"
#include "Subsystems/web/IvraWebManager.h"
#include "tests/peers/account_service/TestAccountService.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>

namespace IvraTest {

inline const char* kEmail = "user@example.com";
inline const char* kPassword = "correct horse";

class WebTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/ivra-webtest-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        std::filesystem::create_directories(m_dir + "/root");
        std::filesystem::create_directories(m_dir + "/run");
        chmod((m_dir + "/run").c_str(), 0700);
        setenv("IVRA_ROOT", (m_dir + "/root").c_str(), 1);
        setenv("IVRA_RUNTIME_DIR", (m_dir + "/run").c_str(), 1);
        unsetenv("IVRA_WEB_SOCKET_BASE_URL_OVERRIDE");
        m_logPath = m_dir + "/test.log";
        const std::wstring w(m_logPath.begin(), m_logPath.end());
        log_enable_all_modules(true);
        log_start(w.c_str(), 2);
    }
    void TearDown() override {
        m_service.reset();
        log_stop();
        unsetenv("IVRA_ROOT");
        unsetenv("IVRA_RUNTIME_DIR");
        std::filesystem::remove_all(m_dir);
    }

    // Starts the service with the account of kEmail/kPassword.
    void StartService() {
        ASSERT_TRUE(IvraTestPeer::MakeSelfSignedCertificate(m_dir, &m_cert, &m_key)) << "openssl req failed";
        m_service = std::make_unique<IvraTestPeer::TestAccountService>();
        m_service->SetAccount(kEmail, HashAccountPassword(kPassword));
        ASSERT_TRUE(m_service->Start(m_cert, m_key));
    }

    // A manager that reaches the service and trusts its certificate.
    std::unique_ptr<IvraWebManager> MakeManager(int timeoutSeconds = 15) {
        auto m = std::make_unique<IvraWebManager>(false, timeoutSeconds);
        const std::string base = m_service->BaseUrl();
        m->SetServicesBaseOverride(std::wstring(base.begin(), base.end()));
        m->SetTrustedCAFile(m_cert);
        m->SetAppVersion(L"3.0.9.1");
        m->SetServerEnvironment(0);
        m->SetThisDeviceName(L"test-pc");
        m->SetThisDeviceUUID(L"pc-uuid-1");
        return m;
    }

    // Everything logged so far. The log keeps running: a line written while the test reads is never lost.
    std::string LogText() {
        log_flush();
        std::ifstream f(m_logPath, std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }

    std::string m_dir, m_logPath, m_cert, m_key, m_logSoFar;
    std::unique_ptr<IvraTestPeer::TestAccountService> m_service;
};

// Waits for a condition, checking it whenever notified or every 10 ms, up to the time-out.
inline bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// A push delegate that records what it is handed.
class RecordingDelegate : public Ivra::Web::Ivra_IDevicePushDelegate {
public:
    void OnDeviceListReceived(const std::vector<IvraWebDevice>& devices) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lists.push_back(devices);
    }
    void OnProxyJoinReceived(const IvraProxyRouteInfo& route) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_routes.push_back(route);
    }
    size_t Lists() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lists.size();
    }
    std::vector<IvraWebDevice> LastList() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lists.empty() ? std::vector<IvraWebDevice>() : m_lists.back();
    }
    size_t Routes() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_routes.size();
    }
    IvraProxyRouteInfo LastRoute() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_routes.empty() ? IvraProxyRouteInfo() : m_routes.back();
    }

private:
    std::mutex m_mutex;
    std::vector<std::vector<IvraWebDevice>> m_lists;
    std::vector<IvraProxyRouteInfo> m_routes;
};

}  // namespace IvraTest
