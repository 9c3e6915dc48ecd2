// The cursor bodies of the display stream: the location (two little-endian floats and the hidden flag) and
// the image head (seven words before the PNG). The location parser keeps the floats' exact bits, NaNs
// included, and what the builders make for any values reads back as made.
#include "fuzz/rds_fuzz_support.h"

using namespace rds_fuzz;

namespace {
uint32_t Bits(float v) {
    uint32_t u;
    memcpy(&u, &v, 4);
    return u;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<uint8_t> exact = Exact(data, size);
    static const uint8_t kNothing = 0;
    const uint8_t* b = exact.empty() ? &kNothing : exact.data();

    IvraRDSCursorLocation location;
    if (ParseCursorLocation(b, size, location)) {
        RDS_FUZZ_CHECK(size >= 17);
        RDS_FUZZ_CHECK(Bits(location.x) == GetLE32(b + 8) && Bits(location.y) == GetLE32(b + 12));
        RDS_FUZZ_CHECK(location.hidden == b[16]);
    } else {
        RDS_FUZZ_CHECK(size < 17);
    }
    IvraRDSWords<7> image;
    if (ParseSevenWords(b, size, image)) {
        // The PNG length is the peer's word: a consumer takes only what the body holds.
        RDS_FUZZ_CHECK(size >= 28);
        const uint64_t held = std::min<uint64_t>(image[6], size - 28);
        RDS_FUZZ_CHECK(28 + held <= size);
    }

    Input in(data, size);
    const uint32_t streamId = in.U32();
    const float x = in.F32(), y = in.F32();
    const bool hidden = in.U8() & 1;
    {
        Prepared p(IvraRDSDisplayStreamType, IvraRDSCursorLocationSubtype);
        const RDSBuffer m = BuildCursorLocationPacket(p.prefix, p.frame, p.header, streamId, x, y, hidden);
        IvraRDSCursorLocation back;
        RDS_FUZZ_CHECK(ParseCursorLocation(p.Check(m, 17), 17, back));
        RDS_FUZZ_CHECK(back.version == 1 && back.streamId == streamId && Bits(back.x) == Bits(x) &&
                       Bits(back.y) == Bits(y) && back.hidden == (hidden ? 1 : 0));
    }
    {
        const uint32_t hx = in.U32(), hy = in.U32(), vw = in.U32(), vh = in.U32();
        const std::vector<uint8_t> png = in.Rest();
        Prepared p(IvraRDSDisplayStreamType, IvraRDSCursorImageSubtype);
        const RDSBuffer m = BuildCursorImagePacket(p.prefix, p.frame, p.header, streamId, hx, hy, vw, vh,
                                                   png.empty() ? nullptr : png.data(), png.size());
        const uint8_t* body = p.Check(m, 28 + png.size());
        IvraRDSWords<7> back;
        RDS_FUZZ_CHECK(ParseSevenWords(body, 28 + png.size(), back));
        RDS_FUZZ_CHECK(back[0] == 1 && back[1] == streamId && back[2] == hx && back[3] == hy && back[4] == vw &&
                       back[5] == vh && back[6] == png.size());
        RDS_FUZZ_CHECK(png.empty() || memcmp(body + 28, png.data(), png.size()) == 0);
    }
    return 0;
}
