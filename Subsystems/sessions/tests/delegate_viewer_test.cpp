// The delegate's viewer role: frames make one viewer window through the controller's viewer factory (a new
// size reconfigures it; without a factory the stream is refused), peer sizes and codecs are checked, the
// host's monitor list is walked within its body, bad or over-size cursor images are ignored, and against the
// delegate's own host role on a private X server the stream is decoded into the window and the viewer's
// pointer moves the host's pointer.
#include <gtest/gtest.h>
#include "Subsystems/protocol/tests/encryption_settings_test_access.h"
#include "Subsystems/protocol/tests/frame_stats_test_access.h"
#include "Subsystems/protocol/tests/rds_test_ports.h"

#include <turbojpeg.h>
#include <zlib.h>

#include <QBuffer>
#include <QImage>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "Platform/gfx/duplication.h"
#include "Subsystems/IvraVideo/tests/video_test_access.h"
#include "Subsystems/IvraVideo/Ivra_VideoPipeline.h"
#include "Subsystems/IvraVideo/Viewer/Ivra_VideoDecodePipeline.h"
#include "Subsystems/IvraVideo/Viewer/tests/viewer_doubles.h"
#include "Subsystems/IvraVideo/tests/video_test_support.h"
#include "Subsystems/protocol/Ivra_RDPEncryptionSettings.h"
#include "Subsystems/protocol/Ivra_RDPFrameStats.h"
#include "Subsystems/protocol/tests/roles_support.h"
#include "Subsystems/sessions/delegate/Ivra_CursorPng.h"
#include "Subsystems/sessions/delegate/Ivra_DelegateController.h"
#include "Subsystems/sessions/delegate/Ivra_MainAppConnectionDelegate.h"
#include "Subsystems/sessions/tests/delegate_test_access.h"
#include "Subsystems/sessions/tests/delegate_test_support.h"
#include "Subsystems/sessions/delegate/Ivra_ScreenChoice.h"
#include "Subsystems/sessions/input/Ivra_RemoteInput.h"
#include "Subsystems/sessions/kms/Ivra_LocalInputCapture.h"
// Xlib last: its macros clash with the protocol buffers headers.
#include "Subsystems/IvraVideo/tests/x11_capture_support.h"

namespace {

using namespace Ivra::Protocol::RDS;
using Ivra::Video::Decoder::Ivra_VideoDecodePipeline;
using ivra_viewer_test::RecordingViewer;

class TestViewerFactory;

// The program's part in these tests: a window decodes through the real pipeline into a recording viewer
// and counts what it is told.
class TestViewerWindow : public Ivra_ViewerWindow {
public:
    explicit TestViewerWindow(TestViewerFactory& factory) : m_factory(factory) {}
    ~TestViewerWindow() override;
    bool configureStream(int32_t w, int32_t h, int32_t codec) override {
        if (pipeline) {
            pipeline->ReleaseDecoder();
        } else {
            pipeline = std::make_unique<Ivra_VideoDecodePipeline>(&viewer);
        }
        pipeline->ConfigureDecoder(w, h, codec);
        viewer.Initialize(w, h, nullptr);
        return pipeline->HasDecoder();
    }
    void show() override { ++shows; }
    void presentFrame(const uint8_t* bytes, size_t length, uint64_t n) override { pipeline->ProcessFrame(bytes, length, n); }
    void setCursorPosition(double, double, bool) override;
    void setCursorImage(const Ivra_Bitmap& image, uint32_t hx, uint32_t, uint32_t, uint32_t) override;
    void showSecureDesktopLock() override { ++secureLocks; }
    void showProtectedContentWarning() override { ++protectedWarnings; }

    RecordingViewer viewer;
    std::atomic<int> secureLocks{0}, protectedWarnings{0};
    Ivra::Video::Viewer::Ivra_ViewerSession* session = nullptr;  // what the delegate handed the window
    std::unique_ptr<Ivra_VideoDecodePipeline> pipeline;  // deleted before the viewer
    std::atomic<int> shows{0};

private:
    TestViewerFactory& m_factory;
};

class TestViewerFactory : public Ivra_ViewerFactory {
public:
    std::unique_ptr<Ivra_ViewerWindow> createViewer(float, const std::wstring& id,
                                                    Ivra::Video::Viewer::Ivra_ViewerSession& s) override {
        auto w = std::make_unique<TestViewerWindow>(*this);
        w->session = &s;
        std::lock_guard<std::mutex> l(lock);
        ++made;
        madeFor = id;
        current = w.get();
        return w;
    }
    // f gets the window that exists now (null when none), which cannot go away meanwhile.
    template <class F>
    auto With(F f) {
        std::lock_guard<std::mutex> l(lock);
        return f(current);
    }
    void Gone(TestViewerWindow* w) {
        std::lock_guard<std::mutex> l(lock);
        ++destroyed;
        if (current == w) current = nullptr;
    }

