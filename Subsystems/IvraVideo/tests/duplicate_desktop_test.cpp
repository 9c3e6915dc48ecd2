// The desktop capturer against a real X server of its own: damage-driven capture, pacing, the still
// screen, monitors of one screen, a monitor that changes size, the pointer, the registry.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "Platform/gfx/duplication.h"
#include "Platform/gfx/tests/duplication_test_access.h"
#include "Subsystems/IvraVideo/Ivra_DuplicateDesktop.h"
#include "Subsystems/IvraVideo/Ivra_VideoPipeline.h"
#include "Subsystems/IvraVideo/tests/video_ports_support.h"
#include "Subsystems/IvraVideo/tests/video_test_access.h"
#include "Subsystems/IvraVideo/tests/x11_capture_support.h"

namespace {

using namespace Ivra::Video;
using Clock = std::chrono::steady_clock;

// The program of the recording pipelines (which the capturers delete, at times after a test).
ivra_video_test::RecordingVideoProgram& Program() {
    static ivra_video_test::RecordingVideoProgram program;
    return program;
}

// Records what the capturer asks of the pipeline; reads the pixel in the middle of each converted frame.
class RecordingPipeline : public Ivra_VideoPipeline {
public:
    RecordingPipeline() : Ivra_VideoPipeline(Program(), nullptr) {}
    int32_t Configure(const Platform::gfx::DevicePtr&, const Platform::gfx::DeviceContextPtr&, int32_t w, int32_t h,
                      int32_t, int32_t) override {
        std::lock_guard<std::mutex> l(lock);
        configured.push_back({w, h});
        changed.notify_all();
        return 2;
    }
    int32_t GetState() override { return 2; }
    bool ConvertFrame(const Platform::gfx::Texture2DPtr& source, Platform::gfx::Texture2DPtr*) override {
        std::lock_guard<std::mutex> l(lock);
        converts.push_back(Clock::now());
        const auto& d = source->Desc();
        sizes.push_back({static_cast<int>(d.Width), static_cast<int>(d.Height)});
        const uint8_t* p = source->Bits() + static_cast<size_t>(d.Height / 2) * source->RowPitch() + (d.Width / 2) * 4;
        centre.push_back(static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[1]) << 8 | p[0]);
        changed.notify_all();
        return true;
    }
    // The area the capturer names as changed, for each conversion of a changed area only.
    bool ConvertFrameChanged(const Platform::gfx::Texture2DPtr& source, const Platform::gfx::Rect& area) override {
        {
            std::lock_guard<std::mutex> l(lock);
            areas.push_back(area);
        }
        return ConvertFrame(source, nullptr);
    }
    bool EncodeFrame(uint64_t) override {
        std::lock_guard<std::mutex> l(lock);
        encodes.push_back(Clock::now());
        changed.notify_all();
        return true;
    }
    void SetCursorHidden(int32_t hidden) override { lastHidden = hidden; }
    template <class P>
    bool WaitFor(P pred, int ms = 10000) {
        std::unique_lock<std::mutex> l(lock);
        return changed.wait_for(l, std::chrono::milliseconds(ms), [&] { return pred(); });
    }
    std::mutex lock;
    std::condition_variable changed;
    std::vector<Clock::time_point> converts, encodes;
    std::vector<std::pair<int, int>> sizes, configured;
    std::vector<Platform::gfx::Rect> areas;
    std::vector<uint32_t> centre;
    std::atomic<int32_t> lastHidden{-1};
};

class RecordingCursor : public Ivra_ICursorPipeline {
public:
    bool ProcessCursor(const IddCursorInfo& r) override {
        std::lock_guard<std::mutex> l(lock);
        records.push_back({r.x, r.y, r.visible, r.shapeUpdated, r.width, r.hotSpotX});
        changed.notify_all();
        return true;
    }
    struct Seen { int x, y, visible, shapeUpdated, width, hotX; };
    std::mutex lock;
    std::condition_variable changed;
    std::vector<Seen> records;
};

