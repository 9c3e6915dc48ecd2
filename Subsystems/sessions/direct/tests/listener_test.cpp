// The listener's tick with a fake clock, its switches, the socket and session operations, the Apple wired
// check against the simulated device, the bounded auth-token check and the shut-down order.
#include "direct_test_support.h"

#include "Platform/sync/sync.h"
#include "companion_device.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>

using namespace IvraDirectTest;
using IvraTestPeers::CompanionBehaviour;
using IvraTestPeers::CompanionDevice;

namespace {

bool isOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

class TickTest : public ListenerFixture {
protected:
    void SetUp() override {
        ListenerFixture::SetUp();
        services.createSessionManager = [this]() -> IvraSessionManagerInterface* { return &rdp; };
        services.createUSB = [this]() -> IvraUSBInterface* { return &usb; };
        services.openDriverInterface = [this]() -> void* {
            calls.add("openDriverInterface");
            return driverOpens ? &driverHandle : nullptr;
        };
        services.closeDriverInterface = [this](void*) { calls.add("closeDriverInterface"); };
        services.attemptAppleUSBConnection = [this] {
            calls.add("attemptAppleUSBConnection");
            return appleLink ? appleLink() : -1;
        };
        services.checkForNewWirelessClient = [this] { calls.add("checkForNewWirelessClient"); };
        services.authCheckIntervalSeconds = [] { return 60; };
        services.secondsSinceLastAuth = [this] { return sinceAuth.load(); };
        services.createAndroidInstance = [this]() -> IvraSessionInstance* {
            calls.add("createAndroidInstance");
            return new FakeInstance(calls, -1, nullptr);
        };
        services.loadDnssd = [this] { calls.add("loadDnssd"); };
        services.unloadDnssd = [this] { calls.add("unloadDnssd"); };
        setenv("IVRA_DISABE_RDP_LISTEN_THREAD", "1", 1);
    }
    void TearDown() override {
        rdp.release();
        unsetenv("IVRA_DISABE_RDP_LISTEN_THREAD");
        ListenerFixture::TearDown();
    }
    int count(const std::string& line) { return calls.count(line); }

    FakeSessionManager rdp{calls};
    FakeUSB usb{calls};
    int driverHandle = 0;
    bool driverOpens = true;
    std::function<int()> appleLink;
    std::atomic<int64_t> sinceAuth{0};
};

}  // namespace

TEST_F(TickTest, FirstPassRunsEveryIntervalTaskThenWaitsForItsInterval) {
    IvraManager::listenLoopStart();
    EXPECT_EQ(count("loadDnssd"), 1);
    EXPECT_EQ(count("setAOAPEnabled(true)"), 1);
    EXPECT_EQ(count("checkAuthToken"), 1) << "once at the start";
    EXPECT_EQ(count("plugDisplay(true)"), 1);
    calls.clear();

    ASSERT_TRUE(IvraManager::runTick());
    for (const char* task : {"openDriverInterface", "findAccessory", "attemptAppleUSBConnection",
                             "checkForNewWirelessClient", "updateAppleServiceState"})
        EXPECT_EQ(count(task), 1) << task;
    EXPECT_EQ(IvraManager::driverInterfaceHandle(), &driverHandle);
    calls.clear();

    clock.advance(2000);
    IvraManager::runTick();
    EXPECT_TRUE(calls.lines().empty()) << calls.lines().front();

    clock.advance(3001);  // 5001 ms after the first pass
    IvraManager::runTick();
    EXPECT_EQ(count("findAccessory"), 1);
    EXPECT_EQ(count("attemptAppleUSBConnection"), 1);
    EXPECT_EQ(count("checkForNewWirelessClient"), 1);
    EXPECT_EQ(count("updateAppleServiceState"), 0) << "every 10,000 ms";
    EXPECT_EQ(count("openDriverInterface"), 0) << "the handle is open";
    clock.advance(5000);
    IvraManager::runTick();
    EXPECT_EQ(count("updateAppleServiceState"), 1);
}

TEST_F(TickTest, DriverInterfaceIsTriedTenTimesPerDueTick) {
    driverOpens = false;
    IvraManager::runTick();
    EXPECT_EQ(count("openDriverInterface"), 10);
    calls.clear();
    clock.advance(2000);
    IvraManager::runTick();
    EXPECT_EQ(count("openDriverInterface"), 0);
}

