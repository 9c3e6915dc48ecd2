// Tests pin the random source (salts, keys and IVs become predictable).
#pragma once

#include "Platform/random/random.h"

namespace Platform::random {

struct RandomTestAccess {
    // Replaces the source; an empty function restores OpenSSL's generator.
    static void SetSource(Source source) { Generator::Replace(std::move(source)); }
};

}  // namespace Platform::random
