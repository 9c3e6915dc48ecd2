// The user's settings: loaded once at start (an absent key is written with its default, so the first start
// leaves a complete ivra.ini), every change of the settings page applied, stored and echoed back to the
// interface with the value in force. Machine policy wins: a change that the policy forbids is neither
// stored nor applied, and the interface is told the value that holds.
//
// GUI thread. The switches that engine threads read live in SharedState.
#pragma once

#include "IvraDisplayQt/app/controller/IvraControllerPorts.h"
#include "Subsystems/IvraUI/UiSignals.h"

#include <QObject>
#include <QString>

class IvraSettingsStore;

namespace IvraController {

// The program's services that settings and the start-up push reach (updates, start at login, the account
// service's preferences, analytics, the service mode, the stylus fix, privacy mode, connect with code).
class ServicesPort {
public:
    virtual ~ServicesPort() = default;
    virtual void setAutoUpdate(bool on) = 0;
    // The outside updater's policy (0 no automatic updates; unreadable 1) and its switch-off.
    virtual int readAutoUpdatePolicy() = 0;
    virtual void writeAutoUpdatePolicyOff() = 0;
    virtual bool openAtLogin() = 0;
    virtual void setOpenAtLogin(bool on) = 0;
    // The account's e-mail preferences (0 new device signs in, 1 host receives, 2 host authenticates);
    // must not block the GUI thread.
    virtual void setPreference(int preference, bool value) = 0;
    virtual void setAnalyticsAllowed(bool on) = 0;
    virtual bool isRunAsService() = 0;
    virtual bool setRunAsService(bool on) = 0;
    virtual bool isUserSystem() = 0;
    // The stylus fix of the paint program's configuration files; answers whether it is applied now.
    virtual bool applyPhotoshopFix(bool on) = 0;
    virtual void setPrivacyMode(bool on) = 0;
    // Connect with code is offered again under the sharing switch and the access settings.
    virtual void reevaluateConnectWithCode(bool screenSharingAllowed) = 0;
    virtual bool isScreenSaverSecure() = 0;
    // Start-up push.
    virtual bool systemDarkMode() = 0;
    virtual bool isSignedIn() = 0;
    virtual QString versionText() = 0;
    virtual void hideTrayAndWidget() = 0;
    virtual void checkAuthToken() = 0;
    // The running twin could not be reached: tell the user and end the program.
    virtual void refuseSecondInstance() = 0;
    virtual bool twinUnreached() = 0;
    // Leave the service mode and start again as the user's program.
    virtual void restartOutsideService() = 0;
    // A stored access code as the user typed it (stored codes are protected); empty when it cannot be read.
    virtual QString unprotectAccessCode(const QString& stored) = 0;
};

class ControllerSettings : public QObject {
public:
    ControllerSettings(UiSignals& ui, IvraSettingsStore& settings, EnginePort& engine, SharedState& state,
                       ServicesPort& services, QObject* parent = nullptr);

    // Connects the interface's setting requests to this object.
    void connectRequests();

    // The constructor's load.
    void setupSettings();
    void handleSettingChange(UiSignals::SettingsNames id, bool checked);
    void setInitialPreventSleepValue();
    void setWifiStuffEnabled(bool on);
    void setWifiEnabled(bool on);

    void setDeviceOptions(const QString& uuid, const QString& nickname, const QString& color, int imageIndex);
    void setFileTransferSetting(int setting);
    void setRDPLockPreference(int setting);
    void dontAskAmds(bool needsInstall);
    void hideProtectedContentDialog(bool hide);
    void markSecureLoginTipViewed();

    // Values in force, as the interface is told them.
    bool analyticsAllowed() const { return m_analytics; }
    bool androidUSBListening() const { return m_androidUSB; }
    bool monitorOrientationCues() const { return m_orientationCues; }
    int frameRateIndex() const { return m_frameRateIndex; }
    int kmsPosition() const { return m_kmsPosition; }
    int quality() const { return m_quality; }
    int fileTransferSetting() const { return m_fileTransfer; }

private:
    // Tells the interface the value in force.
    void echo(UiSignals::SettingsNames id, bool value);
    void store(const char* key, const QVariant& value);
    bool readBool(const char* key, bool defaultValue, bool init);

    UiSignals& m_ui;
    IvraSettingsStore& m_settings;
    EnginePort& m_engine;
    SharedState& m_state;
    ServicesPort& m_services;
    bool m_analytics = false;
    bool m_androidUSB = true;
    bool m_orientationCues = false;
    bool m_backgroundWifi = false;
    bool m_experimentalCwC = false;
    bool m_email[3] = {false, false, false};
    int m_frameRateIndex = 1;
    int m_kmsPosition = 0;
    int m_quality = 0;
    int m_fileTransfer = 0;
};

}  // namespace IvraController
