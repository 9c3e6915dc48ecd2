// The feature list of the stream protocol and the direct-mode link: what each side announces it can do.
//
// Body (every field a big-endian u32): list version 1, offset of the first entry from the start of the
// body (12), entry count; then each entry: entry version 1, entry length (the step to the next entry,
// 16), feature id, value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Ivra::Protocol::RDS {

enum IvraFeature : uint32_t {
    IvraFeatureH264AnnexBSupport = 0,
    IvraFeatureH264AnnexBRequired = 1,
    IvraFeatureHEVCSupport = 2,
    IvraFeatureHEVCAnnexBSupport = 3,
    IvraFeatureSupportsBitRateQualities = 4,
    IvraFeatureSupports60FPS = 5,
    IvraFeatureSeparateNALS = 6,
    IvraFeatureSupportsHiDPI = 7,
    IvraFeatureSupportsExtend = 8,
    IvraFeatureSupportsSeparateCursor = 9,
    IvraFeatureRequiresFakePortrait = 10,
    IvraFeatureRequiresMouseEvents = 11,
    IvraFeatureRequiresSimulatedTapCounts = 12,
    IvraFeatureSupportsUDP = 13,
    IvraFeatureSupportsFrameReplies = 14,
    IvraFeatureSupportsEncoderSwitching = 15,
    IvraFeatureSupportsUnmodifiedAnnexBFlags = 16,
    IvraFeatureClientType = 17,
    IvraFeatureOSVersion = 18,
    IvraFeatureJPEGEnabledType = 19,
    IvraFeatureRequiresInstantaneousCapsLock = 20,
    IvraFeatureSupportsIntelH264Encoder = 21,
    IvraFeaturesSupportsClientSettingsScreen = 22,
    IvraFeatureSupportsCursorPackets = 23,
    IvraFeatureSupportsVirtualDisplayMirroring = 24,
    IvraFeatureSupportsRawMultiTouch = 25,
    IvraFeatureSupportsFrameSmoothing = 26,
    IvraFeatureSupportsMirroredScreenSwitching = 27,
    IvraFeatureSupportsConnectWithCode = 28,
    IvraFeatureSupportsFileTransfer = 29,
    IvraFeatureSupportsFileTransferCWC = 30,
    IvraFeatureSupportsKeyUpEvents = 31,
    IvraFeatureSupportsCtrlAltDel = 32,
    IvraFeatureSupportsIndepedentSpecialKeys = 33,
    IvraFeatureSupportsKMS = 34,
    IvraFeatureSupportsClipboardSync = 35,
    IvraFeatureSupportsUnicodeKeys = 36,
    IvraFeatureSupportsFitScreen = 37,
};

// One entry, its four words in host order.
struct IvraRDSFeatureEntry {
    uint32_t version = 0;
    uint32_t length = 0;
    uint32_t id = 0;
    uint32_t value = 0;
};

constexpr uint32_t kMaxFeatureEntries = 1000;

// The entries of a received list. A count above 1000 gives none; entries are read only while they lie
// wholly within the body's length, so a list whose offsets point past the body is cut short there.
void ParseFeatureList(std::vector<IvraRDSFeatureEntry>& out, const uint8_t* body, size_t length);

// "<name> (<id>) Value: <value>"; "UNRECOGNIZED FEATURE" for an id without a name.
std::wstring GetFeatureName(const IvraRDSFeatureEntry& entry);

// The session manager's switch that keeps virtual-display mirroring out of the host's feature list.

}  // namespace Ivra::Protocol::RDS
