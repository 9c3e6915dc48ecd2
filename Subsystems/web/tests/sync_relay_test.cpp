// The sync step and thread on an injected clock, the region and client configurations, and the relay
// requests, against the test account service.
#include "Subsystems/web/tests/web_fixture.h"
#include "Subsystems/web/tests/web_manager_test_access.h"

#include "Subsystems/utility/Ivra_Text.h"

#include <atomic>

using namespace IvraTest;

namespace {
std::wstring W(const std::string& s) { return Utf8ToWide(s); }

size_t Count(const std::vector<IvraTestPeer::RecordedRequest>& requests, const std::string& pathPrefix) {
    size_t n = 0;
    for (const auto& r : requests) n += r.target.rfind(pathPrefix, 0) == 0 ? 1 : 0;
    return n;
}
}  // namespace

class SyncTest : public WebTest {
protected:
    // A manager on the fake clock, signed in at the clock's current time.
    std::unique_ptr<IvraWebManager> SignedIn(int timeoutSeconds = 15) {
        auto m = MakeManager(timeoutSeconds);
        IvraWebManagerTestAccess::SetClock(*m, [this] { return m_now.load(); });
        m->SetUserCredentials(W(kEmail), W(kPassword));
        EXPECT_EQ(m->SignIn(), IWR_OK);
        return m;
    }
    std::string RegionJson(const std::string& extra = "") {
        return R"({"base_server":")" + m_service->BaseUrl() + R"(","auth_server":")" + m_service->BaseUrl() +
               R"(","region":"us")" + extra + "}";
    }
    std::atomic<int64_t> m_now{1000};
};

TEST_F(SyncTest, RegionScheduleRetryAndHourlyRefresh) {
    StartService();
    m_service->SetRegionConfigJson(R"({"base_server":")" + m_service->BaseUrl() +
                                   R"(","region":"eu","refresh_delay":120,"user_reauth_min":600,"endpoint_map":[)"
                                   R"({"prefix":"","baseURL":"https://x"},{"prefix":"/v1/stun"},)"
                                   R"({"prefix":"/v1/stun","baseURL":")" +
                                   m_service->BaseUrl() + R"("}]})");
    m_service->SetClientConfigJson(R"({"help-center":"https://help.example/","sign-up":"https://signup.example/"})");
    auto m = SignedIn();

    EXPECT_EQ(m->Sync(), IWR_OK);  // 1000 ms of uptime: not due yet
    EXPECT_EQ(Count(m_service->Requests(), "/v1/config/current/"), 0u);
    m_now = 5001;
    EXPECT_EQ(m->Sync(), IWR_OK);
    EXPECT_EQ(Count(m_service->Requests(), "/v1/config/current/us"), 1u);
    EXPECT_EQ(Count(m_service->Requests(), "/client/windows"), 1u);
    EXPECT_EQ(m->m_reauthDelayInSeconds, 600);
    EXPECT_EQ(m->m_configDelayInSeconds, 120);
    ASSERT_EQ(m->m_servicesMap.size(), 1u);  // the two bad elements were dropped
    EXPECT_EQ(m->m_servicesMap[0].first, L"/v1/stun");
    EXPECT_EQ(m->GetHelpCenterURL(), "https://help.example/");
    EXPECT_EQ(m->GetSignUpURL(), "https://signup.example/");

    const auto q = m_service->Requests();
    for (const auto& r : q) {
        if (r.target.rfind("/client/windows", 0) == 0) {
            EXPECT_NE(r.target.find("device_uuid=pc-uuid-1&device_type=Windows&device_os=win"), std::string::npos) << r.target;
            EXPECT_NE(r.target.find("device_name=test-pc"), std::string::npos);
            EXPECT_EQ(r.target.find("env="), std::string::npos);  // production
        }
    }

    // Received: the next fetch comes more than an hour after the attempt.
    m_now = 5001 + 3600000;
    m->Sync();
    EXPECT_EQ(Count(m_service->Requests(), "/v1/config/current/"), 1u);
    m_now = 5001 + 3600001;
    m->Sync();
    EXPECT_EQ(Count(m_service->Requests(), "/v1/config/current/"), 2u);
    EXPECT_EQ(m->GetSecondsSinceRegionConfig(), 0);
}

