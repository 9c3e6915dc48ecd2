// Direct-mode header and record packers, and the bounded payload copies.
#include "Subsystems/protocol/Ivra_RDSDirectPack.h"
#include "Subsystems/protocol/tests/test_support.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace Ivra::Protocol::RDS;
using rds_test::Hex;
using rds_test::ToHex;

TEST(DirectPack, HeaderBlockPutsTheVersionFirst) {
    uint8_t out[16];
    PackHeaderBlock16(out, 120, 0, 0, 1);
    EXPECT_EQ(ToHex(out, 16), "0000000100000078" "0000000000000000");
    PackHeaderBlock16(out, 200, 0x01020304, 0xA0B0C0D0, 1);
    EXPECT_EQ(ToHex(out, 16), "00000001000000c8" "01020304a0b0c0d0");
}

TEST(DirectPack, VideoFrameHeadersCarryCodecSizeLengthAndMirroring) {
    struct Case {
        uint32_t frame;
        uint64_t length;
        bool hevc;
        uint32_t width, height;
        bool mirrored;
        const char* hex;
    };
    const Case cases[] = {
        {0, 7, false, 64, 48, false,
         "00000001000000c8" "0000000000000027" "0000000000000040" "0000003000000000"
         "0000000000000007" "0000000000000000"},
        {0x01020304, 0x10000, true, 3840, 2160, true,
         "00000001000000c8" "0102030400010020" "0100000000000f00" "0000087000000000"
         "0000000000010000" "0000000000000008"},
    };
    for (const Case& c : cases) {
        uint8_t out[kDirectVideoFrameHeaderBytes];
        std::memset(out, 0xEE, sizeof(out));
        PackDirectVideoFrameHeader(out, c.frame, c.length, c.hevc, c.width, c.height, c.mirrored);
        EXPECT_EQ(ToHex(out, sizeof(out)), c.hex) << c.frame;
    }
}

TEST(DirectPack, JpegFrameHeadersCarryScaleLengthAndFlags) {
    for (bool mirrored : {false, true}) {
        uint8_t out[kDirectJpegFrameHeaderBytes];
        std::memset(out, 0xEE, sizeof(out));
        PackDirectJpegFrameHeader(out, 2, 100000, mirrored);
        // 56 + 100,000 after the header; 4096.0 twice, little-endian; 24 zero bytes; length; flags 1 or 9.
        EXPECT_EQ(ToHex(out, sizeof(out)),
                  std::string("0000000100000074" "00000002000186d8" "000000000000b040" "000000000000b040"
                              "000000000000000000000000000000000000000000000000" "a086010000000000") +
                      (mirrored ? "0900000000000000" : "0100000000000000"));
    }
}

TEST(DirectPack, Block16SwapsAllFourWordsBothWays) {
    const auto wire = Hex("00000001 000000C8 00000007 00000048");
    IvraDirectHeader h;
    ASSERT_TRUE(PackBlock16(wire.data(), &h));
    EXPECT_EQ(h.version, 1u);
    EXPECT_EQ(h.type, 200u);
    EXPECT_EQ(h.parameter, 7u);
    EXPECT_EQ(h.length, 72u);
    uint8_t back[16];
    ASSERT_TRUE(PackBlock16(&h, back));
    EXPECT_EQ(ToHex(back, 16), ToHex(wire));
    EXPECT_FALSE(PackBlock16(nullptr, &h));
    EXPECT_FALSE(PackBlock16(wire.data(), nullptr));
}

TEST(DirectPack, Block12AndRecord36) {
    uint8_t out[12];
    PackBlock12(out, 2, 0x10203040);
    EXPECT_EQ(ToHex(out, 12), "000000010000000210203040");

    // u64 at 0 and bytes 20 to 31 unchanged; u32 at 8, 12, 16 and 32 swapped; 36 to 39 unchanged.
    const auto src = Hex("0102030405060708 0000000A 0000000B 0000000C 1112131415161718191A1B1C 0000000D EEEEEEEE");
    uint8_t dst[40];
    ASSERT_TRUE(PackRecord36(src.data(), dst));
    EXPECT_EQ(ToHex(dst, 40), ToHex(Hex("0102030405060708 0A000000 0B000000 0C000000 1112131415161718191A1B1C"
                                        " 0D000000 EEEEEEEE")));
    EXPECT_FALSE(PackRecord36(nullptr, dst));
    EXPECT_FALSE(PackRecord36(src.data(), nullptr));
}

TEST(DirectPack, BoundedCopies) {
    std::vector<uint8_t> payload(80);
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = uint8_t(i + 1);
    using Copy = bool (*)(const void*, size_t, const IvraDirectHeader&, void*);
    struct Case {
        const char* name;
        Copy copy;
        uint32_t length;
        size_t available;
        bool ok;
        size_t copied;
    } cases[] = {
        {"72 of 72", CopyBounded72, 72, 80, true, 72},  {"73 above 72", CopyBounded72, 73, 80, false, 0},
        {"0 copies nothing", CopyBounded72, 0, 80, true, 0}, {"-1 refused (72)", CopyBounded72, 0xFFFFFFFFu, 80, false, 0},
        {"48 of 48", CopyBounded48, 48, 80, true, 48},  {"49 above 48", CopyBounded48, 49, 80, false, 0},
        {"-1 refused (48)", CopyBounded48, 0xFFFFFFFFu, 80, false, 0}, {"16 of 16", CopyBounded16, 16, 80, true, 16},
        {"17 above 16", CopyBounded16, 17, 80, false, 0}, {"-1 refused (16)", CopyBounded16, 0xFFFFFFFFu, 80, false, 0},
        {"payload shorter than the header says", CopyBounded72, 40, 39, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        IvraDirectHeader h;
        h.length = c.length;
        uint8_t target[72];
        memset(target, 0, sizeof(target));
        EXPECT_EQ(c.copy(payload.data(), c.available, h, target), c.ok);
        for (size_t i = 0; i < sizeof(target); ++i)
            ASSERT_EQ(target[i], i < c.copied ? payload[i] : 0) << "byte " << i;
    }
    IvraDirectHeader h;
    h.length = 8;
    uint8_t target[16];
    EXPECT_FALSE(CopyBounded16(nullptr, 80, h, target));
    EXPECT_FALSE(CopyBounded16(payload.data(), 80, h, nullptr));
}
