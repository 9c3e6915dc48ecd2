// The chunks of one video message: their payload sizes, the shared frame block, the header and video
// header, the trailer wherever it falls, and the hash over the first 80 frame bytes.
#include "Subsystems/protocol/Ivra_RDSBytes.h"
#include "Subsystems/protocol/tests/roles_support.h"

#include <gtest/gtest.h>

using namespace Ivra::Protocol::RDS;

namespace {

struct ChunkCase {
    size_t frameSize;
    std::vector<size_t> payloads;
};

class VideoChunkTest : public ::testing::TestWithParam<ChunkCase> {};

std::vector<uint8_t> Frame(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = uint8_t(i * 13 + 5);
    return v;
}

}  // namespace

TEST_P(VideoChunkTest, ChunkBoundaries) {
    rds_test::RoleDelegate delegate;
    rds_test::TestHost host;
    host.Init(false, nullptr, &delegate);
    host.captureChunks = true;
    host.m_IsConnected = true;
    host.m_StreamDisplayId = 2;
    host.m_FrameCounter = 41;
    const auto frame = Frame(GetParam().frameSize);
    host.SendVideoData(frame.data(), frame.size(), 1, 0x0102030405ull, 1280, 720);
    host.m_IsConnected = false;

    ASSERT_EQ(host.chunks.size(), GetParam().payloads.size());
    std::vector<uint8_t> message;
    for (size_t i = 0; i < host.chunks.size(); ++i) {
        const auto& c = host.chunks[i];
        EXPECT_EQ(c.size(), 32 + GetParam().payloads[i]) << "chunk " << i;
        for (size_t k = 0; k < 16; ++k) EXPECT_EQ(c[k], 0);
        IvraRDSFrameBlock fb;
        ASSERT_TRUE(ParseFrameBlock(c.data() + 16, 16, fb));
        EXPECT_EQ(fb.payloadLength, GetParam().payloads[i]);
        EXPECT_EQ(fb.messageLength, frame.size() + 104);
        EXPECT_EQ(fb.messageNumber, 41u);
        EXPECT_EQ(fb.extensionFlag, 0u);
        message.insert(message.end(), c.begin() + 32, c.end());
    }
    ASSERT_EQ(message.size(), frame.size() + 104);
    IvraRDSPacketHeader h;
    ASSERT_TRUE(ParsePacketHeader(message.data(), message.size(), h));
    EXPECT_EQ(h.type, IvraRDSDisplayStreamType);
    EXPECT_EQ(h.subtype, IvraRDSVideoFrameSubtype);
    EXPECT_EQ(h.parameter, 42u) << "the message number plus one";
    EXPECT_EQ(h.bodyLength, frame.size() + 72);
    const uint8_t* v = message.data() + 32;
    EXPECT_EQ(GetBE32(v), 3u);
    EXPECT_EQ(GetBE32(v + 4), 2u);
    EXPECT_EQ(GetBE32(v + 12), 1280u);
    EXPECT_EQ(GetBE32(v + 16), 720u);
    EXPECT_EQ(GetBE64(v + 20), 0x0102030405ull);
    EXPECT_EQ(GetBE32(v + 28), 1280u);
    EXPECT_EQ(GetBE32(v + 32), 720u);
    EXPECT_EQ(GetBE32(v + 36), 1u);
    EXPECT_EQ(GetBE64(v + 40), Ivra_RDPHostConnection::ElfHash(frame.data(), std::min<size_t>(80, frame.size())));
    EXPECT_EQ(GetBE64(v + 48), frame.size());
    EXPECT_EQ(std::vector<uint8_t>(message.begin() + 88, message.end() - 16), frame);
    const uint8_t* t = message.data() + message.size() - 16;
    EXPECT_EQ(GetBE32(t), 1u);
    EXPECT_EQ(GetBE32(t + 4), 16u);
    EXPECT_EQ(GetBE32(t + 8), h.senderClock);
    EXPECT_EQ(GetBE32(t + 12), 0u);
    EXPECT_EQ(host.m_FrameCounter, 42u) << "one number per message";
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, VideoChunkTest,
    ::testing::Values(ChunkCase{0, {104}}, ChunkCase{1, {105}}, ChunkCase{3992, {4096}}, ChunkCase{3993, {4096, 1}},
                      ChunkCase{4000, {4096, 8}}, ChunkCase{4007, {4096, 15}}, ChunkCase{4008, {4096, 16}},
                      ChunkCase{10000, {4096, 4096, 1912}}, ChunkCase{8104, {4096, 4096, 16}}),
    [](const auto& info) { return "frame_" + std::to_string(info.param.frameSize); });

TEST(VideoHashTest, CoversTheFirst80BytesOnly) {
    EXPECT_EQ(Ivra_RDPHostConnection::ElfHash(nullptr, 0), 0u);
    // Known values of the System V hash.
    const std::string abc = "abc";
    EXPECT_EQ(Ivra_RDPHostConnection::ElfHash(reinterpret_cast<const uint8_t*>(abc.data()), 3), 0x6783u);
    std::vector<uint8_t> ramp(100);
    for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = uint8_t(i + 1);
    EXPECT_EQ(Ivra_RDPHostConnection::ElfHash(ramp.data(), ramp.size()), 0x1c611a4u);
    uint8_t a[56], b[56];
    auto x = std::vector<uint8_t>(200, 1), y = x;
    y[150] = 9;
    Ivra_RDPHostConnection::BuildVideoHeader(a, 0, 1, 1, 0, 1, x.data(), x.size());
    Ivra_RDPHostConnection::BuildVideoHeader(b, 0, 1, 1, 0, 1, y.data(), y.size());
    EXPECT_EQ(GetBE64(a + 40), GetBE64(b + 40));
    y[79] = 9;
    Ivra_RDPHostConnection::BuildVideoHeader(b, 0, 1, 1, 0, 1, y.data(), y.size());
    EXPECT_NE(GetBE64(a + 40), GetBE64(b + 40));
}

TEST(VideoHashTest, NothingIsSentWhileClosing) {
    rds_test::RoleDelegate delegate;
    rds_test::TestHost host;
    host.captureChunks = true;
    const uint8_t byte = 1;
    host.SendVideoData(&byte, 1, 1, 0, 1280, 720);
    EXPECT_TRUE(host.chunks.empty());
    EXPECT_EQ(host.m_FrameCounter, 0u);
}