    std::mutex lock;
    TestViewerWindow* current = nullptr;
    std::wstring madeFor;
    std::vector<int> cursorSizes;
    uint32_t cursorHotX = 0;
    std::atomic<int> made{0}, destroyed{0}, cursorMoves{0};
};

TestViewerWindow::~TestViewerWindow() {
    pipeline.reset();
    m_factory.Gone(this);
}
void TestViewerWindow::setCursorPosition(double, double, bool) { ++m_factory.cursorMoves; }
void TestViewerWindow::setCursorImage(const Ivra_Bitmap& image, uint32_t hx, uint32_t, uint32_t, uint32_t) {
    std::lock_guard<std::mutex> l(m_factory.lock);
    m_factory.cursorSizes.push_back(image.width);
    m_factory.cursorHotX = hx;
}

class ViewerController : public ivra_delegate_test::QuietController {
public:
    void desktopConnectSuccessful(const std::wstring&) override { ++connected; }
    void connectionEnded(const std::wstring&) override { ++ended; }
    Ivra_ViewerFactory* viewerFactory() override { return &factory; }
    void reportScreens(const std::vector<Ivra_ScreenChoice>& s, const std::wstring& id) override {
        std::lock_guard<std::mutex> l(lock);
        screens = s;
        screensFor = id;
        ++screenReports;
    }

    TestViewerFactory factory;
    std::mutex lock;
    std::vector<Ivra_ScreenChoice> screens;
    std::wstring screensFor;
    std::atomic<int> connected{0}, ended{0}, screenReports{0};
};

// A PNG made by Qt (an encoder independent of the delegate's decoder).
std::vector<uint8_t> QtPng(const QImage& image) {
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return std::vector<uint8_t>(png.begin(), png.end());
}

std::vector<uint8_t> Jpeg(int w, int h) {
    std::vector<uint8_t> rgb(size_t(w) * h * 3);
    for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = uint8_t(i * 7);
    tjhandle tj = tjInitCompress();
    unsigned char* out = nullptr;
    unsigned long size = 0;
    tjCompress2(tj, rgb.data(), w, 0, h, TJPF_RGB, &out, &size, TJSAMP_420, 80, 0);
    std::vector<uint8_t> bytes(out, out + size);
    tjFree(out);
    tjDestroy(tj);
    return bytes;
}

void PutBE32(std::vector<uint8_t>& v, uint32_t x) {
    for (int s = 24; s >= 0; s -= 8) v.push_back(uint8_t(x >> s));
}
std::vector<uint8_t> Record(uint32_t index, const std::vector<uint8_t>& image, uint32_t claimedLength) {
    std::vector<uint8_t> r;
    for (uint32_t x : {1u, index, 64u, 48u, claimedLength}) PutBE32(r, x);
    r.insert(r.end(), image.begin(), image.end());
    return r;
}

class DelegateViewerTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_delegate = std::make_unique<Ivra_MainAppConnectionDelegate>(&m_controller, rds_test::SharedPorts().Ports(), &m_controller);
        m_delegate->setConnectionId(L"viewer-1");
    }
    // The current window's pipeline and viewer, read while the window cannot go away.
    Ivra_VideoDecodePipeline* Pipeline() {
        return m_controller.factory.With([](TestViewerWindow* w) { return w ? w->pipeline.get() : nullptr; });
    }
    int Shows() {
        return m_controller.factory.With([](TestViewerWindow* w) { return w ? w->shows.load() : -1; });
    }
    int32_t ViewerStream(bool width) {
        return m_controller.factory.With([width](TestViewerWindow* w) {
            return !w ? -1 : width ? w->viewer.GetStreamWidth() : w->viewer.GetStreamHeight();
        });
    }
    ViewerController m_controller;
    std::unique_ptr<Ivra_MainAppConnectionDelegate> m_delegate;
};

TEST_F(DelegateViewerTest, FirstFrameMakesOneWindowAndPipelineAndANewSizeReconfiguresThem) {
    const uint8_t junk[16] = {0, 0, 0, 1, 0x65};
    EXPECT_EQ(m_delegate->handleDisplayFramePacket(1280, 720, 1, junk, sizeof(junk), 1), 0);
    auto* pipeline = Pipeline();
    ASSERT_NE(pipeline, nullptr);
    EXPECT_EQ(m_controller.factory.made.load(), 1);
    EXPECT_EQ(m_controller.factory.madeFor, L"viewer-1");
    EXPECT_TRUE(m_delegate->hasViewerWindow());
    EXPECT_EQ(ViewerStream(true), 1280);
    EXPECT_EQ(Shows(), 1);
    // The same size and codec: nothing is made again.
    m_delegate->handleDisplayFramePacket(1280, 720, 1, junk, sizeof(junk), 2);
    EXPECT_EQ(Pipeline(), pipeline);
    EXPECT_EQ(Shows(), 1);
    // Another size, then another codec: the same pipeline and window, reconfigured.
    m_delegate->handleDisplayFramePacket(800, 600, 1, junk, sizeof(junk), 3);
    EXPECT_EQ(Pipeline(), pipeline);
    EXPECT_EQ(pipeline->GetWidth(), 800);
    EXPECT_EQ(ViewerStream(false), 600);
    m_delegate->handleDisplayFramePacket(800, 600, 2, junk, sizeof(junk), 4);
    EXPECT_EQ(pipeline->GetStreamType(), 2);
    EXPECT_EQ(m_controller.factory.made.load(), 1);
    EXPECT_EQ(Shows(), 3);
    EXPECT_EQ(m_delegate->framesReceived(), 4u);
    // destroyDecoder deletes the window with its pipeline.
    m_delegate->destroyDecoder();
    EXPECT_FALSE(m_delegate->hasViewerWindow());
    EXPECT_EQ(Pipeline(), nullptr);
    EXPECT_EQ(m_controller.factory.destroyed.load(), 1);
    // The next stream makes a new window.
    m_delegate->handleDisplayFramePacket(800, 600, 1, junk, sizeof(junk), 5);
    EXPECT_EQ(m_controller.factory.made.load(), 2);
    EXPECT_EQ(Shows(), 1);
}

