#include "IvraDisplayQt/services/IvraUpdates.h"

#include "IvraDisplayQt/services/IvraControllerPort.h"
#include "Subsystems/utility/IvraSettingsStore.h"
#include "Subsystems/utility/Ivra_Env.h"
#include "Subsystems/utility/Ivra_Log.h"
#include "Subsystems/utility/Ivra_Process.h"
#include "Subsystems/utility/Ivra_Text.h"
#include "Subsystems/utility/Ivra_Updater.h"
#include "Subsystems/utility/Ivra_Version.h"

#include <QUrl>

namespace {
const Ivra::Logger::UnitLog s_log{L"ivqt"};

std::wstring UpdateFile(const wchar_t* path) { return L"https://" + Utf8ToWide(IVRA_UPDATE_HOST) + path; }

// The override applies whenever the variable is set, even to an empty value.
bool UrlOverride(std::wstring* url) { return Ivra::Utility::GetEnvString("IVRA_UPDATER_URL_OVERRIDE", *url); }
}  // namespace

namespace IvraUpdateUrls {
std::wstring ForceLatest() { return UpdateFile(L"/ivd/force-latest.txt"); }
std::wstring CheckModern() { return UpdateFile(L"/ivd/check-modern.txt"); }
std::wstring CheckInfrequent() { return UpdateFile(L"/ivd/check-infrequent.txt"); }
std::wstring ProductPage(const std::wstring& path) { return L"https://" + Utf8ToWide(IVRA_PRODUCT_WEB_SITE) + path; }
}  // namespace IvraUpdateUrls

bool IvraLinkOpener::OpenURL(const std::wstring& url) { return Ivra::Utility::Ivra_Process::OpenURL(url); }
bool IvraLinkOpener::OpenMailURI(const std::wstring& uri) { return Ivra::Utility::OpenMailURI(uri.c_str()); }

IvraUpdatesAndSupport::IvraUpdatesAndSupport(IvraControllerPort& controller, IvraSettingsStore& settings,
                                             Ivra::Utility::Ivra_Updater& updater, IvraLinkOpener& opener)
    : m_controller(controller), m_settings(settings), m_updater(updater), m_opener(opener) {}

void IvraUpdatesAndSupport::checkForUpdates(bool silent) {
    s_log.Normal("IvraDisplayQt::checkForUpdates  silent=%c", silent ? 'Y' : 'N');
    m_controller.refreshAnalyticsLoginProperty();
    if (!m_updater.IsUpdaterPresent()) {
        m_controller.showGenericMessage(L"Ivra Display",
                                        L"Can't find IvraUpdater!  This may indicate a damaged or incomplete installation of "
                                        L"the Ivra Display software.  To solve this problem, we suggest uninstalling and then "
                                        L"reinstalling the software.");
        return;
    }
    std::wstring url = IvraUpdateUrls::ForceLatest();
    if (UrlOverride(&url)) s_log.Normal("Overriding Updater URL to [%s]", WideToUtf8(url).c_str());
    if (silent) m_updater.SilentUpdate(0, url);
    else m_updater.CheckForUpdates(url);
}

void IvraUpdatesAndSupport::handleCheckForUpdates() {
    s_log.Normal("IvraDisplayQt::handleCheckForUpdates");
    m_controller.refreshAnalyticsLoginProperty();
    m_controller.reportGenericAnalyticEvent(L"[New UI] Manually Checked for updates");
    checkForUpdates(false);
}

void IvraUpdatesAndSupport::handleConfigureUpdtes() {
    s_log.Normal("IvraDisplayQt::handleConfigureUpdtes");
    m_controller.refreshAnalyticsLoginProperty();
    m_updater.ShowConfiguration();
}

void IvraUpdatesAndSupport::setAutoUpdate(bool autoUpdate, int currentPolicy) {
    if (autoUpdate && currentPolicy != 0) return;
    m_updater.SetAutoUpdatePolicy(autoUpdate);
}

std::wstring IvraUpdatesAndSupport::HelpCenterUrl(const std::wstring& code) {
    static const std::pair<const wchar_t*, const wchar_t*> languages[] = {
        {L"es", L"es"}, {L"fr", L"fr"}, {L"pt", L"pt"},      {L"ru", L"ru"},      {L"it", L"it"}, {L"zh-Hant", L"tw"},
        {L"zh-Hans", L"zh"}, {L"ja", L"ja"}, {L"ko", L"ko"}, {L"da", L"da"}, {L"sv", L"sv"}, {L"de", L"de"}};
    for (const auto& [from, to] : languages)
        if (code == from) return IvraUpdateUrls::ProductPage(std::wstring(L"/help-center?lang=") + to);
    return IvraUpdateUrls::ProductPage(L"/help");
}

