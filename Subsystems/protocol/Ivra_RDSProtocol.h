// The stream protocol's wire layer: frame block, packet header, packet type catalogue, body builders and
// body parsers.
//
// Byte order: every integer of a frame, a header and a body is big-endian; a FourCC is a u32 whose
// letters appear on the wire in reading order ('d','s','p','s' for dsps). Floats of the cursor location
// and doubles of the wrapped input events are IEEE-754 in little-endian byte order.
//
// A message is the 32-byte packet header followed by its body. Each message is sent as one or more
// frames; the plaintext of a frame is a 16-byte zero prefix, the 16-byte frame block and the payload.
// A builder lays out prefix, frame block, header and body in one buffer, ready for the envelope.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Subsystems/protocol/Ivra_RDSPorts.h"

namespace Ivra::Protocol::RDS {

constexpr uint32_t MakeFourCC(const char (&s)[5]) {
    return (uint32_t(uint8_t(s[0])) << 24) | (uint32_t(uint8_t(s[1])) << 16) | (uint32_t(uint8_t(s[2])) << 8) |
           uint32_t(uint8_t(s[3]));
}

// Sizes of the fixed parts.
constexpr size_t kRDSPrefixSize = 16;
constexpr size_t kRDSFrameBlockSize = 16;
constexpr size_t kRDSExtensionBlockSize = 16;
constexpr size_t kRDSPacketHeaderSize = 32;
constexpr size_t kRDSMessageOverhead = kRDSPrefixSize + kRDSFrameBlockSize + kRDSPacketHeaderSize;  // 64
constexpr uint32_t kRDSMagic = MakeFourCC("irds");
constexpr uint32_t kRDSVersion = 2;
constexpr uint32_t kRDSVirtualDisplayId = 1001;

// Packet types and subtypes -------------------------------------------------------------------------
constexpr uint32_t IvraRDSAudioStreamType = MakeFourCC("auds");
constexpr uint32_t IvraRDSAudioStartStreamSubtype = MakeFourCC("astr");
constexpr uint32_t IvraRDSAudioStartStreamSuccessSubtype = MakeFourCC("asts");
constexpr uint32_t IvraRDSAudioStartStreamFailureSubtype = MakeFourCC("astf");
constexpr uint32_t IvraRDSAudioStopStreamSubtype = MakeFourCC("astp");
constexpr uint32_t IvraRDSAudioStopStreamSuccessSubtype = MakeFourCC("asps");
constexpr uint32_t IvraRDSAudioStreamDataSubtype = MakeFourCC("asdt");

constexpr uint32_t IvraRDSCrossAccountType = MakeFourCC("cact");
constexpr uint32_t IvraRDSCrossAccountAccessCodeSubtype = MakeFourCC("caac");
constexpr uint32_t IvraRDSCrossAccountAccessCodeSubtypeV2 = MakeFourCC("caad");
constexpr uint32_t IvraRDSCrossAccountPromptSubtype = MakeFourCC("cacp");
constexpr uint32_t IvraRDSCrossAccountAccessResponseSubtype = MakeFourCC("caar");
constexpr uint32_t IvraRDSCrossAccountAwaitingAuthorization = MakeFourCC("caaa");

constexpr uint32_t IvraRDSConnectionControlType = MakeFourCC("cctl");
constexpr uint32_t IvraRDSConnectionControlClosingSubtype = MakeFourCC("ccls");

constexpr uint32_t IvraRDSClipboardType = MakeFourCC("clip");
constexpr uint32_t IvraRDSClipboardRequestClipboardDataTypesSubtype = MakeFourCC("clpa");
constexpr uint32_t IvraRDSClipboardResponseClipboardDataTypesSubtype = MakeFourCC("clpb");
constexpr uint32_t IvraRDSClipboardClipboardDisableDisableDataTypesSubtype = MakeFourCC("clpc");
constexpr uint32_t IvraRDSClipboardResponseClipboardDataSubtype = MakeFourCC("clpd");
constexpr uint32_t IvraRDPClipboardReinitalizeSubtype = MakeFourCC("clpr");

constexpr uint32_t IvraRDSClientTokenType = MakeFourCC("cltk");
constexpr uint32_t IvraRDSClientTokenVerificationSubtype = MakeFourCC("ctst");
constexpr uint32_t IvraRDSClientTokenVerificationSuccessSubtype = MakeFourCC("ctok");

constexpr uint32_t IvraRDSDisplayExtendType = MakeFourCC("ddet");
constexpr uint32_t IvraRDSDisplayExtendAddSubtype = MakeFourCC("ddea");
constexpr uint32_t IvraRDSDisplayExtendModifySubtype = MakeFourCC("ddem");
constexpr uint32_t IvraRDSDisplayExtendDestroySubtype = MakeFourCC("dded");
constexpr uint32_t IvraRDSDisplayExtendResolutionListSubtype = MakeFourCC("dder");
constexpr uint32_t IvraRDSDisplayExtendSuccessSubtype = MakeFourCC("ddes");

constexpr uint32_t IvraRDSDisplayMirrorType = MakeFourCC("ddmt");
constexpr uint32_t IvraRDSDisplayMirrorAddRequest = MakeFourCC("ddma");
constexpr uint32_t IvraRDSDisplayMirrorSuccessSubtype = MakeFourCC("ddms");
constexpr uint32_t IvraRDSDisplayMirrorFailureSubtype = MakeFourCC("ddmf");
constexpr uint32_t IvraRDSDisplayMirrorDestroySubtype = MakeFourCC("ddmd");
constexpr uint32_t IvraRDSDisplayMirrorMirrorMatchingResizeSubtype = MakeFourCC("ddmm");

constexpr uint32_t IvraRDSFeatureListType = MakeFourCC("dflt");
constexpr uint32_t IvraRDSFeatureListSubtype = MakeFourCC("dfst");

constexpr uint32_t IvraRDSFrameStatsType = MakeFourCC("dfst");
constexpr uint32_t IvraRDSFrameStatsSubtype = MakeFourCC("dfss");

constexpr uint32_t IvraRDSProtectedContentType = MakeFourCC("dpct");
constexpr uint32_t IvraRDSProtectedContentShownSubtype = MakeFourCC("dpcs");

constexpr uint32_t IvraRDSRemoteEventType = MakeFourCC("dret");
constexpr uint32_t IvraRDSRemoteEventWrappedSubtype = MakeFourCC("dewt");
constexpr uint32_t IvraRDSRemoteEventKeySubtype = MakeFourCC("dekt");
constexpr uint32_t IvraRDSRemoteEventTouchSubtype = MakeFourCC("dett");

constexpr uint32_t IvraRDSSecureDesktopType = MakeFourCC("dsdt");
constexpr uint32_t IvraRDSSecureDesktopShownSubtype = MakeFourCC("dsds");

constexpr uint32_t IvraRDSDisplayStreamType = MakeFourCC("dsps");
constexpr uint32_t IvraRDSDisplayStartStreamSubtype = MakeFourCC("dstr");
constexpr uint32_t IvraRDSDisplayStartStreamSuccessSubtype = MakeFourCC("dsts");
constexpr uint32_t IvraRDSDisplayStartStreamFailureSubtype = MakeFourCC("dstf");
constexpr uint32_t IvraRDSDisplayStopStreamSubtype = MakeFourCC("dstp");
constexpr uint32_t IvraRDSDisplayStopStreamSuccessSubtype = MakeFourCC("dsps");
constexpr uint32_t IvraRDSDisplayStartStreamExtendSubtype = MakeFourCC("dste");
constexpr uint32_t IvraRDSDisplayStartStreamMirrorSubtype = MakeFourCC("dstm");
constexpr uint32_t IvraRDSCursorLocationSubtype = MakeFourCC("dscl");
constexpr uint32_t IvraRDSCursorImageSubtype = MakeFourCC("dsci");
constexpr uint32_t IvraRDSVideoFrameSubtype = MakeFourCC("dsfr");

constexpr uint32_t IvraRDSSettingsType = MakeFourCC("dstt");
constexpr uint32_t IvraRDSSettingsRequestSubtype = MakeFourCC("dsrq");
constexpr uint32_t IvraRDSSettingsRequestProtoSubtype = MakeFourCC("dsrp");
constexpr uint32_t IvraRDSSettingsChangeRequestSubtype = MakeFourCC("dscr");
constexpr uint32_t IvraRDSSettingsChangeProtoSubtype = MakeFourCC("dscp");
constexpr uint32_t IvraRDSChangeMirrorDisplaySuccessSubtype = MakeFourCC("dscm");

constexpr uint32_t IvraRDSKMSType = MakeFourCC("kmsa");
constexpr uint32_t IvraRDSKMSStartRequestSubtype = MakeFourCC("kmss");
constexpr uint32_t IvraRDSKMSStartResponseSubtype = MakeFourCC("kmsr");
constexpr uint32_t IvraRDSKMSStopRequestSubtype = MakeFourCC("kmsh");

constexpr uint32_t IvraRDSDisplayListType = MakeFourCC("lstd");
constexpr uint32_t IvraRDSDisplayListRequestSubtype = MakeFourCC("lstd");
constexpr uint32_t IvraRDSDisplayListResponseSubtype = MakeFourCC("lstr");

constexpr uint32_t IvraRDSTimingType = MakeFourCC("tmet");
constexpr uint32_t IvraRDSTimingRequestSubtype = MakeFourCC("tmes");
constexpr uint32_t IvraRDSTimingResponseSubtype = MakeFourCC("tmer");
constexpr uint32_t IvraRDSTimingFrameSubtype = MakeFourCC("frmr");

constexpr uint32_t IvraRDSUDPNegotiationType = MakeFourCC("udpn");
constexpr uint32_t IvraRDSUDPInformationSubtype = MakeFourCC("udpi");
constexpr uint32_t IvraRDSUDPNegotiationSubtype = MakeFourCC("udpn");

constexpr uint32_t IvraRDSFileTransferType = MakeFourCC("ftrt");

// Records (host order) ---------------------------------------------------------------------------------

// The frame block: bytes 16 to 31 of a frame.
struct IvraRDSFrameBlock {
    uint32_t payloadLength = 0;  // bytes of this frame after the frame block (and the extension block)
    uint32_t messageLength = 0;  // header plus body of the whole message
    uint32_t messageNumber = 0;
    uint32_t extensionFlag = 0;  // 1: one more 16-byte block follows the frame block
};

// The 32-byte packet header at the start of every message.
struct IvraRDSPacketHeader {
    uint32_t magic = 0;
    uint32_t version = 0;
    uint32_t type = 0;
    uint32_t subtype = 0;
    uint32_t parameter = 0;
    uint32_t senderClock = 0;
    uint64_t bodyLength = 0;
};

// "%c%c%c%c:%c%c%c%c" of a type and subtype, for log lines.
std::string FourCCPairText(uint32_t type, uint32_t subtype);
// Text from the peer as a log line may show it: printable ASCII as it is, every other byte (and the
// backslash) as \xHH, so that the peer cannot end a line or forge one.
std::string EscapeLogText(const std::string& text);

// Fills the header: magic, version 2, the FourCCs and parameter, the low 32 bits of the monotonic clock
// and the body length 8 (each body builder writes the real length).
void BuildPacketHeader(IvraRDSPacketHeader& header, uint32_t parameter, uint32_t type, uint32_t subtype);

// Wire forms of the two blocks.
void WriteFrameBlock(uint8_t* out16, const IvraRDSFrameBlock& frame);
void WritePacketHeader(uint8_t* out32, const IvraRDSPacketHeader& header);

// Builders -----------------------------------------------------------------------------------------------
// Each takes the prefix, frame block and header prepared by the connection, sets the frame block's two
// length fields to 32 plus the body length and the header's body length, and returns prefix, frame block,
// header and body in one buffer (64 plus the body length bytes). An empty buffer means nothing can be
// sent (the allocation failed or a value does not fit its field).
using RDSPrefix = std::array<uint8_t, kRDSPrefixSize>;
using RDSBuffer = std::vector<uint8_t>;

// Sample format byte of the audio bodies: 0 for 8-bit, 2 for 32-bit, 1 for any other width.
uint8_t AudioSampleFormatFromBits(int bitsPerSample);

RDSBuffer BuildAudioStartRequestPacket(const RDSPrefix& prefix, IvraRDSFrameBlock& frame, IvraRDSPacketHeader& header,
                                       uint8_t sampleFormat, uint32_t channels, uint32_t sampleRate);
RDSBuffer BuildAudioStartReplyPacket(const RDSPrefix& prefix, IvraRDSFrameBlock& frame, IvraRDSPacketHeader& header,
                                     uint8_t sampleFormat, uint32_t channels, uint32_t sampleRate);
RDSBuffer BuildStreamIdPacket(const RDSPrefix& prefix, IvraRDSFrameBlock& frame, IvraRDSPacketHeader& header,
                              uint32_t streamId);
RDSBuffer BuildAudioStreamDataPacket(const RDSPrefix& prefix, IvraRDSFrameBlock& frame, IvraRDSPacketHeader& header,
                                     const uint8_t* bytes, size_t length);
RDSBuffer BuildAccessCodePacket(const RDSPrefix& prefix, IvraRDSFrameBlock& frame, IvraRDSPacketHeader& header,
                                const std::string& accessCode, const std::string& email, bool maskEmail);
RDSBuffer BuildAccessCodeV2Packet(const RDSPrefix& prefix, IvraRDSFrameBlock& frame, IvraRDSPacketHeader& header,
                                  const std::string& accessCode, const std::string& email, bool maskEmail,
                                  bool fileTransferOnly);
RDSBuffer BuildAccessResponsePacket(const RDSPrefix& prefix, IvraRDSFrameBlock& frame, IvraRDSPacketHeader& header,
                                    bool granted, bool viewOnly);
RDSBuffer BuildPromptPacket(const RDSPrefix& prefix, IvraRDSFrameBlock& frame, IvraRDSPacketHeader& header);

constexpr size_t kRDSTokenFieldSize = 44;
// The token must fit its 44-byte field; a longer token is refused (empty buffer).
RDSBuffer BuildTokenRequestPacket(const RDSPrefix& prefix, IvraRDSFrameBlock& frame, IvraRDSPacketHeader& header,
                                  const std::string& token, uint32_t applicationVersion);
RDSBuffer BuildTokenSuccessPacket(const RDSPrefix& prefix, IvraRDSFrameBlock& frame, IvraRDSPacketHeader& header,
                                  uint32_t applicationVersion);
RDSBuffer BuildTokenSuccessShortPacket(const RDSPrefix& prefix, IvraRDSFrameBlock& frame, IvraRDSPacketHeader& header);

// The extend and stream-start requests ask the platform for this machine's screen: an extend request of
// no size asks for the largest mode (else the screen's size), a modify request of no size for the screen's
// size, and the stream start carries the screen's size.
RDSBuffer BuildExtendAddPacket(const RDSPrefix& prefix, IvraRDSFrameBlock& frame, IvraRDSPacketHeader& header,
                               Ivra_RDSPlatformPort& platform, int width, int height);
RDSBuffer BuildExtendModifyPacket(const RDSPrefix& prefix, IvraRDSFrameBlock& frame, IvraRDSPacketHeader& header,
                                  Ivra_RDSPlatformPort& platform, uint32_t displayId, int width, int height);
RDSBuffer BuildExtendSuccessPacket(const RDSPrefix& prefix, IvraRDSFrameBlock& frame, IvraRDSPacketHeader& header,
                                   uint32_t answeredFourCC, uint32_t width, uint32_t height);
RDSBuffer BuildMirrorRequestPacket(const RDSPrefix& prefix, IvraRDSFrameBlock& frame, IvraRDSPacketHeader& header,
                                   uint32_t first, uint32_t second, uint32_t third);
RDSBuffer BuildMirrorSuccessPacket(const RDSPrefix& prefix, IvraRDSFrameBlock& frame, IvraRDSPacketHeader& header,
                                   uint32_t answeredFourCC, uint32_t sourceDisplayId, uint32_t destinationDisplayId);
RDSBuffer BuildStreamStartPacket(const RDSPrefix& prefix, IvraRDSFrameBlock& frame, IvraRDSPacketHeader& header,
                                 Ivra_RDSPlatformPort& platform, uint32_t displayId);
RDSBuffer BuildStreamStartSuccessPacket(const RDSPrefix& prefix, IvraRDSFrameBlock& frame, IvraRDSPacketHeader& header,
                                        uint32_t displayId);
RDSBuffer BuildCursorLocationPacket(const RDSPrefix& prefix, IvraRDSFrameBlock& frame, IvraRDSPacketHeader& header,
                                    uint32_t streamId, float x, float y, bool hidden);
RDSBuffer BuildCursorImagePacket(const RDSPrefix& prefix, IvraRDSFrameBlock& frame, IvraRDSPacketHeader& header,
                                 uint32_t streamId, uint32_t hotSpotX, uint32_t hotSpotY, uint32_t videoWidth,
                                 uint32_t videoHeight, const uint8_t* png, size_t pngLength);

// One monitor of the display list: its JPEG thumbnail and its size.
struct IvraRDSDisplayListItem {
    const uint8_t* image = nullptr;
    uint32_t imageLength = 0;
    uint32_t width = 0;
    uint32_t height = 0;
};
RDSBuffer BuildDisplayListPacket(const RDSPrefix& prefix, IvraRDSFrameBlock& frame, IvraRDSPacketHeader& header,
                                 const IvraRDSDisplayListItem* items, size_t count);
RDSBuffer BuildTimingPacket(const RDSPrefix& prefix, IvraRDSFrameBlock& frame, IvraRDSPacketHeader& header,
                            uint64_t clockMs, uint64_t averageLatencyMs);

// Wrapped input events (dret/dewt), one record each.
RDSBuffer BuildTouchEventPacket(const RDSPrefix& prefix, IvraRDSFrameBlock& frame, IvraRDSPacketHeader& header,
                                uint32_t touchType, uint32_t buttonType, double x, double y, uint32_t tapCount,
                                uint8_t flags);
// textBytes: the text as the viewer passes it (UTF-16LE); written only when specialKeyId is 0.
RDSBuffer BuildKeyEventPacket(const RDSPrefix& prefix, IvraRDSFrameBlock& frame, IvraRDSPacketHeader& header,
                              uint8_t specialKeyId, const std::string& textBytes, uint8_t flags);
RDSBuffer BuildStylusEventPacket(const RDSPrefix& prefix, IvraRDSFrameBlock& frame, IvraRDSPacketHeader& header,
                                 uint32_t penPhase, uint32_t buttons, double x, double y, double pressure,
                                 double azimuth, double tilt);

RDSBuffer BuildBytesPacket(const RDSPrefix& prefix, IvraRDSFrameBlock& frame, IvraRDSPacketHeader& header,
                           const std::vector<uint8_t>& body);
RDSBuffer BuildEmptyPacket(const RDSPrefix& prefix, IvraRDSFrameBlock& frame, IvraRDSPacketHeader& header);

// Wrapped event layout.
constexpr uint32_t kWrappedEventTouch = 0;
constexpr uint32_t kWrappedEventKey = 1;
constexpr uint32_t kWrappedEventStylus = 2;
constexpr size_t kWrappedRecordHeaderSize = 16;
constexpr size_t kTouchPayloadSize = 46;
constexpr size_t kKeyPayloadSize = 46;
constexpr size_t kStylusPayloadSize = 85;

// Special keys: protocol id to Windows virtual-key code; -1 for any id outside 1 to 58.
int MapSpecialKeyToVirtualKey(int specialKeyId);

// Parsers ------------------------------------------------------------------------------------------------
// Each takes the received body and its length, copies the fixed head into a host-order record and returns
// true. A missing pointer, or a body shorter than the fixed head, returns false without touching the
// record (a short body is logged): no parser reads past the bytes it was given.
struct IvraRDSAudioStartRequest {
    uint32_t version = 0;
    uint8_t reserved = 0;
    uint8_t sampleFormat = 0;
    uint32_t channels = 0;
    uint32_t sampleRate = 0;
};
struct IvraRDSAudioStartReply {
    uint32_t version = 0;
    uint32_t reserved = 0;
    uint8_t reservedByte = 0;
    uint8_t sampleFormat = 0;
    uint32_t channels = 0;
    uint32_t sampleRate = 0;
};
struct IvraRDSAudioDataHead {
    uint32_t version = 0;
    uint32_t reserved = 0;
    uint64_t length = 0;
};
struct IvraRDSAccessCode {
    uint32_t version = 0;
    uint32_t maskEmail = 0;
    uint32_t accessCodeLength = 0;
    uint32_t emailLength = 0;
};
struct IvraRDSAccessCodeV2 {
    uint32_t version = 0;
    uint32_t maskEmail = 0;
    uint8_t fileTransferOnly = 0;
    uint32_t accessCodeLength = 0;
    uint32_t emailLength = 0;
};
struct IvraRDSCursorLocation {
    uint32_t version = 0;
    uint32_t streamId = 0;
    float x = 0;
    float y = 0;
    uint8_t hidden = 0;
};
struct IvraRDSTokenRequest {
    uint32_t format = 0;
    uint32_t tokenLength = 0;  // at most 44 (checked)
    std::array<uint8_t, kRDSTokenFieldSize> token{};
    uint32_t versionFormat = 0;
    std::array<uint8_t, 4> version{};  // zero when the format word is below 3 or the body has none
};
struct IvraRDSTokenSuccess {
    uint32_t format = 0;
    uint32_t versionFormat = 0;
    std::array<uint8_t, 4> version{};  // zero in the short form
};
template <size_t N>
using IvraRDSWords = std::array<uint32_t, N>;

bool ParsePacketHeader(const uint8_t* bytes, size_t length, IvraRDSPacketHeader& header);
bool ParseFrameBlock(const uint8_t* bytes, size_t length, IvraRDSFrameBlock& frame);
bool CopyPrefixBlock(const uint8_t* bytes, size_t length, RDSPrefix& prefix);

bool ParseAudioStartRequest(const uint8_t* body, size_t length, IvraRDSAudioStartRequest& out);
bool ParseAudioStartReply(const uint8_t* body, size_t length, IvraRDSAudioStartReply& out);
bool ParseAudioDataHead(const uint8_t* body, size_t length, IvraRDSAudioDataHead& out);
bool ParseAccessCode(const uint8_t* body, size_t length, IvraRDSAccessCode& out);
bool ParseAccessCodeV2(const uint8_t* body, size_t length, IvraRDSAccessCodeV2& out);
bool ParseTwoWords(const uint8_t* body, size_t length, IvraRDSWords<2>& out);
bool ParseThreeWords(const uint8_t* body, size_t length, IvraRDSWords<3>& out);
bool ParseFourWords(const uint8_t* body, size_t length, IvraRDSWords<4>& out);
bool ParseFiveWords(const uint8_t* body, size_t length, IvraRDSWords<5>& out);
bool ParseSixWords(const uint8_t* body, size_t length, IvraRDSWords<6>& out);
bool ParseSevenWords(const uint8_t* body, size_t length, IvraRDSWords<7>& out);
bool ParseCursorLocation(const uint8_t* body, size_t length, IvraRDSCursorLocation& out);
// Needs the 52 bytes up to the version word; a token length above 44 is refused. The version word and
// bytes are taken only when present, and the bytes only when the format word is 3 or more.
bool ParseTokenRequest(const uint8_t* body, size_t length, IvraRDSTokenRequest& out);
// Needs 8 bytes (the short form); the version bytes are taken when present.
bool ParseTokenSuccess(const uint8_t* body, size_t length, IvraRDSTokenSuccess& out);

// The four application-version bytes of N (3091 for 3.0.9.1): thousands digit first.
std::array<uint8_t, 4> ApplicationVersionBytes(uint32_t applicationVersion);

// Compares two secrets in time that depends only on their lengths.
bool ConstantTimeEquals(const void* a, size_t aLength, const void* b, size_t bLength);

}  // namespace Ivra::Protocol::RDS
