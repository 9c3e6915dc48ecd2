// Tests add decoder transforms to enumeration.
#pragma once

#include "Platform/mf/mf.h"

#include <functional>
#include <vector>

namespace Platform::mf {

struct DecodeTestAccess {
    // Transforms that enumeration returns ahead of the software decoder (an empty function: none).
    static void SetExtraTransforms(std::function<std::vector<Activate>()> extra) {
        DecoderCatalogue::SetExtra(std::move(extra));
    }
};

}  // namespace Platform::mf
