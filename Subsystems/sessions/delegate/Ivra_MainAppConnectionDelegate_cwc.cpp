// The delegate's connect-with-code steps (both sides), the swap from host to viewer on the same socket,
// and the rule that moves the capture to the primary monitor while the desktop is locked or secure.
#include <chrono>
#include <thread>

#include "Subsystems/protocol/Ivra_RDPClientConnection.h"
#include "Subsystems/protocol/Ivra_RDPEncryptionSettings.h"
#include "Subsystems/protocol/Ivra_RDPHostConnection.h"
#include "Subsystems/sessions/delegate/Ivra_DelegateController.h"
#include "Subsystems/sessions/delegate/Ivra_MainAppConnectionDelegate.h"
#include "Subsystems/utility/Ivra_Log.h"
#include "Subsystems/utility/Ivra_ProcessIdentity.h"
#include "Subsystems/utility/Ivra_WindowsUtil.h"

using namespace Ivra::Protocol::RDS;

namespace {
const Ivra::Logger::UnitLog s_log(L"Connection Delegate");

// Text from the peer: UTF-8 decoded leniently (a malformed sequence becomes U+FFFD, so nothing after
// it is lost and nothing invalid reaches the interface).
std::wstring PeerText(const std::string& utf8) {
    std::wstring out;
    out.reserve(utf8.size());
    for (size_t i = 0; i < utf8.size();) {
        const unsigned char c = static_cast<unsigned char>(utf8[i]);
        size_t n = 0;
        uint32_t cp = 0, min = 0;
        if (c < 0x80) {
            out.push_back(static_cast<wchar_t>(c));
            ++i;
            continue;
        }
        if ((c & 0xE0) == 0xC0) n = 2, cp = c & 0x1F, min = 0x80;
        else if ((c & 0xF0) == 0xE0) n = 3, cp = c & 0x0F, min = 0x800;
        else if ((c & 0xF8) == 0xF0) n = 4, cp = c & 0x07, min = 0x10000;
        bool ok = n != 0 && i + n <= utf8.size();
        for (size_t k = 1; ok && k < n; ++k) {
            const unsigned char d = static_cast<unsigned char>(utf8[i + k]);
            if ((d & 0xC0) != 0x80) ok = false;
            else cp = (cp << 6) | (d & 0x3F);
        }
        ok = ok && cp >= min && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
        out.push_back(ok ? static_cast<wchar_t>(cp) : L'\uFFFD');
        i += ok ? n : 1;
    }
    return out;
}

void Post(Ivra_DelegateController* c, int kind, const Ivra_ConnectWithCodeEvent* record) {
    if (c) c->reportConnectWithCodeEvent(kind, record);
}
}  // namespace

// Status events ---------------------------------------------------------------------------------------------

void Ivra_MainAppConnectionDelegate::ReportCrossAccountPrompt(const std::wstring& peer) {
    Ivra_ConnectWithCodeEvent e;
    e.role = peer;
    Post(m_controller, 0, &e);
}

void Ivra_MainAppConnectionDelegate::ReportAccessType(const std::wstring& peer, int accessMode,
                                                      const std::wstring& attended) {
    Ivra_ConnectWithCodeEvent e;
    e.role = peer;
    e.accessText = attended;
    e.accessLevel = accessMode;
    Post(m_controller, 1, &e);
}

void Ivra_MainAppConnectionDelegate::ReportAccessMode(const std::wstring& peer, bool attended, bool granted,
                                                      bool viewOnly) {
    Ivra_ConnectWithCodeEvent e;
    e.role = peer;
    e.accessText = attended ? L"Attended" : L"Unattended";
    e.accessLevel = !granted ? 0 : viewOnly ? 2 : 1;
    Post(m_controller, 1, &e);
}

void Ivra_MainAppConnectionDelegate::ReportConnectionRequest(const std::wstring& peer, const std::wstring& status,
                                                             const std::wstring& email,
                                                             const std::wstring& peerAddress,
                                                             uint64_t remoteDeviceId, uint64_t value) {
    Ivra_ConnectWithCodeEvent e;
    e.role = peer;
    e.failureReason = status;
    e.requestEmail = email;
    e.requestAddress = peerAddress;
    e.requestDeviceId = remoteDeviceId;
    e.serverResponse = static_cast<int32_t>(value);
    Post(m_controller, 2, &e);
}

