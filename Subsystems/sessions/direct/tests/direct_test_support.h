// Doubles for the listener's collaborators: a fake clock, recording controller and interface hub, session,
// session manager and USB object, and a log file to read back.
#pragma once

#include "Subsystems/sessions/direct/IvraManager.h"
#include "Subsystems/sessions/direct/tests/direct_doubles.h"
#include "Subsystems/utility/Ivra_Log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <array>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace IvraDirectTest {

class FakeClock final : public IvraManagerClock {
public:
    explicit FakeClock(uint64_t start = 1'000'000) : m_now(start) {}
    uint64_t nowMs() override { return m_now.load(); }
    void sleepMs(uint32_t ms) override { m_now += ms; }
    void advance(uint64_t ms) { m_now += ms; }
    void set(uint64_t now) { m_now = now; }

private:
    std::atomic<uint64_t> m_now;
};

// Every call as a line, in order.
class CallLog {
public:
    void add(const std::string& line) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.push_back(line);
    }
    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lines;
    }
    int count(const std::string& line) {
        std::lock_guard<std::mutex> lock(m_mutex);
        int n = 0;
        for (const auto& l : m_lines) n += l == line;
        return n;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.clear();
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

inline std::string narrow(const std::wstring& w) { return std::string(w.begin(), w.end()); }

class RecordingController final : public IvraControllerInterface {
public:
    explicit RecordingController(CallLog& log) : m_log(log) {}
    std::atomic<bool> loggedIn{true}, shuttingDown{false}, suspended{false}, restartRequested{false},
        preventSleep{true}, policyDisablePreventSleep{false}, policyDisableConnectionPreventSleep{false},
        screenSharing{true}, stylusFeature{false}, mark30Fps{false};
    std::vector<std::wstring> stylusApps;
    std::mutex stylusMutex;

    bool isLoggedIn() override { return loggedIn; }
    bool isShuttingDown() override { return shuttingDown; }
    bool isSuspended() override { return suspended; }
    bool isRestartRequested() override { return restartRequested; }
    bool preventSleepSetting() override { return preventSleep; }
    bool disablePreventSleep() override { return policyDisablePreventSleep; }
    bool disableConnectionPreventSleep() override { return policyDisableConnectionPreventSleep; }
    bool screenSharingAllowed() override { return screenSharing; }
    bool stylusNotificationEnabled() override { return stylusFeature; }
    bool frameRate30Mark() override { return mark30Fps; }
    void withStylusApplications(const std::function<void(std::vector<std::wstring>&)>& fn) override {
        std::lock_guard<std::mutex> lock(stylusMutex);
        fn(stylusApps);
    }
    void sendDeviceConnected(const std::wstring& id) override { m_log.add("sendDeviceConnected(" + narrow(id) + ")"); }
    void sendConnectFailed(const std::wstring& id) override { m_log.add("sendConnectFailed(" + narrow(id) + ")"); }
    void sendChangeInSeenDevice() override { m_log.add("sendChangeInSeenDevice"); }
    void showNotificationForNewAppleUSBConnection() override { m_log.add("noticeAppleUSB"); }
    void showNotificationForNewAndroidUSBConnection() override { m_log.add("noticeAndroidUSB"); }
    void showNotificationForAndroidUSBDebuggingDisabled() override { m_log.add("noticeUSBDebuggingDisabled"); }
    void showNotificationForConnectingTo(const std::string& name) override { m_log.add("connectingTo(" + name + ")"); }
    void showStylusHelpNotification(const std::wstring& app) override { m_log.add("stylusHelp(" + narrow(app) + ")"); }
    void updateAppleServiceStateSignal() override { m_log.add("updateAppleServiceState"); }
    void updateConnectedControlsSignal(const std::wstring& id) override {
        m_log.add("updateConnectedControls(" + narrow(id) + ")");
    }
    void showNotificationForNewNetworkConnection() override { m_log.add("noticeNetwork"); }
    bool backupWifiEnabled() override { return backupWifi; }
    std::atomic<bool> backupWifi{false};
    void ReportSwitchingConnection(bool toWireless) override {
        m_log.add(std::string("ReportSwitchingConnection(") + (toWireless ? "true" : "false") + ")");
    }

private:
    CallLog& m_log;
};

class RecordingUi final : public IvraUiSignalsInterface {
public:
    explicit RecordingUi(CallLog& log) : m_log(log) {}
    void toUI_showAutoconnectOption(const std::string& uuid, bool show) override {
        m_log.add("showAutoconnectOption(" + uuid + "," + (show ? "true" : "false") + ")");
    }

private:
    CallLog& m_log;
};

// A session that counts its tear-down; its key decrypts like a keyed link.
class FakeInstance final : public IvraSessionInstance {
public:
    FakeInstance(CallLog& log, int socket, const uint8_t* key) : m_log(log), socket(socket) {
        if (key) {
            std::copy(key, key + 16, this->key.begin());
            keyed = true;
        }
        ++live();
    }
    ~FakeInstance() override {
        m_log.add("deleteInstance");
        --live();
    }
    static std::atomic<int>& live() {
        static std::atomic<int> n{0};
        return n;
    }
    bool hasDirectLink() const override { return directLink; }
    bool isBeingDestroyed() const override { return beingDestroyed; }
    void destroyInstance(bool ending) override {
        ++destroyCount;
        m_log.add(std::string("destroyInstance(") + (ending ? "true" : "false") + ")");
        if (whileDestroying) whileDestroying();
    }
    bool decrypt(IvraDirectHeader& header, uint8_t* buffer) override {
        if (!keyed) {
            header.type = 0xFFFFFFFFu;
            return false;
        }
        return IvraDirectPacket::decryptWithKey(key.data(), header, buffer);
    }
    bool isRDPStreamConnected() const override { return rdpConnected; }
    bool isAndroidDevice() const override { return android; }
    bool peerSupports60FPS() const override { return peer60; }

    CallLog& m_log;
    int socket = -1;
    bool keyed = false;
    std::array<uint8_t, 16> key{};
    bool directLink = true;
    std::atomic<bool> beingDestroyed{false};
    std::atomic<int> destroyCount{0};
    std::function<void()> whileDestroying;  // runs inside destroyInstance (set before a disconnect starts)
    bool rdpConnected = false, android = false, peer60 = false;
};

class FakeSessionManager final : public IvraSessionManagerInterface {
public:
    explicit FakeSessionManager(CallLog& log) : m_log(log) {}
    std::atomic<bool> connected{false}, primaryConnected{false}, viewerActive{false}, mirroring{false},
        dxgiRunning{false}, ready{false}, multiple{false};
    std::atomic<int> hostConnections{0};
    IvraSessionInstance* rdpInstance = nullptr;
    // checkAuthToken waits on this while it is set.
    std::mutex hangMutex;
    std::condition_variable hangRelease;
    bool hang = false;
    std::atomic<int> authChecks{0};

    bool isConnected() override { return connected; }
    void checkAuthToken() override {
        ++authChecks;
        m_log.add("checkAuthToken");
        std::unique_lock<std::mutex> lock(hangMutex);
        hangRelease.wait(lock, [&] { return !hang; });
    }
    void release() {
        {
            std::lock_guard<std::mutex> lock(hangMutex);
            hang = false;
        }
        hangRelease.notify_all();
    }
    int getNumberOfHostConnections() override { return hostConnections; }
    bool isPrimaryConnected() override { return primaryConnected; }
    bool isViewerConnectionActive() override { return viewerActive; }
    bool isHostMirroring() override { return mirroring; }
    bool isDXGIStreamRunning() override { return dxgiRunning; }
    IvraSessionInstance* getInstanceForConnectionID(const std::wstring&) override { return rdpInstance; }
    void disconnectHostConnections() override { m_log.add("disconnectHostConnections"); }
    void disconnectClientConnection() override { m_log.add("disconnectClientConnection"); }
    bool isReadyToSend() override { return ready; }
    bool multipleHostConnectionsAllowed() override { return multiple; }
    void rdpHost_ListenForTcp() override { m_log.add("rdpHost_ListenForTcp"); }

private:
    CallLog& m_log;
};

class FakeUSB final : public IvraUSBInterface {
public:
    explicit FakeUSB(CallLog& log) : m_log(log) {}
    std::atomic<bool> accessory{false}, seen{false};
    void setAOAPEnabled(bool on) override { m_log.add(std::string("setAOAPEnabled(") + (on ? "true" : "false") + ")"); }
    bool findAccessory() override {
        m_log.add("findAccessory");
        return accessory;
    }
    bool accessorySeen() override { return seen; }

private:
    CallLog& m_log;
};

// A log file of this test alone, all modules at the detailed level.
class LogFile {
public:
    LogFile() {
        char pattern[] = "/tmp/ivra-direct-log-XXXXXX";
        const int fd = mkstemp(pattern);
        if (fd >= 0) close(fd);
        m_path = pattern;
        start();
    }
    ~LogFile() {
        log_stop();
        unlink(m_path.c_str());
    }
    // Everything written so far (the file is closed to flush it, and the log goes on in a fresh one).
    std::string text() {
        log_stop();
        std::ifstream in(m_path);
        std::stringstream s;
        s << in.rdbuf();
        m_seen += s.str();
        start();
        return m_seen;
    }
    bool contains(const std::string& needle) { return text().find(needle) != std::string::npos; }
    // Forgets what was written so far.
    void clear() {
        text();
        m_seen.clear();
    }

private:
    void start() {
        log_start(std::wstring(m_path.begin(), m_path.end()).c_str(), 2);
        log_set_level(2);
        log_enable_all_modules(true);
    }
    std::string m_path;
    std::string m_seen;
};

// A fresh listener, constructed with the doubles, around each test. The listener reads the fixture's
// services, so a test may change them before it runs the listener.
class ListenerFixture : public ::testing::Test {
protected:
    void SetUp() override {
        // The test's named objects (the shut-down mutex among them) in a runtime folder of its own: tests
        // that run side by side, and the same tests in the sanitizer's program, never hold each other's.
        char folder[] = "/tmp/ivra-listener-XXXXXX";
        if (mkdtemp(folder)) {
            const char* old = std::getenv("IVRA_RUNTIME_DIR");
            m_hadRuntimeDir = old != nullptr;
            if (old) m_oldRuntimeDir = old;
            m_runtimeDir = folder;
            setenv("IVRA_RUNTIME_DIR", folder, 1);
        }
        services.controller = &controller;
        services.uiSignals = &ui;
        services.clock = &clock;
        services.removeKnownDevice = [this](const std::string& uuid) { calls.add("removeKnownDevice(" + uuid + ")"); };
        services.createInstance = [this](int socket, const uint8_t* key) -> IvraSessionInstance* {
            calls.add(std::string("createInstance(") + (key ? "keyed" : "unencrypted") + ")");
            auto* instance = new FakeInstance(calls, socket, key);
            lastInstance = instance;
            return instance;
        };
        services.setExecutionState = [this](uint32_t flags) {
            char text[64];
            std::snprintf(text, sizeof text, "power(0x%08x)", flags);
            calls.add(text);
        };
        services.plugDisplay = [this](bool in) {
            calls.add(std::string("plugDisplay(") + (in ? "true" : "false") + ")");
            return true;
        };
        services.stopLog = [this] { calls.add("stopLog"); };
        services.relaunchApplication = [this](const std::wstring& a) { calls.add("relaunch(" + narrow(a) + ")"); };
        services.quitApplication = [this] { calls.add("quit"); };
        services.createUSB = [this]() -> IvraUSBInterface* { return &noAccessory; };
        services.createAndroidInstance = [this]() -> IvraSessionInstance* {
            calls.add("createAndroidInstance");
            return nullptr;
        };
        services.handshakeReadTimeoutMs = 3000;
        listener.emplace(services);
    }
    void TearDown() override {
        IvraManager::forceCloseSockets();
        if (IvraSessionInstance* instance = IvraManager::currentInstance()) {
            IvraManager::instanceDisconnected(nullptr, true);
            (void)instance;
        }
        listener.reset();
        if (!m_runtimeDir.empty()) {
            if (m_hadRuntimeDir) setenv("IVRA_RUNTIME_DIR", m_oldRuntimeDir.c_str(), 1);
            else unsetenv("IVRA_RUNTIME_DIR");
            std::error_code ec;
            std::filesystem::remove_all(m_runtimeDir, ec);
        }
    }
    // A new listener in place of the running one: every slot, flag and list back to its initial value.
    void restart() {
        listener.reset();
        listener.emplace(services);
    }

    CallLog calls;
    FakeClock clock;
    RecordingController controller{calls};
    RecordingUi ui{calls};
    QuietBus noAccessory;
    IvraManagerServices services;
    std::optional<IvraManager::Listener> listener;
    FakeInstance* lastInstance = nullptr;

private:
    std::string m_runtimeDir, m_oldRuntimeDir;
    bool m_hadRuntimeDir = false;
};

}  // namespace IvraDirectTest
