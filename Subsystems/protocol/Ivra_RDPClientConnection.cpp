#include "Subsystems/protocol/Ivra_RDPClientConnection.h"

#include "Subsystems/protocol/Ivra_FrameStages.h"
#include "Subsystems/protocol/Ivra_RDPFrameStats.h"
#include "Subsystems/protocol/Ivra_RDSBytes.h"
#include "Subsystems/utility/Ivra_Log.h"
#include "Subsystems/utility/Ivra_Time.h"

#include "ClientSettings.pb.h"
#include "KMS.pb.h"

#include <algorithm>
#include <openssl/crypto.h>
#include <unistd.h>

namespace Ivra::Protocol::RDS {

namespace {

const Ivra::Logger::UnitLog s_log{L"Ivra_RDPClientConnection"};
std::atomic<uint32_t> g_receivedFrames{0};

}  // namespace

uint32_t Ivra_RDPClientConnection::ReceivedFrameCount() { return g_receivedFrames; }

Ivra_RDPClientConnection::Ivra_RDPClientConnection(const Ivra_RDSConnectionPorts& ports) : Ivra_RDPConnection(ports) {
    m_ConnectionName = L"Client";
}

Ivra_RDPClientConnection::~Ivra_RDPClientConnection() {
    StopAndWaitForThreads();
    OPENSSL_cleanse(m_Token.data(), m_Token.size());
}

bool Ivra_RDPClientConnection::Init(uint32_t clientType, bool relayed, uint64_t remoteDeviceId, const std::string& token,
                                    Ivra_PKIServiceDelegate* pki, Ivra_RDPConnectionDelegate* delegate) {
    s_log.Normal("[%s] Init client type %u remote device %llu", NameText().c_str(), clientType,
                 (unsigned long long)remoteDeviceId);
    m_ClientType = clientType;
    m_IsRelayed = relayed;
    m_Token = token;
    SetDelegate(pki, delegate);
    if (!m_EncryptionSettings.InitEncryption(remoteDeviceId)) {
        s_log.Normal("Error Loading PKI from Remote Device ID");
        return false;
    }
    return true;
}

bool Ivra_RDPClientConnection::StartConnection(int socket, const sockaddr_in* peerAddress, bool continueExisting) {
    m_StartTime = GetMonotonicTimeMs();
    m_ConnectDuration = 0;
    m_StreamId = uint32_t(-1);
    if (m_IsConnected) {
        close(socket);
        return false;
    }
    const std::string name = NameText();
    if (continueExisting) {
        m_TCPCommunicationSocket = socket;
        ContinueRDPConnectionTCP();
        s_log.Normal("[%s] Continuing existing Connection", name.c_str());
    } else {
        m_IsStarting.exchange(1);
        InitConnection(socket, peerAddress);
        s_log.Normal("[%s] Remote ID: %llu", name.c_str(), (unsigned long long)m_EncryptionSettings.RemoteDeviceId());
        startRDPConnectionTcp();
        s_log.Normal("[%s] Finishing Starting Connection", name.c_str());
    }
    m_ConnectDuration = uint32_t(GetMonotonicTimeMs() - m_StartTime);
    m_IsStarting.exchange(0);
    return true;
}

void Ivra_RDPClientConnection::SetScreenSize(int32_t width, int32_t height) {
    Ivra_RDPConnection::SetScreenSize(width, height);
}

// Requests -------------------------------------------------------------------------------------------------

void Ivra_RDPClientConnection::RequestStartStream(uint32_t displayId) {
    m_MultipleDisplays.exchange(false);
    m_RequestedDisplayId = displayId;
    sendRDPPacket(IvraRDSDisplayStreamType, IvraRDSDisplayStartStreamSubtype, 0);
}

void Ivra_RDPClientConnection::ChangeMirroredDisplay(uint32_t displayId) {
    if (displayId == m_RequestedDisplayId) {
        s_log.Normal("Ignoring request to change mirrored display because we area already mirroring that display.");
        return;
    }
    m_MultipleDisplays.exchange(false);
    m_RequestedDisplayId = displayId;
    sendRDPPacket(IvraRDSSettingsType, IvraRDSSettingsChangeRequestSubtype, 0);
}

void Ivra_RDPClientConnection::RequestSettingsChangeSetting3On() {
    m_MirrorMode = true;
    m_FitScreenSetting = 1;
    sendRDPPacket(IvraRDSSettingsType, IvraRDSSettingsChangeRequestSubtype, 0);
}

void Ivra_RDPClientConnection::RequestSettingsChangeSetting3Off() {
    m_MirrorMode = true;
    m_FitScreenSetting = 0;
    sendRDPPacket(IvraRDSSettingsType, IvraRDSSettingsChangeRequestSubtype, 0);
}

void Ivra_RDPClientConnection::RequestDisplayExtend() {
    m_ClientType = 2;
    sendRDPPacket(IvraRDSDisplayExtendType, IvraRDSDisplayExtendAddSubtype, 0);
}

void Ivra_RDPClientConnection::RequestDisplayList() {
    m_ClientType = 1;
    sendRDPPacket(IvraRDSDisplayListType, IvraRDSDisplayListRequestSubtype, 0);
}

void Ivra_RDPClientConnection::RequestConnectWithCode() {
    m_ClientType = 1;
    m_FileTransferOnly = false;
    sendRDPPacket(IvraRDSCrossAccountType, IvraRDSCrossAccountAccessCodeSubtypeV2, 0);
}

void Ivra_RDPClientConnection::sendSingleTouchEvent(uint32_t touchType, uint32_t buttonType, double x, double y,
                                                    uint32_t tapCount, uint8_t flags) {
    IvraRDSPacketParts p;
    buildRDPPacketHeader(IvraRDSRemoteEventType, IvraRDSRemoteEventWrappedSubtype, 0, p);
    s_log.Detailed("Sending IvraRDSRemoteEventWrappedSubtype");
    SendPacketData(BuildTouchEventPacket(p.prefix, p.frame, p.header, touchType, buttonType, x, y, tapCount, flags));
}

void Ivra_RDPClientConnection::sendSingleStylusEvent(uint32_t penPhase, uint32_t buttons, double x, double y,
                                                     double pressure, double azimuth, double tilt) {
    IvraRDSPacketParts p;
    buildRDPPacketHeader(IvraRDSRemoteEventType, IvraRDSRemoteEventWrappedSubtype, 0, p);
    s_log.Detailed("Sending IvraRDSRemoteEventWrappedSubtype");
    SendPacketData(
        BuildStylusEventPacket(p.prefix, p.frame, p.header, penPhase, buttons, x, y, pressure, azimuth, tilt));
}

void Ivra_RDPClientConnection::sendSingleKeyEvent(uint8_t specialKeyId, std::string textBytes, uint8_t flags) {
    IvraRDSPacketParts p;
    buildRDPPacketHeader(IvraRDSRemoteEventType, IvraRDSRemoteEventWrappedSubtype, 0, p);
    s_log.Detailed("Sending IvraRDSRemoteEventWrappedSubtype");
    SendPacketData(BuildKeyEventPacket(p.prefix, p.frame, p.header, specialKeyId, textBytes, flags));
}

void Ivra_RDPClientConnection::SendDisplayMirrorPacket(IvraRDSPacketParts& p) {
    switch (p.header.subtype) {
    case IvraRDSDisplayMirrorAddRequest:
    case IvraRDSDisplayMirrorFailureSubtype:
    case IvraRDSDisplayMirrorSuccessSubtype:
        m_MirrorAddRequest = {1, kRDSVirtualDisplayId, 0};
        s_log.Normal("Sending IvraRDSDisplayMirrorAddRequest");
        SendPacketData(BuildMirrorRequestPacket(p.prefix, p.frame, p.header, m_MirrorAddRequest[0],
                                                m_MirrorAddRequest[1], m_MirrorAddRequest[2]));
        break;
    case IvraRDSDisplayMirrorMirrorMatchingResizeSubtype:
        s_log.Normal("Sending SendMirrorMatchingResizeRequest");
        SendPacketData(BuildMirrorRequestPacket(p.prefix, p.frame, p.header, 1, uint32_t(m_ScreenWidth.load()),
                                                uint32_t(m_ScreenHeight.load())));
        break;
    case IvraRDSDisplayMirrorDestroySubtype: break;
    default: HandleUnrecognizedPacket("SendDisplayMirrorPacket", p.header.type, p.header.subtype);
    }
}

// Token ----------------------------------------------------------------------------------------------------

void Ivra_RDPClientConnection::ProcessClientTokenVerificationResponse(const Header& h, const uint8_t* body,
                                                                      size_t length) {
    Ivra_RDPConnection::ProcessClientTokenVerificationResponse(h, body, length);
    switch (m_ClientType) {
    case 2: sendRDPPacket(IvraRDSDisplayExtendType, IvraRDSDisplayExtendAddSubtype, 0); break;
    case 1: sendRDPPacket(IvraRDSDisplayListType, IvraRDSDisplayListRequestSubtype, 0); break;
    case 4: sendRDPPacket(IvraRDSKMSType, IvraRDSKMSStartRequestSubtype, 0); break;
    default: break;
    }
    if (m_Delegate) m_Delegate->DesktopConnectSuccessful();
}

// Display stream -------------------------------------------------------------------------------------------

void Ivra_RDPClientConnection::ProcessDisplayStreamPacket(const Header& h, const uint8_t* body, size_t length) {
    switch (h.subtype) {
    case IvraRDSVideoFrameSubtype: ProcessDisplayFrame(body, length); break;
    case IvraRDSDisplayStartStreamSuccessSubtype: ProcessDisplayStartStreamSuccess(body, length); break;
    case IvraRDSDisplayStartStreamFailureSubtype: ProcessDisplayStartStreamFailure(); break;
    case IvraRDSCursorLocationSubtype: ProcessCursorLocation(body, length); break;
    case IvraRDSCursorImageSubtype: ProcessCursorImage(body, length); break;
    default: Ivra_RDPConnection::ProcessDisplayStreamPacket(h, body, length);
    }
}

void Ivra_RDPClientConnection::ProcessDisplayStartStreamSuccess(const uint8_t* body, size_t length) {
    s_log.Normal("  IvraRDSDisplayStartStreamSuccessSubtype");
    IvraRDSWords<3> w{};
    if (!ParseThreeWords(body, length, w)) return;
    m_StreamId = w[2];
    sendRDPPacket(IvraRDSAudioStreamType, IvraRDSAudioStartStreamSubtype, 0);
}

void Ivra_RDPClientConnection::ProcessDisplayStartStreamFailure() {
    // The host could not start the stream: the session ends instead of waiting for frames.
    s_log.Normal("  IvraRDSDisplayStartStreamFailureSubtype");
    if (m_Delegate) m_Delegate->DesktopConnectionClosed();
}

void Ivra_RDPClientConnection::ProcessDisplayFrame(const uint8_t* body, size_t length) {
    if (!body || length < kVideoHeaderSize) return;
    const uint64_t frameSize = GetBE64(body + 48);
    if (frameSize > length - kVideoHeaderSize) {
        s_log.Normal("Video frame claims %llu bytes, the body holds %zu; dropped", (unsigned long long)frameSize,
                     length - kVideoHeaderSize);
        return;
    }
    const uint64_t captureTime = GetBE64(body + 20);
    const uint32_t width = GetBE32(body + 28);
    const uint32_t height = GetBE32(body + 32);
    const uint32_t codec = GetBE32(body + 36);
    const uint32_t number = g_receivedFrames.fetch_add(1) + 1;
    Ivra_RDPFrameStats::Process().RecordFrameSendTime(number, captureTime);
    Ivra_FrameStages::Process().Received(number, captureTime);
    if (m_Delegate)
        m_Delegate->handleDisplayFramePacket(width, height, codec, body + kVideoHeaderSize, size_t(frameSize), number);
}

void Ivra_RDPClientConnection::ProcessCursorLocation(const uint8_t* body, size_t length) {
    if (!m_PeerSupportsCursorPackets) {
        debug_print(L"Ivra::Protocol::RDS::Ivra_RDPClientConnection::ProcessCursorLocation", __LINE__,
                    L"Got Cursor Location Packet when feature was not enabled!\n");
        s_log.Detailed("Got Cursor Location Packet when feature was not enabled!");
        return;
    }
    IvraRDSCursorLocation location;
    if (!ParseCursorLocation(body, length, location)) return;
    if (m_Delegate) m_Delegate->UpdateCursorLocation(location.x, location.y, location.hidden != 0);
}

void Ivra_RDPClientConnection::ProcessCursorImage(const uint8_t* body, size_t length) {
    s_log.Detailed("  IvraRDSCursorImageSubtype");
    if (!m_PeerSupportsCursorPackets) {
        debug_print(L"Ivra::Protocol::RDS::Ivra_RDPClientConnection::ProcessCursorImage", __LINE__,
                    L"Got Cursor Image Packet when feature was not enabled!\n");
        s_log.Detailed("Got Cursor Image Packet when feature was not enabled!");
        return;
    }
    IvraRDSWords<7> w{};
    if (!ParseSevenWords(body, length, w)) return;
    if (w[6] > length - 28) {
        s_log.Normal("Cursor image claims %u bytes, the body holds %zu; dropped", w[6], length - 28);
        return;
    }
    if (m_Delegate) m_Delegate->UpdateCursorImage(body + 28, w[6], w[2], w[3], w[4], w[5]);
}

// Display list and extend ----------------------------------------------------------------------------------

void Ivra_RDPClientConnection::ProcessDisplayListPacket(const Header& h, const uint8_t* body, size_t length) {
    if (h.subtype == IvraRDSDisplayListResponseSubtype)
        ProcessDisplayListResponse(body, length);
    else
        Ivra_RDPConnection::ProcessDisplayListPacket(h, body, length);
}

void Ivra_RDPClientConnection::ProcessDisplayListResponse(const uint8_t* body, size_t length) {
    s_log.Normal("  Display list received.");
    debug_print(L"Ivra::Protocol::RDS::Ivra_RDPClientConnection::ProcessDisplayListResponse", __LINE__,
                L"Received display list.\n");
    IvraRDSWords<2> head{};
    if (!ParseTwoWords(body, length, head)) return;
    const uint32_t count = head[1];
    // Every item (20-byte head and its image) must lie inside the body.
    size_t offset = 8;
    for (uint32_t i = 0; i < count; ++i) {
        if (length - offset < 20 || GetBE32(body + offset + 16) > length - offset - 20) {
            s_log.Normal("Display list item %u of %u is outside the body; list dropped", i + 1, count);
            return;
        }
        offset += 20 + GetBE32(body + offset + 16);
    }
    if (count == 0) {
        m_MultipleDisplays.exchange(false);
        s_log.Normal("ERROR - Received IvraRDSDisplayListResponsePacket with numberOfDisplays == 0");
        return;
    }
    if (count == 1) {
        m_MultipleDisplays.exchange(false);
        m_RequestedDisplayId = GetBE32(body + 12);
        sendRDPPacket(IvraRDSDisplayStreamType, IvraRDSDisplayStartStreamSubtype, 0);
    } else {
        m_MultipleDisplays.exchange(true);
    }
    if (m_Delegate) m_Delegate->DisplayListReceived(count, body + 8, offset - 8);
}

void Ivra_RDPClientConnection::ProcessDisplayExtendPacket(const Header& h, const uint8_t* body, size_t length) {
    if (h.subtype == IvraRDSDisplayExtendSuccessSubtype)
        ProcessDisplayExtendSuccess(body, length);
    else
        Ivra_RDPConnection::ProcessDisplayExtendPacket(h, body, length);
}

void Ivra_RDPClientConnection::ProcessDisplayExtendSuccess(const uint8_t* body, size_t length) {
    s_log.Normal("  IvraRDSDisplayExtendSuccessSubtype");
    if (m_ClientType == 1) {
        sendRDPPacket(IvraRDSDisplayMirrorType, IvraRDSDisplayMirrorAddRequest, 0);
        return;
    }
    IvraRDSWords<3> w{};
    if (!ParseThreeWords(body, length, w)) return;
    m_RequestedDisplayId = w[2];
    sendRDPPacket(IvraRDSDisplayStreamType, IvraRDSDisplayStartStreamSubtype, 0);
    sendRDPPacket(IvraRDSAudioStreamType, IvraRDSAudioStartStreamSubtype, 0);
}

// Audio ----------------------------------------------------------------------------------------------------

void Ivra_RDPClientConnection::ProcessAudioStreamPacket(const Header& h, const uint8_t* body, size_t length) {
    switch (h.subtype) {
    case IvraRDSAudioStartStreamSuccessSubtype: ProcessAudioStartStreamSuccess(body, length); break;
    case IvraRDSAudioStartStreamFailureSubtype: ProcessAudioStartStreamFailure(); break;
    case IvraRDSAudioStreamDataSubtype: ProcessAudioStreamData(body, length); break;
    default: Ivra_RDPConnection::ProcessAudioStreamPacket(h, body, length);
    }
}

void Ivra_RDPClientConnection::ProcessAudioStartStreamSuccess(const uint8_t* body, size_t length) {
    s_log.Normal("  IvraRDSAudioStartStreamSuccessSubtype");
    IvraRDSAudioStartReply reply;
    if (!ParseAudioStartReply(body, length, reply) || !m_Delegate) return;
    m_Delegate->SetAudioPlaybackOptions(reply.sampleFormat, reply.channels, reply.sampleRate);
    m_Delegate->StartAudioPlayback();
}

void Ivra_RDPClientConnection::ProcessAudioStartStreamFailure() {
    s_log.Normal("  IvraRDSAudioStartStreamFailureSubtype");
    if (m_Delegate) m_Delegate->StopAudioPlayback();
}

void Ivra_RDPClientConnection::ProcessAudioStreamData(const uint8_t* body, size_t length) {
    IvraRDSAudioDataHead head;
    if (!ParseAudioDataHead(body, length, head)) return;
    if (head.length > length - 16) {
        s_log.Normal("Audio data claims %llu bytes, the body holds %zu; dropped", (unsigned long long)head.length,
                     length - 16);
        return;
    }
    if (m_Delegate) m_Delegate->AcceptAudioData(body + 16, size_t(head.length));
}

// Connect with code ----------------------------------------------------------------------------------------

void Ivra_RDPClientConnection::ProcessCrossAcountPacket(const Header& h, const uint8_t* body, size_t length) {
    switch (h.subtype) {
    case IvraRDSCrossAccountPromptSubtype: ProcessCrossAccountPrompt(); break;
    case IvraRDSCrossAccountAccessResponseSubtype: ProcessCrossAccountAccessResponse(body, length); break;
    case IvraRDSCrossAccountAwaitingAuthorization: ProcessCrossAccountAwaitingAuthorization(); break;
    default: Ivra_RDPConnection::ProcessCrossAcountPacket(h, body, length);
    }
}

void Ivra_RDPClientConnection::ProcessCrossAccountPrompt() {
    s_log.Normal("  IvraRDSCrossAccountPromptSubtype");
    if (!m_PeerSupportsFileTransferCWC && m_FileTransferOnly) {
        CloseConnection();
        if (m_Delegate) m_Delegate->ConnectWithCodeCancelled();
        return;
    }
    sendRDPPacket(IvraRDSCrossAccountType,
                  m_PeerSupportsFileTransferCWC ? IvraRDSCrossAccountAccessCodeSubtypeV2
                                                : IvraRDSCrossAccountAccessCodeSubtype,
                  0);
    if (m_Delegate) m_Delegate->ReportCrossAccountPrompt(L"guest");
}

void Ivra_RDPClientConnection::ProcessCrossAccountAccessResponse(const uint8_t* body, size_t length) {
    s_log.Normal("  IvraRDSCrossAccountAccessResponseSubtype");
    IvraRDSWords<2> w{};
    if (!ParseTwoWords(body, length, w)) return;
    const uint32_t response = w[1];
    if (response == 0) {
        m_AccessGranted = false;
        m_ViewOnly = true;
    } else {
        m_ViewOnly = response == 1;
        m_AccessGranted = !(m_FileTransferOnly && response == 1);
    }
    if (!m_Delegate) return;
    m_Delegate->ConnectWithCodeResponseReceived(m_AccessGranted, m_AwaitingAuthorization, m_ViewOnly,
                                                m_FileTransferOnly, m_ClientType == 1);
    m_Delegate->ReportAccessMode(L"guest", m_AwaitingAuthorization, m_AccessGranted, m_ViewOnly);
}

void Ivra_RDPClientConnection::ProcessCrossAccountAwaitingAuthorization() {
    s_log.Normal("  IvraRDSCrossAccountAwaitingAuthorization");
    m_AwaitingAuthorization = true;
    if (m_Delegate) m_Delegate->ConnectWithCodeAwaitingAuthorization();
}

// Keyboard-and-mouse sharing, settings, notices --------------------------------------------------------------

void Ivra_RDPClientConnection::ProcessKMSStartPacket(const Header& h, const uint8_t* body, size_t length) {
    if (h.subtype != IvraRDSKMSStartResponseSubtype) {
        Ivra_RDPConnection::ProcessKMSStartPacket(h, body, length);
        return;
    }
    std::lock_guard<std::mutex> lock(m_KMSMonitorsMutex);
    IvraKMSProto::StartKMSSessionResponse response;
    response.ParseFromArray(body, int(std::min<size_t>(length, INT32_MAX)));
    m_KMSMonitors.clear();
    // A record needs all five lists; lists of unequal length give as many records as the shortest.
    const int count = std::min({response.monitorid_size(), response.left_size(), response.top_size(),
                                response.right_size(), response.bottom_size()});
    if (count != response.monitorid_size())
        s_log.Normal("Keyboard-and-mouse sharing response has lists of unequal length; %d monitors used", count);
    std::array<int32_t, 4> bounds{};
    for (int i = 0; i < count; ++i) {
        IvraRDSKMSMonitor m{response.monitorid(i), response.left(i), response.top(i), response.right(i),
                            response.bottom(i)};
        m_KMSMonitors.push_back(m);
        s_log.Normal("Monitor %d: (%d, %d, %d, %d)", m.id, m.left, m.top, m.right, m.bottom);
        if (i == 0) {
            bounds = {m.left, m.top, m.right, m.bottom};
        } else {
            bounds[0] = std::min(bounds[0], m.left);
            bounds[1] = std::min(bounds[1], m.top);
            bounds[2] = std::max(bounds[2], m.right);
            bounds[3] = std::max(bounds[3], m.bottom);
        }
    }
    m_KMSBounds = bounds;
    m_HasKMSMonitors = true;
    s_log.Normal("Union Rect: (%d, %d, %d, %d)", bounds[0], bounds[1], bounds[2], bounds[3]);
}

void Ivra_RDPClientConnection::ProcessSettingsPacket(const Header& h, const uint8_t* body, size_t length) {
    if (h.subtype != IvraRDSSettingsChangeProtoSubtype) return;
    IvraClientSettingsProto settings;
    if (!settings.ParseFromArray(body, int(std::min<size_t>(length, INT32_MAX)))) return;
    if (!settings.has_screen_orientation()) return;
    m_ScreenOrientation = uint8_t(settings.screen_orientation());
    if (m_Delegate) m_Delegate->ScreenOrientationChanged(int(settings.screen_orientation()));
}

void Ivra_RDPClientConnection::ProcessSecureDesktopPacket(const Header& h, const uint8_t* body, size_t length) {
    if (h.subtype != IvraRDSSecureDesktopShownSubtype) {
        Ivra_RDPConnection::ProcessSecureDesktopPacket(h, body, length);
        return;
    }
    s_log.Normal("  IvraRDSSecureDesktopShownSubtype");
    if (m_Delegate) m_Delegate->SecureDesktopShown();
}

void Ivra_RDPClientConnection::ProcessProtectedContentPacket(const Header& h, const uint8_t* body, size_t length) {
    if (h.subtype != IvraRDSProtectedContentShownSubtype) {
        Ivra_RDPConnection::ProcessProtectedContentPacket(h, body, length);
        return;
    }
    s_log.Normal("  IvraRDSProtectedContentShownSubtype");
    if (m_Delegate) m_Delegate->ProtectedContentShown();
}

}  // namespace Ivra::Protocol::RDS
