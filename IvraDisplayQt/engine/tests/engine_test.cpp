// The engine assembly with recording ports: the floors' construction order, the threads' start order and
// its reverse at the stop, and a missing port refused by name.
#include "IvraDisplayQt/engine/IvraEngine.h"

#include "Platform/usb/usb.h"
#include "Subsystems/sessions/delegate/Ivra_DelegateController.h"
#include "Subsystems/sessions/delegate/Ivra_ViewerPort.h"
#include "Subsystems/sessions/direct/IvraInstance.h"
#include "Subsystems/sessions/direct/IvraManager.h"
#include "Subsystems/sessions/direct/IvraManagerServices.h"
#include "Subsystems/sessions/rdp/Ivra_RDPServices.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

class Steps final : public IvraEngineObserver {
public:
    void engineStep(const std::string& step) override {
        std::lock_guard<std::mutex> l(m_lock);
        m_steps.push_back(step);
    }
    std::vector<std::string> all() {
        std::lock_guard<std::mutex> l(m_lock);
        return m_steps;
    }
    // The steps that begin with the prefix, in order.
    std::vector<std::string> with(const std::string& prefix) {
        std::vector<std::string> out;
        for (const std::string& s : all())
            if (s.compare(0, prefix.size(), prefix) == 0) out.push_back(s);
        return out;
    }

private:
    std::mutex m_lock;
    std::vector<std::string> m_steps;
};

class Controller final : public IvraControllerInterface {
public:
    std::atomic<int> connected{0};
    bool isLoggedIn() override { return true; }
    bool isShuttingDown() override { return false; }
    bool isSuspended() override { return false; }
    bool isRestartRequested() override { return false; }
    bool preventSleepSetting() override { return false; }
    bool disablePreventSleep() override { return true; }
    bool disableConnectionPreventSleep() override { return true; }
    bool screenSharingAllowed() override { return false; }
    bool stylusNotificationEnabled() override { return false; }
    bool frameRate30Mark() override { return false; }
    void withStylusApplications(const std::function<void(std::vector<std::wstring>&)>&) override {}
    void sendDeviceConnected(const std::wstring&) override { ++connected; }
    void sendConnectFailed(const std::wstring&) override {}
    void sendChangeInSeenDevice() override {}
    void showNotificationForNewAppleUSBConnection() override {}
    void showNotificationForNewAndroidUSBConnection() override {}
    void showNotificationForAndroidUSBDebuggingDisabled() override {}
    void showNotificationForConnectingTo(const std::string&) override {}
    void showStylusHelpNotification(const std::wstring&) override {}
    void updateAppleServiceStateSignal() override {}
    void updateConnectedControlsSignal(const std::wstring&) override {}
    void ReportSwitchingConnection(bool) override {}
};

class Ui final : public IvraUiSignalsInterface {
public:
    void toUI_showAutoconnectOption(const std::string&, bool) override {}
};

class Notices final : public IvraSessionNotices {
public:
    void sendDeviceConnectionErrorOccured() override {}
    void displayStarted(int32_t, const std::wstring&) override {}
    void displayDisconnected(const std::wstring&, bool) override {}
    void updateConnectionStatistics(const IvraConnectionStatistics&, const std::wstring&) override {}
    void describeConnection(IvraRemoteDesktopLink*, std::wstring&, std::wstring&) override {}
    void showCursor(bool) override {}
};

class NoDisplays final : public IvraEngineDisplayFactory {
public:
    IvraSessionDisplay* createDisplay(IvraInstance*, IvraDisplayServices&) override { return nullptr; }
};

// A bus with nothing on it.
class EmptyBus final : public Platform::usb::Backend {
public:
    bool list(std::vector<Platform::usb::DeviceInfo>& devices) override {
        devices.clear();
        return true;
    }
    std::unique_ptr<Platform::usb::DeviceHandle> open(const Platform::usb::DeviceInfo&, int* error) override {
        if (error) *error = -1;
        return nullptr;
    }
};

class NullVideoProgram final : public Ivra::Video::Ivra_VideoProgram {
public:
    bool rdpIsConnected() override { return false; }
    void rdpRestartStream() override {}
    bool isConfigurationMirrored() override { return false; }
    bool mainObjectExists() override { return true; }
    void reportGenericAnalyticEvent(const std::wstring&) override {}
    void showGPUDriverOutdatedDialog(const std::wstring&) override {}
    void postErrorMessage(const std::wstring&, const std::wstring&) override {}
    void reportConnectionStreaming(const std::wstring&) override {}
    void setMainSetting(const char*, const std::string&) override {}
    void updateStreamInfo(const std::string&, const std::string&) override {}
};

