// The event catalogue: the body of every event, the common properties, the connection records, sampling,
// sign-in, consent and secrets. The reporter's own sender thread runs; the transport keeps the posts.
#include "Subsystems/telemetry/tests/analytics_support.h"
#include "Subsystems/telemetry/tests/analytics_test_access.h"

#include "Subsystems/utility/Ivra_Text.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <thread>

using namespace IvraTest;
using web::json::value;

namespace {

const char* kCommon = R"J({"token":"11111111111111111111111111111111","distinct_id":"0b1c2d3e-0000-11ee-8000-0242ac120002",
  "app_version":"3.0.9.1","edition":"Ivra Display","Platform":"Windows","os_name":"Debian GNU/Linux 12 (bookworm)",
  "$os":"Windows","device_brand":"Maker","device_model":"Model 7","language":"en-us","Remote Access Enabled":0,
  "Privacy Mode":0,"Disabled Backup Wifi Connections":0,"File Transfer Enabled":"disabled","time":1700000000123,
  "$insert_id":"1700000000123-0"})J";

class Catalogue : public ::testing::Test {
protected:
    void SetUp() override {
        MixPanelAnalyticsTestAccess::OweFirstDisplayDriverReport();
        m_reporter = std::make_unique<Ivra_MixPanelAnalytics>(m_transport, m_consent, TestConfig());
        WriteIdentity(*m_reporter);
    }
    // Every event posted so far, once the sender has nothing left.
    std::vector<value> Events() {
        EXPECT_TRUE(m_reporter->WaitUntilIdle(std::chrono::seconds(10)));
        return m_transport.Events();
    }
    std::vector<std::string> Names() {
        std::vector<std::string> names;
        for (value& e : Events()) names.push_back(e[0]["event"].as_string());
        return names;
    }
    value Last() {
        std::vector<value> events = Events();
        return events.empty() ? value() : events.back();
    }
    static value Prop(value event, const char* key) {
        value& p = event[0]["properties"];
        return p.has_field(key) ? p[key] : value();
    }

    KeepingTransport m_transport;
    ConsentSwitch m_consent;
    std::unique_ptr<Ivra_MixPanelAnalytics> m_reporter;
};

