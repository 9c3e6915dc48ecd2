// Feature and settings lists, the latency rule of the lag check and the process-wide frame statistics,
// on a connection without a socket (a fixed clock is injected through the connection hooks).
#include "Subsystems/protocol/Ivra_RDPFrameStats.h"
#include "FrameStats.pb.h"
#include "Subsystems/protocol/tests/frame_stats_test_access.h"
#include "Subsystems/protocol/tests/rds_test_ports.h"
#include "Subsystems/protocol/Ivra_RDSBytes.h"
#include "Subsystems/protocol/Ivra_RDSFeatures.h"
#include "Subsystems/protocol/tests/connection_support.h"
#include "Subsystems/protocol/tests/test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <stdlib.h>

using namespace Ivra::Protocol::RDS;
using rds_test::RecordingDelegate;
using rds_test::TestConnection;

namespace {

using Pairs = std::vector<std::pair<uint32_t, uint32_t>>;

Pairs Entries(const std::vector<uint8_t>& list) {
    std::vector<IvraRDSFeatureEntry> entries;
    ParseFeatureList(entries, list.data(), list.size());
    Pairs out;
    for (const auto& e : entries) out.emplace_back(e.id, e.value);
    return out;
}

// A list body: head (version 1, offset, count) and 16-byte entries.
std::vector<uint8_t> ListBody(const Pairs& entries, uint32_t count, uint32_t offset = 12, uint32_t step = 16) {
    std::vector<uint8_t> b(12 + 16 * entries.size());
    PutBE32(b.data(), 1);
    PutBE32(b.data() + 4, offset);
    PutBE32(b.data() + 8, count);
    for (size_t k = 0; k < entries.size(); ++k) {
        PutBE32(&b[12 + 16 * k], 1);
        PutBE32(&b[16 + 16 * k], step);
        PutBE32(&b[20 + 16 * k], entries[k].first);
        PutBE32(&b[24 + 16 * k], entries[k].second);
    }
    return b;
}

const Pairs kTail = {{2, 1},  {13, 0}, {17, 4}, {21, 1}, {22, 1}, {7, 1},  {4, 1},  {28, 1}, {25, 1},
                     {26, 1}, {29, 0}, {30, 0}, {31, 0}, {33, 1}, {34, 1}, {35, 0}, {36, 1}, {37, 0}};

Pairs Concat(Pairs a, const Pairs& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class NegotiationTest : public ::testing::Test {
protected:
    void SetUp() override {
        unsetenv("IVRA_NO_CURSOR_PACKETS");
        m_host.SetDelegate(nullptr, &m_delegate);
        m_viewer.SetDelegate(nullptr, &m_delegate);
    }
    void TearDown() override {
        unsetenv("IVRA_NO_CURSOR_PACKETS");
    }
    Pairs HostList() {
        std::vector<uint8_t> v;
        return Entries(m_host.buildFeatureList(v));
    }
    Pairs ViewerList() {
        std::vector<uint8_t> v;
        return Entries(m_viewer.buildFeatureList(v));
    }
    RecordingDelegate m_delegate;
    rds_test::FakePorts m_ports;
    TestConnection m_host{true, L"Host", m_ports.Ports()};
    TestConnection m_viewer{false, L"Client", m_ports.Ports()};
};

}  // namespace

TEST_F(NegotiationTest, FeatureListsAreExact) {
    const Pairs host = Concat({{8, 1}, {10, 0}, {23, 1}, {0, 1}, {24, 1}, {27, 1}}, kTail);
    const Pairs viewer = Concat({{8, 1}, {10, 0}, {23, 1}, {3, 1}, {0, 1}, {5, 1}, {24, 0}}, kTail);
    EXPECT_EQ(HostList(), host);
    EXPECT_EQ(ViewerList(), viewer);
    std::vector<uint8_t> v;
    m_host.buildFeatureList(v);
    EXPECT_EQ(rds_test::ToHex(v.data(), 12), "000000010000000c00000018") << "version 1, offset 12, 24 entries";
    EXPECT_EQ(rds_test::ToHex(v.data() + 12, 16), "00000001000000100000000800000001");
}

TEST_F(NegotiationTest, FeatureValuesFollowTheirSources) {
    m_ports.platform.userSystem = true;
    m_ports.display.monitorCount = 1;
    m_ports.platform.SetVirtualDisplayMirroringEnabled(false);
    m_delegate.featureFlags = {{"pc-enable-clipboard-sync", true}, {"pc-enable-kms", false},
                               {"pc-keyboard-key-up-support", true}, {"pc-raw-multitouch-enabled", false}};
    m_host.m_PeerClientType = 3;
    const Pairs list = HostList();
    const auto value = [&](uint32_t id) -> int64_t {
        for (const auto& p : list)
            if (p.first == id) return p.second;
        return -1;
    };
    EXPECT_EQ(list.size(), 25u) << "feature 32 as SYSTEM";
    EXPECT_EQ(value(32), 1);
    EXPECT_EQ(value(10), 1) << "peer client type 3";
    EXPECT_EQ(value(24), 0) << "mirroring switched off";
    EXPECT_EQ(value(37), 1) << "one active monitor";
    EXPECT_EQ(value(35), 1);
    EXPECT_EQ(value(34), 0);
    EXPECT_EQ(value(31), 1);
    EXPECT_EQ(value(25), 0);
    EXPECT_EQ(ViewerList().size(), 26u);

    for (const auto& [env, expected] : std::vector<std::pair<const char*, uint32_t>>{{"1", 0}, {"0", 1}, {"abc", 1}}) {
        SCOPED_TRACE(env);
        setenv("IVRA_NO_CURSOR_PACKETS", env, 1);
        std::vector<uint8_t> v;
        EXPECT_EQ(Entries(m_host.buildFeatureList(v))[2], std::make_pair(23u, expected));
    }
}

TEST_F(NegotiationTest, ReceivedFeaturesSetTheFlagsTheyShould) {
    m_host.m_PeerSupportsFitScreen = true;  // cleared by every received list
    m_host.ProcessFeatures(ListBody({{20, 0}, {2, 2}, {27, 5}, {31, 0}, {17, 6}, {17, 3}, {99, 1}}, 7).data(), 124);
    EXPECT_TRUE(m_host.m_PeerRequiresInstantaneousCapsLock) << "any value of 20";
    EXPECT_FALSE(m_host.m_PeerSupportsHEVC) << "2 only for the value 1";
    EXPECT_TRUE(m_host.m_PeerSupportsMirroredScreenSwitching) << "27 for any value but 0";
    EXPECT_FALSE(m_host.m_PeerSupportsKeyUpEvents);
    EXPECT_EQ(m_host.m_PeerClientType, 3) << "the later entry wins";
    EXPECT_FALSE(m_host.m_PeerSupportsFitScreen);

    m_host.ProcessFeatures(ListBody({{2, 1}, {37, 1}}, 2).data(), 44);
    EXPECT_TRUE(m_host.m_PeerSupportsHEVC);
    EXPECT_TRUE(m_host.m_PeerSupportsFitScreen);
    EXPECT_FALSE(m_host.m_PeerSupportsMirroredScreenSwitching) << "27 is cleared by each list";
}

TEST(FeatureList, ParserBounds) {
    Pairs thousand;
    for (uint32_t i = 1; i <= 1000; ++i) thousand.emplace_back(17, i);
    struct Case {
        const char* name;
        std::vector<uint8_t> body;
        size_t expected;
    } cases[] = {
        {"count 1000: every entry", ListBody(thousand, 1000), 1000},
        {"count 1001: none", ListBody(Pairs(1001, {17, 1}), 1001), 0},
        {"count past the body: cut at its end", ListBody({{17, 5}, {17, 6}}, 3), 2},
        {"first entry past the body", ListBody({{17, 5}}, 1, 4000), 0},
        {"a step that leaves the body", ListBody({{17, 5}, {17, 6}}, 2, 12, 0xFFFFFFF0u), 1},
        {"shorter than the head", std::vector<uint8_t>(11, 0), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<IvraRDSFeatureEntry> out;
        ParseFeatureList(out, c.body.data(), c.body.size());
        EXPECT_EQ(out.size(), c.expected);
    }
    std::vector<IvraRDSFeatureEntry> out;
    const auto body = ListBody(thousand, 1000);
    ParseFeatureList(out, body.data(), body.size());
    EXPECT_EQ(out.back().value, 1000u);
}

TEST(FeatureList, Names) {
    EXPECT_EQ(GetFeatureName({1, 16, 28, 1}), L"UNRECOGNIZED FEATURE (28) Value: 1");
    EXPECT_EQ(GetFeatureName({1, 16, 2, 1}), L"IvraFeatureHEVCSupport (2) Value: 1");
    EXPECT_EQ(GetFeatureName({1, 16, 22, 0}), L"IvraFeaturesSupportsClientSettingsScreen (22) Value: 0");
    EXPECT_EQ(GetFeatureName({1, 16, 0xFFFFFFFFu, 4000000000u}), L"UNRECOGNIZED FEATURE (-1) Value: 4000000000");
}

TEST_F(NegotiationTest, SettingsLists) {
    m_viewer.m_RequestedDisplayId = 1001;
    m_viewer.m_FitScreenSetting = 1;
    m_viewer.m_MirrorMode = true;
    std::vector<uint8_t> v;
    EXPECT_EQ(rds_test::ToHex(m_viewer.BuildSettingsList(v)),
              "00000002" "00000002" "00060000000003e9" "0003000000000001")
        << "without the host's feature 37: ids 6 and 3";
    m_viewer.m_PeerSupportsFitScreen = true;
    EXPECT_EQ(rds_test::ToHex(m_viewer.BuildSettingsList(v)),
              "00000002" "00000003" "00060000000003e9" "0001000000000001" "0003000000000001");
    m_host.m_StreamDisplayId = 2;
    EXPECT_EQ(rds_test::ToHex(m_host.BuildSettingsList(v)), "00000002" "00000002" "0001000000000001" "0003000000000000");
    m_host.m_StreamDisplayId = 1001;
    EXPECT_EQ(rds_test::ToHex(m_host.BuildSettingsList(v)), "00000002" "00000002" "0001000000000000" "0003000000000000");
}

// The latency rule ------------------------------------------------------------------------------------

namespace {
class LatencyTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_ports.display.monotonicClock = [this] { return m_now.load(); };
        m_ports.display.wallClock = [this] { return m_wall.load(); };
        m_host.SetDelegate(nullptr, &m_delegate);
        m_viewer.SetDelegate(nullptr, &m_delegate);
        RDPFrameStatsTestAccess::Reset();
    }
    void TearDown() override {
        RDPFrameStatsTestAccess::Reset();
    }
    void Samples(TestConnection& c, int n, uint32_t ms) {
        for (int i = 0; i < n; ++i) c.recordLatency(ms);
    }
    int Down() { return m_delegate.Count("StepDownBitRate"); }
    int Up() { return m_delegate.Count("StepUpBitRate"); }

    std::atomic<int64_t> m_now{1000000};
    std::atomic<int64_t> m_wall{1700000000000};
    RecordingDelegate m_delegate;
    rds_test::FakePorts m_ports;
    TestConnection m_host{true, L"Host", m_ports.Ports()};
    TestConnection m_viewer{false, L"Client", m_ports.Ports()};
    // A record of the tests' own, on the tests' wall clock.
    Ivra_RDPFrameStats m_stats;
};
}  // namespace