// Host side -------------------------------------------------------------------------------------------------

bool Ivra_MainAppConnectionDelegate::AuthorizeConnectWithCode(uint64_t remoteDeviceId, const std::string& email,
                                                              const std::string& peerAddress, uint32_t& out) {
    out = 0;
    if (!m_controller) return false;
    return m_controller->authorizeConnectWithCode(remoteDeviceId, PeerText(email), PeerText(peerAddress), out);
}

std::wstring Ivra_MainAppConnectionDelegate::MaskConnectWithCodeEmail(const std::wstring& email) {
    const size_t at = email.find(L'@');
    if (at == std::wstring::npos || at == 0) return email;
    return L"*****" + email.substr(at);
}

void Ivra_MainAppConnectionDelegate::HandleConnectWithCodeRequest(bool obfuscate, const std::string& accessCode,
                                                                  const std::string& email,
                                                                  const std::string& peerRoute, bool& accepted,
                                                                  bool& awaitingApproval, bool fileTransferOnly) {
    accepted = false;
    awaitingApproval = false;
    const std::wstring code = PeerText(accessCode);
    std::wstring identifier = PeerText(email);
    if (obfuscate) identifier = MaskConnectWithCodeEmail(identifier);
    if (m_controller)
        m_controller->checkConnectWithCodeAccess(code, identifier, PeerText(peerRoute), accepted, awaitingApproval,
                                                 fileTransferOnly, connectionId());
    Post(m_controller, 5, nullptr);
}

bool Ivra_MainAppConnectionDelegate::respondToConnectWithCodeRequest(bool accept, bool viewOnly) {
    const auto host = getHostConnection();
    if (!host) return false;
    host->RespondToAttendedAccessRequest(accept, viewOnly);
    return true;
}

int Ivra_MainAppConnectionDelegate::getConnectWithCodeAccessLevel() {
    const auto c = getCurrentConnection();
    if (!c || !c->m_CrossAccount.load()) return 0;
    return c->m_ViewOnly.load() ? 1 : 2;
}

// Viewer side -----------------------------------------------------------------------------------------------

void Ivra_MainAppConnectionDelegate::ConnectWithCodeResponseReceived(bool accepted, bool attended, bool viewOnly,
                                                                     bool fullControlRequired, bool clientType1) {
    const bool refused = !accepted || (!clientType1 && fullControlRequired && viewOnly);
    if (refused) {
        s_log.Normal("Connect with Code Request Rejected");
        if (const auto c = getCurrentConnection()) c->CloseConnection();
        if (m_controller) m_controller->sendConnectWithCodeResponse(int(attended) + 1, false, false);
        Ivra_ConnectWithCodeEvent e;
        e.role = L"guest";
        e.failureReason = L"Access denied";
        Post(m_controller, 2, &e);
        return;
    }
    s_log.Normal("Connect with Code Request Accepted");
    if (m_controller) m_controller->sendConnectWithCodeResponse(0, attended, viewOnly);
}

void Ivra_MainAppConnectionDelegate::ConnectWithCodeAwaitingAuthorization() {
    if (m_controller) m_controller->connectWithCodeWaitForAccept();
}

void Ivra_MainAppConnectionDelegate::ConnectWithCodeCancelled() {
    if (m_controller) m_controller->connectWithCodeResponse(5, Ivra_ConnectWithCodeDetails{}, std::wstring());
}

void Ivra_MainAppConnectionDelegate::resetConnectWithCodeState() {
    if (const auto c = getCurrentConnection()) c->ResetCrossAccountState();
}

void Ivra_MainAppConnectionDelegate::setConnectWithCodeTexts(const std::string& accessCode, const std::string& email,
                                                            int32_t number) {
    {
        std::lock_guard<std::mutex> l(m_cwcLock);
        m_cwcText1 = accessCode;
        m_cwcText2 = email;
        m_cwcNumber = number;
    }
    if (const auto client = getClientConnection()) client->SetConnectWithCodeInfo(accessCode, email, number != 0);
}

// Role swap -------------------------------------------------------------------------------------------------