// The whole body of each event of the catalogue, as the first event of a fresh reporter.
TEST_F(Catalogue, GoldenBodies) {
    AnalyticsCwcAuthenticatedInfo authenticated{L"host", 5, L"full"};
    AnalyticsCwcFailureInfo failure{L"viewer", L"denied", L"other@example.com", L"192.0.2.7", 42, 403};
    AnalyticsCwcFailureInfo failureNoEmail{L"viewer", L"timeout", L"", L"192.0.2.7", 42, 403};
    AnalyticsCwcPacketDroppedInfo dropped{L"control", L"late"};
    AnalyticsConnectionStartInfo start;
    start.success = true;
    start.connectionType = 3;
    start.connectionRoute = 2;
    start.connectedDeviceType = 5;
    start.connectionAccessType = 1;
    start.connectingDeviceOS = L"iPadOS";
    start.connectionTime = 1250;
    start.remoteAppVersionText = L"2.1.0";
    start.remoteAppVersion = 201;
    start.connectionState = L"connected";
    start.isMultipleHostConnection = true;
    start.totalHostConnections = 2;
    start.connectionId = L"c1";
    AnalyticsConnectionStartInfo failedStart;
    failedStart.connectionId = L"c2";
    failedStart.connectionState = L"failed";
    failedStart.errorMessage = L"refused";

    struct Case {
        const char* event;
        std::function<void(Ivra_MixPanelAnalytics&)> act;
        const char* own;
    } cases[] = {
        {"Application Start", [](auto& r) { r.ReportApplicationStart(true, false, 2); },
         R"J({"Is First Start":1,"Previous Session Crashed":0,"Monitor Count":2})J"},
        {"Application End", [](auto& r) { r.ReportApplicationEnd(); }, "{}"},
        {"Switching to backup wireless connection", [](auto& r) { r.ReportSwitchingToBackupWireless(); }, "{}"},
        {"Switching to wired connection", [](auto& r) { r.ReportSwitchingToWired(); }, "{}"},
        {"Connection Error", [](auto& r) { r.ReportConnectionError(7); }, R"J({"Error Type":7})J"},
        {"Consented To Analytics", [](auto& r) { r.ReportConsentedToAnalytics(true); },
         R"J({"User Consented To Analytics":1,"$ip":"0"})J"},
        {"Mirror Matching", [](auto& r) { r.ReportEvent(L"Mirror Matching"); }, "{}"},
        {"Proxy Connection", [](auto& r) { r.ReportProxyConnection(L"198.51.100.4", 443); },
         R"J({"Proxy IP":"198.51.100.4","Proxy Port":443})J"},
        {"Proxy Failure", [](auto& r) { r.ReportProxyFailure(L"connect", 10061); },
         R"J({"Proxy Failed Function":"connect","Proxy Error Code":10061})J"},
        {"Display Driver Status", [](auto& r) { r.ReportDisplayDriverStatus(false); }, R"J({"Display Driver Found":0})J"},
        {"Connection Streaming", [](auto& r) { r.ReportConnectionStreaming(true, 1920, 1080, 1, L"H264", L"c9"); },
         R"J({"Is Mirrored":1,"Target Display Width":1920,"Target Display Height":1080,"Target Orientation":1,
             "Video Codec":"H264","Connection ID":"c9"})J"},
        {"Connection Start", [&](auto& r) { r.ReportConnectionStart(start); },
         R"J({"Connection Success":1,"Connection Type":3,"Connection Route":2,"Connected Device Type":5,
             "Connection Access Type":1,"Connection State":"connected","Connection ID":"c1",
             "Is Multiple Host Connection":1,"Total Host Connections":2,"Connecting Device OS":"iPadOS",
             "Connection Time":1250,"Remote Application Version String":"2.1.0","Remote Application Version":201})J"},
        {"Connection Start", [&](auto& r) { r.ReportConnectionStart(failedStart); },
         R"J({"Connection Success":0,"Connection Type":0,"Connection Route":0,"Connected Device Type":0,
             "Connection Access Type":0,"Connection State":"failed","Connection ID":"c2",
             "Is Multiple Host Connection":0,"Error Message":"refused"})J"},
        {"Connect With Code Started", [](auto& r) { r.ReportConnectWithCodeEvent(0, L"host"); }, R"J({"role":"host"})J"},
        {"Connect with Code Authenticated", [&](auto& r) { r.ReportConnectWithCodeEvent(1, &authenticated); },
         R"J({"role":"host","capabilities":5,"type":"full"})J"},
        {"Connect with Code Failed", [&](auto& r) { r.ReportConnectWithCodeEvent(2, &failure); },
         R"J({"role":"viewer","failure_reason":"denied","request_email":"other@example.com",
             "request_ip_address":"192.0.2.7","request_device_id":42,"request_server_response":403})J"},
        {"Connect with Code Failed", [&](auto& r) { r.ReportConnectWithCodeEvent(2, &failureNoEmail); },
         R"J({"role":"viewer","failure_reason":"timeout"})J"},
        {"User IDs Differ But CwC Not Supported", [](auto& r) { r.ReportConnectWithCodeEvent(3, nullptr); }, "{}"},
        {"Connect with Code Packet Dropped", [&](auto& r) { r.ReportConnectWithCodeEvent(4, &dropped); },
         R"J({"type":"control","subtype":"late"})J"},
        {"Connect with Code Verifying Partner Code", [](auto& r) { r.ReportConnectWithCodeEvent(5, nullptr); }, "{}"},
        {"Remote Devices Tab Selected", [](auto& r) { r.ReportConnectWithCodeEvent(6, nullptr); }, "{}"},
        {"Connect with Code Invalid Analytics Data", [&](auto& r) { r.ReportConnectWithCodeEvent(7, &failure); }, "{}"},
        {"File Transfer Action", [](auto& r) { r.ReportFileTransferEvent(1, L"upload"); }, R"J({"actionType":"upload"})J"},
        {"File Transfer Complete", [](auto& r) { r.ReportFileTransferEvent(2, L"ok"); }, R"J({"transferStatus":"ok"})J"},
        {"File Transfer CWC Enabled", [](auto& r) { r.ReportFileTransferEvent(3, L"enabled"); }, R"J({"state":"enabled"})J"},
        {"File Transfer Invalid Analytics Data", [](auto& r) { r.ReportFileTransferEvent(9, L"x"); }, "{}"},
        {"Clipboard Sync Status", [](auto& r) { r.ReportClipboardSyncEvent(0, L"on"); },
         R"J({"Clipboard Sync Enabled State":"on"})J"},
        {"Clipboard Sync Invalid Analytics Data", [](auto& r) { r.ReportClipboardSyncEvent(1, L"on"); }, "{}"},
        {"Fit Screen Enabled", [](auto& r) { r.ReportFitScreenEvent(0, L"yes"); }, R"J({"Fit Screen Enabled State":"yes"})J"},
        {"Fit Screen Resize Event", [](auto& r) { r.ReportFitScreenEvent(1, L"1280x800"); },
         R"J({"Fit Screen Resize":"1280x800"})J"},
        {"Fit Screen Overlay Event", [](auto& r) { r.ReportFitScreenEvent(2, L"true"); }, R"J({"Overlay Dismissed":"true"})J"},
        {"Fit Screen invalid Analytics Data", [](auto& r) { r.ReportFitScreenEvent(3, nullptr); }, "{}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.event);
        MixPanelAnalyticsTestAccess::OweFirstDisplayDriverReport();
        KeepingTransport transport;
        {
            Ivra_MixPanelAnalytics r(transport, m_consent, TestConfig());
            WriteIdentity(r);
            c.act(r);
        }
        std::vector<value> events = transport.Events();
        ASSERT_EQ(events.size(), 1u);
        value expected = value::array(1);
        expected[0] = value::object();
        expected[0]["event"] = value::string(c.event);
        value props = value::parse(kCommon);
        const value own = value::parse(c.own);
        for (const auto& [key, v] : own.as_object()) props[key] = v;
        expected[0]["properties"] = props;
        EXPECT_EQ(events[0], expected) << events[0].serialize();
    }
}