TEST_F(TickTest, SignedOutUserGetsNoDeviceTasksButDisconnectIsServed) {
    controller.loggedIn = false;
    IvraManager::listenLoopStart();
    ASSERT_TRUE(IvraManager::startSession(-1, nullptr));
    IvraManager::setWirelessSocket(socket(AF_INET, SOCK_STREAM, 0));
    IvraManager::setCurrentSocket(IvraManager::wirelessSocket());
    IvraManager::cutWifi();
    EXPECT_TRUE(IvraManager::disconnectRequested());
    calls.clear();
    ASSERT_TRUE(IvraManager::runTick());
    EXPECT_EQ(calls.lines(), (std::vector<std::string>{"destroyInstance(true)", "deleteInstance"}));
    EXPECT_FALSE(IvraManager::disconnectRequested());
    EXPECT_EQ(IvraManager::currentInstance(), nullptr);
    controller.shuttingDown = true;
    EXPECT_FALSE(IvraManager::runTick()) << "the shut-down is served signed out";
}

TEST_F(TickTest, PowerRequestsComeThirtySecondsAfterTheFirstEligiblePass) {
    usb.accessory = true;  // an Android session makes the wired link busy
    IvraManager::listenLoopStart();
    IvraManager::runTick();
    ASSERT_TRUE(IvraManager::isAndroidAccessorySession());
    EXPECT_EQ(count("createAndroidInstance"), 1);
    EXPECT_EQ(count("sendDeviceConnected()"), 1);
    EXPECT_EQ(count("noticeAndroidUSB"), 1);
    auto powerCalls = [&] {
        std::vector<std::string> p;
        for (const auto& l : calls.lines())
            if (l.rfind("power(", 0) == 0) p.push_back(l);
        return p;
    };
    EXPECT_TRUE(powerCalls().empty());
    clock.advance(30000);
    IvraManager::runTick();
    EXPECT_TRUE(powerCalls().empty()) << "exactly 30,000 ms is not yet more";
    clock.advance(1);
    IvraManager::runTick();
    EXPECT_EQ(powerCalls(), (std::vector<std::string>{"power(0x00000003)", "power(0x80000001)"}));

    // With the setting off, ES_CONTINUOUS alone goes out on every pass.
    controller.preventSleep = false;
    calls.clear();
    clock.advance(30001);
    IvraManager::runTick();
    clock.advance(2000);
    IvraManager::runTick();
    EXPECT_EQ(powerCalls(), (std::vector<std::string>{"power(0x00000003)", "power(0x80000000)", "power(0x80000000)"}));
}

TEST_F(TickTest, SeenDevicesExpireAfterTwentySeconds) {
    IvraManager::listenLoopStart();
    DirectDeviceInfo a, b;
    DirectDeviceInfo::setText(a.address, sizeof a.address, "10.0.0.2");
    DirectDeviceInfo::setText(b.address, sizeof b.address, "10.0.0.3");
    IvraManager::addSendDeviceItem(a);
    clock.advance(1);
    IvraManager::addSendDeviceItem(b);
    EXPECT_EQ(count("sendChangeInSeenDevice"), 2);
    calls.clear();
    clock.advance(19999);  // a: 20,000 ms old, b: 19,999
    IvraManager::runTick();
    EXPECT_EQ(IvraManager::seenDevices().size(), 2u);
    EXPECT_EQ(count("sendChangeInSeenDevice"), 0);
    clock.advance(1);  // a: 20,001 ms
    IvraManager::runTick();
    ASSERT_EQ(IvraManager::seenDevices().size(), 1u);
    EXPECT_STREQ(IvraManager::seenDevices()[0].address, "10.0.0.3");
    EXPECT_EQ(count("sendChangeInSeenDevice"), 1);
}

