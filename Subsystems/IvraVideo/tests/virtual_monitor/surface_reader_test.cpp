// The shared-surface reader over a real shared texture: retransmits of a still desktop, the limiter, a
// second open of the same name, names that are refused, pipeline states and an abandoned texture.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include "Subsystems/IvraVideo/Ivra_DXGISharedSurface.h"
#include "Subsystems/IvraVideo/tests/video_test_access.h"
#include "Subsystems/IvraVideo/tests/virtual_monitor/recording_doubles.h"
#include "Subsystems/IvraVideo/tests/virtual_monitor/scripted_driver.h"

using Ivra::Video::Ivra_DXGISharedSurface;

namespace {

std::atomic<int64_t> g_now{1000};
int64_t FakeNow() { return g_now.load(); }

IvraDisplay::IddSharedSurfaceInfo InfoFor(const vm_test::ScriptedDriver& d) {
    IvraDisplay::IddSharedSurfaceInfo info{};
    info.luidLowPart = d.luidLow;
    memcpy(info.name, d.surfaceName.data(), d.surfaceName.size());
    return info;
}

class SurfaceReader : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(driver.CreateTexture(48, 24)); }
    void TearDown() override { Ivra::Video::Ivra_DXGISharedSurfaceTestAccess::SetClock(nullptr); }
    vm_test::TempRoots roots;
    vm_test::ScriptedDriver driver{4};
    vm_test::RecordingPipeline pipeline;
};

}  // namespace

TEST_F(SurfaceReader, StillDesktopIsReencodedAfterTheRetransmitCountButNotBeforeTheFirstFrame) {
    Ivra_DXGISharedSurface reader(&pipeline, 1, 5);
    ASSERT_TRUE(reader.CreateSharedSurface(InfoFor(driver)));
    bool out = true;
    // Not configured yet: time-outs never re-encode.
    for (int k = 0; k < 12; ++k) ASSERT_TRUE(reader.GetFrame(nullptr, &out));
    EXPECT_FALSE(out);
    EXPECT_EQ(pipeline.encoded.load(), 0);
    ASSERT_TRUE(driver.Produce(7));
    ASSERT_TRUE(reader.GetFrame(nullptr, &out));
    EXPECT_EQ(pipeline.encoded.load(), 1);
    EXPECT_EQ(pipeline.lastPixel.load(), 7);
    // Five empty waits do nothing; the sixth encodes the last frame again.
    for (int k = 0; k < 5; ++k) ASSERT_TRUE(reader.GetFrame(nullptr, &out));
    EXPECT_EQ(pipeline.encoded.load(), 1);
    ASSERT_TRUE(reader.GetFrame(nullptr, &out));
    EXPECT_EQ(pipeline.encoded.load(), 2);
    EXPECT_EQ(pipeline.converted.load(), 1);
    EXPECT_EQ(reader.GetTimeoutCount(), 0);
}

TEST_F(SurfaceReader, LimiterHandsBackAFrameThatComesTooSoon) {
    Ivra::Video::Ivra_DXGISharedSurfaceTestAccess::SetClock(&FakeNow);
    Ivra_DXGISharedSurface reader(&pipeline, 100, 5);
    ASSERT_TRUE(reader.CreateSharedSurface(InfoFor(driver)));
    ASSERT_TRUE(driver.Produce(1));
    ASSERT_TRUE(reader.GetFrame(nullptr, nullptr));  // configures; the pipeline becomes ready
    reader.SetFrameLimiter(true);
    g_now = 2000;
    ASSERT_TRUE(driver.Produce(2));
    ASSERT_TRUE(reader.GetFrame(nullptr, nullptr));
    EXPECT_EQ(pipeline.lastPixel.load(), 2);
    g_now = 2010;  // 10 ms later: handed back unencoded
    ASSERT_TRUE(driver.Produce(3));
    const int encoded = pipeline.encoded.load();
    ASSERT_TRUE(reader.GetFrame(nullptr, nullptr));
    EXPECT_EQ(pipeline.encoded.load(), encoded);
    EXPECT_EQ(pipeline.lastPixel.load(), 2);
    g_now = 2030;
    ASSERT_TRUE(driver.Produce(4));  // the skipped frame was given back, so the driver can write again
    ASSERT_TRUE(reader.GetFrame(nullptr, nullptr));
    EXPECT_EQ(pipeline.lastPixel.load(), 4);
}

