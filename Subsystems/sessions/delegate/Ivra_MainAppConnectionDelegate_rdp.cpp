#include "Subsystems/sessions/delegate/Ivra_MainAppConnectionDelegate_rdp.h"

#include "Platform/power/power.h"
#include "Subsystems/protocol/Ivra_RDPClientConnection.h"
#include "Subsystems/protocol/Ivra_RDPHostConnection.h"
#include "Subsystems/protocol/Ivra_RDSProtocol.h"
#include "Subsystems/sessions/direct/IvraInstance.h"
#include "Subsystems/utility/Ivra_Log.h"

#include <unistd.h>

using namespace Ivra::Protocol::RDS;

namespace {
const Ivra::Logger::UnitLog s_log(L"Connection Delegate");

// The display must stay on while the user changes what the session shows.
void KeepDisplayOn() { (void)Platform::power::SetThreadExecutionState(Platform::power::ES_DISPLAY_REQUIRED); }

bool ViewerMode(const std::shared_ptr<Ivra_RDPClientConnection>& c, uint32_t mode) {
    return c && c->m_ClientType.load() == mode && !c->m_IsClosing.load();
}
}  // namespace

std::wstring Ivra_MainAppConnectionDelegate::getRemoteApplicationVersion() {
    const auto c = getCurrentConnection();
    return c ? c->RemoteApplicationVersionText() : std::wstring();
}

// ---- The session as the session manager drives it ---------------------------------------------------------------

Ivra_MainAppRDPSession::Ivra_MainAppRDPSession(Ivra_DelegateController* controller,
                                               const Ivra::Protocol::RDS::Ivra_RDSConnectionPorts& ports,
                                               Ivra_DeviceSessionFactory* sessions)
    : m_delegate(std::make_unique<Ivra_MainAppConnectionDelegate>(controller, ports, sessions)) {}

Ivra_MainAppRDPSession::~Ivra_MainAppRDPSession() = default;

std::shared_ptr<Ivra_RDPConnection> Ivra_MainAppRDPSession::current() { return m_delegate->getCurrentConnection(); }

std::wstring Ivra_MainAppRDPSession::connectionId() { return m_delegate->connectionId(); }
void Ivra_MainAppRDPSession::setConnectionId(const std::wstring& id) { m_delegate->setConnectionId(id); }

bool Ivra_MainAppRDPSession::isConnectionActive() { return m_delegate->isConnectionActive(); }
bool Ivra_MainAppRDPSession::isConnected() { return m_delegate->isConnected(); }
bool Ivra_MainAppRDPSession::hasHostConnection() { return m_delegate->hasHostConnection(); }
bool Ivra_MainAppRDPSession::hasClientConnection() { return m_delegate->hasClientConnection(); }

bool Ivra_MainAppRDPSession::startHostConnectionChecked(bool relayed, Ivra_PKIServiceDelegate* pki, int socket,
                                                        const sockaddr_in& peer) {
    return m_delegate->startHostConnectionChecked(relayed, pki, socket, &peer);
}

bool Ivra_MainAppRDPSession::startClientConnection(int clientType, bool relayed, int64_t remoteDeviceId,
                                                   const std::string& publicToken, Ivra_PKIServiceDelegate* pki,
                                                   int socket, const sockaddr_in* peer) {
    return m_delegate->startClientConnection(clientType, relayed, remoteDeviceId, publicToken, pki, socket, peer);
}

void Ivra_MainAppRDPSession::resetConnectWithCodeState() { m_delegate->resetConnectWithCodeState(); }
void Ivra_MainAppRDPSession::setConnectWithCodeTexts(const std::string& first, const std::string& second,
                                                     bool fileTransferOnly) {
    m_delegate->setConnectWithCodeTexts(first, second, fileTransferOnly ? 1 : 0);
}
void Ivra_MainAppRDPSession::closeConnection() { m_delegate->closeConnection(); }
void Ivra_MainAppRDPSession::stopStream() { m_delegate->stopStream(); }
IvraSessionInstance* Ivra_MainAppRDPSession::getInstance() { return m_delegate->getInstance(); }

// Viewer requests and input.
// A negative index is ignored (as a display id it would name display 4294967295).
void Ivra_MainAppRDPSession::selectDisplayToMirror(int32_t displayIndex) {
    if (displayIndex >= 0) m_delegate->selectDisplayToMirror(uint32_t(displayIndex));
}
void Ivra_MainAppRDPSession::changeMirroredDisplay(int32_t displayIndex) {
    if (displayIndex >= 0) m_delegate->changeMirroredDisplay(uint32_t(displayIndex));
}
void Ivra_MainAppRDPSession::requestDisplayList() {
    if (m_delegate->getClientConnection()) m_delegate->requestDisplayList();
}
int32_t Ivra_MainAppRDPSession::getMirroredDisplay() { return int32_t(m_delegate->getMirroredDisplay()); }
void Ivra_MainAppRDPSession::sendExtendModifyRequest(int32_t, int32_t) { m_delegate->sendExtendModifyRequest(); }
void Ivra_MainAppRDPSession::sendPointerEvent(uint32_t touchType, uint32_t buttonType, double x, double y,
                                              uint32_t tapCount, uint8_t flags) {
    m_delegate->sendPointerEvent(touchType, buttonType, x, y, tapCount, flags);
}
void Ivra_MainAppRDPSession::sendStylusEvent(uint32_t penPhase, uint32_t buttons, double x, double y, double pressure,
                                             double azimuth, double tilt) {
    m_delegate->sendStylusEvent(penPhase, buttons, x, y, pressure, azimuth, tilt);
}
void Ivra_MainAppRDPSession::sendKeyEvent(uint8_t key, std::string text, uint8_t flags) {
    m_delegate->sendKeyEvent(key, text, flags);
}
void Ivra_MainAppRDPSession::sendProtoPacket(uint32_t type, uint32_t subtype,
                                             const google::protobuf::MessageLite& message) {
    const auto c = current();
    if (c && !m_delegate->isStopping()) c->sendRDPProtoPacket(type, subtype, message);
}