void Ivra_MainAppConnectionDelegate::RequestBecomeClient(uint32_t displayId) {
    const auto host = getHostConnection();
    // Checked here as well as at the connection's gate: the swap shows the peer's desktop here and sends
    // this user's keys and clipboard to it, so it is for a full-control viewer of this account only
    // (never a guest that came with a code, whatever it was granted).
    if (host && host->GetPeerAccess() != HostConnection::PeerAccess::SameAccount) {
        if (m_roleSwapRefusedFor.exchange(host.get()) != host.get())
            s_log.Normal("Refusing to switch from host to client: the peer is not a full-control viewer of this "
                         "account (access level %d)",
                         getConnectWithCodeAccessLevel());
        return;
    }
    s_log.Normal("Switching from host to client");
    if (!host) return;
    if (m_roleSwapThread.IsRunning()) {
        s_log.Normal("A switch from host to client is already in progress");
        return;
    }
    // The socket stays open for the viewer connection, and no close message goes out on it; the host
    // role sends nothing more (its keys and message numbers go over to the viewer connection).
    host->m_HandedOver = true;
    m_stopping = true;
    const int socket = host->m_TCPCommunicationSocket.load();
    const sockaddr_in peer = host->m_PeerAddress;
    const bool relayed = host->m_IsRelayed;
    // This runs on the host connection's processing thread, which the swap deletes with its connection:
    // the swap goes on on a thread of its own once this call has returned.
    m_roleSwapThread.CreateThread([this, displayId, relayed, socket, peer] {
        becomeClient(displayId, relayed, socket, peer);
    });
}

void Ivra_MainAppConnectionDelegate::becomeClient(uint32_t displayId, bool relayed, int socket, sockaddr_in peer) {
    // What the host role ran ends first: cursor, sound, capture.
    m_stopping = true;
    StopCursorThread();
    StopAudioCapture();
    m_duplicationStop = true;
    waitForDuplicationThread(2000, "Desktop Duplication thread did not close in a reasonable time!");
    StopDXGIDisplayStream();
    // The keys as the host connection's last send left them: copied once its senders have stopped, under
    // its key lock against a send still sealing.
    auto settings = std::make_shared<Ivra_RDPEncryptionSettings>(*m_ports.platform);
    {
        const auto host = getHostConnection();
        if (!host) {
            s_log.Normal("Failed to initialize RDP client connection when transitioning");
            return;
        }
        std::lock_guard<std::mutex> s(host->m_CryptoMutex);
        settings->Assign(host->m_EncryptionSettings);
    }  // the reference goes before the set-up, which waits for the host connection's readers
    const std::string email = m_controller ? m_controller->emailForRDP() : std::string();
    bool ok = false;
    {
        std::lock_guard<std::recursive_mutex> l(m_setupLock);
        ok = startClientConnection(1, relayed, settings->RemoteDeviceId(), email, nullptr, socket, &peer,
                                   settings.get(), true);
        const auto client = getClientConnection();
        if (ok && client) client->RequestStartStream(displayId);
    }
    if (!ok) s_log.Normal("Failed to initialize RDP client connection when transitioning");
}

bool Ivra_MainAppConnectionDelegate::waitForRoleSwap(uint32_t ms) {
    return !m_roleSwapThread.IsRunning() || m_roleSwapThread.WaitForFinish(ms) == 0;
}

// Locked or secure desktop ----------------------------------------------------------------------------------

bool Ivra_MainAppConnectionDelegate::monitorSwitchForLockedDesktop(int32_t desired) {
    m_movedToPrimaryWhileLocked = false;
    if (desired <= 0 || !Ivra_Process::IsUserSystem()) return false;
    const auto host = getHostConnection();
    if (host && host->m_SessionLocked.load()) {
        m_effectiveMonitor = 0;
        m_movedToPrimaryWhileLocked = true;
        s_log.Normal("Switching to primary monitor as we are moving to a locked state");
        return true;
    }
    if (Ivra::Utility::Ivra_WindowsUtil::IsSecureDesktopProcessRunning()) {
        m_effectiveMonitor = 0;
        s_log.Normal("Switching to primary monitor as we are in a secure state");
        return true;
    }
    s_log.Normal("Switching to desired monitor.");
    return false;
}
