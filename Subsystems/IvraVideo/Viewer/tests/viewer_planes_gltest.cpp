// The viewer window on the OpenGL scene graph (this program forces it; the software rasteriser draws it
// here): a stream encoded by the project's x264 encoder and decoded by the real pipeline reaches the window
// as the decoder's planes, converted in the video output's shader. Checked on the window's own pixels
// against the decoder's CPU conversion (what the software scene graph shows), in both colour ranges, at the
// picture's bounds; no CPU conversion runs, the planes' memory is reused, a size change mid-stream and a
// window closed while pictures still arrive.
#include <gtest/gtest.h>

#include <QAbstractVideoSurface>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QQuickWindow>
#include <QVideoSurfaceFormat>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "Subsystems/IvraVideo/Decoder/Ivra_FFMPEGDecoder.h"
#include "Subsystems/IvraVideo/Viewer/DesktopViewerController.h"
#include "Subsystems/IvraVideo/Viewer/Ivra_LocalViewerPorts.h"
#include "Subsystems/IvraVideo/Viewer/Ivra_QtDesktopViewerQML.h"
#include "Subsystems/IvraVideo/Viewer/Ivra_VideoDecodePipeline.h"
#include "Subsystems/IvraVideo/Viewer/Ivra_ViewerPlaneFrames.h"
#include "Subsystems/IvraVideo/Viewer/Ivra_ViewerPresentPath.h"
#include "decoder_stream_support.h"
#include "viewer_doubles.h"
#include "viewer_test_access.h"

using namespace ivra_viewer_test;
using namespace Ivra::Video::Viewer;
using namespace Ivra::Video::Decoder;

namespace {

// A grid of blocks of flat colour (cols x rows, 16-pixel aligned), the palette shifted by `shift`.
struct YuvColour {
    uint8_t y, u, v;
};
const YuvColour kPalette[] = {
    {81, 90, 240},   // red
    {145, 54, 34},   // green
    {41, 240, 110},  // blue
    {210, 16, 146},  // yellow
    {170, 166, 16},  // cyan
    {106, 202, 222}, // magenta
    {180, 128, 128}, // light grey
    {30, 128, 128},  // near black
};
constexpr int kCols = 4, kRows = 2;

std::vector<uint8_t> BlocksNv12(int w, int h, int shift) {
    std::vector<uint8_t> p(size_t(w) * h * 3 / 2);
    auto colour = [&](int x, int y) { return kPalette[(shift + (y * kRows / h) * kCols + x * kCols / w) % 8]; };
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) p[size_t(y) * w + x] = colour(x, y).y;
    }
    uint8_t* uv = p.data() + size_t(w) * h;
    for (int y = 0; y < h / 2; ++y) {
        for (int x = 0; x < w / 2; ++x) {
            uv[size_t(y) * w + 2 * x] = colour(2 * x, 2 * y).u;
            uv[size_t(y) * w + 2 * x + 1] = colour(2 * x, 2 * y).v;
        }
    }
    return p;
}

// frames pictures of the blocks through the project's x264 encoder, in the given range.
std::vector<std::vector<uint8_t>> EncodeBlocks(int w, int h, int frames, int shift, bool fullRange) {
    const std::vector<uint8_t> planes = BlocksNv12(w, h, shift);
    return ivra_video_test::EncodePictures(uint32_t(w), uint32_t(h), frames, [&](int) { return planes; }, fullRange)
        .units;
}

// The software scene graph's picture: the decoder's own conversion of the stream's last picture.
QImage CpuConversion(const std::vector<std::vector<uint8_t>>& units, int w, int h) {
    Ivra_FFMPEGDecoder decoder;
    EXPECT_TRUE(decoder.Configure(w, h, 0));
    QImage out(w, h, QImage::Format_RGB32);
    for (const auto& unit : units) {
        decoder.DecodeFrame(unit.data(), unit.size(), [&](void* picture, uint64_t) {
            decoder.ConvertToImage(picture, int32_t(out.bytesPerLine()), out.bits(), w, h);
        }, 1000);
    }
    return out;
}

// The real FFmpeg decoder, counting the CPU conversions asked of it.
class CountingDecoder : public Ivra_VideoDecoder {
public:
    explicit CountingDecoder(std::atomic<int>& conversions) : m_conversions(conversions) {}
    bool Initialize() override { return m_real.Initialize(); }
    bool Configure(int32_t w, int32_t h, int32_t hevc) override { return m_real.Configure(w, h, hevc); }
    void ConvertToImage(void* picture, int32_t stride, uint8_t* dst, int32_t w, int32_t h) override {
        ++m_conversions;
        m_real.ConvertToImage(picture, stride, dst, w, h);
    }
    bool GetPlanes(void* picture, PicturePlanes& planes) override { return m_real.GetPlanes(picture, planes); }
    bool DecodeFrame(const uint8_t* b, uint64_t n, const DecodeCallback& cb, uint32_t t) override {
        return m_real.DecodeFrame(b, n, cb, t);
    }
    bool IsInitialized() override { return m_real.IsInitialized(); }
    bool GetOutputMode() override { return m_real.GetOutputMode(); }
    void SetOutputMode(bool mode) override { m_real.SetOutputMode(mode); }
    bool InitDecoder() override { return m_real.InitDecoder(); }

private:
    Ivra_FFMPEGDecoder m_real;
    std::atomic<int>& m_conversions;
};

class ViewerPlanesWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (QGuiApplication::platformName() != "xcb") GTEST_SKIP() << "needs an X display ($DISPLAY)";
        m_viewer = std::make_unique<Ivra_QtDesktopViewerQML>(m_host, m_session, m_ui);
        ASSERT_TRUE(WaitFor([&] { return m_viewer->GetWindow() != nullptr; }));
        m_window = m_viewer->GetWindow();
        m_host.viewer = m_viewer.get();
        m_local.setViewer(m_viewer.get());
        m_viewer->SetPresentedCallback([this] { ++m_presented; });
    }
    void TearDown() override { m_viewer.reset(); }

    void Show(int streamW, int streamH, int windowW, int windowH) {
        m_viewer->Initialize(streamW, streamH, nullptr);
        m_viewer->ResetFrame();
        m_viewer->Start();
        m_window->resize(windowW, windowH);
        ASSERT_TRUE(WaitFor([&] {
            return m_window->isExposed() && m_window->width() == windowW && m_window->height() == windowH;
        }));
        ASSERT_TRUE(WaitFor([&] { return m_viewer->GetController()->videoSurface() != nullptr; }));
        m_viewer->ResetFrame();  // measures the window at its size
        QCoreApplication::processEvents();
    }
    std::unique_ptr<Ivra_VideoDecodePipeline> Pipeline(Ivra_DesktopViewerHost* host) {
        auto p = host ? std::make_unique<Ivra_VideoDecodePipeline>(m_viewer.get(), *host)
                      : std::make_unique<Ivra_VideoDecodePipeline>(m_viewer.get());
        p->SetDecoderFactory([this](int32_t kind) -> std::unique_ptr<Ivra_VideoDecoder> {
            if (kind != kDecoderFFmpeg) return nullptr;
            return std::make_unique<CountingDecoder>(m_conversions);
        });
        return p;
    }
    // Feeds the units paced like a live stream and waits until the last one is on the window.
    void Feed(Ivra_VideoDecodePipeline& p, const std::vector<std::vector<uint8_t>>& units) {
        const uint64_t decoded0 = p.GetDecodedFrameCount();
        for (size_t i = 0; i < units.size(); ++i) {
            const int presented = m_presented;
            ASSERT_TRUE(p.ProcessFrame(units[i].data(), units[i].size(), i + 1));
            ASSERT_TRUE(WaitFor([&] { return p.GetDecodedFrameCount() == decoded0 + i + 1; }));
            // Each picture is decoded with nothing behind it: it is shown, not dropped.
            ASSERT_TRUE(WaitFor([&] { return m_presented > presented; })) << "picture " << i;
        }
    }
    QImage Grab() {
        m_window->update();
        QCoreApplication::processEvents();
        return m_window->grabWindow().convertToFormat(QImage::Format_RGB32);
    }
    // Compares the centre of each block on the window (inside the picture's bounds) with the CPU conversion.
    void ExpectBlocksLike(const QImage& window, const QImage& reference, const char* what) {
        const PictureBounds b = m_viewer->GetPictureBounds();
        ASSERT_GT(b.right - b.left, 0);
        ASSERT_GT(b.bottom - b.top, 0);
        for (int row = 0; row < kRows; ++row) {
            for (int col = 0; col < kCols; ++col) {
                const double fx = (col + 0.5) / kCols, fy = (row + 0.5) / kRows;
                const QRgb want = reference.pixel(int(fx * reference.width()), int(fy * reference.height()));
                const QPoint at(int(b.left + fx * (b.right - b.left)), int(b.top + fy * (b.bottom - b.top)));
                ASSERT_TRUE(window.rect().contains(at)) << what;
                const QRgb got = window.pixel(at);
                EXPECT_NEAR(qRed(got), qRed(want), 6) << what << " block " << col << "," << row;
                EXPECT_NEAR(qGreen(got), qGreen(want), 6) << what << " block " << col << "," << row;
                EXPECT_NEAR(qBlue(got), qBlue(want), 6) << what << " block " << col << "," << row;
            }
        }
    }

    RecordingSession m_session;
    RecordingHost m_host;
    RecordingUi m_ui;
    Ivra_LocalViewerHost m_local;
    std::unique_ptr<Ivra_QtDesktopViewerQML> m_viewer;
    QQuickWindow* m_window = nullptr;
    std::atomic<int> m_conversions{0};
    int m_presented = 0;
};

}  // namespace

