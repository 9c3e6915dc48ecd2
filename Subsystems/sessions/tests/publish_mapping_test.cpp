// The listener port on a fake router: the port choice on conflicts (with the wrap and the attempt cap), a
// full table that frees only our own entries, garbage answers refused, NAT-PMP as the second way, lease
// renewal on a fake clock and the removal of only what this program mapped.
#include "Subsystems/sessions/direct/tests/direct_test_support.h"
#include "Subsystems/sessions/rdp_publish/IvraRDPPortMapping.h"
#include "Subsystems/sessions/tests/publish_test_support.h"

#include <gtest/gtest.h>

using Ivra::Sessions::IvraRDPPortMapping;
using IvraPublishTest::FakeNatPmpRouter;
using IvraPublishTest::FakeUpnpRouter;

namespace {

struct MappingFixture : ::testing::Test {
    FakeUpnpRouter upnp;
    FakeNatPmpRouter natpmp;
    std::atomic<uint64_t> now{100000};
    IvraDirectTest::LogFile log;
    IvraRDPPortMapping mapping{&upnp, &natpmp, [this] { return now.load(); }};
};

TEST_F(MappingFixture, ConflictsMoveBothPortsUntilOneIsFree) {
    for (uint16_t p : {38383, 38384, 38385}) upnp.table.push_back({p, p, "TCP", "192.168.1.99", "other", 0});
    ASSERT_TRUE(mapping.GetTcpPortForRDP());
    EXPECT_EQ(mapping.internalPort(), 38386);
    EXPECT_EQ(mapping.externalPort(), 38386);
    EXPECT_TRUE(upnp.Has(38386, "192.168.1.10"));
    EXPECT_EQ(upnp.table.back().description, "Ivra RDP");
    EXPECT_EQ(upnp.table.back().leaseSeconds, IvraRDPPortMapping::kLeaseSeconds);  // finite lease
    EXPECT_TRUE(natpmp.calls.empty());
    EXPECT_TRUE(log.contains("  Mapped OK."));
    EXPECT_TRUE(log.contains("incrementPort:  Setting internalRDPPort=38386, externalRDPPort=38386"));
}

TEST_F(MappingFixture, PortChoiceWrapsAndStopsAtTheCap) {
    struct Case {
        int in, ext, wantIn, wantExt;
    };
    for (const Case& c : {Case{58999, 58999, 10000, 10000}, Case{58998, 58999, 58999, 10000}, Case{10000, 10000, 10001, 10001}}) {
        mapping.setPorts(c.in, c.ext);
        mapping.incrementPort();
        EXPECT_EQ(mapping.internalPort(), c.wantIn) << c.in;
        EXPECT_EQ(mapping.externalPort(), c.wantExt) << c.ext;
    }
    // A conflict at 58999 lands on 10000.
    mapping.setPorts(58999, 58999);
    upnp.table.push_back({58999, 58999, "TCP", "192.168.1.99", "other", 0});
    ASSERT_TRUE(mapping.TcpPortMapUsingUPnP());
    EXPECT_EQ(mapping.externalPort(), 10000);

    // Every port taken: 250 attempts and no more.
    FakeUpnpRouter busy;
    busy.scriptedAdds.assign(1000, 718);
    IvraRDPPortMapping capped(&busy, nullptr, [this] { return now.load(); });
    EXPECT_FALSE(capped.TcpPortMapUsingUPnP());
    EXPECT_EQ(busy.adds, IvraRDPPortMapping::kMaxAttempts);
    EXPECT_TRUE(log.contains("  Maximum port increments attempted."));
}

TEST_F(MappingFixture, FullTableFreesOnlyOurOwnEntries) {
    upnp.capacity = 3;
    upnp.table = {{5000, 5000, "TCP", "192.168.1.99", "other program", 0},
                  {38000, 38000, "TCP", "192.168.1.10", "Ivra RDP", 0},      // ours from an earlier run
                  {6000, 6000, "TCP", "192.168.1.11", "Ivra RDP", 0}};      // another PC's
    ASSERT_TRUE(mapping.TcpPortMapUsingUPnP());
    EXPECT_EQ(upnp.deletedPorts, std::vector<uint16_t>{38000});
    EXPECT_TRUE(upnp.Has(5000, "192.168.1.99"));
    EXPECT_TRUE(upnp.Has(6000, "192.168.1.11"));
    EXPECT_TRUE(upnp.Has(38384, "192.168.1.10"));  // 728 moved the ports once, then the same gateway took it
    EXPECT_TRUE(log.contains("  UPNP no free ports."));

    // Nothing of ours to free: give up, delete nothing.
    FakeUpnpRouter full;
    full.capacity = 1;
    full.table = {{5000, 5000, "TCP", "192.168.1.99", "other", 0}};
    IvraRDPPortMapping m2(&full, nullptr, [this] { return now.load(); });
    EXPECT_FALSE(m2.TcpPortMapUsingUPnP());
    EXPECT_EQ(full.deletes, 0);
    EXPECT_EQ(full.table.size(), 1u);
}

TEST_F(MappingFixture, GarbageAnswersAreRefused) {
    // A gateway that names no valid local address is not used; NAT-PMP takes over.
    upnp.lanAddress = "not-an-address";
    EXPECT_TRUE(mapping.GetTcpPortForRDP());
    EXPECT_EQ(upnp.adds, 0);
    EXPECT_TRUE(log.contains("Refusing the gateway"));
    EXPECT_EQ(mapping.externalPort(), 41000);

    // Garbage table entries are skipped (and logged), never deleted.
    FakeUpnpRouter full;
    full.capacity = 2;
    full.table = {{38000, 38000, "TCP", "192.168.1.10", "Ivra RDP", 0}, {1, 1, "TCP", "junk", "Ivra RDP", 0}};
    full.garbageIndexes = {0};
    IvraRDPPortMapping m2(&full, nullptr, [this] { return now.load(); });
    EXPECT_FALSE(m2.TcpPortMapUsingUPnP());
    EXPECT_EQ(full.deletes, 0);
    EXPECT_TRUE(log.contains("Refusing port-mapping entry 0"));

    // An unknown gateway-test answer is refused; an other add error ends the attempt.
    FakeUpnpRouter odd;
    odd.devices = {7, 1};
    odd.scriptedAdds = {501};
    IvraRDPPortMapping m3(&odd, nullptr, [this] { return now.load(); });
    EXPECT_FALSE(m3.TcpPortMapUsingUPnP());
    EXPECT_EQ(odd.adds, 1);
    EXPECT_TRUE(log.contains("Refusing the gateway test's answer 7."));
    EXPECT_TRUE(log.contains("  UPnP port mapping failed, error=501"));
}

TEST_F(MappingFixture, NatPmpIsTheSecondWay) {
    upnp.devices = {0, 3};  // no gateway
    ASSERT_TRUE(mapping.GetTcpPortForRDP());
    EXPECT_EQ(mapping.externalPort(), 41000);
    EXPECT_EQ(mapping.internalPort(), 38383);
    ASSERT_EQ(natpmp.calls.size(), 1u);
    EXPECT_GT(natpmp.calls[0].lifetime, 0u);  // finite, renewed

    // Public port 0: a failure, and the grant is released.
    FakeNatPmpRouter zero;
    zero.publicPort = 0;
    IvraRDPPortMapping m2(nullptr, &zero, [this] { return now.load(); });
    EXPECT_FALSE(m2.GetTcpPortForRDP());
    EXPECT_FALSE(m2.natPmpMappingActive());
    ASSERT_EQ(zero.calls.size(), 2u);
    EXPECT_EQ(zero.calls[1].lifetime, 0u);
    EXPECT_EQ(m2.externalPort(), 38383);
    EXPECT_TRUE(log.contains("  Bonjour didn't map."));

    // No gateway answering at all.
    FakeNatPmpRouter silent;
    silent.result = -7;
    IvraRDPPortMapping m3(nullptr, &silent, [this] { return now.load(); });
    EXPECT_FALSE(m3.GetTcpPortForRDP());
    EXPECT_TRUE(log.contains("Bonjour didn't create port mapping (#1)"));
}

TEST_F(MappingFixture, LeasesAreRenewedAtHalfTime) {
    ASSERT_TRUE(mapping.TcpPortMapUsingUPnP());
    const int addsAfterMap = upnp.adds;
    now += IvraRDPPortMapping::kLeaseSeconds * 1000 / 2 - 1;
    EXPECT_FALSE(mapping.RefreshDue());
    EXPECT_TRUE(mapping.RefreshIfDue());
    EXPECT_EQ(upnp.adds, addsAfterMap);
    now += 1;
    EXPECT_TRUE(mapping.RefreshDue());
    EXPECT_TRUE(mapping.RefreshIfDue());
    EXPECT_EQ(upnp.adds, addsAfterMap + 1);
    EXPECT_FALSE(mapping.RefreshDue());  // the renewal restarted the lease

    // The router lost the entry and another host took the port: mapped afresh on the next ports.
    upnp.table.clear();
    upnp.table.push_back({38383, 38383, "TCP", "192.168.1.50", "someone", 0});
    now += IvraRDPPortMapping::kLeaseSeconds * 1000;
    EXPECT_TRUE(mapping.RefreshIfDue());
    EXPECT_EQ(mapping.externalPort(), 38384);
    EXPECT_TRUE(upnp.Has(38384, "192.168.1.10"));
    EXPECT_TRUE(upnp.Has(38383, "192.168.1.50"));
}

TEST_F(MappingFixture, RemovalDeletesOnlyWhatWeMapped) {
    upnp.table = {{5000, 5000, "TCP", "192.168.1.99", "other", 0}, {6000, 6000, "TCP", "192.168.1.11", "Ivra RDP", 0}};
    ASSERT_TRUE(mapping.TcpPortMapUsingUPnP());
    mapping.RemoveOwnMappings();
    EXPECT_EQ(upnp.deletedPorts, std::vector<uint16_t>{38383});
    EXPECT_EQ(upnp.table.size(), 2u);
    EXPECT_TRUE(mapping.ownMappings().empty());

    // A port that expired and now belongs to another host is left alone.
    ASSERT_TRUE(mapping.TcpPortMapUsingUPnP());
    upnp.table.back().internalClient = "192.168.1.77";
    upnp.deletedPorts.clear();
    mapping.RemoveOwnMappings();
    EXPECT_TRUE(upnp.deletedPorts.empty());

    // NAT-PMP grants are released with lifetime 0.
    upnp.devices.clear();
    ASSERT_TRUE(mapping.GetTcpPortForRDP());
    mapping.RemoveOwnMappings();
    ASSERT_FALSE(natpmp.calls.empty());
    EXPECT_EQ(natpmp.calls.back().lifetime, 0u);
}

TEST_F(MappingFixture, NatPmpMapsTheUdpPortsWhenAsked) {
    // Each test runs in a process of its own under ctest; the switch is read once per process.
    setenv("IVRA_USE_BONJOUR_FOR_UDP_MAPPING", "1", 1);
    upnp.devices.clear();
    ASSERT_TRUE(mapping.GetTcpPortForRDP());
    unsetenv("IVRA_USE_BONJOUR_FOR_UDP_MAPPING");
    auto own = mapping.ownMappings();
    if (own.size() == 1) GTEST_SKIP() << "the switch was read earlier in this process";
    ASSERT_EQ(own.size(), 3u);
    EXPECT_EQ(own[1].protocol, "UDP");
    EXPECT_EQ(own[2].internalPort, 38384);
    mapping.RemoveOwnMappings();
    size_t releases = 0;
    for (const auto& c : natpmp.calls) releases += c.lifetime == 0;
    EXPECT_EQ(releases, 3u);
}

}  // namespace
