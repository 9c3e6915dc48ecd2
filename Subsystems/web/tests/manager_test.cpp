// The manager against the test account service: sign-in and its status mapping, dead and hung
// services, untrusted certificates, token refresh and sign-out, the client configuration and flags,
// the addresses that may receive credentials; and the URL rules that need no service.
#include "Subsystems/web/tests/web_fixture.h"

#include "Subsystems/utility/IvraSettingsStore.h"
#include "Subsystems/utility/Ivra_Text.h"

#include <netinet/in.h>
#include <thread>
#include <sys/socket.h>
#include <unistd.h>

using namespace IvraTest;

namespace {
std::wstring W(const std::string& s) { return Utf8ToWide(s); }
}

class ManagerTest : public WebTest {};

TEST_F(ManagerTest, SignInStoresTokensAndSendsNoAuthorization) {
    StartService();
    auto m = MakeManager();
    m->SetUserCredentials(W(kEmail), W(kPassword));
    EXPECT_EQ(m->SignIn(), IWR_OK);
    EXPECT_TRUE(m->IsSignedIn());
    EXPECT_TRUE(m->IsEmailVerified());
    const std::string token = m->GetAuthToken();
    EXPECT_TRUE(m_service->IsValidToken(token));
    EXPECT_FALSE(m->GetPublicToken().empty());
    EXPECT_EQ(m->GetSecondsSinceLastAuth(), 0);
    const auto requests = m_service->Requests();
    ASSERT_FALSE(requests.empty());
    const auto& r = requests.back();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/v1/users/auth");
    EXPECT_TRUE(r.authorization.empty());
    EXPECT_EQ(r.userAgent, "Ivra Display/3.0.9.1 (Windows x86_64)");
    EXPECT_NE(r.contentType.find("application/json"), std::string::npos);
    EXPECT_NE(r.body.find("\"device_type\":\"Windows\""), std::string::npos);
    EXPECT_NE(r.body.find(HashAccountPassword(kPassword)), std::string::npos);

    // Neither the token, the public token nor the hash reaches the log.
    const std::string log = LogText();
    EXPECT_EQ(log.find(token), std::string::npos);
    EXPECT_EQ(log.find(m->GetPublicToken()), std::string::npos);
    EXPECT_EQ(log.find(HashAccountPassword(kPassword)), std::string::npos);
    EXPECT_EQ(log.find(kPassword), std::string::npos);
}

