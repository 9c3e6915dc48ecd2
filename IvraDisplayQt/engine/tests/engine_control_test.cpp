// The engine's control driven as the program's interface drives it: the engine started, a connection's
// state asked while the simulated tablet's session runs (and before it, and after the stop), the stop; and
// a start followed by a stop at once, with the control asked in between and after.
#include "IvraDisplayQt/engine/IvraEngine.h"
#include "IvraDisplayQt/engine/IvraEngineControl.h"

#include "IvraDisplayQt/engine/tests/engine_test_support.h"
#include "Subsystems/sessions/direct/IvraManager.h"
#include "Subsystems/sessions/tests/delegate_test_support.h"
#include "companion_device.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

using Ivra::Engine::ConnectionState;
using Ivra::Engine::ProductionEngine;

namespace {

bool WaitFor(const std::function<bool()>& done, int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

using IvraEngineTest::EmptyBus;
using IvraEngineTest::FreeUdpPort;
// A signed-in user whose backup Wi-Fi is off (the manual connection is the only way in).
using IvraEngineTest::SignedInController;

// The engine with the direct listener and the session manager, its displays its own (the X screen
// mirrored), every port of the program quiet.
class EngineControlTest : public ::testing::Test {
protected:
    // The manual connection is made by the listener's wireless check.
    static void SetUpTestSuite() { IvraEngineTest::SwitchOffPeriodicChecks(true); }
    IvraEngineOptions options(uint16_t devicePort) {
        IvraEngineOptions o;
        o.directListener = true;
        o.remoteDesktopHost = true;
        o.announcementPort = FreeUdpPort();
        o.devicePort = devicePort;
        o.wifiEnabled = true;
        return o;
    }
    IvraEnginePorts ports() {
        IvraEnginePorts p;
        p.listenerController = &controller;
        p.uiSignals = &ui;
        p.sessionNotices = &notices;
        p.delegateController = &delegates;
        p.usbBackend = &bus;
        p.localAddresses = [] { return std::set<std::string>{"127.0.0.1"}; };
        return p;
    }

    SignedInController controller;
    IvraDirectTest::QuietUi ui;
    IvraDirectTest::NoticesDouble notices;
    ivra_delegate_test::QuietController delegates;
    EmptyBus bus;
};

}  // namespace

TEST_F(EngineControlTest, StartAConnectionsStateThenStop) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display for the mirrored screen";
    IvraTestPeers::CompanionBehaviour b;
    b.rsaBits = 1024;
    b.speakAfterHandshake = true;
    IvraTestPeers::CompanionDevice tablet(b);
    const uint16_t port = tablet.listen();
    ASSERT_NE(port, 0);
    {
        IvraEngine engine(options(port), ports());
        ProductionEngine control(engine);
        // Built, not started: the session manager is there, no connection is.
        EXPECT_TRUE(control.sessionManagerExists());
        EXPECT_FALSE(control.sessionManagerConnected());
        EXPECT_FALSE(control.connection(QString()).instance);
        EXPECT_FALSE(control.connection(QStringLiteral("rdp-1")).session);

        engine.start();
        ASSERT_TRUE(control.makeManualConnection("127.0.0.1"));
        ASSERT_TRUE(WaitFor([&] { return control.connection(QString()).activeWithDisplay; }, 20000))
            << "the tablet's session never showed a display";
        const ConnectionState direct = control.connection(QString());
        EXPECT_TRUE(direct.instance);
        EXPECT_TRUE(direct.displayControllerRunning);
        EXPECT_FALSE(direct.activeRemoteSession);
        EXPECT_FALSE(direct.androidDevice);
        EXPECT_FALSE(direct.session) << "the direct session is no remote-desktop session";
        // Another connection's id reaches nothing.
        const ConnectionState other = control.connection(QStringLiteral("rdp-1"));
        EXPECT_FALSE(other.instance);
        EXPECT_FALSE(other.session);

        const auto stopping = std::chrono::steady_clock::now();
        engine.stop();
        EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::seconds(10));
        // The stop ended the session: the control finds none, and a later question is harmless.
        EXPECT_TRUE(WaitFor([&] { return !control.connection(QString()).activeWithDisplay; }, 5000));
        EXPECT_FALSE(control.sessionManagerConnected());
    }
    tablet.stop();
}

TEST_F(EngineControlTest, StartThenStopAtOnceWithTheControlAskedBetweenAndAfter) {
    IvraEngine engine(options(0), ports());
    ProductionEngine control(engine);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        engine.start();
        const ConnectionState c = control.connection(QString());
        EXPECT_FALSE(c.activeWithDisplay);
        EXPECT_FALSE(control.wiredSocketOpen());
        engine.stop();
        EXPECT_FALSE(engine.running());
        EXPECT_FALSE(control.connection(QString()).activeWithDisplay);
        EXPECT_FALSE(control.sessionManagerConnected());
        EXPECT_FALSE(control.makeManualConnection("no.such.host.invalid"));
    }
}
