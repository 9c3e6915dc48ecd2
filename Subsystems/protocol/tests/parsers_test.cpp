// Body parsers: host-order records from received bytes, and short bodies refused without over-reading.
#include "Subsystems/protocol/Ivra_RDSProtocol.h"
#include "Subsystems/protocol/tests/test_support.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

using namespace Ivra::Protocol::RDS;
using rds_test::Hex;

namespace {

// Copies the bytes into a heap block of exactly their size, so that any read past the end is caught by
// AddressSanitizer in the sanitized run.
std::unique_ptr<uint8_t[]> Exact(const std::vector<uint8_t>& v) {
    auto p = std::make_unique<uint8_t[]>(v.size() ? v.size() : 1);
    if (!v.empty()) memcpy(p.get(), v.data(), v.size());
    return p;
}

}  // namespace

TEST(RDSParsers, FixedHeadsInHostOrder) {
    {
        const auto b = Hex("00000001 00 01 00000002 0000BB80");
        IvraRDSAudioStartRequest r;
        ASSERT_TRUE(ParseAudioStartRequest(b.data(), b.size(), r));
        EXPECT_EQ(r.version, 1u);
        EXPECT_EQ(r.sampleFormat, 1u);
        EXPECT_EQ(r.channels, 2u);
        EXPECT_EQ(r.sampleRate, 48000u);
    }
    {
        const auto b = Hex("00000001 00000000 00 02 00000006 0000AC44");
        IvraRDSAudioStartReply r;
        ASSERT_TRUE(ParseAudioStartReply(b.data(), b.size(), r));
        EXPECT_EQ(r.sampleFormat, 2u);
        EXPECT_EQ(r.channels, 6u);
        EXPECT_EQ(r.sampleRate, 44100u);
    }
    {
        const auto b = Hex("00000001 00000000 0000000100000002 AABB");
        IvraRDSAudioDataHead r;
        ASSERT_TRUE(ParseAudioDataHead(b.data(), b.size(), r));
        EXPECT_EQ(r.length, 0x100000002ull);
    }
    {
        const auto b = Hex("00000001 00000001 00000002 00000003 3132 614062");
        IvraRDSAccessCode r;
        ASSERT_TRUE(ParseAccessCode(b.data(), b.size(), r));
        EXPECT_EQ(r.maskEmail, 1u);
        EXPECT_EQ(r.accessCodeLength, 2u);
        EXPECT_EQ(r.emailLength, 3u);
    }
    {
        const auto b = Hex("00000001 00000000 01 00000002 00000003");
        IvraRDSAccessCodeV2 r;
        ASSERT_TRUE(ParseAccessCodeV2(b.data(), b.size(), r));
        EXPECT_EQ(r.fileTransferOnly, 1u);
        EXPECT_EQ(r.accessCodeLength, 2u);
        EXPECT_EQ(r.emailLength, 3u);
    }
    {
        const auto b = Hex("00000001 00000004 0000003F 0000803F 01");
        IvraRDSCursorLocation r;
        ASSERT_TRUE(ParseCursorLocation(b.data(), b.size(), r));
        EXPECT_EQ(r.streamId, 4u);
        EXPECT_EQ(r.x, 0.5f);
        EXPECT_EQ(r.y, 1.0f);
        EXPECT_EQ(r.hidden, 1u);
    }
    {
        const auto b = Hex("00000001 00000002 00000003 00000004 00000005 00000006 00000007");
        IvraRDSWords<7> r;
        ASSERT_TRUE(ParseSevenWords(b.data(), b.size(), r));
        for (uint32_t i = 0; i < 7; ++i) EXPECT_EQ(r[i], i + 1);
    }
}

TEST(RDSParsers, TokenRequestForms) {
    const std::string field = "746F6B" + std::string(82, '0');  // "tok" and 41 zero bytes
    struct Case {
        const char* name;
        std::string hex;
        bool ok;
        uint32_t versionFormat;
        uint8_t version0;
    } cases[] = {
        {"format 3 with version", "00000003 00000003" + field + "00000002 03000901", true, 2, 3},
        {"format 2: version treated as zero", "00000002 00000003" + field + "00000002 03000901", true, 2, 0},
        {"no version word (52 bytes)", "00000003 00000003" + field, true, 0, 0},
        {"version word but no bytes (56 bytes)", "00000003 00000003" + field + "00000002", true, 2, 0},
        {"cut inside the token field", "00000003 00000003 746F6B", false, 0, 0},
        {"token length above its field", "00000003 0000002D" + field + "00000002 03000901", false, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto b = Hex(c.hex);
        const auto exact = Exact(b);
        IvraRDSTokenRequest r;
        r.versionFormat = 77;
        ASSERT_EQ(ParseTokenRequest(exact.get(), b.size(), r), c.ok);
        if (!c.ok) {
            EXPECT_EQ(r.versionFormat, 77u) << "record untouched";
            continue;
        }
        EXPECT_EQ(r.tokenLength, 3u);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.token.data()), r.tokenLength), "tok");
        EXPECT_EQ(r.versionFormat, c.versionFormat);
        EXPECT_EQ(r.version[0], c.version0);
    }
}

