// A real router: miniupnpd in a private network namespace, linked to this host's namespace and to a
// "wide area" namespace by veth pairs (nothing leaves the machine). The host discovers it, maps the
// listener port past a conflicting entry, finds the mapping listed, renews it and at the end deletes only
// its own entries. Skips where namespaces, nftables or miniupnpd are not available.
#include "Subsystems/sessions/direct/tests/direct_test_support.h"
#include "Subsystems/sessions/direct/tests/router_namespace.h"
#include "Subsystems/sessions/rdp_publish/IvraRDPPortMapping.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace Ivra::Sessions;

namespace {

using IvraRouterTest::InNamespace;
using IvraRouterTest::RouterNamespaces;

bool Listed(Ivra_IUpnpRouter& r, uint16_t ext, const std::string& client, const std::string& desc, uint32_t* lease = nullptr) {
    for (uint32_t i = 0; i < 64; ++i) {
        IvraRouterMapping e;
        if (r.GetMappingEntry(i, e) != 0) return false;
        if (e.externalPort == ext && e.internalClient == client && e.description == desc) {
            if (lease) *lease = e.leaseSeconds;
            return true;
        }
    }
    return false;
}

TEST(RouterNamespace, MapsFindsRenewsAndDeletesOnlyItsOwn) {
    RouterNamespaces net;
    const std::string why = net.Start();
    if (!why.empty()) GTEST_SKIP() << "real-router test skipped: " << why;
    IvraDirectTest::LogFile log;

    std::atomic<uint64_t> now{1000};
    InNamespace(net.HostNamespace(), [&] {
        auto other = MakeMiniUpnpRouter();
        // The daemon may need a moment to listen: discovery is retried for a while.
        int error = 0;
        std::string lan;
        bool found = false;
        for (int i = 0; i < 20 && !found; ++i) {
            found = other->Discover(1000, 2, error) && other->SelectGateway(lan) == 1;
            if (!found) std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        ASSERT_TRUE(found) << "miniupnpd did not answer the search";
        EXPECT_EQ(lan, "10.77.0.2");
        // Entries of another host on the LAN: one on our default port, one that looks like ours.
        ASSERT_EQ(other->AddPortMapping(38383, 38383, "10.77.0.3", "other program", "TCP", 3600), 0);
        ASSERT_EQ(other->AddPortMapping(40000, 40000, "10.77.0.3", IvraRDPPortMapping::kDescription, "TCP", 3600), 0);
        other->ReleaseGateway();

        auto upnp = MakeMiniUpnpRouter();
        IvraRDPPortMapping mapping(upnp.get(), nullptr, [&] { return now.load(); });
        ASSERT_TRUE(mapping.TcpPortMapUsingUPnP());
        EXPECT_EQ(mapping.internalPort(), 38384);  // the router answered 718 for 38383
        EXPECT_EQ(mapping.externalPort(), 38384);

        ASSERT_TRUE(other->Discover(1000, 2, error));
        ASSERT_EQ(other->SelectGateway(lan), 1);
        uint32_t lease = 0;
        EXPECT_TRUE(Listed(*other, 38384, "10.77.0.2", "Ivra RDP", &lease));
        EXPECT_GT(lease, 0u);
        EXPECT_LE(lease, IvraRDPPortMapping::kLeaseSeconds);

        now += IvraRDPPortMapping::kLeaseSeconds * 1000 / 2;
        ASSERT_TRUE(mapping.RefreshDue());
        EXPECT_TRUE(mapping.RefreshIfDue());
        EXPECT_FALSE(mapping.RefreshDue());
        EXPECT_TRUE(Listed(*other, 38384, "10.77.0.2", "Ivra RDP"));

        mapping.RemoveOwnMappings();
        EXPECT_FALSE(Listed(*other, 38384, "10.77.0.2", "Ivra RDP"));
        EXPECT_TRUE(Listed(*other, 38383, "10.77.0.3", "other program"));
        EXPECT_TRUE(Listed(*other, 40000, "10.77.0.3", "Ivra RDP"));
        other->ReleaseGateway();

        // NAT-PMP on the same router: a grant with a finite lifetime, then its release.
        auto natpmp = MakeNatPmpRouter("10.77.0.1");
        IvraRDPPortMapping second(nullptr, natpmp.get(), [&] { return now.load(); });
        second.setPorts(39000, 39000);
        ASSERT_TRUE(second.TcpPortMapUsingNatPmp());
        EXPECT_EQ(second.externalPort(), 39000);
        ASSERT_EQ(second.ownMappings().size(), 1u);
        EXPECT_GT(second.ownMappings()[0].leaseSeconds, 0u);
        ASSERT_TRUE(other->Discover(1000, 2, error));
        ASSERT_EQ(other->SelectGateway(lan), 1);
        bool listed = false;
        for (uint32_t i = 0; i < 64 && !listed; ++i) {
            IvraRouterMapping e;
            if (other->GetMappingEntry(i, e) != 0) break;
            listed = e.externalPort == 39000 && e.internalClient == "10.77.0.2";
        }
        EXPECT_TRUE(listed);
        second.RemoveOwnMappings();
        listed = false;
        for (uint32_t i = 0; i < 64 && !listed; ++i) {
            IvraRouterMapping e;
            if (other->GetMappingEntry(i, e) != 0) break;
            listed = e.externalPort == 39000;
        }
        EXPECT_FALSE(listed);
        other->ReleaseGateway();
    });
    EXPECT_TRUE(log.contains("  Mapped OK.")) << log.text();
    if (std::getenv("IVRA_SHOW_LOG")) std::fprintf(stderr, "%s", log.text().c_str());
}

}  // namespace