class CaptureTest : public ::testing::Test {
protected:
    void Start(int w, int h) {
        m_server = std::make_unique<ivra_capture_test::PrivateXServer>(w, h);
        if (m_server->Name().empty()) GTEST_SKIP() << "Xvfb could not be started here";
        Platform::gfx::SetDesktopName(m_server->Name());
        m_painter = std::make_unique<ivra_capture_test::Painter>(m_server->Name());
        ASSERT_TRUE(m_painter->Ok());
    }
    void TearDown() override {
        if (m_painter) m_painter->Stop();
    }
    // A started capturer of that output with a recording pipeline.
    Ivra_DuplicateDesktop* Capture(int output, RecordingPipeline** pipeline, int fps = 60) {
        Ivra_DuplicateDesktop* c = Ivra_DuplicateDesktop::Acquire(output, 0);
        EXPECT_TRUE(c->Initialize());
        auto* p = new RecordingPipeline();
        p->SetFrameRate(fps);
        c->SetVideoPipeline(p);
        c->StartDXGICapture();
        *pipeline = p;
        return c;
    }
    std::unique_ptr<ivra_capture_test::PrivateXServer> m_server;
    std::unique_ptr<ivra_capture_test::Painter> m_painter;
};

TEST_F(CaptureTest, RegistrySharesOneCapturerPerOutputAndStartThenStopEnds) {
    Start(320, 240);
    Ivra_DuplicateDesktop* a = Ivra_DuplicateDesktop::Acquire(0, 0);
    Ivra_DuplicateDesktop* b = Ivra_DuplicateDesktop::Acquire(0, 0);
    Ivra_DuplicateDesktop* other = Ivra_DuplicateDesktop::Acquire(1, 0);
    EXPECT_EQ(a, b);
    EXPECT_NE(a, other);
    EXPECT_EQ(a->GetReferenceCount(), 2);
    ASSERT_TRUE(a->Initialize());
    auto* p = new RecordingPipeline();
    a->SetVideoPipeline(p);
    a->StartDXGICapture();
    ASSERT_TRUE(p->WaitFor([&] { return !p->encodes.empty(); }));
    a->StopDXGICapture();  // another owner still captures
    EXPECT_TRUE(a->IsRunning());
    a->ReleaseShared();
    EXPECT_EQ(Ivra_DuplicateDesktopTestAccess::RegistrySize(), 2u);
    a->StopDXGICapture();
    EXPECT_FALSE(a->IsRunning());
    b->ReleaseShared();  // deletes the capturer and its pipeline
    other->ReleaseShared();
    EXPECT_EQ(Ivra_DuplicateDesktopTestAccess::RegistrySize(), 0u);

    // Start directly followed by the last release.
    Ivra_DuplicateDesktop* c = Ivra_DuplicateDesktop::Acquire(0, 0);
    ASSERT_TRUE(c->Initialize());
    c->SetVideoPipeline(new RecordingPipeline());
    c->StartDXGICapture();
    c->ReleaseShared();
    EXPECT_EQ(Ivra_DuplicateDesktopTestAccess::RegistrySize(), 0u);
}

TEST_F(CaptureTest, InitializeRefusesBadIndices) {
    Start(320, 240);
    for (auto [output, adapter] : std::vector<std::pair<int, int>>{{-1, 0}, {0, -1}, {7, 0}, {0, 9}}) {
        Ivra_DuplicateDesktop* c = Ivra_DuplicateDesktop::Acquire(output, adapter);
        EXPECT_FALSE(c->Initialize()) << output << "," << adapter;
        EXPECT_FALSE(c->IsInitialized());
        c->ReleaseShared();
    }
}

TEST_F(CaptureTest, DamageDrivesCaptureAndTheImageIsTheScreen) {
    Start(640, 480);
    m_painter->Fill(0, 0, 640, 480, 0x000000);
    for (bool sharedMemory : {true, false}) {
        SCOPED_TRACE(sharedMemory ? "shared memory" : "plain requests");
        Platform::gfx::DuplicationTestAccess::SetSharedMemoryCapture(sharedMemory);
        RecordingPipeline* p = nullptr;
        Ivra_DuplicateDesktop* c = Capture(0, &p);
        ASSERT_TRUE(p->WaitFor([&] { return !p->converts.empty(); }));
        for (uint32_t colour : {0xFF0000u, 0x00FF00u, 0x3366CCu}) {
            m_painter->Fill(300, 220, 40, 40, colour);
            EXPECT_TRUE(p->WaitFor([&] { return !p->centre.empty() && p->centre.back() == colour; })) << std::hex << colour;
        }
        {
            std::lock_guard<std::mutex> l(p->lock);
            EXPECT_EQ(p->sizes.back(), std::make_pair(640, 480));
        }
        c->ReleaseShared();
    }
    Platform::gfx::DuplicationTestAccess::SetSharedMemoryCapture(true);
}