// In each colour range, straight from the pipeline and through a host that passes the pictures on as
// they are: the planes reach the video output as YUV420P with the range's colour space, the window shows
// the CPU conversion's colours at the picture's bounds (letterboxed), no conversion ran, the overlays and
// the cursor are where the image path puts them, and the planes' memory comes back for the next pictures.
// A host that draws into the pictures gets images, as before.
TEST_F(ViewerPlanesWindowTest, PlanesShowTheColoursOfTheCpuConversionWithoutConvertingOnTheCpu) {
    ASSERT_EQ(ChoosePresentPath(), PresentPath::OpenGL);
    ASSERT_TRUE(m_viewer->PresentsPlanes());
    const int w = 320, h = 192;
    Show(w, h, 640, 480);
    struct Case {
        const char* name;
        bool fullRange;
        Ivra_DesktopViewerHost* host;
    } cases[] = {
        {"video range, straight", false, nullptr},
        {"full range, straight", true, nullptr},
        {"video range, through a host that passes pictures on", false, &m_local},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto units = EncodeBlocks(w, h, 40, c.fullRange ? 3 : 0, c.fullRange);
        const QImage reference = CpuConversion(units, w, h);
        m_conversions = 0;
        const uint64_t made0 = QtDesktopViewerTestAccess::PlaneBuffersMade(*m_viewer);
        m_viewer->ShowSecureDesktopLock();
        auto p = Pipeline(c.host);
        ASSERT_TRUE(p->ConfigureDecoder(w, h, kStreamH264));
        Feed(*p, units);
        const QVideoSurfaceFormat format = m_viewer->GetController()->videoSurface()->surfaceFormat();
        EXPECT_EQ(format.pixelFormat(), c.fullRange ? QVideoFrame::Format_YV12 : QVideoFrame::Format_YUV420P);
        EXPECT_EQ(format.frameSize(), QSize(w, h));
        EXPECT_EQ(format.yCbCrColorSpace(),
                  c.fullRange ? QVideoSurfaceFormat::YCbCr_JPEG : QVideoSurfaceFormat::YCbCr_BT601);
        EXPECT_EQ(m_conversions.load(), 0) << "no picture was converted on the CPU";
        EXPECT_EQ(m_viewer->LiveImageCount(), 0) << "no image went to the window";
        EXPECT_LE(QtDesktopViewerTestAccess::PlaneBuffersMade(*m_viewer) - made0, Ivra_ViewerPlaneFrames::kKeptBuffers + 1)
            << "40 pictures in a few buffers";
        // 320x192 fitted into 640x480: 640x384 between bars of 48 rows.
        const PictureBounds b = m_viewer->GetPictureBounds();
        EXPECT_EQ(b.left, 0);
        EXPECT_EQ(b.top, 48);
        EXPECT_EQ(b.right, 640);
        EXPECT_EQ(b.bottom, 432);
        const QImage shown = Grab();
        ASSERT_EQ(shown.size(), QSize(640, 480));
        ExpectBlocksLike(shown, reference, c.name);
        const QRgb bar = shown.pixel(320, 20);
        EXPECT_LT(qRed(bar) + qGreen(bar) + qBlue(bar), 30) << "the bars stay black";
        EXPECT_FALSE(m_viewer->GetController()->secureDesktopLockVisible()) << "a picture hides the lock";
        // The remote cursor at the picture's centre is at the window's centre (the picture in window pixels).
        m_viewer->SetCursorPosition(0.5f, 0.5f, false);
        ASSERT_TRUE(WaitFor([&] { return m_viewer->GetController()->cursorY() > 0; }));
        EXPECT_NEAR(m_viewer->GetController()->cursorX(), 320, 1);
        EXPECT_NEAR(m_viewer->GetController()->cursorY(), 240, 1);
    }

    // The application's host draws the cursor into the pictures: they come to it as images.
    const auto units = EncodeBlocks(w, h, 5, 0, false);
    m_conversions = 0;
    auto p = Pipeline(&m_host);
    ASSERT_TRUE(p->ConfigureDecoder(w, h, kStreamH264));
    for (size_t i = 0; i < units.size(); ++i) {
        ASSERT_TRUE(p->ProcessFrame(units[i].data(), units[i].size(), i + 1));
        ASSERT_TRUE(WaitFor([&] { return p->GetDecodedFrameCount() == i + 1; }));
    }
    ASSERT_TRUE(WaitFor([&] { return m_viewer->LiveImageCount() >= 1; }));
    EXPECT_GE(m_conversions.load(), 1);
}

