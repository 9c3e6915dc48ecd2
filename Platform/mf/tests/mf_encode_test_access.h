// Tests choose what encoder enumeration finds.
#pragma once

#include "Platform/mf/mf_encode.h"

#include <vector>

namespace Platform::mf {

struct EncodeTestAccess {
    // Transforms enumerated ahead of the real ones; an empty list: none.
    static void SetExtraEncoderTransforms(std::vector<EncoderTransformScript> scripts) {
        EncoderCatalogue::SetExtra(std::move(scripts));
    }
    // Hides the real transforms (software and VA-API) from enumeration.
    static void SetRealEncoderTransformsHidden(bool hidden) { EncoderCatalogue::SetRealHidden(hidden); }
    // Whether the platform module is loaded and offers MFTEnum2.
    static void SetPlatformModule(bool loaded, bool offersMFTEnum2) {
        EncoderCatalogue::SetPlatformModule(loaded, offersMFTEnum2);
    }
};

}  // namespace Platform::mf
