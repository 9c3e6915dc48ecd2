#include "IvraDisplayQt/app/IvraProgramServices.h"

#include "IvraDisplayQt/app/IvraTelemetryParts.h"
#include "IvraDisplayQt/services/IvraLinuxUpdater.h"
#include "IvraDisplayQt/services/IvraUpdates.h"

void IvraProgramServices::setAnalyticsAllowed(bool on) { m_telemetry.setAnalyticsAllowed(on); }
void IvraProgramServices::setAutoUpdate(bool on) { m_updates.setAutoUpdate(on, readAutoUpdatePolicy()); }
int IvraProgramServices::readAutoUpdatePolicy() { return IvraLinuxUpdater::ReadPolicy(m_settings); }
void IvraProgramServices::writeAutoUpdatePolicyOff() { IvraLinuxUpdater::WritePolicy(m_settings, 0); }