TEST_F(ManagerTest, SignInStatusesMapToResults) {
    StartService();
    struct Case {
        const char* name;
        std::function<void(IvraTestPeer::TestAccountService&)> setup;
        const char* password;
        IvraWebResult expected;
    };
    const Case cases[] = {
        {"wrong password 401", [](auto&) {}, "wrong", IWR_BAD_LOGIN},
        {"forbidden 403", [](auto& s) { s.SetForbidden(true); }, kPassword, IWR_BAD_LOGIN},
        {"locked 423", [](auto& s) { s.SetLocked(true); }, kPassword, IWR_LOCKED_LOGIN},
        {"not found 404", [](auto& s) { s.ForceStatus("/v1/users/auth", 404); }, kPassword, IWR_NET_ERROR},
        {"server error 500", [](auto& s) { s.ForceStatus("/v1/users/auth", 500); }, kPassword, IWR_NET_ERROR},
        {"200 without email_verified",
         [](auto& s) { s.ForceStatus("/v1/users/auth", 200, R"({"auth_token":"a","public_token":"b"})"); }, kPassword,
         IWR_NET_ERROR},
        {"200 with a token of the wrong type",
         [](auto& s) { s.ForceStatus("/v1/users/auth", 200, R"({"auth_token":5,"public_token":"b","email_verified":true})"); },
         kPassword, IWR_NET_ERROR},
        // The token goes back as a header: one that would split it or is not ASCII is not taken.
        {"200 with a line break in the token",
         [](auto& s) {
             s.ForceStatus("/v1/users/auth", 200,
                           R"({"auth_token":"a\u000d\u000aX-Other: 1","public_token":"b","email_verified":true})");
         },
         kPassword, IWR_NET_ERROR},
        {"200 with a token that is not ASCII",
         [](auto& s) { s.ForceStatus("/v1/users/auth", 200, R"({"auth_token":"t\u00e9","public_token":"b","email_verified":true})"); },
         kPassword, IWR_NET_ERROR},
        {"200 with an empty token",
         [](auto& s) { s.ForceStatus("/v1/users/auth", 200, R"({"auth_token":"","public_token":"b","email_verified":true})"); },
         kPassword, IWR_NET_ERROR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_service->SetForbidden(false);
        m_service->SetLocked(false);
        m_service->ClearForced();
        c.setup(*m_service);
        auto m = MakeManager();
        m->SetUserCredentials(W(kEmail), W(c.password));
        EXPECT_EQ(m->SignIn(), c.expected);
        EXPECT_FALSE(m->IsSignedIn());
        EXPECT_TRUE(m->GetAuthToken().empty());
    }
}

TEST_F(ManagerTest, EmptyCredentialsAreRefusedWithoutRequest) {
    StartService();
    auto m = MakeManager();
    EXPECT_EQ(m->SignIn(), IWR_BAD_PARAMETER);
    m->SetUserCredentials(L"", W(kPassword));
    EXPECT_EQ(m->SignIn(), IWR_BAD_PARAMETER);
    EXPECT_TRUE(m_service->Requests().empty());
    EXPECT_TRUE(m->GetAuthToken().empty());
}

TEST_F(ManagerTest, DeadPortAndHungServiceFailWithinTheBound) {
    StartService();
    // A port nobody listens on: bind one, then close it.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    socklen_t len = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    {
        IvraWebManager m(false, 2);
        m.SetServicesBaseOverride(L"https://localhost:" + std::to_wstring(ntohs(a.sin_port)));
        m.SetTrustedCAFile(m_cert);
        m.SetUserCredentials(W(kEmail), W(kPassword));
        EXPECT_EQ(m.SignIn(), IWR_NET_ERROR);
    }
    m_service->ForceHang("/v1/users/auth");
    auto m = MakeManager(2);
    m->SetUserCredentials(W(kEmail), W(kPassword));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(m->SignIn(), IWR_NET_ERROR);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::seconds(10));
    EXPECT_NE(LogText().find("Http exception connecting to web server, returning IWR_NET_ERROR!"), std::string::npos);
}

// At the program's end: a request the service never answers ends at once, and no later one is sent.
TEST_F(ManagerTest, AbandonedRequestsEndAtOnceAndNoneIsSentAfterwards) {
    StartService();
    m_service->ForceHang("/v1/users/auth");
    auto m = MakeManager(30);
    m->SetUserCredentials(W(kEmail), W(kPassword));
    IvraWebResult result = IWR_OK;
    std::thread caller([&] { result = m->SignIn(); });
    ASSERT_EQ(m_service->WaitForRequests("/v1/users/auth", 1, std::chrono::seconds(10)), 1u);
    EXPECT_FALSE(m->RequestsAbandoned());
    const auto start = std::chrono::steady_clock::now();
    m->AbandonRequests();
    caller.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3)) << "the hung request went on";
    EXPECT_EQ(result, IWR_NET_ERROR);
    EXPECT_TRUE(m->RequestsAbandoned());
    m_service->ClearForced();
    const size_t sent = m_service->Requests().size();
    EXPECT_EQ(m->SignIn(), IWR_NET_ERROR);
    EXPECT_EQ(m_service->Requests().size(), sent) << "a request went out after the abandonment";
}

