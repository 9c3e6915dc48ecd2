// Received video frames: the length-prefixed parser (both codecs), then the H.264 decoder on the result.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "Subsystems/IvraVideo/Decoder/Ivra_DecoderFrameParser.h"
#include "Subsystems/IvraVideo/Decoder/Ivra_FFMPEGDecoder.h"

using namespace Ivra::Video::Decoder;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
    // A heap copy of the exact size, so that an over-read is seen.
    const std::vector<uint8_t> copy(input, input + size);
    const uint8_t* data = copy.data();
    for (bool hevc : {false, true}) {
        std::vector<uint8_t> out;
        size_t n = 0;
        std::string error;
        const FrameParseResult r = ParseReceivedFrame(data, size, hevc, out, n, error);
        if (r == FrameParseResult::Converted) {
            if (n > size || out.size() < n + kDecoderInputPadding) __builtin_trap();
            for (size_t i = n; i < out.size(); ++i) {
                if (out[i] != 0) __builtin_trap();
            }
        }
        if (r == FrameParseResult::Invalid && error.empty()) __builtin_trap();
    }
    static Ivra_FFMPEGDecoder* decoder = [] {
        av_log_set_level(AV_LOG_QUIET);  // errors are still counted by the decoder, not printed
        auto* d = new Ivra_FFMPEGDecoder();
        d->Configure(320, 192, 0);
        return d;
    }();
    std::vector<uint8_t> image(64 * 64 * 4);
    decoder->DecodeFrame(data, size, [&](void* picture, uint64_t) {
        decoder->ConvertToImage(picture, 0, image.data(), 64, 64);
    }, 250);
    return 0;
}
