// Who is connected by code, on both PCs: whenever the interface is shown a connect-with-code connection,
// it is also sent that connection's status (who asked, attended or not, with control or view only). On
// the host the interface then opens its floating "Connected To" window, whose Disconnect ends that
// connection; on the viewer it is the status line of the request.
#pragma once

#include "IvraDisplayQt/app/controller/IvraControllerPorts.h"

#include <QObject>

namespace IvraController {

class ConnectWithCodeStatus final : public QObject {
public:
    // GUI thread; follows the connections the interface is shown for as long as it lives.
    ConnectWithCodeStatus(UiSignals& ui, AccountPort& account);

    void connectionShown(const UiSignals::ConnectionProperties& properties, const QString& connectionId);

private:
    UiSignals& m_ui;
    AccountPort& m_account;
};

}  // namespace IvraController