TEST_F(ManagerTest, UntrustedCertificateFails) {
    StartService();
    // Without the CA file the self-signed certificate is not trusted.
    IvraWebManager m(false, 5);
    m.SetServicesBaseOverride(W(m_service->BaseUrl()));
    m.SetUserCredentials(W(kEmail), W(kPassword));
    EXPECT_EQ(m.SignIn(), IWR_NET_ERROR);
    EXPECT_TRUE(m_service->Requests().empty());
    // A certificate for another host name, though trusted, fails the host-name check.
    std::string otherCert, otherKey;
    std::filesystem::create_directories(m_dir + "/other");
    ASSERT_TRUE(IvraTestPeer::MakeSelfSignedCertificate(m_dir + "/other", &otherCert, &otherKey, "elsewhere.test"));
    IvraTestPeer::TestAccountService other;
    other.SetAccount(kEmail, HashAccountPassword(kPassword));
    ASSERT_TRUE(other.Start(otherCert, otherKey));
    IvraWebManager m2(false, 5);
    m2.SetServicesBaseOverride(W("https://localhost:" + std::to_string(other.Port())));
    m2.SetTrustedCAFile(otherCert);
    m2.SetUserCredentials(W(kEmail), W(kPassword));
    EXPECT_EQ(m2.SignIn(), IWR_NET_ERROR);
    EXPECT_TRUE(other.Requests().empty());
}

TEST_F(ManagerTest, TokenCheckRefreshesAndSignOutKeepsToken) {
    StartService();
    auto m = MakeManager();
    m->SetUserCredentials(W(kEmail), W(kPassword));
    ASSERT_EQ(m->SignIn(), IWR_OK);
    const std::string first = m->GetAuthToken();

    // A later run starts from the stored token.
    auto later = MakeManager();
    later->SetAuthToken(first);
    EXPECT_FALSE(later->IsSignedIn());
    EXPECT_EQ(later->CheckAuthToken(), IWR_OK);
    EXPECT_TRUE(later->IsSignedIn());
    const std::string refreshed = later->GetAuthToken();
    EXPECT_NE(refreshed, first);
    EXPECT_TRUE(m_service->IsValidToken(refreshed));
    const auto requests = m_service->Requests();
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(requests[requests.size() - 2].target.rfind("/v2/windows?", 0), 0u);
    EXPECT_EQ(requests.back().target, "/v1/users/info");
    EXPECT_EQ(requests.back().authorization, "Bearer " + first);

    later->SignOut();
    EXPECT_FALSE(later->IsSignedIn());
    EXPECT_EQ(later->GetAuthToken(), refreshed);

    // The same token again changes nothing; an empty one signs out and restarts the clock.
    later->SetAuthToken(refreshed);
    EXPECT_EQ(later->Deauthorize(), IWR_OK);
    EXPECT_TRUE(later->GetAuthToken().empty());
    EXPECT_FALSE(m_service->IsValidToken(refreshed));
    EXPECT_EQ(later->CheckAuthToken(), IWR_OTHER_ERROR);  // no token: nothing sent

    // A revoked token fails the check (401) and signs out.
    auto stale = MakeManager();
    stale->SetAuthToken(refreshed);
    EXPECT_EQ(stale->CheckAuthToken(), IWR_BAD_LOGIN);
    EXPECT_FALSE(stale->IsSignedIn());
    // A failed configuration fetch signs out with the configuration's result.
    m_service->ForceStatus("/v2/windows", 423);
    stale->SetAuthToken(first);
    EXPECT_EQ(stale->CheckAuthToken(), IWR_LOCKED_LOGIN);
    m_service->ClearForced();
    m_service->ForceStatus("/v1/users/info", 500);
    EXPECT_EQ(stale->CheckAuthToken(), IWR_OTHER_ERROR);
    m_service->ClearForced();
    m_service->ForceStatus("/v1/users/auth", 404);
    stale->SetAuthToken(first);
    EXPECT_EQ(stale->Deauthorize(), IWR_OTHER_ERROR);
    EXPECT_TRUE(stale->GetAuthToken().empty());  // dropped even when the request fails

    const std::string log = LogText();
    EXPECT_EQ(log.find(first), std::string::npos);
    EXPECT_EQ(log.find(refreshed), std::string::npos);
}

