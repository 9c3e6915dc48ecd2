// Device publishing and state reports over the device web socket, public-key records, preferences,
// stream information and connect-with-code, against the test account service.
#include "Subsystems/web/tests/web_fixture.h"
#include "Subsystems/web/tests/web_manager_test_access.h"

#include "Subsystems/utility/Ivra_Text.h"

#include <atomic>

using namespace IvraTest;

namespace {
std::wstring W(const std::string& s) { return Utf8ToWide(s); }

size_t CountFrames(const std::vector<std::string>& frames, const std::string& prefix) {
    size_t n = 0;
    for (const auto& f : frames) n += f.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
}
size_t Count(const std::vector<IvraTestPeer::RecordedRequest>& requests, const std::string& pathPrefix) {
    size_t n = 0;
    for (const auto& r : requests) n += r.target.rfind(pathPrefix, 0) == 0 ? 1 : 0;
    return n;
}

IvraDevicePublishData Record(uint32_t port = 5555) {
    IvraDevicePublishData d;
    d.m_publicKey = "-----BEGIN PUBLIC KEY-----\nAAA\"}\n-----END PUBLIC KEY-----\n";
    d.m_internalPort = port;
    d.m_publicPort = 6666;
    return d;
}
}  // namespace

class PublishTest : public WebTest {
protected:
    std::unique_ptr<IvraWebManager> SignedIn(int timeoutSeconds = 15) {
        auto m = MakeManager(timeoutSeconds);
        IvraWebManagerTestAccess::SetClock(*m, [this] { return m_now.load(); });
        IvraWebManagerTestAccess::SetDefaultRouteProbe(*m, "127.0.0.1");
        m->SetUserCredentials(W(kEmail), W(kPassword));
        EXPECT_EQ(m->SignIn(), IWR_OK);
        return m;
    }
    std::atomic<int64_t> m_now{100000};
};

TEST_F(PublishTest, DeviceRecordShapes) {
    IvraWebManager m(false);
    IvraWebManagerTestAccess::SetDefaultRouteProbe(m, "127.0.0.1");
    IvraDevicePublishData d = Record();
    d.m_localAddresses = {L"192.168.1.2", L"10.0.0.5"};
    d.m_kms = true;
    d.m_noScreen = true;
    // No Thunderbolt address, an IPv4 default route: "ipv4" and an empty "ipv6", every local address.
    const std::string text = m.GenerateDevicePublishText(d, 7);
    EXPECT_EQ(text, std::string(R"({"internal_port":5555,"public_port":6666,"public_key":)") +
                        R"("-----BEGIN PUBLIC KEY-----\nAAA\"}\n-----END PUBLIC KEY-----\n","supports_proxies":true,)" +
                        R"("features":{"extend":true,"udpraw":true,"udprelaynotcp":true,"noscreen":true,"kms":true},)" +
                        R"("ipv4":"127.0.0.1","ipv6":"","addresses":["10.0.0.5","192.168.1.2"]})");
    EXPECT_EQ(m.GenerateDevicePublishText(d, 7), text);  // deterministic

    // A Thunderbolt IPv4 address takes "ipv4" alone; the default route leads "addresses".
    IvraDevicePublishData t = Record();
    t.m_thunderboltAddresses = {L"169.254.9.9"};
    t.m_cast = true;
    const std::string tb = m.GenerateDevicePublishText(t, 0);
    EXPECT_NE(tb.find(R"("supports_proxies":false,"features":{"extend":true,"cast":true},"ipv4":"169.254.9.9","addresses":["127.0.0.1"]})"),
              std::string::npos)
        << tb;
    EXPECT_EQ(tb.find("ipv6"), std::string::npos);

    // No route and no local address: "addresses" is absent.
    IvraWebManagerTestAccess::SetDefaultRouteProbe(m, "not-an-address");
    const std::string none = m.GenerateDevicePublishText(Record(), 0);
    EXPECT_EQ(none.find("addresses"), std::string::npos);
    EXPECT_EQ(none.find("ipv4"), std::string::npos);
}

