// The display controller's services in production: the session's answers, the real virtual-monitor
// driver (opened on first use and again after a failed open) and the main settings store. The main
// object's notices go to the log. One object serves every controller of the program and outlives them.
#pragma once

#include <mutex>

#include "Subsystems/IvraVideo/IvraDisplayController.h"

class IvraSettingsStore;

class IvraDisplayServices final : public IvraDisplayControllerServices {
public:
    explicit IvraDisplayServices(IvraSettingsStore& settings);
    IvraDisplayServices(const IvraDisplayServices&) = delete;
    IvraDisplayServices& operator=(const IvraDisplayServices&) = delete;

    bool isStopping(IvraInstance* session) override;
    int32_t deviceModelCode(IvraInstance* session) override;
    int32_t deviceAppVersion(IvraInstance* session) override;
    bool isRemoteDesktopSession(IvraInstance* session) override;
    bool isDirectSession(IvraInstance* session) override;
    void sendAdjustingTrigger(IvraInstance* session) override;
    bool isConfigurationMirrored() override { return false; }
    Ivra::Video::Ivra_DisplayDriverHandlePtr displayDriverHandle() override;
    void reportDisplayDriverStatus(bool found) override;
    void showDisplayDriverNotFoundDialog() override;
    void reportGenericAnalyticEvent(const std::wstring& text) override;
    void sendDeviceDisconnected(const std::wstring& connectionId) override;
    int32_t readSetting(const std::string& key, int32_t defaultValue) override;
    void writeSetting(const std::string& key, int32_t value) override;
    void OnIncompatibleDisplayDriver(const std::wstring& caption, const std::wstring& text) override;

private:
    IvraSettingsStore& m_settings;
    std::mutex m_handleLock;
    Ivra::Video::Ivra_DisplayDriverHandlePtr m_handle;
};
