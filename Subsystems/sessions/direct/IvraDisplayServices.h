// The display controller's services in production: the session's answers, the real virtual-monitor
// driver (opened on first use and again after a failed open), the main settings store and the video ports
// of the sessions' pipelines. The main object's notices go to the log. One object serves every controller
// of the program and outlives them.
#pragma once

#include <map>
#include <mutex>

#include "Subsystems/IvraVideo/IvraDisplayController.h"

class IvraSettingsStore;

class IvraDisplayServices final : public IvraDisplayControllerServices {
public:
    IvraDisplayServices(IvraSettingsStore& settings, Ivra::Video::Ivra_VideoProgram& videoProgram);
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
    Ivra::Video::Ivra_VideoSession* videoSession(IvraInstance* session) override;
    Ivra::Video::Ivra_VideoProgram* videoProgram() override { return &m_videoProgram; }

    // The video port of a session's display, from its making to its end (null ends it).
    void attachVideoSession(IvraInstance* session, Ivra::Video::Ivra_VideoSession* video);

private:
    IvraSettingsStore& m_settings;
    Ivra::Video::Ivra_VideoProgram& m_videoProgram;
    std::mutex m_videoLock;
    std::map<IvraInstance*, Ivra::Video::Ivra_VideoSession*> m_videoSessions;
    std::mutex m_handleLock;
    Ivra::Video::Ivra_DisplayDriverHandlePtr m_handle;
};