void IvraUpdatesAndSupport::openHelpCenter(const std::wstring& code) {
    s_log.Normal("IvraDisplayQt::openHelpCenter");
    m_controller.refreshAnalyticsLoginProperty();
    s_log.Normal("  Language code '%s'", WideToUtf8(code).c_str());
    const std::wstring url = HelpCenterUrl(code);
    s_log.Normal("Help URL:  '%s'", WideToUtf8(url).c_str());
    if (!m_opener.OpenURL(url)) s_log.Normal("Failed to open Help Center URL!");
}

std::string IvraUpdatesAndSupport::SupportMailBody(const std::wstring& osName, bool runningAsSystem, const QString& locale) {
    std::string body = "I have a question about Ivra.  Here are some details:\n\n\n\n\n" + std::string(80, '-') +
                       "\nInformation about my PC (please don't remove this):\n";
    if (!osName.empty()) body += "Windows version : " + WideToUtf8(osName);
    body += "\nIvra version : " + WideToUtf8(GetVersionString()) + (runningAsSystem ? " (system space)" : " (user space)");
    if (!locale.isEmpty()) body += "\nLocalization : " + locale.toStdString();
    const QString adapter = m_settings.value(IvraSettingsStore::MainStore, "IvraAdapterDesc", "unknown").toString();
    if (adapter != "unknown") body += "\nGPU : " + adapter.toStdString();
    const QString encoder = m_settings.value(IvraSettingsStore::MainStore, "IvraLastEncoder", "undefined").toString();
    if (encoder != "undefined") body += "\nEncoder : " + encoder.toStdString();
    body += "\nIvra statistics : session count " +
            std::to_string(m_settings.value(IvraSettingsStore::MainStore, "SessionCount", "0").toInt()) +
            ", connection count " +
            std::to_string(m_settings.value(IvraSettingsStore::MainStore, "NumberOfTimesConnectedCount", "0").toInt());
    return body;
}

std::string IvraUpdatesAndSupport::SupportMailUri(const std::string& recipient, const std::string& subject, const std::string& body) {
    auto enc = [](const std::string& s) { return QUrl::toPercentEncoding(QString::fromStdString(s)).toStdString(); };
    return "mailto:?to=" + enc(recipient) + "&subject=" + enc(subject) + "&body=" + enc(body);
}

void IvraUpdatesAndSupport::askQuestion(const std::wstring& osName, bool runningAsSystem, const QString& locale) {
    s_log.Normal("IvraDisplayQt::askQuestion");
    m_controller.refreshAnalyticsLoginProperty();
    const std::string subject = "Windows Question - " + WideToUtf8(GetVersionString());
    const std::string uri = SupportMailUri(IVRA_SUPPORT_EMAIL, subject, SupportMailBody(osName, runningAsSystem, locale));
    if (!m_opener.OpenMailURI(Utf8ToWide(uri))) s_log.Normal("Failed to open 'Email Us' URI!");
}

void IvraUpdatesAndSupport::handleOpenURL(const QString& text) {
    const std::wstring url = text.toStdWString();
    if (text.size() >= 6 && text.indexOf("mailto") == 0) {
        if (!m_opener.OpenMailURI(url)) s_log.Normal("Failed to open mail URI [%s]", text.toUtf8().constData());
    } else if (!m_opener.OpenURL(url)) {
        s_log.Normal("Failed to open URL [%s]", text.toUtf8().constData());
    }
}

void PreRunUpdater(Ivra::Utility::Ivra_Updater& updater, bool disabledByPolicy, bool programUsed, std::string* out) {
    if (disabledByPolicy) {
        *out += "PreRunUpdater disabled by 'DisableAutoUpdate' registry setting!\n";
        s_log.Normal("PreRunUpdater disabled by '%s' registry setting!", "DisableAutoUpdate");
        return;
    }
    *out += "Looking for Ivra Updater...\n";
    if (!updater.IsUpdaterPresent()) {
        *out += "IvraUpdater not found.  Skipping update check.\n";
        return;
    }
    std::wstring url = programUsed ? IvraUpdateUrls::CheckModern() : IvraUpdateUrls::CheckInfrequent();
    const int kind = programUsed ? 0 : 1;
    if (UrlOverride(&url)) *out += "Overriding Updater URL to with IVRA_UPDATER_URL_OVERRIDE environment value\n";
    *out += "Launching updater with URL " + WideToUtf8(url) + "\n";
    updater.SilentUpdate(kind, url);
}
