#include "IvraDisplayQt/account/IvraAccountSession.h"

#include "Subsystems/sessions/rdp/IvraRDP.h"
#include "Subsystems/utility/Ivra_Log.h"

namespace {
const wchar_t* const kTag = L"IvraAccountSession";

// The session's copy of a looked-up connect-with-code device.
IvraWebDevice DeviceRecord(const IvraCwcDeviceInfo& info) {
    IvraWebDevice d;
    d.m_name = QString::fromStdString(info.m_deviceName).toStdWString();
    d.m_deviceId = info.m_deviceId;
    d.m_userId = info.m_userID;
    d.m_uuid = info.m_deviceUuid;
    d.m_deviceType = QString::fromStdString(info.m_deviceType).toStdWString();
    d.m_deviceOS = QString::fromStdString(info.m_deviceOS).toStdWString();
    d.m_publicToken = info.m_publicToken;
    d.m_publicPort = info.m_publicPort;
    d.m_internalPort = info.m_internalPort;
    d.m_ipv4 = QString::fromStdString(info.m_ipv4).toStdWString();
    d.m_publicIP = QString::fromStdString(info.m_publicIP).toStdWString();
    d.m_supportsProxies = info.m_supportsProxies;
    d.m_connectWithCode = true;
    return d;
}
}  // namespace

void IvraRDPAccountSession::beginBrowserSignIn() { m_rdp.user().beginBrowserSignIn(); }

bool IvraRDPAccountSession::handleSignInAuthResponse(const QString& answer) {
    return m_rdp.handleSignInAuthResponse(answer);
}

void IvraRDPAccountSession::startSignIn() { m_rdp.startSignIn(); }

void IvraRDPAccountSession::checkStoredSignIn() { m_rdp.checkAuthToken(); }

void IvraRDPAccountSession::signOut() {
    m_rdp.disconnectHostConnections();
    m_rdp.disconnectClientConnection();
    m_rdp.signOutRDP(true);
}

void IvraRDPAccountSession::setMultipleConnectionsEnabled() { m_rdp.user().setMultipleConnectionsEnabled(); }

std::vector<IvraWebDevice> IvraRDPAccountSession::remoteDevices() { return m_rdp.remoteDevices(); }

bool IvraRDPAccountSession::accountPreferences(bool values[3]) {
    if (!m_rdp.user().preferencesValid()) return false;
    for (int i = 0; i < 3; ++i) values[i] = m_rdp.user().preference(i);
    return true;
}

bool IvraRDPAccountSession::isConnected() { return m_rdp.isConnected(); }

bool IvraRDPAccountSession::isAnySessionActive() { return m_rdp.isAnySessionActive(); }

void IvraRDPAccountSession::startConnectWithCode(const IvraCwcDeviceInfo& device, const std::string& accessCode,
                                                 const std::string& requesterIdentifier, bool fileTransferOnly) {
    m_rdp.m_cwcFileTransferOnly.store(fileTransferOnly);
    m_rdp.setRDPState(fileTransferOnly ? 3 : 1);
    m_rdp.connectWithCode_SetDeviceToConnect(DeviceRecord(device), QString::fromStdString(accessCode),
                                             QString::fromStdString(requesterIdentifier));
    if (!m_rdp.rdpClient_StartDeviceConnect()) log_m(kTag, "The connect-with-code connection did not start.");
}

bool IvraRDPAccountSession::respondToConnectWithCodeRequest(const QString& connectionID, bool accept, bool viewOnly) {
    // The session manager holds its sessions behind their session interface (not as delegates).
    Ivra_RDPSessionDelegate* d = m_rdp.getDelegateForConnectionID(connectionID.toStdWString());
    return d && d->respondToConnectWithCodeRequest(accept, viewOnly);
}

bool IvraRDPAccountSession::closeConnection(const QString& connectionID) {
    Ivra_RDPSessionDelegate* d = m_rdp.getDelegateForConnectionID(connectionID.toStdWString());
    if (!d) return false;
    d->closeConnection();
    return true;
}