// Stream and session state.
void Ivra_MainAppRDPSession::restartStream() { m_delegate->restartStream(); }
void Ivra_MainAppRDPSession::applyAudioSharingSetting() { m_delegate->applyAudioSharingSetting(); }
void Ivra_MainAppRDPSession::modifyConnectionToMirror() { KeepDisplayOn(); }
void Ivra_MainAppRDPSession::modifyConnectionToExtend() { KeepDisplayOn(); }
void Ivra_MainAppRDPSession::notifyConnectionStarting() { KeepDisplayOn(); }
void Ivra_MainAppRDPSession::SetClipboardSharingEnabled(bool on) { m_delegate->SetClipboardSharingEnabled(on); }
void Ivra_MainAppRDPSession::sendKMSStartResponse() {
    if (const auto c = current()) c->ResendKMSStartResponse();
}
void Ivra_MainAppRDPSession::notifyInputDesktopChanged() {
    if (const auto h = m_delegate->getHostConnection()) h->m_DesktopSwitchPending.store(true);
}
void Ivra_MainAppRDPSession::setSessionLocked(bool locked) {
    if (const auto h = m_delegate->getHostConnection()) h->m_SessionLocked.store(locked);
}

void Ivra_MainAppRDPSession::setBitRateSteps(Ivra_BitRateSteps* steps) { m_delegate->setBitRateSteps(steps); }

// Questions about the current connection and its peer.
bool Ivra_MainAppRDPSession::isViewerConnectionActive() {
    const auto c = m_delegate->getClientConnection();
    return ViewerMode(c, 1) || ViewerMode(c, 2);
}
bool Ivra_MainAppRDPSession::isViewerMirroring() { return ViewerMode(m_delegate->getClientConnection(), 1); }
bool Ivra_MainAppRDPSession::isHostMirroring() {
    const auto h = m_delegate->getHostConnection();
    return h && h->m_MirrorMode.load() && !h->m_IsClosing.load();
}
bool Ivra_MainAppRDPSession::isConnectWithCodeConnection() {
    const auto c = current();
    return c && c->m_CrossAccount.load();
}
bool Ivra_MainAppRDPSession::isProxyConnection() {
    const auto c = current();
    return c && c->m_IsRelayed;
}
bool Ivra_MainAppRDPSession::IsDXGIStreamRunning() { return m_delegate->IsDXGIStreamRunning(); }
int32_t Ivra_MainAppRDPSession::getCapturedMonitorIndex() { return m_delegate->effectiveMonitor(); }
int32_t Ivra_MainAppRDPSession::getConnectWithCodeAccessLevel() { return m_delegate->getConnectWithCodeAccessLevel(); }
bool Ivra_MainAppRDPSession::respondToConnectWithCodeRequest(bool accept, bool viewOnly) {
    return m_delegate->respondToConnectWithCodeRequest(accept, viewOnly);
}
bool Ivra_MainAppRDPSession::isClientConnectionStarted() {
    const auto c = m_delegate->getClientConnection();
    // A start on loopback may take less than a millisecond: a connected viewer has started too.
    return c && (c->m_ConnectDuration.load() != 0 || c->m_IsConnected.load());
}
bool Ivra_MainAppRDPSession::remoteSupportsKeyUpEvents() {
    const auto c = current();
    return c && c->m_PeerSupportsKeyUpEvents.load();
}
bool Ivra_MainAppRDPSession::remoteSupportsCtrlAltDel() {
    const auto c = current();
    return c && c->m_PeerSupportsCtrlAltDel.load();
}
bool Ivra_MainAppRDPSession::remoteSupportsIndependentSpecialKeys() {
    const auto c = current();
    return c && c->m_PeerSupportsIndependentSpecialKeys.load();
}
bool Ivra_MainAppRDPSession::remoteRequiresFakePortrait() {
    const auto c = current();
    return c && c->m_PeerRequiresFakePortrait.load();
}
bool Ivra_MainAppRDPSession::remoteSupportsCursorPackets() {
    const auto c = current();
    return c && c->m_PeerSupportsCursorPackets.load();
}
int32_t Ivra_MainAppRDPSession::getRemoteClientType() {
    const auto c = current();
    return c ? c->m_PeerClientType.load() : 0;
}
bool Ivra_MainAppRDPSession::supportsHiDPI() {
    const auto c = current();
    return c && c->m_FeatureListSent.load() && c->m_HiDPIEnabled.load();
}
bool Ivra_MainAppRDPSession::remoteSupportsMirroredScreenSwitching() {
    const auto c = m_delegate->getClientConnection();
    return ViewerMode(c, 1) && c->m_PeerSupportsMirroredScreenSwitching.load();
}
std::wstring Ivra_MainAppRDPSession::getRemoteApplicationVersion() { return m_delegate->getRemoteApplicationVersion(); }
