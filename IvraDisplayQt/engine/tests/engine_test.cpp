// The engine assembly with recording ports: the floors' construction order, the threads' start order and
// its reverse at the stop, and a missing port refused by name.
#include "IvraDisplayQt/engine/IvraEngine.h"
#include "IvraDisplayQt/engine/tests/engine_test_support.h"

#include "Platform/usb/usb.h"
#include "Subsystems/sessions/delegate/Ivra_DelegateController.h"
#include "Subsystems/sessions/delegate/Ivra_ViewerPort.h"
#include "Subsystems/sessions/direct/IvraAppleUSB.h"
#include "Subsystems/sessions/direct/IvraInstance.h"
#include "Subsystems/sessions/direct/IvraManager.h"
#include "Subsystems/sessions/rdp/IvraRDP.h"
#include "Subsystems/sessions/direct/IvraManagerServices.h"
#include "Subsystems/sessions/rdp/Ivra_RDPServices.h"
#include "Subsystems/sessions/direct/tests/direct_doubles.h"
#include "Subsystems/sessions/tests/delegate_test_support.h"
#include "Subsystems/utility/IvraSettingsStore.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <set>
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

class NoDisplays final : public IvraEngineDisplayFactory {
public:
    IvraSessionDisplay* createDisplay(IvraInstance*, IvraDisplayServices&) override { return nullptr; }
};

using IvraEngineTest::EmptyBus;

// The delegate's quiet controller, with the viewer factory a test chooses.
class DelegateController final : public ivra_delegate_test::QuietController {
public:
    Ivra_ViewerFactory* viewerFactory() override { return viewers; }
    Ivra_ViewerFactory* viewers = nullptr;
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
    static void SetUpTestSuite() { IvraEngineTest::SwitchOffPeriodicChecks(false); }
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
        p.afterListenerPass = [this] { ++passes; };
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

    IvraDirectTest::SignedOutController controller;
    IvraDirectTest::QuietUi ui;
    IvraDirectTest::NoticesDouble notices;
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
        for (int i = 0; i < 400 && passes.load() < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_GE(passes.load(), 1);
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
        // A remote-desktop role alone needs them for its delegates' device sessions.
        {"session notices", [](IvraEnginePorts& p, IvraEngineOptions& o) { p.sessionNotices = nullptr, o.directListener = false; }},
        {"delegate controller", [](IvraEnginePorts& p, IvraEngineOptions&) { p.delegateController = nullptr; }},
        {"viewer factory", [this](IvraEnginePorts&, IvraEngineOptions&) { delegates.viewers = nullptr; }},
        {"remote-desktop role for the web services",
         [](IvraEnginePorts&, IvraEngineOptions& o) { o.web = true, o.remoteDesktopHost = o.remoteDesktopViewer = false; }},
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

TEST_F(EngineTest, TheWebRoleBuildsTheAccountServicesBeforeTheSessionsAndEndsThemLast) {
    IvraEngineOptions o = allRoles();
    o.web = true;
    {
        IvraEngine engine(o, ports());
        ASSERT_NE(engine.webManager(), nullptr);
        ASSERT_NE(engine.connectionStateReporter(), nullptr);
        EXPECT_EQ(steps.with("constructed"),
                  (std::vector<std::string>{"constructed settings", "constructed protocol ports",
                                            "constructed video program", "constructed web services",
                                            "constructed direct sessions", "constructed direct listener",
                                            "constructed session manager"}));
        engine.start();
        engine.stop();
        engine.start();  // the sync thread runs on; it is not started twice
    }
    EXPECT_EQ(steps.with("started"), (std::vector<std::string>{"started web services", "started direct listener",
                                                               "started session manager", "started direct listener",
                                                               "started session manager"}));
    EXPECT_EQ(steps.all().back(), "stopped web services");
    // Without the role there is none.
    IvraEngine plain(allRoles(), ports());
    EXPECT_EQ(plain.webManager(), nullptr);
    EXPECT_EQ(plain.connectionStateReporter(), nullptr);
}

// A host without the device listener listens on a thread of its own: the port is bound while it runs and
// released at the stop, also right after the start.
TEST_F(EngineTest, AHostOnItsOwnListensUntilTheStop) {
    IvraEngineOptions o;
    o.remoteDesktopHost = true;
    IvraEnginePorts p = ports();
    p.localAddresses = [] { return std::set<std::string>{"127.0.0.1"}; };
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        IvraEngine engine(o, p);
        engine.start();
        engine.stop();  // at once
    }
    IvraEngine engine(o, p);
    engine.start();
    int port = 0;
    for (int i = 0; i < 400 && !(port = engine.sessionManager()->listeningPort()); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_NE(port, 0) << "the host never listened";
    const auto before = std::chrono::steady_clock::now();
    engine.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5)) << "the stop waited on the listener";
    // The port is free again.
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_NE(::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << "still listening after the stop";
    ::close(s);
}

// The listener runs in its own loop on the engine thread: one pass, then the wait between passes (no pass
// follows at once), and a stop ends that wait at once.
TEST_F(EngineTest, TheListenerWaitsBetweenPassesAndAStopEndsTheWait) {
    IvraEngine engine(allRoles(), ports());
    engine.start();
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_EQ(passes.load(), 1) << "passes come about 2 s apart";
    const auto stopping = std::chrono::steady_clock::now();
    engine.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::milliseconds(1000));
    EXPECT_EQ(passes.load(), 1);
}

