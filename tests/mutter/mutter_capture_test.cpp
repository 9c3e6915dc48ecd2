// Capture in a GNOME Wayland session, against a headless compositor of the test's own with a Wayland
// client that shows the block pattern full screen: the outputs are the compositor's monitors, the
// duplication's pictures are the client's pixels, a still screen delivers nothing, the pointer comes
// from the stream's metadata, the encoded stream decodes to the pattern, and a compositor that goes
// away ends the duplication.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "Platform/gfx/duplication.h"
#include "Platform/mutter/mutter.h"
#include "tests/mutter/gnome_session.h"
#include "tests/stream_test_support.h"

namespace {

using namespace Platform::gfx;
using namespace stream_test;

constexpr int kWidth = 1280, kHeight = 720;

// Waits for a line that starts with prefix in a client's log.
bool WaitForLine(const gnome_test::HeadlessGnome& g, const std::string& log, const std::string& prefix, double seconds,
                 std::string* line = nullptr) {
    return gnome_test::HeadlessGnome::WaitFor(
        [&] {
            const std::string all = g.Log(log);
            const size_t at = all.find(prefix);
            if (at == std::string::npos) return false;
            if (line) *line = all.substr(at, all.find('\n', at) - at);
            return true;
        },
        seconds);
}

class MutterCaptureTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_gnome = std::make_unique<gnome_test::HeadlessGnome>(kWidth, kHeight);
        if (!m_gnome->Ready()) GTEST_SKIP() << "no headless GNOME compositor here: " << m_gnome->Why();
        m_gnome->Apply();
        ASSERT_TRUE(Platform::mutter::Available()) << Platform::mutter::WhyUnavailable();
        m_probe = m_gnome->StartClient({IVRA_WLPROBE}, "probe.log");
        ASSERT_TRUE(WaitForLine(*m_gnome, "probe.log", "ready", 20)) << m_gnome->Log("probe.log");
    }
    void TearDown() override {
        gnome_test::HeadlessGnome::Stop(m_probe);
        m_gnome.reset();
        unsetenv("WAYLAND_DISPLAY");
    }
    // The next picture within a few seconds (pointer-only changes skipped).
    HRESULT NextPicture(OutputDuplication& dup, FrameInfo* info, Texture2DPtr* image) {
        for (int i = 0; i < 50; ++i) {
            const HRESULT hr = dup.AcquireNextFrame(100, info, image);
            if (Failed(hr) && hr != DXGI_ERROR_WAIT_TIMEOUT) return hr;
            dup.ReleaseFrame();
            if (*image) return S_OK;
        }
        return DXGI_ERROR_WAIT_TIMEOUT;
    }

    std::unique_ptr<gnome_test::HeadlessGnome> m_gnome;
    pid_t m_probe = -1;
};

TEST_F(MutterCaptureTest, OutputsAreTheCompositorsMonitors) {
    OutputDesc d;
    ASSERT_EQ(EnumOutputs(0, &d), S_OK);
    EXPECT_EQ(d.DesktopCoordinates, (Rect{0, 0, kWidth, kHeight}));
    EXPECT_TRUE(d.AttachedToDesktop);
    EXPECT_FALSE(d.DeviceName.empty());
    EXPECT_EQ(EnumOutputs(1, &d), DXGI_ERROR_NOT_FOUND);
    std::unique_ptr<OutputDuplication> dup;
    EXPECT_EQ(DuplicateOutput(1, {TextureFormat::B8G8R8A8_UNORM}, &dup), DXGI_ERROR_NOT_FOUND);
    EXPECT_EQ(DuplicateOutput(0, {TextureFormat::NV12}, &dup), DXGI_ERROR_UNSUPPORTED);
    // Started and dropped at once: the session ends cleanly, and the next one starts.
    ASSERT_EQ(DuplicateOutput(0, {TextureFormat::B8G8R8A8_UNORM}, &dup), S_OK);
    dup.reset();
    ASSERT_EQ(DuplicateOutput(0, {TextureFormat::B8G8R8A8_UNORM}, &dup), S_OK);
}

TEST_F(MutterCaptureTest, PicturesAreTheClientsPixelsAndAStillScreenDeliversNothing) {
    std::unique_ptr<OutputDuplication> dup;
    ASSERT_EQ(DuplicateOutput(0, {TextureFormat::B8G8R8A8_UNORM}, &dup), S_OK);
    FrameInfo info;
    Texture2DPtr image;
    ASSERT_EQ(NextPicture(*dup, &info, &image), S_OK);
    EXPECT_NE(info.LastPresentTime, 0);
    ASSERT_EQ(image->Desc().Width, uint32_t(kWidth));
    ASSERT_EQ(image->Desc().Height, uint32_t(kHeight));
    std::vector<Rect> dirty;
    ASSERT_EQ(dup->GetFrameDirtyRects(&dirty), S_OK);
    ASSERT_FALSE(dirty.empty());
    EXPECT_EQ(info.TotalMetadataBufferSize, dirty.size() * sizeof(Rect));
    // Every pixel is the pattern's (the pointer is metadata, not in the picture).
    int wrong = 0;
    for (int y = 0; y < kHeight; ++y) {
        const uint8_t* row = image->Bits() + static_cast<size_t>(y) * image->RowPitch();
        for (int x = 0; x < kWidth; ++x) {
            const uint32_t want = PatternAt(x, y);
            const uint8_t* p = row + x * 4;
            if (p[0] != (want & 0xFF) || p[1] != ((want >> 8) & 0xFF) || p[2] != ((want >> 16) & 0xFF)) ++wrong;
        }
    }
    EXPECT_EQ(wrong, 0);
    // Nothing changes: no picture within half a second.
    int pictures = 0;
    for (int i = 0; i < 5; ++i) {
        FrameInfo still;
        Texture2DPtr again;
        const HRESULT hr = dup->AcquireNextFrame(100, &still, &again);
        EXPECT_TRUE(hr == DXGI_ERROR_WAIT_TIMEOUT || hr == S_OK) << std::hex << hr;
        pictures += again != nullptr;
    }
    EXPECT_EQ(pictures, 0);
}

