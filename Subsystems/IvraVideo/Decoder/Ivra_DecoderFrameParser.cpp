#include "Subsystems/IvraVideo/Decoder/Ivra_DecoderFrameParser.h"

#include <cstring>

namespace Ivra::Video::Decoder {

namespace {

constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};

uint64_t ReadU64LE(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

uint32_t ReadU32BE(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

}  // namespace

FrameParseResult ParseReceivedFrame(const uint8_t* data, size_t length, bool hevc, std::vector<uint8_t>& out,
                                    size_t& payloadLength, std::string& error) {
    payloadLength = 0;
    if (length <= 3 || std::memcmp(data, kStartCode, 4) == 0) return FrameParseResult::PassThrough;

    // Every unit gets a 4-byte start code in place of a length of 8 or 4 bytes: the result is never longer
    // than the frame.
    out.assign(length + kDecoderInputPadding, 0);
    size_t pos = 0, w = 0;
    auto append = [&](const uint8_t* bytes, size_t n) {
        std::memcpy(out.data() + w, kStartCode, 4);
        std::memcpy(out.data() + w + 4, bytes, n);
        w += 4 + n;
    };
    if (length - pos < 8) {
        error = "ProcessFrame:  Invalid paramLength in frame!";
        return FrameParseResult::Invalid;
    }
    const uint64_t count = ReadU64LE(data + pos);
    pos += 8;
    for (uint64_t i = 0; i < count; ++i) {
        if (length - pos < 8) {
            error = "ProcessFrame:  Invalid paramLength in frame!";
            return FrameParseResult::Invalid;
        }
        const uint64_t n = ReadU64LE(data + pos);
        pos += 8;
        if (n > length - pos) {  // never pos + n: that can wrap
            error = "ProcessFrame:  Invalid paramLength in frame!";
            return FrameParseResult::Invalid;
        }
        append(data + pos, static_cast<size_t>(n));
        pos += static_cast<size_t>(n);
    }
    const size_t block = hevc ? 56 : 24;
    if (length - pos < block) {
        error = "ProcessFrame:  Invalid frame header block";
        return FrameParseResult::Invalid;
    }
    pos += block;
    while (pos < length) {
        if (length - pos < 4) {
            error = "ProcessFrame:  Invalid NAL unit length in frame!";
            return FrameParseResult::Invalid;
        }
        const uint32_t n = ReadU32BE(data + pos);
        pos += 4;
        if (n > length - pos) {
            error = "ProcessFrame:  Invalid NAL unit length in frame!";
            return FrameParseResult::Invalid;
        }
        append(data + pos, n);
        pos += n;
    }
    payloadLength = w;
    std::memset(out.data() + w, 0, out.size() - w);
    return FrameParseResult::Converted;
}

}  // namespace Ivra::Video::Decoder