TEST_F(Catalogue, SignInDecidesTheIdentity) {
    m_reporter->ReportEvent(L"before");
    m_reporter->ReportLogIn(L"user@example.com");
    m_reporter->ReportEvent(L"during");
    m_reporter->ReportLogOut();
    m_reporter->ReportLogOut();  // signed out already: nothing
    m_reporter->ReportEvent(L"after");
    std::vector<value> events = Events();
    ASSERT_EQ(events.size(), 5u);
    const char* names[] = {"before", "Log In", "during", "Log Out", "after"};
    const char* distinct[] = {"0b1c2d3e-0000-11ee-8000-0242ac120002", "user@example.com", "user@example.com",
                              "user@example.com", "0b1c2d3e-0000-11ee-8000-0242ac120002"};
    for (size_t i = 0; i < events.size(); ++i) {
        SCOPED_TRACE(names[i]);
        EXPECT_EQ(events[i][0]["event"].as_string(), names[i]);
        EXPECT_EQ(Prop(events[i], "distinct_id").as_string(), distinct[i]);
        const bool signedIn = i >= 1 && i <= 3;
        EXPECT_EQ(Prop(events[i], "email").is_null(), !signedIn);
        EXPECT_EQ(Prop(events[i], "$user_id").is_null(), !signedIn);
        if (signedIn) {
            EXPECT_EQ(Prop(events[i], "$user_id").as_string(), "user@example.com");
        }
        EXPECT_TRUE(Prop(events[i], "$ip").is_null());
    }
}

TEST_F(Catalogue, InsertIdsAndTheSecondCommonPass) {
    m_reporter->m_OSBuild = 22631;
    m_reporter->ReportEvent(L"one");
    m_reporter->ReportFileTransferEvent(0, L"Enabled");  // common properties written twice: 1 and 2
    m_reporter->ReportFileTransferEvent(3, L"enabled");  // lower case: the state stays
    m_reporter->ReportEvent(L"four");
    std::vector<value> events = Events();
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(Prop(events[0], "$insert_id").as_string(), "1700000000123-0");
    EXPECT_EQ(Prop(events[1], "$insert_id").as_string(), "1700000000123-2");
    EXPECT_EQ(Prop(events[1], "File Transfer Enabled").as_string(), "Enabled");
    EXPECT_EQ(Prop(events[1], "state").as_string(), "Enabled");
    EXPECT_EQ(Prop(events[2], "$insert_id").as_string(), "1700000000123-3");
    EXPECT_EQ(Prop(events[2], "File Transfer Enabled").as_string(), "Enabled");
    EXPECT_EQ(Prop(events[3], "os_build").as_number().to_uint64(), 22631u);

    // Kind 0 with another text replaces the state; kind 3 with "Enabled" sets it again.
    m_reporter->ReportFileTransferEvent(0, L"disabled");
    EXPECT_EQ(Prop(Last(), "File Transfer Enabled").as_string(), "disabled");
    m_reporter->ReportFileTransferEvent(3, L"Enabled");
    EXPECT_EQ(Prop(Last(), "File Transfer Enabled").as_string(), "Enabled");
}

