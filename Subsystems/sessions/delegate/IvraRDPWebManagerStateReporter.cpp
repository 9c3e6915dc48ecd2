#include "Subsystems/sessions/delegate/IvraRDPWebManagerStateReporter.h"

#include "Subsystems/web/IvraWebManager.h"

bool IvraRDPWebManagerStateReporter::ReportRDPConnectionState(const IvraConnectionStateData& data) {
    return m_web.ReportRDPConnectionState(data) == IWR_OK;
}