// The backup Wi-Fi link follows the user's setting in the engine's settings store, unless the remote switch
// turns it off.
TEST_F(EngineTest, BackupWifiFollowsTheStoredSettingAndTheRemoteSwitch) {
    IvraEngine engine(allRoles(), ports());
    IvraControllerInterface* listenerController = IvraManager::services().controller;
    ASSERT_NE(listenerController, nullptr);
    engine.settings().setValue(IvraSettingsStore::MainStore, "IvraBackgroundWifiEnable", false);
    EXPECT_FALSE(listenerController->backupWifiEnabled());
    engine.settings().setValue(IvraSettingsStore::MainStore, "IvraBackgroundWifiEnable", true);
    EXPECT_TRUE(listenerController->backupWifiEnabled());
    controller.backupWifiOffRemotely = true;
    EXPECT_FALSE(listenerController->backupWifiEnabled());
}

// The user's Wi-Fi setting, handed over before the start (the program reads its settings first) or while
// the listener runs, is the listener's switch; the start does not put the constructed value back.
TEST_F(EngineTest, TheWifiSwitchReachesTheListenerBeforeAndAfterTheStart) {
    IvraEngineOptions o = allRoles();
    o.wifiEnabled = true;
    IvraEngine engine(o, ports());
    engine.setWifiEnabled(false);
    engine.start();
    EXPECT_FALSE(IvraManager::wifiEnabled());
    engine.setWifiEnabled(true);
    EXPECT_TRUE(IvraManager::wifiEnabled());
    engine.stop();
    engine.start();
    EXPECT_TRUE(IvraManager::wifiEnabled());
    engine.setWifiEnabled(false);
    EXPECT_FALSE(IvraManager::wifiEnabled());
    engine.stop();
}

// The store handed in is the one every room reads: the engine's settings, the session manager's machine
// identity and the account user's stored credentials; without one the engine makes its own.
TEST_F(EngineTest, TheHandedInStoreIsTheOneTheRoomsRead) {
    IvraSettingsStore store;
    store.setValue(IvraSettingsStore::MainStore, "IvraMachineID", QString("pc-from-the-store"));
    IvraEnginePorts p = ports();
    p.settings = &store;
    {
        IvraEngine engine(allRoles(), p);
        EXPECT_EQ(&engine.settings(), &store);
        EXPECT_EQ(engine.sessionManager()->getUuid(), "pc-from-the-store");
        // An identity made afresh is kept in the same store.
        store.setValue(IvraSettingsStore::MainStore, "IvraMachineID", QString());
        const std::string made = engine.sessionManager()->getUuid();
        EXPECT_FALSE(made.empty());
        EXPECT_EQ(store.value(IvraSettingsStore::MainStore, "IvraMachineID").toString().toStdString(), made);
        EXPECT_EQ(engine.sessionManager()->getUuid(), made);
    }
    // The store outlives the engine.
    EXPECT_TRUE(store.value(IvraSettingsStore::MainStore, "IvraMachineID").isValid());
    IvraEngine own(allRoles(), ports());
    EXPECT_NE(&own.settings(), &store);
}

// The wired tablets' multiplexer is the one the main store's "UsbMuxAddress" names, else the system's.
TEST_F(EngineTest, TheDirectListenerUsesTheMultiplexerOfTheSettings) {
    struct Case {
        const char* stored;
        std::string option;  // the engine's own option
        std::string expected;
    };
    const Case cases[] = {{"127.0.0.1:27015", "", "127.0.0.1:27015"},
                          {"  unix:/run/ivra-test/mux  ", "", "unix:/run/ivra-test/mux"},
                          {"", "", IvraAppleUSB::kDefaultMuxAddress},
                          {"127.0.0.1:27015", "127.0.0.1:4242", "127.0.0.1:4242"}};
    for (const Case& c : cases) {
        IvraAppleUSB::SetMuxAddress("127.0.0.1:1");  // what a previous engine of this process left
        {
            IvraSettingsStore settings;
            settings.setValue(IvraSettingsStore::MainStore, "UsbMuxAddress", QString(c.stored));
        }
        IvraEngineOptions o = allRoles();
        o.usbMuxAddress = c.option;
        IvraEngine engine(o, ports());
        EXPECT_EQ(IvraAppleUSB::MuxAddress(), c.expected) << "stored \"" << c.stored << "\", option " << c.option;
    }
    IvraSettingsStore().setValue(IvraSettingsStore::MainStore, "UsbMuxAddress", QString());
}

}  // namespace