TEST_F(LatencyTest, TooSlowStepsDownAfterTenSeconds) {
    Samples(m_host, 9, 500);
    Samples(m_host, 1, 500);  // the tenth starts the timer
    m_now += 10000;
    Samples(m_host, 1, 500);
    EXPECT_EQ(Down(), 0) << "not more than 10,000 ms yet";
    m_now += 1;
    Samples(m_host, 1, 500);
    EXPECT_EQ(Down(), 1);
    // The window was emptied: the next decision needs ten new samples and a new timer.
    m_now += 20000;
    Samples(m_host, 10, 500);
    EXPECT_EQ(Down(), 1);
    m_now += 10001;
    Samples(m_host, 1, 500);
    EXPECT_EQ(Down(), 2);
    EXPECT_EQ(Up(), 0);
}

TEST_F(LatencyTest, ThresholdsAndEnds) {
    // Exactly 80 ms on a direct connection is neither slow nor fast and resets the timer.
    Samples(m_host, 10, 81);
    m_now += 6000;
    Samples(m_host, 1, 80);
    m_now += 5000;
    Samples(m_host, 10, 81);
    EXPECT_EQ(Down(), 0) << "the timer was restarted";
    m_now += 10001;
    Samples(m_host, 1, 81);
    EXPECT_EQ(Down(), 1);

    // Fast again: a step up, unless the ladder is at its top.
    Samples(m_host, 10, 10);
    m_now += 10001;
    Samples(m_host, 1, 10);
    EXPECT_EQ(Up(), 1);
    m_delegate.atHighest = true;
    Samples(m_host, 10, 10);
    m_now += 20000;
    Samples(m_host, 1, 10);
    EXPECT_EQ(Up(), 1);

    // A viewer never steps.
    Samples(m_viewer, 10, 500);
    m_now += 20000;
    Samples(m_viewer, 1, 500);
    EXPECT_EQ(Down(), 1);
}

