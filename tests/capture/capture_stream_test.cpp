// ivra-capbench against an X server of its own: the stream it writes decodes with ffprobe without
// errors, starts with an IDR frame, and its first picture matches what was on the screen.
#include <gtest/gtest.h>

#include <cstdio>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "Subsystems/IvraVideo/tests/x11_capture_support.h"

#include "tests/stream_test_support.h"

namespace {

namespace fs = std::filesystem;

using namespace stream_test;

class CaptureStreamTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!HaveProgram("ffprobe") || !HaveProgram("ffmpeg")) GTEST_SKIP() << "ffprobe and ffmpeg are needed";
        m_dir = fs::temp_directory_path() / ("ivra-capstream-" + std::to_string(getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(m_dir);
        m_server = std::make_unique<ivra_capture_test::PrivateXServer>(kWidth, kHeight);
        if (m_server->Name().empty()) GTEST_SKIP() << "Xvfb could not be started here";
        ivra_capture_test::Painter painter(m_server->Name());
        ASSERT_TRUE(painter.Ok());
        for (int by = 0; by < kHeight; by += 40)
            for (int bx = 0; bx < kWidth; bx += 40) painter.Fill(bx, by, 40, 40, PatternAt(bx, by));
        // The pointer out of the way: the picture is compared without it.
        XWarpPointer(painter.Dpy(), None, DefaultRootWindow(painter.Dpy()), 0, 0, 0, 0, kWidth - 1, kHeight - 1);
        XSync(painter.Dpy(), False);
    }
    void TearDown() override {
        std::error_code ec;
        if (!m_dir.empty()) fs::remove_all(m_dir, ec);
    }
    double PsnrOfFirstPicture(const fs::path& stream, const char* format) {
        const fs::path raw = m_dir / "first.bgra";
        // The pictures carry BT.709 limited-range samples, as the pipeline's converter makes them.
        Result dec = RunProgram(m_dir, {"ffmpeg", "-v", "error", "-f", format, "-i", stream.string(), "-frames:v", "1",
                                        "-vf", "scale=in_color_matrix=bt709:in_range=tv", "-f", "rawvideo", "-pix_fmt",
                                        "bgra", "-y", raw.string()});
        EXPECT_EQ(dec.status, 0) << dec.err;
        const std::string px = ReadAll(raw);
        if (px.size() != static_cast<size_t>(kWidth) * kHeight * 4) {
            ADD_FAILURE() << "decoded " << px.size() << " bytes";
            return 0;
        }
        return PatternPsnr(px, kWidth, kHeight);
    }

    static constexpr int kWidth = 640, kHeight = 360;
    fs::path m_dir;
    std::unique_ptr<ivra_capture_test::PrivateXServer> m_server;
};

TEST_F(CaptureStreamTest, X264StreamDecodesStartsWithAnIdrAndMatchesTheScreen) {
    const fs::path stream = m_dir / "out.h264";
    Result r = RunProgram(m_dir, {IVRA_CAPBENCH, "--display", m_server->Name(), "--seconds", "1.5", "--fps", "30",
                           "--encoder", "x264", "--out", stream.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("frames="), std::string::npos);
    EXPECT_NE(r.out.find("latency_p99_ms="), std::string::npos);
    // The stages, in CPU milliseconds per frame, never more than the whole process spent per frame.
    double cpu = -1, capture = -1, convert = -1, encode = -1, send = -1;
    const size_t at = r.out.find("cpu_ms_per_frame=");
    const size_t stages = r.out.find("stage_ms=");
    ASSERT_NE(at, std::string::npos);
    ASSERT_NE(stages, std::string::npos) << r.out;
    ASSERT_EQ(std::sscanf(r.out.c_str() + at, "cpu_ms_per_frame=%lf", &cpu), 1);
    ASSERT_EQ(std::sscanf(r.out.c_str() + stages, "stage_ms=capture:%lf,convert:%lf,encode:%lf,send:%lf", &capture,
                          &convert, &encode, &send),
              4)
        << r.out;
    for (double v : {capture, convert, encode, send}) EXPECT_GE(v, 0.0) << r.out;
    EXPECT_LE(capture + convert + encode + send, cpu + 0.02) << r.out;

    Result probe = RunProgram(m_dir, {"ffprobe", "-v", "error", "-f", "h264", "-show_entries", "frame=key_frame,pict_type",
                               "-of", "csv=p=0", stream.string()});
    ASSERT_EQ(probe.status, 0) << probe.err;
    EXPECT_EQ(probe.err, "");
    std::istringstream lines(probe.out);
    std::string first;
    std::getline(lines, first);
    EXPECT_EQ(first.substr(0, 3), "1,I") << probe.out;
    int frames = 1;
    for (std::string l; std::getline(lines, l);) frames += !l.empty();
    EXPECT_GE(frames, 2);  // the still screen is sent again every 500 ms

    // The first coded slice of the stream is an IDR slice (NAL type 5).
    const std::string bytes = ReadAll(stream);
    int firstSlice = -1;
    for (size_t i = 0; i + 4 < bytes.size(); ++i) {
        if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 1) {
            const int type = bytes[i + 3] & 0x1F;
            if (type == 1 || type == 5) {
                firstSlice = type;
                break;
            }
        }
    }
    EXPECT_EQ(firstSlice, 5);
    EXPECT_GT(PsnrOfFirstPicture(stream, "h264"), 35.0);
}

TEST_F(CaptureStreamTest, JpegStreamIsOnePictureAfterAnother) {
    const fs::path stream = m_dir / "out.mjpeg";
    Result r = RunProgram(m_dir, {IVRA_CAPBENCH, "--display", m_server->Name(), "--seconds", "1.2", "--fps", "30",
                           "--encoder", "jpeg", "--out", stream.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string bytes = ReadAll(stream);
    ASSERT_GT(bytes.size(), 4u);
    EXPECT_EQ(static_cast<unsigned char>(bytes[0]), 0xFF);
    EXPECT_EQ(static_cast<unsigned char>(bytes[1]), 0xD8);
    Result probe = RunProgram(m_dir, {"ffprobe", "-v", "error", "-f", "mjpeg", "-count_frames", "-show_entries",
                               "stream=nb_read_frames", "-of", "csv=p=0", stream.string()});
    ASSERT_EQ(probe.status, 0) << probe.err;
    EXPECT_EQ(probe.err, "");
    EXPECT_GE(std::atoi(probe.out.c_str()), 2);
    EXPECT_GT(PsnrOfFirstPicture(stream, "mjpeg"), 30.0);
}

TEST_F(CaptureStreamTest, BadArgumentsAndAMissingMonitorFailClearly) {
    EXPECT_EQ(RunProgram(m_dir, {IVRA_CAPBENCH, "--display", m_server->Name()}).status, 2);
    EXPECT_EQ(RunProgram(m_dir, {IVRA_CAPBENCH, "--display", m_server->Name(), "--seconds", "1", "--fps", "0", "--encoder",
                          "x264", "--out", (m_dir / "x").string()})
                  .status,
              2);
    Result r = RunProgram(m_dir, {IVRA_CAPBENCH, "--display", m_server->Name(), "--monitor", "5", "--seconds", "1", "--fps",
                           "30", "--encoder", "x264", "--out", (m_dir / "x").string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cannot capture monitor 5"), std::string::npos) << r.err;
}

}  // namespace
