// Remote feature flags: one named value of type String, Integer or Boolean, kept as text.
#pragma once

#include <cstdint>
#include <string>

enum IvraFeatureFlagType : int32_t {
    IvraFeatureFlagType_Undefined = 0,
    IvraFeatureFlagType_String = 1,
    IvraFeatureFlagType_Integer = 2,
    IvraFeatureFlagType_Boolean = 3,
};

// The boolean flags other subsystems ask for by id; other values stand for "unknown".
enum IvraFeatureFlagId : int32_t {
    IFF_PKI_V1_ENABLED = 0,
    IFF_PROTECTED_CONTENT_WARNING_ENABLED = 1,
    IFF_PRIVACY_MODE_ENABLED = 2,
    IFF_UDP_ONLY_MODE_ENABLED = 3,
    IFF_SHOW_MONITOR_ORIENTATION_CUES_DEFAULT_STATE = 4,
    IFF_HIDE_REMOTE_DEVICES = 5,
    IFF_EXPERIMENTAL_HIDE_CWC_OPT_IN = 6,
    IFF_SCALE_MACOS_CURSOR_ON_MIRROR = 7,
    IFF_DISABLED_PRODUCTION_FILE_TRANSFER = 8,
    IFF_DISABLED_DEV_FILE_TRANSFER_FOR_CWC = 9,
    IFF_DISABLED_MIRROR_MATCHING_SENDER = 10,
    IFF_ENABLE_CLIPBOARD_SYNC = 11,
    IFF_MULTIPLE_HOST_CONNECTIONS_DISABLED = 12,
    IFF_IOS_AS_A_SENDER_V2 = 13,
    IFF_ENABLE_PC_TO_PC_FIT_SCREEN = 14,
};

// The name of a boolean flag id ("unknown" out of range), and of an integer flag id.
std::wstring FeatureFlagNameForId(int32_t id);
std::wstring IntFeatureFlagNameForId(int32_t id);

namespace Ivra::Web {

class Ivra_FeatureFlag {
public:
    Ivra_FeatureFlag() = default;
    virtual ~Ivra_FeatureFlag() = default;
    Ivra_FeatureFlag(const Ivra_FeatureFlag&) = default;
    Ivra_FeatureFlag& operator=(const Ivra_FeatureFlag&) = default;

    virtual void Set(const std::wstring& name, bool value) { SetName(name), SetBoolValue(value); }
    virtual void Set(const std::wstring& name, int32_t value) { SetName(name), SetIntValue(value); }
    virtual void Set(const std::wstring& name, const wchar_t* value) { Set(name, std::wstring(value ? value : L"")); }
    virtual void Set(const std::wstring& name, const std::wstring& value) { SetName(name), SetStringValue(value); }
    virtual std::wstring GetName() const { return m_name; }
    virtual IvraFeatureFlagType GetType() const { return m_type; }
    virtual bool GetBoolValue(bool& out) const;
    virtual bool GetIntValue(int32_t& out) const;
    virtual bool GetStringValue(std::wstring& out) const;
    virtual std::wstring Describe() const;
    virtual void SetName(const std::wstring& name) { m_name = name; }
    virtual void SetBoolValue(bool value) { m_value = value ? L"true" : L"false", m_type = IvraFeatureFlagType_Boolean; }
    virtual void SetIntValue(int32_t value) { m_value = std::to_wstring(value), m_type = IvraFeatureFlagType_Integer; }
    virtual void SetStringValue(const std::wstring& value) { m_value = value, m_type = IvraFeatureFlagType_String; }

private:
    std::wstring m_name;
    std::wstring m_value;
    IvraFeatureFlagType m_type = IvraFeatureFlagType_Undefined;
};

}  // namespace Ivra::Web
