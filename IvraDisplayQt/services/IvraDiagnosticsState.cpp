#include "IvraDisplayQt/services/IvraDiagnosticsState.h"

#include "Subsystems/telemetry/IvraDiagnosticText.h"
#include "Subsystems/telemetry/Ivra_MixPanelAnalytics.h"
#include "Subsystems/utility/IvraSettingsStore.h"
#include "Subsystems/utility/Ivra_Text.h"

#include <QString>

#include <deque>
#include <fstream>

namespace IvraDiagnosticsState {

namespace {
// The settings that change what the program does, shown with their values.
const char* const kShownSettings[] = {
    "OkayToSendAnalytics", "AutoUpdatePolicy", "EnablePrivacyMode", "IvraAllowScreenSharing", "IvraAllowAudioSharing",
    "IvraAllowClipboardSync", "IvraFileTransferSetting", "UseHWEncoding", "UseHEVCEncoding", "IvraFramerate",
    "IvraQuality", "EnableAndroidUSBListening", "IvraWifiEnable", "IvraBackgroundWifiEnable", "IvraPreventSleep",
    "IvraShowConnectionNotifications", "AttendedAccessEnabled", "UnattendedAccessEnabled", "UsbMuxAddress",
    "ServicesServer", "Theme", "Language"};
// Credentials: only whether they are stored.
const char* const kCredentialSettings[] = {"IvraPasswordForRDP", "IvraPasswordHashHexString", "IvraRDPAuthToken",
                                           "AttendedAccessCode", "UnattendedAccessCode"};

QString Value(IvraSettingsStore& settings, const char* key) {
    return settings.value(IvraSettingsStore::MainStore, QString::fromLatin1(key), QString()).toString();
}
std::wstring Line(const std::wstring& name, const QString& value) {
    return L"  " + name + L":  " + Ivra::Diagnostics::EscapePeerText(value.toStdString()) + L"\n";
}
}  // namespace

std::wstring ProgramStateReport(IvraSettingsStore& settings, std::optional<bool> signedIn, const std::string& logPath,
                                size_t logLines) {
    std::wstring out = L"Account\n";
    const bool stored = !Value(settings, "IvraEmailForRDP").isEmpty();
    out += Line(L"Signed in", signedIn ? (*signedIn ? "yes" : "no") : "not known (written by another process)");
    out += Line(L"Account stored", stored ? "yes" : "no");
    const QString base = Value(settings, "ServicesBaseURL");
    out += Line(L"Account service", base.isEmpty() ? QStringLiteral("the product's service") : base);
    for (const char* key : kCredentialSettings)
        out += Line(Utf8ToWide(key), Value(settings, key).isEmpty() ? "not stored" : "stored (not shown)");
    out += L"Settings\n";
    for (const char* key : kShownSettings) {
        const QString v = Value(settings, key);
        out += Line(Utf8ToWide(key), v.isEmpty() ? QStringLiteral("(not set)") : v);
    }
    const QString dsn = Value(settings, "CrashReportDSN");
    out += Line(L"CrashReportDSN", dsn.isEmpty() ? "(not set: the build's)" : "set (not shown)");
    out += L"Log (its last lines)\n";
    std::ifstream log(logPath);
    if (!log) return out + Line(L"Log", QString::fromStdString("cannot be read: " + logPath));
    std::deque<std::string> last;
    for (std::string line; std::getline(log, line);) {
        last.push_back(line);
        if (last.size() > logLines) last.pop_front();
    }
    for (const std::string& line : last)
        out += L"  " + Ivra::Diagnostics::EscapePeerText(WideToUtf8(Ivra::Analytics::MaskSecrets(Utf8ToWide(line)))) + L"\n";
    return out;
}

}  // namespace IvraDiagnosticsState