class DelegateController final : public Ivra_DelegateController {
public:
    void reportGenericAnalyticEvent(const std::wstring&) override {}
    void rdpStartStreamSignal(const std::wstring&) override {}
    void rdpStopStreamSignal(const std::wstring&) override {}
    void desktopConnectSuccessful(const std::wstring&) override {}
    void desktopConnectionClosed(const std::wstring&) override {}
    void sendDeviceConnected(const std::wstring&) override {}
    void desktopConnectError(const std::wstring&) override {}
    void updateKMSConnection(const std::wstring&) override {}
    void showNotificationForRDPStarted() override {}
    void showUnableToStartDXGINotification() override {}
    void connectionEnded(const std::wstring&) override {}
    void screenOrientationChanged(int) override {}
    int frameRateSetting() override { return 30; }
    int qualitySetting() override { return 0; }
    bool privacyModeRequested() override { return false; }
    bool clipboardSyncAllowed() override { return false; }
    bool clipboardAllowedByPolicy() override { return false; }
    bool audioSharingAllowed() override { return false; }
    bool rdpDisabledByPolicy() override { return false; }
    bool relayDisabledByPolicy() override { return true; }
    bool obfuscateConnectWithCodeEmail() override { return false; }
    std::string publicToken() override { return {}; }
    bool booleanFeatureFlag(const std::string&, bool d) override { return d; }
    std::string emailForRDP() override { return {}; }
    int numberOfHostConnections() override { return 0; }
    IvraInstance* createNetworkInstance(void*) override { return nullptr; }
    void destroyInstance(IvraInstance*) override {}
    Ivra::Video::Ivra_VideoProgram& videoProgram() override { return m_video; }
    Ivra_ViewerFactory* viewerFactory() override { return viewers; }
    Ivra_ViewerFactory* viewers = nullptr;

private:
    NullVideoProgram m_video;
};

class Viewers final : public Ivra_ViewerFactory {
public:
    std::unique_ptr<Ivra_ViewerWindow> createViewer(float, const std::wstring&,
                                                    Ivra::Video::Viewer::Ivra_ViewerSession&) override {
        return nullptr;
    }
};

// Every port, recorded or inert; the listener's periodic checks are off so that nothing outside runs.
class EngineTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        for (const char* s : {"IVRA_DISABLE_PERIODIC_ANDROID_WIRED_CHECK", "IVRA_DISABLE_PERIODIC_AUTH_CHECK",
                              "IVRA_DISABLE_PERIODIC_SCREEN_SAVER_PREVENT", "IVRA_DISABLE_PERIODIC_SLEEP_PREVENT",
                              "IVRA_DISABLE_PERIODIC_APPLE_SERVICE_CHECK", "IVRA_DISABLE_PERIODIC_APPLE_WIRED_CHECK",
                              "IVRA_DISABLE_PERIODIC_WIRELESS_CHECK", "IVRA_DISABLE_EXPIRED_DEVICES_CHECK",
                              "IVRA_DISABLE_STYLUS_APPLICATION_CHECK", "IVRA_DISABLE_DISPLAY_DRIVER_LOADING"})
            ::setenv(s, "1", 1);
    }
    IvraEnginePorts ports() {
        IvraEnginePorts p;
        p.listenerController = &controller;
        p.uiSignals = &ui;
        p.sessionNotices = &notices;
        p.displayFactory = &displays;
        p.delegateController = &delegates;
        delegates.viewers = &viewers;
        p.usbBackend = &bus;
        p.observer = &steps;
        p.afterListenerPass = [this] {
            ++passes;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        };
        return p;
    }
    static IvraEngineOptions allRoles() {
        IvraEngineOptions o;
        o.directListener = o.remoteDesktopHost = o.remoteDesktopViewer = true;
        o.announcementPort = 0;
        o.devicePort = 0;
        o.wifiEnabled = false;
        return o;
    }

    Controller controller;
    Ui ui;
    Notices notices;
    NoDisplays displays;
    DelegateController delegates;
    Viewers viewers;
    EmptyBus bus;
    Steps steps;
    std::atomic<int> passes{0};
};

