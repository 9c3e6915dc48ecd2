// The decode pipeline: decoder choice and fall-back, the drop rule, the viewer-size fit, the bounded queue,
// statistics and destruction, with fake decoders and end to end with the project's x264 encoder.
#include <gtest/gtest.h>

#include <QImage>

#include <atomic>
#include <thread>

#include "Subsystems/IvraVideo/Decoder/Ivra_DecoderFrameParser.h"
#include "Subsystems/IvraVideo/Viewer/Ivra_VideoDecodePipeline.h"
#include "decoder_stream_support.h"
#include "viewer_doubles.h"

using namespace Ivra::Video::Decoder;
using namespace ivra_viewer_test;

namespace {

// Shared by the fake decoders of one test: what to answer, and a gate that holds decoding.
struct FakeScript {
    std::map<int32_t, bool> configureResult;  // by kind (default true)
    std::vector<int32_t> created;
    std::mutex m;
    std::condition_variable cv;
    bool gateClosed = false;
    int blockedDecodes = 0;
    std::atomic<int> decodes{0};
    int picturesPerDecode = 1;
    void Open() {
        std::lock_guard<std::mutex> l(m);
        gateClosed = false;
        cv.notify_all();
    }
    bool WaitBlocked(int n) {
        std::unique_lock<std::mutex> l(m);
        return cv.wait_for(l, std::chrono::seconds(20), [&] { return blockedDecodes >= n; });
    }
};

class FakeDecoder : public Ivra_VideoDecoder {
public:
    FakeDecoder(FakeScript& s, int32_t kind) : m_s(s), m_kind(kind) {}
    bool InitDecoder() override { return true; }
    bool Configure(int32_t w, int32_t h, int32_t hevc) override {
        m_width = w;
        m_height = h;
        m_streamKind = hevc;
        auto it = m_s.configureResult.find(m_kind);
        return it == m_s.configureResult.end() || it->second;
    }
    bool IsInitialized() override { return m_width && m_height; }
    // The image is filled with the picture's value (0x80 for the first).
    void ConvertToImage(void* picture, int32_t stride, uint8_t* dst, int32_t w, int32_t h) override {
        const int value = 0x80 + 0x10 * *static_cast<int*>(picture);
        for (int y = 0; y < h; ++y) std::memset(dst + static_cast<size_t>(y) * stride, value, static_cast<size_t>(w) * 4);
    }
    bool DecodeFrame(const uint8_t*, uint64_t, const DecodeCallback& cb, uint32_t) override {
        {
            std::unique_lock<std::mutex> l(m_s.m);
            ++m_s.blockedDecodes;
            m_s.cv.notify_all();
            m_s.cv.wait(l, [&] { return !m_s.gateClosed; });
        }
        ++m_s.decodes;
        for (int picture = 0; picture < m_s.picturesPerDecode; ++picture)
            cb(&picture, static_cast<uint64_t>(m_width) * m_height * 4);
        return true;
    }

private:
    FakeScript& m_s;
    int32_t m_kind;
};

Ivra_VideoDecodePipeline::DecoderFactory FakeFactory(FakeScript& s) {
    return [&s](int32_t kind) -> std::unique_ptr<Ivra_VideoDecoder> {
        s.created.push_back(kind);
        return std::make_unique<FakeDecoder>(s, kind);
    };
}

// Waits (yielding) until the condition holds; false after 20 s.
template <typename F>
bool WaitUntil(F f) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!f()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::yield();
    }
    return true;
}

const uint8_t kFrame[8] = {0, 0, 0, 1, 0x41, 1, 2, 3};     // a slice, no key frame
const uint8_t kKeyFrame[8] = {0, 0, 0, 1, 0x65, 1, 2, 3};  // an IDR slice

class PipelineTest : public ::testing::Test {};

}  // namespace

TEST_F(PipelineTest, DecoderCandidatesByStream) {
    struct Case { int32_t w, h, type; std::vector<int32_t> list; };
    const std::vector<Case> cases = {
        {2560, 1440, kStreamHEVC, {0}},  {1440, 2560, kStreamH264, {0}}, {1366, 768, kStreamH264, {0}},
        {1920, 1080, kStreamH264, {0}},  {2560, 1440, kStreamH264, {0, 1, 0}}, {1280, 720, kStreamH264, {0, 1, 0}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Ivra_VideoDecodePipeline::GetDecoderCandidates(0, c.w, c.h, c.type), c.list) << c.w << "x" << c.h;
    }
}