TEST(DelegateViewerPorts, AStreamWithoutAViewerFactoryIsRefused) {
    const uint8_t junk[16] = {0, 0, 0, 1, 0x65};
    for (bool withController : {true, false}) {
        ivra_delegate_test::QuietController controller;  // no viewer factory
        Ivra_MainAppConnectionDelegate delegate(withController ? &controller : nullptr, rds_test::SharedPorts().Ports(),
                                                withController ? &controller : nullptr);
        EXPECT_EQ(delegate.handleDisplayFramePacket(1280, 720, 1, junk, sizeof(junk), 1), -1) << withController;
        EXPECT_EQ(delegate.handleDisplayFramePacket(1280, 720, 1, junk, sizeof(junk), 2), -1) << withController;
        EXPECT_FALSE(delegate.hasViewerWindow());
        EXPECT_EQ(delegate.framesReceived(), 0u);
    }
}

TEST_F(DelegateViewerTest, FramesOfImpossibleSizesOrUnknownCodecsAreRefused) {
    const uint8_t junk[8] = {0, 0, 0, 1};
    struct Case { uint32_t w, h, codec; };
    for (const Case& c : {Case{0, 720, 1}, Case{1280, 0, 1}, Case{8193, 720, 1}, Case{1280, 8193, 1},
                          Case{0xFFFFFFFFu, 720, 1}, Case{1280, 720, 0}, Case{1280, 720, 3}}) {
        EXPECT_EQ(m_delegate->handleDisplayFramePacket(c.w, c.h, c.codec, junk, sizeof(junk), 1), -1)
            << c.w << "x" << c.h << " codec " << c.codec;
    }
    EXPECT_EQ(Pipeline(), nullptr);
    EXPECT_EQ(m_controller.factory.made.load(), 0);
    EXPECT_EQ(m_delegate->handleDisplayFramePacket(8192, 8192, 2, junk, sizeof(junk), 1), 0);  // the largest allowed
    EXPECT_EQ(m_controller.factory.made.load(), 1);
}

TEST_F(DelegateViewerTest, MonitorListIsWalkedWithinItsBody) {
    const std::vector<uint8_t> a = Jpeg(64, 48), b = Jpeg(32, 24);
    std::vector<uint8_t> two = Record(0, a, uint32_t(a.size()));
    const std::vector<uint8_t> second = Record(1, b, uint32_t(b.size()));
    two.insert(two.end(), second.begin(), second.end());
    const std::vector<uint8_t> lying = Record(0, a, uint32_t(a.size() + 1));
    struct Case {
        const char* name;
        uint32_t count;
        std::vector<uint8_t> body;
        size_t expected;
    };
    const std::vector<Case> cases = {
        {"empty list", 0, {}, 0},
        {"two monitors", 2, two, 2},
        {"count beyond the records", 5, two, 2},
        {"header cut short", 1, std::vector<uint8_t>(two.begin(), two.begin() + 12), 0},
        {"image cut short", 2, std::vector<uint8_t>(two.begin(), two.end() - 1), 1},
        {"image length beyond the body", 1, lying, 0},
        {"huge image length", 1, Record(0, a, 0xFFFFFFF0u), 0},
    };
    for (const Case& c : cases) {
        m_delegate->DisplayListReceived(c.count, c.body.empty() ? nullptr : c.body.data(), c.body.size());
        std::lock_guard<std::mutex> l(m_controller.lock);
        ASSERT_EQ(m_controller.screens.size(), c.expected) << c.name;
        EXPECT_EQ(m_controller.screensFor, L"viewer-1") << c.name;
        for (size_t i = 0; i < c.expected; ++i) {
            const Ivra_ScreenChoice& s = m_controller.screens[i];
            EXPECT_EQ(s.displayId, int32_t(i)) << c.name;
            EXPECT_EQ(s.thumbnail.width, i == 0 ? 64 : 32) << c.name;
            EXPECT_EQ(s.thumbnail.height, i == 0 ? 48 : 24) << c.name;
            ASSERT_FALSE(s.thumbnail.isNull()) << c.name;
            EXPECT_EQ(s.imageUrl.rfind("data:image/png;base64,", 0), 0u) << c.name;
            // The data URL holds a PNG of the thumbnail, pixel for pixel (opaque).
            const QByteArray png = QByteArray::fromBase64(QByteArray::fromStdString(s.imageUrl.substr(22)));
            QImage back;
            EXPECT_TRUE(back.loadFromData(png, "PNG")) << c.name;
            ASSERT_EQ(back.size(), QSize(s.thumbnail.width, s.thumbnail.height)) << c.name;
            back = back.convertToFormat(QImage::Format_ARGB32);
            for (int y = 0; y < back.height(); y += 7)
                for (int x = 0; x < back.width(); x += 5)
                    EXPECT_EQ(back.pixel(x, y), *reinterpret_cast<const uint32_t*>(
                                                    &s.thumbnail.bgra[(size_t(y) * s.thumbnail.width + x) * 4]))
                        << c.name << " at " << x << "," << y;
        }
    }
    EXPECT_EQ(m_controller.screenReports.load(), int(cases.size()));
}

