// The fixed blocks in front of every message: the prefix, the frame block and the packet header. Each parse
// must take exactly the block's bytes, and writing the parsed record must give the same bytes back.
#include "fuzz/rds_fuzz_support.h"

using namespace rds_fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<uint8_t> exact = Exact(data, size);
    const uint8_t* b = exact.data();
    static const uint8_t kNothing = 0;
    if (!b) b = &kNothing;

    IvraRDSPacketHeader h;
    RDS_FUZZ_CHECK(ParsePacketHeader(b, size, h) == (size >= kRDSPacketHeaderSize));
    if (size >= kRDSPacketHeaderSize) {
        uint8_t again[kRDSPacketHeaderSize];
        WritePacketHeader(again, h);
        RDS_FUZZ_CHECK(memcmp(again, b, sizeof(again)) == 0);
        // Two codes of four bytes, each byte as itself or escaped as \xHH, and the separator.
        RDS_FUZZ_CHECK(FourCCPairText(h.type, h.subtype).size() <= 33);
    }
    IvraRDSFrameBlock f;
    RDS_FUZZ_CHECK(ParseFrameBlock(b, size, f) == (size >= kRDSFrameBlockSize));
    if (size >= kRDSFrameBlockSize) {
        uint8_t again[kRDSFrameBlockSize];
        WriteFrameBlock(again, f);
        RDS_FUZZ_CHECK(memcmp(again, b, sizeof(again)) == 0);
    }
    RDSPrefix p{};
    RDS_FUZZ_CHECK(CopyPrefixBlock(b, size, p) == (size >= kRDSPrefixSize));
    if (size >= kRDSPrefixSize) RDS_FUZZ_CHECK(memcmp(p.data(), b, kRDSPrefixSize) == 0);

    // A header made for any type, subtype and parameter reads back as made.
    Input in(data, size);
    IvraRDSPacketHeader made;
    const uint32_t parameter = in.U32(), type = in.U32(), subtype = in.U32();
    BuildPacketHeader(made, parameter, type, subtype);
    uint8_t wire[kRDSPacketHeaderSize];
    WritePacketHeader(wire, made);
    IvraRDSPacketHeader back;
    RDS_FUZZ_CHECK(ParsePacketHeader(wire, sizeof(wire), back));
    RDS_FUZZ_CHECK(back.magic == kRDSMagic && back.version == kRDSVersion && back.type == type &&
                   back.subtype == subtype && back.parameter == parameter && back.bodyLength == 8);
    return 0;
}