TEST_F(ManagerTest, ConfigurationFlagsWithTypesAndDefaults) {
    StartService();
    m_service->SetV2Configuration(R"({
        "device": ")" + m_service->BaseUrl() + R"(/v2/device/",
        "cert-device": "http://evil.example/v2/cert/device/",
        "cwc-code": "https://evil.example/v2/cwc/code",
        "sign-out": "https://pages.example/sign-out",
        "meta": {
            "pc-udp-only-mode-enabled": true,
            "pc-enable-clipboard-sync": "true",
            "pc-maximum-encode-failures": 5,
            "fraction": 5.5,
            "too-big": 8589934592,
            "object": {"a": 1},
            "nothing": null
        }})");
    auto m = MakeManager();
    IvraV2Configuration config;
    ASSERT_EQ(m->GetV2Configuration(config), IWR_OK);
    EXPECT_EQ(config.m_flags.size(), 3u);
    m->ApplyV2Configuration(config);
    EXPECT_TRUE(m->GetBoolFeatureFlag(L"pc-udp-only-mode-enabled", false));
    EXPECT_TRUE(m->GetBoolFeatureFlagById(IFF_UDP_ONLY_MODE_ENABLED, false));
    // A string "true" is a String flag: the boolean lookup keeps its default.
    EXPECT_FALSE(m->GetBoolFeatureFlag(L"pc-enable-clipboard-sync", false));
    EXPECT_EQ(m->GetStringFeatureFlag(L"pc-enable-clipboard-sync", L"x"), L"true");
    EXPECT_EQ(m->GetIntFeatureFlagById(0, -1), 5);
    EXPECT_EQ(m->GetIntFeatureFlag(L"fraction", -1), -1);
    EXPECT_TRUE(m->GetBoolFeatureFlagById(IvraFeatureFlagId(15), true));
    // The service address is taken; addresses elsewhere or over http are refused; pages are kept.
    EXPECT_EQ(m->GetDeviceURL(), m_service->BaseUrl() + "/v2/device/");
    EXPECT_EQ(m->GetDeviceCertURL(), m_service->BaseUrl() + "/v2/cert/device/");
    EXPECT_EQ(m->GetSharingCodeURL(), m_service->BaseUrl() + "/v2/cwc/code");
    EXPECT_EQ(m->GetSignOutURL(), "https://pages.example/sign-out");
    const std::string log = LogText();
    EXPECT_NE(log.find("Unsupported feature data type for [fraction]"), std::string::npos);
    EXPECT_NE(log.find("Unsupported feature data type for [too-big]"), std::string::npos);
    EXPECT_NE(log.find("Refusing 'http://evil.example/v2/cert/device/' for m_DeviceCertURL"), std::string::npos);
    EXPECT_NE(log.find("Unable to find boolean feature flag 'unknown', using default value 1"), std::string::npos);
    EXPECT_NE(log.find("Signed-in Feature Flag: Name = [pc-udp-only-mode-enabled] Value = true (Boolean)"),
              std::string::npos);
    const auto requests = m_service->Requests();
    EXPECT_NE(requests.back().target.find("device_uuid=pc-uuid-1&device_type=Windows&device_os=win10&device_name=test-pc"),
              std::string::npos);

    // One flag replaces ten; no "meta" keeps them; a mistyped address fails the whole answer.
    m_service->SetV2Configuration(R"({"meta": {"only": 1}})");
    ASSERT_EQ(m->GetV2Configuration(config), IWR_OK);
    m->ApplyV2Configuration(config);
    EXPECT_EQ(m->GetFeatureFlags().size(), 1u);
    m_service->SetV2Configuration(R"({"sign-out": "https://pages.example/x"})");
    ASSERT_EQ(m->GetV2Configuration(config), IWR_OK);
    m->ApplyV2Configuration(config);
    EXPECT_EQ(m->GetFeatureFlags().size(), 1u);
    IvraV2Configuration untouched;
    untouched.m_deviceURL = L"kept";
    m_service->SetV2Configuration(R"({"device": 7})");
    EXPECT_EQ(m->GetV2Configuration(untouched), IWR_NET_ERROR);
    EXPECT_EQ(untouched.m_deviceURL, L"kept");
    for (const auto& [status, expected] : {std::pair{403, IWR_BAD_LOGIN}, {423, IWR_LOCKED_LOGIN}, {500, IWR_NET_ERROR}}) {
        m_service->ForceStatus("/v2/windows", status);
        EXPECT_EQ(m->GetV2Configuration(untouched), expected);
        EXPECT_EQ(untouched.m_deviceURL, L"kept");
        m_service->ClearForced();
    }
    // A 200 declared as another content type is an HTTP failure.
    m_service->ForceStatus("/v2/windows", 200, "not json");
    EXPECT_EQ(m->GetV2Configuration(untouched), IWR_NET_ERROR);
}

