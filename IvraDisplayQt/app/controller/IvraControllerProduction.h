// The controller's ports over the program's real objects: the engine (session manager, direct-mode
// listener, the sessions), the monotonic clock with Qt timers, the tray icon's balloons, the generic message
// dialog, the viewer's overlay and the program's services. What the engine cannot do on this machine is
// logged and answered as "not done".
#pragma once

#include "IvraDisplayQt/app/controller/IvraControllerSettings.h"
#include "IvraDisplayQt/app/controller/IvraFitScreen.h"
#include "IvraDisplayQt/app/controller/IvraProgramServicesPort.h"

#include <QDBusConnection>
#include <QObject>

class IvraEngine;
class IvraSessionDisplay;
class QSystemTrayIcon;

namespace IvraController {

// Locks the session on the console (seat0's active session) through logind on the bus; false when there is
// none, logind does not answer within its time or refuses.
bool LockActiveSession(QDBusConnection bus);
constexpr int kLogindTimeoutMs = 2000;

class ProductionEngine final : public EnginePort {
public:
    // logindBus: where logind is (the system bus in the program).
    explicit ProductionEngine(IvraEngine& engine, QDBusConnection logindBus = QDBusConnection::systemBus())
        : m_engine(engine), m_logindBus(std::move(logindBus)) {}

    bool sessionManagerExists() override;
    bool sessionManagerConnected() override;
    void setRDPState(int kind) override;
    void setDeviceToConnect(const QString& uuid) override;
    bool startDeviceConnect() override;
    void modifyConnectionToMirror() override;
    void modifyConnectionToExtend() override;
    void selectDisplayToMirror(int displayId) override;
    void changeMirroredDisplay(int displayId) override;
    int mirroredDisplay() override;
    void requestDisplayList() override;
    bool remoteSupportsMirroredScreenSwitching() override;
    bool remoteSupportsCursorPackets() override;
    void disconnectHostConnections() override;
    void startUnpublishDevice(int delayMs) override;
    void applyAudioSharingSetting() override;
    void setClipboardSharingEnabled(bool on) override;
    bool sendClipboardText(const QByteArray& utf8) override;
    bool viewerMirroring() override;
    int connectWithCodeAccessLevel() override;
    bool makeManualConnection(const std::string& address) override;
    void requestCancel() override;
    bool wirelessSocketOpen() override;
    bool wiredSocketOpen() override;
    void closeWirelessSocket() override;
    QString wirelessDeviceName() override;
    QList<QPair<QString, QString>> seenDevices() override;
    bool accountDevices(QList<UiSignals::DeviceDetails>& devices) override;
    bool setAndroidUSBListening(bool enabled) override;
    void cutWifi() override;
    void setWifiListening(bool on) override;
    ConnectionState connection(const QString& connectionId) override;
    void closeSessionConnection(const QString& connectionId) override;
    void stopSessionStream(const QString& connectionId) override;
    void sendSessionPacket(const QString& connectionId, uint32_t type, uint32_t subtype) override;
    void startStatistics(const QString& connectionId) override;
    void resetStatisticsFlag(const QString& connectionId) override;
    void setDisplayResolution(const QString& connectionId, int index) override;
    void setMonitorFrequency(const QString& connectionId, int rate) override;
    void setFrameLimiter(const QString& connectionId, bool on) override;
    void setDisplayQuality(const QString& connectionId, int index) override;
    bool setDpiScaling(const QString& connectionId, int value) override;
    void showOrientationCue(const QString& connectionId, int ms) override;
    void setPipelineFrameRate(const QString& connectionId, int rate) override;
    void setPipelineQuality(const QString& connectionId, int quality) override;
    QStringList resolutionOptions(const QString& connectionId, QString& key) override;
    bool dpiLimits(const QString& connectionId, int& lowest, int& highest, int& current, int& recommended) override;
    bool isConfigurationMirrored() override;
    bool primarySessionExists() override;
    void setConnectionScreenSize(int width, int height) override;
    void sendPrimaryPacket(uint32_t type, uint32_t subtype) override;
    void sendFitScreenChange(bool fit) override;
    bool kmsActive() override;
    int kmsHostPosition() override;
    void setKmsHostPosition(int position) override;
    void stopClipboard() override;
    void lockWorkstation() override;
    bool runningAsSystem() override;

private:
    // The display of the connection's device instance (the direct-mode one for ""), or null.
    IvraSessionDisplay* sessionDisplay(const QString& connectionId);

    IvraEngine& m_engine;
    QDBusConnection m_logindBus;
};

// Delayed calls on Qt timers of the GUI thread; the clock is the monotonic one.
class QtClock final : public QObject, public ClockPort {
public:
    explicit QtClock(QObject* parent = nullptr) : QObject(parent) {}
    int64_t nowMs() override;
    void after(int ms, std::function<void()> fn) override;
};

}  // namespace IvraController

namespace IvraController {

// Balloons through the interface's notification-area icon.
class UiTray final : public TrayPort {
public:
    explicit UiTray(UiSignals& ui) : m_ui(ui) {}
    void showBalloon(const QString& title, const QString& text, int ms) override;

private:
    UiSignals& m_ui;
};

// The interface's generic message dialog, waited for with a local event loop while the main window is
// blurred; without an interface to show it, the message is only logged.
class UiMessages final : public MessagePort {
public:
    UiMessages(UiSignals& ui, SharedState& state) : m_ui(ui), m_state(state) {}
    void showGenericMessage(const QString& title, const QString& text) override;

private:
    UiSignals& m_ui;
    SharedState& m_state;
};

// The fit-screen overlay of the program's Qt Quick viewer window.
class ViewerOverlay final : public OverlayPort {
public:
    explicit ViewerOverlay(ViewerGlue& viewer) : m_viewer(viewer) {}
    void setFitScreenOverlay(bool visible) override;

private:
    ViewerGlue& m_viewer;
};

// The program's services on this machine.
class ProductionServices final : public ServicesPort {
public:
    ProductionServices(UiSignals& ui, IvraSettingsStore& settings, IvraEngine& engine, AccountPort& account,
                       ProgramServicesPort& program)
        : m_ui(ui), m_settings(settings), m_engine(engine), m_account(account), m_program(program) {}
    void setAutoUpdate(bool on) override;
    int readAutoUpdatePolicy() override;
    void writeAutoUpdatePolicyOff() override;
    bool openAtLogin() override;
    void setOpenAtLogin(bool on) override;
    void setPreference(int preference, bool value) override;
    void setAnalyticsAllowed(bool on) override;
    bool isRunAsService() override;
    bool setRunAsService(bool on) override;
    bool isUserSystem() override;
    bool applyPhotoshopFix(bool on) override;
    void setPrivacyMode(bool on) override;
    void reevaluateConnectWithCode(bool screenSharingAllowed) override;
    bool isScreenSaverSecure() override;
    bool systemDarkMode() override;
    bool isSignedIn() override;
    QString versionText() override;
    void hideTrayAndWidget() override;
    void checkAuthToken() override;
    void refuseSecondInstance() override;
    bool twinUnreached() override { return false; }
    void restartOutsideService() override;
    QString unprotectAccessCode(const QString& stored) override;

private:
    UiSignals& m_ui;
    IvraSettingsStore& m_settings;
    IvraEngine& m_engine;
    AccountPort& m_account;
    ProgramServicesPort& m_program;
};

}  // namespace IvraController