TEST_F(PublishTest, UnchangedRuleForceAndRepublishAfterUnpublish) {
    StartService();
    auto m = SignedIn();
    IvraDevicePublishData zero = Record(0);
    EXPECT_EQ(m->PublishCurrentDevice(zero, true), IWR_BAD_PARAMETER);

    // Never published yet: the socket connects, the unpublish finds nothing online.
    ASSERT_EQ(m->ConnectDeviceWebSocket(), IWR_OK);
    EXPECT_EQ(m->UnpublishCurrentDevice(), IWR_NET_ERROR);
    EXPECT_NE(LogText().find("  failed to unpublish device from backend: Already in an unpublished state"), std::string::npos);

    IvraDevicePublishData d = Record();
    EXPECT_EQ(m->PublishCurrentDevice(d, false), IWR_OK);
    const int first = m_service->WaitForFrame("ONLINE ", std::chrono::seconds(10));
    ASSERT_GE(first, 0);
    m_now += 5000;
    d.m_noScreen = true;  // flags take no part in the test
    EXPECT_EQ(m->PublishCurrentDevice(d, false), IWR_OK);
    m_now += 4999;
    d.m_publicPort = 7777;  // changed: goes out at once
    EXPECT_EQ(m->PublishCurrentDevice(d, false), IWR_OK);
    int second = m_service->WaitForFrame("ONLINE ", std::chrono::seconds(10), size_t(first) + 1);
    ASSERT_GE(second, 0);
    EXPECT_NE(m_service->ReceivedFrames()[second].find("\"public_port\":7777"), std::string::npos);
    EXPECT_NE(m_service->ReceivedFrames()[second].find("\"noscreen\":true"), std::string::npos);
    EXPECT_EQ(CountFrames(m_service->ReceivedFrames(), "ONLINE "), 2u);  // the 5 s one was skipped

    // Unpublish, then the same record within 10 s goes out again.
    EXPECT_EQ(m->UnpublishCurrentDevice(), IWR_OK);
    ASSERT_GE(m_service->WaitForFrame("ONLINECLIENT", std::chrono::seconds(10)), 0);
    m_now += 1;
    EXPECT_EQ(m->PublishCurrentDevice(d, false), IWR_OK);
    ASSERT_GE(m_service->WaitForFrame("ONLINE ", std::chrono::seconds(10), size_t(second) + 1), 0);

    // Signed out: nothing sent.
    m->SetAuthToken("");
    EXPECT_EQ(m->PublishCurrentDevice(d, true), IWR_NOT_SIGNED_IN);
    EXPECT_EQ(m->UnpublishCurrentDevice(), IWR_BAD_PARAMETER);
}

TEST_F(PublishTest, StateReportReconnectsAndFailsCleanlyWithTheServiceGone) {
    StartService();
    auto m = SignedIn();
    IvraConnectionStateData state;
    state.m_myRole = L"sender";
    state.m_type = L"extend";
    state.m_durationSec = 30;
    EXPECT_EQ(m->ReportRDPConnectionState(state), IWR_OK);  // connects first
    ASSERT_GE(m_service->WaitForFrame("STATE ", std::chrono::seconds(10)), 0);
    EXPECT_EQ(m_service->SocketsAccepted(), 1u);

    // Dropped by the service: the next report (the monitor's, 30 s later) reconnects.
    m_service->CloseAllSockets();
    ASSERT_TRUE(WaitUntil([&] { return !m->IsDeviceWebSocketConnected(); }));
    m_now += 30000;
    EXPECT_EQ(m->ReportRDPConnectionState(state), IWR_OK);
    ASSERT_GE(m_service->WaitForFrame("STATE ", std::chrono::seconds(10), 1 + size_t(m_service->WaitForFrame("STATE ", std::chrono::seconds(1)))), 0);
    EXPECT_EQ(m_service->SocketsAccepted(), 2u);

    // The service is gone: the reconnect fails and nothing is queued.
    m_service->CloseAllSockets();
    ASSERT_TRUE(WaitUntil([&] { return !m->IsDeviceWebSocketConnected(); }));
    m_service->Stop();
    EXPECT_EQ(m->ReportRDPConnectionState(state), IWR_NET_ERROR);
    EXPECT_EQ(m->PublishCurrentDevice(Record(), true), IWR_NET_ERROR);
    EXPECT_NE(LogText().find("ERROR: Unable to connect to the Device Web Socket."), std::string::npos);
}

// Public-key records -------------------------------------------------------------------------------