// The stream changes size mid-stream (the session configures the decoder again): the next pictures are
// of the new size, at the new bounds, in their colours, and the old size's buffers are not kept.
TEST_F(ViewerPlanesWindowTest, AStreamThatChangesSizeShowsTheNewSizeAtItsBounds) {
    Show(320, 192, 640, 480);
    auto p = Pipeline(nullptr);
    ASSERT_TRUE(p->ConfigureDecoder(320, 192, kStreamH264));
    Feed(*p, EncodeBlocks(320, 192, 10, 0, false));
    EXPECT_EQ(m_viewer->GetPictureBounds().top, 48);

    // 480x480: square, so pillarboxed in the 640x480 window.
    const int w = 480, h = 480;
    const auto units = EncodeBlocks(w, h, 20, 5, false);
    const QImage reference = CpuConversion(units, w, h);
    const uint64_t made0 = QtDesktopViewerTestAccess::PlaneBuffersMade(*m_viewer);
    ASSERT_TRUE(p->ConfigureDecoder(w, h, kStreamH264));
    Feed(*p, units);
    EXPECT_EQ(m_viewer->GetController()->videoSurface()->surfaceFormat().frameSize(), QSize(w, h));
    const PictureBounds b = m_viewer->GetPictureBounds();
    EXPECT_EQ(b.left, 80);
    EXPECT_EQ(b.right, 560);
    EXPECT_EQ(b.top, 0);
    EXPECT_EQ(b.bottom, 480);
    ExpectBlocksLike(Grab(), reference, "after the size change");
    EXPECT_LE(QtDesktopViewerTestAccess::PlaneBuffersMade(*m_viewer) - made0, Ivra_ViewerPlaneFrames::kKeptBuffers + 1);
    EXPECT_EQ(m_conversions.load(), 0);
}

// The user closes the window while pictures keep coming from the decode thread, then the pipeline and
// the viewer go while a picture handed over still waits for the GUI thread: nothing crashes, the frames
// still held elsewhere keep their memory until Qt lets go of them.
TEST_F(ViewerPlanesWindowTest, TheWindowClosedWhilePicturesStillArrive) {
    const int w = 320, h = 192;
    Show(w, h, 640, 480);
    const auto units = EncodeBlocks(w, h, 60, 0, false);
    auto p = Pipeline(nullptr);
    ASSERT_TRUE(p->ConfigureDecoder(w, h, kStreamH264));
    std::atomic<bool> stop{false};
    std::atomic<size_t> fed{0};
    std::thread feeder([&] {
        for (size_t i = 0; i < units.size() && !stop; ++i) {
            p->ProcessFrame(units[i].data(), units[i].size(), i + 1);
            fed = i + 1;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    ASSERT_TRUE(WaitFor([&] { return m_presented >= 5; }));
    m_viewer->Close();
    ASSERT_TRUE(WaitFor([&] { return m_session.closes.load() > 0; })) << "closing the window closes the connection";
    ASSERT_TRUE(WaitFor([&] { return fed == units.size(); }));
    feeder.join();
    ASSERT_TRUE(WaitFor([&] { return p->GetDecodedFrameCount() + uint64_t(p->GetSkippedFrameCount()) >= units.size(); }));
    EXPECT_EQ(m_conversions.load(), 0);
    // A frame kept past the viewer (as the scene graph may keep one) and planes handed over that the GUI
    // thread never takes: the viewer goes first.
    QVideoFrame kept;
    PicturePlanes planes;
    std::vector<uint8_t> y(size_t(w) * h, 100), u(size_t(w / 2) * (h / 2), 128), v(size_t(w / 2) * (h / 2), 128);
    planes.width = w;
    planes.height = h;
    planes.data[0] = y.data();
    planes.data[1] = u.data();
    planes.data[2] = v.data();
    planes.stride[0] = w;
    planes.stride[1] = planes.stride[2] = w / 2;
    p.reset();
    std::thread other([&] { EXPECT_TRUE(m_viewer->PresentPlanes(planes)); });
    other.join();
    {
        auto pool = Ivra_ViewerPlaneFrames::Create();
        kept = pool->Copy(planes);
        ASSERT_TRUE(kept.isValid());
    }
    m_viewer.reset();
    QCoreApplication::processEvents();
    ASSERT_TRUE(kept.map(QAbstractVideoBuffer::ReadOnly)) << "a frame outlives its pool";
    EXPECT_EQ(kept.bits(0)[0], 100);
    EXPECT_EQ(kept.bits(1)[0], 128);
    EXPECT_EQ(kept.bytesPerLine(0), w);
    kept.unmap();
}