TEST_F(MutterCaptureTest, ThePointerComesFromTheStreamsMetadata) {
    std::unique_ptr<OutputDuplication> dup;
    ASSERT_EQ(DuplicateOutput(0, {TextureFormat::B8G8R8A8_UNORM}, &dup), S_OK);
    FrameInfo info;
    Texture2DPtr image;
    ASSERT_EQ(NextPicture(*dup, &info, &image), S_OK);
    // Moved through a remote-desktop session of the test's own, on a stream of that session.
    std::string error;
    auto input = Platform::mutter::Session::Create(true, &error);
    ASSERT_TRUE(input) << error;
    std::vector<Platform::mutter::Monitor> monitors;
    ASSERT_TRUE(Platform::mutter::ListMonitors(&monitors));
    ASSERT_EQ(monitors.size(), 1u);
    const int stream = input->RecordMonitor(monitors[0].connector, Platform::mutter::kCursorHidden);
    ASSERT_GE(stream, 0) << input->LastError();
    ASSERT_TRUE(input->Start()) << input->LastError();
    bool seen = false;
    PointerShapeInfo shape;
    for (int i = 0; i < 40 && !seen; ++i) {
        input->PointerMotionAbsolute(stream, 300 + i, 200);
        FrameInfo f;
        Texture2DPtr img;
        const HRESULT hr = dup->AcquireNextFrame(100, &f, &img);
        ASSERT_TRUE(hr == S_OK || hr == DXGI_ERROR_WAIT_TIMEOUT) << std::hex << hr;
        if (hr != S_OK || f.LastMouseUpdateTime == 0) continue;
        // A headless compositor has no pointer image: then only the place comes, and nothing shows.
        std::vector<uint8_t> buffer(384 * 384 * 4);
        uint32_t required = 0;
        const HRESULT sh = dup->GetFramePointerShape(uint32_t(buffer.size()), buffer.data(), &required, &shape);
        if (sh == S_OK) {
            EXPECT_EQ(shape.Type, POINTER_SHAPE_TYPE_COLOR);
        } else {
            EXPECT_EQ(sh, DXGI_ERROR_INVALID_CALL);
            EXPECT_EQ(f.Pointer.Visible, 0u);
            shape = PointerShapeInfo{};
        }
        // The shape's top-left is the hot spot's place less the hot spot.
        if (f.Pointer.y + shape.HotSpotY != 200) continue;
        EXPECT_NEAR(f.Pointer.x + shape.HotSpotX, 300 + i, 40);
        seen = true;
    }
    EXPECT_TRUE(seen) << "no pointer in the stream's metadata; " << m_gnome->CompositorLog();
}

TEST_F(MutterCaptureTest, TheEncodedStreamDecodesToTheClientsPicture) {
    if (!HaveProgram("ffmpeg")) GTEST_SKIP() << "ffmpeg is needed";
    const fs::path stream = m_gnome->Dir() / "out.h264";
    Result r = RunProgram(m_gnome->Dir(), {IVRA_CAPBENCH, "--display", "wayland", "--seconds", "1.5", "--fps", "30",
                                           "--encoder", "x264", "--out", stream.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    const fs::path raw = m_gnome->Dir() / "first.bgra";
    Result dec = RunProgram(m_gnome->Dir(), {"ffmpeg", "-v", "error", "-f", "h264", "-i", stream.string(), "-frames:v", "1",
                                             "-vf", "scale=in_color_matrix=bt709:in_range=tv", "-f", "rawvideo", "-pix_fmt",
                                             "bgra", "-y", raw.string()});
    ASSERT_EQ(dec.status, 0) << dec.err;
    const std::string px = ReadAll(raw);
    ASSERT_EQ(px.size(), size_t(kWidth) * kHeight * 4);
    EXPECT_GT(PatternPsnr(px, kWidth, kHeight), 35.0);
}

TEST_F(MutterCaptureTest, ACompositorThatGoesAwayEndsTheDuplication) {
    std::unique_ptr<OutputDuplication> dup;
    ASSERT_EQ(DuplicateOutput(0, {TextureFormat::B8G8R8A8_UNORM}, &dup), S_OK);
    FrameInfo info;
    Texture2DPtr image;
    ASSERT_EQ(NextPicture(*dup, &info, &image), S_OK);
    gnome_test::HeadlessGnome::Stop(m_probe);
    m_probe = -1;
    m_gnome.reset();  // the compositor, PipeWire and the bus end
    const auto start = std::chrono::steady_clock::now();
    HRESULT hr = S_OK;
    for (int i = 0; i < 50 && hr != DXGI_ERROR_ACCESS_LOST; ++i) hr = dup->AcquireNextFrame(100, &info, &image);
    EXPECT_EQ(hr, DXGI_ERROR_ACCESS_LOST);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    dup.reset();
    // With no compositor left, there is nothing to duplicate.
    EXPECT_NE(DuplicateOutput(0, {TextureFormat::B8G8R8A8_UNORM}, &dup), S_OK);
}

}  // namespace
