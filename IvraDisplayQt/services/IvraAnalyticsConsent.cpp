#include "IvraDisplayQt/services/IvraAnalyticsConsent.h"

#include "IvraDisplayQt/services/IvraControllerPort.h"
#include "IvraDisplayQt/services/IvraUpdates.h"
#include "IvraDisplayQt/services/SentryManager.h"
#include "Platform/random/random.h"
#include "Subsystems/utility/IvraSettingsStore.h"
#include "Subsystems/utility/Ivra_Env.h"
#include "Subsystems/utility/Ivra_Log.h"

#include <atomic>
#include <regex>

namespace {
const Ivra::Logger::UnitLog s_log{L"ivqt"};

// The consent of this process, decided once.
std::atomic<bool> g_decided{false};
std::atomic<bool> g_consent{false};

bool ForcedOn() { return GetEnvInt("IVRA_FORCE_ANALYTICS") > 0; }

bool IsV4Uuid(const std::string& s) {
    static const std::regex v4("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    return std::regex_match(s, v4);
}
}  // namespace

IvraAnalyticsConsent::IvraAnalyticsConsent(IvraControllerPort& controller, IvraSettingsStore& settings,
                                           SentryManager& crashReports, std::function<bool()> anotherInstanceRunning)
    : m_controller(controller),
      m_settings(settings),
      m_crashReports(crashReports),
      m_anotherInstanceRunning(std::move(anotherInstanceRunning)) {}

void IvraAnalyticsConsent::ResetProcessDecision() {
    g_decided = false;
    g_consent = false;
}

bool IvraAnalyticsConsent::CheckForPermissionToSendAnalytics(bool ask) {
    m_controller.refreshAnalyticsLoginProperty();
    if (ForcedOn()) {
        g_consent = true;
        g_decided = true;
        return true;
    }
    s_log.Detailed("OkayToSendAnalytics checking");
    const int stored = m_settings.value(IvraSettingsStore::MainStore, "OkayToSendAnalytics", "2").toInt();
    s_log.Detailed("OkayToSendAnalytics prior value %d", stored);
    if (stored < 2) {
        g_consent = stored > 0;
        g_decided = true;
        return g_consent;
    }
    bool result = false;
    if (ask && !g_decided) {
        if (m_anotherInstanceRunning && m_anotherInstanceRunning()) {
            s_log.Normal("Terminating before privacy prompt because another instance of ivra.exe is already running.");
            m_exitRequested = true;
            return false;
        }
        m_settings.setValue(IvraSettingsStore::MainStore, "OkayToSendAnalytics", 0);
        const std::wstring policy = IvraUpdateUrls::ProductPage(L"/help-center/ivra-privacy-policy");
        const std::wstring text =
            L"<font face=\"Segoe UI\" size=4><p>Would you like to help Ivra improve its products and services by "
            L"automatically sending diagnostic data?  This includes information about how the Ivra Display app "
            L"interacts with your computer, and does not include any personal information.  </p><p>If this is okay, "
            L"click YES.  If you do not want the Ivra Display app to send any diagnostic data, click NO.  </p><p>(<a "
            L"href=\"" + policy + L"\">Click here to view Ivra's privacy policies</a>)</p></font>";
        const bool yes = m_controller.showYesNoPrompt(L"Ivra Display", text, true);
        s_log.Detailed("OkayToSendAnalytics after asking user %d", int(yes));
        m_settings.setValue(IvraSettingsStore::MainStore, "OkayToSendAnalytics", yes ? 1 : 0);
        g_consent = yes;
        g_decided = true;
        result = yes;
    } else {
        result = g_decided && g_consent;
    }
    s_log.Detailed("OkayToSendAnalytics result %d", int(result));
    return result;
}

void IvraAnalyticsConsent::InitAnalytics(bool disableAnalyticsPrompt) {
    m_controller.refreshAnalyticsLoginProperty();
    s_log.Normal("InitAnalytics");
    if (m_analyticsStarted) {
        s_log.Normal("Analytics already started.");
        return;
    }
    m_analyticsEnabled = CheckForPermissionToSendAnalytics(!disableAnalyticsPrompt);
    if (!m_analyticsEnabled) s_log.Normal("Analytics not consented.");
    if (!m_analyticsEnabled && !ForcedOn()) {
        s_log.Normal("InitAnalytics:  Analytics are not enabled for this session.");
        return;
    }
    s_log.Normal("InitAnalytics:  Analytics are enabled for this session.");
    m_analyticsStarted = true;
    m_crashReports.GiveConsent();
}

void IvraAnalyticsConsent::OnConstruction(bool disableAnalyticsPrompt) {
    m_initUiCountAtConstruction = InitUICount(true);
    m_analyticsEnabled = CheckForPermissionToSendAnalytics(false);
    if (m_analyticsEnabled) InitAnalytics(disableAnalyticsPrompt);
}

void IvraAnalyticsConsent::OnInterfaceStart(bool disableAnalyticsPrompt) {
    InitUICount(false);
    InitAnalytics(disableAnalyticsPrompt);
    m_analyticsEnabled = CheckForPermissionToSendAnalytics(false);
}

IvraAnalyticsConsent::ReporterSetup IvraAnalyticsConsent::SetupAnalyticsReporter() {
    ReporterSetup s;
    s.previousRunCrashed = m_settings.value(IvraSettingsStore::MainStore, "ImproperShutdown", 0).toInt() > 0;
    m_settings.setValue(IvraSettingsStore::MainStore, "ImproperShutdown", 1);
    s.firstStart = m_initUiCountAtConstruction == 1;
    // Only a consented run makes the reporter: the answer "No" is not sent anywhere, not even as itself.
    if (!m_analyticsEnabled) return s;
    s.createReporter = true;
    s.analyticsId = AnalyticsId();
    s.reportConsentedToAnalytics = s.firstStart;
    s.reportApplicationStart = true;
    return s;
}

void IvraAnalyticsConsent::SetAllowAnalytics(bool allow, const std::wstring& signedInEmail, bool disableAnalyticsPrompt) {
    m_settings.setValue(IvraSettingsStore::MainStore, "OkayToSendAnalytics", allow ? 1 : 0);
    g_consent = allow;
    g_decided = true;
    if (allow) {
        InitAnalytics(disableAnalyticsPrompt);
        m_crashReports.SetUser(signedInEmail);
    } else {
        m_analyticsEnabled = false;
        m_analyticsStarted = false;
        m_crashReports.RevokeConsent();
    }
}

int IvraAnalyticsConsent::Counter(const char* key, bool readOnly) {
    const int value = m_settings.value(IvraSettingsStore::MainStore, key, "0").toInt();
    if (readOnly) return value;
    const int next = value + 1;
    s_log.Detailed("%s %d", key, next);
    m_settings.setValue(IvraSettingsStore::MainStore, key, next);
    return next;
}

int IvraAnalyticsConsent::InitUICount(bool readOnly) { return Counter("InitUICount", readOnly); }
int IvraAnalyticsConsent::NumberOfTimesConnectedCount(bool readOnly) { return Counter("NumberOfTimesConnectedCount", readOnly); }
int IvraAnalyticsConsent::IncrementSessionCount() { return Counter("SessionCount", false); }

std::string IvraAnalyticsConsent::AnalyticsId() {
    std::string id = m_settings.value(IvraSettingsStore::MainStore, "AnalyticsTrackingID", QString()).toString().toStdString();
    if (!id.empty()) return id;
    // Random: a time-based identity would carry the network card's address.
    id = Platform::random::UuidText();
    if (!IsV4Uuid(id)) return {};
    s_log.Normal("Generated new UUID for Analytics Tracking [%s]", id.c_str());
    m_settings.setValue(IvraSettingsStore::MainStore, "AnalyticsTrackingID", QString::fromStdString(id));
    return id;
}