TEST_F(SyncTest, MissingBaseServerCountsAsAttemptAndRetriesAfter5001Ms) {
    StartService();
    m_service->SetRegionConfigJson(R"({"region":"us"})");
    auto m = SignedIn();
    m_now = 6000;
    m->Sync();
    EXPECT_EQ(Count(m_service->Requests(), "/v1/config/current/"), 1u);
    EXPECT_NE(LogText().find("Json exception parsing response from web server, returning IWR_NET_ERROR!"), std::string::npos);
    m_now = 11000;  // 5000 ms later: not yet
    m->Sync();
    EXPECT_EQ(Count(m_service->Requests(), "/v1/config/current/"), 1u);
    m_now = 11001;
    m->Sync();
    EXPECT_EQ(Count(m_service->Requests(), "/v1/config/current/"), 2u);
    EXPECT_TRUE(m->m_servicesMap.empty());
}

TEST_F(SyncTest, SwitchOffTouchesNothingAndUnsetEnvironmentSkipsOnlyTheRegion) {
    StartService();
    m_service->SetRegionConfigJson(RegionJson());
    auto m = SignedIn();
    m_now = 10000;
    m->EnableSyncBackendCalls(false);
    const size_t before = m_service->Requests().size();
    EXPECT_EQ(m->Sync(), IWR_OK);
    EXPECT_EQ(m_service->Requests().size(), before);
    EXPECT_NE(LogText().find("Sync:  Back end calls currently disabled."), std::string::npos);
    m->EnableSyncBackendCalls(true);
    m->Sync();
    EXPECT_EQ(Count(m_service->Requests(), "/v1/config/current/"), 1u);

    // Unset environment: no region fetch, while re-authentication still runs when due.
    auto m2 = SignedIn();
    m2->SetServerEnvironment(IVRA_ENV_UNSET);
    m_now = m_now + 86400LL * 1000 + 1;
    const size_t regionBefore = Count(m_service->Requests(), "/v1/config/current/");
    EXPECT_EQ(m2->Sync(), IWR_OK);
    EXPECT_EQ(Count(m_service->Requests(), "/v1/config/current/"), regionBefore);
    EXPECT_GE(Count(m_service->Requests(), "/v1/users/info"), 1u);
}

TEST_F(SyncTest, ReauthDueAfterIntervalAndLockOutSignsOut) {
    StartService();
    m_service->SetRegionConfigJson(RegionJson(R"(,"user_reauth_min":600)"));
    auto m = SignedIn();
    m_now = 6001;
    m->Sync();  // region: re-auth interval now 600 s
    ASSERT_EQ(m->m_reauthDelayInSeconds, 600);
    m_now = 1000 + 600000;  // exactly the interval: not due
    m->Sync();
    EXPECT_EQ(Count(m_service->Requests(), "/v1/users/info"), 0u);
    m_now = 1000 + 600001;
    EXPECT_EQ(m->Sync(), IWR_OK);
    EXPECT_EQ(Count(m_service->Requests(), "/v1/users/info"), 1u);
    EXPECT_TRUE(m->IsSignedIn());

    // A failure on the network keeps the device list but ends the step with its result.
    m_service->ForceStatus("/v1/users/info", 500);
    m_now = m_now + 600001;
    EXPECT_NE(m->Sync(), IWR_OK);

    // 423: locked out, signed out.
    auto m2 = SignedIn();
    m_service->ClearForced();
    m_service->SetLocked(true);
    m_now = m_now + 86400LL * 1000 + 1;
    EXPECT_EQ(m2->Sync(), IWR_LOCKED_LOGIN);
    EXPECT_FALSE(m2->IsSignedIn());
    EXPECT_NE(LogText().find("Sync:  WARNING:  Locked out by backend server on re-auth call."), std::string::npos);
    // Signed out: no further re-authentication.
    const size_t infos = Count(m_service->Requests(), "/v1/users/info");
    m_now = m_now + 86400LL * 1000 + 1;
    EXPECT_EQ(m2->Sync(), IWR_OK);
    EXPECT_EQ(Count(m_service->Requests(), "/v1/users/info"), infos);
}

TEST_F(SyncTest, RegionConfigCachedForTenSeconds) {
    StartService();
    m_service->SetRegionConfigJson(RegionJson(R"(,"refresh_delay":77)"));
    auto m = SignedIn();
    IvraRegionConfig region;
    IvraClientConfig client;
    EXPECT_EQ(m->GetRdpRegionConfig(L"us", region, client), IWR_OK);
    EXPECT_EQ(region.m_region, "us");
    m_now = m_now + 9999;
    EXPECT_EQ(m->GetRdpRegionConfig(L"us", region, client), IWR_OK);
    EXPECT_EQ(region.m_region, "*");
    EXPECT_EQ(region.m_refreshDelay, 77);
    EXPECT_EQ(region.m_baseServer, W(m_service->BaseUrl()));
    EXPECT_EQ(Count(m_service->Requests(), "/v1/config/current/"), 1u);

    // A failing region fetch is answered with its result and applies nothing.
    m_service->ForceStatus("/v1/config/current/", 423);
    m_now = m_now + 10001;
    EXPECT_EQ(m->GetRdpRegionConfig(L"us", region, client), IWR_LOCKED_LOGIN);
    m_service->ClearForced();
    m_service->ForceStatus("/client/windows", 403);
    m_now = m_now + 10001;
    EXPECT_EQ(m->GetRdpRegionConfig(L"us", region, client), IWR_BAD_LOGIN);
    if (HasFailure()) std::cerr << LogText();
}

