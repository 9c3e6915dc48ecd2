// The controller's parts, built in their order over the program's ports: the relay of the engine's
// events, the connected-session controls, the viewer glue, fit to screen, the connection requests and
// events, the notification-area notices, the settings and the start-up push. The main application object
// owns one and forwards its ports' calls to the parts.
#pragma once

#include "IvraDisplayQt/app/controller/IvraConnectWithCodeStatus.h"
#include "IvraDisplayQt/app/controller/IvraConnectedControls.h"
#include "IvraDisplayQt/app/controller/IvraConnectionEvents.h"
#include "IvraDisplayQt/app/controller/IvraConnectionNotifier.h"
#include "IvraDisplayQt/app/controller/IvraConnectionRequests.h"
#include "IvraDisplayQt/app/controller/IvraControllerProduction.h"
#include "IvraDisplayQt/app/controller/IvraControllerValues.h"
#include "IvraDisplayQt/app/controller/IvraDesktopNotifier.h"
#include "IvraDisplayQt/app/controller/IvraDirectSessionIds.h"
#include "IvraDisplayQt/app/controller/IvraControllerSettings.h"
#include "IvraDisplayQt/app/controller/IvraEventRelay.h"
#include "IvraDisplayQt/app/controller/IvraFitScreen.h"
#include "IvraDisplayQt/app/controller/IvraStartupPush.h"
#include "IvraDisplayQt/app/controller/IvraTableRequests.h"
#include "IvraDisplayQt/app/controller/IvraViewerGlue.h"

#include <memory>

class IvraEngine;

namespace IvraController {

class Controller {
public:
    // GUI thread. The settings are loaded and the interface's requests connected here.
    Controller(UiSignals& ui, IvraSettingsStore& settings, IvraEngine& engine, LockFlagsPort& lock,
               AccountPort& account, ProgramServicesPort& program, Ivra::Utility::Ivra_Thread& startClientThread);
    ~Controller();
    // Deletes the controller once the client-connection worker has ended; one that does not end within the
    // shut-down bound keeps the controller (left behind, with a log line).
    static void destroy(std::unique_ptr<Controller>& controller);
    // Waits (within the shut-down bound) for the client-connection worker; false when it did not end.
    bool waitForClientConnection() { return m_startClientThread.WaitAtShutdown(); }

    SharedState state;
    EventRelay relay;

    ConnectionEvents& events() { return *m_events; }
    ConnectionRequests& requests() { return *m_requests; }
    ConnectedControls& controls() { return *m_controls; }
    ViewerGlue& viewer() { return *m_viewer; }
    FitScreen& fitScreen() { return *m_fit; }
    ConnectionNotifier& notifier() { return *m_notifier; }
    ControllerSettings& settings() { return *m_settings; }
    StartupPush& startup() { return *m_startup; }
    // The direct session's connection id (engine events are translated with it where they enter).
    DirectSessionIds& directIds() { return m_directIds; }

private:
    UiSignals& m_ui;
    Ivra::Utility::Ivra_Thread& m_startClientThread;
    ProductionEngine m_enginePort;
    DirectSessionIds m_directIds;
    DirectIdEngine m_engine{m_enginePort, m_directIds};  // what the parts drive
    QtClock m_clock;
    UiTray m_tray;
    UiMessages m_messages;
    ProductionServices m_services;
    std::unique_ptr<ConnectedControls> m_controls;
    std::unique_ptr<ViewerGlue> m_viewer;
    std::unique_ptr<ViewerOverlay> m_overlay;
    std::unique_ptr<FitScreen> m_fit;
    std::unique_ptr<ConnectionRequests> m_requests;
    std::unique_ptr<ConnectionEvents> m_events;
    std::unique_ptr<ConnectionNotifier> m_notifier;
    std::unique_ptr<ControllerSettings> m_settings;
    std::unique_ptr<StartupPush> m_startup;
    std::unique_ptr<ConnectWithCodeStatus> m_cwcStatus;
    std::unique_ptr<TableRequests> m_tableRequests;
    std::unique_ptr<DesktopNotifier> m_desktopNotifier;
};

}  // namespace IvraController