TEST_F(DelegateViewerTest, BadOrOversizeCursorImagesAreIgnoredAndGoodOnesReachTheWindow) {
    QImage red(24, 24, QImage::Format_ARGB32);
    red.fill(QColor(255, 0, 0, 128));
    // A peer's pointer image is at most 256 pixels on each side.
    static_assert(kMaxPeerCursorSide == 256, "the cases below pin the peer's cursor limit");
    QImage wide(257, 2, QImage::Format_ARGB32), tall(2, 257, QImage::Format_ARGB32),
        largest(256, 256, QImage::Format_ARGB32);
    wide.fill(Qt::blue);
    tall.fill(Qt::blue);
    largest.fill(Qt::blue);
    QImage gray(16, 8, QImage::Format_Grayscale8), indexed = red.convertToFormat(QImage::Format_Indexed8);
    gray.fill(200);
    const std::vector<uint8_t> good = QtPng(red);
    const std::vector<uint8_t> junk = {1, 2, 3, 4, 5};
    struct Case {
        const char* name;
        std::vector<uint8_t> png;
        int width;  // 0: ignored
    };
    const std::vector<Case> cases = {
        {"junk", junk, 0},
        {"empty", {}, 0},
        {"cut short", std::vector<uint8_t>(good.begin(), good.begin() + good.size() / 2), 0},
        {"wider than a peer may send", QtPng(wide), 0},
        {"taller than a peer may send", QtPng(tall), 0},
        {"the largest a peer may send", QtPng(largest), 256},
        {"grey", QtPng(gray), 16},
        {"palette", QtPng(indexed), 24},
        {"straight alpha", good, 24},
    };
    // The image and the position before the first frame are kept for the window.
    m_delegate->UpdateCursorImage(good.data(), good.size(), 3, 4, 1280, 720);
    m_delegate->UpdateCursorLocation(0.25f, 0.25f, false);
    EXPECT_EQ(m_controller.factory.cursorMoves.load(), 0);
    const uint8_t frame[16] = {0, 0, 0, 1, 0x65};
    m_delegate->handleDisplayFramePacket(1280, 720, 1, frame, sizeof(frame), 1);
    EXPECT_EQ(m_controller.factory.cursorMoves.load(), 1);
    {
        std::lock_guard<std::mutex> l(m_controller.factory.lock);
        ASSERT_EQ(m_controller.factory.cursorSizes, std::vector<int>{24});
        EXPECT_EQ(m_controller.factory.cursorHotX, 3u);
    }
    for (const Case& c : cases) {
        const size_t before = m_controller.factory.With([&](TestViewerWindow*) { return m_controller.factory.cursorSizes.size(); });
        m_delegate->UpdateCursorImage(c.png.empty() ? nullptr : c.png.data(), c.png.size(), 5, 1, 1280, 720);
        std::lock_guard<std::mutex> l(m_controller.factory.lock);
        if (c.width == 0) {
            EXPECT_EQ(m_controller.factory.cursorSizes.size(), before) << c.name;
        } else {
            ASSERT_EQ(m_controller.factory.cursorSizes.size(), before + 1) << c.name;
            EXPECT_EQ(m_controller.factory.cursorSizes.back(), c.width) << c.name;
            EXPECT_EQ(m_controller.factory.cursorHotX, 5u) << c.name;
        }
    }
    m_delegate->UpdateCursorLocation(0.5f, 0.25f, false);
    EXPECT_EQ(m_controller.factory.cursorMoves.load(), 2);
}

// The delegate's PNG codec against Qt's: the pixels survive both ways, and a header claiming more than the
// caller allows is refused before any pixel is read.
TEST(DelegatePng, RoundTripsAgainstQtAndRefusesOversizeHeaders) {
    QImage image(13, 7, QImage::Format_ARGB32);
    for (int y = 0; y < 7; ++y)
        for (int x = 0; x < 13; ++x) image.setPixel(x, y, qRgba(x * 19, y * 36, 255 - x * 9, 40 + x * 15));
    Ivra_Bitmap decoded;
    const std::vector<uint8_t> qtPng = QtPng(image);
    ASSERT_TRUE(Ivra_DecodePng(qtPng.data(), qtPng.size(), 64, decoded));
    ASSERT_EQ(decoded.width, 13);
    ASSERT_EQ(decoded.height, 7);
    for (int y = 0; y < 7; ++y)
        for (int x = 0; x < 13; ++x)
            EXPECT_EQ(*reinterpret_cast<const uint32_t*>(&decoded.bgra[(size_t(y) * 13 + x) * 4]), image.pixel(x, y))
                << x << "," << y;
    for (bool alpha : {true, false}) {
        const std::vector<uint8_t> ours = Ivra_EncodePng(decoded.bgra.data(), 13, 7, 13 * 4, alpha);
        QImage back;
        ASSERT_TRUE(back.loadFromData(ours.data(), int(ours.size()), "PNG")) << alpha;
        back = back.convertToFormat(QImage::Format_ARGB32);
        ASSERT_EQ(back.size(), QSize(13, 7));
        for (int y = 0; y < 7; ++y)
            for (int x = 0; x < 13; ++x) {
                const QRgb want = alpha ? image.pixel(x, y) : (image.pixel(x, y) | 0xFF000000u);
                EXPECT_EQ(back.pixel(x, y), want) << alpha << " " << x << "," << y;
            }
    }
    EXPECT_FALSE(Ivra_DecodePng(qtPng.data(), qtPng.size(), 12, decoded)) << "wider than allowed";
    EXPECT_TRUE(decoded.isNull());
    EXPECT_FALSE(Ivra_DecodePng(qtPng.data(), qtPng.size(), 6, decoded)) << "taller than allowed";
    // A valid header claiming 30000 x 30000 (its image data is a few bytes): refused from the header.
    std::vector<uint8_t> huge = QtPng(QImage(1, 1, QImage::Format_ARGB32));
    const uint8_t side[4] = {0, 0, 0x75, 0x30};
    std::memcpy(&huge[16], side, 4);
    std::memcpy(&huge[20], side, 4);
    const uLong crc = crc32(0, &huge[12], 17);  // "IHDR" and its 13 bytes
    for (int i = 0; i < 4; ++i) huge[29 + i] = uint8_t(crc >> (24 - 8 * i));
    EXPECT_FALSE(Ivra_DecodePng(huge.data(), huge.size(), kMaxPeerCursorSide, decoded));
    EXPECT_TRUE(decoded.isNull());
    // The cursor encoder refuses what no cursor is.
    EXPECT_TRUE(Ivra_EncodeCursorPng(Ivra::Video::CursorImage{}).empty());
}