// Anyone on the network can announce devices from made-up addresses: the seen-device list takes at most 256,
// keeps refreshing the ones it holds while full, and ages old ones out when a new one comes, without the
// tick's expiry.
TEST_F(TickTest, SeenDeviceListHoldsAtMost256AndAgesOutOldOnesByItself) {
    LogFile log;
    auto sighting = [](int i) {
        DirectDeviceInfo d;
        const std::string address = "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
        DirectDeviceInfo::setText(d.address, sizeof d.address, address);
        DirectDeviceInfo::setText(d.deviceName, sizeof d.deviceName, "Tablet " + std::to_string(i));
        return d;
    };
    for (int i = 0; i < 300; ++i) IvraManager::addSendDeviceItem(sighting(i));
    std::vector<IvraSeenDevice> seen = IvraManager::seenDevices();
    ASSERT_EQ(seen.size(), IvraManager::kMaxSeenDevices);
    EXPECT_STREQ(seen.front().address, "10.0.0.1");
    EXPECT_STREQ(seen.back().deviceName, "Tablet 255") << "the first 256 stay, in the order they were seen";
    EXPECT_EQ(count("sendChangeInSeenDevice"), 256);
    EXPECT_TRUE(log.contains("The seen-device list holds 256 devices; new ones are not taken until one ages out."));

    clock.advance(10000);
    IvraManager::addSendDeviceItem(sighting(7));  // still heard: refreshed while the list is full
    clock.advance(10001);                         // the others were last seen 20,001 ms ago
    calls.clear();
    for (int i = 256; i < 300; ++i) IvraManager::addSendDeviceItem(sighting(i));
    seen = IvraManager::seenDevices();
    ASSERT_EQ(seen.size(), 45u) << "the old ones aged out as the new ones came";
    EXPECT_STREQ(seen.front().address, "10.0.0.8");
    EXPECT_STREQ(seen.back().deviceName, "Tablet 299");
    EXPECT_EQ(count("sendChangeInSeenDevice"), 44);
}

TEST_F(TickTest, SwitchValues) {
    struct Case {
        const char* value;
        bool on;
    } cases[] = {{"0", true}, {"abc", true}, {"-1", true}, {"", true}, {"1", false}, {"7", false}, {"2x", false}};
    for (const Case& c : cases) {
        setenv("IVRA_DISABLE_PERIODIC_WIRELESS_CHECK", c.value, 1);
        setenv("IVRA_DISABLE_EXPIRED_DEVICES_CHECK", c.value, 1);
        const IvraManager::Switches s = IvraManager::readSwitches();
        EXPECT_EQ(s.wirelessCheck, c.on) << c.value;
        EXPECT_EQ(s.expiredDevicesCheck, c.on) << c.value;
        EXPECT_TRUE(s.appleWiredCheck);
    }
    // A switched-off task does not run.
    setenv("IVRA_DISABLE_PERIODIC_WIRELESS_CHECK", "1", 1);
    IvraManager::listenLoopStart();
    IvraManager::runTick();
    EXPECT_EQ(count("checkForNewWirelessClient"), 0);
    EXPECT_EQ(count("attemptAppleUSBConnection"), 1);
    unsetenv("IVRA_DISABLE_PERIODIC_WIRELESS_CHECK");
    unsetenv("IVRA_DISABLE_EXPIRED_DEVICES_CHECK");
}

TEST_F(TickTest, AuthCheckIntervalIsAtLeastTenSecondsAndAHungCheckDoesNotStopTheTick) {
    LogFile log;
    services.authCheckIntervalSeconds = [] { return 3; };
    services.authCheckWaitMs = 100;
    IvraManager::listenLoopStart();
    calls.clear();
    sinceAuth = 9;
    IvraManager::runTick();
    EXPECT_EQ(rdp.authChecks.load(), 1);
    EXPECT_TRUE(log.contains("WARNING:  Server-specified time betweeen auth token checks is only 3 seconds; using 10 seconds instead."));
    {
        std::lock_guard<std::mutex> lock(rdp.hangMutex);
        rdp.hang = true;
    }
    sinceAuth = 10;
    const auto started = std::chrono::steady_clock::now();
    IvraManager::runTick();
    EXPECT_EQ(rdp.authChecks.load(), 2);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
    EXPECT_TRUE(log.contains("checkAuthToken has not ended after 100 ms"));
    // The next pass does not start a second check while the first still hangs, and still runs its tasks.
    clock.advance(5001);
    IvraManager::runTick();
    EXPECT_EQ(rdp.authChecks.load(), 2);
    EXPECT_EQ(count("attemptAppleUSBConnection"), 2);
    rdp.release();
}

