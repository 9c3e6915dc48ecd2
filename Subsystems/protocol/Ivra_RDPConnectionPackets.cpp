// The packet families both roles share: single senders, token verification, connect-with-code senders,
// clipboard, and the protobuf builders.
#include "Subsystems/protocol/Ivra_RDPConnection.h"

#include "Subsystems/protocol/Ivra_RDSTrace.h"
#include "Subsystems/utility/Ivra_Log.h"

#include "Clipboard.pb.h"
#include "ClientSettings.pb.h"
#include "KMS.pb.h"

#include <openssl/crypto.h>

#include <algorithm>

namespace Ivra::Protocol::RDS {

namespace {

const Ivra::Logger::UnitLog s_log{L"Ivra_RDPConnection"};

}  // namespace

// Single senders -----------------------------------------------------------------------------------------

void Ivra_RDPConnection::SendClientTokenVerificationRequest(IvraRDSPacketParts& p) {
    s_log.Normal("Sending IvraRDSClientTokenVerificationSubtype");
    RdsTrace("[%s] Sending verification.", NameText().c_str());
    const uint32_t version = m_Delegate ? m_Delegate->GetApplicationVersion() : 0;
    SendPacketData(BuildTokenRequestPacket(p.prefix, p.frame, p.header, m_Token, version));
}

void Ivra_RDPConnection::SendClientTokenVerificationSuccess(IvraRDSPacketParts& p) {
    s_log.Normal("Sending IvraRDSClientTokenVerificationSuccessSubtype");
    if (m_PeerUsesShortToken) {
        SendPacketData(BuildTokenSuccessShortPacket(p.prefix, p.frame, p.header));
        return;
    }
    const uint32_t version = m_Delegate ? m_Delegate->GetApplicationVersion() : 0;
    SendPacketData(BuildTokenSuccessPacket(p.prefix, p.frame, p.header, version));
}

void Ivra_RDPConnection::SendUDPInfo(IvraRDSPacketParts&) {
    s_log.Normal("Not Sending UDP Info because we no longer currently support UDP!");
}

void Ivra_RDPConnection::SendNamedPacket(const char* name, IvraRDSPacketParts& p) {
    s_log.Normal("Sending %s", name);
    SendPacketData(BuildEmptyPacket(p.prefix, p.frame, p.header));
}

void Ivra_RDPConnection::SendDisplayListResponse(IvraRDSPacketParts& p) {
    s_log.Normal("Sending IvraRDSDisplayListResponseSubtype");
    if (!m_Delegate || !m_Delegate->GenerateThumbnails()) return;
    const std::vector<IvraRDSDisplayListItem> items = m_Delegate->GetThumbnails();
    if (items.empty()) return;
    SendPacketData(BuildDisplayListPacket(p.prefix, p.frame, p.header, items.data(), items.size()));
}

void Ivra_RDPConnection::SendDisplayStartStream(IvraRDSPacketParts& p) {
    s_log.Normal("Sending IvraRDSDisplayStartStreamSubtype");
    SendPacketData(BuildStreamStartPacket(p.prefix, p.frame, p.header, m_Platform, m_RequestedDisplayId));
}

void Ivra_RDPConnection::SendDisplayStartStreamSuccess(IvraRDSPacketParts& p) {
    s_log.Normal("Sending IvraRDSDisplayStartStreamSuccessSubtype");
    SendPacketData(BuildStreamStartSuccessPacket(p.prefix, p.frame, p.header, m_StreamDisplayId));
}

void Ivra_RDPConnection::SendDisplayStopStreamSuccess(IvraRDSPacketParts& p) {
    s_log.Normal("Sending IvraRDSDisplayStopStreamSuccessSubtype");
    SendPacketData(BuildStreamIdPacket(p.prefix, p.frame, p.header, m_StreamId));
}

void Ivra_RDPConnection::SendCursorLocation(IvraRDSPacketParts& p) {
    s_log.Detailed("Sending IvraRDSCursorLocationSubtype");
    float x = 0, y = 0;
    uint8_t hidden = 1;
    if (m_Delegate) m_Delegate->GetCursorLocation(x, y, hidden);
    SendPacketData(BuildCursorLocationPacket(p.prefix, p.frame, p.header, m_StreamId, x, y, hidden != 0));
}

void Ivra_RDPConnection::SendCursorImage(IvraRDSPacketParts& p) {
    uint32_t hx = 0, hy = 0, w = 0, h = 0;
    std::vector<uint8_t> png;
    if (m_Delegate) m_Delegate->GetCursorImage(hx, hy, w, h, png);
    SendPacketData(BuildCursorImagePacket(p.prefix, p.frame, p.header, m_StreamId, hx, hy, w, h, png.data(), png.size()));
}

void Ivra_RDPConnection::SendAudioStartStream(IvraRDSPacketParts& p) {
    s_log.Detailed("Sending IvraRDSAudioStartStreamSubtype");
    uint8_t format = 0;
    uint32_t channels = 0, rate = 0;
    if (m_Delegate) m_Delegate->GetAudioPlaybackOptions(format, channels, rate);
    SendPacketData(BuildAudioStartRequestPacket(p.prefix, p.frame, p.header, format, channels, rate));
}

void Ivra_RDPConnection::SendAudioStartStreamSuccess(IvraRDSPacketParts& p) {
    s_log.Detailed("Sending IvraRDSAudioStartStreamSuccessSubtype");
    uint32_t channels = 0, rate = 0, bits = 0;
    if (m_Delegate) m_Delegate->GetAudioCaptureOptions(channels, rate, bits);
    SendPacketData(BuildAudioStartReplyPacket(p.prefix, p.frame, p.header, AudioSampleFormatFromBits(int(bits)),
                                              channels, rate));
}

void Ivra_RDPConnection::SendAudioStopStream(IvraRDSPacketParts& p) {
    s_log.Detailed("Sending IvraRDSAudioStopStreamSubtype");
    SendPacketData(BuildStreamIdPacket(p.prefix, p.frame, p.header, m_StreamId));
}

void Ivra_RDPConnection::SendTimingRequest(IvraRDSPacketParts& p) {
    int32_t average;
    {
        std::lock_guard<std::mutex> lock(m_LatencyMutex);
        average = m_WindowAverage;
    }
    SendPacketData(BuildTimingPacket(p.prefix, p.frame, p.header, uint64_t(m_Display.WallClockMs()), uint64_t(int64_t(average))));
}

void Ivra_RDPConnection::SendTimingResponse(IvraRDSPacketParts& p) {
    int32_t average;
    {
        std::lock_guard<std::mutex> lock(m_LatencyMutex);
        average = m_WindowAverage;
    }
    SendPacketData(BuildTimingPacket(p.prefix, p.frame, p.header, m_LastTimingRequestClock, uint64_t(int64_t(average))));
}

void Ivra_RDPConnection::SendDisplayExtendSuccess(IvraRDSPacketParts& p) {
    s_log.Normal("Sending IvraRDSDisplayExtendSuccessSubtype");
    const int w = m_Delegate ? m_Delegate->GetVirtualDisplayWidth() : 0;
    const int h = m_Delegate ? m_Delegate->GetVirtualDisplayHeight() : 0;
    SendPacketData(BuildExtendSuccessPacket(p.prefix, p.frame, p.header, IvraRDSDisplayExtendAddSubtype, uint32_t(w),
                                            uint32_t(h)));
}

void Ivra_RDPConnection::SendDisplayExtendAdd(IvraRDSPacketParts& p) {
    s_log.Normal("Sending IvraRDSDisplayExtendAddSubtype");
    SendPacketData(BuildExtendAddPacket(p.prefix, p.frame, p.header, m_Platform, m_ScreenWidth, m_ScreenHeight));
}

void Ivra_RDPConnection::SendDisplayExtendModify(IvraRDSPacketParts& p) {
    SendPacketData(BuildExtendModifyPacket(p.prefix, p.frame, p.header, m_Platform, kRDSVirtualDisplayId, m_ScreenWidth,
                                           m_ScreenHeight));
}

void Ivra_RDPConnection::SendConnectionControlClosing(IvraRDSPacketParts& p) {
    s_log.Normal("Sending IvraRDSConnectionControlClosingSubtype");
    SendPacketData(BuildEmptyPacket(p.prefix, p.frame, p.header));
}

void Ivra_RDPConnection::SendSettingsChangeRequest(IvraRDSPacketParts& p) {
    s_log.Normal("Sending IvraRDSSettingsChangeRequestSubtype");
    std::vector<uint8_t> list;
    BuildSettingsList(list);
    SendPacketData(BuildBytesPacket(p.prefix, p.frame, p.header, list));
}

void Ivra_RDPConnection::SendSettingsChangeProto(IvraRDSPacketParts& p) {
    s_log.Normal("Sending IvraRDSSettingsChangeProtoSubtype");
    std::vector<uint8_t> bytes;
    buildSettingsProto(bytes);
    SendPacketData(BuildBytesPacket(p.prefix, p.frame, p.header, bytes));
}

void Ivra_RDPConnection::SendKMSStartRequest(IvraRDSPacketParts& p) {
    s_log.Normal("Sending IvraRDSKMSStartRequestSubtype");
    std::vector<uint8_t> bytes;
    buildKMSStartProto(bytes);
    SendPacketData(BuildBytesPacket(p.prefix, p.frame, p.header, bytes));
}

void Ivra_RDPConnection::SendKMSStartResponse(IvraRDSPacketParts& p) {
    s_log.Normal("Sending IvraRDSKMSStartResponseSubtype");
    std::vector<uint8_t> bytes;
    buildKMSStartResponseProto(bytes);
    SendPacketData(BuildBytesPacket(p.prefix, p.frame, p.header, bytes));
}

void Ivra_RDPConnection::SendSecureDesktopShown(IvraRDSPacketParts& p) {
    s_log.Normal("Sending IvraRDSSecureDesktopShownSubtype");
    SendPacketData(BuildEmptyPacket(p.prefix, p.frame, p.header));
}

void Ivra_RDPConnection::SendCrossAccountPrompt(IvraRDSPacketParts& p) {
    s_log.Normal("Sending IvraRDSCrossAccountPromptSubtype");
    RDSBuffer packet = BuildPromptPacket(p.prefix, p.frame, p.header);
    if (IsHost() && m_Delegate) m_Delegate->ReportCrossAccountPrompt(L"host");
    SendPacketData(std::move(packet));
}

void Ivra_RDPConnection::SendCrossAccountAccessCode(IvraRDSPacketParts& p) {
    s_log.Normal("Sending IvraRDSCrossAccountAccessCodeSubtype");
    const bool mask = m_Delegate && m_Delegate->GetObfuscateCwCEmail();
    std::string code, email;
    {
        std::lock_guard<std::mutex> lock(m_TextMutex);
        code = m_CwcAccessCode;
        email = m_CwcEmail;
    }
    SendPacketData(BuildAccessCodePacket(p.prefix, p.frame, p.header, code, email, mask));
    if (IsHost() && !m_AccessGranted && m_Delegate)
        m_Delegate->ReportConnectionRequest(L"host", L"No access codes matched", L"", L"", 0, 0);
}

void Ivra_RDPConnection::SendCrossAccountAccessCodeV2(IvraRDSPacketParts& p) {
    s_log.Normal("Sending IvraRDSCrossAccountAccessCodeSubtypeV2");
    const bool mask = m_Delegate && m_Delegate->GetObfuscateCwCEmail();
    std::string code, email;
    {
        std::lock_guard<std::mutex> lock(m_TextMutex);
        code = m_CwcAccessCode;
        email = m_CwcEmail;
    }
    SendPacketData(BuildAccessCodeV2Packet(p.prefix, p.frame, p.header, code, email, mask, m_FileTransferOnly));
    if (IsHost() && !m_AccessGranted && m_Delegate)
        m_Delegate->ReportConnectionRequest(L"host", L"No access codes matched", L"", L"", 0, 0);
}

void Ivra_RDPConnection::SendCrossAccountAccessResponse(IvraRDSPacketParts& p) {
    s_log.Normal("Sending IvraRDSCrossAccountAccessResponseSubtype");
    SendPacketData(BuildAccessResponsePacket(p.prefix, p.frame, p.header, m_AccessGranted, m_ViewOnly));
    if (!IsHost()) return;
    if (m_AccessGranted)
        ReportAttendedState(L"host");
    else if (m_Delegate)
        m_Delegate->ReportConnectionRequest(L"host", L"Access denied", L"", L"", 0, 0);
}

void Ivra_RDPConnection::SendCrossAccountAwaitingAuthorization(IvraRDSPacketParts& p) {
    s_log.Normal("Sending IvraRDSCrossAccountAwaitingAuthorization");
    SendPacketData(BuildEmptyPacket(p.prefix, p.frame, p.header));
}

void Ivra_RDPConnection::SendSettingsRequest(IvraRDSPacketParts& p) {
    s_log.Normal("Sending IvraRDSSettingsRequestSubtype");
    SendPacketData(BuildEmptyPacket(p.prefix, p.frame, p.header));
}

void Ivra_RDPConnection::SendChangeMirrorDisplaySuccess(IvraRDSPacketParts& p) {
    s_log.Normal("Sending SendIvraRDSChangeMirrorDisplaySuccessSubtype");
    SendPacketData(BuildEmptyPacket(p.prefix, p.frame, p.header));
}

void Ivra_RDPConnection::ReportAttendedState(const std::wstring& peer) {
    const int mode = !m_AccessGranted ? 0 : (m_ViewOnly ? 2 : 1);
    if (m_Delegate) m_Delegate->ReportAccessType(peer, mode, m_AwaitingAuthorization ? L"Attended" : L"Unattended");
}

// Receive handlers -------------------------------------------------------------------------------------

void Ivra_RDPConnection::ProcessClientTokenVerificationPacket(const Header& h, const uint8_t* body, size_t length) {
    switch (h.subtype) {
    case IvraRDSClientTokenVerificationSubtype: ProcessClientTokenVerificationRequest(h, body, length); break;
    case IvraRDSClientTokenVerificationSuccessSubtype: ProcessClientTokenVerificationResponse(h, body, length); break;
    default: HandleUnrecognizedPacket("ProcessClientTokenVerificationPacket", h.type, h.subtype);
    }
}

#define IVRA_REPORTING_HANDLER(Name)                                                         \
    void Ivra_RDPConnection::Name(const Header& h, const uint8_t*, size_t) {                 \
        HandleUnrecognizedPacket(#Name, h.type, h.subtype);                                  \
    }
IVRA_REPORTING_HANDLER(ProcessDisplayStreamPacket)
IVRA_REPORTING_HANDLER(ProcessDisplayListPacket)
IVRA_REPORTING_HANDLER(ProcessAudioStreamPacket)
IVRA_REPORTING_HANDLER(ProcessCrossAcountPacket)
IVRA_REPORTING_HANDLER(ProcessRemoteEventPacket)
IVRA_REPORTING_HANDLER(ProcessDisplayExtendPacket)
IVRA_REPORTING_HANDLER(ProcessSettingsPacket)
IVRA_REPORTING_HANDLER(ProcessSecureDesktopPacket)
IVRA_REPORTING_HANDLER(ProcessProtectedContentPacket)
IVRA_REPORTING_HANDLER(ProcessDisplayMirrorPacket)
IVRA_REPORTING_HANDLER(ProcessKMSStartPacket)
#undef IVRA_REPORTING_HANDLER

void Ivra_RDPConnection::ProcessUDPNegotiationPacket(const Header& h, const uint8_t*, size_t) {
    if (h.subtype == IvraRDSUDPNegotiationSubtype)
        s_log.Normal("Warning - Not processing UDP negotiation packet because we no longer support UDP!");
    else
        HandleUnrecognizedPacket("ProcessUDPNegotiationPacket", h.type, h.subtype);
}

void Ivra_RDPConnection::ProcessConnectionControlPacket(const Header& h, const uint8_t*, size_t) {
    if (h.subtype != IvraRDSConnectionControlClosingSubtype) {
        HandleUnrecognizedPacket("ProcessConnectionControlPacket", h.type, h.subtype);
        return;
    }
    CloseConnection();
    if (m_Delegate) m_Delegate->DesktopConnectionClosed();
}

void Ivra_RDPConnection::ProcessClientTokenVerificationRequest(const Header& h, const uint8_t* body, size_t length) {
    // Only a host checks tokens.
    if (!IsHost()) return HandleUnrecognizedPacket("ProcessClientTokenVerificationRequest", h.type, h.subtype);
    s_log.Normal("  IvraRDSClientTokenVerificationSubType");
    IvraRDSTokenRequest request{};
    ParseTokenRequest(body, length, request);
    m_PeerUsesShortToken = length < 56;
    if (request.format > 2)
        SaveRemoteApplicationVersion(request.version[0], request.version[1], request.version[2], request.version[3]);
    const std::string name = NameText();
    const bool good = VerifyRemoteToken(request.token.data(), int32_t(request.tokenLength));
    OPENSSL_cleanse(request.token.data(), request.token.size());
    if (good) {
        if (m_Delegate) m_Delegate->ReportGenericAnalyticEvent(L"RDP Token Verification Success");
        RdsTrace("[%s] Verify good.", name.c_str());
        s_log.Normal("[%s] Token appears to be good.", name.c_str());
        m_ClientVerified = true;
        sendRDPPacket(IvraRDSClientTokenType, IvraRDSClientTokenVerificationSuccessSubtype, 0);
        if (m_Delegate) m_Delegate->ClientVerificationCompleted();
        return;
    }
    if (m_Delegate) m_Delegate->ReportGenericAnalyticEvent(L"RDP Token Verification Failed");
    RdsTrace("[%s] Verify bad.", name.c_str());
    s_log.Normal("[%s] Token is bad!", name.c_str());
    CloseConnection();
}

void Ivra_RDPConnection::ProcessClientTokenVerificationResponse(const Header& h, const uint8_t* body, size_t length) {
    // The host's confirmation of our token: a host never takes one from its viewer.
    if (IsHost()) return HandleUnrecognizedPacket("ProcessClientTokenVerificationResponse", h.type, h.subtype);
    m_ClientVerified = true;
    s_log.Normal("  IvraRDSClientTokenVerificationSuccessSubType");
    RdsTrace("[%s] Verify success received.", NameText().c_str());
    IvraRDSTokenSuccess success{};
    if (length >= 12 && ParseTokenSuccess(body, length, success))
        SaveRemoteApplicationVersion(success.version[0], success.version[1], success.version[2], success.version[3]);
    if (!m_FeatureListSent) sendRDPPacket(IvraRDSFeatureListType, IvraRDSFeatureListSubtype, 0);
    if (m_Delegate) m_Delegate->ClientVerificationCompleted();
}

// Clipboard ----------------------------------------------------------------------------------------------

bool Ivra_RDPConnection::ClipboardSharingAllowed() const {
    return m_ClipboardSharingEnabled && !m_ClipboardDisabledByPolicy;
}

void Ivra_RDPConnection::SendSupportedClipboardDataTypesRequest() {
    if (m_PeerSupportsClipboardSync && ClipboardSharingAllowed()) {
        IvraClipboardProto::IvraSupportedClipboardDataTypesRequest request;
        request.add_data_type(IvraClipboardProto::TEXT);
        sendRDPProtoPacket(IvraRDSClipboardType, IvraRDSClipboardRequestClipboardDataTypesSubtype, request);
        s_log.Normal("Send IvraSupportedClipboardDataTypesRequest. Type: %d", int(IvraClipboardProto::TEXT));
        return;
    }
    s_log.Normal("Clipboard feature is not enabled: %d, %d", int(m_PeerSupportsClipboardSync.load()),
                 int(m_ClipboardSharingEnabled.load()));
}

void Ivra_RDPConnection::SetClipboardSharingEnabled(bool on) {
    m_ClipboardSharingEnabled = on;
    if (!m_Delegate) return;
    if (on) {
        SendSupportedClipboardDataTypesRequest();
        IvraClipboardProto::IvraSupportedClipboardReinitlaizeTypesRequest reinitialize;
        sendRDPProtoPacket(IvraRDSClipboardType, IvraRDPClipboardReinitalizeSubtype, reinitialize);
        return;
    }
    IvraClipboardProto::IvraDisableClipboardData disable;
    sendRDPProtoPacket(IvraRDSClipboardType, IvraRDSClipboardClipboardDisableDisableDataTypesSubtype, disable);
    m_Delegate->DisableClipboardSharing(disable);
}

void Ivra_RDPConnection::ProcessClipboardPacket(const Header& h, const uint8_t* body, size_t length) {
    const int n = int(std::min<size_t>(length, INT32_MAX));
    switch (h.subtype) {
    case IvraRDSClipboardRequestClipboardDataTypesSubtype: {
        s_log.Normal("  IvraRDSClipboardRequestClipboardDataTypesSubtype");
        IvraClipboardProto::IvraSupportedClipboardDataTypesRequest request;
        request.ParseFromArray(body, n);
        IvraClipboardProto::IvraSupportedClipboardDataTypesResponse response;
        if (ClipboardSharingAllowed())
            for (int i = 0; i < request.data_type_size(); ++i)
                if (request.data_type(i) == IvraClipboardProto::TEXT) response.add_data_type(IvraClipboardProto::TEXT);
        if (response.data_type_size() == 0)
            s_log.Normal("  IvraRDSClipboardRequestClipboardDataTypesSubtype no clipboard supported types. Number of "
                         "types: %d",
                         request.data_type_size());
        if (m_Delegate) m_Delegate->SendClipboardDataTypesResponse(response);
        break;
    }
    case IvraRDSClipboardResponseClipboardDataTypesSubtype: {
        s_log.Normal("  IvraRDSClipboardResponseClipboardDataTypesSubtype");
        IvraClipboardProto::IvraSupportedClipboardDataTypesResponse response;
        response.ParseFromArray(body, n);
        if (m_Delegate) m_Delegate->ClipboardDataTypesReceived(response);
        break;
    }
    case IvraRDSClipboardClipboardDisableDisableDataTypesSubtype: {
        s_log.Normal("  IvraRDSClipboardClipboardDisableDisableDataTypesSubtype");
        IvraClipboardProto::IvraDisableClipboardData message;
        message.ParseFromArray(body, n);
        if (m_Delegate) m_Delegate->DisableClipboardSharing(message);
        break;
    }
    case IvraRDSClipboardResponseClipboardDataSubtype: {
        s_log.Normal("  IvraRDSClipboardResponseClipboardDataSubtype");
        // The peer's clipboard reaches ours only while sharing is on here and the policy allows it.
        if (!ClipboardSharingAllowed()) {
            LogRefusalOnce(h.type, h.subtype, "clipboard sharing is off");
            break;
        }
        IvraClipboardProto::IvraClipboardData data;
        data.ParseFromArray(body, n);
        if (m_Delegate) m_Delegate->ClipboardDataReceived(data);
        break;
    }
    case IvraRDPClipboardReinitalizeSubtype:
        s_log.Normal("  IvraRDPClipboardReinitalizeSubtype");
        if (m_Delegate && !m_Delegate->IsClipboardHandlerRegistered() && ClipboardSharingAllowed())
            SendSupportedClipboardDataTypesRequest();
        break;
    default: HandleUnrecognizedPacket("ProcessClipboardPacket", h.type, h.subtype);
    }
}

// Protobuf builders --------------------------------------------------------------------------------------

void Ivra_RDPConnection::buildSettingsProto(std::vector<uint8_t>& out) {
    s_log.Detailed("buildSettingsProto");
    IvraClientSettingsProto settings;
    IvraRDSDisplayScale scale;
    const uint32_t target = m_Delegate ? m_Delegate->GetVirtualDisplayTargetId() : 0;
    if (m_Display.DisplayConfigInfo(target, scale)) {
        static constexpr int32_t kScales[] = {100, 125, 150, 175, 200, 225, 250, 300, 350, 400, 450, 500};
        for (int32_t value : kScales) {
            if (value < scale.minimum || value > scale.maximum) continue;
            auto* option = settings.add_scaling_options();
            option->set_scale_value(value);
            option->set_is_selected(value == scale.current);
            option->set_is_recommended(value == scale.recommended);
        }
    }
    const int orientation = m_Delegate ? m_Display.DisplayOrientation(m_Delegate->GetMirroredDisplayDeviceName()) : 0;
    settings.set_screen_orientation(IvraClientSettingsProto::ScreenOrientation_IsValid(orientation)
                                        ? IvraClientSettingsProto::ScreenOrientation(orientation)
                                        : IvraClientSettingsProto::LANDSCAPE);
    out.resize(settings.ByteSizeLong());
    if (!out.empty()) settings.SerializeToArray(out.data(), int(out.size()));
}

void Ivra_RDPConnection::buildKMSStartProto(std::vector<uint8_t>& out) {
    s_log.Detailed("buildKMSStartProto");
    IvraKMSProto::StartKMSSession start;
    start.set_connectionid(1);
    out.resize(start.ByteSizeLong());
    if (!out.empty()) start.SerializeToArray(out.data(), int(out.size()));
}

void Ivra_RDPConnection::buildKMSStartResponseProto(std::vector<uint8_t>& out) {
    s_log.Detailed("buildKMSStartResponseProto");
    IvraKMSProto::StartKMSSessionResponse response;
    for (const IvraRDSMonitorRect& m : m_Display.MonitorRects()) {
        response.add_monitorid(m.index);
        response.add_left(m.left);
        response.add_top(m.top);
        response.add_right(m.right);
        response.add_bottom(m.bottom);
    }
    out.resize(response.ByteSizeLong());
    if (!out.empty()) response.SerializeToArray(out.data(), int(out.size()));
}

}  // namespace Ivra::Protocol::RDS