TEST_F(SyncTest, PendingHostRequestsAreReported) {
    StartService();
    auto m = SignedIn();
    m->SetServerEnvironment(IVRA_ENV_UNSET);
    m->SetPendingRelayClient(L"10.1.1.1", 4000, 4000);
    EXPECT_EQ(m->Sync(), IWR_RELAY_REQUEST_WAITING);
    m->EnableFeatures(IWA_FEATURE_LISTEN_FOR_PROXY | IWA_FEATURE_SUPPORTS_UDP);
    EXPECT_EQ(m->Sync(), IWR_OK);  // relay needs both relay bits
    m->SetPendingProxyRequest(L"10.2.2.2", 5000);
    EXPECT_EQ(m->Sync(), IWR_PROXY_REQUEST_WAITING);
}

TEST_F(SyncTest, ThreadStepsOnScheduleAndStopsPromptly) {
    StartService();
    m_service->SetRegionConfigJson(R"({"region":"us"})");  // failing answer: retried every 5001 ms
    {
        auto m = MakeManager();
        // Each step moves the clock on by 6 s, so every step fetches.
        IvraWebManagerTestAccess::SetClock(*m, [this] { return m_now.fetch_add(3000) + 3000; });
        IvraWebManagerTestAccess::SetSyncIntervals(*m, 1, 5);
        ASSERT_TRUE(m->StartSyncThread());
        ASSERT_TRUE(m->StartSyncThread());  // once only
        EXPECT_GE(m_service->WaitForRequests("/v1/config/current/us", 3, std::chrono::seconds(20)), 3u);
    }
    const std::string log = LogText();
    EXPECT_NE(log.find("SyncThreadProc:  Starting loop."), std::string::npos);
    EXPECT_NE(log.find("SyncThreadProc:  Done."), std::string::npos);

    // Started and destroyed at once: the 500 ms first wait is cut short, no step runs.
    const size_t before = m_service->Requests().size();
    const auto start = std::chrono::steady_clock::now();
    { IvraWebManager m(true); }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(m_service->Requests().size(), before);
}

// Relay requests -------------------------------------------------------------------------------------

TEST_F(SyncTest, UdpRelayRequestGuardsResultsAndBody) {
    StartService();
    auto m = MakeManager();
    int32_t p1 = -1, p2 = -1;
    std::wstring addr = L"untouched";
    m->EnableFeatures(0);
    EXPECT_EQ(m->StartUdpRelayRequest(7000, 7001, L"host-uuid"), IWR_NOT_SIGNED_IN);  // before the UDP test
    m->SetUserCredentials(W(kEmail), W(kPassword));
    ASSERT_EQ(m->SignIn(), IWR_OK);
    EXPECT_EQ(m->StartUdpRelayRequest(7000, 7001, L"host-uuid"), IWR_BAD_PARAMETER);
    EXPECT_EQ(m->CheckUdpRelayRequest(p1, p2, addr), IWR_BAD_PARAMETER);
    m->EnableFeatures(7);

    EXPECT_EQ(m->StartUdpRelayRequest(7000, 7001, L"host-uuid"), IWR_OK);
    IvraWebResult r;
    ASSERT_TRUE(WaitUntil([&] { return (r = m->CheckUdpRelayRequest(p1, p2, addr)) != IWR_OK; }));
    EXPECT_EQ(r, IWR_RELAY_REQUEST_WAITING);
    EXPECT_EQ(addr, L"relay.example");
    EXPECT_EQ(p1, 40000);
    EXPECT_EQ(p2, 40000);
    const auto reqs = m_service->Requests();
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(reqs.back().method, "PUT");
    EXPECT_EQ(reqs.back().body, R"({"target_uuid":"host-uuid","data_port":7000,"qos_port":7001})");

    struct Case {
        int status;
        std::string body;
        IvraWebResult poll;
    };
    const Case cases[] = {
        {200, R"({"host":"relay.example","data_port":0})", IWR_OTHER_ERROR},
        {423, "{}", IWR_LOCKED_LOGIN},
        {403, "{}", IWR_BAD_LOGIN},
        {500, "{}", IWR_OTHER_ERROR},
        {200, R"({"host":5,"data_port":1})", IWR_NET_ERROR},
    };
    for (const Case& c : cases) {
        m_service->ClearForced();
        m_service->ForceStatus("/v1/stun/create", c.status, c.body);
        EXPECT_EQ(m->StartUdpRelayRequest(7000, 7001, L"host-uuid"), IWR_OK);
        p1 = p2 = 9;
        addr = L"x";
        ASSERT_TRUE(WaitUntil([&] { return (r = m->CheckUdpRelayRequest(p1, p2, addr)) != IWR_OK; }));
        EXPECT_EQ(r, c.poll) << c.status << " " << c.body;
        if (c.poll != IWR_OTHER_ERROR) {
            EXPECT_EQ(p1, 0);
            EXPECT_TRUE(addr.empty());
        }
    }
    EXPECT_NE(LogText().find("Relay request thread failed to connect to relay (err=5)."), std::string::npos);
}

