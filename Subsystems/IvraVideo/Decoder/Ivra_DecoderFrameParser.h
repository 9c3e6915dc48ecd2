// Received video frames into Annex B for the decoder.
//
// A frame is either Annex B already (it begins 00 00 00 01, or it is 3 bytes or shorter) or it is in the
// length-prefixed form: a count (u64 LE) of parameter sets, each with its length (u64 LE) and bytes; a block
// of 24 bytes (H.264) or 56 bytes (HEVC) that is skipped; then NAL units, each behind a u32 BE length.
// Every count, length and offset is checked against the bytes that are really there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Ivra::Video::Decoder {

// Zeroed bytes the decoder may read past the end of its input.
constexpr size_t kDecoderInputPadding = 64;

enum class FrameParseResult { PassThrough, Converted, Invalid };

// For a length-prefixed frame writes its Annex B form into out (resized to the payload plus
// kDecoderInputPadding zero bytes; the payload length in payloadLength). A frame already in Annex B gives
// PassThrough and leaves out alone. Invalid tells why in error.
FrameParseResult ParseReceivedFrame(const uint8_t* data, size_t length, bool hevc, std::vector<uint8_t>& out,
                                    size_t& payloadLength, std::string& error);

}  // namespace Ivra::Video::Decoder