// The same JPEG with its frame header claiming another size (the picture data stays as it was).
std::vector<uint8_t> WithClaimedSize(std::vector<uint8_t> jpeg, uint16_t w, uint16_t h) {
    for (size_t i = 2; i + 9 < jpeg.size(); ++i) {
        if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) {
            jpeg[i + 5] = uint8_t(h >> 8);
            jpeg[i + 6] = uint8_t(h);
            jpeg[i + 7] = uint8_t(w >> 8);
            jpeg[i + 8] = uint8_t(w);
            return jpeg;
        }
    }
    ADD_FAILURE() << "no baseline frame header";
    return jpeg;
}

// What a peer's monitor list can make the viewer hold: at most 16 monitors, thumbnails of at most 8192 on
// a side (refused from the header), and 64 MiB of thumbnail pixels in all; a monitor whose picture is
// refused stays in the list without it.
TEST_F(DelegateViewerTest, MonitorListIsBoundedInCountSideAndThumbnailBytes) {
    const auto List = [](const std::vector<std::vector<uint8_t>>& images) {
        std::vector<uint8_t> body;
        for (size_t i = 0; i < images.size(); ++i) {
            const std::vector<uint8_t> r = Record(uint32_t(i), images[i], uint32_t(images[i].size()));
            body.insert(body.end(), r.begin(), r.end());
        }
        return body;
    };
    const std::vector<uint8_t> small = Jpeg(8, 8), widest = Jpeg(8192, 8), half = Jpeg(4096, 2048);
    struct Case {
        const char* name;
        std::vector<std::vector<uint8_t>> images;
        size_t expected;                  // monitors kept
        std::vector<int> thumbnailWidths;  // 0: kept without a picture
    };
    const std::vector<Case> cases = {
        {"seventeen monitors", std::vector<std::vector<uint8_t>>(17, small), 16, std::vector<int>(16, 8)},
        {"sixteen monitors", std::vector<std::vector<uint8_t>>(16, small), 16, std::vector<int>(16, 8)},
        {"the widest thumbnail", {widest}, 1, {8192}},
        {"a header claiming one more column", {WithClaimedSize(widest, 8193, 8), small}, 2, {0, 8}},
        {"a header claiming one more row", {WithClaimedSize(small, 8, 8193)}, 1, {0}},
        {"a header claiming the largest side on both", {WithClaimedSize(small, 8192, 8192), small}, 2, {0, 8}},
        {"exactly the byte budget", {half, half}, 2, {4096, 4096}},
        {"beyond the byte budget", {half, half, small, small}, 4, {4096, 4096, 0, 0}},
    };
    for (const Case& c : cases) {
        const std::vector<uint8_t> body = List(c.images);
        m_delegate->DisplayListReceived(uint32_t(c.images.size()), body.data(), body.size());
        std::lock_guard<std::mutex> l(m_controller.lock);
        ASSERT_EQ(m_controller.screens.size(), c.expected) << c.name;
        for (size_t i = 0; i < c.expected; ++i) {
            const Ivra_ScreenChoice& s = m_controller.screens[i];
            EXPECT_EQ(s.displayId, int32_t(i)) << c.name;
            EXPECT_EQ(s.thumbnail.width, c.thumbnailWidths[i]) << c.name << " monitor " << i;
            EXPECT_EQ(s.imageUrl.empty(), c.thumbnailWidths[i] == 0) << c.name << " monitor " << i;
        }
    }
}

TEST_F(DelegateViewerTest, RequestsWithoutAViewerConnectionDoNothing) {
    m_delegate->requestDisplayList();
    m_delegate->selectDisplayToMirror(1);
    m_delegate->changeMirroredDisplay(1);
    m_delegate->sendExtendModifyRequest();
    m_delegate->sendSettingsChangeProto();
    m_delegate->sendFitScreenChangeRequest();
    m_delegate->sendNoFitScreenChangeRequest();
    m_delegate->sendPointerEvent(1, 3, 0.5, 0.5, 1, 0);
    m_delegate->sendStylusEvent(0, 0, 0.5, 0.5, 0.5, 0, 0);
    m_delegate->sendKeyEvent(0, "a", 0);
    EXPECT_EQ(m_delegate->getMirroredDisplay(), 0u);
    EXPECT_FALSE(m_delegate->isConnectionActive());
    // A set-up on a socket that is no connection fails and leaves the session stopping nothing behind.
    EXPECT_FALSE(m_delegate->startClientConnection(1, false, 0, "token", nullptr, -1, nullptr));
}