// The viewer's reports of its frames' time to its screen: late for more than 10 s steps the stream down
// (180 ms on a direct link, 300 ms relayed), and while they stay late a fast round trip does not step up.
TEST_F(LatencyTest, ViewerFramesLateStepDownAndHoldTheStepUp) {
    auto report = [](TestConnection& c, uint32_t median) {
        IvraFrameStatsProto::FrameStatsResponse r;
        r.set_averageframetime(median);
        r.set_medianframetime(median);
        const std::string body = r.SerializeAsString();
        c.ProcessFrameStats(reinterpret_cast<const uint8_t*>(body.data()), body.size());
    };
    report(m_host, 180);
    m_now += 20000;
    report(m_host, 180);
    EXPECT_EQ(Down(), 0) << "180 ms is in time on a direct link";
    report(m_host, 181);  // starts the timer
    m_now += 10000;
    report(m_host, 400);
    EXPECT_EQ(Down(), 0) << "not more than 10,000 ms yet";
    m_now += 1;
    report(m_host, 400);
    EXPECT_EQ(Down(), 1);
    // A fast round trip steps nothing up while the frames are late ...
    Samples(m_host, 10, 10);
    m_now += 10001;
    Samples(m_host, 1, 10);
    EXPECT_EQ(Up(), 0);
    // ... and does once they come in time again; one report in time also stops the late timer.
    report(m_host, 400);
    m_now += 5000;
    report(m_host, 40);
    m_now += 6000;
    report(m_host, 400);
    EXPECT_EQ(Down(), 1) << "the timer was restarted";
    report(m_host, 40);
    Samples(m_host, 10, 10);
    m_now += 10001;
    Samples(m_host, 1, 10);
    EXPECT_EQ(Up(), 1);
    // At the bottom of the ladder, or on a viewer, nothing steps.
    m_delegate.atLowest = true;
    report(m_host, 900);
    m_now += 20000;
    report(m_host, 900);
    m_delegate.atLowest = false;
    report(m_viewer, 900);
    m_now += 20000;
    report(m_viewer, 900);
    EXPECT_EQ(Down(), 1);
    // Relayed, the limit is 300 ms.
    m_host.m_IsRelayed = true;
    report(m_host, 300);
    m_now += 20000;
    report(m_host, 300);
    EXPECT_EQ(Down(), 1);
    report(m_host, 301);
    m_now += 10001;
    report(m_host, 301);
    EXPECT_EQ(Down(), 2);
}

