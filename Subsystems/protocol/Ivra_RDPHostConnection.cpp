#include "Subsystems/protocol/Ivra_RDPHostConnection.h"

#include "Subsystems/protocol/Ivra_RDSBytes.h"
#include "Subsystems/protocol/Ivra_RDSTrace.h"
#include "Subsystems/utility/Ivra_Log.h"
#include "Subsystems/utility/Ivra_Time.h"

#include "ClientSettings.pb.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <thread>
#include <utility>
#include <unistd.h>

namespace Ivra::Protocol::RDS {

namespace {

const Ivra::Logger::UnitLog s_log{L"Ivra_RDPHostConnection"};


// The e-mail as the log may show it: first letter and domain, the rest hidden.
std::string MaskedEmail(const std::string& email) {
    if (email.empty()) return email;
    const size_t at = email.find('@');
    std::string out(1, email[0]);
    out += "***";
    if (at != std::string::npos) out += email.substr(at);
    return EscapeLogText(out);
}

bool IsType(uint32_t type, uint32_t subtype, uint32_t t, uint32_t s) { return type == t && subtype == s; }

// What a view-only peer may not have handled beyond its input and keyboard-and-mouse sharing (refused
// by type): whatever writes the clipboard, or creates, changes or removes a display of this machine.
constexpr std::pair<uint32_t, uint32_t> kViewOnlyRefused[] = {
    {IvraRDSClipboardType, IvraRDSClipboardResponseClipboardDataSubtype},
    {IvraRDSDisplayExtendType, IvraRDSDisplayExtendAddSubtype},
    {IvraRDSDisplayExtendType, IvraRDSDisplayExtendModifySubtype},
    {IvraRDSDisplayExtendType, IvraRDSDisplayExtendDestroySubtype},
    {IvraRDSDisplayMirrorType, IvraRDSDisplayMirrorAddRequest},
    {IvraRDSDisplayMirrorType, IvraRDSDisplayMirrorDestroySubtype},
    {IvraRDSDisplayMirrorType, IvraRDSDisplayMirrorMirrorMatchingResizeSubtype},
    {IvraRDSDisplayStreamType, IvraRDSDisplayStartStreamExtendSubtype},
    {IvraRDSDisplayStreamType, IvraRDSDisplayStartStreamMirrorSubtype},
    {IvraRDSSettingsType, IvraRDSSettingsChangeRequestSubtype},
    {IvraRDSSettingsType, IvraRDSSettingsChangeProtoSubtype},
};

bool RefusedToViewOnly(uint32_t type, uint32_t subtype) {
    if (type == IvraRDSRemoteEventType || type == IvraRDSKMSType) return true;
    for (const auto& [t, s] : kViewOnlyRefused)
        if (IsType(type, subtype, t, s)) return true;
    return false;
}

}  // namespace

Ivra_RDPHostConnection::Ivra_RDPHostConnection(const Ivra_RDSConnectionPorts& ports) : Ivra_RDPConnection(ports) {
    m_ConnectionName = L"Host";
    m_DisplayStreamType = 1;
}

Ivra_RDPHostConnection::~Ivra_RDPHostConnection() { StopAndWaitForThreads(); }

bool Ivra_RDPHostConnection::Init(bool relayed, Ivra_PKIServiceDelegate* pki, Ivra_RDPConnectionDelegate* delegate) {
    m_IsRelayed = relayed;
    SetDelegate(pki, delegate);
    return true;
}

bool Ivra_RDPHostConnection::StartConnection(int socket, const sockaddr_in* peerAddress, bool) {
    m_IsStarting.exchange(1);
    // A second start while connected is refused without touching the running connection's admission.
    if (m_IsConnected) {
        close(socket);
        m_IsStarting.exchange(0);
        return false;
    }
    m_CrossAccount = false;
    m_KMSState = 0;
    m_ViewOnly = false;
    m_AccessGranted = false;
    m_TokenRejected = false;
    m_GateCrossAccount = false;
    m_GateViewOnly = false;
    m_GateFileTransferOnly = false;
    m_FileTransferOnly = false;
    m_AudioRequested = false;
    m_DeferredDisplayListParameter = 0;
    InitConnection(socket, peerAddress);
    if (!m_EncryptionSettings.ReadPKIHeader(socket)) {
        s_log.Normal("unable to read and interpret the remote device ID");
        debug_print(L"Ivra::Protocol::RDS::Ivra_RDPHostConnection::StartConnection", __LINE__,
                    L"unable to read and interpret the remote device ID\n");
        m_TCPCommunicationSocket = kInvalidSocket;
        close(socket);
        m_IsStarting.exchange(0);
        return false;
    }
    s_log.Normal("Remote ID: %llu", (unsigned long long)m_EncryptionSettings.RemoteDeviceId());
    startRDPConnectionTcp();
    if (m_CrossAccount) m_GateCrossAccount = true;
    m_StartTime = GetMonotonicTimeMs();
    m_IsStarting.exchange(0);
    s_log.Normal("Finishing Starting Connection");
    return true;
}

void Ivra_RDPHostConnection::CloseConnection() {
    m_AudioRequested = false;
    m_FitScreen = false;
    m_DisplayRequestSeen = false;
    Ivra_RDPConnection::CloseConnection();
}

// Admission ------------------------------------------------------------------------------------------------

bool Ivra_RDPHostConnection::AdmitPacket(uint32_t type, uint32_t subtype) {
    const char* reason = nullptr;
    const bool basic = type == IvraRDSClientTokenType || type == IvraRDSTimingType ||
                       type == IvraRDSConnectionControlType || type == IvraRDSFeatureListType;
    // The live flags can only narrow the latched decision: a close clears the cross-account flag and a
    // reset the view-only one, and neither may let more through.
    if (m_CrossAccount) m_GateCrossAccount = true;
    if (m_ViewOnly) m_GateViewOnly = true;
    if (m_GateCrossAccount && m_AccessGranted && m_FileTransferOnly) m_GateFileTransferOnly = true;
    const bool accessCode = IsType(type, subtype, IvraRDSCrossAccountType, IvraRDSCrossAccountAccessCodeSubtype) ||
                            IsType(type, subtype, IvraRDSCrossAccountType, IvraRDSCrossAccountAccessCodeSubtypeV2);
    if (IsClosingLatched()) {
        if (type != IvraRDSConnectionControlType) reason = "the connection is closing";
    } else if (m_TokenRejected) {
        reason = "the viewer's token was refused";
    } else if (!m_ClientVerified) {
        if (!basic) reason = "the viewer is not verified yet";
    } else if (m_GateCrossAccount && m_AccessGranted && accessCode) {
        // Access was decided: a further code could only ask for more.
        reason = "access was already granted";
    } else if (m_GateFileTransferOnly) {
        // A file-transfer-only guest gets neither the desktop nor input.
        if (!basic && type != IvraRDSFileTransferType && type != IvraRDSFrameStatsType)
            reason = "access was granted for file transfer only";
    } else if (m_GateCrossAccount && !m_AccessGranted) {
        // Connect with code: the access code, and the display-list request (answered once access is
        // granted), are all that may come before the grant.
        if (!basic && type != IvraRDSCrossAccountType && type != IvraRDSFrameStatsType &&
            !IsType(type, subtype, IvraRDSDisplayListType, IvraRDSDisplayListRequestSubtype))
            reason = "connect-with-code access was not granted";
    } else if (m_GateViewOnly) {
        if (RefusedToViewOnly(type, subtype)) reason = "the viewer is view only";
    } else if (IsType(type, subtype, IvraRDSDisplayStreamType, IvraRDSDisplayStartStreamMirrorSubtype) &&
               GetPeerAccess() != PeerAccess::SameAccount) {
        // The swap makes this machine show the peer's desktop and send the user's keys and clipboard to
        // it: never for a guest of another account, whatever it was granted.
        reason = "only a full-control viewer of this account may swap roles";
    }
    if (!reason) return true;
    LogRefusalOnce(type, subtype, reason);
    return false;
}

Ivra_RDPHostConnection::PeerAccess Ivra_RDPHostConnection::GetPeerAccess() const {
    if (IsClosingLatched() || m_TokenRejected || !m_ClientVerified) return PeerAccess::None;
    const bool byCode = m_CrossAccount || m_GateCrossAccount;
    if (byCode && !m_AccessGranted) return PeerAccess::None;
    if (m_GateFileTransferOnly || (byCode && m_FileTransferOnly)) return PeerAccess::FileTransferOnly;
    if (m_ViewOnly || m_GateViewOnly) return PeerAccess::ViewOnly;
    return byCode ? PeerAccess::FullControlByCode : PeerAccess::SameAccount;
}

void Ivra_RDPHostConnection::processPacket(const IvraRDPPacket& packet) {
    IvraRDSPacketHeader h;
    if (!ParsePacketHeader(packet.bytes.data(), packet.bytes.size(), h)) return;
    if (!AdmitPacket(h.type, h.subtype)) return;
    Ivra_RDPConnection::processPacket(packet);
}

void Ivra_RDPHostConnection::ProcessClientTokenVerificationRequest(const Header& h, const uint8_t* body,
                                                                   size_t length) {
    const bool wasVerified = m_ClientVerified;
    Ivra_RDPConnection::ProcessClientTokenVerificationRequest(h, body, length);
    // Whatever the viewer queued behind a refused token is not handled.
    if (!m_ClientVerified) {
        m_TokenRejected = true;
        return;
    }
    // A feature list that came before the token is followed up now.
    if (!wasVerified && m_PeerFeaturesReceived) {
        FeatureListFollowUp();
        SendSupportedClipboardDataTypesRequest();
    }
}

// Send-side overrides --------------------------------------------------------------------------------------

void Ivra_RDPHostConnection::SendDisplayMirrorPacket(IvraRDSPacketParts& p) {
    if (p.header.subtype == IvraRDSDisplayMirrorSuccessSubtype)
        SendDeferredDisplayMirrorSuccess(p);
    else
        HandleUnrecognizedPacket("SendDisplayMirrorPacket", p.header.type, p.header.subtype);
}

void Ivra_RDPHostConnection::SendProtectedContentPacket(IvraRDSPacketParts& p) {
    if (p.header.subtype == IvraRDSProtectedContentShownSubtype)
        SendProtectedContentShown(p);
    else
        HandleUnrecognizedPacket("SendProtectedContentPacket", p.header.type, p.header.subtype);
}

void Ivra_RDPHostConnection::SendDisplayStreamPacket(IvraRDSPacketParts& p) {
    // A refused start is told to the viewer (an empty body), so that it does not wait for a stream.
    if (p.header.subtype == IvraRDSDisplayStartStreamFailureSubtype) {
        SendNamedPacket("IvraRDSDisplayStartStreamFailureSubtype", p);
        return;
    }
    Ivra_RDPConnection::SendDisplayStreamPacket(p);
}

void Ivra_RDPHostConnection::SendProtectedContentShown(IvraRDSPacketParts& p) {
    s_log.Normal("Sending IvraRDSProtectedContentShownSubtype");
    SendPacketData(BuildEmptyPacket(p.prefix, p.frame, p.header));
}

void Ivra_RDPHostConnection::ResendKMSStartResponse() {
    if (m_KMSState != 1) return;
    sendRDPPacket(IvraRDSKMSType, IvraRDSKMSStartResponseSubtype, 0);
}

// Audio ----------------------------------------------------------------------------------------------------

bool Ivra_RDPHostConnection::SendAudioStreamData(const uint8_t* bytes, size_t length) {
    IvraRDSPacketParts p;
    buildRDPPacketHeader(IvraRDSAudioStreamType, IvraRDSAudioStreamDataSubtype, 0, p);
    s_log.Detailed("Sending IvraRDSAudioStream");
    RDSBuffer packet = BuildAudioStreamDataPacket(p.prefix, p.frame, p.header, bytes, length);
    if (packet.empty()) return false;
    SendPacketData(std::move(packet));
    return true;
}

void Ivra_RDPHostConnection::ProcessAudioStreamPacket(const Header& h, const uint8_t* body, size_t length) {
    switch (h.subtype) {
    case IvraRDSAudioStartStreamSubtype: ProcessAudioStartStream(body, length, h.parameter); break;
    case IvraRDSAudioStopStreamSubtype: ProcessAudioStopStream(); break;
    default: Ivra_RDPConnection::ProcessAudioStreamPacket(h, body, length);
    }
}

void Ivra_RDPHostConnection::ProcessAudioStartStream(const uint8_t* body, size_t length, uint32_t parameter) {
    s_log.Normal("  IvraRDSAudioStartStreamSubtype");
    IvraRDSAudioStartRequest request;
    if (!ParseAudioStartRequest(body, length, request)) return;
    m_AudioRequested = true;
    if (!m_Delegate) return;
    const uint32_t bits = request.sampleFormat == 0 ? 8 : (request.sampleFormat == 2 ? 32 : 16);
    m_Delegate->SetAudioCaptureOptions(request.channels, request.sampleRate, bits);
    if (m_Delegate->IsAudioSharingEnabled()) {
        m_Delegate->StartAudioCapture();
        sendRDPPacket(IvraRDSAudioStreamType, IvraRDSAudioStartStreamSuccessSubtype, parameter);
    } else {
        sendRDPPacket(IvraRDSAudioStreamType, IvraRDSAudioStartStreamFailureSubtype, parameter);
    }
}

void Ivra_RDPHostConnection::ProcessAudioStopStream() {
    s_log.Normal("  IvraRDSAudioStopStreamSubtype");
    if (m_Delegate) m_Delegate->StopAudioCapture();
    m_AudioRequested = false;
}

// Display stream -------------------------------------------------------------------------------------------

void Ivra_RDPHostConnection::ProcessDisplayStreamPacket(const Header& h, const uint8_t* body, size_t length) {
    switch (h.subtype) {
    case IvraRDSDisplayStartStreamSubtype: ProcessDisplayStartStream(body, length, h.parameter); break;
    case IvraRDSDisplayStopStreamSubtype: ProcessDisplayStopStream(body, length, h.parameter); break;
    case IvraRDSDisplayStartStreamExtendSubtype: ProcessDisplayStartStreamExtend(body, length, h.parameter); break;
    case IvraRDSDisplayStartStreamMirrorSubtype: ProcessDisplayStartStreamMirror(body, length, h.parameter); break;
    default: Ivra_RDPConnection::ProcessDisplayStreamPacket(h, body, length);
    }
}

void Ivra_RDPHostConnection::ProcessDisplayStartStream(const uint8_t* body, size_t length, uint32_t parameter) {
    s_log.Normal("  IvraRDSDisplayStartStreamSubtype");
    IvraRDSWords<4> w{};
    if (!ParseFourWords(body, length, w)) return;
    const uint32_t displayId = w[1];
    s_log.Normal("  Stream Start Display ID: %d  Request ID: %d", int(displayId), int(parameter));
    if (!m_Delegate) return;
    if (m_Delegate->IsDXGIStreamRunning() && displayId == m_StreamDisplayId) {
        m_Delegate->SetStreamingActive(1);
        return;
    }
    if (StartDisplayStream(displayId, w[3])) {
        sendRDPPacket(IvraRDSDisplayStreamType, IvraRDSDisplayStartStreamSuccessSubtype, parameter);
        m_Delegate->StartCursorThread();
        sendRDPPacket(IvraRDSSettingsType, IvraRDSSettingsChangeRequestSubtype, 0);
        sendRDPPacket(IvraRDSSettingsType, IvraRDSSettingsChangeProtoSubtype, 0);
    } else {
        sendRDPPacket(IvraRDSDisplayStreamType, IvraRDSDisplayStartStreamFailureSubtype, parameter);
        m_Delegate->DesktopConnectionClosed();
    }
}

bool Ivra_RDPHostConnection::StartDisplayStream(uint32_t displayId, uint32_t type) {
    s_log.Normal("StartDisplayStream  display=%d, type=%d", int(displayId), int(type));
    debug_print(L"Ivra::Protocol::RDS::Ivra_RDPHostConnection::StartDisplayStream", __LINE__,
                L"Starting Display Stream...\n");
    if (!m_ClientVerified) {
        s_log.Normal("WARNING: Ignoring display stream start because client is not verified!");
        return false;
    }
    if (!m_Delegate) return false;
    m_IsStarting.exchange(1);
    m_StreamStartTime = uint64_t(GetMonotonicTimeMs());
    m_StreamDisplayId = displayId;
    m_DisplayStreamType = 1;
    if (displayId >= 1000) {
        const bool duplicating = m_Delegate->IsDXGIStreamRunning();
        m_MirrorMode = duplicating ? true : m_FitScreen.load();
        m_Delegate->SetStreamingActive(1);
    } else {
        if (!m_Delegate->initDXGI()) {
            s_log.Normal("Unable to start DXGI");
            m_IsStarting.exchange(0);
            return false;
        }
        m_MirrorMode = true;
        s_log.Normal("DXGI Duplication started.");
        m_Delegate->StartDXGIUpdateThread();
    }
    if (!m_SuppressStartedNotice) m_Delegate->ShowNotificationForRDPStarted();
    m_Delegate->StreamStarted();
    m_IsStarting.exchange(0);
    return true;
}

void Ivra_RDPHostConnection::ProcessDisplayStopStream(const uint8_t* body, size_t length, uint32_t parameter) {
    s_log.Normal("  IvraRDSDisplayStopStreamSubtype");
    debug_print(L"Ivra::Protocol::RDS::Ivra_RDPHostConnection::ProcessDisplayStopStream", __LINE__,
                L"Stream stopped.\n");
    IvraRDSWords<2> w{};
    if (ParseTwoWords(body, length, w)) m_StreamId = w[1];
    sendRDPPacket(IvraRDSDisplayStreamType, IvraRDSDisplayStopStreamSuccessSubtype, parameter);
    if (m_Delegate) {
        m_Delegate->StopCursorThread();
        m_Delegate->SetStreamingActive(0);
    }
}

void Ivra_RDPHostConnection::ProcessDisplayStartStreamExtend(const uint8_t* body, size_t length, uint32_t parameter) {
    s_log.Normal("  IvraRDSDisplayStartStreamExtendSubtype");
    IvraRDSWords<2> w{};
    ParseTwoWords(body, length, w);
    s_log.Normal("  Extend Stream Start Display ID: %d  Request ID: %d", int(w[1]), int(parameter));
    s_log.Normal("WARNING: not implemented");
}

void Ivra_RDPHostConnection::ProcessDisplayStartStreamMirror(const uint8_t* body, size_t length, uint32_t parameter) {
    s_log.Normal("  IvraRDSDisplayStartStreamMirrorSubtype");
    IvraRDSWords<2> w{};
    if (!ParseTwoWords(body, length, w)) return;
    s_log.Normal("  Mirror Stream Start Display ID: %d  Request ID: %d", int(w[1]), int(parameter));
    if (m_Delegate) m_Delegate->RequestBecomeClient(w[1]);
}

void Ivra_RDPHostConnection::RestartStream() {
    if (m_PeerClientType != 5) return;
    s_log.Normal("Restarting Video Stream");
    debug_print(L"Ivra::Protocol::RDS::Ivra_RDPHostConnection::RestartStream", __LINE__, L"Restarting Video Stream...\n");
    sendRDPPacket(IvraRDSDisplayStreamType, IvraRDSDisplayStopStreamSubtype, 0);
    sendRDPPacket(IvraRDSAudioStreamType, IvraRDSAudioStopStreamSubtype, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    sendRDPPacket(IvraRDSDisplayStreamType, IvraRDSDisplayStartStreamSubtype, 0);
    sendRDPPacket(IvraRDSAudioStreamType, IvraRDSAudioStartStreamSubtype, 0);
}

// Display list and connect with code -----------------------------------------------------------------------

void Ivra_RDPHostConnection::ProcessDisplayListPacket(const Header& h, const uint8_t* body, size_t length) {
    if (h.subtype == IvraRDSDisplayListRequestSubtype)
        ProcessDisplayListRequest(h.parameter);
    else
        Ivra_RDPConnection::ProcessDisplayListPacket(h, body, length);
}

void Ivra_RDPHostConnection::ProcessDisplayListRequest(uint32_t parameter) {
    s_log.Normal("  Display list requested.");
    debug_print(L"Ivra::Protocol::RDS::Ivra_RDPHostConnection::ProcessDisplayListRequest", __LINE__,
                L"Display list requested.\n");
    if (m_GateFileTransferOnly) return;
    if (!(m_CrossAccount || m_GateCrossAccount) || m_AccessGranted) {
        sendRDPPacket(IvraRDSDisplayListType, IvraRDSDisplayListResponseSubtype, parameter);
        return;
    }
    s_log.Normal("   Waiting for Connect with Code approval, not sending display list response yet.");
    m_DeferredDisplayListParameter = parameter;
}

void Ivra_RDPHostConnection::ProcessCrossAcountPacket(const Header& h, const uint8_t* body, size_t length) {
    switch (h.subtype) {
    case IvraRDSCrossAccountAccessCodeSubtype: ProcessCrossAccountAccessCode(body, length); break;
    case IvraRDSCrossAccountAccessCodeSubtypeV2: ProcessCrossAccountAccessCodeV2(body, length); break;
    default: Ivra_RDPConnection::ProcessCrossAcountPacket(h, body, length);
    }
}

void Ivra_RDPHostConnection::ProcessCrossAccountAccessCode(const uint8_t* body, size_t length) {
    IvraRDSAccessCode head;
    if (!ParseAccessCode(body, length, head)) return;
    const size_t start = 16;
    if (uint64_t(head.accessCodeLength) + head.emailLength > length - start) {
        s_log.Normal("Access code packet claims %u + %u bytes of text in %zu bytes; dropped", head.accessCodeLength,
                     head.emailLength, length);
        return;
    }
    const char* text = reinterpret_cast<const char*>(body + start);
    HandleAccessCode(false, head.maskEmail != 0, false, std::string(text, head.accessCodeLength),
                     std::string(text + head.accessCodeLength, head.emailLength));
}

void Ivra_RDPHostConnection::ProcessCrossAccountAccessCodeV2(const uint8_t* body, size_t length) {
    IvraRDSAccessCodeV2 head;
    if (!ParseAccessCodeV2(body, length, head)) return;
    const size_t start = 17;
    if (uint64_t(head.accessCodeLength) + head.emailLength > length - start) {
        s_log.Normal("Access code packet claims %u + %u bytes of text in %zu bytes; dropped", head.accessCodeLength,
                     head.emailLength, length);
        return;
    }
    const char* text = reinterpret_cast<const char*>(body + start);
    HandleAccessCode(true, head.maskEmail != 0, head.fileTransferOnly != 0, std::string(text, head.accessCodeLength),
                     std::string(text + head.accessCodeLength, head.emailLength));
}

void Ivra_RDPHostConnection::HandleAccessCode(bool v2, bool obfuscate, bool fileTransferOnly,
                                              const std::string& accessCode, const std::string& email) {
    m_FileTransferOnly = v2 ? fileTransferOnly : false;
    s_log.Normal("  email %s", MaskedEmail(email).c_str());
    s_log.Normal(" obfuscateEmail %d", obfuscate ? 1 : 0);
    if (!m_Delegate) return;
    uint32_t value = 0;
    const uint64_t remoteId = m_EncryptionSettings.RemoteDeviceId();
    const bool authorized = m_Delegate->AuthorizeConnectWithCode(remoteId, email, m_PeerAddressText, value);
    bool accepted = false, awaiting = false;
    const std::wstring wideEmail(email.begin(), email.end());
    const std::wstring peer(m_PeerAddressText.begin(), m_PeerAddressText.end());
    if (authorized) {
        // Through the relay every requester comes from the relay's address: the device id the service
        // authorised for this request tells them apart.
        const std::string route =
            m_IsRelayed ? "relay " + m_PeerAddressText + " device " + std::to_string(remoteId) : m_PeerAddressText;
        m_Delegate->HandleConnectWithCodeRequest(obfuscate, accessCode, email, route, accepted, awaiting,
                                                 m_FileTransferOnly);
    } else {
        s_log.Normal("Connect with code request not authorized on server! Remote ID, email, and IP address do not match!");
        m_Delegate->ReportConnectionRequest(L"host", L"Guest validation failed", wideEmail, peer, remoteId, value);
    }
    if (accepted && awaiting) {
        sendRDPPacket(IvraRDSCrossAccountType, IvraRDSCrossAccountAwaitingAuthorization, 0);
        return;
    }
    if (accepted) {
        m_AccessGranted = true;
        m_ViewOnly = false;
        sendRDPPacket(IvraRDSCrossAccountType, IvraRDSCrossAccountAccessResponseSubtype, 0);
        if (!m_FileTransferOnly)
            sendRDPPacket(IvraRDSDisplayListType, IvraRDSDisplayListResponseSubtype, m_DeferredDisplayListParameter);
        m_Delegate->ReportAccessMode(L"guest", false, true, false);
        return;
    }
    m_AccessGranted = false;
    m_ViewOnly = false;
    sendRDPPacket(IvraRDSCrossAccountType, IvraRDSCrossAccountAccessResponseSubtype, 0);
    CloseConnection();
    if (authorized)
        m_Delegate->ReportConnectionRequest(L"guest", L"No access codes matched", L"", peer, remoteId, value);
}

void Ivra_RDPHostConnection::RespondToAttendedAccessRequest(bool grant, bool viewOnly) {
    if (grant) {
        m_AccessGranted = true;
        m_ViewOnly = viewOnly;
        sendRDPPacket(IvraRDSCrossAccountType, IvraRDSCrossAccountAccessResponseSubtype, 0);
        if (!m_FileTransferOnly)
            sendRDPPacket(IvraRDSDisplayListType, IvraRDSDisplayListResponseSubtype, m_DeferredDisplayListParameter);
        return;
    }
    m_AccessGranted = false;
    m_ViewOnly = false;
    sendRDPPacket(IvraRDSCrossAccountType, IvraRDSCrossAccountAccessResponseSubtype, 0);
    CloseConnection();
    if (m_Delegate) m_Delegate->ReportConnectionRequest(L"host", L"Attended denied", L"", L"", 0, 0);
}

// Remote input ---------------------------------------------------------------------------------------------

void Ivra_RDPHostConnection::ProcessRemoteEventPacket(const Header& h, const uint8_t* body, size_t length) {
    if (h.subtype == IvraRDSRemoteEventWrappedSubtype)
        ProcessRemoteEventWrapped(body, length);
    else
        Ivra_RDPConnection::ProcessRemoteEventPacket(h, body, length);
}

void Ivra_RDPHostConnection::ProcessRemoteEventWrapped(const uint8_t* body, size_t length) {
    if (m_ViewOnly || m_GateViewOnly) {
        s_log.Detailed("Received Remote Event packet, but we were view only");
        return;
    }
    s_log.Detailed("  IvraRDSRemoteEventWrappedSubtype");
    IvraRDSWords<2> head{};
    if (!ParseTwoWords(body, length, head)) return;
    // Each record lies inside the body: its header, then as many bytes as its length field gives; the
    // walk stops at the first record that does not fit.
    size_t offset = 8;
    for (uint32_t i = 0; i < head[1]; ++i) {
        if (length - offset < kWrappedRecordHeaderSize) {
            s_log.Normal("Wrapped event record %u of %u is outside the body; rest dropped", i + 1, head[1]);
            return;
        }
        const uint32_t recordLength = GetBE32(body + offset + 8);
        if (recordLength < kWrappedRecordHeaderSize || recordLength > length - offset) {
            s_log.Normal("Wrapped event record %u of %u is outside the body; rest dropped", i + 1, head[1]);
            return;
        }
        // A key event's text block follows its record (its length is the payload's last field, and not
        // counted in the record length): the delegate gets the record with its text.
        size_t extent = recordLength;
        const uint32_t kind = GetBE32(body + offset + 4);
        if (kind == kWrappedEventKey && recordLength >= kWrappedRecordHeaderSize + kKeyPayloadSize) {
            const uint32_t textLength = GetBE32(body + offset + kWrappedRecordHeaderSize + kKeyPayloadSize - 4);
            if (textLength > length - offset - recordLength) {
                s_log.Normal("Key event text of %u bytes is outside the body; rest dropped", textLength);
                return;
            }
            extent += textLength;
        }
        processWrappedEvent(body + offset, extent);
        offset += extent;
    }
}

void Ivra_RDPHostConnection::processWrappedEvent(const uint8_t* record, size_t length) {
    s_log.Detailed("processWrappedEvent");
    // The injecting thread needs no desktop attachment here: input goes to the one session desktop.
    if (m_DesktopSwitchPending) m_DesktopSwitchPending = false;
    if (!m_Delegate || length < kWrappedRecordHeaderSize) return;
    const uint32_t version = GetBE32(record);
    const uint32_t kind = GetBE32(record + 4);
    if (version != 1) return;
    const uint8_t* payload = record + kWrappedRecordHeaderSize;
    const size_t payloadLength = length - kWrappedRecordHeaderSize;
    switch (kind) {
    case kWrappedEventTouch: m_Delegate->processIndividualTouchEvent(payload, payloadLength); break;
    case kWrappedEventKey:
        if (m_PeerSupportsKeyUpEvents)
            m_Delegate->processIndividualKeyEvent(payload, payloadLength);
        else
            m_Delegate->processIndividualRawKeyEvent(payload, payloadLength);
        break;
    case kWrappedEventStylus: m_Delegate->processIndividualStylusEvent(payload, payloadLength); break;
    default: s_log.Detailed("WARNING:  Unknown wrapped event type %d.", int(kind));
    }
}

// Keyboard-and-mouse sharing -------------------------------------------------------------------------------

void Ivra_RDPHostConnection::ProcessKMSStartPacket(const Header& h, const uint8_t* body, size_t length) {
    switch (h.subtype) {
    case IvraRDSKMSStartRequestSubtype: ProcessKMSStartRequest(); break;
    case IvraRDSKMSStopRequestSubtype: ProcessKMSStopRequest(); break;
    default: Ivra_RDPConnection::ProcessKMSStartPacket(h, body, length);
    }
}

void Ivra_RDPHostConnection::ProcessKMSStartRequest() {
    s_log.Normal("  IvraRDSKMSStartRequestSubtype");
    SetKMSState(1);
    sendRDPPacket(IvraRDSKMSType, IvraRDSKMSStartResponseSubtype, 0);
}

void Ivra_RDPHostConnection::ProcessKMSStopRequest() { s_log.Normal("  IvraRDSKMSStopRequestSubtype"); }

// Extend, mirror and settings families ---------------------------------------------------------------------

void Ivra_RDPHostConnection::ProcessDisplayExtendPacket(const Header& h, const uint8_t* body, size_t length) {
    switch (h.subtype) {
    case IvraRDSDisplayExtendAddSubtype: ProcessDisplayExtendAdd(body, length, h.parameter); break;
    case IvraRDSDisplayExtendModifySubtype: ProcessDisplayExtendModify(body, length, h.parameter); break;
    case IvraRDSDisplayExtendDestroySubtype: ProcessDisplayExtendDestroy(); break;
    case IvraRDSDisplayExtendResolutionListSubtype: ProcessDisplayExtendResolutionList(h.parameter); break;
    default: Ivra_RDPConnection::ProcessDisplayExtendPacket(h, body, length);
    }
}

void Ivra_RDPHostConnection::ProcessDisplayExtendDestroy() {
    s_log.Normal("  IvraRDSDisplayExtendDestroySubtype");
    shutDownTheDisplay(false);
}

void Ivra_RDPHostConnection::ProcessDisplayExtendResolutionList(uint32_t parameter) {
    s_log.Normal("  IvraRDSDisplayExtendResolutionListSubtype");
    sendRDPPacket(IvraRDSDisplayExtendType, IvraRDSDisplayExtendSuccessSubtype, parameter);
}

void Ivra_RDPHostConnection::ProcessDisplayMirrorPacket(const Header& h, const uint8_t* body, size_t length) {
    switch (h.subtype) {
    case IvraRDSDisplayMirrorAddRequest: ProcessDisplayMirrorAdd(body, length, h.parameter); break;
    case IvraRDSDisplayMirrorDestroySubtype: ProcessDisplayMirrorDestroy(); break;
    case IvraRDSDisplayMirrorSuccessSubtype: ProcessDisplayMirrorSuccess(); break;
    case IvraRDSDisplayMirrorFailureSubtype: ProcessDisplayMirrorFailure(); break;
    case IvraRDSDisplayMirrorMirrorMatchingResizeSubtype: ProcessMirrorMatchingResize(body, length, h.parameter); break;
    default: Ivra_RDPConnection::ProcessDisplayMirrorPacket(h, body, length);
    }
}

void Ivra_RDPHostConnection::ProcessDisplayMirrorDestroy() {
    s_log.Normal("  IvraRDSDisplayMirrorDestroySubtype");
    shutDownTheDisplay(false);
}

void Ivra_RDPHostConnection::ProcessDisplayMirrorSuccess() {
    s_log.Normal("  IvraRDSDisplayMirrorSuccessSubtype");
    sendRDPPacket(IvraRDSAudioStreamType, IvraRDSAudioStartStreamSubtype, 0);
}

void Ivra_RDPHostConnection::ProcessDisplayMirrorFailure() { s_log.Normal("  IvraRDSDisplayMirrorFailureSubtype"); }

void Ivra_RDPHostConnection::ProcessMirrorMatchingResize(const uint8_t* body, size_t length, uint32_t parameter) {
    s_log.Normal("  IvraRDSDisplayMirrorMirrorMatchingResizeSubtype");
    IvraRDSMirrorResize resize{};
    if (!ParseThreeWords(body, length, resize)) return;
    if (!m_Delegate) {
        s_log.Normal("Cannot handle MirrorMatching Resize request. Connection Delegate is nullptr");
        return;
    }
    m_Delegate->HandleMirrorMatchingResize(resize, parameter);
}

void Ivra_RDPHostConnection::ProcessSettingsPacket(const Header& h, const uint8_t* body, size_t length) {
    switch (h.subtype) {
    case IvraRDSSettingsChangeRequestSubtype:
        s_log.Normal("  IvraRDSSettingsChangeRequestSubtype");
        ProcessSettingsChangeRequest(body, length);
        break;
    case IvraRDSSettingsChangeProtoSubtype:
        s_log.Normal("  IvraRDSSettingsChangeProtoSubtype");
        ProcessSettingsChangeProto(body, length);
        break;
    case IvraRDSSettingsRequestSubtype:
        s_log.Normal("  IvraRDSSettingsRequestSubtype");
        sendRDPPacket(IvraRDSSettingsType, IvraRDSSettingsChangeRequestSubtype, 0);
        break;
    case IvraRDSSettingsRequestProtoSubtype:
        s_log.Normal("  IvraRDSSettingsRequestProtoSubtype");
        sendRDPPacket(IvraRDSSettingsType, IvraRDSSettingsChangeProtoSubtype, 0);
        break;
    default: Ivra_RDPConnection::ProcessSettingsPacket(h, body, length);
    }
}

}  // namespace Ivra::Protocol::RDS