TEST_F(TickTest, AppleWiredLinkBecomesAKeyedSession) {
    CompanionBehaviour b;
    b.speakAfterHandshake = true;  // a device that talks at once keeps its link
    CompanionDevice device(b);
    appleLink = [&] { return device.connectPair(); };
    IvraManager::runTick();
    ASSERT_NE(IvraManager::currentInstance(), nullptr);
    ASSERT_NE(lastInstance, nullptr);
    EXPECT_TRUE(lastInstance->keyed);
    ASSERT_TRUE(device.waitForKey());
    EXPECT_EQ(lastInstance->key, device.sessionKey());
    EXPECT_EQ(IvraManager::currentSocket(), IvraManager::wiredSocket());
    EXPECT_EQ(lastInstance->socket, IvraManager::wiredSocket());
    EXPECT_EQ(count("noticeAppleUSB"), 1);
    EXPECT_EQ(count("sendDeviceConnected()"), 1);
    EXPECT_EQ(count("createInstance(keyed)"), 1);
}

TEST_F(TickTest, ForeignWiredDeviceGetsAnUnencryptedSession) {
    LogFile log;
    CompanionBehaviour b;
    b.kindCode = 1;
    CompanionDevice device(b);
    appleLink = [&] { return device.connectPair(); };
    IvraManager::runTick();
    EXPECT_EQ(count("createInstance(unencrypted)"), 1);
    ASSERT_NE(lastInstance, nullptr);
    EXPECT_FALSE(lastInstance->keyed);
    EXPECT_TRUE(log.contains("runs unencrypted"));
    EXPECT_FALSE(log.contains("AES128"));
}

TEST_F(TickTest, WiredLinkThatEndsInTheHandshakeIsClosed) {
    // The device hangs up instead of answering the key: the handshake fails, and the link test that
    // follows finds the end of stream, so no (unencrypted) session is made on a dead link.
    CompanionBehaviour b;
    b.closeOnSessionKey = true;
    CompanionDevice device(b);
    int hostEnd = -1;
    appleLink = [&] {
        hostEnd = device.connectPair();
        return hostEnd;
    };
    IvraManager::runTick();
    EXPECT_EQ(count("createInstance(keyed)"), 0);
    EXPECT_EQ(count("createInstance(unencrypted)"), 0);
    EXPECT_EQ(IvraManager::currentInstance(), nullptr);
    EXPECT_EQ(IvraManager::wiredSocket(), -1);
    EXPECT_EQ(IvraManager::currentSocket(), -1);
    EXPECT_FALSE(isOpen(hostEnd));
}

TEST_F(TickTest, SameDeviceOnUsbDuringWifiSessionMovesTheSession) {
    // A Wi-Fi session keyed with K; the same device plugs in and proves K on the new link.
    CompanionDevice wifiSide;
    const int wifiSocket = wifiSide.connectPair();
    const std::array<uint8_t, 16> running = {3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8, 9, 7, 9, 3};
    IvraManager::setWirelessSocket(wifiSocket);
    IvraManager::setCurrentSocket(wifiSocket);
    ASSERT_TRUE(IvraManager::startSession(wifiSocket, running.data()));
    IvraSessionInstance* session = IvraManager::currentInstance();
    CompanionDevice usbSide;
    usbSide.setSessionKey(running);
    appleLink = [&] { return usbSide.connectPair(); };
    calls.clear();
    IvraManager::runTick();
    EXPECT_EQ(IvraManager::currentInstance(), session) << "no new session";
    EXPECT_NE(IvraManager::wiredSocket(), -1);
    EXPECT_EQ(IvraManager::currentSocket(), IvraManager::wiredSocket());
    EXPECT_EQ(IvraManager::wirelessSocket(), wifiSocket) << "the Wi-Fi link stays as the background link";
    EXPECT_EQ(count("ReportSwitchingConnection(false)"), 1);
    EXPECT_EQ(count("updateConnectedControls()"), 1);
}

