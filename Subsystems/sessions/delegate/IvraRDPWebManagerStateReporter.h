// The sessions' connection-state reports over the program's IvraWebManager: each report goes out on the
// device web socket (reconnected first when it dropped). One per program, beside the delegate's monitor;
// the application controller hands it to the sessions as their connectionStateReporter.
#pragma once

#include "Subsystems/sessions/delegate/Ivra_RDPConnectionMonitor.h"

class IvraWebManager;

class IvraRDPWebManagerStateReporter : public Ivra_ConnectionStateReporter {
public:
    explicit IvraRDPWebManagerStateReporter(IvraWebManager& web) : m_web(web) {}

    // True when the web manager sent the report (IWR_OK).
    bool ReportRDPConnectionState(const IvraConnectionStateData& data) override;

private:
    IvraWebManager& m_web;
};
