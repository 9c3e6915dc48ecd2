// The reporter's delivery over real HTTPS to the loopback collector: order, wire form, identification,
// answers, retries, a collector that refuses, stalls or restarts, the queue bound, shut-down and TLS.
#include "Subsystems/telemetry/tests/analytics_support.h"

#include "Platform/debugout/tests/debugout_test_access.h"
#include "tests/peers/account_service/TestAccountService.h"
#include "tests/peers/analytics_collector/TestAnalyticsCollector.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>
#include <stdlib.h>

using namespace IvraTest;
using web::json::value;

namespace {

std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

std::string FormDecode(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size()) {
            out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += s[i] == '+' ? ' ' : s[i];
        }
    }
    return out;
}

class Transport : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/ivra-analytics-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        ASSERT_TRUE(IvraTestPeer::MakeSelfSignedCertificate(m_dir, &m_cert, &m_key)) << "openssl req failed";
        ASSERT_TRUE(m_collector.Start(m_cert, m_key));
        m_transport = MakeHttpsAnalyticsTransport(m_cert);
        Platform::debugout::DebugOutTestAccess::SetSink([this](std::string_view text) {
            std::lock_guard<std::mutex> lock(m_traceMutex);
            m_trace += text;
        });
    }
    void TearDown() override {
        Platform::debugout::DebugOutTestAccess::SetSink({});
        m_collector.Stop();
        std::filesystem::remove_all(m_dir);
    }
    std::unique_ptr<Ivra_MixPanelAnalytics> MakeReporter(Ivra_MixPanelConfig config = TestConfig()) {
        auto r = std::make_unique<Ivra_MixPanelAnalytics>(*m_transport, m_consent, std::move(config));
        WriteIdentity(*r);
        r->SetBaseURL(Wide(m_collector.BaseUrl()));
        return r;
    }
    std::string Trace() {
        std::lock_guard<std::mutex> lock(m_traceMutex);
        return m_trace;
    }
    static std::string EventName(const IvraTestPeer::CollectedRequest& r) {
        return value::parse(r.body)[0]["event"].as_string();
    }

    std::string m_dir, m_cert, m_key;
    IvraTestPeer::TestAnalyticsCollector m_collector;
    std::unique_ptr<Ivra_AnalyticsTransport> m_transport;
    ConsentSwitch m_consent;
    std::mutex m_traceMutex;
    std::string m_trace;
};

TEST_F(Transport, BurstIsPostedInOrderOneEventPerRequest) {
    auto r = MakeReporter();
    for (int i = 0; i < 10; ++i) r->ReportEvent(L"burst " + std::to_wstring(i));
    ASSERT_TRUE(r->WaitUntilIdle(std::chrono::seconds(20)));
    const auto requests = m_collector.Requests();
    ASSERT_EQ(requests.size(), 10u);
    for (size_t i = 0; i < requests.size(); ++i) {
        EXPECT_EQ(requests[i].method, "POST");
        EXPECT_EQ(requests[i].target, "/track?ip=1");
        EXPECT_EQ(requests[i].contentType, "application/json");
        EXPECT_EQ(requests[i].accept, "text/plain");
        const value body = value::parse(requests[i].body);
        ASSERT_TRUE(body.is_array());
        EXPECT_EQ(body.size(), 1u);
        EXPECT_EQ(EventName(requests[i]), "burst " + std::to_string(i));
    }
    EXPECT_EQ(r->Counters().delivered, 10u);
}