TEST_F(PublishTest, DeviceIdAndKeyRoundTripWithOwner) {
    StartService();
    auto m = MakeManager();
    m->SetThisDeviceUUID(L"ab");
    EXPECT_EQ(m->FetchDeviceID(), IWR_BAD_LOGIN);  // no token
    m->SetUserCredentials(W(kEmail), W(kPassword));
    ASSERT_EQ(m->SignIn(), IWR_OK);
    ASSERT_EQ(m->FetchDeviceID(), IWR_OK);
    EXPECT_EQ(m_service->Requests().back().target, "/v2/device/?uuidhex=6162");
    const uint64_t id = m->GetThisDeviceID();
    EXPECT_GE(id, 5000u);
    EXPECT_EQ(m->GetThisUserID(), m_service->UserId());

    // Publishing needs the PKI switch (remote flag, default off).
    EXPECT_EQ(m->PublishCertificate(1, id, "PEM-A"), IWR_OTHER_ERROR);
    IvraV2Configuration config;
    Ivra::Web::Ivra_FeatureFlag flag;
    flag.Set(L"pc-pki-v1-enabled", true);
    config.m_flags.push_back(flag);
    m->ApplyV2Configuration(config);
    EXPECT_TRUE(m->IsPkiEnabled());
    EXPECT_EQ(m->PublishCertificate(1, id, "PEM-\"A\""), IWR_OK);
    EXPECT_EQ(m->PublishCertificate(2, id, "PEM-S"), IWR_OK);
    EXPECT_EQ(m_service->StoredKey(1, id), "PEM-\"A\"");
    EXPECT_EQ(m_service->Requests().back().body, "{\"device_id\":" + std::to_string(id) + ",\"public_key\":\"PEM-S\"}");

    std::string key = "old";
    int64_t owner = -1;
    EXPECT_EQ(m->FetchCertificate(1, id, &key, &owner), IWR_OK);
    EXPECT_EQ(key, "PEM-\"A\"");
    EXPECT_EQ(owner, m_service->UserId());
    // A device of another account: the key comes with its real owner, for the caller to refuse.
    m_service->AddForeignKey(2, 777, "PEM-OTHER", 4242);
    EXPECT_EQ(m->FetchCertificate(2, 777, &key, &owner), IWR_OK);
    EXPECT_EQ(key, "PEM-OTHER");
    EXPECT_EQ(owner, 4242);
    EXPECT_EQ(m->DeleteCertificate(2, 777), IWR_NET_ERROR);  // not ours

    EXPECT_EQ(m->DeleteCertificate(1, id), IWR_OK);
    key = "kept";
    EXPECT_EQ(m->FetchCertificate(1, id, &key, &owner), IWR_NOT_FOUND);
    EXPECT_EQ(key, "kept");

    // Id 0 and missing outputs need no request.
    const size_t before = m_service->Requests().size();
    EXPECT_EQ(m->FetchCertificate(1, 0, &key, &owner), IWR_BAD_PARAMETER);
    EXPECT_EQ(m->FetchCertificate(1, id, nullptr, &owner), IWR_BAD_PARAMETER);
    EXPECT_EQ(m->PublishCertificate(1, 0, "k"), IWR_OK);
    EXPECT_EQ(m->DeleteCertificate(1, 0), IWR_OK);
    EXPECT_EQ(m_service->Requests().size(), before);
}

TEST_F(PublishTest, KeyAndIdAnswersThatAreIncomplete) {
    StartService();
    auto m = MakeManager();
    m->SetUserCredentials(W(kEmail), W(kPassword));
    ASSERT_EQ(m->SignIn(), IWR_OK);
    ASSERT_EQ(m->FetchDeviceID(), IWR_OK);
    const uint64_t id = m->GetThisDeviceID();
    struct Case {
        int status;
        const char* body;
        IvraWebResult expected;
    };
    const Case cases[] = {
        {200, R"({"public_key":"PEM"})", IWR_NET_ERROR},  // no owner: the key is not handed out
        {200, R"({"user_id":5})", IWR_NET_ERROR},
        {200, R"({"public_key":"PEM","user_id":"5"})", IWR_NET_ERROR},
        {500, "{}", IWR_NET_ERROR},
        {404, "{}", IWR_NOT_FOUND},
    };
    for (const Case& c : cases) {
        m_service->ClearForced();
        m_service->ForceStatus("/v2/cert/", c.status, c.body);
        std::string key = "kept";
        int64_t owner = 9;
        EXPECT_EQ(m->FetchCertificate(1, id, &key, &owner), c.expected) << c.body;
        EXPECT_EQ(key, "kept");
        EXPECT_EQ(owner, 9);
    }
    // A device id answer whose "ID" is not an integer changes nothing.
    m_service->ForceStatus("/v2/device/", 200, R"({"ID":"12","UserID":3})");
    EXPECT_EQ(m->FetchDeviceID(), IWR_NET_ERROR);
    EXPECT_EQ(m->GetThisDeviceID(), id);
    m->SetThisDeviceID(0);
    EXPECT_EQ(m->GetThisDeviceID(), 0u);
}

