#include "IvraDisplayQt/app/IvraTelemetryParts.h"

#include "IvraDisplayQt/services/IvraControllerPort.h"
#include "IvraDisplayQt/services/IvraSystemInfo.h"
#include "IvraDisplayQt/services/SentryManager.h"
#include "Platform/gfx/gfx.h"
#include "Platform/paths/paths.h"
#include "Platform/process/process.h"
#include "Subsystems/telemetry/Ivra_AnalyticsSettings.h"
#include "Subsystems/telemetry/Ivra_MixPanelAnalytics.h"
#include "Subsystems/utility/IvraSettingsStore.h"
#include "Subsystems/utility/Ivra_Log.h"
#include "Subsystems/utility/Ivra_Version.h"
#include "Subsystems/utility/Ivra_WindowsUtil.h"
#include "Subsystems/web/IvraWebManager.h"

#include <QString>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {
const Ivra::Logger::UnitLog s_log{L"ivqt"};

// The reporter's queue is posted within this bound at the orderly end (inside the program's own limit).
constexpr std::chrono::milliseconds kReporterShutdownBound{1500};

std::string SettingText(IvraSettingsStore& settings, const char* key) {
    return settings.value(IvraSettingsStore::MainStore, QString::fromLatin1(key), QString()).toString().toStdString();
}