TEST_F(TickTest, AnotherDeviceOnUsbReplacesTheWifiSession) {
    CompanionDevice wifiSide;
    const int wifiSocket = wifiSide.connectPair();
    const std::array<uint8_t, 16> running = {3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8, 9, 7, 9, 3};
    IvraManager::setWirelessSocket(wifiSocket);
    IvraManager::setCurrentSocket(wifiSocket);
    ASSERT_TRUE(IvraManager::startSession(wifiSocket, running.data()));
    CompanionBehaviour b;
    b.uuid = "OTHER";
    CompanionDevice usbSide(b);
    usbSide.setSessionKey({});  // knows another key: its answer to the verification does not match
    appleLink = [&] { return usbSide.connectPair(); };
    calls.clear();
    IvraManager::runTick();
    EXPECT_EQ(count("destroyInstance(true)"), 1);
    EXPECT_EQ(count("deleteInstance"), 1);
    ASSERT_NE(IvraManager::currentInstance(), nullptr);
    // The new session is told apart by its key (the old one's memory may be reused for it).
    EXPECT_TRUE(lastInstance->keyed) << "the new device ran its own handshake";
    EXPECT_NE(lastInstance->key, running);
    EXPECT_EQ(IvraManager::currentSocket(), IvraManager::wiredSocket());
    EXPECT_EQ(IvraManager::wirelessSocket(), -1);
    EXPECT_FALSE(isOpen(wifiSocket));
}

TEST_F(TickTest, CloseCurrentSocketTable) {
    struct Case {
        const char* name;
        bool wired, wireless, android;
        int currentIs;  // 0 wired, 1 wireless, 2 none, 3 a stray descriptor
        bool expectedResult;
        int currentAfter;  // 0 wired, 1 wireless, -1 none
        const char* report;
    } cases[] = {
        {"wired only", true, false, false, 0, true, -1, nullptr},
        {"wireless only", false, true, false, 1, true, -1, nullptr},
        {"both, on wired", true, true, false, 0, false, 1, "ReportSwitchingConnection(true)"},
        {"both, on wireless", true, true, false, 1, false, 0, nullptr},
        {"none", false, false, false, 2, true, -1, nullptr},
        {"android only", false, false, true, 2, true, -1, nullptr},
        {"android with wireless", false, true, true, 2, false, 1, "ReportSwitchingConnection(true)"},
    };
    for (const Case& c : cases) {
        restart();
        calls.clear();
        int pairs[2][2];
        socketpair(AF_UNIX, SOCK_STREAM, 0, pairs[0]);
        socketpair(AF_UNIX, SOCK_STREAM, 0, pairs[1]);
        const int wired = c.wired ? pairs[0][0] : -1;
        const int wireless = c.wireless ? pairs[1][0] : -1;
        IvraManager::setWiredSocket(wired);
        IvraManager::setWirelessSocket(wireless);
        if (c.currentIs == 0) IvraManager::setCurrentSocket(wired);
        if (c.currentIs == 1) IvraManager::setCurrentSocket(wireless);
        if (c.android) IvraManager::setAndroidAccessorySession(true);
        const bool stdinOpen = isOpen(0);
        EXPECT_EQ(IvraManager::closeCurrentSocket(), c.expectedResult) << c.name;
        const int expectedCurrent = c.currentAfter == 0 ? wired : c.currentAfter == 1 ? wireless : -1;
        EXPECT_EQ(IvraManager::currentSocket(), expectedCurrent) << c.name;
        EXPECT_FALSE(IvraManager::isAndroidAccessorySession()) << c.name;
        EXPECT_EQ(isOpen(0), stdinOpen) << c.name << ": descriptor 0 is never touched";
        if (c.report) {
            EXPECT_EQ(count(c.report), 1) << c.name;
        }
        if (!c.expectedResult) {
            EXPECT_EQ(count("updateConnectedControls()"), 1) << c.name;
        }
        IvraManager::forceCloseSockets();
        for (auto& p : pairs) {
            close(p[1]);
            if (isOpen(p[0]) && p[0] != wired && p[0] != wireless) close(p[0]);
        }
        if (IvraManager::currentInstance()) IvraManager::instanceDisconnected(nullptr, true);
    }
}

TEST_F(TickTest, InstanceLookupFallsBackToTheDirectSession) {
    ASSERT_TRUE(IvraManager::startSession(-1, nullptr));
    IvraManager::listenLoopStart();
    EXPECT_EQ(IvraManager::getInstanceForConnectionID(L""), lastInstance);
    FakeInstance rdpInstance(calls, -1, nullptr);
    rdp.rdpInstance = &rdpInstance;
    EXPECT_EQ(IvraManager::getInstanceForConnectionID(L"RDPHost_01_5"), &rdpInstance);
    rdpInstance.beingDestroyed = true;
    EXPECT_EQ(IvraManager::getInstanceForConnectionID(L"RDPHost_01_5"), nullptr);
    rdp.rdpInstance = nullptr;
    lastInstance->beingDestroyed = true;
    EXPECT_EQ(IvraManager::getInstanceForConnectionID(L""), nullptr);
    lastInstance->beingDestroyed = false;
}