TEST_F(ManagerTest, UrlRules) {
    IvraWebManager m(false);
    EXPECT_EQ(m.GetServerEnvironment(), -1);
    EXPECT_EQ(IvraWebManager::GetServerEnvironmentName(-1), L"UNKNOWN");
    const std::wstring production = m.GetDefaultRdpServicesUrl();
    m.SetServerEnvironment(3);
    EXPECT_EQ(m.GetDefaultRdpServicesUrl(), production);
    m.SetServerEnvironment(1);
    EXPECT_NE(m.GetDefaultRdpServicesUrl(), production);
    m.SetServerEnvironment(0);

    // The endpoint map: empty gives the default without a line; exact beats an earlier prefix.
    m.m_baseRdpServicesUrl = L"https://base.example";
    EXPECT_EQ(m.MapServiceUrl(L"/v1/users/create"), production);
    m.m_servicesMap = {{L"/v1/users", L"https://a.example"}, {L"/v1/users/create", L"https://b.example"}};
    EXPECT_EQ(m.MapServiceUrl(L"/V1/USERS/CREATE"), L"https://b.example");
    EXPECT_EQ(m.MapServiceUrl(L"/v1/users/forgotPassword"), L"https://a.example");
    EXPECT_EQ(m.MapServiceUrl(L"/v1/prefs/all"), L"https://base.example");

    // The web-socket base: "/ws" is cut in the path only.
    struct Case {
        const wchar_t* configured;
        const wchar_t* expected;
    };
    const Case cases[] = {
        {L"https://wss.example.net/ws/win10/pc/1", L"https://wss.example.net"},
        {L"https://ws.example.net/ws", L"https://ws.example.net"},
        {L"https://ws.example.net/socket", L"https://ws.example.net/socket"},
        {L"https://host.example:8443/ws", L"https://host.example:8443"},
    };
    for (const Case& c : cases) {
        m.m_WebSocketsURL = c.configured;
        EXPECT_EQ(m.GenerateWebSocketBaseURL(), c.expected) << std::string(c.configured, c.configured + wcslen(c.configured));
    }
    setenv("IVRA_WEB_SOCKET_BASE_URL_OVERRIDE", "https://override.example", 1);
    EXPECT_EQ(m.GenerateWebSocketBaseURL(), L"https://override.example");
    unsetenv("IVRA_WEB_SOCKET_BASE_URL_OVERRIDE");

    EXPECT_EQ(m.GetUserAgent(L""), L"Ivra Display/unknown_version (Windows x86_64)");
    m.SetAppVersion(L"1.2");
    EXPECT_EQ(m.BuildWebSocketPath(), L"/ws/win10/pc/1.2");

    // Only https addresses of the configured service receive credentials.
    m.SetServicesBaseOverride(L"https://localhost:4443");
    EXPECT_TRUE(m.IsTrustedServiceUrl(L"https://LOCALHOST:4443/v1/users/auth"));
    EXPECT_FALSE(m.IsTrustedServiceUrl(L"http://localhost:4443/v1/users/auth"));
    EXPECT_FALSE(m.IsTrustedServiceUrl(L"https://localhost:4444/v1/users/auth"));
    EXPECT_FALSE(m.IsTrustedServiceUrl(L"https://localhost.evil.example:4443/"));
    EXPECT_FALSE(m.IsTrustedServiceUrl(L"https://user@localhost:4443/"));
    m.m_V1BaseURL = L"http://localhost:4443";
    m.SetUserCredentials(L"a@b.c", L"pw");
    EXPECT_EQ(m.SignIn(), IWR_NET_ERROR);
    EXPECT_NE(LogText().find("Refusing to send a request to 'http://localhost:4443/v1/users/auth'"), std::string::npos);
}

