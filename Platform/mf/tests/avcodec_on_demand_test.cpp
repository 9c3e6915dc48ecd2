// libavcodec is loaded when a coder is first made, not when the process starts; through the loaded library
// a frame goes through libx264 and back through the H.264 decoder.
#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

bool AvcodecMapped() {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line))
        if (line.find("/libavcodec.so") != std::string::npos) return true;
    return false;
}

TEST(AvcodecOnDemand, LoadedByTheFirstCoderAndAFrameGoesThroughX264AndBack) {
    // Each test runs in a process of its own: nothing here has made a coder yet.
    ASSERT_FALSE(AvcodecMapped()) << "libavcodec is linked into the process instead of loaded when needed";

    const AVCodec* encoder = avcodec_find_encoder_by_name("libx264");
    ASSERT_TRUE(AvcodecMapped());
    if (!encoder) GTEST_SKIP() << "this libavcodec has no libx264 encoder";
    AVCodecContext* enc = avcodec_alloc_context3(encoder);
    ASSERT_NE(enc, nullptr);
    enc->width = 64;
    enc->height = 64;
    enc->pix_fmt = AV_PIX_FMT_YUV420P;
    enc->time_base = AVRational{1, 25};
    enc->gop_size = 1;
    enc->max_b_frames = 0;
    ASSERT_EQ(avcodec_open2(enc, encoder, nullptr), 0);

    AVFrame* frame = av_frame_alloc();
    frame->format = AV_PIX_FMT_YUV420P;
    frame->width = 64;
    frame->height = 64;
    ASSERT_EQ(av_frame_get_buffer(frame, 0), 0);
    for (int p = 0; p < 3; ++p)
        for (int y = 0; y < (p ? 32 : 64); ++y)
            for (int x = 0; x < (p ? 32 : 64); ++x) frame->data[p][y * frame->linesize[p] + x] = p ? 128 : 180;
    frame->pts = 0;

    std::vector<std::vector<uint8_t>> packets;
    AVPacket* packet = av_packet_alloc();
    ASSERT_NE(packet, nullptr);
    ASSERT_EQ(avcodec_send_frame(enc, frame), 0);
    ASSERT_EQ(avcodec_send_frame(enc, nullptr), 0);
    while (avcodec_receive_packet(enc, packet) == 0) {
        packets.emplace_back(packet->data, packet->data + packet->size);
        av_packet_unref(packet);
    }
    ASSERT_FALSE(packets.empty());

    const AVCodec* decoder = avcodec_find_decoder(AV_CODEC_ID_H264);
    ASSERT_NE(decoder, nullptr);
    AVCodecContext* dec = avcodec_alloc_context3(decoder);
    ASSERT_EQ(avcodec_open2(dec, decoder, nullptr), 0);
    AVFrame* out = av_frame_alloc();
    bool decoded = false;
    for (auto& bytes : packets) {
        packet->data = bytes.data();
        packet->size = int(bytes.size());
        ASSERT_EQ(avcodec_send_packet(dec, packet), 0);
    }
    packet->data = nullptr;
    packet->size = 0;
    avcodec_send_packet(dec, nullptr);
    while (avcodec_receive_frame(dec, out) == 0) {
        decoded = true;
        EXPECT_EQ(out->width, 64);
        EXPECT_EQ(out->height, 64);
        EXPECT_NEAR(out->data[0][10 * out->linesize[0] + 10], 180, 4);
        av_frame_unref(out);
    }
    EXPECT_TRUE(decoded);
    avcodec_flush_buffers(dec);

    av_frame_free(&out);
    av_frame_free(&frame);
    av_packet_free(&packet);
    EXPECT_EQ(packet, nullptr);
    avcodec_free_context(&dec);
    avcodec_free_context(&enc);
    EXPECT_EQ(enc, nullptr);
}

}  // namespace
