#include "IvraDisplayQt/app/controller/IvraController.h"

#include "IvraDisplayQt/engine/IvraEngine.h"
#include "Subsystems/utility/Ivra_Log.h"

namespace IvraController {

Controller::Controller(UiSignals& ui, IvraSettingsStore& settings, IvraEngine& engine, LockFlagsPort& lock,
                       AccountPort& account, ProgramServicesPort& program,
                       Ivra::Utility::Ivra_Thread& startClientThread)
    : m_ui(ui), m_startClientThread(startClientThread), m_enginePort(engine), m_tray(ui), m_messages(ui, state),
      m_services(ui, settings, engine, account, program) {
    m_controls = std::make_unique<ConnectedControls>(ui, settings, m_engine, state);
    m_viewer = std::make_unique<ViewerGlue>(ui, settings, m_engine, state, *m_controls, m_messages);
    m_overlay = std::make_unique<ViewerOverlay>(*m_viewer);
    m_fit = std::make_unique<FitScreen>(settings, m_engine, *m_viewer, *m_overlay, m_clock);
    m_viewer->setWindowListener(m_fit.get());
    m_requests = std::make_unique<ConnectionRequests>(ui, settings, m_engine, state, *m_controls, *m_viewer,
                                                      startClientThread);
    m_events = std::make_unique<ConnectionEvents>(ui, settings, m_engine, state, *m_controls, *m_viewer,
                                                  m_messages, lock, m_clock, relay);
    m_notifier = std::make_unique<ConnectionNotifier>(settings, state, m_tray, m_clock, relay);
    m_settings = std::make_unique<ControllerSettings>(ui, settings, m_engine, state, m_services);
    m_startup = std::make_unique<StartupPush>(ui, settings, m_engine, state, *m_settings, m_services);

    m_cwcStatus = std::make_unique<ConnectWithCodeStatus>(ui, account);
    m_tableRequests = std::make_unique<TableRequests>(ui, settings, engine, m_services);
    m_desktopNotifier = std::make_unique<DesktopNotifier>(ui, QDBusConnection::sessionBus());
    m_requests->connectRequests();
    m_settings->connectRequests();
    QObject::connect(&ui, &UiSignals::fitToScreen, m_fit.get(), [this](bool on, QString id) { m_fit->fitToScreen(on, id); });
    QObject::connect(&ui, &UiSignals::setIsDeviceDialogOpen, m_fit.get(), [this](bool open) { m_events->handleIsDeviceDialogOpen(open); });
    QObject::connect(&ui, &UiSignals::toUI_screenOrientationChanged, m_fit.get(),
                     [this](int o) { m_viewer->screenOrientationChanged(o); });
    QObject::connect(&ui, &UiSignals::uiHasStarted, m_fit.get(), [this] { m_startup->handleUiStarted(); });
    m_settings->setupSettings();
}

Controller::~Controller() {
    // Nothing queued runs once the parts go.
    relay.close();
    QObject::disconnect(&m_ui, nullptr, m_fit.get(), nullptr);
}

void Controller::destroy(std::unique_ptr<Controller>& controller) {
    if (!controller) return;
    // The client-connection worker uses the engine port, the state and the viewer glue: they stay until it
    // has ended (the engine's stop ends its attempt); one that does not end in time keeps them for good.
    if (!controller->m_startClientThread.WaitAtShutdown()) {
        Ivra::Logger::UnitLog(L"ivqt").Normal("The client connection is still starting: the controller is left to it.");
        controller->relay.close();
        (void)controller.release();
        return;
    }
    controller.reset();
}

}  // namespace IvraController
