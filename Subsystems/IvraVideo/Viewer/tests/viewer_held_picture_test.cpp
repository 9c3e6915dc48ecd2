// The viewer window on the software scene graph: a stream encoded by the project's x264 encoder and
// decoded by the real pipeline reaches the window as the decoder's own pictures, converted straight into
// the window's backing store as it is drawn. Checked on the window's pixels against the decoder's CPU
// conversion at the picture's bounds; no image is converted or handed to the window; a picture the window
// still holds outlives the pipeline and its decoder.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QGuiApplication>
#include <QQuickWindow>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "Subsystems/IvraVideo/Decoder/Ivra_FFMPEGDecoder.h"
#include "Subsystems/IvraVideo/Viewer/Ivra_QtDesktopViewerQML.h"
#include "Subsystems/IvraVideo/Viewer/Ivra_VideoDecodePipeline.h"
#include "decoder_stream_support.h"
#include "viewer_doubles.h"

using namespace ivra_viewer_test;
using namespace Ivra::Video::Viewer;
using namespace Ivra::Video::Decoder;

namespace {

// Four flat blocks side by side (NV12): red, green, blue, yellow.
std::vector<uint8_t> Blocks(int w, int h) {
    const uint8_t yuv[4][3] = {{81, 90, 240}, {145, 54, 34}, {41, 240, 110}, {210, 16, 146}};
    std::vector<uint8_t> p(size_t(w) * h * 3 / 2);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) p[size_t(y) * w + x] = yuv[x * 4 / w][0];
    uint8_t* uv = p.data() + size_t(w) * h;
    for (int y = 0; y < h / 2; ++y)
        for (int x = 0; x < w / 2; ++x) {
            uv[size_t(y) * w + 2 * x] = yuv[2 * x * 4 / w][1];
            uv[size_t(y) * w + 2 * x + 1] = yuv[2 * x * 4 / w][2];
        }
    return p;
}

// The real FFmpeg decoder, counting the conversions into images asked of it.
class CountingDecoder : public Ivra_FFMPEGDecoder {
public:
    explicit CountingDecoder(std::atomic<int>& conversions) : m_conversions(conversions) {}
    void ConvertToImage(void* picture, int32_t stride, uint8_t* dst, int32_t w, int32_t h) override {
        ++m_conversions;
        Ivra_FFMPEGDecoder::ConvertToImage(picture, stride, dst, w, h);
    }

private:
    std::atomic<int>& m_conversions;
};

}  // namespace

TEST(ViewerHeldPictureWindowTest, TheDecodersPicturesAreConvertedIntoTheWindowAsItDraws) {
    if (QGuiApplication::platformName() != "xcb") GTEST_SKIP() << "needs an X display ($DISPLAY)";
    RecordingSession session;
    RecordingHost host;
    RecordingUi ui;
    auto viewer = std::make_unique<Ivra_QtDesktopViewerQML>(host, session, ui);
    ASSERT_TRUE(WaitFor([&] { return viewer->GetWindow() != nullptr; }));
    QQuickWindow* window = viewer->GetWindow();
    host.viewer = viewer.get();
    if (QQuickWindow::sceneGraphBackend() != QLatin1String("software")) GTEST_SKIP() << "OpenGL scene graph";
    ASSERT_TRUE(viewer->PresentsHeldPictures());
    int presented = 0;
    viewer->SetPresentedCallback([&] { ++presented; });

    const int w = 320, h = 192;
    viewer->Initialize(w, h, nullptr);
    viewer->ResetFrame();
    viewer->Start();
    window->resize(640, 480);
    ASSERT_TRUE(WaitFor([&] { return window->isExposed() && window->width() == 640 && window->height() == 480; }));
    viewer->ResetFrame();
    QCoreApplication::processEvents();

    const std::vector<uint8_t> blocks = Blocks(w, h);
    const auto units = ivra_video_test::EncodePictures(uint32_t(w), uint32_t(h), 30, [&](int) { return blocks; }).units;
    // The reference: the decoder's own conversion of the last picture into an image of the stream's size.
    QImage reference(w, h, QImage::Format_RGB32);
    {
        Ivra_FFMPEGDecoder decoder;
        ASSERT_TRUE(decoder.Configure(w, h, 0));
        for (const auto& unit : units)
            decoder.DecodeFrame(unit.data(), unit.size(), [&](void* picture, uint64_t) {
                decoder.ConvertToImage(picture, int32_t(reference.bytesPerLine()), reference.bits(), w, h);
            }, 1000);
    }

    std::atomic<int> conversions{0};
    auto pipeline = std::make_unique<Ivra_VideoDecodePipeline>(viewer.get());
    pipeline->SetDecoderFactory([&](int32_t kind) -> std::unique_ptr<Ivra_VideoDecoder> {
        if (kind != kDecoderFFmpeg) return nullptr;
        return std::make_unique<CountingDecoder>(conversions);
    });
    ASSERT_TRUE(pipeline->ConfigureDecoder(w, h, kStreamH264));
    for (size_t i = 0; i < units.size(); ++i) {
        const int before = presented;
        ASSERT_TRUE(pipeline->ProcessFrame(units[i].data(), units[i].size(), i + 1));
        ASSERT_TRUE(WaitFor([&] { return presented > before; })) << "picture " << i;
    }
    ASSERT_TRUE(WaitFor([&] { return viewer->HeldPictureDraws().first > 0; })) << "drawn into the backing store";
    EXPECT_EQ(conversions.load(), 0) << "no picture was converted into an image";
    EXPECT_EQ(viewer->LiveImageCount(), 0) << "no image went to the window";
    // 320x192 fitted into 640x480: 640x384 between bars of 48 rows.
    const PictureBounds b = viewer->GetPictureBounds();
    EXPECT_EQ(b.left, 0);
    EXPECT_EQ(b.top, 48);
    EXPECT_EQ(b.right, 640);
    EXPECT_EQ(b.bottom, 432);

    auto expectBlocks = [&](const char* what) {
        window->update();
        QCoreApplication::processEvents();
        const QImage shown = window->grabWindow().convertToFormat(QImage::Format_RGB32);
        ASSERT_EQ(shown.size(), QSize(640, 480)) << what;
        for (int col = 0; col < 4; ++col) {
            const double fx = (col + 0.5) / 4;
            const QRgb want = reference.pixel(int(fx * w), h / 2);
            const QRgb got = shown.pixel(int(fx * 640), 240);
            EXPECT_NEAR(qRed(got), qRed(want), 6) << what << " block " << col;
            EXPECT_NEAR(qGreen(got), qGreen(want), 6) << what << " block " << col;
            EXPECT_NEAR(qBlue(got), qBlue(want), 6) << what << " block " << col;
        }
        const QRgb bar = shown.pixel(320, 20);
        EXPECT_LT(qRed(bar) + qGreen(bar) + qBlue(bar), 30) << what << ": the bars stay black";
    };
    expectBlocks("with the pipeline");
    // The window keeps its last picture after the pipeline and its decoder are gone, and draws it again.
    pipeline.reset();
    expectBlocks("after the pipeline ended");
}