TEST_F(Catalogue, InsertIdsStayUniqueAcrossThreads) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([this] {
            for (int i = 0; i < 250; ++i) m_reporter->ReportEvent(L"burst");
        });
    for (auto& t : threads) t.join();
    std::set<std::string> ids;
    for (value& e : Events()) ids.insert(Prop(e, "$insert_id").as_string());
    EXPECT_EQ(ids.size(), 1000u);
}

TEST_F(Catalogue, ConnectionRecordRules) {
    AnalyticsConnectionStartInfo start;
    start.success = true;
    start.connectionType = 3;
    start.connectionId = L"a";
    m_reporter->ReportConnectionStart(start);
    m_reporter->ReportConnectionStart(start);  // the same id: nothing
    EXPECT_EQ(m_reporter->m_LastConnectionType.load(), 3);
    m_reporter->UpdateSuperPropertyText(L"5.0", L"a");
    m_reporter->UpdateSuperPropertyInt(500, L"a");
    m_reporter->UpdateSuperPropertyInt(1, L"nobody");

    m_reporter->ReportConnectionStreaming(false, 800, 600, 0, L"H264", L"a");
    m_reporter->ReportConnectionStreaming(false, 800, 600, 0, L"H264", L"a");  // unchanged: nothing
    m_reporter->ReportConnectionStreaming(false, 800, 600, 0, L"H265", L"a");  // the codec alone changed
    m_reporter->ReportConnectionStreaming(false, 800, 600, 0, L"H265", L"x");  // never started: always
    m_reporter->ReportConnectionStreaming(false, 800, 600, 0, L"H265", L"x");

    AnalyticsRDPConnectionInfo rdp;
    rdp.rdpConnectionType = 1;
    rdp.connectionId = L"a";
    m_reporter->ReportRDPConnectionInfo(rdp);
    m_reporter->ReportRDPConnectionInfo(rdp);  // the same type: nothing
    rdp.connectionId = L"x";
    m_reporter->ReportRDPConnectionInfo(rdp);  // no record: nothing

    AnalyticsConnectionStatistics stats;
    stats.connectionId = L"a";
    stats.encodeTimeMaximum = 9;
    stats.encodeTimeAverage = 4;
    stats.averageTransferredFileSize = 1234567890123;
    m_reporter->ReportConnectionEnd(stats);
    m_reporter->ReportConnectionEnd(stats);  // removed: nothing

    std::vector<value> events = Events();
    std::vector<std::string> names;
    for (const value& e : events) names.push_back(e.at(0).at("event").as_string());
    EXPECT_EQ(names, (std::vector<std::string>{"Connection Start", "Connection Streaming", "Connection Streaming",
                                               "Connection Streaming", "Connection Streaming", "RDP Connection Info",
                                               "Connection End"}));
    const value info = events[5];
    EXPECT_EQ(Prop(info, "Is RDP Host").as_integer(), 1);
    EXPECT_EQ(Prop(info, "Stream Start Time").as_number().to_int64(), 0);
    const value end = events.back();
    EXPECT_EQ(Prop(end, "Session Duration").as_integer(), 0);
    EXPECT_EQ(Prop(end, "RDP Connection Type").as_integer(), 1);
    EXPECT_EQ(Prop(end, "Encode Video Codec").as_string(), "H265");
    EXPECT_EQ(Prop(end, "Remote Application Version String").as_string(), "5.0");
    EXPECT_EQ(Prop(end, "Remote Application Version").as_integer(), 500);
    EXPECT_EQ(Prop(end, "Average Transferred File Size").as_number().to_int64(), 1234567890123);
    EXPECT_TRUE(Prop(end, "Connection Latency Average").is_null());
    EXPECT_TRUE(Prop(end, "Decode Time Maximum").is_null());
    EXPECT_FALSE(m_reporter->HasSuperProperty(L"a"));
}