TEST_F(PipelineTest, FallBackThroughTheCandidatesTellingTheViewerEachFormat) {
    RecordingViewer viewer;
    {
        FakeScript s;
        s.configureResult = {{kDecoderFFmpeg, false}};
        Ivra_VideoDecodePipeline p(&viewer);
        p.SetDecoderFactory(FakeFactory(s));
        EXPECT_TRUE(p.ConfigureDecoder(2560, 1440, kStreamH264));
        EXPECT_EQ(s.created, (std::vector<int32_t>{0, 1}));
        EXPECT_EQ(viewer.formats, (std::vector<int32_t>{87, 103}));
        EXPECT_EQ(p.GetDecoderKind(), kDecoderMediaFoundation);
    }
    viewer.formats.clear();
    {
        FakeScript s;
        s.configureResult = {{kDecoderFFmpeg, false}, {kDecoderMediaFoundation, false}};
        Ivra_VideoDecodePipeline p(&viewer);
        p.SetDecoderFactory(FakeFactory(s));
        EXPECT_FALSE(p.ConfigureDecoder(2560, 1440, kStreamH264));
        EXPECT_EQ(s.created, (std::vector<int32_t>{0, 1, 0}));
        EXPECT_FALSE(p.HasDecoder());
        EXPECT_EQ(p.GetWidth(), 2560) << "the size is stored also when nothing configured";
        // Frames without a decoder are discarded unseen.
        EXPECT_TRUE(p.ProcessFrame(kFrame, sizeof kFrame, 1));
    }
    // The real factory has no Media Foundation transform: FFmpeg configures.
    Ivra_VideoDecodePipeline p(&viewer);
    EXPECT_TRUE(p.ConfigureDecoder(2560, 1440, kStreamH264));
    EXPECT_EQ(p.GetDecoderKind(), kDecoderFFmpeg);
}

// The newest picture wins: a picture whose decode ends while a later frame waits is never shown (the
// later one replaces it at once), and counts as dropped; with nothing waiting every picture is shown.
TEST_F(PipelineTest, DropsEveryPictureWhileANewerFrameWaits) {
    for (int waiting : {0, 1, 4}) {
        RecordingViewer viewer;
        FakeScript s;
        s.gateClosed = true;
        Ivra_VideoDecodePipeline p(&viewer);
        p.SetDecoderFactory(FakeFactory(s));
        ASSERT_TRUE(p.ConfigureDecoder(1280, 720, kStreamH264));
        EXPECT_EQ(p.GetAverageDecodeTime(), 0);
        EXPECT_EQ(p.GetDecodeTimeDeviation(), 0.0);
        ASSERT_TRUE(p.ProcessFrame(kFrame, sizeof kFrame, 1));
        ASSERT_TRUE(s.WaitBlocked(1));
        for (int i = 0; i < waiting; ++i) ASSERT_TRUE(p.ProcessFrame(kFrame, sizeof kFrame, 2 + i));
        s.Open();
        // Each decode drops its picture while a later frame waits: only the last one is shown.
        ASSERT_TRUE(viewer.WaitForImages(1));
        ASSERT_TRUE(WaitUntil([&] { return p.GetDecodedFrameCount() == static_cast<uint64_t>(waiting + 1); }));
        EXPECT_EQ(p.GetDroppedFrameCount(), static_cast<uint64_t>(waiting)) << waiting << " waiting";
        EXPECT_EQ(viewer.images.size(), 1u) << waiting << " waiting";
    }
}

TEST_F(PipelineTest, ImagesFitTheViewerAtTheStreamsAspect) {
    struct Case { int32_t vw, vh, sw, sh, iw, ih; };
    for (const Case& c : {Case{1600, 900, 1280, 1024, 1125, 900}, Case{1280, 1200, 1280, 1024, 1280, 1024},
                          Case{1920, 1080, 1920, 1080, 1920, 1080}}) {
        RecordingViewer viewer;
        RecordingHost host;
        host.viewerWidth = c.vw;
        host.viewerHeight = c.vh;
        host.viewer = &viewer;
        FakeScript s;
        Ivra_VideoDecodePipeline p(&viewer, host);
        p.SetDecoderFactory(FakeFactory(s));
        ASSERT_TRUE(p.ConfigureDecoder(c.sw, c.sh, kStreamH264));
        ASSERT_TRUE(p.ProcessFrame(kFrame, sizeof kFrame, 1));
        ASSERT_TRUE(viewer.WaitForImages(1));
        EXPECT_EQ(viewer.images[0]->size(), QSize(c.iw, c.ih)) << c.vw << "x" << c.vh;
        EXPECT_EQ(viewer.images[0]->pixel(c.iw - 1, c.ih - 1), 0xFF808080u) << "converted into every row";
    }
}