TEST_F(CaptureTest, PacingKeepsTheIntervalRuleAtEachRate) {
    Start(320, 240);
    for (int fps : {30, 60, 120}) {
        SCOPED_TRACE(fps);
        RecordingPipeline* p = nullptr;
        Ivra_DuplicateDesktop* c = Capture(0, &p, fps);
        m_painter->Animate(0, 0, 320, 240, 2);
        ASSERT_TRUE(p->WaitFor([&] { return p->converts.size() >= 20; }, 20000));
        m_painter->Stop();
        std::vector<Clock::time_point> converts;
        {
            std::lock_guard<std::mutex> l(p->lock);
            converts = p->converts;
        }
        const int64_t minimum = Ivra_DuplicateDesktop::MinimumFrameIntervalMs(fps);
        for (size_t i = 2; i < converts.size(); ++i) {
            // The rule counts whole milliseconds of the monotonic clock: a gap may be up to 1 ms shorter.
            const auto gap = std::chrono::duration_cast<std::chrono::microseconds>(converts[i] - converts[i - 1]).count();
            EXPECT_GE(gap, (minimum - 1) * 1000) << "frame " << i;
        }
        c->ReleaseShared();
    }
    EXPECT_EQ(Ivra_DuplicateDesktop::MinimumFrameIntervalMs(60), 13);
    EXPECT_EQ(Ivra_DuplicateDesktop::MinimumFrameIntervalMs(30), 28);
    EXPECT_EQ(Ivra_DuplicateDesktop::MinimumFrameIntervalMs(120), 6);
}

// After the first whole conversion, a change of a small area is converted as the area the damage names.
TEST_F(CaptureTest, ASmallChangeIsConvertedAsItsAreaOnly) {
    Start(320, 240);
    RecordingPipeline* p = nullptr;
    Ivra_DuplicateDesktop* c = Capture(0, &p, 60);
    ASSERT_TRUE(p->WaitFor([&] { return !p->converts.empty(); }));
    for (uint32_t colour : {0x2288CCu, 0xCC4411u}) {
        m_painter->Fill(150, 110, 20, 20, colour);
        ASSERT_TRUE(p->WaitFor([&] { return !p->centre.empty() && p->centre.back() == colour; }));
        std::lock_guard<std::mutex> l(p->lock);
        ASSERT_FALSE(p->areas.empty());
        const Platform::gfx::Rect a = p->areas.back();
        EXPECT_TRUE(a.left <= 150 && a.top <= 110 && a.right >= 170 && a.bottom >= 130);
        EXPECT_TRUE(a.right - a.left <= 60 && a.bottom - a.top <= 60)
            << a.left << "," << a.top << " .. " << a.right << "," << a.bottom;
    }
    c->ReleaseShared();
}

TEST_F(CaptureTest, StillScreenIsEncodedAgainAboutEvery500msAndNeverConverted) {
    Start(320, 240);
    RecordingPipeline* p = nullptr;
    Ivra_DuplicateDesktop* c = Capture(0, &p, 60);
    m_painter->Animate(0, 0, 320, 240, 1);
    ASSERT_TRUE(p->WaitFor([&] { return p->converts.size() >= 10; }));
    m_painter->Stop();
    // The last painted image is what goes out (a frame skipped by pacing is converted before the re-encode).
    m_painter->Fill(150, 110, 20, 20, 0x11AA55);
    ASSERT_TRUE(p->WaitFor([&] { return !p->centre.empty() && p->centre.back() == 0x11AA55; }));
    size_t convertsBefore, encodesBefore;
    {
        std::lock_guard<std::mutex> l(p->lock);
        convertsBefore = p->converts.size();
        encodesBefore = p->encodes.size();
    }
    ASSERT_TRUE(p->WaitFor([&] { return p->encodes.size() >= encodesBefore + 3; }, 5000));
    {
        std::lock_guard<std::mutex> l(p->lock);
        EXPECT_EQ(p->converts.size(), convertsBefore);
        for (size_t i = encodesBefore + 1; i < p->encodes.size(); ++i) {
            const auto gap =
                std::chrono::duration_cast<std::chrono::milliseconds>(p->encodes[i] - p->encodes[i - 1]).count();
            EXPECT_GE(gap, 450);
            EXPECT_LE(gap, 3000);
        }
    }
    c->ReleaseShared();
}