TEST_F(Catalogue, ApplicationEndEndsEveryConnection) {
    AnalyticsConnectionStartInfo start;
    start.connectionId = L"b";  // a failed start keeps a record too, with no start time
    m_reporter->ReportConnectionStart(start);
    start.connectionId = L"a";
    start.success = true;
    m_reporter->ReportConnectionStart(start);
    m_reporter->ReportApplicationEnd();
    std::vector<value> events = Events();
    ASSERT_EQ(events.size(), 5u);
    EXPECT_EQ(Prop(events[2], "Connection ID").as_string(), "a");
    EXPECT_EQ(Prop(events[3], "Connection ID").as_string(), "b");
    for (int i : {2, 3}) {
        EXPECT_EQ(events[i][0]["event"].as_string(), "Connection End");
        EXPECT_EQ(Prop(events[i], "Average Transferred File Size").as_integer(), 0);
        EXPECT_EQ(Prop(events[i], "Session Duration").as_integer(), 0) << "a failed start has lasted no minutes";
        EXPECT_TRUE(Prop(events[i], "Encode Time Average").is_null());
    }
    EXPECT_EQ(events[4][0]["event"].as_string(), "Application End");
    EXPECT_TRUE(m_reporter->GetSuperProperties().empty());
}

TEST_F(Catalogue, DisplayDriverStatusOnFirstReportAndChange) {
    for (bool found : {false, false, true, true, false}) m_reporter->ReportDisplayDriverStatus(found);
    std::vector<value> events = Events();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(Prop(events[0], "Display Driver Found").as_integer(), 0);
    EXPECT_EQ(Prop(events[1], "Display Driver Found").as_integer(), 1);
    EXPECT_EQ(Prop(events[2], "Display Driver Found").as_integer(), 0);
}

TEST_F(Catalogue, Sampling) {
    EXPECT_EQ(m_reporter->SetSamplingRate(0), 0);
    m_reporter->ReportEvent(L"excluded");
    m_reporter->ReportLogIn(L"user@example.com");
    EXPECT_EQ(m_reporter->UserEmail(), L"") << "an excluded reporter does nothing at all";
    EXPECT_EQ(m_reporter->SetSamplingRate(1.5), 1);
    m_reporter->ReportEvent(L"included");
    for (int i = 0; i < 50; ++i) {
        const double draw = m_reporter->SetSamplingRate(0.5);
        ASSERT_GE(draw, 0.0);
        ASSERT_LE(draw, 1.0);
        EXPECT_EQ(m_reporter->m_ExcludedBySampling.load(), draw > 0.5);
    }
    m_reporter->SetSamplingRate(1);
    EXPECT_EQ(Names(), std::vector<std::string>{"included"});
}

TEST_F(Catalogue, TextPropertiesJoinEveryEvent) {
    m_reporter->SetTextProperty(L"CPU Brand", L"Test CPU");
    m_reporter->SetTextProperty(L"User Logged In", L"No");
    m_reporter->SetTextProperty(L"Show Monitor Orientation Animation", L"");  // empty: left out
    m_reporter->SetTextProperty(L"role", L"text property");                   // replaces the event's own
    m_reporter->ReportConnectWithCodeEvent(0, L"host");
    const value e = Last();
    EXPECT_EQ(Prop(e, "CPU Brand").as_string(), "Test CPU");
    EXPECT_EQ(Prop(e, "User Logged In").as_string(), "No");
    EXPECT_TRUE(Prop(e, "Show Monitor Orientation Animation").is_null());
    EXPECT_EQ(Prop(e, "role").as_string(), "text property");
}

TEST_F(Catalogue, NothingLeavesWithoutConsent) {
    m_consent.Set(false);
    m_reporter->ReportConsentedToAnalytics(false);
    m_reporter->ReportEvent(L"declined");
    EXPECT_TRUE(Events().empty());
    EXPECT_EQ(m_reporter->Counters().droppedNoConsent, 2u);
    m_consent.Set(true);
    m_reporter->ReportEvent(L"agreed");
    EXPECT_EQ(Names(), std::vector<std::string>{"agreed"});
}

