#include "IvraDisplayQt/services/IvraAnalyticsConsent.h"
#include "IvraDisplayQt/services/SentryManager.h"
#include "IvraDisplayQt/services/tests/services_test_access.h"
#include "services_test_support.h"

#include <regex>

namespace {

class Consent : public ServicesTest {
protected:
    void SetUp() override {
        ServicesTest::SetUp();
        AnalyticsConsentTestAccess::ResetProcessDecision();
        unsetenv("IVRA_FORCE_ANALYTICS");
        SentryManagerTestAccess::SetDatabasePath(m_crash, std::wstring(m_root.begin(), m_root.end()) + L"/db");
        m_crash.Start();
    }
    void TearDown() override {
        m_crash.Stop();
        unsetenv("IVRA_FORCE_ANALYTICS");
        ServicesTest::TearDown();
    }
    std::unique_ptr<IvraAnalyticsConsent> Make(bool otherInstance = false) {
        return std::make_unique<IvraAnalyticsConsent>(m_controller, *m_settings, m_crash, [otherInstance] { return otherInstance; });
    }
    SentryManager m_crash;
};

TEST_F(Consent, Matrix) {
    struct Case {
        const char* stored;  // nullptr: absent
        bool force;
        bool policy;
        bool answer;
        bool asked;
        bool enabled;
        const char* storedAfter;
    } cases[] = {
        {nullptr, false, false, true, true, true, "1"},
        {nullptr, false, false, false, true, false, "0"},
        {nullptr, false, true, true, false, false, nullptr},  // the policy: never asked, stays off
        {nullptr, true, false, false, false, true, nullptr},  // forced: no question, setting untouched
        {"0", false, false, true, false, false, "0"},
        {"1", false, false, false, false, true, "1"},
        {"2", false, false, true, true, true, "1"},
        {"0", true, false, false, false, true, "0"},
    };
    for (const Case& c : cases) {
        AnalyticsConsentTestAccess::ResetProcessDecision();
        // An absent key reads as its default, "2" (not asked yet).
        m_settings->setValue(IvraSettingsStore::MainStore, "OkayToSendAnalytics", c.stored ? c.stored : "2");
        if (c.force) setenv("IVRA_FORCE_ANALYTICS", "1", 1);
        else unsetenv("IVRA_FORCE_ANALYTICS");
        m_controller.prompts.clear();
        m_controller.answer = c.answer;
        auto consent = Make();
        consent->OnConstruction(c.policy);
        EXPECT_TRUE(m_controller.prompts.empty()) << "never asked at construction";
        consent->OnInterfaceStart(c.policy);
        const std::string what = std::string(c.stored ? c.stored : "absent") + (c.force ? " forced" : "") + (c.policy ? " policy" : "");
        EXPECT_EQ(!m_controller.prompts.empty(), c.asked) << what;
        EXPECT_EQ(consent->AnalyticsEnabled(), c.enabled) << what;
        EXPECT_EQ(m_crash.HasConsent(), c.enabled) << what;
        const QString after = Value("OkayToSendAnalytics").toString();
        EXPECT_EQ(after, c.storedAfter ? c.storedAfter : "2") << what;
        m_crash.RevokeConsent();
    }
}

TEST_F(Consent, NoSendsNothingAtAll) {
    m_controller.answer = false;
    auto consent = Make();
    consent->OnConstruction(false);
    consent->OnInterfaceStart(false);
    // The next start, the first after the question.
    AnalyticsConsentTestAccess::ResetProcessDecision();
    auto next = Make();
    next->OnConstruction(false);
    const IvraAnalyticsConsent::ReporterSetup s = next->SetupAnalyticsReporter();
    EXPECT_TRUE(s.firstStart);
    EXPECT_FALSE(s.createReporter) << "no reporter, so not even the refusal is reported";
    EXPECT_FALSE(s.reportConsentedToAnalytics);
    EXPECT_FALSE(s.reportApplicationStart);
    EXPECT_EQ(Value("AnalyticsTrackingID").toString(), "") << "no identity is made for a refusal";

    // Yes on the first start: the reporter, the answer and the start.
    AnalyticsConsentTestAccess::ResetProcessDecision();
    m_settings->setValue(IvraSettingsStore::MainStore, "OkayToSendAnalytics", 1);
    auto yes = Make();
    yes->OnConstruction(false);
    const IvraAnalyticsConsent::ReporterSetup y = yes->SetupAnalyticsReporter();
    EXPECT_TRUE(y.createReporter && y.reportConsentedToAnalytics && y.reportApplicationStart);
    EXPECT_TRUE(y.previousRunCrashed) << "the earlier run never cleared ImproperShutdown";
    EXPECT_TRUE(std::regex_match(y.analyticsId, std::regex("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")))
        << y.analyticsId;
    EXPECT_EQ(yes->AnalyticsId(), y.analyticsId) << "the stored identity is reused";
}

TEST_F(Consent, AnotherInstanceEndsBeforeTheQuestion) {
    auto consent = Make(true);
    consent->OnConstruction(false);
    consent->OnInterfaceStart(false);
    EXPECT_TRUE(consent->ExitRequested());
    EXPECT_TRUE(m_controller.prompts.empty());
}

TEST_F(Consent, TurningOffAndOnAtRunTime) {
    m_settings->setValue(IvraSettingsStore::MainStore, "OkayToSendAnalytics", 1);
    auto consent = Make();
    consent->OnConstruction(false);
    EXPECT_TRUE(m_crash.HasConsent());
    consent->SetAllowAnalytics(false, L"", false);
    EXPECT_FALSE(m_crash.HasConsent());
    EXPECT_FALSE(consent->AnalyticsEnabled());
    EXPECT_EQ(Value("OkayToSendAnalytics").toInt(), 0);
    consent->SetAllowAnalytics(true, L"me@example.com", false);
    EXPECT_TRUE(m_crash.HasConsent());
    EXPECT_TRUE(consent->AnalyticsStarted());
}

TEST_F(Consent, Counters) {
    auto consent = Make();
    EXPECT_EQ(consent->InitUICount(true), 0);
    EXPECT_EQ(consent->InitUICount(false), 1);
    EXPECT_EQ(consent->InitUICount(true), 1);
    EXPECT_EQ(consent->NumberOfTimesConnectedCount(false), 1);
    EXPECT_EQ(consent->IncrementSessionCount(), 1);
    EXPECT_EQ(consent->IncrementSessionCount(), 2);
}

}  // namespace