// Preferences and stream information -----------------------------------------------------------------

TEST_F(PublishTest, PreferencesReadAndWrite) {
    StartService();
    auto m = MakeManager(2);
    IvraUserPreferences p;
    EXPECT_EQ(m->GetPreferences(p), IWR_BAD_PARAMETER);  // no token
    m->SetUserCredentials(W(kEmail), W(kPassword));
    ASSERT_EQ(m->SignIn(), IWR_OK);
    ASSERT_EQ(m->GetPreferences(p), IWR_OK);  // empty "values"
    EXPECT_TRUE(p.m_mailOnAuthDevice);
    EXPECT_FALSE(p.m_emailOnAcceptance);
    EXPECT_FALSE(p.m_emailOnAuthenticated);

    EXPECT_EQ(m->SetPreference(IUP_MAIL_ON_AUTH_DEVICE, false), IWR_OK);
    EXPECT_EQ(m_service->Requests().back().body, R"({"name":"MailOnAuthDevice","value":0})");
    EXPECT_EQ(m->SetPreference(IUP_EMAIL_ON_ACCEPTANCE, true), IWR_OK);
    ASSERT_EQ(m->GetPreferences(p), IWR_OK);
    EXPECT_FALSE(p.m_mailOnAuthDevice);
    EXPECT_TRUE(p.m_emailOnAcceptance);
    EXPECT_EQ(m_service->Preferences().at("EmailOnAcceptance"), 1);

    const size_t before = m_service->Requests().size();
    EXPECT_EQ(m->SetPreference(IvraUserPreference(3), true), IWR_BAD_PARAMETER);
    EXPECT_EQ(m_service->Requests().size(), before);

    struct Case {
        int status;
        const char* body;
        IvraWebResult expected;
        bool mail, acceptance, authenticated;
    };
    const Case cases[] = {
        {200, R"({"values":{"MailOnAuthDevice":0,"EmailOnAcceptance":1,"EmailOnAuthenticated":2}})", IWR_OK, false, true, false},
        {200, R"({"values":{"MailOnAuthDevice":"x","EmailOnAcceptance":true}})", IWR_OK, true, false, false},
        {200, R"({"other":{}})", IWR_NET_ERROR, false, false, false},
        {401, "{}", IWR_BAD_LOGIN, false, false, false},
        {423, "{}", IWR_LOCKED_LOGIN, false, false, false},
        {500, "{}", IWR_OTHER_ERROR, false, false, false},
    };
    for (const Case& c : cases) {
        m_service->ClearForced();
        m_service->ForceStatus("/v1/prefs/all", c.status, c.body);
        IvraUserPreferences out;
        out.m_mailOnAuthDevice = false;  // a marker: untouched on failure
        out.m_emailOnAcceptance = false;
        EXPECT_EQ(m->GetPreferences(out), c.expected) << c.body;
        if (c.expected == IWR_OK) {
            EXPECT_EQ(out.m_mailOnAuthDevice, c.mail) << c.body;
            EXPECT_EQ(out.m_emailOnAcceptance, c.acceptance) << c.body;
            EXPECT_EQ(out.m_emailOnAuthenticated, c.authenticated) << c.body;
        } else {
            EXPECT_FALSE(out.m_mailOnAuthDevice) << c.body;
        }
    }
}