// The delegate as viewer of the delegate as host, over loopback TCP, with the capture of a private X server.
class DelegateViewerStreamTest : public ivra_video_test::VideoFixture {
protected:
    void SetUp() override {
        VideoFixture::SetUp();
        Ivra_VideoPipelineTestAccess::ResetProcessState();
        Ivra::Protocol::RDS::RDPEncryptionSettingsTestAccess::ResetProcessState();
        Ivra::Protocol::RDS::RDPFrameStatsTestAccess::Reset();
        m_server = std::make_unique<ivra_capture_test::PrivateXServer>(320, 240);
        if (m_server->Name().empty()) GTEST_SKIP() << "Xvfb could not be started here";
        Platform::gfx::SetDesktopName(m_server->Name());
        // Input is injected on the display of DISPLAY.
        if (const char* d = getenv("DISPLAY")) m_oldDisplay = d;
        ::setenv("DISPLAY", m_server->Name().c_str(), 1);
        m_painter = std::make_unique<ivra_capture_test::Painter>(m_server->Name());
        ASSERT_TRUE(m_painter->Ok());
        m_painter->Animate(0, 0, 320, 120, 10);
    }
    void TearDown() override {
        m_viewer.reset();
        m_host.reset();
        if (m_painter) m_painter->Stop();
        Ivra::Protocol::RDS::RDPEncryptionSettingsTestAccess::ResetProcessState();
        if (m_oldDisplay.empty()) ::unsetenv("DISPLAY");
        else ::setenv("DISPLAY", m_oldDisplay.c_str(), 1);
        VideoFixture::TearDown();
    }
    void Connect() {
        ASSERT_TRUE(m_pair.Ok());
        m_host = std::make_unique<Ivra_MainAppConnectionDelegate>(&m_hostController, rds_test::SharedPorts().Ports(), &m_hostController);
        m_host->setConnectionId(L"host-1");
        m_viewer = std::make_unique<Ivra_MainAppConnectionDelegate>(&m_viewerController, rds_test::SharedPorts().Ports(), &m_viewerController);
        m_viewer->setConnectionId(L"viewer-1");
        ASSERT_TRUE(m_viewer->startClientConnection(1, false, 0, "host-token", &m_pki, m_pair.viewer, nullptr));
        ASSERT_TRUE(m_host->startHostConnectionChecked(false, &m_pki, m_pair.host, &m_pair.viewerAddress));
    }
    template <class F>
    bool WaitUntil(F f, int seconds = 20) {
        for (int i = 0; i < seconds * 50; ++i) {
            if (f()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return f();
    }
    bool PointerAt(int x, int y) {
        Window root, child;
        int px, py, wx, wy;
        unsigned mask;
        XQueryPointer(m_painter->Dpy(), DefaultRootWindow(m_painter->Dpy()), &root, &child, &px, &py, &wx, &wy, &mask);
        return std::abs(px - x) <= 2 && std::abs(py - y) <= 2;
    }
    ViewerController m_hostController, m_viewerController;
    rds_test::FakePKI m_pki;
    rds_test::LoopbackPair m_pair;
    std::unique_ptr<Ivra_MainAppConnectionDelegate> m_host, m_viewer;
    // The images the current window's viewer holds (0 without a window).
    size_t Images() {
        return m_viewerController.factory.With([](TestViewerWindow* w) {
            if (!w) return size_t(0);
            std::lock_guard<std::mutex> l(w->viewer.m);
            return w->viewer.images.size();
        });
    }
    std::unique_ptr<ivra_capture_test::PrivateXServer> m_server;
    std::unique_ptr<ivra_capture_test::Painter> m_painter;
    std::string m_oldDisplay;
};

TEST_F(DelegateViewerStreamTest, StreamIsDecodedIntoTheWindowAndThePointerMovesTheHost) {
    Connect();
    EXPECT_TRUE(WaitUntil([&] { return m_viewerController.connected.load() > 0; }));
    EXPECT_TRUE(WaitUntil([&] { return m_viewer->hasViewerWindow(); }));
    ASSERT_TRUE(m_viewer->hasViewerWindow());
    EXPECT_TRUE(WaitUntil([&] { return Images() >= 3; }));
    EXPECT_EQ(m_viewerController.factory.With([](TestViewerWindow* w) { return w->pipeline->GetWidth(); }), 320);
    EXPECT_EQ(m_viewerController.factory.With([](TestViewerWindow* w) { return w->pipeline->GetHeight(); }), 240);
    // The viewer's state report gives the size it decodes as its own resolution.
    {
        const IvraConnectionStateData report = m_viewer->connectionMonitor().BuildReport();
        EXPECT_EQ(report.m_myRole, L"receiver");
        EXPECT_EQ(report.m_type, L"mirror");
        EXPECT_EQ(report.m_localRes, L"320x240");
        EXPECT_TRUE(report.m_remoteRes.empty());
    }
    EXPECT_TRUE(WaitUntil([&] { return m_viewerController.screenReports.load() > 0; }));
    // The viewer's pointer moves the host's (fractions of the picture).
    EXPECT_TRUE(WaitUntil([&] {
        m_viewer->sendPointerEvent(1, 3, 0.25, 0.5, 1, 0);
        return PointerAt(80, 120);
    }));
    EXPECT_TRUE(WaitUntil([&] { return m_viewerController.factory.cursorMoves.load() > 0; }));
    // The viewer closes: nothing more is sent, the window and pipeline are gone, the host notices.
    m_viewer->closeConnection();
    EXPECT_TRUE(m_viewer->isStopping());
    EXPECT_FALSE(m_viewer->hasViewerWindow());
    EXPECT_EQ(m_viewerController.factory.destroyed.load(), 1);
    uint32_t decodedW = 1, decodedH = 1;
    m_viewer->GetDecodedVideoSize(decodedW, decodedH);
    EXPECT_EQ(decodedW, 0u);
    EXPECT_EQ(decodedH, 0u);
    m_viewer->sendPointerEvent(1, 3, 0.75, 0.75, 1, 0);
    EXPECT_TRUE(WaitUntil([&] { return m_hostController.ended.load() > 0; }));
    EXPECT_TRUE(PointerAt(80, 120));
}

// The host's notices reach the viewer's window: the secure desktop it shows instead of the picture, and
// protected content masked out of it (which the host's capture thread reports every few seconds).
TEST_F(DelegateViewerStreamTest, TheHostsSecureDesktopAndProtectedContentNoticesReachTheWindow) {
    Connect();
    ASSERT_TRUE(WaitUntil([&] { return m_viewer->hasViewerWindow() && Images() >= 1; }));
    const auto counts = [&](bool secure) {
        return m_viewerController.factory.With([secure](TestViewerWindow* w) {
            return !w ? -1 : secure ? w->secureLocks.load() : w->protectedWarnings.load();
        });
    };
    EXPECT_EQ(counts(true), 0);
    EXPECT_EQ(counts(false), 0);
    m_host->sendPacket(IvraRDSSecureDesktopType, IvraRDSSecureDesktopShownSubtype, 0);
    EXPECT_TRUE(WaitUntil([&] { return counts(true) == 1; }));
    Ivra::Video::Ivra_DuplicateDesktopTestAccess::SetProtectedContentEverywhere(true);
    const bool warned = WaitUntil([&] { return counts(false) >= 1; });
    Ivra::Video::Ivra_DuplicateDesktopTestAccess::SetProtectedContentEverywhere(false);
    EXPECT_TRUE(warned);
    EXPECT_EQ(counts(true), 1);
}

// The window's input goes out through the session the delegate hands it: mouse, wheel, keys and the pen
// (pressure through its curve, tilts as angles) reach the host as it reads them; nothing before the host
// verified the viewer, nothing after the viewer closed.
TEST(DelegateViewerInput, TheWindowsMouseWheelKeysAndPenReachTheHost) {
    Ivra::Protocol::RDS::RDPEncryptionSettingsTestAccess::ResetProcessState();
    rds_test::LoopbackPair pair;
    ASSERT_TRUE(pair.Ok());
    rds_test::FakePKI pki;
    rds_test::RoleDelegate hostDelegate;
    ViewerController controller;
    auto viewer = std::make_unique<Ivra_MainAppConnectionDelegate>(&controller, rds_test::SharedPorts().Ports(), &controller);
    Ivra::Video::Viewer::Ivra_ViewerSession& session = DelegateTestAccess::ViewerSession(*viewer);
    // The first frame's window gets this very session.
    const uint8_t junk[16] = {0, 0, 0, 1, 0x65};
    ASSERT_EQ(viewer->handleDisplayFramePacket(640, 480, 1, junk, sizeof(junk), 1), 0);
    EXPECT_EQ(controller.factory.With([](TestViewerWindow* w) { return w ? w->session : nullptr; }), &session);
    viewer->destroyDecoder();

    auto host = std::make_unique<rds_test::TestHost>();
    ASSERT_TRUE(host->Init(false, &pki, &hostDelegate));
    ASSERT_TRUE(viewer->startClientConnection(1, false, 0, "host-token", &pki, pair.viewer, nullptr));
    ASSERT_TRUE(host->StartConnection(pair.host, &pair.viewerAddress, false));
    ASSERT_TRUE(hostDelegate.WaitFor("ClientVerificationCompleted", 1, 20000));
    EXPECT_EQ(session.viewerMode(), 1);
    EXPECT_FALSE(session.isViewerClosing());
    EXPECT_TRUE(session.isViewerConnectedOrConnecting());

    session.sendPointerEvent(1, 3, 0.25, 0.5, 0, 1);     // move
    session.sendPointerEvent(4, 0, 0, -120, 0, 1);       // wheel, one notch
    session.sendKeyEvent(0, std::string("a\0", 2), 0);  // "a" as UTF-16LE
    session.handlePenEvent(0, true, 0.5, 0.75, 512, 30, 0, false, 2);
    session.handlePenEvent(2, false, 0.5, 0.75, 0, 0, 0, true, 2);  // hovering: no pressure
    ASSERT_TRUE(hostDelegate.WaitFor("processIndividualTouchEvent", 2, 20000));
    // A key goes to the host's key handler for its kind of peer (one that sends key-ups or not).
    ASSERT_TRUE(hostDelegate.WaitUntil([&] { return !hostDelegate.keys.empty() || !hostDelegate.rawKeys.empty(); }, 20000));
    ASSERT_TRUE(hostDelegate.WaitFor("processIndividualStylusEvent", 2, 20000));
    {
        std::lock_guard<std::mutex> l(hostDelegate.Mutex());
        Ivra::Sessions::Ivra_TouchBody move, wheel;
        ASSERT_TRUE(Ivra::Sessions::ParseTouchBody(hostDelegate.touches[0].data(), hostDelegate.touches[0].size(), move));
        EXPECT_EQ(move.phase, 1u);
        EXPECT_DOUBLE_EQ(move.x, 0.25);
        EXPECT_DOUBLE_EQ(move.y, 0.5);
        ASSERT_TRUE(Ivra::Sessions::ParseTouchBody(hostDelegate.touches[1].data(), hostDelegate.touches[1].size(), wheel));
        EXPECT_EQ(wheel.phase, 4u);
        EXPECT_DOUBLE_EQ(wheel.y, -120);
        Ivra::Sessions::Ivra_KeyBody key;
        const auto& keyRecord = hostDelegate.keys.empty() ? hostDelegate.rawKeys[0] : hostDelegate.keys[0];
        ASSERT_TRUE(Ivra::Sessions::ParseKeyBody(keyRecord.data(), keyRecord.size(), key));
        EXPECT_EQ(key.text, u"a");
        Ivra::Sessions::Ivra_StylusBody down, hover;
        ASSERT_TRUE(Ivra::Sessions::ParseStylusBody(hostDelegate.styluses[0].data(), hostDelegate.styluses[0].size(), down));
        EXPECT_EQ(down.phase, 0u);
        EXPECT_EQ(down.buttons, 2u);  // the barrel button
        EXPECT_DOUBLE_EQ(down.x, 0.5);
        EXPECT_DOUBLE_EQ(down.y, 0.75);
        EXPECT_GT(down.pressure, 0.0);
        EXPECT_LT(down.pressure, 1.0);
        double azimuth = 0, altitude = 0;
        Ivra::Input::stylusCapture::penAngles(30, 0, azimuth, altitude);
        EXPECT_DOUBLE_EQ(down.azimuth, azimuth);
        EXPECT_DOUBLE_EQ(down.altitude, altitude);
        EXPECT_LT(down.altitude, M_PI / 2);  // tilted
        ASSERT_TRUE(Ivra::Sessions::ParseStylusBody(hostDelegate.styluses[1].data(), hostDelegate.styluses[1].size(), hover));
        EXPECT_EQ(hover.phase, 2u);
        EXPECT_DOUBLE_EQ(hover.pressure, -1.0);
    }
    // The window's close ends the session (on the delegate's own thread); nothing is sent after it.
    session.closeConnection();
    for (int i = 0; i < 1000 && !viewer->isStopping(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(viewer->isStopping());
    EXPECT_TRUE(session.isViewerClosing());
    session.sendPointerEvent(1, 3, 0.9, 0.9, 0, 1);
    EXPECT_TRUE(hostDelegate.WaitFor("ConnectionEnded", 1, 20000));
    EXPECT_EQ(hostDelegate.Count("processIndividualTouchEvent"), 2);
    viewer.reset();
    host.reset();
    Ivra::Protocol::RDS::RDPEncryptionSettingsTestAccess::ResetProcessState();
}

TEST_F(DelegateViewerTest, NoticesWithoutAWindowAreDropped) {
    m_delegate->SecureDesktopShown();
    m_delegate->ProtectedContentShown();
    EXPECT_FALSE(m_delegate->hasViewerWindow());
    const uint8_t junk[16] = {0, 0, 0, 1, 0x65};
    ASSERT_EQ(m_delegate->handleDisplayFramePacket(640, 480, 1, junk, sizeof(junk), 1), 0);
    m_delegate->SecureDesktopShown();
    m_delegate->ProtectedContentShown();
    m_delegate->ProtectedContentShown();
    EXPECT_EQ(m_controller.factory.With([](TestViewerWindow* w) { return w ? w->secureLocks.load() : -1; }), 1);
    EXPECT_EQ(m_controller.factory.With([](TestViewerWindow* w) { return w ? w->protectedWarnings.load() : -1; }), 2);
}

TEST_F(DelegateViewerStreamTest, HostThatGoesAwayMidStreamEndsTheViewerSession) {
    Connect();
    EXPECT_TRUE(WaitUntil([&] { return m_viewer->hasViewerWindow(); }));
    ASSERT_TRUE(m_viewer->hasViewerWindow());
    EXPECT_TRUE(WaitUntil([&] { return Images() >= 1; }));
    m_host.reset();
    EXPECT_TRUE(WaitUntil([&] { return m_viewerController.ended.load() > 0; }));
    EXPECT_FALSE(m_viewer->isConnected());
    // The window goes with the connection, not with the session object.
    EXPECT_FALSE(m_viewer->hasViewerWindow());
    EXPECT_EQ(m_viewerController.factory.destroyed.load(), 1);
    // Deleting the viewer session right after start (its threads still running) is clean.
    m_viewer.reset();
}

}  // namespace