TEST_F(TickTest, DriverCaptureOption) {
    FakeInstance s(calls, -1, nullptr);
    EXPECT_TRUE(IvraManager::getDriverCaptureOption(nullptr)) << "until 30 fps is picked";
    EXPECT_TRUE(IvraManager::getDriverCaptureOption(&s));
    controller.mark30Fps = true;
    EXPECT_FALSE(IvraManager::getDriverCaptureOption(nullptr));
    EXPECT_FALSE(IvraManager::getDriverCaptureOption(&s)) << "a direct session not marked Android";
    s.android = true;
    EXPECT_TRUE(IvraManager::getDriverCaptureOption(&s));
    s.peer60 = true;
    EXPECT_FALSE(IvraManager::getDriverCaptureOption(&s));
    s.android = false;
    s.rdpConnected = true;
    EXPECT_FALSE(IvraManager::getDriverCaptureOption(&s));
    s.peer60 = false;
    EXPECT_TRUE(IvraManager::getDriverCaptureOption(&s));
}

TEST_F(TickTest, StylusCheckNoticesOneRunningApplicationPerLook) {
    controller.stylusFeature = true;
    controller.stylusApps = {L"paint", L"sketch", L"notes"};
    services.doesProcessExist = [](const std::vector<std::wstring>& names) {
        for (size_t i = 0; i < names.size(); ++i)
            if (names[i] != L"paint") return int(i);
        return -1;
    };
    IvraManager::setWirelessSocket(socket(AF_INET, SOCK_STREAM, 0));
    IvraManager::runTick();
    EXPECT_EQ(count("stylusHelp(sketch)"), 1);
    clock.advance(2000);
    IvraManager::runTick();
    EXPECT_EQ(count("stylusHelp(notes)"), 0) << "15,000 ms between looks";
    clock.advance(13001);
    IvraManager::runTick();
    EXPECT_EQ(count("stylusHelp(notes)"), 1);
    EXPECT_EQ(controller.stylusApps, (std::vector<std::wstring>{L"paint"}));
}

TEST_F(TickTest, ShutDownOrder) {
    controller.restartRequested = true;
    IvraManager::listenLoopStart();
    ASSERT_TRUE(IvraManager::startSession(-1, nullptr));
    IvraManager::runTick();
    controller.shuttingDown = true;
    calls.clear();
    IvraManager::listenLoopShutdown();
    EXPECT_EQ(calls.lines(), (std::vector<std::string>{"destroyInstance(true)", "deleteInstance", "closeDriverInterface",
                                                      "plugDisplay(false)", "disconnectHostConnections",
                                                      "disconnectClientConnection", "stopLog", "relaunch(/DELAYRESTART)",
                                                      "unloadDnssd", "quit"}));
}

// The link's disconnect thread is destroying the session when the program stops: the listener's shut-down
// waits for that destruction before anything it uses goes (the services, the driver, the log).
TEST_F(TickTest, ShutDownWaitsForASessionThatTheDisconnectThreadDestroys) {
    IvraManager::listenLoopStart();
    ASSERT_TRUE(IvraManager::startSession(-1, nullptr));
    IvraManager::runTick();
    controller.shuttingDown = true;
    FakeInstance* instance = lastInstance;
    auto waitUntil = [](const std::function<bool()>& done, int ms) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!done() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return done();
    };
    std::atomic<bool> inside{false};
    instance->whileDestroying = [&] {
        inside = true;
        // Held until the shut-down has gone as far as it goes without this destruction, or a while passed.
        waitUntil([&] { return calls.count("quit") > 0; }, 300);
    };
    calls.clear();
    std::thread disconnect([instance] { IvraManager::instanceDisconnected(instance, true); });
    ASSERT_TRUE(waitUntil([&] { return inside.load(); }, 10000));
    std::thread engine([] { IvraManager::listenLoopShutdown(); });
    disconnect.join();
    engine.join();
    const std::vector<std::string> lines = calls.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "destroyInstance(true)");
    const auto deleted = std::find(lines.begin(), lines.end(), "deleteInstance");
    const auto unplugged = std::find(lines.begin(), lines.end(), "plugDisplay(false)");
    ASSERT_NE(deleted, lines.end());
    ASSERT_NE(unplugged, lines.end());
    EXPECT_LT(deleted - lines.begin(), unplugged - lines.begin()) << "the shut-down went on while the session was destroyed";
    EXPECT_EQ(count("destroyInstance(true)"), 1);
    EXPECT_EQ(count("quit"), 1);
}

