// The controller's full state pushed to the interface once, when it reports that it has loaded
// (UiSignals::uiHasStarted): theme, policy notices, every settings check box, the account, the lock
// preference, version and name, the secure-login tip, automatic updates and the connect-with-code access.
#pragma once

#include "IvraDisplayQt/app/controller/IvraControllerSettings.h"

class IvraSettingsStore;

namespace IvraController {

class StartupPush {
public:
    StartupPush(UiSignals& ui, IvraSettingsStore& settings, EnginePort& engine, SharedState& state,
                ControllerSettings& controllerSettings, ServicesPort& services);

    // GUI thread; once per interface start.
    void handleUiStarted();

    // The stored indexes for the interface's first display (range-checked).
    int qualitySelectionIndex();
    int frameRateSelectionIndex();
    int kmsDirectionSelectionIndex();

private:
    UiSignals& m_ui;
    IvraSettingsStore& m_settings;
    EnginePort& m_engine;
    SharedState& m_state;
    ControllerSettings& m_controllerSettings;
    ServicesPort& m_services;
};

}  // namespace IvraController