TEST_F(ManagerTest, CredentialsChangeClearsSignedIn) {
    StartService();
    auto m = MakeManager();
    m->SetUserCredentials(W(kEmail), W(kPassword));
    ASSERT_EQ(m->SignIn(), IWR_OK);
    m->SetUserCredentials(W(kEmail), W(kPassword));
    EXPECT_TRUE(m->IsSignedIn());
    m->SetUserCredentials(L"USER@example.com", W(kPassword));
    EXPECT_FALSE(m->IsSignedIn());
    ASSERT_EQ((m->SetUserCredentials(W(kEmail), W(kPassword)), m->SignIn()), IWR_OK);
    m->SetThisDeviceUUID(L"pc-uuid-1");  // unchanged: still signed in
    EXPECT_TRUE(m->IsSignedIn());
    m->SetThisDeviceName(L"renamed");
    EXPECT_FALSE(m->IsSignedIn());
}

TEST_F(ManagerTest, ProgramSettingsReachTheService) {
    StartService();
    {
        IvraSettingsStore settings;
        settings.setValue(IvraSettingsStore::MainStore, kSettingServicesBaseURL, QString::fromStdString(m_service->BaseUrl()));
        settings.setValue(IvraSettingsStore::MainStore, kSettingServicesCAFile, QString::fromStdString(m_cert));
        IvraWebManager m(false);
        ApplyWebServiceSettings(m, settings);
        m.SetUserCredentials(W(kEmail), W(kPassword));
        EXPECT_EQ(m.SignIn(), IWR_OK);
    }
    // Kept in the settings file; emptied, the built-in hosts are back.
    IvraSettingsStore empty;
    empty.setValue(IvraSettingsStore::MainStore, kSettingServicesBaseURL, QString());
    IvraWebManager builtIn(false);
    ApplyWebServiceSettings(builtIn, empty);
    EXPECT_FALSE(builtIn.IsTrustedServiceUrl(Utf8ToWide(m_service->BaseUrl())));
}

TEST_F(ManagerTest, ServiceRestartBetweenRequests) {
    StartService();
    auto m = MakeManager(5);
    m->SetUserCredentials(W(kEmail), W(kPassword));
    ASSERT_EQ(m->SignIn(), IWR_OK);
    // The kept connection dies with the service; the next request opens a new one to its successor.
    const uint16_t port = m_service->Port();
    m_service.reset();
    EXPECT_EQ(m->SignIn(), IWR_NET_ERROR);
    m_service = std::make_unique<IvraTestPeer::TestAccountService>();
    m_service->SetAccount(kEmail, HashAccountPassword(kPassword));
    ASSERT_TRUE(m_service->Start(m_cert, m_key, port));
    EXPECT_EQ(m->SignIn(), IWR_OK);
    EXPECT_TRUE(m_service->IsValidToken(m->GetAuthToken()));
}
