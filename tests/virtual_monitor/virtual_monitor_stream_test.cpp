// A virtual monitor through the real pipeline: ivra-vmbench plugs a monitor into the display driver
// running in its driver host on a private wide Xvfb; the x264 stream it writes decodes with ffprobe,
// starts with an IDR picture and shows what is on the monitor's part of the screen; after it ends the
// monitor is gone.
#include "IvraDisplayDriver/tests/x_fixture.h"

#include <fcntl.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "Platform/devices/tests/devhost_runner.h"

#include "tests/stream_test_support.h"

namespace {

namespace fs = std::filesystem;

using namespace stream_test;

class VirtualMonitorStream : public display_test::WideXvfb {
protected:
    void SetUp() override {
        if (!HaveProgram("ffprobe") || !HaveProgram("ffmpeg")) GTEST_SKIP() << "ffprobe and ffmpeg are needed";
        // The screen keeps its full width, so the pattern beside the output is there before the monitor is.
        m_outputSpansScreen = true;
        WideXvfb::SetUp();
        if (HasFatalFailure()) return;
        m_dir = fs::path(m_folder) / "stream";
        fs::create_directories(m_dir);
        ASSERT_TRUE(m_host.Start(IVRA_DEVHOST_PATH, IVRA_DISPLAY_DRIVER_PATH, "IVRABUS\\IVRADISPLAY\\02"));
        // The pattern where the monitor will be placed: right of the 1920 columns of the output.
        const Window root = DefaultRootWindow(m_display);
        GC gc = XCreateGC(m_display, root, 0, nullptr);
        for (int by = 0; by < kHeight; by += 40)
            for (int bx = 0; bx < kWidth; bx += 40) {
                XSetForeground(m_display, gc, PatternAt(bx, by));
                XFillRectangle(m_display, root, gc, 1920 + bx, by, 40, 40);
            }
        XFreeGC(m_display, gc);
        XWarpPointer(m_display, 0, root, 0, 0, 0, 0, 10, 10);  // the pointer stays on the real output
        XSync(m_display, False);
    }
    void TearDown() override {
        m_host.Stop();
        WideXvfb::TearDown();
    }
    static constexpr int kWidth = 640, kHeight = 360;
    devhost_test::DevHostRunner m_host;
    fs::path m_dir;
};

}  // namespace

TEST_F(VirtualMonitorStream, X264StreamOfTheMonitorDecodesAndMatchesItsPartOfTheScreen) {
    const fs::path stream = m_dir / "out.h264";
    Result r = RunProgram(m_dir, {IVRA_VMBENCH, "--size", "640x360", "--seconds", "1.5", "--fps", "30", "--out",
                                  stream.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("frames="), std::string::npos);

    Result probe = RunProgram(m_dir, {"ffprobe", "-v", "error", "-f", "h264", "-show_entries",
                                      "stream=width,height:frame=key_frame,pict_type", "-of", "csv=p=0", stream.string()});
    ASSERT_EQ(probe.status, 0) << probe.err;
    EXPECT_EQ(probe.err, "");
    EXPECT_NE(probe.out.find("640,360"), std::string::npos) << probe.out;
    std::istringstream lines(probe.out);
    std::string first;
    std::getline(lines, first);
    EXPECT_EQ(first.substr(0, 3), "1,I") << probe.out;
    int frames = 1;
    for (std::string l; std::getline(lines, l);) frames += l.size() >= 3 && l[1] == ',';
    EXPECT_GE(frames, 2);  // a still monitor is sent again after the empty waits

    const fs::path raw = m_dir / "first.bgra";
    Result dec = RunProgram(m_dir, {"ffmpeg", "-v", "error", "-f", "h264", "-i", stream.string(), "-frames:v", "1", "-vf",
                                    "scale=in_color_matrix=bt709:in_range=tv", "-f", "rawvideo", "-pix_fmt", "bgra", "-y",
                                    raw.string()});
    ASSERT_EQ(dec.status, 0) << dec.err;
    const std::string px = ReadAll(raw);
    ASSERT_EQ(px.size(), static_cast<size_t>(kWidth) * kHeight * 4);
    EXPECT_GT(PatternPsnr(px, kWidth, kHeight), 35.0);

    // The program unplugged its monitor as it ended.
    EXPECT_TRUE(display_test::WaitUntil([&] {
        for (const auto& m : Monitors())
            if (m.name.rfind("IVRA-", 0) == 0) return false;
        return true;
    }));
}
