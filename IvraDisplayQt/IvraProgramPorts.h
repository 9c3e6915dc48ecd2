// The program's side of the engine's ports until the application controller exists: every notice and
// question is answered conservatively and written to the log where the controller will act.
#pragma once

#include "IvraDisplayQt/engine/IvraEngine.h"
#include "Subsystems/sessions/direct/IvraInstance.h"
#include "Subsystems/sessions/direct/IvraManagerServices.h"

#include <atomic>

class IvraProgramPorts final : public IvraControllerInterface,
                               public IvraUiSignalsInterface,
                               public IvraSessionNotices {
public:
    // The engine's ports, all pointing here.
    IvraEnginePorts ports();

    std::atomic<bool> shuttingDown{false};

    // IvraControllerInterface
    bool isLoggedIn() override { return false; }
    bool isShuttingDown() override { return shuttingDown.load(); }
    bool isSuspended() override { return false; }
    bool isRestartRequested() override { return false; }
    bool preventSleepSetting() override { return false; }
    bool disablePreventSleep() override { return false; }
    bool disableConnectionPreventSleep() override { return false; }
    bool screenSharingAllowed() override { return false; }
    bool stylusNotificationEnabled() override { return false; }
    bool frameRate30Mark() override { return false; }
    void withStylusApplications(const std::function<void(std::vector<std::wstring>&)>&) override {}
    void sendDeviceConnected(const std::wstring& connectionId) override;
    void sendConnectFailed(const std::wstring& connectionId) override;
    void sendChangeInSeenDevice() override;
    void showNotificationForNewAppleUSBConnection() override;
    void showNotificationForNewAndroidUSBConnection() override;
    void showNotificationForAndroidUSBDebuggingDisabled() override;
    void showNotificationForConnectingTo(const std::string& deviceName) override;
    void showStylusHelpNotification(const std::wstring& imageName) override;
    void updateAppleServiceStateSignal() override {}
    void updateConnectedControlsSignal(const std::wstring&) override {}
    void ReportSwitchingConnection(bool toBackupWireless) override;

    // IvraUiSignalsInterface
    void toUI_showAutoconnectOption(const std::string& deviceUuid, bool show) override;

    // IvraSessionNotices
    void sendDeviceConnectionErrorOccured() override;
    void displayStarted(int32_t orientation, const std::wstring& connectionId) override;
    void displayDisconnected(const std::wstring& connectionId, bool) override;
    void updateConnectionStatistics(const IvraConnectionStatistics&, const std::wstring&) override {}
    void describeConnection(IvraRemoteDesktopLink*, std::wstring&, std::wstring&) override {}
};