TEST_F(PipelineTest, EveryPictureOfOneDecodeCallIsShownInOrder) {
    RecordingViewer viewer;
    FakeScript s;
    s.picturesPerDecode = 3;
    Ivra_VideoDecodePipeline p(&viewer);
    p.SetDecoderFactory(FakeFactory(s));
    ASSERT_TRUE(p.ConfigureDecoder(1280, 720, kStreamH264));
    ASSERT_TRUE(p.ProcessFrame(kFrame, sizeof kFrame, 1));
    ASSERT_TRUE(viewer.WaitForImages(3));
    ASSERT_EQ(viewer.images.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        const uint32_t c = static_cast<uint32_t>(0x80 + 0x10 * i);
        EXPECT_EQ(viewer.images[static_cast<size_t>(i)]->pixel(0, 0) & 0xFFFFFFu, (c << 16) | (c << 8) | c) << i;
    }
    EXPECT_EQ(p.GetDecodedFrameCount(), 3u);
}

TEST_F(PipelineTest, FullQueueSkipsToTheNextKeyFrame) {
    RecordingViewer viewer;
    FakeScript s;
    s.gateClosed = true;
    Ivra_VideoDecodePipeline p(&viewer);
    p.SetDecoderFactory(FakeFactory(s));
    ASSERT_TRUE(p.ConfigureDecoder(1280, 720, kStreamH264));
    ASSERT_TRUE(p.ProcessFrame(kFrame, sizeof kFrame, 0));
    ASSERT_TRUE(s.WaitBlocked(1));
    for (size_t i = 0; i < Ivra_VideoDecodePipeline::kMaxQueuedFrames; ++i) {
        ASSERT_TRUE(p.ProcessFrame(kFrame, sizeof kFrame, 1 + i)) << i;
    }
    // The next frame finds the queue full: everything waiting goes, and so does every frame up to a key frame.
    EXPECT_FALSE(p.ProcessFrame(kFrame, sizeof kFrame, 500));
    EXPECT_FALSE(p.ProcessFrame(kFrame, sizeof kFrame, 501));
    EXPECT_EQ(p.GetSkippedFrameCount(), Ivra_VideoDecodePipeline::kMaxQueuedFrames + 2);
    EXPECT_TRUE(p.ProcessFrame(kKeyFrame, sizeof kKeyFrame, 502));
    EXPECT_TRUE(p.ProcessFrame(kFrame, sizeof kFrame, 503));
    s.Open();
    // All three are decoded; the two with a later frame waiting are not shown (the newest wins).
    ASSERT_TRUE(viewer.WaitForImages(1));
    ASSERT_TRUE(WaitUntil([&] { return p.GetDecodedFrameCount() == 3; }));
    EXPECT_EQ(s.decodes, 3);
    EXPECT_EQ(p.GetDroppedFrameCount(), 2u);
    EXPECT_FALSE(p.ProcessFrame(nullptr, 10, 1));
    EXPECT_FALSE(p.ProcessFrame(kFrame, 0, 1));
}

TEST_F(PipelineTest, KeyFramesInBothForms) {
    EXPECT_TRUE(Ivra_VideoDecodePipeline::IsKeyFrame(kKeyFrame, sizeof kKeyFrame, false));
    EXPECT_FALSE(Ivra_VideoDecodePipeline::IsKeyFrame(kFrame, sizeof kFrame, false));
    const uint8_t hevcIdr[6] = {0, 0, 0, 1, 19 << 1, 1};
    EXPECT_TRUE(Ivra_VideoDecodePipeline::IsKeyFrame(hevcIdr, sizeof hevcIdr, true));
    EXPECT_FALSE(Ivra_VideoDecodePipeline::IsKeyFrame(hevcIdr, sizeof hevcIdr, false));
    std::vector<uint8_t> prefixed;
    ivra_video_test::PutU64LE(prefixed, 0);
    prefixed.insert(prefixed.end(), 24, 0);
    ivra_video_test::PutU32BE(prefixed, 3);
    prefixed.insert(prefixed.end(), {0x65, 1, 2});
    EXPECT_TRUE(Ivra_VideoDecodePipeline::IsKeyFrame(prefixed.data(), prefixed.size(), false));
    prefixed[prefixed.size() - 3] = 0x41;
    EXPECT_FALSE(Ivra_VideoDecodePipeline::IsKeyFrame(prefixed.data(), prefixed.size(), false));
}

