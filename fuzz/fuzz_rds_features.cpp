// The feature list a peer announces: three words, then entries of four words that the list's offset and
// each entry's length step through. The parser yields at most 1000 entries, each read wholly from within
// the body, and a name for every entry.
#include "fuzz/rds_fuzz_support.h"

#include "Subsystems/protocol/Ivra_RDSFeatures.h"

using namespace rds_fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<uint8_t> exact = Exact(data, size);
    static const uint8_t kNothing = 0;
    const uint8_t* b = exact.empty() ? &kNothing : exact.data();
    std::vector<IvraRDSFeatureEntry> entries{IvraRDSFeatureEntry{}};
    ParseFeatureList(entries, b, size);
    if (size < 12) {
        RDS_FUZZ_CHECK(entries.empty());
        return 0;
    }
    const uint32_t count = GetBE32(b + 8);
    RDS_FUZZ_CHECK(entries.size() <= count && entries.size() <= kMaxFeatureEntries);
    // Walk the same steps: every entry is the four words at its offset.
    uint64_t offset = GetBE32(b + 4);
    for (const IvraRDSFeatureEntry& e : entries) {
        RDS_FUZZ_CHECK(offset + 16 <= size);
        RDS_FUZZ_CHECK(e.version == GetBE32(b + offset) && e.length == GetBE32(b + offset + 4) &&
                       e.id == GetBE32(b + offset + 8) && e.value == GetBE32(b + offset + 12));
        RDS_FUZZ_CHECK(!GetFeatureName(e).empty());
        offset += e.length;
    }
    return 0;
}
