// Dispatch of received packets by type, packet headers, and the send families by type and subtype.
#include "Subsystems/protocol/Ivra_RDPConnection.h"

#include "Subsystems/protocol/Ivra_RDSTrace.h"
#include "Subsystems/utility/Ivra_Log.h"

#include <google/protobuf/message_lite.h>

#include <algorithm>

namespace Ivra::Protocol::RDS {

namespace {

const Ivra::Logger::UnitLog s_log{L"Ivra_RDPConnection"};

}  // namespace

// Dispatch ---------------------------------------------------------------------------------------------

void Ivra_RDPConnection::processPacket(const IvraRDPPacket& packet) {
    IvraRDSPacketHeader h;
    if (!ParsePacketHeader(packet.bytes.data(), packet.bytes.size(), h)) return;
    if (m_ClosingLatched && h.type != IvraRDSConnectionControlType) {
        LogRefusalOnce(h.type, h.subtype, "the connection is closing");
        return;
    }
    const uint8_t* body = packet.bytes.data() + kRDSPacketHeaderSize;
    // The body never reaches past what was received, whatever the header claims.
    const size_t length = std::min<uint64_t>(packet.bytes.size() - kRDSPacketHeaderSize, h.bodyLength);
    switch (h.type) {
    case IvraRDSAudioStreamType: ProcessAudioStreamPacket(h, body, length); break;
    case IvraRDSCrossAccountType: ProcessCrossAcountPacket(h, body, length); break;
    case IvraRDSConnectionControlType: ProcessConnectionControlPacket(h, body, length); break;
    case IvraRDSClipboardType: ProcessClipboardPacket(h, body, length); break;
    case IvraRDSClientTokenType: ProcessClientTokenVerificationPacket(h, body, length); break;
    case IvraRDSDisplayExtendType: ProcessDisplayExtendPacket(h, body, length); break;
    case IvraRDSDisplayMirrorType: ProcessDisplayMirrorPacket(h, body, length); break;
    case IvraRDSFeatureListType:
        ProcessFeatureListPacket(h, body, length);
        // A host asks an unverified peer for nothing: the request follows the token (host role).
        if (IsPeerVerified()) SendSupportedClipboardDataTypesRequest();
        break;
    case IvraRDSFrameStatsType: ProcessFrameStatsPacket(h, body, length); break;
    case IvraRDSProtectedContentType: ProcessProtectedContentPacket(h, body, length); break;
    case IvraRDSRemoteEventType: ProcessRemoteEventPacket(h, body, length); break;
    case IvraRDSSecureDesktopType: ProcessSecureDesktopPacket(h, body, length); break;
    case IvraRDSDisplayStreamType: ProcessDisplayStreamPacket(h, body, length); break;
    case IvraRDSSettingsType: ProcessSettingsPacket(h, body, length); break;
    case IvraRDSKMSType: ProcessKMSStartPacket(h, body, length); break;
    case IvraRDSDisplayListType: ProcessDisplayListPacket(h, body, length); break;
    case IvraRDSTimingType: ProcessTimingPacket(h, body, length); break;
    case IvraRDSUDPNegotiationType: ProcessUDPNegotiationPacket(h, body, length); break;
    default: HandleUnrecognizedPacket("processPacket", h.type, h.subtype); break;
    }
}

void Ivra_RDPConnection::HandleUnrecognizedPacket(const char* name, uint32_t type, uint32_t subtype) {
    const std::string pair = FourCCPairText(type, subtype);
    const std::string connection = NameText();
    RdsTrace("[%s] Unrecognized or improperly handled packet: [%s]  %s", connection.c_str(), name, pair.c_str());
    s_log.Normal("[%s] Unrecognized packet: [%s] %s", connection.c_str(), name, pair.c_str());
}

void Ivra_RDPConnection::buildRDPPacketHeader(uint32_t type, uint32_t subtype, uint32_t parameter,
                                              IvraRDSPacketParts& p) {
    s_log.Detailed("sendRDPPacket %s", FourCCPairText(type, subtype).c_str());
    p.prefix.fill(0);
    p.frame = IvraRDSFrameBlock{};
    p.frame.messageNumber = m_FrameCounter.fetch_add(1);
    m_EncryptionSettings.NoteMessageNumberSent(p.frame.messageNumber);
    p.frame.extensionFlag = 0;
    BuildPacketHeader(p.header, parameter, type, subtype);
}

void Ivra_RDPConnection::sendRDPPacket(uint32_t type, uint32_t subtype, uint32_t parameter) {
    IvraRDSPacketParts p;
    buildRDPPacketHeader(type, subtype, parameter, p);
    switch (type) {
    case IvraRDSAudioStreamType: SendAudioStreamPacket(p); break;
    case IvraRDSCrossAccountType: SendCrossAccountTypePacket(p); break;
    case IvraRDSConnectionControlType: SendConnectionControlPacket(p); break;
    case IvraRDSClipboardType: SendClipboardPacket(p); break;
    case IvraRDSClientTokenType: SendClientTokenVerificationPacket(p); break;
    case IvraRDSDisplayExtendType: SendDisplayExtendPacket(p); break;
    case IvraRDSDisplayMirrorType: SendDisplayMirrorPacket(p); break;
    case IvraRDSFeatureListType: SendFeatureListPacket(p); break;
    case IvraRDSProtectedContentType: SendProtectedContentPacket(p); break;
    case IvraRDSRemoteEventType: SendRemoteEventPacket(p); break;
    case IvraRDSSecureDesktopType: SendSecureDesktopPacket(p); break;
    case IvraRDSDisplayStreamType: SendDisplayStreamPacket(p); break;
    case IvraRDSSettingsType: SendSettingsPacket(p); break;
    case IvraRDSFileTransferType: SendFileTransferPacket(p); break;
    case IvraRDSKMSType: SendKMSStart(p); break;
    case IvraRDSDisplayListType: SendDisplayListPacket(p); break;
    case IvraRDSTimingType: SendTimingPacket(p); break;
    case IvraRDSUDPNegotiationType: SendUDPNegotiationPacket(p); break;
    default: HandleUnrecognizedPacket("sendRDPPacket", type, subtype); break;
    }
}

void Ivra_RDPConnection::sendRDPProtoPacket(uint32_t type, uint32_t subtype,
                                            const google::protobuf::MessageLite& message) {
    IvraRDSPacketParts p;
    buildRDPPacketHeader(type, subtype, 0, p);
    std::vector<uint8_t> bytes(message.ByteSizeLong());
    if (!bytes.empty() && !message.SerializeToArray(bytes.data(), int(bytes.size()))) return;
    SendPacketData(BuildBytesPacket(p.prefix, p.frame, p.header, bytes));
}

// Send families ------------------------------------------------------------------------------------------

void Ivra_RDPConnection::SendClientTokenVerificationPacket(IvraRDSPacketParts& p) {
    switch (p.header.subtype) {
    case IvraRDSClientTokenVerificationSubtype: SendClientTokenVerificationRequest(p); break;
    case IvraRDSClientTokenVerificationSuccessSubtype: SendClientTokenVerificationSuccess(p); break;
    default: HandleUnrecognizedPacket("SendClientTokenVerificationPacket", p.header.type, p.header.subtype);
    }
}

void Ivra_RDPConnection::SendUDPNegotiationPacket(IvraRDSPacketParts& p) {
    if (p.header.subtype == IvraRDSUDPInformationSubtype)
        SendUDPInfo(p);
    else
        HandleUnrecognizedPacket("SendUDPNegotiationPacket", p.header.type, p.header.subtype);
}

void Ivra_RDPConnection::SendDisplayStreamPacket(IvraRDSPacketParts& p) {
    switch (p.header.subtype) {
    case IvraRDSDisplayStartStreamSubtype: SendDisplayStartStream(p); break;
    case IvraRDSDisplayStartStreamSuccessSubtype: SendDisplayStartStreamSuccess(p); break;
    case IvraRDSDisplayStopStreamSubtype:
    case IvraRDSDisplayStopStreamSuccessSubtype: SendDisplayStopStreamSuccess(p); break;
    case IvraRDSCursorLocationSubtype: SendCursorLocation(p); break;
    case IvraRDSCursorImageSubtype: SendCursorImage(p); break;
    case IvraRDSDisplayStartStreamFailureSubtype:
        RdsTrace("!!!!!! IvraRDSDisplayStartStreamFailureSubtype not handled yet!!!!!!");
        break;
    default: HandleUnrecognizedPacket("SendDisplayStreamPacket", p.header.type, p.header.subtype);
    }
}

void Ivra_RDPConnection::SendDisplayListPacket(IvraRDSPacketParts& p) {
    switch (p.header.subtype) {
    case IvraRDSDisplayListRequestSubtype: SendNamedPacket("IvraRDSDisplayListRequestSubtype", p); break;
    case IvraRDSDisplayListResponseSubtype: SendDisplayListResponse(p); break;
    default: HandleUnrecognizedPacket("SendDisplayListPacket", p.header.type, p.header.subtype);
    }
}

void Ivra_RDPConnection::SendAudioStreamPacket(IvraRDSPacketParts& p) {
    switch (p.header.subtype) {
    case IvraRDSAudioStartStreamSubtype: SendAudioStartStream(p); break;
    case IvraRDSAudioStartStreamSuccessSubtype: SendAudioStartStreamSuccess(p); break;
    case IvraRDSAudioStopStreamSubtype: SendAudioStopStream(p); break;
    case IvraRDSAudioStopStreamSuccessSubtype: SendNamedPacket("IvraRDSAudioStopStreamSuccessSubtype", p); break;
    case IvraRDSAudioStartStreamFailureSubtype: SendNamedPacket("IvraRDSAudioStartStreamFailureSubtype", p); break;
    case IvraRDSAudioStreamDataSubtype:
        RdsTrace("Unexpected IvraRDSAudioStreamDataSubtype packet sub type received in sendRDPPacket, use "
                 "sendAudioStreamData instead!");
        s_log.Normal("Unexpected IvraRDSAudioStreamDataSubtype packet sub type received");
        break;
    default: HandleUnrecognizedPacket("SendAudioStreamPacket", p.header.type, p.header.subtype);
    }
}

void Ivra_RDPConnection::SendRemoteEventPacket(IvraRDSPacketParts& p) {
    const uint32_t s = p.header.subtype;
    if (s == IvraRDSRemoteEventKeySubtype || s == IvraRDSRemoteEventTouchSubtype || s == IvraRDSRemoteEventWrappedSubtype)
        RdsTrace("[%s] Incorrect method used to send input data.  Please use sendSingle***Event method",
                 NameText().c_str());
    HandleUnrecognizedPacket("SendRemoteEventPacket", p.header.type, s);
}

void Ivra_RDPConnection::SendTimingPacket(IvraRDSPacketParts& p) {
    switch (p.header.subtype) {
    case IvraRDSTimingRequestSubtype: SendTimingRequest(p); break;
    case IvraRDSTimingResponseSubtype: SendTimingResponse(p); break;
    default: HandleUnrecognizedPacket("SendTimingPacket", p.header.type, p.header.subtype);
    }
}

void Ivra_RDPConnection::SendFeatureListPacket(IvraRDSPacketParts& p) {
    s_log.Normal("Sending IvraRDSFeatureListSubtype");
    m_FeatureListSent = true;
    std::vector<uint8_t> list;
    buildFeatureList(list);
    SendPacketData(BuildBytesPacket(p.prefix, p.frame, p.header, list));
}

void Ivra_RDPConnection::SendDisplayExtendPacket(IvraRDSPacketParts& p) {
    switch (p.header.subtype) {
    case IvraRDSDisplayExtendAddSubtype: SendDisplayExtendAdd(p); break;
    case IvraRDSDisplayExtendModifySubtype: SendDisplayExtendModify(p); break;
    case IvraRDSDisplayExtendSuccessSubtype: SendDisplayExtendSuccess(p); break;
    default: HandleUnrecognizedPacket("SendDisplayExtendPacket", p.header.type, p.header.subtype);
    }
}

void Ivra_RDPConnection::SendConnectionControlPacket(IvraRDSPacketParts& p) {
    if (p.header.subtype == IvraRDSConnectionControlClosingSubtype)
        SendConnectionControlClosing(p);
    else
        HandleUnrecognizedPacket("SendConnectionControlPacket", p.header.type, p.header.subtype);
}

void Ivra_RDPConnection::SendSettingsPacket(IvraRDSPacketParts& p) {
    switch (p.header.subtype) {
    case IvraRDSChangeMirrorDisplaySuccessSubtype: SendChangeMirrorDisplaySuccess(p); break;
    case IvraRDSSettingsChangeProtoSubtype: SendSettingsChangeProto(p); break;
    case IvraRDSSettingsChangeRequestSubtype: SendSettingsChangeRequest(p); break;
    case IvraRDSSettingsRequestSubtype: SendSettingsRequest(p); break;
    default: HandleUnrecognizedPacket("SendSettingsPacket", p.header.type, p.header.subtype);
    }
}

void Ivra_RDPConnection::SendKMSStart(IvraRDSPacketParts& p) {
    switch (p.header.subtype) {
    case IvraRDSKMSStartRequestSubtype: SendKMSStartRequest(p); break;
    case IvraRDSKMSStartResponseSubtype: SendKMSStartResponse(p); break;
    default: HandleUnrecognizedPacket("SendKMSStart", p.header.type, p.header.subtype);
    }
}

void Ivra_RDPConnection::SendClipboardPacket(IvraRDSPacketParts& p) {
    HandleUnrecognizedPacket("SendClipboardPacket", p.header.type, p.header.subtype);
}

void Ivra_RDPConnection::SendSecureDesktopPacket(IvraRDSPacketParts& p) {
    if (p.header.subtype == IvraRDSSecureDesktopShownSubtype)
        SendSecureDesktopShown(p);
    else
        HandleUnrecognizedPacket("SendSecureDesktopPacket", p.header.type, p.header.subtype);
}

void Ivra_RDPConnection::SendCrossAccountTypePacket(IvraRDSPacketParts& p) {
    switch (p.header.subtype) {
    case IvraRDSCrossAccountPromptSubtype: SendCrossAccountPrompt(p); break;
    case IvraRDSCrossAccountAccessCodeSubtype: SendCrossAccountAccessCode(p); break;
    case IvraRDSCrossAccountAccessCodeSubtypeV2: SendCrossAccountAccessCodeV2(p); break;
    case IvraRDSCrossAccountAccessResponseSubtype: SendCrossAccountAccessResponse(p); break;
    case IvraRDSCrossAccountAwaitingAuthorization: SendCrossAccountAwaitingAuthorization(p); break;
    default: HandleUnrecognizedPacket("SendCrossAccountTypePacket", p.header.type, p.header.subtype);
    }
}

void Ivra_RDPConnection::SendFileTransferPacket(IvraRDSPacketParts& p) {
    HandleUnrecognizedPacket("SendFileTransferPacket", p.header.type, p.header.subtype);
}

void Ivra_RDPConnection::SendDisplayMirrorPacket(IvraRDSPacketParts& p) {
    HandleUnrecognizedPacket("SendDisplayMirrorPacket", p.header.type, p.header.subtype);
}

void Ivra_RDPConnection::SendProtectedContentPacket(IvraRDSPacketParts& p) {
    HandleUnrecognizedPacket("SendProtectedContentPacket", p.header.type, p.header.subtype);
}

void Ivra_RDPConnection::SendMirrorMatchingResizeRequest() {
    HandleUnrecognizedPacket("SendMirrorMatchingResizeRequest", IvraRDSDisplayMirrorType,
                             IvraRDSDisplayMirrorMirrorMatchingResizeSubtype);
}

}  // namespace Ivra::Protocol::RDS