TEST(RDSParsers, TokenSuccessLongAndShortForms) {
    IvraRDSTokenSuccess r;
    const auto full = Hex("00000002 00000002 03000901");
    ASSERT_TRUE(ParseTokenSuccess(full.data(), full.size(), r));
    EXPECT_EQ(r.version, (std::array<uint8_t, 4>{3, 0, 9, 1}));
    const auto shortForm = Hex("00000002 00000000");
    const auto exact = Exact(shortForm);
    ASSERT_TRUE(ParseTokenSuccess(exact.get(), shortForm.size(), r));
    EXPECT_EQ(r.versionFormat, 0u);
    EXPECT_EQ(r.version, (std::array<uint8_t, 4>{0, 0, 0, 0}));
}

// Every parser refuses a body one byte shorter than its fixed head, and a null body, and leaves the
// record as it was; with exactly the head it succeeds.
TEST(RDSParsers, ShortBodiesAreRefusedWithoutOverRead) {
    struct Case {
        const char* name;
        size_t head;
        std::function<bool(const uint8_t*, size_t)> parse;
    } cases[] = {
        {"header", 32, [](auto b, auto n) { IvraRDSPacketHeader r; return ParsePacketHeader(b, n, r); }},
        {"frame block", 16, [](auto b, auto n) { IvraRDSFrameBlock r; return ParseFrameBlock(b, n, r); }},
        {"prefix", 16, [](auto b, auto n) { RDSPrefix r; return CopyPrefixBlock(b, n, r); }},
        {"audio start request", 14, [](auto b, auto n) { IvraRDSAudioStartRequest r; return ParseAudioStartRequest(b, n, r); }},
        {"audio start reply", 18, [](auto b, auto n) { IvraRDSAudioStartReply r; return ParseAudioStartReply(b, n, r); }},
        {"audio data head", 16, [](auto b, auto n) { IvraRDSAudioDataHead r; return ParseAudioDataHead(b, n, r); }},
        {"access code", 16, [](auto b, auto n) { IvraRDSAccessCode r; return ParseAccessCode(b, n, r); }},
        {"access code v2", 17, [](auto b, auto n) { IvraRDSAccessCodeV2 r; return ParseAccessCodeV2(b, n, r); }},
        {"two words", 8, [](auto b, auto n) { IvraRDSWords<2> r; return ParseTwoWords(b, n, r); }},
        {"three words", 12, [](auto b, auto n) { IvraRDSWords<3> r; return ParseThreeWords(b, n, r); }},
        {"four words", 16, [](auto b, auto n) { IvraRDSWords<4> r; return ParseFourWords(b, n, r); }},
        {"five words", 20, [](auto b, auto n) { IvraRDSWords<5> r; return ParseFiveWords(b, n, r); }},
        {"six words", 24, [](auto b, auto n) { IvraRDSWords<6> r; return ParseSixWords(b, n, r); }},
        {"seven words", 28, [](auto b, auto n) { IvraRDSWords<7> r; return ParseSevenWords(b, n, r); }},
        {"cursor location", 17, [](auto b, auto n) { IvraRDSCursorLocation r; return ParseCursorLocation(b, n, r); }},
        {"token request", 52, [](auto b, auto n) { IvraRDSTokenRequest r; return ParseTokenRequest(b, n, r); }},
        {"token success", 8, [](auto b, auto n) { IvraRDSTokenSuccess r; return ParseTokenSuccess(b, n, r); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> zeros(c.head, 0);
        EXPECT_TRUE(c.parse(Exact(zeros).get(), c.head));
        const std::vector<uint8_t> shortBody(c.head - 1, 0);
        EXPECT_FALSE(c.parse(Exact(shortBody).get(), c.head - 1));
        EXPECT_FALSE(c.parse(nullptr, c.head));
    }
    IvraRDSWords<2> untouched{7, 7};
    const uint8_t four[4] = {};
    EXPECT_FALSE(ParseTwoWords(four, 4, untouched));
    EXPECT_EQ(untouched, (IvraRDSWords<2>{7, 7}));
}

TEST(RDSParsers, ConstantTimeEquals) {
    EXPECT_TRUE(ConstantTimeEquals("abc", 3, "abc", 3));
    EXPECT_FALSE(ConstantTimeEquals("abc", 3, "abd", 3));
    EXPECT_FALSE(ConstantTimeEquals("abc", 3, "abcd", 4));
    EXPECT_TRUE(ConstantTimeEquals(nullptr, 0, "", 0));
}