TEST_F(CaptureTest, TwoMonitorsOfOneScreenAreCapturedApart) {
    Start(800, 300);
    ASSERT_TRUE(m_painter->SetMonitor("LEFT", 0, 0, 400, 300));
    ASSERT_TRUE(m_painter->SetMonitor("RIGHT", 400, 0, 400, 300));
    Platform::gfx::OutputDesc d0, d1;
    ASSERT_EQ(Platform::gfx::EnumOutputs(0, &d0), Platform::gfx::S_OK);
    ASSERT_EQ(Platform::gfx::EnumOutputs(1, &d1), Platform::gfx::S_OK);
    EXPECT_EQ(d0.DesktopCoordinates, (Platform::gfx::Rect{0, 0, 400, 300}));
    EXPECT_EQ(d1.DesktopCoordinates, (Platform::gfx::Rect{400, 0, 800, 300}));
    m_painter->Fill(0, 0, 400, 300, 0xCC0000);
    m_painter->Fill(400, 0, 400, 300, 0x0000CC);
    RecordingPipeline *left = nullptr, *right = nullptr;
    Ivra_DuplicateDesktop* a = Capture(0, &left);
    Ivra_DuplicateDesktop* b = Capture(1, &right);
    EXPECT_TRUE(left->WaitFor([&] { return !left->centre.empty() && left->centre.back() == 0xCC0000; }));
    EXPECT_TRUE(right->WaitFor([&] { return !right->centre.empty() && right->centre.back() == 0x0000CC; }));
    // Damage on one monitor only: the other converts nothing new.
    size_t rightBefore;
    {
        std::lock_guard<std::mutex> l(right->lock);
        rightBefore = right->converts.size();
    }
    m_painter->Fill(190, 140, 20, 20, 0x00EE00);
    EXPECT_TRUE(left->WaitFor([&] { return left->centre.back() == 0x00EE00; }));
    {
        std::lock_guard<std::mutex> l(right->lock);
        EXPECT_EQ(right->converts.size(), rightBefore);
    }
    a->ReleaseShared();
    b->ReleaseShared();
}

TEST_F(CaptureTest, MonitorThatChangesSizeIsCapturedAgainAtItsNewSize) {
    Start(800, 600);
    ASSERT_TRUE(m_painter->SetMonitor("AREA", 0, 0, 640, 480));
    RecordingPipeline* p = nullptr;
    Ivra_DuplicateDesktop* c = Capture(0, &p);
    ASSERT_TRUE(p->WaitFor([&] { return !p->sizes.empty(); }));
    ASSERT_TRUE(m_painter->SetMonitor("AREA", 0, 0, 320, 200));
    ASSERT_TRUE(p->WaitFor([&] { return !p->configured.empty(); }));
    m_painter->Fill(0, 0, 320, 200, 0x445566);
    ASSERT_TRUE(p->WaitFor([&] { return p->sizes.back() == std::make_pair(320, 200) && p->centre.back() == 0x445566; }));
    {
        std::lock_guard<std::mutex> l(p->lock);
        EXPECT_EQ(p->configured.front(), std::make_pair(320, 200));
    }
    EXPECT_TRUE(c->IsRunning());
    c->ReleaseShared();
}