// A destruction on another thread that never ends does not hold the shut-down for ever: it waits its bound,
// says what it gave up waiting for, and goes on to its end.
TEST_F(TickTest, ShutDownGivesUpOnADestructionThatNeverEndsAndSaysSo) {
    LogFile log;
    IvraManager::listenLoopStart();
    ASSERT_TRUE(IvraManager::startSession(-1, nullptr));
    controller.shuttingDown = true;
    FakeInstance* instance = lastInstance;
    std::mutex holdMutex;
    std::condition_variable holdWake;
    bool released = false;
    std::atomic<bool> inside{false}, stopped{false};
    instance->whileDestroying = [&] {
        inside = true;
        std::unique_lock<std::mutex> lock(holdMutex);
        holdWake.wait(lock, [&] { return released; });
    };
    auto release = [&] {
        {
            std::lock_guard<std::mutex> lock(holdMutex);
            released = true;
        }
        holdWake.notify_all();
    };
    auto waitUntil = [](const std::function<bool()>& done, std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!done() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return done();
    };
    std::thread disconnect([instance] { IvraManager::instanceDisconnected(instance, true); });
    ASSERT_TRUE(waitUntil([&] { return inside.load(); }, std::chrono::seconds(10)));
    const auto began = std::chrono::steady_clock::now();
    std::thread engine([&] {
        IvraManager::listenLoopShutdown();
        stopped = true;
    });
    // The bound, with room to spare for a slow machine; the destruction is let go either way.
    const bool inTime =
        waitUntil([&] { return stopped.load(); }, std::chrono::milliseconds(IvraManager::kDestroyWaitMs + 20000));
    const auto waited = std::chrono::steady_clock::now() - began;
    const std::vector<std::string> beforeRelease = calls.lines();
    release();
    engine.join();
    disconnect.join();
    ASSERT_TRUE(inTime) << "the shut-down waited for a destruction that did not end";
    EXPECT_GE(waited, std::chrono::milliseconds(IvraManager::kDestroyWaitMs)) << "it waited its bound first";
    EXPECT_EQ(std::count(beforeRelease.begin(), beforeRelease.end(), "quit"), 1);
    EXPECT_EQ(std::count(beforeRelease.begin(), beforeRelease.end(), "deleteInstance"), 0);
    EXPECT_TRUE(log.contains("IvraManager::listenLoop gave up waiting for the session being destroyed after 5000 ms"));
    EXPECT_EQ(count("deleteInstance"), 1) << "the destruction still ends once it can";
}

