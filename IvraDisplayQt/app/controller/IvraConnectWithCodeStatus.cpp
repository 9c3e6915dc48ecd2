#include "IvraDisplayQt/app/controller/IvraConnectWithCodeStatus.h"

#include "Subsystems/utility/Ivra_Log.h"

namespace IvraController {
namespace {
const Ivra::Logger::UnitLog s_log{L"ivqt"};
}  // namespace

ConnectWithCodeStatus::ConnectWithCodeStatus(UiSignals& ui, AccountPort& account) : m_ui(ui), m_account(account) {
    connect(&ui, &UiSignals::toUI_connectionStarted, this,
            [this](UiSignals::ConnectionProperties p, QString id) { connectionShown(p, id); });
}

void ConnectWithCodeStatus::connectionShown(const UiSignals::ConnectionProperties& p, const QString& id) {
    if (!p.isConnectWithCode) return;
    const UiSignals::ConnectWithCodeDetails d = m_account.pendingConnectWithCode();
    s_log.Normal("Connect-with-code connection %s shown (%s, %s).", id.toUtf8().constData(),
                 d.attended ? "attended" : "unattended", d.control ? "with control" : "view only");
    // The requester's identifier is the account's text: shown as plain text.
    emit m_ui.toUI_showConnectWithCodeConnectionStatus(p.isHost, d.attended, d.control,
                                                         PlainText(d.requesterIdentifier), PlainText(d.senderDeviceID));
}

}  // namespace IvraController
