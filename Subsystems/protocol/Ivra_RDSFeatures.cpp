#include "Subsystems/protocol/Ivra_RDSFeatures.h"

#include "Subsystems/protocol/Ivra_RDSBytes.h"
#include "Subsystems/utility/Ivra_Text.h"

#include <atomic>

namespace Ivra::Protocol::RDS {

namespace {

const wchar_t* FeatureNameText(uint32_t id) {
    switch (id) {
    case 0: return L"IvraFeatureH264AnnexBSupport";
    case 1: return L"IvraFeatureH264AnnexBRequired";
    case 2: return L"IvraFeatureHEVCSupport";
    case 3: return L"IvraFeatureHEVCAnnexBSupport";
    case 4: return L"IvraFeatureSupportsBitRateQualities";
    case 5: return L"IvraFeatureSupports60FPS";
    case 6: return L"IvraFeatureSeparateNALS";
    case 7: return L"IvraFeatureSupportsHiDPI";
    case 8: return L"IvraFeatureSupportsExtend";
    case 9: return L"IvraFeatureSupportsSeparateCursor";
    case 10: return L"IvraFeatureRequiresFakePortrait";
    case 11: return L"IvraFeatureRequiresMouseEvents";
    case 12: return L"IvraFeatureRequiresSimulatedTapCounts";
    case 13: return L"IvraFeatureSupportsUDP";
    case 14: return L"IvraFeatureSupportsFrameReplies";
    case 15: return L"IvraFeatureSupportsEncoderSwitching";
    case 16: return L"IvraFeatureSupportsUnmodifiedAnnexBFlags";
    case 17: return L"IvraFeatureClientType";
    case 18: return L"IvraFeatureOSVersion";
    case 19: return L"IvraFeatureJPEGEnabledType";
    case 20: return L"IvraFeatureRequiresInstantaneousCapsLock";
    case 21: return L"IvraFeatureSupportsIntelH264Encoder";
    case 22: return L"IvraFeaturesSupportsClientSettingsScreen";
    case 23: return L"IvraFeatureSupportsCursorPackets";
    case 24: return L"IvraFeatureSupportsVirtualDisplayMirroring";
    case 25: return L"IvraFeatureSupportsRawMultiTouch";
    case 26: return L"IvraFeatureSupportsFrameSmoothing";
    case 27: return L"IvraFeatureSupportsMirroredScreenSwitching";
    case 33: return L"IvraFeatureSupportsIndepedentSpecialKeys";
    case 35: return L"IvraFeatureSupportsClipboardSync";
    case 36: return L"IvraFeatureSupportsUnicodeKeys";
    case 37: return L"IvraFeatureSupportsFitScreen";
    default: return L"UNRECOGNIZED FEATURE";
    }
}
}  // namespace

void ParseFeatureList(std::vector<IvraRDSFeatureEntry>& out, const uint8_t* body, size_t length) {
    out.clear();
    if (!body || length < 12) return;
    const uint32_t count = GetBE32(body + 8);
    if (count > kMaxFeatureEntries) return;
    uint64_t offset = GetBE32(body + 4);
    for (uint32_t k = 0; k < count; ++k) {
        if (offset > length || length - offset < 16) return;  // the rest lies outside the body
        const uint8_t* p = body + offset;
        IvraRDSFeatureEntry e;
        e.version = GetBE32(p);
        e.length = GetBE32(p + 4);
        e.id = GetBE32(p + 8);
        e.value = GetBE32(p + 12);
        out.push_back(e);
        offset += e.length;
    }
}

std::wstring GetFeatureName(const IvraRDSFeatureEntry& entry) {
    return std::wstring(FeatureNameText(entry.id)) + L" (" + std::to_wstring(int32_t(entry.id)) + L") Value: " +
           std::to_wstring(entry.value);
}


}  // namespace Ivra::Protocol::RDS
