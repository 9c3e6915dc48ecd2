#include "Subsystems/web/Ivra_FeatureFlag.h"

#include <cwchar>

namespace {
const wchar_t* const kBoolFlagNames[] = {
    L"pc-pki-v1-enabled",
    L"pc-protected-content-warning-enabled",
    L"pc-privacy-mode-enabled",
    L"pc-udp-only-mode-enabled",
    L"pc-show-monitor-orientation-cues-default-state",
    L"pc-hide-remote-devices",
    L"pc-experimental-hide-cwc-opt-in",
    L"pc-scale-macos-cursor-on-mirror",
    L"pc-disabled-production-file-transfer",
    L"pc-disabled-dev-file-transfer-for-cwc",
    L"pc-disabled-mirror-matching-sender",
    L"pc-enable-clipboard-sync",
    L"pc-multiple-host-connections-disabled",
    L"pc-ios-as-a-sender-v2",
    L"pc-enable-pc-to-pc-fit-screen",
};
}  // namespace

std::wstring FeatureFlagNameForId(int32_t id) {
    if (id < 0 || id >= int32_t(sizeof(kBoolFlagNames) / sizeof(kBoolFlagNames[0]))) return L"unknown";
    return kBoolFlagNames[id];
}

std::wstring IntFeatureFlagNameForId(int32_t id) { return id == 0 ? L"pc-maximum-encode-failures" : L"unknown"; }

namespace Ivra::Web {

bool Ivra_FeatureFlag::GetBoolValue(bool& out) const {
    if (m_type != IvraFeatureFlagType_Boolean) return false;
    out = (m_value == L"true");
    return true;
}

bool Ivra_FeatureFlag::GetIntValue(int32_t& out) const {
    if (m_type != IvraFeatureFlagType_Integer) return false;
    out = int32_t(std::wcstol(m_value.c_str(), nullptr, 10));
    return true;
}

bool Ivra_FeatureFlag::GetStringValue(std::wstring& out) const {
    if (m_type != IvraFeatureFlagType_String) return false;
    out = m_value;
    return true;
}

std::wstring Ivra_FeatureFlag::Describe() const {
    std::wstring text = L"Name = [" + m_name + L"] Value = " + m_value;
    switch (m_type) {
        case IvraFeatureFlagType_Undefined: text += L" (Undefined)"; break;
        case IvraFeatureFlagType_String: text += L" (String)"; break;
        case IvraFeatureFlagType_Integer: text += L" (Integer)"; break;
        case IvraFeatureFlagType_Boolean: text += L" (Boolean)"; break;
    }
    return text;
}

}  // namespace Ivra::Web