TEST_F(LatencyTest, RelayedThresholdsAndStartStep) {
    m_host.m_IsRelayed = true;
    m_host.LagCheckThread();  // not connected: only the start
    EXPECT_EQ(m_delegate.Count("ResetBitRateSteps"), 1);
    EXPECT_EQ(Down(), 1) << "a relayed connection starts one step down";
    Samples(m_host, 10, 150);
    m_now += 20000;
    Samples(m_host, 1, 150);
    EXPECT_EQ(Down(), 1) << "150 ms is fine when relayed";
    Samples(m_host, 10, 201);
    m_now += 10001;
    Samples(m_host, 1, 201);
    EXPECT_EQ(Down(), 2);
    m_viewer.LagCheckThread();
    EXPECT_EQ(Down(), 2) << "a direct connection starts at the top";
}

TEST_F(LatencyTest, Getters) {
    EXPECT_EQ(m_host.GetLatencyAverage(), 0u);
    EXPECT_EQ(m_host.GetLatencyStdDev(), 0.0);
    m_delegate.atLowest = m_delegate.atHighest = true;
    Samples(m_host, 10, 100);
    Samples(m_host, 10, 200);
    EXPECT_EQ(m_host.GetLastLatency(), 200u);
    EXPECT_EQ(m_host.GetLatencyAverage(), 150u);
    EXPECT_EQ(m_host.GetLatencyMaximum(), 200);
    EXPECT_NEAR(m_host.GetLatencyStdDev(), 50.0, 1e-9);
    EXPECT_EQ(m_delegate.Count("RecordLatency"), 20);
}