TEST_F(PublishTest, StreamInfoOneUploadAtATime) {
    StartService();
    auto m = MakeManager(1);
    m->SetUserCredentials(W(kEmail), W(kPassword));
    ASSERT_EQ(m->SignIn(), IWR_OK);
    const std::string path = "/v1/users/device/updateStreamInfo";

    // Both texts empty: the thread ends without a request.
    EXPECT_EQ(m->UpdateStreamInfo("", ""), IWR_OK);
    ASSERT_TRUE(WaitUntil([&] { return !m->IsStreamInfoUploadRunning(); }));
    EXPECT_EQ(Count(m_service->Requests(), path), 0u);

    // A hung first upload: the second call is dropped.
    m_service->ForceHang(path);
    EXPECT_EQ(m->UpdateStreamInfo("DE", "hevc"), IWR_OK);
    ASSERT_EQ(m_service->WaitForRequests(path, 1, std::chrono::seconds(10)), 1u);
    EXPECT_EQ(m->UpdateStreamInfo("FR", "h264"), IWR_OK);
    ASSERT_TRUE(WaitUntil([&] { return !m->IsStreamInfoUploadRunning(); }));  // the 1 s time-out
    m_service->ClearForced();
    EXPECT_EQ(m->UpdateStreamInfo("", "av1"), IWR_OK);
    const std::string second = R"({"uuid":"pc-uuid-1","preferredCodec":"av1","deviceOS":"Windows"})";
    std::vector<std::string> bodies;
    ASSERT_TRUE(WaitUntil([&] {
        bodies.clear();
        for (const auto& r : m_service->Requests())
            if (r.target == path) bodies.push_back(r.body);
        return !bodies.empty() && bodies.back() == second;
    }));
    // The HTTP library may send the timed-out first upload once more; the dropped call never goes out.
    EXPECT_EQ(bodies[0], R"({"uuid":"pc-uuid-1","country":"DE","preferredCodec":"hevc","deviceOS":"Windows"})");
    for (const auto& b : bodies) EXPECT_EQ(b.find("FR"), std::string::npos) << b;

    // The owner deletes the manager while an upload runs: the thread is ended and joined.
    m_service->ForceHang(path);
    EXPECT_EQ(m->UpdateStreamInfo("DE", "hevc"), IWR_OK);
    m.reset();
}

// Connect-with-code ----------------------------------------------------------------------------------------

TEST_F(PublishTest, SharingCodeReadCreateDeleteAndSwitch) {
    StartService();
    auto m = MakeManager();
    m->SetUserCredentials(W(kEmail), W(kPassword));
    ASSERT_EQ(m->SignIn(), IWR_OK);
    std::string code = "c0", link = "l0";
    bool enabled = true;
    EXPECT_EQ(m->GetConnectCode(code, link, enabled, false), IWR_NOT_FOUND);
    EXPECT_EQ(code, "c0");
    EXPECT_EQ(link, "l0");
    EXPECT_TRUE(enabled);
    EXPECT_EQ(m->GetConnectCode(code, link, enabled, true), IWR_OK);
    EXPECT_EQ(m_service->Requests().back().method, "PUT");
    EXPECT_EQ(code.size(), 10u);
    EXPECT_EQ(link, "https://link.example/c/" + code);
    EXPECT_FALSE(enabled);

    EXPECT_EQ(m->EnableConnectWithCode(true), IWR_OK);
    EXPECT_TRUE(m_service->CwcEnabled());
    std::string code2;
    EXPECT_EQ(m->GetConnectCode(code2, link, enabled, false), IWR_OK);
    EXPECT_EQ(code2, code);
    EXPECT_TRUE(enabled);
    EXPECT_EQ(m->EnableConnectWithCode(false), IWR_OK);
    EXPECT_EQ(m_service->Requests().back().method, "DELETE");
    EXPECT_EQ(m_service->Requests().back().target, "/v2/cwc/enable");
    EXPECT_FALSE(m_service->CwcEnabled());

    EXPECT_EQ(m->DeleteConnectCode(), IWR_OK);
    EXPECT_EQ(m->GetConnectCode(code2, link, enabled, false), IWR_NOT_FOUND);

    // A partial answer is a failure and changes nothing.
    m_service->ForceStatus("/v2/cwc/code", 200, R"({"sharing_code":"zz","sharing_link":"yy"})");
    code = "c1";
    EXPECT_EQ(m->GetConnectCode(code, link, enabled, false), IWR_NET_ERROR);
    EXPECT_EQ(code, "c1");
    // The access codes never reach the log.
    EXPECT_EQ(LogText().find(code2), std::string::npos);
}