TEST_F(CaptureTest, OutputThatGoesAwayEndsTheCaptureLoop) {
    Start(800, 300);
    ASSERT_TRUE(m_painter->SetMonitor("LEFT", 0, 0, 400, 300));
    ASSERT_TRUE(m_painter->SetMonitor("RIGHT", 400, 0, 400, 300));
    RecordingPipeline* p = nullptr;
    Ivra_DuplicateDesktop* c = Capture(2, &p);  // the third monitor: the screen's own
    ASSERT_TRUE(p->WaitFor([&] { return !p->converts.empty(); }));
    XRRDeleteMonitor(m_painter->Dpy(), DefaultRootWindow(m_painter->Dpy()), XInternAtom(m_painter->Dpy(), "LEFT", False));
    XRRDeleteMonitor(m_painter->Dpy(), DefaultRootWindow(m_painter->Dpy()), XInternAtom(m_painter->Dpy(), "RIGHT", False));
    XSync(m_painter->Dpy(), False);
    // The output is gone: capturing it again fails and the loop ends instead of spinning.
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (c->IsRunning() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(c->IsRunning());
    EXPECT_FALSE(c->IsInitialized());
    c->ReleaseShared();
}

TEST_F(CaptureTest, ServerThatDiesMidCaptureEndsTheLoopNotTheProcess) {
    Start(320, 240);
    RecordingPipeline* p = nullptr;
    Ivra_DuplicateDesktop* c = Capture(0, &p);
    m_painter->Animate(0, 0, 320, 240, 2);
    ASSERT_TRUE(p->WaitFor([&] { return p->converts.size() >= 3; }));
    m_painter->Stop();
    m_server->Kill();
    const auto deadline = Clock::now() + std::chrono::seconds(15);
    while (c->IsRunning() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(c->IsRunning());
    c->ReleaseShared();
}

TEST_F(CaptureTest, PointerTravelsAsRecords) {
    Start(320, 240);
    Display* d = m_painter->Dpy();
    XWarpPointer(d, None, DefaultRootWindow(d), 0, 0, 0, 0, 100, 80);
    XSync(d, False);
    RecordingPipeline* p = nullptr;
    Ivra_DuplicateDesktop* c = Ivra_DuplicateDesktop::Acquire(0, 0);
    ASSERT_TRUE(c->Initialize());
    RecordingCursor cursor;
    c->AddCursorPipeline(&cursor);
    p = new RecordingPipeline();
    c->SetVideoPipeline(p);
    c->StartDXGICapture();
    {
        std::unique_lock<std::mutex> l(cursor.lock);
        ASSERT_TRUE(cursor.changed.wait_for(l, std::chrono::seconds(10), [&] { return !cursor.records.empty(); }));
        EXPECT_EQ(cursor.records.front().shapeUpdated, 1);
    }
    XWarpPointer(d, None, DefaultRootWindow(d), 0, 0, 0, 0, 200, 150);
    XSync(d, False);
    {
        std::unique_lock<std::mutex> l(cursor.lock);
        ASSERT_TRUE(cursor.changed.wait_for(l, std::chrono::seconds(10), [&] {
            const auto& r = cursor.records.back();
            return r.x + r.hotX == 200;
        }));
        EXPECT_EQ(cursor.records.back().shapeUpdated, 0);
        EXPECT_EQ(cursor.records.back().visible, 1);
    }
    EXPECT_EQ(p->lastHidden.load(), 0);
    // Removed: never called again.
    c->RemoveCursorPipeline(&cursor);
    size_t seen;
    {
        std::lock_guard<std::mutex> l(cursor.lock);
        seen = cursor.records.size();
    }
    XWarpPointer(d, None, DefaultRootWindow(d), 0, 0, 0, 0, 50, 50);
    XSync(d, False);
    c->StopDXGICapture();
    {
        std::lock_guard<std::mutex> l(cursor.lock);
        EXPECT_EQ(cursor.records.size(), seen);
    }
    c->ReleaseShared();
}

TEST_F(CaptureTest, BlockedPointerShowsTheNotAllowedRecordAtTheHotSpot) {
    Start(320, 240);
    Display* d = m_painter->Dpy();
    XWarpPointer(d, None, DefaultRootWindow(d), 0, 0, 0, 0, 40, 40);
    XSync(d, False);
    // The right half of the screen is a window that cannot be reached.
    Ivra_DuplicateDesktop::SetWindowAccessibleTest([](int32_t x, int32_t) { return x < 160; });
    Ivra_DuplicateDesktop* c = Ivra_DuplicateDesktop::Acquire(0, 0);
    ASSERT_TRUE(c->Initialize());
    RecordingCursor cursor;
    c->AddCursorPipeline(&cursor);
    c->SetVideoPipeline(new RecordingPipeline());
    c->StartDXGICapture();
    auto waitFor = [&](auto pred) {
        std::unique_lock<std::mutex> l(cursor.lock);
        return cursor.changed.wait_for(l, std::chrono::seconds(10), [&] { return pred(cursor.records); });
    };
    ASSERT_TRUE(waitFor([](auto& r) { return !r.empty(); }));
    const int realHot = cursor.records.front().hotX;
    XWarpPointer(d, None, DefaultRootWindow(d), 0, 0, 0, 0, 200, 100);
    XSync(d, False);
    ASSERT_TRUE(waitFor([](auto& r) { return r.back().width == 32 && r.back().hotX == 16; }));
    {
        std::lock_guard<std::mutex> l(cursor.lock);
        const auto& r = cursor.records.back();
        EXPECT_EQ(r.shapeUpdated, 1);
        EXPECT_EQ(r.x + 16, 200);  // its own hot spot where the real one is
        EXPECT_EQ(r.y + 16, 100);
    }
    XWarpPointer(d, None, DefaultRootWindow(d), 0, 0, 0, 0, 220, 110);
    XSync(d, False);
    ASSERT_TRUE(waitFor([](auto& r) { return r.back().x + 16 == 220; }));
    EXPECT_EQ(cursor.records.back().shapeUpdated, 0);
    XWarpPointer(d, None, DefaultRootWindow(d), 0, 0, 0, 0, 60, 60);
    XSync(d, False);
    ASSERT_TRUE(waitFor([&](auto& r) { return r.back().hotX == realHot && r.back().x + realHot == 60; }));
    EXPECT_EQ(cursor.records.back().shapeUpdated, 1);
    c->RemoveCursorPipeline(&cursor);
    c->ReleaseShared();
    Ivra_DuplicateDesktop::SetWindowAccessibleTest(nullptr);
}

TEST_F(CaptureTest, DrawModeDrawsThePointerAndPointerMovesAloneEncode) {
    Start(320, 240);
    m_painter->Fill(0, 0, 320, 240, 0x000000);
    Display* d = m_painter->Dpy();
    // A white square pointer with its hot spot at its top-left corner.
    Pixmap src = XCreatePixmap(d, DefaultRootWindow(d), 16, 16, 1);
    GC gc = XCreateGC(d, src, 0, nullptr);
    XSetForeground(d, gc, 1);
    XFillRectangle(d, src, gc, 0, 0, 16, 16);
    XColor white{}, black{};
    white.red = white.green = white.blue = 0xFFFF;
    Cursor cur = XCreatePixmapCursor(d, src, src, &white, &black, 0, 0);
    XDefineCursor(d, DefaultRootWindow(d), cur);
    XWarpPointer(d, None, DefaultRootWindow(d), 0, 0, 0, 0, 150, 110);  // covers the centre pixel
    XSync(d, False);
    Ivra_DuplicateDesktop* c = Ivra_DuplicateDesktop::Acquire(0, 0);
    ASSERT_TRUE(c->Initialize());
    c->SetDrawCursorOnFrame(true);
    auto* p = new RecordingPipeline();
    c->SetVideoPipeline(p);
    c->StartDXGICapture();
    EXPECT_TRUE(p->WaitFor([&] { return !p->centre.empty() && p->centre.back() == 0xFFFFFF; }));
    // Moving the pointer away changes nothing on the screen, yet the frame goes out without it.
    XWarpPointer(d, None, DefaultRootWindow(d), 0, 0, 0, 0, 10, 10);
    XSync(d, False);
    EXPECT_TRUE(p->WaitFor([&] { return p->centre.back() == 0x000000; }));
    c->ReleaseShared();
    XFreeCursor(d, cur);
    XFreeGC(d, gc);
    XFreePixmap(d, src);
}

TEST(NotAllowedIcon, MonochromeMaskTruthTableAndBounds) {
    // 2 x 1 pointer, AND row then XOR row, 4 bytes a row: AND 1/XOR 0, AND 1/XOR 1, AND 0/XOR 1, AND 0/XOR 0.
    IconRecord icon;
    icon.width = 4;
    icon.height = 1;
    icon.maskBits = {0xC0, 0, 0, 0, 0x60, 0, 0, 0};
    CursorImagePixels px = CursorImageFromIcon(&icon);
    ASSERT_EQ(px.bgra.size(), 16u);
    EXPECT_EQ(px.bgra[3], 0);                                    // transparent
    EXPECT_EQ(std::vector<uint8_t>(px.bgra.begin() + 4, px.bgra.begin() + 8), (std::vector<uint8_t>{255, 255, 255, 255}));
    EXPECT_EQ(std::vector<uint8_t>(px.bgra.begin() + 8, px.bgra.begin() + 12), (std::vector<uint8_t>{255, 255, 255, 255}));
    EXPECT_EQ(std::vector<uint8_t>(px.bgra.begin() + 12, px.bgra.end()), (std::vector<uint8_t>{0, 0, 0, 255}));
    // Masks shorter than the rows they claim: the missing bytes count as clear, nothing is read past them.
    icon.maskBits = {0xFF, 0, 0, 0};
    EXPECT_EQ(CursorImageFromIcon(&icon).bgra.size(), 16u);
    icon.maskBits.clear();
    EXPECT_TRUE(CursorImageFromIcon(&icon).bgra.empty());
    EXPECT_TRUE(CursorImageFromIcon(nullptr).bgra.empty());
    const CursorImagePixels no = CursorImageFromIcon(&NotAllowedIcon());
    EXPECT_EQ(no.width, 32);
    EXPECT_EQ(no.hotSpotX, 16);
    EXPECT_EQ(no.bgra.size(), 32u * 32 * 4);
}

}  // namespace
