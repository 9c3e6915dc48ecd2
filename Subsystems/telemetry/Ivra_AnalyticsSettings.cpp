#include "Subsystems/telemetry/Ivra_AnalyticsSettings.h"

#include "Subsystems/utility/IvraSettingsStore.h"

namespace Ivra::Analytics {

namespace {
std::wstring Read(IvraSettingsStore& settings, const char* key, const char* fallback) {
    const QString v = settings.value(IvraSettingsStore::MainStore, key, QString()).toString();
    return v.isEmpty() ? QString::fromUtf8(fallback).toStdWString() : v.toStdWString();
}
}  // namespace

Ivra_MixPanelConfig AnalyticsConfigFromSettings(IvraSettingsStore& settings) {
    Ivra_MixPanelConfig config;
    config.publicApiBase = Read(settings, kSettingAnalyticsPublicBaseURL, IVRA_ANALYTICS_PUBLIC_BASE_URL);
    config.projectTokenMode0 = Read(settings, kSettingAnalyticsProjectToken0, IVRA_ANALYTICS_PROJECT_TOKEN_0);
    config.projectTokenMode1 = Read(settings, kSettingAnalyticsProjectToken1, IVRA_ANALYTICS_PROJECT_TOKEN_1);
    return config;
}

std::string AnalyticsCAFileFromSettings(IvraSettingsStore& settings) {
    return settings.value(IvraSettingsStore::MainStore, "ServicesCAFile", QString()).toString().toStdString();
}

}  // namespace Ivra::Analytics