TEST_F(Transport, IdentifiesTheSignedInUserOnce) {
    auto r = MakeReporter();
    r->ReportEvent(L"signed out");
    ASSERT_TRUE(r->WaitUntilIdle(std::chrono::seconds(10)));
    r->ReportLogIn(L"a+b&c@example.com");
    ASSERT_TRUE(r->WaitUntilIdle(std::chrono::seconds(10)));
    r->ReportLogOut();
    r->ReportLogIn(L"second@example.com");
    r->ReportEvent(L"later");
    ASSERT_TRUE(r->WaitUntilIdle(std::chrono::seconds(10)));
    const auto requests = m_collector.Requests();
    std::vector<IvraTestPeer::CollectedRequest> identify;
    for (const auto& q : requests)
        if (q.target.rfind("/track?ip=1&verbose=1", 0) == 0) identify.push_back(q);
    ASSERT_EQ(identify.size(), 1u) << "one identification in the reporter's life";
    EXPECT_EQ(identify[0].target, "/track?ip=1&verbose=1");
    EXPECT_EQ(identify[0].contentType, "application/x-www-form-urlencoded; charset=utf-8");
    ASSERT_EQ(identify[0].body.rfind("data=", 0), 0u);
    const value object = value::parse(FormDecode(identify[0].body.substr(5)));
    EXPECT_EQ(object.at("event").as_string(), "$identify");
    const value& p = object.at("properties");
    EXPECT_EQ(p.at("$anon_id").as_string(), "0b1c2d3e-0000-11ee-8000-0242ac120002");
    EXPECT_EQ(p.at("$identified_id").as_string(), "a+b&c@example.com");
    EXPECT_EQ(p.at("distinct_id").as_string(), "a+b&c@example.com");
    EXPECT_EQ(p.at("token").as_string(), "11111111111111111111111111111111");
    // The identification follows the drain that ended with the e-mail set.
    EXPECT_EQ(EventName(requests[1]), "Log In");
    EXPECT_EQ(requests[2].target.rfind("/track?ip=1&verbose=1", 0), 0u);
}

TEST_F(Transport, AnswersDecideBetweenRetryAndDrop) {
    struct Case {
        std::vector<int> statuses;
        size_t requests;  // for one event
        bool delivered;
        const char* trace;
    } cases[] = {
        {{413}, 1, false, "Received Status Code 413 for analytics request (Payload Too Large)\n"},
        {{400}, 1, false, "Received Status Code 400 for analytics request (Bad Request)\n"},
        {{503}, 2, true, "Received Status Code 503 for analytics request (Service Unavailable)\n"},
        {{429, 429}, 3, true, "Received Status Code 429 for analytics request (Too Many Requests)\n"},
        {{503, 503, 503}, 3, false, "(Service Unavailable)"},
        {{404}, 1, false, "Received Status Code Unknown error code 404 for analytics request\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.trace);
        auto r = MakeReporter();
        m_collector.QueueStatuses(c.statuses);
        const size_t before = m_collector.Requests().size();
        r->ReportEvent(L"answered");
        r->ReportEvent(L"next");
        ASSERT_TRUE(r->WaitUntilIdle(std::chrono::seconds(20)));
        const auto requests = m_collector.Requests();
        ASSERT_EQ(requests.size() - before, c.requests + 1);
        EXPECT_EQ(EventName(requests.back()), "next") << "the next event is posted normally";
        EXPECT_EQ(r->Counters().delivered, c.delivered ? 2u : 1u);
        EXPECT_NE(Trace().find(c.trace), std::string::npos) << Trace();
    }
    EXPECT_NE(Trace().find("Analytics Post Response Message:\nHTTP/1.1 404"), std::string::npos) << Trace();
}

TEST_F(Transport, RefusingCollectorCostsABoundedQueueAndNeverTheCaller) {
    m_collector.Stop();  // connections are refused
    Ivra_MixPanelConfig config = TestConfig();
    config.queueLimit = 5;
    config.firstRetryDelay = std::chrono::milliseconds(200);
    auto r = MakeReporter(config);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 50; ++i) r->ReportEvent(L"lost " + std::to_wstring(i));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1)) << "events are queued, not posted";
    EXPECT_LE(r->QueuedEvents(), 5u);
    const AnalyticsDeliveryCounters c = r->Counters();
    EXPECT_GE(c.droppedOverflow, 44u);
    EXPECT_NE(Trace().find("Analytics queue full"), std::string::npos);

    // The first attempt is refused; then the collector comes back on the same port and what is still
    // queued is delivered.
    for (int i = 0; i < 500 && r->Counters().retries == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_GE(r->Counters().retries, 1u);
    ASSERT_TRUE(m_collector.Start(m_cert, m_key, m_collector.Port()));
    ASSERT_TRUE(r->WaitUntilIdle(std::chrono::seconds(30)));
    EXPECT_GE(m_collector.Requests().size(), 3u);
    EXPECT_EQ(EventName(m_collector.Requests().back()), "lost 49");
    EXPECT_NE(Trace().find("HTTP Exception thrown while attempting analytics request\n"), std::string::npos);
}

