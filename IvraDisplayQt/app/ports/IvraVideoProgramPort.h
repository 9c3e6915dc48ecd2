// The video pipelines' port as the program answers it: the session manager's connection and stream restart
// through the engine, the main object's shut-down, the main settings written on the GUI thread, the helpers'
// dialogs for an outdated graphics driver and an error, and the reports the program only logs.
#pragma once

#include "Subsystems/IvraVideo/Ivra_VideoPorts.h"

class IvraDisplayQt;

class IvraVideoProgramPort final : public Ivra::Video::Ivra_VideoProgram {
public:
    // The main object outlives the port (it owns it, and the engine that calls it goes first).
    explicit IvraVideoProgramPort(IvraDisplayQt& main) : m_main(main) {}

    bool rdpIsConnected() override;
    void rdpRestartStream() override;
    bool isConfigurationMirrored() override { return false; }
    bool mainObjectExists() override;
    void reportGenericAnalyticEvent(const std::wstring& text) override;
    void showGPUDriverOutdatedDialog(const std::wstring& message) override;
    void postErrorMessage(const std::wstring& caption, const std::wstring& text) override;
    void reportConnectionStreaming(const std::wstring& connectionId) override;
    // Called on the pipelines' threads: the store is written on the GUI thread (queued; never waits).
    void setMainSetting(const char* key, const std::string& value) override;
    void updateStreamInfo(const std::string& country, const std::string& encoder) override;

private:
    IvraDisplayQt& m_main;
};