TEST_F(PipelineTest, DestroyingWithFramesQueuedEndsWithoutDecodingThem) {
    RecordingViewer viewer;
    FakeScript s;
    s.gateClosed = true;
    auto* p = new Ivra_VideoDecodePipeline(&viewer);
    p->SetDecoderFactory(FakeFactory(s));
    ASSERT_TRUE(p->ConfigureDecoder(1280, 720, kStreamH264));
    ASSERT_TRUE(p->ProcessFrame(kFrame, sizeof kFrame, 0));
    ASSERT_TRUE(s.WaitBlocked(1));
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(p->ProcessFrame(kFrame, sizeof kFrame, 1 + i));
    std::thread owner([&] { delete p; });
    // Destruction has begun while the thread still decodes frame 0.
    ASSERT_TRUE(WaitUntil([&] { return !p->IsRunning(); }));
    s.Open();
    owner.join();
    EXPECT_EQ(s.decodes, 1);
}

TEST_F(PipelineTest, StartDirectlyFollowedByDestroy) {
    RecordingViewer viewer;
    for (int i = 0; i < 20; ++i) {
        Ivra_VideoDecodePipeline p(&viewer);
        if (i % 2) p.ProcessFrame(kFrame, sizeof kFrame, 1);
    }
}

TEST_F(PipelineTest, X264StreamEndToEndWithPerPipelineStatistics) {
    const int w = 640, h = 368;
    const auto stream = ivra_video_test::EncodeStream(w, h, 30);
    RecordingViewer a, b;
    a.width = w;
    a.height = h;
    b.width = 320;
    b.height = 184;
    Ivra_VideoDecodePipeline pa(&a), pb(&b);
    ASSERT_TRUE(pa.ConfigureDecoder(w, h, kStreamH264));
    ASSERT_TRUE(pb.ConfigureDecoder(w, h, kStreamH264));
    EXPECT_EQ(a.formats.back(), kPixelFormatBGRA);
    for (size_t i = 0; i < stream.units.size(); ++i) {
        ASSERT_TRUE(pa.ProcessFrame(stream.units[i].data(), stream.units[i].size(), i + 1));
        if (i < 10) {
            ASSERT_TRUE(pb.ProcessFrame(stream.units[i].data(), stream.units[i].size(), i + 1));
        }
        // Paced like a live stream: at most a few frames ahead of the decoders.
        ASSERT_TRUE(WaitUntil([&] { return pa.GetDecodedFrameCount() + 2 >= i; }));
        ASSERT_TRUE(WaitUntil([&] { return pb.GetDecodedFrameCount() + 2 >= std::min<size_t>(i, 10); }));
    }
    // A picture decoded while a later frame waited is dropped (the newest wins); each of the others shows.
    ASSERT_TRUE(WaitUntil([&] { return pa.GetDecodedFrameCount() == 30u && pb.GetDecodedFrameCount() == 10u; }))
        << "statistics belong to each pipeline";
    ASSERT_TRUE(a.WaitForImages(30 - static_cast<size_t>(pa.GetDroppedFrameCount())));
    ASSERT_TRUE(b.WaitForImages(10 - static_cast<size_t>(pb.GetDroppedFrameCount())));
    EXPECT_EQ(pa.GetDecodedFrameCount(), 30u);
    EXPECT_EQ(pb.GetDecodedFrameCount(), 10u) << "statistics belong to each pipeline";
    std::lock_guard<std::mutex> l(a.m);
    const QImage last = a.images.back()->convertToFormat(QImage::Format_ARGB32);
    const std::vector<uint8_t> ref = ivra_video_test::Nv12ToBgra(stream.planes[29], w, h);
    ASSERT_EQ(last.size(), QSize(w, h));
    double psnr = ivra_video_test::Psnr(last.constBits(), ref.data(), ref.size());
    EXPECT_GT(psnr, 30.0);
    EXPECT_EQ(b.images[0]->size(), QSize(320, 184));
    EXPECT_GE(pa.GetMaxDecodeTime(), pa.GetAverageDecodeTime());
}