TEST_F(SyncTest, RelayResetAndDestructorEndAHungRequest) {
    StartService();
    m_service->ForceHang("/v1/stun/create");
    auto m = MakeManager();
    m->SetUserCredentials(W(kEmail), W(kPassword));
    ASSERT_EQ(m->SignIn(), IWR_OK);
    EXPECT_EQ(m->StartUdpRelayRequest(7000, 7001, L"h"), IWR_OK);
    ASSERT_EQ(m_service->WaitForRequests("/v1/stun/create", 1, std::chrono::seconds(10)), 1u);
    int32_t p1 = 0, p2 = 0;
    std::wstring addr;
    EXPECT_EQ(m->CheckUdpRelayRequest(p1, p2, addr), IWR_OK);  // still running
    const auto start = std::chrono::steady_clock::now();
    m->ResetRelay();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    // A second request, abandoned by the destructor.
    EXPECT_EQ(m->StartUdpRelayRequest(7000, 7001, L"h"), IWR_OK);
    ASSERT_EQ(m_service->WaitForRequests("/v1/stun/create", 2, std::chrono::seconds(10)), 2u);
    m.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(12));
}

TEST_F(SyncTest, HostRelayClientAcceptAndProxyRoute) {
    StartService();
    auto m = MakeManager();
    IvraProxyRouteInfo route;
    route.m_port = 77;
    EXPECT_EQ(m->GetProxyRouteInfo("peer", 0, route), IWR_BAD_PARAMETER);  // no token, nothing sent
    EXPECT_EQ(route.m_port, 77);
    EXPECT_EQ(m->AcceptRelayClient(L"1.2.3.4", 6000), IWR_BAD_PARAMETER);
    m->SetUserCredentials(W(kEmail), W(kPassword));
    ASSERT_EQ(m->SignIn(), IWR_OK);
    EXPECT_EQ(m->GetProxyRouteInfo("peer", 0, route), IWR_NET_ERROR);  // socket not connected
    EXPECT_TRUE(route.m_address.empty());
    EXPECT_EQ(route.m_port, 0);

    EXPECT_EQ(m->AcceptRelayClient(L"1.2.3.4", 6000), IWR_OK);
    EXPECT_EQ(m_service->Requests().back().body, R"({"host":"1.2.3.4","data_port":6000,"qos_port":6000})");
    m_service->ForceStatus("/v1/stun/active", 423);
    EXPECT_EQ(m->AcceptRelayClient(L"1.2.3.4", 6000), IWR_LOCKED_LOGIN);

    std::wstring a = L"keep";
    int32_t p = 1, q = 2;
    m->SetPendingRelayClient(L"9.9.9.9", 3000, 3001);
    m->EnableFeatures(IWA_FEATURE_SUPPORTS_UDP);
    EXPECT_EQ(m->GetRelayClient(a, p, q), IWR_OK);
    EXPECT_EQ(a, L"keep");
    m->EnableFeatures(7);
    EXPECT_EQ(m->GetRelayClient(a, p, q), IWR_RELAY_REQUEST_WAITING);
    EXPECT_EQ(a, L"9.9.9.9");
    EXPECT_EQ(p, 3000);
    EXPECT_EQ(q, 3001);
    m->ResetRelay();
    EXPECT_EQ(m->GetRelayClient(a, p, q), IWR_OK);
}
