// The publishing loop on a fake clock: the one mapping attempt after 60 s of uptime and its 10 s wait, the
// 10 s publish rhythm with unchanged data skipped, the policy switch, the publish results (credentials
// reset, backed-off sign-in), lease renewal, and the loop ending at sign-out with our mappings removed.
#include "Subsystems/sessions/direct/tests/direct_test_support.h"
#include "Subsystems/sessions/rdp_publish/IvraRDPPublisher.h"
#include "Subsystems/sessions/tests/publish_test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace Ivra::Sessions;
using IvraPublishTest::FakeNatPmpRouter;
using IvraPublishTest::FakeUpnpRouter;

namespace {

class RecordingHost : public Ivra_IRDPPublishHost {
public:
    std::atomic<bool> signedIn{true}, sessionActive{false}, multiHost{false}, rdpDisabled{false}, publishEnabled{true};
    std::atomic<int> hostConnections{0};
    std::atomic<uint64_t> deviceId{77};
    std::atomic<IvraWebResult> result{IWR_OK};
    std::atomic<int> publishes{0}, pkiPublishes{0}, resets{0}, signIns{0}, cleanups{0};
    std::mutex lock;
    IvraRDPPublishRecord last;

    bool isSignedIn() override { return signedIn; }
    bool isAnySessionActive() override { return sessionActive; }
    bool multipleHostConnectionsAllowed() override { return multiHost; }
    int getNumberOfHostConnections() override { return hostConnections; }
    bool isRDPDisabledByPolicy() override { return rdpDisabled; }
    bool publishCallsEnabled() override { return publishEnabled; }
    void cleanupFinishedExtraDelegates() override { ++cleanups; }
    void fillPublishRecord(IvraRDPPublishRecord& r) override {
        r.publicKey = "-----BEGIN PUBLIC KEY-----";
        r.kms = true;
    }
    uint64_t getThisDeviceID() override { return deviceId; }
    void fetchDeviceID() override {}
    void publishPKIKeys() override { ++pkiPublishes; }
    IvraWebResult publishCurrentDevice(const IvraRDPPublishRecord& r) override {
        std::lock_guard<std::mutex> l(lock);
        last = r;
        ++publishes;
        return result;
    }
    void resetCredentials() override { ++resets; }
    void signInWithStoredCredentials() override { ++signIns; }
    std::atomic<bool> mappingAllowed{true};
    bool routerMappingAllowed() override { return mappingAllowed; }
};

struct LoopFixture : ::testing::Test {
    FakeUpnpRouter upnp;
    FakeNatPmpRouter natpmp;
    std::atomic<uint64_t> now{30000};
    std::string routeAddress = "192.168.1.10";
    IvraDirectTest::LogFile log;
    RecordingHost host;
    IvraRDPPortMapping mapping{&upnp, &natpmp, [this] { return now.load(); }};
    std::unique_ptr<IvraRDPPublisher> publisher;