TEST_F(Transport, StalledCollectorDoesNotHoldUpShutDown) {
    m_collector.SetStalled(true);
    Ivra_MixPanelConfig config = TestConfig();
    config.httpTimeoutSeconds = 30;
    config.shutdownDeadline = std::chrono::milliseconds(1500);
    auto r = MakeReporter(config);
    r->ReportEvent(L"stuck");
    r->ReportApplicationEnd();
    ASSERT_GE(m_collector.WaitForRequests(1, std::chrono::seconds(10)), 1u);
    const auto start = std::chrono::steady_clock::now();
    r.reset();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::seconds(5)) << "the shut-down deadline bounds the wait for a silent service";
    EXPECT_GE(took, std::chrono::milliseconds(1000));
    m_collector.SetStalled(false);
}

TEST_F(Transport, StalledRequestTimesOutAndTheEventIsTriedAgain) {
    Ivra_MixPanelConfig config = TestConfig();
    config.httpTimeoutSeconds = 1;
    auto r = MakeReporter(config);
    m_collector.SetStalled(true);
    r->ReportEvent(L"slow");
    ASSERT_GE(m_collector.WaitForRequests(1, std::chrono::seconds(10)), 1u);
    // The first attempt times out; the collector answers the second.
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    m_collector.SetStalled(false);
    ASSERT_TRUE(r->WaitUntilIdle(std::chrono::seconds(20)));
    EXPECT_EQ(r->Counters().delivered, 1u);
    EXPECT_GE(r->Counters().retries, 1u);
}

TEST_F(Transport, ApplicationEndIsPostedBeforeTheDestructorReturns) {
    auto r = MakeReporter();
    r->ReportApplicationEnd();
    r.reset();
    const auto requests = m_collector.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(EventName(requests[0]), "Application End");
}

TEST_F(Transport, StartThenStopAtOnce) {
    for (int i = 0; i < 20; ++i) MakeReporter().reset();
    EXPECT_TRUE(m_collector.Requests().empty());
}

TEST_F(Transport, NeverInTheClearAndNeverToAnUntrustedPeer) {
    // An http base URL: refused, nothing reaches the collector.
    auto clear = MakeReporter();
    clear->SetBaseURL(L"http://localhost:" + std::to_wstring(m_collector.Port()));
    clear->ReportEvent(L"clear");
    ASSERT_TRUE(clear->WaitUntilIdle(std::chrono::seconds(10)));
    EXPECT_EQ(clear->Counters().dropped, 1u);
    EXPECT_NE(Trace().find("not an https address"), std::string::npos);

    // A transport that does not trust the collector's certificate never completes the handshake.
    std::unique_ptr<Ivra_AnalyticsTransport> strict = MakeHttpsAnalyticsTransport();
    Ivra_MixPanelConfig config = TestConfig();
    config.maxAttempts = 1;
    Ivra_MixPanelAnalytics untrusted(*strict, m_consent, config);
    untrusted.SetBaseURL(Wide(m_collector.BaseUrl()));
    untrusted.ReportEvent(L"untrusted");
    ASSERT_TRUE(untrusted.WaitUntilIdle(std::chrono::seconds(10)));
    EXPECT_EQ(untrusted.Counters().dropped, 1u);
    EXPECT_TRUE(m_collector.Requests().empty());

    // Consent withdrawn while events wait: they are dropped, not sent.
    m_collector.SetStalled(true);
    auto r = MakeReporter();
    r->ReportEvent(L"first");
    ASSERT_GE(m_collector.WaitForRequests(1, std::chrono::seconds(10)), 1u);
    r->ReportEvent(L"second");
    m_consent.Set(false);
    m_collector.SetStalled(false);
    ASSERT_TRUE(r->WaitUntilIdle(std::chrono::seconds(10)));
    EXPECT_EQ(m_collector.Requests().size(), 1u);
    EXPECT_EQ(r->Counters().droppedNoConsent, 1u);
}

}  // namespace
