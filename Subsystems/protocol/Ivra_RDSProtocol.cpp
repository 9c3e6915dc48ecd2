#include "Subsystems/protocol/Ivra_RDSProtocol.h"

#include "Subsystems/protocol/Ivra_RDSBytes.h"
#include "Subsystems/utility/Ivra_Log.h"
#include "Subsystems/utility/Ivra_Time.h"

#include <openssl/crypto.h>

#include <cstring>
#include <limits>
#include <new>

namespace Ivra::Protocol::RDS {

namespace {

const Ivra::Logger::UnitLog s_log{L"Ivra_RDSProtocol"};

// Largest body a builder writes: the frame block's u32 message length must hold 32 plus the body.
constexpr size_t kMaxBuiltBody = std::numeric_limits<uint32_t>::max() - kRDSPacketHeaderSize;

// Writes prefix, frame block, header and then the body fields into one buffer of the exact size.
class MessageWriter {
public:
    MessageWriter(const RDSPrefix& prefix, IvraRDSFrameBlock& frame, IvraRDSPacketHeader& header, size_t bodyLength) {
        if (bodyLength > kMaxBuiltBody) return;
        frame.payloadLength = uint32_t(kRDSPacketHeaderSize + bodyLength);
        frame.messageLength = uint32_t(kRDSPacketHeaderSize + bodyLength);
        header.bodyLength = bodyLength;
        try {
            m_buffer.resize(kRDSMessageOverhead + bodyLength);
        } catch (const std::bad_alloc&) {
            m_buffer.clear();
            return;
        }
        memcpy(m_buffer.data(), prefix.data(), kRDSPrefixSize);
        WriteFrameBlock(m_buffer.data() + kRDSPrefixSize, frame);
        WritePacketHeader(m_buffer.data() + kRDSPrefixSize + kRDSFrameBlockSize, header);
        m_pos = kRDSMessageOverhead;
        m_ok = true;
    }
    bool Ok() const { return m_ok; }
    void U8(uint8_t v) { m_buffer[m_pos++] = v; }
    void U32(uint32_t v) {
        PutBE32(&m_buffer[m_pos], v);
        m_pos += 4;
    }
    void U64(uint64_t v) {
        PutBE64(&m_buffer[m_pos], v);
        m_pos += 8;
    }
    void F32(float v) {
        PutLEFloat(&m_buffer[m_pos], v);
        m_pos += 4;
    }
    void F64(double v) {
        PutLEDouble(&m_buffer[m_pos], v);
        m_pos += 8;
    }
    void Bytes(const void* p, size_t n) {
        if (n) memcpy(&m_buffer[m_pos], p, n);
        m_pos += n;
    }
    void Zeros(size_t n) {
        memset(&m_buffer[m_pos], 0, n);
        m_pos += n;
    }
    void Resolution(uint32_t width, uint32_t height, uint32_t flags) {
        U32(1);
        U32(20);
        U32(width);
        U32(height);
        U32(flags);
    }
    RDSBuffer Finish() {
        if (!m_ok || m_pos != m_buffer.size()) return {};
        return std::move(m_buffer);
    }

private:
    RDSBuffer m_buffer;
    size_t m_pos = 0;
    bool m_ok = false;
};

uint32_t RoundUp16(uint32_t v) { return v % 16 != 0 ? v - v % 16 + 16 : v; }
// Truncation of a non-negative double to u32, kept in range.
uint32_t Truncate(double v) { return v <= 0.0 ? 0 : v >= 4294967040.0 ? 4294967040u : uint32_t(v); }
uint32_t MakeEven(uint32_t v) { return (v & 1) ? v + 1 : v; }

bool ShortBody(const char* parser, size_t length, size_t needed) {
    s_log.Normal("%s: body of %zu bytes is shorter than %zu", parser, length, needed);
    return false;
}

template <size_t N>
bool ParseWords(const char* name, const uint8_t* body, size_t length, IvraRDSWords<N>& out) {
    if (!body) return false;
    if (length < N * 4) return ShortBody(name, length, N * 4);
    for (size_t i = 0; i < N; ++i) out[i] = GetBE32(body + 4 * i);
    return true;
}

// Common start of the wrapped input body: format 2, one record, the record header.
void WrappedRecordHead(MessageWriter& w, uint32_t kind, uint32_t payloadSize) {
    w.U32(2);
    w.U32(1);
    w.U32(1);
    w.U32(kind);
    w.U32(uint32_t(kWrappedRecordHeaderSize + payloadSize));
    w.U32(uint32_t(kWrappedRecordHeaderSize));
}

}  // namespace

std::string EscapeLogText(const std::string& text) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            out += char(c);
        } else {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

std::string FourCCPairText(uint32_t type, uint32_t subtype) {
    // The codes come from the peer: any byte that is not printable is shown escaped.
    const std::string raw{char(type >> 24), char(type >> 16), char(type >> 8), char(type), ':',
                          char(subtype >> 24), char(subtype >> 16), char(subtype >> 8), char(subtype)};
    return EscapeLogText(raw);
}

void BuildPacketHeader(IvraRDSPacketHeader& header, uint32_t parameter, uint32_t type, uint32_t subtype) {
    header.magic = kRDSMagic;
    header.version = kRDSVersion;
    header.type = type;
    header.subtype = subtype;
    header.parameter = parameter;
    header.senderClock = uint32_t(uint64_t(GetMonotonicTimeMs()));
    header.bodyLength = 8;
}

void WriteFrameBlock(uint8_t* out, const IvraRDSFrameBlock& frame) {
    PutBE32(out, frame.payloadLength);
    PutBE32(out + 4, frame.messageLength);
    PutBE32(out + 8, frame.messageNumber);
    PutBE32(out + 12, frame.extensionFlag);
}

void WritePacketHeader(uint8_t* out, const IvraRDSPacketHeader& header) {
    PutBE32(out, header.magic);
    PutBE32(out + 4, header.version);
    PutBE32(out + 8, header.type);
    PutBE32(out + 12, header.subtype);
    PutBE32(out + 16, header.parameter);
    PutBE32(out + 20, header.senderClock);
    PutBE64(out + 24, header.bodyLength);
}

uint8_t AudioSampleFormatFromBits(int bitsPerSample) {
    if (bitsPerSample == 32) return 2;
    if (bitsPerSample == 8) return 0;
    return 1;
}

std::array<uint8_t, 4> ApplicationVersionBytes(uint32_t n) {
    return {uint8_t((n / 1000) % 10), uint8_t((n / 100) % 10), uint8_t((n / 10) % 10), uint8_t(n % 10)};
}

bool ConstantTimeEquals(const void* a, size_t aLength, const void* b, size_t bLength) {
    if (aLength != bLength) return false;
    if (aLength == 0) return true;
    if (!a || !b) return false;
    return CRYPTO_memcmp(a, b, aLength) == 0;
}

// Builders -------------------------------------------------------------------------------------------

RDSBuffer BuildAudioStartRequestPacket(const RDSPrefix& prefix, IvraRDSFrameBlock& frame, IvraRDSPacketHeader& header,
                                       uint8_t sampleFormat, uint32_t channels, uint32_t sampleRate) {
    MessageWriter w(prefix, frame, header, 14);
    if (!w.Ok()) return {};
    w.U32(1);
    w.U8(0);
    w.U8(sampleFormat);
    w.U32(channels);
    w.U32(sampleRate);
    return w.Finish();
}

RDSBuffer BuildAudioStartReplyPacket(const RDSPrefix& prefix, IvraRDSFrameBlock& frame, IvraRDSPacketHeader& header,
                                     uint8_t sampleFormat, uint32_t channels, uint32_t sampleRate) {
    MessageWriter w(prefix, frame, header, 18);
    if (!w.Ok()) return {};
    w.U32(1);
    w.U32(0);
    w.U8(0);
    w.U8(sampleFormat);
    w.U32(channels);
    w.U32(sampleRate);
    return w.Finish();
}

RDSBuffer BuildStreamIdPacket(const RDSPrefix& prefix, IvraRDSFrameBlock& frame, IvraRDSPacketHeader& header,
                              uint32_t streamId) {
    MessageWriter w(prefix, frame, header, 8);
    if (!w.Ok()) return {};
    w.U32(1);
    w.U32(streamId);
    return w.Finish();
}

RDSBuffer BuildAudioStreamDataPacket(const RDSPrefix& prefix, IvraRDSFrameBlock& frame, IvraRDSPacketHeader& header,
                                     const uint8_t* bytes, size_t length) {
    if (!bytes && length) return {};
    if (length > kMaxBuiltBody - 16) return {};
    MessageWriter w(prefix, frame, header, 16 + length);
    if (!w.Ok()) return {};
    w.U32(1);
    w.U32(0);
    w.U64(length);
    w.Bytes(bytes, length);
    return w.Finish();
}

RDSBuffer BuildAccessCodePacket(const RDSPrefix& prefix, IvraRDSFrameBlock& frame, IvraRDSPacketHeader& header,
                                const std::string& accessCode, const std::string& email, bool maskEmail) {
    MessageWriter w(prefix, frame, header, 16 + accessCode.size() + email.size());
    if (!w.Ok()) return {};
    w.U32(1);
    w.U32(maskEmail ? 1 : 0);
    w.U32(uint32_t(accessCode.size()));
    w.U32(uint32_t(email.size()));
    w.Bytes(accessCode.data(), accessCode.size());
    w.Bytes(email.data(), email.size());
    return w.Finish();
}

RDSBuffer BuildAccessCodeV2Packet(const RDSPrefix& prefix, IvraRDSFrameBlock& frame, IvraRDSPacketHeader& header,
                                  const std::string& accessCode, const std::string& email, bool maskEmail,
                                  bool fileTransferOnly) {
    MessageWriter w(prefix, frame, header, 17 + accessCode.size() + email.size());
    if (!w.Ok()) return {};
    w.U32(1);
    w.U32(maskEmail ? 1 : 0);
    w.U8(fileTransferOnly ? 1 : 0);
    w.U32(uint32_t(accessCode.size()));
    w.U32(uint32_t(email.size()));
    w.Bytes(accessCode.data(), accessCode.size());
    w.Bytes(email.data(), email.size());
    return w.Finish();
}

RDSBuffer BuildAccessResponsePacket(const RDSPrefix& prefix, IvraRDSFrameBlock& frame, IvraRDSPacketHeader& header,
                                    bool granted, bool viewOnly) {
    MessageWriter w(prefix, frame, header, 8);
    if (!w.Ok()) return {};
    w.U32(1);
    w.U32(!granted ? 0 : (viewOnly ? 1 : 2));
    return w.Finish();
}

RDSBuffer BuildPromptPacket(const RDSPrefix& prefix, IvraRDSFrameBlock& frame, IvraRDSPacketHeader& header) {
    MessageWriter w(prefix, frame, header, 4);
    if (!w.Ok()) return {};
    w.U32(1);
    return w.Finish();
}

RDSBuffer BuildTokenRequestPacket(const RDSPrefix& prefix, IvraRDSFrameBlock& frame, IvraRDSPacketHeader& header,
                                  const std::string& token, uint32_t applicationVersion) {
    // A token that does not fit its field is refused: cutting it would send a different token.
    if (token.size() > kRDSTokenFieldSize) {
        s_log.Normal("Token of %zu bytes does not fit the %zu-byte token field; not sent", token.size(),
                     kRDSTokenFieldSize);
        return {};
    }
    MessageWriter w(prefix, frame, header, 60);
    if (!w.Ok()) return {};
    w.U32(3);
    w.U32(uint32_t(token.size()));
    w.Bytes(token.data(), token.size());
    w.Zeros(kRDSTokenFieldSize - token.size());
    w.U32(2);
    const auto version = ApplicationVersionBytes(applicationVersion);
    w.Bytes(version.data(), version.size());
    return w.Finish();
}

RDSBuffer BuildTokenSuccessPacket(const RDSPrefix& prefix, IvraRDSFrameBlock& frame, IvraRDSPacketHeader& header,
                                  uint32_t applicationVersion) {
    MessageWriter w(prefix, frame, header, 12);
    if (!w.Ok()) return {};
    w.U32(2);
    w.U32(2);
    const auto version = ApplicationVersionBytes(applicationVersion);
    w.Bytes(version.data(), version.size());
    return w.Finish();
}

RDSBuffer BuildTokenSuccessShortPacket(const RDSPrefix& prefix, IvraRDSFrameBlock& frame, IvraRDSPacketHeader& header) {
    MessageWriter w(prefix, frame, header, 8);
    if (!w.Ok()) return {};
    w.U32(2);
    w.U32(0);
    return w.Finish();
}

RDSBuffer BuildExtendAddPacket(const RDSPrefix& prefix, IvraRDSFrameBlock& frame, IvraRDSPacketHeader& header,
                               Ivra_RDSPlatformPort& platform, int width, int height) {
    if (width <= 0 || height <= 0) {
        if (!platform.GetMaximumResolution(width, height)) ScreenSize(platform, width, height);
    }
    s_log.Normal("Extend Add Request [%d x %d]", width, height);
    MessageWriter w(prefix, frame, header, 24);
    if (!w.Ok()) return {};
    w.U32(1);
    w.Resolution(uint32_t(width), uint32_t(height), 0);
    return w.Finish();
}

RDSBuffer BuildExtendModifyPacket(const RDSPrefix& prefix, IvraRDSFrameBlock& frame, IvraRDSPacketHeader& header,
                                  Ivra_RDSPlatformPort& platform, uint32_t displayId, int width, int height) {
    int screenWidth = 0, screenHeight = 0;
    ScreenSize(platform, screenWidth, screenHeight);
    if (width <= 0 || height <= 0) {
        width = screenWidth;
        height = screenHeight;
    }
    const uint32_t flags = screenWidth < screenHeight ? 2 : 4;
    s_log.Normal("Extend Modify Request [%d x %d] Flags = %d", width, height, int(flags));
    MessageWriter w(prefix, frame, header, 28);
    if (!w.Ok()) return {};
    w.U32(1);
    w.U32(displayId);
    w.Resolution(uint32_t(width), uint32_t(height), flags);
    return w.Finish();
}

RDSBuffer BuildExtendSuccessPacket(const RDSPrefix& prefix, IvraRDSFrameBlock& frame, IvraRDSPacketHeader& header,
                                   uint32_t answeredFourCC, uint32_t width, uint32_t height) {
    // A zero width has no aspect ratio; the smaller records then have the height 0.
    const double r = width ? double(height) / double(width) : 0.0;
    uint32_t e = MakeEven(Truncate(r * 1024.0));
    uint32_t w2, w3, h2, h3;
    if (width > 1024) {
        w2 = MakeEven(width - (width - 1024) / 3);
        w3 = MakeEven(uint32_t(width - (2 * uint64_t(width) - 2048) / 3));
        h2 = MakeEven(Truncate(double(w2) * r));
        h3 = MakeEven(Truncate(double(w3) * r));
    } else {
        w2 = w3 = 1024;
        h2 = h3 = e;
    }
    e = RoundUp16(e);
    w2 = RoundUp16(w2);
    h2 = RoundUp16(h2);
    w3 = RoundUp16(w3);
    h3 = RoundUp16(h3);

    MessageWriter w(prefix, frame, header, 96);
    if (!w.Ok()) return {};
    w.U32(1);
    w.U32(answeredFourCC);
    w.U32(kRDSVirtualDisplayId);
    w.U32(4);
    w.Resolution(width, height, 0);
    w.Resolution(w2, h2, 0);
    w.Resolution(w3, h3, 0);
    w.Resolution(1024, e, 0);
    return w.Finish();
}

RDSBuffer BuildMirrorRequestPacket(const RDSPrefix& prefix, IvraRDSFrameBlock& frame, IvraRDSPacketHeader& header,
                                   uint32_t first, uint32_t second, uint32_t third) {
    MessageWriter w(prefix, frame, header, 12);
    if (!w.Ok()) return {};
    w.U32(first);
    w.U32(second);
    w.U32(third);
    return w.Finish();
}

RDSBuffer BuildMirrorSuccessPacket(const RDSPrefix& prefix, IvraRDSFrameBlock& frame, IvraRDSPacketHeader& header,
                                   uint32_t answeredFourCC, uint32_t sourceDisplayId, uint32_t destinationDisplayId) {
    MessageWriter w(prefix, frame, header, 16);
    if (!w.Ok()) return {};
    w.U32(1);
    w.U32(answeredFourCC);
    w.U32(sourceDisplayId);
    w.U32(destinationDisplayId);
    return w.Finish();
}

RDSBuffer BuildStreamStartPacket(const RDSPrefix& prefix, IvraRDSFrameBlock& frame, IvraRDSPacketHeader& header,
                                 Ivra_RDSPlatformPort& platform, uint32_t displayId) {
    int screenWidth = 0, screenHeight = 0;
    ScreenSize(platform, screenWidth, screenHeight);
    s_log.Normal("Start packet res %d_x_%d", screenWidth, screenHeight);
    MessageWriter w(prefix, frame, header, 24);
    if (!w.Ok()) return {};
    w.U32(2);
    w.U32(displayId);
    w.U32(2);
    w.U32(2);
    w.U32(uint32_t(screenWidth));
    w.U32(uint32_t(screenHeight));
    return w.Finish();
}

RDSBuffer BuildStreamStartSuccessPacket(const RDSPrefix& prefix, IvraRDSFrameBlock& frame, IvraRDSPacketHeader& header,
                                        uint32_t displayId) {
    MessageWriter w(prefix, frame, header, 12);
    if (!w.Ok()) return {};
    w.U32(1);
    w.U32(displayId);
    w.U32(0);
    return w.Finish();
}

RDSBuffer BuildCursorLocationPacket(const RDSPrefix& prefix, IvraRDSFrameBlock& frame, IvraRDSPacketHeader& header,
                                    uint32_t streamId, float x, float y, bool hidden) {
    MessageWriter w(prefix, frame, header, 17);
    if (!w.Ok()) return {};
    w.U32(1);
    w.U32(streamId);
    w.F32(x);
    w.F32(y);
    w.U8(hidden ? 1 : 0);
    return w.Finish();
}

RDSBuffer BuildCursorImagePacket(const RDSPrefix& prefix, IvraRDSFrameBlock& frame, IvraRDSPacketHeader& header,
                                 uint32_t streamId, uint32_t hotSpotX, uint32_t hotSpotY, uint32_t videoWidth,
                                 uint32_t videoHeight, const uint8_t* png, size_t pngLength) {
    if ((!png && pngLength) || pngLength > std::numeric_limits<uint32_t>::max() - 28 - kRDSPacketHeaderSize) return {};
    MessageWriter w(prefix, frame, header, 28 + pngLength);
    if (!w.Ok()) return {};
    w.U32(1);
    w.U32(streamId);
    w.U32(hotSpotX);
    w.U32(hotSpotY);
    w.U32(videoWidth);
    w.U32(videoHeight);
    w.U32(uint32_t(pngLength));
    w.Bytes(png, pngLength);
    return w.Finish();
}

RDSBuffer BuildDisplayListPacket(const RDSPrefix& prefix, IvraRDSFrameBlock& frame, IvraRDSPacketHeader& header,
                                 const IvraRDSDisplayListItem* items, size_t count) {
    if (!items && count) return {};
    size_t bodyLength = 8;
    for (size_t i = 0; i < count; ++i) {
        if (!items[i].image && items[i].imageLength) return {};
        bodyLength += 20 + size_t(items[i].imageLength);
    }
    MessageWriter w(prefix, frame, header, bodyLength);
    if (!w.Ok()) return {};
    w.U32(1);
    w.U32(uint32_t(count));
    for (size_t i = 0; i < count; ++i) {
        w.U32(1);
        w.U32(uint32_t(i));
        w.U32(items[i].width);
        w.U32(items[i].height);
        w.U32(items[i].imageLength);
        w.Bytes(items[i].image, items[i].imageLength);
    }
    return w.Finish();
}

RDSBuffer BuildTimingPacket(const RDSPrefix& prefix, IvraRDSFrameBlock& frame, IvraRDSPacketHeader& header,
                            uint64_t clockMs, uint64_t averageLatencyMs) {
    MessageWriter w(prefix, frame, header, 20);
    if (!w.Ok()) return {};
    w.U32(2);
    w.U64(clockMs);
    w.U64(averageLatencyMs);
    return w.Finish();
}

RDSBuffer BuildTouchEventPacket(const RDSPrefix& prefix, IvraRDSFrameBlock& frame, IvraRDSPacketHeader& header,
                                uint32_t touchType, uint32_t buttonType, double x, double y, uint32_t tapCount,
                                uint8_t flags) {
    MessageWriter w(prefix, frame, header, 8 + kWrappedRecordHeaderSize + kTouchPayloadSize);
    if (!w.Ok()) return {};
    WrappedRecordHead(w, kWrappedEventTouch, kTouchPayloadSize);
    w.U32(1);
    w.U32(touchType);
    w.U32(buttonType);
    w.F64(x);
    w.F64(y);
    w.F64(1.0);
    w.U32(tapCount);
    w.U8(flags);
    w.U8(0);
    w.U32(0);
    return w.Finish();
}

RDSBuffer BuildKeyEventPacket(const RDSPrefix& prefix, IvraRDSFrameBlock& frame, IvraRDSPacketHeader& header,
                              uint8_t specialKeyId, const std::string& textBytes, uint8_t flags) {
    const bool withText = specialKeyId == 0 && !textBytes.empty();
    const size_t textBlock = withText ? textBytes.size() + 3 : 0;
    if (textBlock > std::numeric_limits<uint32_t>::max() - 128) return {};
    MessageWriter w(prefix, frame, header, 8 + kWrappedRecordHeaderSize + kKeyPayloadSize + textBlock);
    if (!w.Ok()) return {};
    WrappedRecordHead(w, kWrappedEventKey, kKeyPayloadSize);
    w.U32(1);
    w.U32(0);
    w.U32(0);
    w.Zeros(16);
    w.F64(1.0);
    w.U32(1);
    w.U8(flags);
    w.U8(specialKeyId);
    w.U32(uint32_t(textBlock));
    if (withText) {
        w.U8(0xFF);
        w.U8(0xFE);
        w.Bytes(textBytes.data(), textBytes.size());
        w.U8(0);
    }
    return w.Finish();
}

RDSBuffer BuildStylusEventPacket(const RDSPrefix& prefix, IvraRDSFrameBlock& frame, IvraRDSPacketHeader& header,
                                 uint32_t penPhase, uint32_t buttons, double x, double y, double pressure,
                                 double azimuth, double tilt) {
    MessageWriter w(prefix, frame, header, 8 + kWrappedRecordHeaderSize + kStylusPayloadSize);
    if (!w.Ok()) return {};
    WrappedRecordHead(w, kWrappedEventStylus, kStylusPayloadSize);
    w.U32(1);
    w.Zeros(12);
    w.U32(penPhase);
    w.U32(buttons);
    w.F64(x);
    w.F64(y);
    w.F64(pressure);
    w.U32(0);
    w.U8(0);
    w.F64(azimuth);
    w.F64(tilt);
    w.Zeros(16);
    return w.Finish();
}

RDSBuffer BuildBytesPacket(const RDSPrefix& prefix, IvraRDSFrameBlock& frame, IvraRDSPacketHeader& header,
                           const std::vector<uint8_t>& body) {
    MessageWriter w(prefix, frame, header, body.size());
    if (!w.Ok()) return {};
    w.Bytes(body.data(), body.size());
    return w.Finish();
}

RDSBuffer BuildEmptyPacket(const RDSPrefix& prefix, IvraRDSFrameBlock& frame, IvraRDSPacketHeader& header) {
    MessageWriter w(prefix, frame, header, 0);
    return w.Finish();
}

int MapSpecialKeyToVirtualKey(int id) {
    static const int kMap[59] = {
        -1,
        0x08, 0x09, 0x1B, 0x25, 0x27, 0x26, 0x28, 0x0D, 0x2E, 0x24,  // 1-10
        0x23, 0x21, 0x22,                                            // 11-13 END PRIOR NEXT
        0x70, 0x71, 0x72, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7A, 0x7B,  // 14-25 F1-F12
        0xAD, 0xAF, 0xAE,                                            // 26-28 mute, volume up, volume down
        0xB0, 0xB1, 0xB2, 0xB3,                                      // 29-32 next, prev, stop, play/pause
        0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xAB, 0xAC,                    // 33-39 browser keys
        0x2A, 0x91, 0x13, 0x2D, 0x2C, 0x5D, 0x2F, 0x5F, 0xB4,        // 40-48
        0x6B, 0x6A,                                                  // 49-50 add, multiply
        0xA0, 0xA1, 0x5B, 0x5C, 0xA4, 0xA5, 0xA2, 0xA3,              // 51-58 shifts, wins, alts, controls
    };
    if (id < 1 || id > 58) return -1;
    return kMap[id];
}

// Parsers --------------------------------------------------------------------------------------------

bool ParsePacketHeader(const uint8_t* b, size_t length, IvraRDSPacketHeader& h) {
    if (!b) return false;
    if (length < kRDSPacketHeaderSize) return ShortBody("ParsePacketHeader", length, kRDSPacketHeaderSize);
    h.magic = GetBE32(b);
    h.version = GetBE32(b + 4);
    h.type = GetBE32(b + 8);
    h.subtype = GetBE32(b + 12);
    h.parameter = GetBE32(b + 16);
    h.senderClock = GetBE32(b + 20);
    h.bodyLength = GetBE64(b + 24);
    return true;
}

bool ParseFrameBlock(const uint8_t* b, size_t length, IvraRDSFrameBlock& f) {
    if (!b) return false;
    if (length < kRDSFrameBlockSize) return ShortBody("ParseFrameBlock", length, kRDSFrameBlockSize);
    f.payloadLength = GetBE32(b);
    f.messageLength = GetBE32(b + 4);
    f.messageNumber = GetBE32(b + 8);
    f.extensionFlag = GetBE32(b + 12);
    return true;
}

bool CopyPrefixBlock(const uint8_t* b, size_t length, RDSPrefix& prefix) {
    if (!b) return false;
    if (length < kRDSPrefixSize) return ShortBody("CopyPrefixBlock", length, kRDSPrefixSize);
    memcpy(prefix.data(), b, kRDSPrefixSize);
    return true;
}

bool ParseAudioStartRequest(const uint8_t* b, size_t length, IvraRDSAudioStartRequest& out) {
    if (!b) return false;
    if (length < 14) return ShortBody("ParseAudioStartRequest", length, 14);
    out.version = GetBE32(b);
    out.reserved = b[4];
    out.sampleFormat = b[5];
    out.channels = GetBE32(b + 6);
    out.sampleRate = GetBE32(b + 10);
    return true;
}

bool ParseAudioStartReply(const uint8_t* b, size_t length, IvraRDSAudioStartReply& out) {
    if (!b) return false;
    if (length < 18) return ShortBody("ParseAudioStartReply", length, 18);
    out.version = GetBE32(b);
    out.reserved = GetBE32(b + 4);
    out.reservedByte = b[8];
    out.sampleFormat = b[9];
    out.channels = GetBE32(b + 10);
    out.sampleRate = GetBE32(b + 14);
    return true;
}

bool ParseAudioDataHead(const uint8_t* b, size_t length, IvraRDSAudioDataHead& out) {
    if (!b) return false;
    if (length < 16) return ShortBody("ParseAudioDataHead", length, 16);
    out.version = GetBE32(b);
    out.reserved = GetBE32(b + 4);
    out.length = GetBE64(b + 8);
    return true;
}

bool ParseAccessCode(const uint8_t* b, size_t length, IvraRDSAccessCode& out) {
    if (!b) return false;
    if (length < 16) return ShortBody("ParseAccessCode", length, 16);
    out.version = GetBE32(b);
    out.maskEmail = GetBE32(b + 4);
    out.accessCodeLength = GetBE32(b + 8);
    out.emailLength = GetBE32(b + 12);
    return true;
}

bool ParseAccessCodeV2(const uint8_t* b, size_t length, IvraRDSAccessCodeV2& out) {
    if (!b) return false;
    if (length < 17) return ShortBody("ParseAccessCodeV2", length, 17);
    out.version = GetBE32(b);
    out.maskEmail = GetBE32(b + 4);
    out.fileTransferOnly = b[8];
    out.accessCodeLength = GetBE32(b + 9);
    out.emailLength = GetBE32(b + 13);
    return true;
}

bool ParseTwoWords(const uint8_t* b, size_t length, IvraRDSWords<2>& out) {
    return ParseWords("ParseTwoWords", b, length, out);
}
bool ParseThreeWords(const uint8_t* b, size_t length, IvraRDSWords<3>& out) {
    return ParseWords("ParseThreeWords", b, length, out);
}
bool ParseFourWords(const uint8_t* b, size_t length, IvraRDSWords<4>& out) {
    return ParseWords("ParseFourWords", b, length, out);
}
bool ParseFiveWords(const uint8_t* b, size_t length, IvraRDSWords<5>& out) {
    return ParseWords("ParseFiveWords", b, length, out);
}
bool ParseSixWords(const uint8_t* b, size_t length, IvraRDSWords<6>& out) {
    return ParseWords("ParseSixWords", b, length, out);
}
bool ParseSevenWords(const uint8_t* b, size_t length, IvraRDSWords<7>& out) {
    return ParseWords("ParseSevenWords", b, length, out);
}

bool ParseCursorLocation(const uint8_t* b, size_t length, IvraRDSCursorLocation& out) {
    if (!b) return false;
    if (length < 17) return ShortBody("ParseCursorLocation", length, 17);
    out.version = GetBE32(b);
    out.streamId = GetBE32(b + 4);
    out.x = GetLEFloat(b + 8);
    out.y = GetLEFloat(b + 12);
    out.hidden = b[16];
    return true;
}

bool ParseTokenRequest(const uint8_t* b, size_t length, IvraRDSTokenRequest& out) {
    if (!b) return false;
    constexpr size_t kHead = 8 + kRDSTokenFieldSize;  // up to the version word
    if (length < kHead) return ShortBody("ParseTokenRequest", length, kHead);
    const uint32_t tokenLength = GetBE32(b + 4);
    if (tokenLength > kRDSTokenFieldSize) {
        s_log.Normal("ParseTokenRequest: token length %u is longer than its %zu-byte field", tokenLength,
                     kRDSTokenFieldSize);
        return false;
    }
    IvraRDSTokenRequest r;
    r.format = GetBE32(b);
    r.tokenLength = tokenLength;
    memcpy(r.token.data(), b + 8, kRDSTokenFieldSize);
    if (length >= kHead + 4) r.versionFormat = GetBE32(b + kHead);
    if (length >= kHead + 8 && r.format >= 3) memcpy(r.version.data(), b + kHead + 4, 4);
    out = r;
    return true;
}

bool ParseTokenSuccess(const uint8_t* b, size_t length, IvraRDSTokenSuccess& out) {
    if (!b) return false;
    if (length < 8) return ShortBody("ParseTokenSuccess", length, 8);
    IvraRDSTokenSuccess r;
    r.format = GetBE32(b);
    r.versionFormat = GetBE32(b + 4);
    if (length >= 12) memcpy(r.version.data(), b + 8, 4);
    out = r;
    return true;
}

}  // namespace Ivra::Protocol::RDS