    void SetUp() override {
        IvraRDPPublishEnvironment env;
        env.nowMs = [this] { return now.load(); };
        env.defaultRouteAddress = [this](std::string& a, int& f) {
            a = routeAddress;
            f = 2;
            return true;
        };
        env.localAddresses = [](std::set<std::string>& all, std::set<std::string>& tb) {
            all = {"192.168.1.10", "169.254.3.4", "10.9.9.9"};
            tb = {"10.9.9.9"};
        };
        publisher = std::make_unique<IvraRDPPublisher>(host, mapping, env);
    }
};

TEST_F(LoopFixture, MapsOnceAfterAMinuteThenPublishesEveryTenSeconds) {
    publisher->RunPass();  // 30 s of uptime: no mapping yet, not ready to publish
    EXPECT_FALSE(publisher->mappingAttempted());
    EXPECT_EQ(host.publishes, 0);
    now = 60001;
    publisher->RunPass();
    EXPECT_TRUE(publisher->mappingAttempted());
    EXPECT_TRUE(publisher->readyToSend());
    EXPECT_EQ(upnp.adds, 1);
    EXPECT_EQ(host.publishes, 1);  // the mapping thread published the mapped ports
    EXPECT_TRUE(log.contains("UPnP negotiation completed in"));
    {
        std::lock_guard<std::mutex> l(host.lock);
        EXPECT_EQ(host.last.internalPort, 38383);
        EXPECT_EQ(host.last.publicPort, 38383);
        EXPECT_EQ(host.last.addresses, (std::set<std::string>{"192.168.1.10"}));  // no link-local, no Thunderbolt
        EXPECT_EQ(host.last.thunderboltAddresses, (std::set<std::string>{"10.9.9.9"}));
        EXPECT_TRUE(host.last.kms);
    }
    EXPECT_EQ(host.pkiPublishes, 1);

    // Passes 5 s apart: the loop publishes when more than 10 s have passed.
    now += 5000;
    publisher->RunPass();
    EXPECT_EQ(host.publishes, 1);
    now += 5001;
    publisher->RunPass();
    EXPECT_EQ(host.publishes, 2);
    // Identical data 8 s after the last publish is skipped; 11 s after, it is sent.
    now += 8000;
    publisher->setPortDataforRDP();
    EXPECT_EQ(host.publishes, 2);
    now += 3000;
    publisher->setPortDataforRDP();
    EXPECT_EQ(host.publishes, 3);
    // Changed data is not held back by the skip (only by the loop's rhythm).
    routeAddress = "192.168.1.11";
    publisher->setPortDataforRDP();
    EXPECT_EQ(host.publishes, 4);
    EXPECT_EQ(upnp.adds, 1);  // mapped once per process
}

TEST_F(LoopFixture, ASlowRouterTimesOutAndTheDefaultPortsArePublished) {
    std::mutex gate;
    gate.lock();
    struct SlowRouter : FakeUpnpRouter {
        std::mutex* gate;
        bool Discover(int d, unsigned char t, int& e) override {
            std::lock_guard<std::mutex> l(*gate);
            return FakeUpnpRouter::Discover(d, t, e);
        }
    } slow;
    slow.gate = &gate;
    IvraRDPPortMapping slowMapping(&slow, nullptr, [this] { return now.load(); });
    IvraRDPPublishEnvironment env;
    env.nowMs = [this] { return now.load(); };
    IvraRDPPublisher p(host, slowMapping, env);
    p.setMappingWaitMs(100);
    now = 70000;
    p.RunPass();
    EXPECT_TRUE(log.contains("UPnP thread timed out, using default ports (38383, 38383)"));
    EXPECT_EQ(host.publishes, 1);
    EXPECT_TRUE(p.mappingThreadRunning());
    gate.unlock();  // the router answers late; the owner's Stop waits for the thread
    p.Stop();
    EXPECT_FALSE(p.mappingThreadRunning());
    EXPECT_TRUE(slowMapping.ownMappings().empty());  // removed at Stop
}

TEST_F(LoopFixture, PolicyAndSessionsHoldPublishingBack) {
    now = 61000;
    publisher->RunPass();
    ASSERT_EQ(host.publishes, 1);
    host.rdpDisabled = true;
    now += 20000;
    publisher->RunPass();
    EXPECT_EQ(host.publishes, 1);
    EXPECT_FALSE(publisher->readyToSend());
    EXPECT_EQ(publisher->lastPublishTime(), 0u);
    host.rdpDisabled = false;
    publisher->RunPass();  // the first publish after the policy is lifted is not skipped
    EXPECT_EQ(host.publishes, 2);

    // A session running: no work, unless several host sessions are allowed and one runs.
    host.sessionActive = true;
    now += 20000;
    publisher->RunPass();
    EXPECT_EQ(host.publishes, 2);
    host.multiHost = true;
    host.hostConnections = 1;
    publisher->RunPass();
    EXPECT_EQ(host.publishes, 3);
    EXPECT_GE(host.cleanups, 1);

    host.publishEnabled = false;
    now += 20000;
    publisher->RunPass();
    EXPECT_EQ(host.publishes, 3);
    EXPECT_TRUE(log.contains("Device publish calls currently disabled."));
}

TEST_F(LoopFixture, WithoutConsentTheRouterIsLeftAlone) {
    host.mappingAllowed = false;
    now = 61000;
    publisher->RunPass();
    EXPECT_EQ(upnp.discovers, 0);
    EXPECT_TRUE(natpmp.calls.empty());
    now += 11000;
    publisher->RunPass();
    EXPECT_EQ(host.publishes, 1);  // the local ports are still published
}

TEST_F(LoopFixture, PublishResults) {
    now = 61000;
    host.result = IWR_NOT_SIGNED_IN;
    publisher->RunPass();
    EXPECT_TRUE(log.contains("Failed publishing because we are not logged in!"));
    EXPECT_TRUE(log.contains("Failed publishing our device info to Ivra server! (5)"));

    host.result = IWR_LOCKED_LOGIN;
    now += 11000;
    publisher->setPortDataforRDP();
    EXPECT_EQ(host.resets, 1);
    EXPECT_TRUE(log.contains("Authorization error publishing our device info to Ivra server!"));

    // Other errors sign in again, but backed off: 10 s, then 20 s, ...
    host.result = IWR_OTHER_ERROR;
    int expected = 0;
    for (int pass = 0; pass < 12; ++pass) {  // 60 s of passes
        now += 5000;
        publisher->RunPass();
        publisher->setPortDataforRDP();
    }
    expected = host.signIns;
    EXPECT_GE(expected, 2);
    EXPECT_LE(expected, 4);  // not one per pass
    host.result = IWR_OK;
    now += 11000;
    publisher->setPortDataforRDP();
    EXPECT_EQ(host.signIns, expected);
}

TEST_F(LoopFixture, RenewsTheLeaseAndEndsAtSignOutRemovingTheMapping) {
    publisher->setPassMs(5);
    now = 61000;
    publisher->startPortRefreshThread();
    publisher->startPortRefreshThread();  // once
    ASSERT_TRUE(IvraPublishTest::waitFor([&] { return host.publishes >= 1; }, 10000));
    ASSERT_EQ(mapping.ownMappings().size(), 1u);
    const int adds = upnp.adds;
    now += IvraRDPPortMapping::kLeaseSeconds * 1000 / 2;
    ASSERT_TRUE(IvraPublishTest::waitFor([&] { return upnp.adds > adds; }, 10000));
    host.signedIn = false;
    ASSERT_TRUE(IvraPublishTest::waitFor([&] { return !publisher->loopRunning(); }, 10000));
    EXPECT_TRUE(upnp.table.empty());
    EXPECT_TRUE(log.contains("portForRDPLoop:  Done, exiting thread."));
    // Signed in again: the loop runs again and maps again.
    host.signedIn = true;
    now += 61000;
    publisher->startPortRefreshThread();
    ASSERT_TRUE(IvraPublishTest::waitFor([&] { return upnp.Size() == 1; }, 10000));
    publisher->Stop();
    EXPECT_TRUE(upnp.table.empty());
}

}  // namespace