std::vector<Platform::gfx::AdapterDesc> GraphicsAdapters() {
    std::vector<Platform::gfx::AdapterDesc> adapters;
    Platform::gfx::FactoryPtr factory;
    if (Platform::gfx::CreateFactory(&factory) < 0 || !factory) return adapters;
    Platform::gfx::AdapterPtr adapter;
    for (uint32_t i = 0; factory->EnumAdapters1(i, &adapter) >= 0 && adapter; ++i) adapters.push_back(adapter->Desc());
    return adapters;
}
// Another instance of this program for this user: an "ivra" process of this user whose runtime folder is
// this one's (the single-instance guard's). Other users' instances, the service identity's among them,
// and instances with a runtime folder of their own are separate programs.
bool AnotherInstanceOfThisUser() {
    const std::string own = Platform::paths::RuntimeDir();
    const pid_t self = getpid();
    for (const Platform::process::ProcessEntry& p : Platform::process::Snapshot()) {
        if (p.pid == self || p.imageName != "ivra") continue;
        const std::string proc = "/proc/" + std::to_string(p.pid);
        struct stat st {};
        if (stat(proc.c_str(), &st) != 0 || st.st_uid != geteuid()) continue;
        std::ifstream in(proc + "/environ", std::ios::binary);
        const std::string env((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::string runtime, xdg;
        for (size_t at = 0; at < env.size();) {
            const size_t end = std::min(env.find('\0', at), env.size());
            const std::string entry = env.substr(at, end - at);
            if (entry.rfind("IVRA_RUNTIME_DIR=", 0) == 0) runtime = entry.substr(17);
            if (entry.rfind("XDG_RUNTIME_DIR=", 0) == 0) xdg = entry.substr(16);
            at = end + 1;
        }
        if (runtime.empty()) runtime = xdg.empty() ? "/tmp/ivra-" + std::to_string(geteuid()) : xdg + "/ivra";
        while (runtime.size() > 1 && runtime.back() == '/') runtime.pop_back();
        if (runtime == own) return true;
    }
    return false;
}
}  // namespace

IvraTelemetryParts::IvraTelemetryParts(IvraControllerPort& controller, IvraSettingsStore& settings,
                                       SentryManager& crashReports)
    : m_controller(controller),
      m_settings(settings),
      m_crashReports(crashReports),
      m_consent(controller, settings, crashReports, AnotherInstanceOfThisUser) {
    m_crashReports.SetCollector(
        CrashReportCollector(SettingText(settings, "CrashReportDSN"), Ivra::Analytics::AnalyticsCAFileFromSettings(settings)));
}

IvraTelemetryParts::~IvraTelemetryParts() { shutdown(); }

void IvraTelemetryParts::followConsent() { m_gate.consented = m_consent.AnalyticsEnabled(); }

void IvraTelemetryParts::onConstruction() {
    m_consent.OnConstruction(m_settings.m_disableAnalyticsPrompt);
    followConsent();
}

void IvraTelemetryParts::setupReporter(IvraWebManager* web, int monitorCount) {
    const IvraAnalyticsConsent::ReporterSetup setup = m_consent.SetupAnalyticsReporter();
    // The start-up system report (its log lines every run; its properties for the reporter).
    std::vector<std::pair<std::string, std::string>> properties;
    auto collect = [&properties](const std::string& name, const std::string& value) { properties.emplace_back(name, value); };
    IvraSystemInfo::ReportSystemInfo(GraphicsAdapters(), collect);
    IvraSystemInfo::CollectSystemArch(collect);
    if (!setup.createReporter) {
        s_log.Normal("No analytics reporter in this run: the user has not agreed to analytics.");
        return;
    }
    using namespace Ivra::Analytics;
    Ivra_MixPanelConfig config = AnalyticsConfigFromSettings(m_settings);
    config.shutdownDeadline = kReporterShutdownBound;
    m_transport = MakeHttpsAnalyticsTransport(AnalyticsCAFileFromSettings(m_settings));
    m_reporter = std::make_unique<Ivra_MixPanelAnalytics>(*m_transport, m_gate, config);
    m_reporter->m_Mode = 1;
    // The service's own base (from its configuration) unless the settings name the analytics service.
    if (web && m_reporter->GetReporterType() == 1 && SettingText(m_settings, kSettingAnalyticsPublicBaseURL).empty())
        m_reporter->SetBaseURL(QString::fromStdString(web->GetMixPanelProxyBaseURL()).toStdWString());
    m_reporter->m_AppVersion = GetVersionString();
    m_reporter->m_OSName = IvraSystemInfo::GetOSName();
    uint32_t build = 0;
    if (Ivra::Utility::GetWindowsOSVersionInfo(&build)) m_reporter->m_OSBuild = build;
    const auto makeModel = IvraSystemInfo::GetComputerMakeAndModel();
    m_reporter->m_DeviceBrand = makeModel.first;
    m_reporter->m_DeviceModel = makeModel.second;
    m_reporter->m_Language = m_settings.currentLocale().toStdWString();
    m_reporter->m_AppDisplayName = L"Ivra Display";
    m_reporter->m_AnalyticsId = QString::fromStdString(setup.analyticsId).toStdWString();
    m_controller.refreshAnalyticsLoginProperty();
    // The machine's common properties.
    for (const auto& [name, value] : properties)
        if (!value.empty())
            m_reporter->SetTextProperty(QString::fromStdString(name).toStdWString(), QString::fromStdString(value).toStdWString());
    if (setup.reportConsentedToAnalytics) m_reporter->ReportConsentedToAnalytics(true);
    if (setup.reportApplicationStart)
        m_reporter->ReportApplicationStart(setup.firstStart, setup.previousRunCrashed, uint32_t(monitorCount));
    if (m_reporter->m_ExcludedBySampling.load()) debug_print(L"SetupAnalyticsReporter", __LINE__, L"Excluding analytics reporting due to sampling.\n");
}

bool IvraTelemetryParts::onInterfaceStart() {
    // The interface-start count was advanced by the main object's interface set-up already.
    m_consent.InitAnalytics(m_settings.m_disableAnalyticsPrompt);
    followConsent();
    return m_consent.ExitRequested();
}

void IvraTelemetryParts::reportEvent(const std::wstring& name) {
    if (m_reporter && m_gate.consented.load()) m_reporter->ReportEvent(name);
}

void IvraTelemetryParts::setLoggedIn(bool signedIn) {
    if (m_reporter) m_reporter->SetTextProperty(L"User Logged In", signedIn ? L"Yes" : L"No");
}

void IvraTelemetryParts::shutdown() {
    if (!m_reporter) return;
    if (m_gate.consented.load()) m_reporter->ReportApplicationEnd();
    m_reporter.reset();  // posts what is queued within its bound
    m_transport.reset();
}

void IvraTelemetryParts::setAnalyticsAllowed(bool on) {
    const QString email = QString::fromStdString(SettingText(m_settings, "IvraEmailForRDP"));
    m_consent.SetAllowAnalytics(on, email.toStdWString(), m_settings.m_disableAnalyticsPrompt);
    followConsent();
    s_log.Normal("analytics %s%s", on ? "allowed" : "not allowed",
                 on && !m_reporter ? " (the reporter starts with the next start)" : "");
}
