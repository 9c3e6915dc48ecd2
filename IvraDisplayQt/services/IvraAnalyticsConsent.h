// The user's consent to analytics and crash reports, decided once per process: the stored answer, the
// question when it was never asked, the forcing switch and the machine policy; the start of analytics for
// the run (with the crash-report consent), the decisions the reporter set-up needs, the usage counters
// and the analytics identity (a random version-4 UUID kept for the machine).
//
// Nothing is ever sent without consent: a "No" sends nothing at all, not even the answer itself.
#pragma once

#include <QString>

#include <functional>
#include <string>

class IvraControllerPort;
class IvraSettingsStore;
class SentryManager;

class IvraAnalyticsConsent {
public:
    // What the reporter set-up does at the end of the main object's construction.
    struct ReporterSetup {
        bool createReporter = false;          // make the analytics reporter (consented runs only)
        bool reportConsentedToAnalytics = false;
        bool reportApplicationStart = false;
        bool firstStart = false;
        bool previousRunCrashed = false;
        std::string analyticsId;
    };

    // anotherInstanceRunning: the test for another running copy of the program before the question.
    IvraAnalyticsConsent(IvraControllerPort& controller, IvraSettingsStore& settings, SentryManager& crashReports,
                         std::function<bool()> anotherInstanceRunning);

    bool CheckForPermissionToSendAnalytics(bool ask);
    void InitAnalytics(bool disableAnalyticsPrompt);
    // The constructor's part: the interface-start count is read (read only) and consent looked up; a
    // stored consent starts analytics at once.
    void OnConstruction(bool disableAnalyticsPrompt);
    // The interface start: the count incremented, then InitAnalytics (a first run asks here).
    void OnInterfaceStart(bool disableAnalyticsPrompt);
    ReporterSetup SetupAnalyticsReporter();
    // The user turned analytics on or off in the settings.
    void SetAllowAnalytics(bool allow, const std::wstring& signedInEmail, bool disableAnalyticsPrompt);

    // The gate every report passes: true only while the user consented for this run.
    bool AnalyticsEnabled() const { return m_analyticsEnabled; }
    bool AnalyticsStarted() const { return m_analyticsStarted; }
    // Set when the question ended the program because another instance runs (exit code 1).
    bool ExitRequested() const { return m_exitRequested; }

    // Counters: with readOnly the stored value, else incremented and stored.
    int InitUICount(bool readOnly);
    int NumberOfTimesConnectedCount(bool readOnly);
    int IncrementSessionCount();

    // The stored identity, made once (a random version-4 UUID).
    std::string AnalyticsId();

private:
    // Tests (tests/services_test_access.h) make the process forget its decision.
    friend struct AnalyticsConsentTestAccess;
    static void ResetProcessDecision();

    int Counter(const char* key, bool readOnly);

    IvraControllerPort& m_controller;
    IvraSettingsStore& m_settings;
    SentryManager& m_crashReports;
    std::function<bool()> m_anotherInstanceRunning;
    bool m_analyticsEnabled = false;
    bool m_analyticsStarted = false;
    bool m_exitRequested = false;
    int m_initUiCountAtConstruction = 0;
};