TEST_F(EngineTest, ConstructsTheFloorsInOrderStartsAndStopsInReverse) {
    {
        IvraEngine engine(allRoles(), ports());
        EXPECT_EQ(steps.with("constructed"),
                  (std::vector<std::string>{"constructed settings", "constructed protocol ports",
                                            "constructed video program", "constructed direct sessions",
                                            "constructed direct listener", "constructed session manager"}));
        ASSERT_NE(engine.directSessions(), nullptr);
        ASSERT_NE(engine.sessionManager(), nullptr);
        engine.start();
        EXPECT_TRUE(engine.running());
        // The listener loop runs on the engine thread and calls back after each pass.
        for (int i = 0; i < 400 && passes.load() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_GE(passes.load(), 3);
        engine.stop();
        EXPECT_FALSE(engine.running());
        const int afterStop = passes.load();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(passes.load(), afterStop) << "the loop went on after the stop";
    }
    const std::vector<std::string> started = steps.with("started"), stopped = steps.with("stopped");
    EXPECT_EQ(started, (std::vector<std::string>{"started direct listener", "started session manager"}));
    EXPECT_EQ(stopped, (std::vector<std::string>{"stopped session manager", "stopped direct listener"}));
    // The engine's destructor after a stop stops nothing twice.
    EXPECT_EQ(steps.all().back(), "stopped direct listener");
}

TEST_F(EngineTest, RolesChooseTheFloors) {
    struct Case {
        const char* name;
        bool direct, host, viewer;
        std::vector<std::string> started;
    };
    const Case cases[] = {
        {"direct only", true, false, false, {"started direct listener"}},
        {"host only", false, true, false, {"started session manager"}},
        {"viewer only", false, false, true, {"started session manager"}},
        {"none", false, false, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Steps local;
        IvraEnginePorts p = ports();
        p.observer = &local;
        IvraEngineOptions o = allRoles();
        o.directListener = c.direct;
        o.remoteDesktopHost = c.host;
        o.remoteDesktopViewer = c.viewer;
        IvraEngine engine(o, p);
        EXPECT_EQ(engine.directSessions() != nullptr, c.direct);
        EXPECT_EQ(engine.sessionManager() != nullptr, c.host || c.viewer);
        engine.start();
        engine.stop();
        EXPECT_EQ(local.with("started"), c.started);
        std::vector<std::string> reversed(c.started.rbegin(), c.started.rend());
        for (std::string& s : reversed) s.replace(0, 7, "stopped");
        EXPECT_EQ(local.with("stopped"), reversed);
    }
}

TEST_F(EngineTest, AMissingPortIsRefusedByName) {
    struct Case {
        const char* name;  // the port's name in the refusal
        std::function<void(IvraEnginePorts&, IvraEngineOptions&)> change;
    };
    const Case cases[] = {
        {"listener controller", [](IvraEnginePorts& p, IvraEngineOptions&) { p.listenerController = nullptr; }},
        {"interface signals", [](IvraEnginePorts& p, IvraEngineOptions&) { p.uiSignals = nullptr; }},
        {"session notices", [](IvraEnginePorts& p, IvraEngineOptions&) { p.sessionNotices = nullptr; }},
        {"display factory", [](IvraEnginePorts& p, IvraEngineOptions&) { p.displayFactory = nullptr; }},
        {"delegate controller", [](IvraEnginePorts& p, IvraEngineOptions&) { p.delegateController = nullptr; }},
        {"viewer factory", [this](IvraEnginePorts&, IvraEngineOptions&) { delegates.viewers = nullptr; }},
        {"web services", [](IvraEnginePorts&, IvraEngineOptions& o) { o.web = true; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        IvraEnginePorts p = ports();
        IvraEngineOptions o = allRoles();
        c.change(p, o);
        const std::vector<std::string> missing = IvraEngine::MissingPorts(o, p);
        EXPECT_EQ(missing, std::vector<std::string>{c.name});
        try {
            IvraEngine engine(o, p);
            ADD_FAILURE() << "constructed without the port";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), std::string("IvraEngine: the ") + c.name + " port is missing");
        }
    }
    // A port that no chosen role needs is not asked for.
    IvraEnginePorts p = ports();
    delegates.viewers = nullptr;
    p.displayFactory = nullptr;
    IvraEngineOptions o = allRoles();
    o.directListener = false;
    o.remoteDesktopViewer = false;
    EXPECT_TRUE(IvraEngine::MissingPorts(o, p).empty());
    EXPECT_NO_THROW(IvraEngine(o, p));
    // After a refusal a new engine can be built: the listener's process-wide state was never taken.
    EXPECT_NO_THROW(IvraEngine(allRoles(), ports()));
}

TEST_F(EngineTest, StartThenStopAtOnceAndAgain) {
    IvraEngine engine(allRoles(), ports());
    for (int round = 0; round < 2; ++round) {
        engine.start();
        engine.start();  // a second start while running changes nothing
        engine.stop();
        engine.stop();
    }
    EXPECT_EQ(steps.with("started").size(), 4u);
    EXPECT_EQ(steps.with("stopped"),
              (std::vector<std::string>{"stopped session manager", "stopped direct listener", "stopped session manager",
                                        "stopped direct listener"}));
}

TEST_F(EngineTest, DestroyedWithoutStopStopsInReverse) {
    {
        IvraEngine engine(allRoles(), ports());
        engine.start();
    }
    EXPECT_EQ(steps.with("stopped"), (std::vector<std::string>{"stopped session manager", "stopped direct listener"}));
    // Not started: nothing to stop.
    Steps local;
    IvraEnginePorts p = ports();
    p.observer = &local;
    { IvraEngine engine(allRoles(), p); }
    EXPECT_TRUE(local.with("stopped").empty());
}

}  // namespace
