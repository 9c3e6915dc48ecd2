// The delegate's controller for tests: every callback does nothing and every setting has its plain
// default, so a test's own controller overrides only what it records or changes.
#pragma once

#include <string>

#include "Subsystems/IvraVideo/tests/video_ports_support.h"
#include "Subsystems/sessions/delegate/Ivra_DelegateController.h"
#include "Subsystems/sessions/delegate/Ivra_DeviceSessionFactory.h"

namespace ivra_delegate_test {

class QuietController : public Ivra_DelegateController, public Ivra_DeviceSessionFactory {
public:
    void reportGenericAnalyticEvent(const std::wstring&) override {}
    void rdpStartStreamSignal(const std::wstring&) override {}
    void rdpStopStreamSignal(const std::wstring&) override {}
    void desktopConnectSuccessful(const std::wstring&) override {}
    void desktopConnectionClosed(const std::wstring&) override {}
    void sendDeviceConnected(const std::wstring&) override {}
    void desktopConnectError(const std::wstring&) override {}
    void updateKMSConnection(const std::wstring&) override {}
    void showNotificationForRDPStarted() override {}
    void showUnableToStartDXGINotification() override {}
    void connectionEnded(const std::wstring&) override {}
    void screenOrientationChanged(int) override {}
    void displayStarted(int32_t, const std::wstring&) override {}
    int frameRateSetting() override { return 30; }
    int qualitySetting() override { return 0; }
    bool privacyModeRequested() override { return false; }
    bool clipboardSyncAllowed() override { return false; }
    bool clipboardAllowedByPolicy() override { return true; }
    bool audioSharingAllowed() override { return false; }
    bool rdpDisabledByPolicy() override { return false; }
    bool relayDisabledByPolicy() override { return false; }
    bool obfuscateConnectWithCodeEmail() override { return false; }
    std::string publicToken() override { return "host-token"; }
    bool booleanFeatureFlag(const std::string&, bool d) override { return d; }
    std::string emailForRDP() override { return ""; }
    int numberOfHostConnections() override { return 1; }
    // A token of its own for each instance, so that a double free or a leak shows under the sanitizers.
    IvraInstance* createNetworkInstance(void*) override { return reinterpret_cast<IvraInstance*>(new int(0)); }
    void destroyInstance(IvraInstance* i) override { delete reinterpret_cast<int*>(i); }
    IvraInstance* createExtendInstance(IvraRemoteDesktopLink*) override { return nullptr; }
    // No viewer: a stream that arrives is refused.
    Ivra_ViewerFactory* viewerFactory() override { return nullptr; }
    // What the sessions' video pipelines report (kept for the tests that look).
    Ivra::Video::Ivra_VideoProgram& videoProgram() override { return video; }
    ivra_video_test::RecordingVideoProgram video;
};

}  // namespace ivra_delegate_test
