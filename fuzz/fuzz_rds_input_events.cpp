// The wrapped input events a viewer sends (touch, key with optional text, stylus): for any values the
// builders lay out one record of the declared kind and size, the doubles keep their exact bits, and the
// key text block holds the text between its byte-order mark and its terminator. The special-key table
// answers -1 outside its range.
#include "fuzz/rds_fuzz_support.h"

using namespace rds_fuzz;

namespace {

// The common head: format 2, one record, the record header of the kind and its size.
const uint8_t* Record(const uint8_t* body, uint32_t kind, size_t payload) {
    RDS_FUZZ_CHECK(GetBE32(body) == 2 && GetBE32(body + 4) == 1 && GetBE32(body + 8) == 1);
    RDS_FUZZ_CHECK(GetBE32(body + 12) == kind);
    RDS_FUZZ_CHECK(GetBE32(body + 16) == kWrappedRecordHeaderSize + payload);
    RDS_FUZZ_CHECK(GetBE32(body + 20) == kWrappedRecordHeaderSize);
    return body + 8 + kWrappedRecordHeaderSize;
}

uint64_t Bits(double v) {
    uint64_t u;
    memcpy(&u, &v, 8);
    return u;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in(data, size);
    const int specialKey = int(in.U32());
    const int vk = MapSpecialKeyToVirtualKey(specialKey);
    RDS_FUZZ_CHECK((specialKey >= 1 && specialKey <= 58) ? (vk > 0 && vk < 256) : vk == -1);

    const uint32_t touchType = in.U32(), button = in.U32(), taps = in.U32();
    const double x = in.F64(), y = in.F64();
    const uint8_t flags = in.U8();
    {
        Prepared p(IvraRDSRemoteEventType, IvraRDSRemoteEventWrappedSubtype);
        const RDSBuffer m = BuildTouchEventPacket(p.prefix, p.frame, p.header, touchType, button, x, y, taps, flags);
        const uint8_t* r = Record(p.Check(m, 8 + kWrappedRecordHeaderSize + kTouchPayloadSize), kWrappedEventTouch,
                                  kTouchPayloadSize);
        RDS_FUZZ_CHECK(GetBE32(r + 4) == touchType && GetBE32(r + 8) == button);
        RDS_FUZZ_CHECK(GetLE64(r + 12) == Bits(x) && GetLE64(r + 20) == Bits(y));
        RDS_FUZZ_CHECK(GetBE32(r + 36) == taps && r[40] == flags);
    }
    {
        const uint8_t key = in.U8();
        const std::string text = in.Text(in.U16());
        Prepared p(IvraRDSRemoteEventType, IvraRDSRemoteEventWrappedSubtype);
        const RDSBuffer m = BuildKeyEventPacket(p.prefix, p.frame, p.header, key, text, flags);
        const bool withText = key == 0 && !text.empty();
        const size_t block = withText ? text.size() + 3 : 0;
        const uint8_t* r = Record(p.Check(m, 8 + kWrappedRecordHeaderSize + kKeyPayloadSize + block),
                                  kWrappedEventKey, kKeyPayloadSize);
        RDS_FUZZ_CHECK(r[40] == flags && r[41] == key && GetBE32(r + 42) == block);
        if (withText) {
            RDS_FUZZ_CHECK(r[46] == 0xFF && r[47] == 0xFE && r[46 + block - 1] == 0);
            RDS_FUZZ_CHECK(memcmp(r + 48, text.data(), text.size()) == 0);
        }
    }
    {
        const uint32_t phase = in.U32(), buttons = in.U32();
        const double pressure = in.F64(), azimuth = in.F64(), tilt = in.F64();
        Prepared p(IvraRDSRemoteEventType, IvraRDSRemoteEventWrappedSubtype);
        const RDSBuffer m =
            BuildStylusEventPacket(p.prefix, p.frame, p.header, phase, buttons, x, y, pressure, azimuth, tilt);
        const uint8_t* r = Record(p.Check(m, 8 + kWrappedRecordHeaderSize + kStylusPayloadSize),
                                  kWrappedEventStylus, kStylusPayloadSize);
        RDS_FUZZ_CHECK(GetBE32(r + 16) == phase && GetBE32(r + 20) == buttons);
        RDS_FUZZ_CHECK(GetLE64(r + 24) == Bits(x) && GetLE64(r + 32) == Bits(y) && GetLE64(r + 40) == Bits(pressure));
        RDS_FUZZ_CHECK(GetLE64(r + 53) == Bits(azimuth) && GetLE64(r + 61) == Bits(tilt));
    }
    return 0;
}
