// The program-wide services the controller's settings reach, over the program's objects: the analytics
// consent of the telemetry parts and the Linux updater's policy through the update requests.
#pragma once

#include "IvraDisplayQt/app/controller/IvraProgramServicesPort.h"

class IvraSettingsStore;
class IvraTelemetryParts;
class IvraUpdatesAndSupport;

class IvraProgramServices final : public IvraController::ProgramServicesPort {
public:
    IvraProgramServices(IvraTelemetryParts& telemetry, IvraUpdatesAndSupport& updates, IvraSettingsStore& settings)
        : m_telemetry(telemetry), m_updates(updates), m_settings(settings) {}

    void setAnalyticsAllowed(bool on) override;
    void setAutoUpdate(bool on) override;
    int readAutoUpdatePolicy() override;
    void writeAutoUpdatePolicyOff() override;

private:
    IvraTelemetryParts& m_telemetry;
    IvraUpdatesAndSupport& m_updates;
    IvraSettingsStore& m_settings;
};