TEST_F(Catalogue, SecretsInCallerTextsAreMasked) {
    struct Case {
        const wchar_t* in;
        const wchar_t* out;
    } cases[] = {
        {L"plain text stays", L"plain text stays"},
        {L"GET /v1/x?token=abc123&mode=2", L"GET /v1/x?token=***&mode=2"},
        {L"access_code=987654 refused", L"access_code=*** refused"},
        {L"password: hunter2", L"password: ***"},
        {L"Authorization: Bearer eyJhbGciOi.x.y", L"Authorization: Bearer ***"},
        {L"opened ivra://auth/success?code=s3cret&state=1", L"opened ivra://auth/success?***"},
        {L"error code 10054", L"error code 10054"},
        {L"passwordHash=\"a1b2\"", L"passwordHash=\"***\""},
        {L"Ivra Display", L"Ivra Display"},
    };
    for (const Case& c : cases) EXPECT_EQ(MaskSecrets(c.in), c.out) << WideToUtf8(c.in);

    m_reporter->SetTextProperty(L"Note", L"key=ffff");
    AnalyticsConnectionStartInfo start;
    start.connectionId = L"s";
    start.errorMessage = L"sign-in failed for token=abcdef";
    m_reporter->ReportConnectionStart(start);
    m_reporter->ReportEvent(L"launched ivra://connect?code=1234");
    std::vector<value> events = Events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(Prop(events[0], "Error Message").as_string(), "sign-in failed for token=***");
    EXPECT_EQ(Prop(events[0], "Note").as_string(), "key=***");
    EXPECT_EQ(events[1][0]["event"].as_string(), "launched ivra://connect?***");
}

TEST_F(Catalogue, TokensAndUrls) {
    EXPECT_EQ(m_reporter->GetProjectToken(), L"11111111111111111111111111111111");
    m_reporter->m_Mode = 0;
    EXPECT_EQ(m_reporter->GetProjectToken(), L"00000000000000000000000000000000");
    m_reporter->m_Mode = 2;
    EXPECT_EQ(m_reporter->GetProjectToken(), L"NOT DEFINED");
    m_reporter->ReportEvent(L"x");
    EXPECT_EQ(Prop(Last(), "token").as_string(), "NOT DEFINED");

    EXPECT_EQ(m_reporter->GetTrackURL(), L"https://analytics.invalid/track?ip=1");
    m_reporter->SetBaseURL(L"https://proxy.invalid");
    EXPECT_EQ(m_reporter->GetTrackURL(), L"https://proxy.invalid/track?ip=1");
    EXPECT_EQ(m_reporter->GetIdentifyURL(), L"https://proxy.invalid/track?ip=1&verbose=1#create-identity");
    EXPECT_EQ(m_reporter->GetReporterType(), 1);
    EXPECT_EQ(m_reporter->m_Name, "MixPanel");

    KeepingTransport t;
    std::unique_ptr<Ivra_AnalyticsReporter> made(CreateReporter(1, t, m_consent));
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->m_AnalyticsId.size(), 36u);
    EXPECT_EQ(CreateReporter(0, t, m_consent), nullptr);
}

}  // namespace

#include "Subsystems/telemetry/Ivra_AnalyticsSettings.h"
#include "Subsystems/utility/IvraSettingsStore.h"

#include <filesystem>
#include <regex>

namespace {

TEST(AnalyticsSettings, TokensAndBaseFromTheSettingsStore) {
    char tmpl[] = "/tmp/ivra-analytics-settings-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    setenv("IVRA_ROOT", tmpl, 1);
    {
        IvraSettingsStore settings;
        const Ivra_MixPanelConfig defaults = AnalyticsConfigFromSettings(settings);
        for (const std::wstring& token : {defaults.projectTokenMode0, defaults.projectTokenMode1})
            EXPECT_TRUE(std::regex_match(WideToUtf8(token), std::regex("[0-9a-f]{32}"))) << WideToUtf8(token);
        EXPECT_EQ(defaults.publicApiBase.rfind(L"https://", 0), 0u);
        EXPECT_EQ(AnalyticsCAFileFromSettings(settings), "");

        settings.setValue(IvraSettingsStore::MainStore, kSettingAnalyticsProjectToken1, QStringLiteral("ffffffffffffffffffffffffffffffff"));
        settings.setValue(IvraSettingsStore::MainStore, kSettingAnalyticsPublicBaseURL, QStringLiteral("https://collector.invalid"));
        settings.setValue(IvraSettingsStore::MainStore, "ServicesCAFile", QStringLiteral("/etc/ivra/ca.pem"));
        const Ivra_MixPanelConfig set = AnalyticsConfigFromSettings(settings);
        EXPECT_EQ(set.projectTokenMode1, L"ffffffffffffffffffffffffffffffff");
        EXPECT_EQ(set.projectTokenMode0, defaults.projectTokenMode0);
        EXPECT_EQ(set.publicApiBase, L"https://collector.invalid");
        EXPECT_EQ(AnalyticsCAFileFromSettings(settings), "/etc/ivra/ca.pem");
    }
    unsetenv("IVRA_ROOT");
    std::filesystem::remove_all(tmpl);
}

}  // namespace