TEST_F(PublishTest, SharingCodeLookupAndAuthorization) {
    StartService();
    auto m = MakeManager();
    m->SetUserCredentials(W(kEmail), W(kPassword));
    ASSERT_EQ(m->SignIn(), IWR_OK);
    const std::string full =
        R"({"deviceId":42,"deviceName":"Mac","deviceOS":"mac","deviceType":"mac","deviceUuid":"u-42","internalPort":5000,)"
        R"("ipv4":"10.0.0.42","lastPublished":"2026-12-17","publicIP":"203.0.113.5","publicKey":"PEM","publicPort":6000,)"
        R"("publicToken":"pt-secret","supportsProxies":true,"userID":-7})";
    m_service->SetCwcDevice("AB-12", full);
    m_service->SetCwcDevice("BAD", R"({"deviceId":"42","deviceName":"Mac"})");
    IvraCwcDeviceInfo info;
    ASSERT_EQ(m->ConnectWithSharingCode("AB-12", info), IWR_OK);
    EXPECT_EQ(info.m_deviceId, 42);
    EXPECT_EQ(info.m_deviceUuid, "u-42");
    EXPECT_EQ(info.m_internalPort, 5000);
    EXPECT_EQ(info.m_publicPort, 6000);
    EXPECT_EQ(info.m_publicToken, "pt-secret");
    EXPECT_TRUE(info.m_supportsProxies);
    EXPECT_EQ(info.m_userID, -7);

    IvraCwcDeviceInfo untouched;
    untouched.m_deviceName = "marker";
    EXPECT_EQ(m->ConnectWithSharingCode("BAD", untouched), IWR_NET_ERROR);
    EXPECT_EQ(untouched.m_deviceName, "marker");
    EXPECT_EQ(m->ConnectWithSharingCode("NONE", untouched), IWR_NOT_FOUND);
    // A code that would change the request's path or query is refused before any request.
    const size_t before = m_service->Requests().size();
    for (const char* bad : {"../v1/users/info", "a?b", "a#b", "a/b", "", "a b"}) {
        EXPECT_EQ(m->ConnectWithSharingCode(bad, untouched), IWR_BAD_PARAMETER) << bad;
    }
    EXPECT_EQ(m_service->Requests().size(), before);
    const std::string log = LogText();
    EXPECT_NE(log.find("VSC]: Caught exception: "), std::string::npos);
    EXPECT_EQ(log.find("pt-secret"), std::string::npos);

    int status = -1;
    bool authorized = true;
    EXPECT_EQ(m->AuthorizeConnectWithCode(99, "guest@example.com", "10.0.0.9", status, authorized), IWR_NET_ERROR);
    EXPECT_EQ(status, 403);
    EXPECT_FALSE(authorized);
    EXPECT_EQ(m_service->Requests().back().body, R"({"device_id":99,"email":"guest@example.com","ip_address":"10.0.0.9"})");
    m_service->AllowCwcRequester(99);
    EXPECT_EQ(m->AuthorizeConnectWithCode(99, "guest@example.com", "10.0.0.9", status, authorized), IWR_OK);
    EXPECT_EQ(status, 200);
    EXPECT_TRUE(authorized);
    m_service->ForceStatus("/v2/cwc/authorize", 200, "ok");  // not JSON
    EXPECT_EQ(m->AuthorizeConnectWithCode(5, "a\"b@example.com", "x", status, authorized), IWR_OK);
    EXPECT_TRUE(authorized);
    EXPECT_EQ(m_service->Requests().back().body, R"({"device_id":5,"email":"a\"b@example.com","ip_address":"x"})");

    // The service is gone: every call fails and leaves its outputs.
    m_service->Stop();
    std::string code = "c";
    std::string link = "l";
    bool enabled = true;
    EXPECT_EQ(m->GetConnectCode(code, link, enabled, true), IWR_NET_ERROR);
    EXPECT_EQ(code, "c");
    EXPECT_EQ(m->ConnectWithSharingCode("AB-12", untouched), IWR_NET_ERROR);
    EXPECT_EQ(untouched.m_deviceName, "marker");
    EXPECT_EQ(m->AuthorizeConnectWithCode(99, "g", "i", status, authorized), IWR_NET_ERROR);
    EXPECT_FALSE(authorized);
    EXPECT_EQ(status, 0);
}