TEST_F(SurfaceReader, SecondOpenOfTheSameNameKeepsTheTexture) {
    Ivra_DXGISharedSurface reader(&pipeline, 100, 5);
    ASSERT_TRUE(reader.CreateSharedSurface(InfoFor(driver)));
    ASSERT_TRUE(driver.Produce(1));
    ASSERT_TRUE(reader.GetFrame(nullptr, nullptr));
    ASSERT_TRUE(reader.CreateSharedSurface(InfoFor(driver)));
    EXPECT_TRUE(reader.IsConfigured());
}

TEST_F(SurfaceReader, NamesThatAreNotThirtyLettersAndDigitsAreRefused) {
    const char* bad[] = {"short", "../../../../etc/passwdaaaaaaaaa", "abcdefghijabcdefghijabcdefghi/", "", nullptr};
    for (const char** b = bad; *b; ++b) {
        SCOPED_TRACE(*b);
        IvraDisplay::IddSharedSurfaceInfo info = InfoFor(driver);
        memset(info.name, 0, sizeof info.name);
        memcpy(info.name, *b, strlen(*b));
        Ivra_DXGISharedSurface reader(&pipeline, 100, 5);
        EXPECT_FALSE(reader.CreateSharedSurface(info));
    }
    // Thirty good letters followed by garbage instead of zeros.
    IvraDisplay::IddSharedSurfaceInfo info = InfoFor(driver);
    info.name[31] = 'x';
    Ivra_DXGISharedSurface reader(&pipeline, 100, 5);
    EXPECT_FALSE(reader.CreateSharedSurface(info));
}

TEST_F(SurfaceReader, SurfaceOnAnUnknownAdapterIsNotOpened) {
    IvraDisplay::IddSharedSurfaceInfo info = InfoFor(driver);
    info.luidLowPart = 0x7777;
    Ivra_DXGISharedSurface reader(&pipeline, 100, 5);
    EXPECT_FALSE(reader.CreateSharedSurface(info));
    bool out = true;
    EXPECT_FALSE(reader.GetFrame(nullptr, &out));
}

TEST_F(SurfaceReader, PipelineStatesDecideTheResult) {
    struct Case {
        int32_t state;
        bool convert;
        bool result;
        const wchar_t* event;
    };
    const Case cases[] = {
        {Ivra::Video::kPipelineNotReady, true, false, L"Reports 'NotReady'"},
        {Ivra::Video::kPipelineReadyToProcess, true, false, L"ProcessFrame success but not 'ReadyToEncode'"},
        {Ivra::Video::kPipelineReadyToEncode, false, false, L"ProcessFrame failure"},
        {Ivra::Video::kPipelineReadyToEncode, true, true, nullptr},
    };
    for (const Case& c : cases) {
        vm_test::RecordingPipeline p;
        p.stateAfterConfigure = c.state;
        p.convertResult = c.convert;
        Ivra_DXGISharedSurface reader(&p, 100, 5);
        ASSERT_TRUE(reader.CreateSharedSurface(InfoFor(driver)));
        ASSERT_TRUE(driver.Produce(1));
        EXPECT_EQ(reader.GetFrame(nullptr, nullptr), c.result);
        const auto events = p.Events();
        if (c.event) {
            ASSERT_FALSE(events.empty());
            EXPECT_EQ(events.front(), c.event);
        } else {
            EXPECT_TRUE(events.empty());
        }
        // Whatever the state, the texture went back to the driver.
        EXPECT_EQ(driver.texture->AcquireSync(0, 0), Platform::sharedtex::kWaitObject0);
        driver.texture->ReleaseSync(0);
    }
}

TEST_F(SurfaceReader, TextureAbandonedByItsHolderEndsTheReader) {
    Ivra_DXGISharedSurface reader(&pipeline, 100, 5);
    ASSERT_TRUE(reader.CreateSharedSurface(InfoFor(driver)));
    ASSERT_TRUE(driver.Produce(1));
    const std::string name = std::string(IvraDisplay::kSharedSurfacePrefix) + driver.surfaceName;
    const pid_t child = fork();
    if (child == 0) {
        auto t = Platform::sharedtex::SharedTexture::Open(name);
        _exit(t && t->AcquireSync(1, 2000) == Platform::sharedtex::kWaitObject0 ? 0 : 1);  // ends holding it
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_FALSE(reader.GetFrame(nullptr, nullptr));
    EXPECT_EQ(pipeline.converted.load(), 0);
}
