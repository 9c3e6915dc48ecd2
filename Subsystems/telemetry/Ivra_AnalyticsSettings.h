// The reporter's settings in the program's settings store.
#pragma once

#include "Subsystems/telemetry/Ivra_MixPanelAnalytics.h"

class IvraSettingsStore;

namespace Ivra::Analytics {

inline constexpr const char* kSettingAnalyticsPublicBaseURL = "AnalyticsPublicBaseURL";
inline constexpr const char* kSettingAnalyticsProjectToken0 = "AnalyticsProjectToken0";
inline constexpr const char* kSettingAnalyticsProjectToken1 = "AnalyticsProjectToken1";

// The public API base and the two project tokens (the build's values unless the settings name others).
Ivra_MixPanelConfig AnalyticsConfigFromSettings(IvraSettingsStore& settings);
// The CA file that the transport trusts besides the system's authorities ("ServicesCAFile").
std::string AnalyticsCAFileFromSettings(IvraSettingsStore& settings);

}  // namespace Ivra::Analytics
