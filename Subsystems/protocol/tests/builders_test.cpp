// Byte-exact bodies of every packet builder.
#include "Subsystems/protocol/Ivra_RDSProtocol.h"
#include "Subsystems/protocol/tests/rds_test_ports.h"
#include "Subsystems/protocol/tests/test_support.h"

#include <gtest/gtest.h>

#include <functional>

using namespace Ivra::Protocol::RDS;
using rds_test::Hex;
using rds_test::ToHex;

namespace {

// The platform the builders that ask see: a screen of 1080 x 1920 (portrait), a largest mode of 2560 x 1600.
rds_test::FakePlatform& Screen() {
    static rds_test::FakePlatform platform;
    platform.screenWidth = 1080;
    platform.screenHeight = 1920;
    platform.maximumWidth = 2560;
    platform.maximumHeight = 1600;
    return platform;
}

using Builder = std::function<RDSBuffer(const RDSPrefix&, IvraRDSFrameBlock&, IvraRDSPacketHeader&)>;

struct BuilderCase {
    const char* name;
    Builder build;
    const char* body;  // expected body bytes in hex
};

// A screen of 1080 x 1920 (portrait) and a largest mode of 2560 x 1600 for the builders that ask.
class BuilderTest : public ::testing::Test {
protected:
    // Runs the builder over a numbered frame and checks everything but the body, which it returns.
    static std::vector<uint8_t> Body(const Builder& build) {
        RDSPrefix prefix{};
        IvraRDSFrameBlock frame;
        frame.messageNumber = 41;
        IvraRDSPacketHeader header;
        BuildPacketHeader(header, 0, IvraRDSTimingType, IvraRDSTimingRequestSubtype);
        const RDSBuffer buf = build(prefix, frame, header);
        EXPECT_GE(buf.size(), 64u);
        if (buf.size() < 64) return {};
        const size_t body = buf.size() - 64;
        EXPECT_EQ(frame.payloadLength, 32 + body);
        EXPECT_EQ(frame.messageLength, 32 + body);
        EXPECT_EQ(header.bodyLength, body);
        IvraRDSFrameBlock wireFrame;
        EXPECT_TRUE(ParseFrameBlock(buf.data() + 16, 16, wireFrame));
        EXPECT_EQ(wireFrame.messageLength, 32 + body);
        EXPECT_EQ(wireFrame.messageNumber, 41u);
        IvraRDSPacketHeader wireHeader;
        EXPECT_TRUE(ParsePacketHeader(buf.data() + 32, 32, wireHeader));
        EXPECT_EQ(wireHeader.bodyLength, body);
        return std::vector<uint8_t>(buf.begin() + 64, buf.end());
    }
};

const uint8_t kAudio[] = {0xAA, 0xBB, 0xCC};
const uint8_t kPng[] = {0x89, 0x50};
const uint8_t kThumb[] = {0xDD, 0xEE, 0xFF};

const BuilderCase kCases[] = {
    {"audio start request", [](auto& p, auto& f, auto& h) { return BuildAudioStartRequestPacket(p, f, h, 1, 2, 48000); },
     "00000001 00 01 00000002 0000BB80"},
    {"audio start reply", [](auto& p, auto& f, auto& h) { return BuildAudioStartReplyPacket(p, f, h, 2, 2, 44100); },
     "00000001 00000000 00 02 00000002 0000AC44"},
    {"stream id", [](auto& p, auto& f, auto& h) { return BuildStreamIdPacket(p, f, h, 5); }, "00000001 00000005"},
    {"audio data", [](auto& p, auto& f, auto& h) { return BuildAudioStreamDataPacket(p, f, h, kAudio, 3); },
     "00000001 00000000 0000000000000003 AABBCC"},
    {"access code", [](auto& p, auto& f, auto& h) { return BuildAccessCodePacket(p, f, h, "12", "a@b", true); },
     "00000001 00000001 00000002 00000003 3132 614062"},
    {"access code v2",
     [](auto& p, auto& f, auto& h) { return BuildAccessCodeV2Packet(p, f, h, "12", "a@b", false, true); },
     "00000001 00000000 01 00000002 00000003 3132 614062"},
    {"access refused", [](auto& p, auto& f, auto& h) { return BuildAccessResponsePacket(p, f, h, false, true); },
     "00000001 00000000"},
    {"access view only", [](auto& p, auto& f, auto& h) { return BuildAccessResponsePacket(p, f, h, true, true); },
     "00000001 00000001"},
    {"access full", [](auto& p, auto& f, auto& h) { return BuildAccessResponsePacket(p, f, h, true, false); },
     "00000001 00000002"},
    {"prompt", [](auto& p, auto& f, auto& h) { return BuildPromptPacket(p, f, h); }, "00000001"},
    {"token request", [](auto& p, auto& f, auto& h) { return BuildTokenRequestPacket(p, f, h, "tok", 3091); },
     "00000003 00000003 746F6B 0000000000000000000000000000000000000000000000000000000000000000000000000000000000"
     " 00000002 03000901"},
    {"token success", [](auto& p, auto& f, auto& h) { return BuildTokenSuccessPacket(p, f, h, 3091); },
     "00000002 00000002 03000901"},
    {"token success short", [](auto& p, auto& f, auto& h) { return BuildTokenSuccessShortPacket(p, f, h); },
     "00000002 00000000"},
    {"extend add", [](auto& p, auto& f, auto& h) { return BuildExtendAddPacket(p, f, h, Screen(), 1920, 1080); },
     "00000001 00000001 00000014 00000780 00000438 00000000"},
    {"extend add, size from the largest mode", [](auto& p, auto& f, auto& h) { return BuildExtendAddPacket(p, f, h, Screen(), 0, 1080); },
     "00000001 00000001 00000014 00000A00 00000640 00000000"},
    {"extend modify, portrait screen",
     [](auto& p, auto& f, auto& h) { return BuildExtendModifyPacket(p, f, h, Screen(), 1001, 1920, 1080); },
     "00000001 000003E9 00000001 00000014 00000780 00000438 00000002"},
    {"extend modify, size from the screen",
     [](auto& p, auto& f, auto& h) { return BuildExtendModifyPacket(p, f, h, Screen(), 1001, -1, 1080); },
     "00000001 000003E9 00000001 00000014 00000438 00000780 00000002"},
    {"extend success",
     [](auto& p, auto& f, auto& h) { return BuildExtendSuccessPacket(p, f, h, IvraRDSDisplayExtendAddSubtype, 2560, 1440); },
     "00000001 64646561 000003E9 00000004"
     " 00000001 00000014 00000A00 000005A0 00000000"
     " 00000001 00000014 00000800 00000480 00000000"
     " 00000001 00000014 00000600 00000360 00000000"
     " 00000001 00000014 00000400 00000240 00000000"},
    {"mirror request", [](auto& p, auto& f, auto& h) { return BuildMirrorRequestPacket(p, f, h, 1, 1001, 0); },
     "00000001 000003E9 00000000"},
    {"mirror success",
     [](auto& p, auto& f, auto& h) { return BuildMirrorSuccessPacket(p, f, h, IvraRDSDisplayMirrorAddRequest, 1001, 0); },
     "00000001 64646D61 000003E9 00000000"},
    {"stream start", [](auto& p, auto& f, auto& h) { return BuildStreamStartPacket(p, f, h, Screen(), 3); },
     "00000002 00000003 00000002 00000002 00000438 00000780"},
    {"stream start success", [](auto& p, auto& f, auto& h) { return BuildStreamStartSuccessPacket(p, f, h, 3); },
     "00000001 00000003 00000000"},
    // The floats are their own IEEE-754 bytes, least significant first.
    {"cursor location", [](auto& p, auto& f, auto& h) { return BuildCursorLocationPacket(p, f, h, 4, 0.5f, 1.0f, true); },
     "00000001 00000004 0000003F 0000803F 01"},
    {"cursor image",
     [](auto& p, auto& f, auto& h) { return BuildCursorImagePacket(p, f, h, 4, 1, 2, 1920, 1080, kPng, 2); },
     "00000001 00000004 00000001 00000002 00000780 00000438 00000002 8950"},
    {"display list",
     [](auto& p, auto& f, auto& h) {
         const IvraRDSDisplayListItem items[] = {{kThumb, 3, 1920, 1080}, {kThumb, 1, 800, 600}};
         return BuildDisplayListPacket(p, f, h, items, 2);
     },
     "00000001 00000002 00000001 00000000 00000780 00000438 00000003 DDEEFF"
     " 00000001 00000001 00000320 00000258 00000001 DD"},
    {"timing", [](auto& p, auto& f, auto& h) { return BuildTimingPacket(p, f, h, 0x0102030405060708ull, 25); },
     "00000002 0102030405060708 0000000000000019"},
    {"touch event", [](auto& p, auto& f, auto& h) { return BuildTouchEventPacket(p, f, h, 0, 1, 0.5, 0.25, 1, 128); },
     "00000002 00000001 | 00000001 00000000 0000003E 00000010 |"
     " 00000001 00000000 00000001 000000000000E03F 000000000000D03F 000000000000F03F 00000001 80 00 00000000"},
    {"key event, special key",
     [](auto& p, auto& f, auto& h) { return BuildKeyEventPacket(p, f, h, 9, std::string("x\0", 2), 12); },
     "00000002 00000001 | 00000001 00000001 0000003E 00000010 |"
     " 00000001 00000000 00000000 00000000000000000000000000000000 000000000000F03F 00000001 0C 09 00000000"},
    {"key event, text a",
     [](auto& p, auto& f, auto& h) { return BuildKeyEventPacket(p, f, h, 0, std::string("a\0", 2), 0); },
     "00000002 00000001 | 00000001 00000001 0000003E 00000010 |"
     " 00000001 00000000 00000000 00000000000000000000000000000000 000000000000F03F 00000001 00 00 00000005"
     " FFFE 6100 00"},
    {"stylus event",
     [](auto& p, auto& f, auto& h) { return BuildStylusEventPacket(p, f, h, 1, 2, 0.5, 0.25, 0.75, 1.5, 45.0); },
     "00000002 00000001 | 00000001 00000002 00000065 00000010 |"
     " 00000001 000000000000000000000000 00000001 00000002 000000000000E03F 000000000000D03F 000000000000E83F"
     " 00000000 00 000000000000F83F 0000000000804640 00000000000000000000000000000000"},
    {"bytes", [](auto& p, auto& f, auto& h) { return BuildBytesPacket(p, f, h, {1, 2, 3}); }, "010203"},
    {"empty", [](auto& p, auto& f, auto& h) { return BuildEmptyPacket(p, f, h); }, ""},
};

}  // namespace