// A disconnect thread that deleted its own session is handed over: the next one handed over joins it, and
// the shut-down joins the last, so that none is still running when the program ends.
TEST_F(TickTest, ThreadsHandedOverAreJoinedByTheNextOneAndAtShutDown) {
    IvraManager::listenLoopStart();
    controller.shuttingDown = true;
    std::atomic<int> ended{0};
    std::atomic<bool> mayEnd[2] = {true, false};
    auto ending = [&](int i) {
        return std::thread([&, i] {
            while (!mayEnd[i].load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            ++ended;
        });
    };
    IvraManager::adoptEndingThread(ending(0));
    IvraManager::adoptEndingThread(ending(1));
    EXPECT_EQ(ended.load(), 1) << "the first was joined when the second came";
    mayEnd[1] = true;
    IvraManager::listenLoopShutdown();
    EXPECT_EQ(ended.load(), 2) << "the shut-down joined the last";
}

TEST_F(TickTest, StartThenStopOnTheEngineThread) {
    unsetenv("IVRA_DISABE_RDP_LISTEN_THREAD");  // with the listen thread
    rdp.ready = true;
    controller.shuttingDown = false;
    std::thread engine([] { IvraManager::listenLoop(); });
    controller.shuttingDown = true;
    engine.join();
    EXPECT_EQ(count("quit"), 1);
    EXPECT_EQ(count("plugDisplay(false)"), 1);
}

TEST_F(TickTest, ShutdownMutexWaitsForAnotherHolder) {
    LogFile log;
    std::atomic<bool> held{false}, release{false};
    std::thread holder([&] {
        auto m = Platform::sync::Mutex::CreateNamed("Global\\IVRA_SHUTDOWN_MUTEX", true);
        held = true;
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        m->Release();
    });
    while (!held) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    IvraManager::startShutdown();
    EXPECT_TRUE(log.contains("IvraManager::startShutdown - Failed to acquire shutdown mutex, WaitForSingleObject returned 258"));
    // A mutex that the wait did not get is not kept, so the end of the shut-down releases nothing.
    IvraManager::endShutdown();
    EXPECT_FALSE(log.contains("IvraManager::endShutdown - Releasing shutdown mutex"));
    release = true;
    holder.join();
    IvraManager::startShutdown();
    EXPECT_TRUE(log.contains("IvraManager::startShutdown - Shutdown mutex acquired"));
    IvraManager::endShutdown();
    EXPECT_TRUE(log.contains("IvraManager::endShutdown - Shutdown mutex released"));
}

// A listener without a collaborator it cannot do without is refused at construction, and the log names it;
// so is a second listener while one lives.
TEST_F(ListenerFixture, MissingCollaboratorOrASecondListenerIsRefusedByName) {
    struct Case {
        const char* name;
        std::function<void(IvraManagerServices&)> remove;
    };
    const Case cases[] = {
        {"controller", [](IvraManagerServices& s) { s.controller = nullptr; }},
        {"uiSignals", [](IvraManagerServices& s) { s.uiSignals = nullptr; }},
        {"createUSB", [](IvraManagerServices& s) { s.createUSB = nullptr; }},
        {"createInstance", [](IvraManagerServices& s) { s.createInstance = nullptr; }},
        {"createAndroidInstance", [](IvraManagerServices& s) { s.createAndroidInstance = nullptr; }},
    };
    listener.reset();
    for (const Case& c : cases) {
        LogFile log;
        IvraManagerServices missing = services;
        c.remove(missing);
        EXPECT_THROW(IvraManager::Listener refused(missing), std::invalid_argument) << c.name;
        EXPECT_TRUE(log.contains(std::string("The device listener cannot start without its ") + c.name + "."))
            << c.name;
        EXPECT_EQ(IvraManager::services().controller, nullptr) << "no listener lives: " << c.name;
    }
    listener.emplace(services);
    LogFile log;
    EXPECT_THROW(IvraManager::Listener second(services), std::logic_error);
    EXPECT_TRUE(log.contains("A device listener exists already; a second one is refused."));
    EXPECT_EQ(IvraManager::services().controller, &controller) << "the first listener stays in force";
}

// A listener starts from the initial state whatever the one before left behind.
TEST_F(ListenerFixture, EachListenerStartsAfresh) {
    IvraManager::setWiredSocket(41);
    IvraManager::setConnectNow(true);
    IvraManager::setAndroidAccessorySession(true);
    restart();
    EXPECT_EQ(IvraManager::wiredSocket(), -1);
    EXPECT_FALSE(IvraManager::connectNow());
    EXPECT_FALSE(IvraManager::isAndroidAccessorySession());
}

// A disconnect that names a session ends only that session: word of one that ended long ago leaves the
// session that runs now alone; a disconnect without a name ends whatever runs.
TEST_F(TickTest, ALateDisconnectOfAnEndedSessionLeavesTheCurrentOneAlone) {
    ASSERT_TRUE(IvraManager::startSession(-1, nullptr));
    IvraSessionInstance* running = IvraManager::currentInstance();
    FakeInstance ended(calls, -1, nullptr);
    IvraManager::instanceDisconnected(&ended, true);
    EXPECT_EQ(IvraManager::currentInstance(), running);
    EXPECT_EQ(count("destroyInstance(true)"), 0);
    EXPECT_FALSE(IvraManager::isDestroyingInstance());
    IvraManager::instanceDisconnected(running, true);
    EXPECT_EQ(IvraManager::currentInstance(), nullptr);
    EXPECT_EQ(count("destroyInstance(true)"), 1);
    ASSERT_TRUE(IvraManager::startSession(-1, nullptr));
    IvraManager::instanceDisconnected(nullptr, true);
    EXPECT_EQ(IvraManager::currentInstance(), nullptr);
    EXPECT_EQ(count("destroyInstance(true)"), 2);
}