TEST_F(LatencyTest, RoundTripFromTheEchoedClock) {
    const uint64_t wall = uint64_t(m_wall.load());
    const struct {
        uint64_t echoed;
        uint32_t latency;
    } cases[] = {
        {wall - 120, 120},
        {wall, 0},
        {wall + 5, 0},               // the peer echoed a clock ahead of ours
        {1ull << 63, 0},             // beyond every clock, negative as a signed value
        {~0ull, 0},
        {0, uint32_t(INT32_MAX)},    // the longest round trip a sample holds
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> body(12, 0);
        PutBE64(body.data() + 4, c.echoed);
        m_viewer.RecordLatencyFromTimestamp(body.data(), body.size());
        EXPECT_EQ(m_viewer.GetLastLatency(), c.latency) << c.echoed;
    }
}

TEST_F(LatencyTest, ClockOffsetEstimate) {
    m_stats.RecordClockOffsetSample(0, 1, m_wall);
    EXPECT_EQ(RDPFrameStatsTestAccess::ClockOffset(m_stats), 0) << "an average of 0 gives no sample";
    const int64_t peer = m_wall - 1000;  // the peer's clock runs 1000 ms behind, half round trip 50
    for (int i = 0; i < 7; ++i) m_stats.RecordClockOffsetSample(100, uint64_t(peer), m_wall);
    EXPECT_EQ(RDPFrameStatsTestAccess::ClockOffset(m_stats), 0) << "seven samples are not enough";
    m_stats.RecordClockOffsetSample(100, uint64_t(peer), m_wall);
    EXPECT_EQ(RDPFrameStatsTestAccess::ClockOffset(m_stats), 950);
    for (int i = 0; i < 8; ++i) m_stats.RecordClockOffsetSample(100, uint64_t(peer - 5), m_wall);
    EXPECT_EQ(RDPFrameStatsTestAccess::ClockOffset(m_stats), 950) << "5 ms away is ignored";
    for (int i = 0; i < 8; ++i) m_stats.RecordClockOffsetSample(100, uint64_t(peer - 6), m_wall);
    EXPECT_EQ(RDPFrameStatsTestAccess::ClockOffset(m_stats), 956) << "6 ms away replaces it";
    // Values no clock gives (from a hostile peer) are dropped, not folded into the estimate.
    for (const auto& [average, clock] : {std::pair<uint64_t, uint64_t>{1, ~0ull}, {~0ull, uint64_t(peer)},
                                         {3600001, uint64_t(peer)}, {1, (1ull << 53) + 1}})
        for (int i = 0; i < 8; ++i) m_stats.RecordClockOffsetSample(average, clock, m_wall);
    EXPECT_EQ(RDPFrameStatsTestAccess::ClockOffset(m_stats), 956);
}

TEST_F(LatencyTest, FrameLatencyStatistics) {
    int64_t average = -1, median = -1;
    m_stats.RecordFrameSendTime(1, 5);
    for (int i = 0; i < 8; ++i) m_stats.RecordClockOffsetSample(100, uint64_t(m_wall - 1000), m_wall);
    const int64_t offset = RDPFrameStatsTestAccess::ClockOffset(m_stats);
    for (uint32_t n = 0; n < 60; ++n) {
        // Frame n took n + 1 ms from capture to presentation.
        m_stats.RecordFrameSendTime(n + 4096, uint64_t(m_wall - offset - int64_t(n) - 1));
        m_stats.RecordFrameLatency(n, m_wall);
        m_stats.GetFrameLatencyStats(average, median);
        if (n < 59) {
            ASSERT_EQ(average, 0);
            ASSERT_EQ(median, 0);
        }
    }
    EXPECT_EQ(average, 31) << "30.5 rounded";
    EXPECT_EQ(median, 31);
}