TEST_F(BuilderTest, BodiesAreByteExact) {
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ToHex(Body(c.build)), ToHex(Hex(c.body)));
    }
}

TEST_F(BuilderTest, WrappedEventBodySizes) {
    // Touch and stylus messages: 64 + 70 and 64 + 109 bytes; a key with a special key 64 + 70.
    RDSPrefix p{};
    IvraRDSFrameBlock f;
    IvraRDSPacketHeader h;
    EXPECT_EQ(BuildTouchEventPacket(p, f, h, 0, 0, 0, 0, 0, 0).size(), 134u);
    EXPECT_EQ(BuildStylusEventPacket(p, f, h, 0, 0, 0, 0, -1, 0, 0).size(), 173u);
    EXPECT_EQ(BuildKeyEventPacket(p, f, h, 9, "", 12).size(), 134u);
    // An empty text with no special key carries no text block either.
    EXPECT_EQ(BuildKeyEventPacket(p, f, h, 0, "", 0).size(), 134u);
}

TEST_F(BuilderTest, ExtendSuccessResolutionLadder) {
    struct Case {
        uint32_t w, h;
        uint32_t expect[8];
    } cases[] = {
        {2560, 1440, {2560, 1440, 2048, 1152, 1536, 864, 1024, 576}},
        {1024, 768, {1024, 768, 1024, 768, 1024, 768, 1024, 768}},
        // 0.8 x 1024 = 819.2 -> 819 -> 820 (even) -> 832 (multiple of 16)
        {1000, 800, {1000, 800, 1024, 832, 1024, 832, 1024, 832}},
        // No aspect ratio: the ladder is flat, nothing divides by zero.
        {0, 0, {0, 0, 1024, 0, 1024, 0, 1024, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
        const auto body = Body([&](auto& p, auto& f, auto& h) {
            return BuildExtendSuccessPacket(p, f, h, IvraRDSDisplayExtendAddSubtype, c.w, c.h);
        });
        ASSERT_EQ(body.size(), 96u);
        for (int i = 0; i < 4; ++i) {
            IvraRDSWords<5> rec;
            ASSERT_TRUE(ParseFiveWords(body.data() + 16 + 20 * i, 20, rec));
            EXPECT_EQ(rec[0], 1u);
            EXPECT_EQ(rec[1], 20u);
            EXPECT_EQ(rec[2], c.expect[2 * i]) << "record " << i;
            EXPECT_EQ(rec[3], c.expect[2 * i + 1]) << "record " << i;
        }
    }
}

TEST_F(BuilderTest, DisplayListWithA1000ByteImageHasA1028ByteBody) {
    std::vector<uint8_t> image(1000, 0x5A);
    const IvraRDSDisplayListItem item{image.data(), 1000, 1920, 1080};
    const auto body = Body([&](auto& p, auto& f, auto& h) { return BuildDisplayListPacket(p, f, h, &item, 1); });
    EXPECT_EQ(body.size(), 1028u);
}

TEST_F(BuilderTest, TokenLongerThanItsFieldIsRefused) {
    RDSPrefix p{};
    IvraRDSFrameBlock f;
    IvraRDSPacketHeader h;
    EXPECT_EQ(BuildTokenRequestPacket(p, f, h, std::string(44, 't'), 3091).size(), 124u);
    EXPECT_TRUE(BuildTokenRequestPacket(p, f, h, std::string(45, 't'), 3091).empty());
}

TEST(SpecialKeys, MapToVirtualKeys) {
    struct {
        int id, vk;
    } cases[] = {{0, -1},    {1, 0x08},  {9, 0x2E},  {14, 0x70}, {25, 0x7B}, {27, 0xAF}, {28, 0xAE},
                 {29, 0xB0}, {30, 0xB1}, {31, 0xB2}, {32, 0xB3}, {48, 0xB4}, {58, 0xA3}, {59, -1}, {-3, -1}};
    for (const auto& c : cases) EXPECT_EQ(MapSpecialKeyToVirtualKey(c.id), c.vk) << c.id;
}
