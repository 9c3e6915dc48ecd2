// The controller's ports over the program's real objects: the engine's control (the engine room's), the
// monotonic clock with Qt timers, the tray icon's balloons, the generic message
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

// The engine's control over the program's engine (the engine room's), and its workstation lock.
using Ivra::Engine::kLogindTimeoutMs;
using Ivra::Engine::LockActiveSession;
using Ivra::Engine::ProductionEngine;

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
