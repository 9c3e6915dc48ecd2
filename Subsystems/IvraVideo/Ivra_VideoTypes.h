// The numbers that name encoders and codecs across the video code.
#pragma once

#include <cstdint>

// The encoder choices of the selection policy, in the numbering of the policy and the factory.
enum class EncoderType : int32_t {
    MFHardware = 0,
    MFSoftware = 1,
    LegacyX264 = 2,
    X264 = 3,
    JPEG = 4,
    NVencAVC = 5,
    AMFAVC = 6,
    NVencHEVC = 7,
    Undefined = 8,
};

// What an encoder reports itself to be. Kinds 2 and 6 are HEVC output (no encoder reports 2); kind 0
// output is normalised by the pipeline, kind 3 travels in JPEG packets, kind 1 is reported as x264 use.
enum class EncoderKind : int32_t {
    MediaFoundation = 0,
    X264 = 1,
    HEVC = 2,
    JPEG = 3,
    NVencH264 = 4,
    AMFH264 = 5,
    NVencHEVC = 6,
};
inline bool IsHEVCKind(EncoderKind k) { return k == EncoderKind::HEVC || k == EncoderKind::NVencHEVC; }

// The codec that travels with every encoded frame to a stream viewer.
enum class VideoCodec : uint32_t { H264 = 1, HEVC = 2 };
