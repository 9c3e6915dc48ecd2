// Frame block, packet header and FourCC layout.
#include "Subsystems/protocol/Ivra_RDSProtocol.h"
#include "Subsystems/protocol/tests/test_support.h"

#include <gtest/gtest.h>

using namespace Ivra::Protocol::RDS;
using rds_test::Hex;
using rds_test::ToHex;

TEST(RDSHeader, FourCCLettersTravelInReadingOrder) {
    uint8_t out[32];
    IvraRDSPacketHeader h;
    BuildPacketHeader(h, 0x11223344, IvraRDSDisplayStreamType, IvraRDSDisplayStartStreamSubtype);
    h.senderClock = 0xA1B2C3D4;  // pinned: the builder takes the clock
    WritePacketHeader(out, h);
    EXPECT_EQ(ToHex(out, 32), ToHex(Hex("69726473 00000002 64737073 64737472 11223344 A1B2C3D4 0000000000000008")));
    EXPECT_EQ(FourCCPairText(h.type, h.subtype), "dsps:dstr");
}

// Codes and texts from the peer go into log lines: a newline, a zero byte or a backslash cannot end or
// forge a line.
TEST(RDSHeader, PeerCodesAndTextsAreEscapedForTheLog) {
    EXPECT_EQ(FourCCPairText(0x0A417A00, 0x5C7F2020), "\\x0aAz\\x00:\\x5c\\x7f  ");
    EXPECT_EQ(EscapeLogText("a@b.c\n[Host] forged\xff"), "a@b.c\\x0a[Host] forged\\xff");
    EXPECT_EQ(EscapeLogText("plain text 1-2"), "plain text 1-2");
}

TEST(RDSHeader, BuildTakesTheMonotonicClockAndBodyLength8) {
    IvraRDSPacketHeader h;
    BuildPacketHeader(h, 0, IvraRDSTimingType, IvraRDSTimingRequestSubtype);
    EXPECT_EQ(h.magic, kRDSMagic);
    EXPECT_EQ(h.version, 2u);
    EXPECT_EQ(h.parameter, 0u);
    EXPECT_EQ(h.bodyLength, 8u);
}

TEST(RDSHeader, ParseRoundTripsAllSevenFields) {
    const auto wire = Hex("58585858 00000009 6c737464 6c737472 00000007 00000102 0102030405060708");
    IvraRDSPacketHeader h;
    ASSERT_TRUE(ParsePacketHeader(wire.data(), wire.size(), h));
    // Neither the magic nor the version is checked.
    EXPECT_EQ(h.magic, 0x58585858u);
    EXPECT_EQ(h.version, 9u);
    EXPECT_EQ(h.type, IvraRDSDisplayListType);
    EXPECT_EQ(h.subtype, IvraRDSDisplayListResponseSubtype);
    EXPECT_EQ(h.parameter, 7u);
    EXPECT_EQ(h.senderClock, 0x102u);
    EXPECT_EQ(h.bodyLength, 0x0102030405060708ull);
    uint8_t back[32];
    WritePacketHeader(back, h);
    EXPECT_EQ(ToHex(back, 32), ToHex(wire));
    EXPECT_FALSE(ParsePacketHeader(wire.data(), 31, h));
    EXPECT_FALSE(ParsePacketHeader(nullptr, 32, h));
}

TEST(RDSHeader, EmptyMessageIs64BytesWithEqualLengthFields) {
    RDSPrefix prefix{};
    IvraRDSFrameBlock frame;
    frame.messageNumber = 0x01020304;
    IvraRDSPacketHeader h;
    BuildPacketHeader(h, 0, IvraRDSConnectionControlType, IvraRDSConnectionControlClosingSubtype);
    h.senderClock = 0;
    const auto buf = BuildEmptyPacket(prefix, frame, h);
    ASSERT_EQ(buf.size(), 64u);
    EXPECT_EQ(ToHex(buf), ToHex(Hex("00000000000000000000000000000000"
                                    "00000020 00000020 01020304 00000000"
                                    "69726473 00000002 6363746c 63636c73 00000000 00000000 0000000000000000")));
    IvraRDSFrameBlock parsed;
    ASSERT_TRUE(ParseFrameBlock(buf.data() + 16, 16, parsed));
    EXPECT_EQ(parsed.payloadLength, 32u);
    EXPECT_EQ(parsed.messageLength, 32u);
    EXPECT_EQ(parsed.messageNumber, 0x01020304u);
    EXPECT_EQ(parsed.extensionFlag, 0u);
}
