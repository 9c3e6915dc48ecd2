// The display-driver client against a scripted driver: negotiation by interface version, the incompatible
// driver, plug-in refused, surface polling and the monitor reset, frames through the shared-surface
// reader, the cursor loop, resets, and the monitor map.
#include <gtest/gtest.h>

#include <set>

#include "Subsystems/IvraVideo/Ivra_DXGISharedSurface.h"
#include "Subsystems/IvraVideo/Ivra_DisplayDriverInstance.h"
#include "Subsystems/IvraVideo/Ivra_DisplayDriverInterface.h"
#include "Subsystems/IvraVideo/tests/video_test_access.h"
#include "Subsystems/IvraVideo/tests/virtual_monitor/recording_doubles.h"
#include "Subsystems/IvraVideo/tests/virtual_monitor/scripted_driver.h"

using namespace IvraDisplay;
using Ivra::Video::Ivra_DisplayDriverInterface;
using vm_test::Eventually;

namespace {

class IncompatibleListener : public Ivra::Video::Ivra_DisplayDriverListener {
public:
    void OnIncompatibleDisplayDriver(const std::wstring& caption, const std::wstring& text) override {
        std::lock_guard<std::mutex> lock(m);
        this->caption = caption;
        this->text = text;
        ++calls;
    }
    std::mutex m;
    std::wstring caption, text;
    std::atomic<int> calls{0};
};

class DriverClient : public ::testing::Test {
protected:
    void SetUp() override {
        Ivra::Video::Ivra_DisplayDriverInterfaceTestAccess::SetPauseScale(10);
    }
    void TearDown() override {
        for (auto* i : taken) Ivra_DisplayDriverInterface::ReleaseDisplayDriverInterface(i);
    }
    Ivra_DisplayDriverInterface* Make(const std::shared_ptr<vm_test::ScriptedDriver>& driver, bool hardwareCursor) {
        Ivra_DisplayDriverInterface* i = Ivra_DisplayDriverInterface::AcquireDisplayDriverInterface(listener);
        taken.push_back(i);
        i->Initialize(driver);
        i->SetVideoPipeline(&pipeline);
        i->SetCursorPipeline(&cursor);
        i->SetHardwareCursor(hardwareCursor);
        i->SetScreenSize(1280, 800);
        i->SetStreamingEnabled(true);
        return i;
    }
    vm_test::TempRoots roots;
    IncompatibleListener listener;
    vm_test::RecordingPipeline pipeline;
    vm_test::RecordingCursorPipeline cursor;
    std::vector<Ivra_DisplayDriverInterface*> taken;
};

uint32_t U32At(const std::vector<uint8_t>& b, size_t offset) {
    uint32_t v = 0;
    memcpy(&v, b.data() + offset, 4);
    return v;
}

}  // namespace

TEST_F(DriverClient, OptionsAndPlugInFollowTheInterfaceVersion) {
    struct Case {
        uint32_t version;
        bool enableCursor, reencode, maxMonitors, plugInCall, initSurfaceCall;
    };
    const Case cases[] = {
        {2, false, false, false, false, true},
        {3, true, true, false, false, true},
        {4, true, true, true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        auto driver = std::make_shared<vm_test::ScriptedDriver>(c.version);
        Ivra_DisplayDriverInterface* i = Make(driver, true);
        i->Start(true);
        ASSERT_TRUE(Eventually([&] { return driver->Count(IOCTL_IDD_GET_FRAME_STATUS) >= 3; }));
        i->StopAcquisition();
        const auto codes = driver->Codes();
        ASSERT_FALSE(codes.empty());
        EXPECT_EQ(codes[0], IOCTL_IDD_GET_VERSION);
        EXPECT_EQ(driver->Count(IOCTL_IDD_ENABLE_HARDWARE_CURSOR) == 1, c.enableCursor);
        EXPECT_EQ(driver->Count(IOCTL_IDD_SET_REENCODE_FRAME_COUNT) == 1, c.reencode);
        EXPECT_EQ(driver->Count(IOCTL_IDD_SET_MAX_MONITORS) == 1, c.maxMonitors);
        EXPECT_EQ(driver->Count(IOCTL_IDD_PLUG_IN_MONITOR) == 1, c.plugInCall);
        EXPECT_EQ(driver->Count(IOCTL_IDD_INIT_SHARED_SURFACE) == 1, c.initSurfaceCall);
        for (const vm_test::Call& call : driver->Calls()) {
            if (call.code == IOCTL_IDD_INIT_SHARED_SURFACE) {
                EXPECT_EQ(U32At(call.in, 0), 1280u);
                EXPECT_EQ(U32At(call.in, 4), 800u);
            }
            if (call.code == IOCTL_IDD_PLUG_IN_MONITOR) {
                ASSERT_EQ(call.in.size(), 16u);
                EXPECT_EQ(U32At(call.in, 0), 1u);
                EXPECT_EQ(U32At(call.in, 4), i->GetMonitorId());
                EXPECT_EQ(U32At(call.in, 8), 1280u);
                EXPECT_EQ(U32At(call.in, 12), 800u);
            }
            if (call.code == IOCTL_IDD_SET_REENCODE_FRAME_COUNT) {
                EXPECT_EQ(U32At(call.in, 0), 10u);
            }
            if (call.code == IOCTL_IDD_SET_MAX_MONITORS) {
                EXPECT_EQ(U32At(call.in, 0), 5u);
            }
        }
        // The loop unplugs as it ends.
        EXPECT_EQ(driver->Count(IOCTL_IDD_UNPLUG_MONITOR), 1u);
        EXPECT_FALSE(i->HadAbnormalExit());
        EXPECT_EQ(listener.calls.load(), 0);
        Ivra_DisplayDriverInterface::ReleaseDisplayDriverInterface(i);
        taken.clear();
    }
}

TEST_F(DriverClient, VersionBelowFourReadsTheCursorThroughTheImageLoop) {
    auto driver = std::make_shared<vm_test::ScriptedDriver>(3);
    Ivra_DisplayDriverInterface* i = Make(driver, true);
    driver->SetStatusFlags(0x8);
    i->Start(true);
    ASSERT_TRUE(Eventually([&] { return cursor.count.load() >= 1 && driver->Count(IOCTL_IDD_GET_FRAME_STATUS) >= 3; }));
    i->StopAcquisition();
    // The status is read on every pass, the cursor only when the driver says it changed.
    EXPECT_EQ(driver->Count(IOCTL_IDD_QUERY_CURSOR), 1u);
    EXPECT_GE(driver->Count(IOCTL_IDD_GET_FRAME_STATUS), 2u);
}

TEST_F(DriverClient, NewerOrUnreadableDriverStopsTheDisplayAndIsReported) {
    for (int variant = 0; variant < 2; ++variant) {
        SCOPED_TRACE(variant);
        listener.calls = 0;
        auto driver = std::make_shared<vm_test::ScriptedDriver>(5);
        driver->versionFails = variant == 1;
        Ivra_DisplayDriverInterface* i = Make(driver, true);
        i->Start(false);  // returns: the loop ends at once, the process goes on
        EXPECT_EQ(driver->Codes(), std::vector<uint32_t>{IOCTL_IDD_GET_VERSION});
        EXPECT_EQ(listener.calls.load(), 1);
        EXPECT_EQ(listener.caption, L"Ivra Display");
        EXPECT_EQ(listener.text,
                  L"Incompatible Ivra Display driver version detected. Please try installing the application again.");
        EXPECT_FALSE(i->HadAbnormalExit());  // no restart against the same driver
        Ivra_DisplayDriverInterface::ReleaseDisplayDriverInterface(i);
        taken.clear();
    }
}

TEST_F(DriverClient, RefusedPlugInIsAnAbnormalEnd) {
    auto driver = std::make_shared<vm_test::ScriptedDriver>(4);
    driver->refusePlugIn = true;
    Ivra_DisplayDriverInterface* i = Make(driver, false);
    i->Start(false);
    EXPECT_TRUE(i->HadAbnormalExit());
    EXPECT_TRUE(i->PlugInAnswered());
    EXPECT_TRUE(i->PlugInRefused());  // its owner does not start it again
    EXPECT_EQ(driver->Count(IOCTL_IDD_GET_FRAME_STATUS), 0u);
    EXPECT_EQ(driver->Count(IOCTL_IDD_GET_SHARED_SURFACE), 0u);
    // The next run starts without the old answer and, plugged in this time, is not refused.
    driver->refusePlugIn = false;
    i->Start(true);
    ASSERT_TRUE(Eventually([&] { return i->PlugInAnswered(); }));
    EXPECT_FALSE(i->PlugInRefused());
    i->StopAcquisition();
}

TEST_F(DriverClient, SixRefusedSurfacesResetTheMonitorOnce) {
    // Not ready yet (21), and a driver that does not answer in time (1460).
    for (const int error : {Ivra::Video::kErrorNotReady, 1460}) {
        SCOPED_TRACE(error);
        auto driver = std::make_shared<vm_test::ScriptedDriver>(4);
        ASSERT_TRUE(driver->CreateTexture(64, 32));
        driver->surfaceError = error;
        driver->SetNotReady(6);
        Ivra_DisplayDriverInterface* i = Make(driver, false);
        i->Start(true);
        ASSERT_TRUE(Eventually([&] { return i->IsSurfaceOpen(); }));
        i->StopAcquisition();
        const auto codes = driver->Codes();
        // One unplug and one further plug-in, both after the sixth refusal and before the surface was handed.
        size_t refusals = 0, resetAt = 0;
        for (size_t k = 0; k < codes.size(); ++k) {
            if (codes[k] == IOCTL_IDD_GET_SHARED_SURFACE) ++refusals;
            if (codes[k] == IOCTL_IDD_UNPLUG_MONITOR && resetAt == 0) {
                resetAt = k;
                EXPECT_EQ(refusals, 6u);
                ASSERT_LT(k + 1, codes.size());
                EXPECT_EQ(codes[k + 1], IOCTL_IDD_PLUG_IN_MONITOR);
            }
        }
        EXPECT_NE(resetAt, 0u);
        EXPECT_EQ(driver->plugIns.load(), 2);
        Ivra_DisplayDriverInterface::ReleaseDisplayDriverInterface(i);
        taken.clear();
    }
}

TEST_F(DriverClient, FramesReachThePipelineAndAResizeReplugsOnce) {
    auto driver = std::make_shared<vm_test::ScriptedDriver>(4);
    ASSERT_TRUE(driver->CreateTexture(64, 32));
    Ivra_DisplayDriverInterface* i = Make(driver, false);
    i->Start(true);
    ASSERT_TRUE(Eventually([&] { return i->IsSurfaceOpen(); }));
    ASSERT_TRUE(driver->Produce(0x11));
    ASSERT_TRUE(Eventually([&] { return pipeline.encoded.load() >= 1; }));
    EXPECT_EQ(pipeline.lastPixel.load(), 0x11);
    EXPECT_EQ(pipeline.Configures(), (std::vector<std::pair<int32_t, int32_t>>{{64, 32}}));
    ASSERT_TRUE(driver->Produce(0x22));
    ASSERT_TRUE(Eventually([&] { return pipeline.lastPixel == 0x22; }));

    // A new size: one unplug, one plug-in at that size, then a new surface.
    const int unplugsBefore = driver->unplugs.load(), surfacesBefore = driver->surfacesHanded.load();
    ASSERT_TRUE(driver->CreateTexture(96, 40));
    i->SetScreenSize(1920, 1200);
    ASSERT_TRUE(Eventually([&] { return driver->surfacesHanded.load() > surfacesBefore && i->IsSurfaceOpen(); }));
    ASSERT_TRUE(driver->Produce(0x33));
    ASSERT_TRUE(Eventually([&] { return pipeline.lastPixel == 0x33; }));
    EXPECT_EQ(pipeline.LastSize(), (std::pair<int32_t, int32_t>{96, 40}));
    EXPECT_EQ(driver->unplugs.load() - unplugsBefore, 1);
    EXPECT_EQ(driver->plugIns.load(), 2);
    const auto calls = driver->Calls();
    bool sawNewSize = false;
    for (const vm_test::Call& c : calls)
        if (c.code == IOCTL_IDD_PLUG_IN_MONITOR && U32At(c.in, 8) == 1920 && U32At(c.in, 12) == 1200) sawNewSize = true;
    EXPECT_TRUE(sawNewSize);
    i->StopAcquisition();
}

TEST_F(DriverClient, StoppedFrameProcessorClosesTheSurfaceAndASurfaceResetReconfigures) {
    auto driver = std::make_shared<vm_test::ScriptedDriver>(4);
    ASSERT_TRUE(driver->CreateTexture(64, 32));
    Ivra_DisplayDriverInterface* i = Make(driver, false);
    i->Start(true);
    ASSERT_TRUE(Eventually([&] { return i->IsSurfaceOpen(); }));
    const int handed = driver->surfacesHanded.load();
    Ivra_DisplayDriverInterface::RequestSurfaceResetForAllMonitors();
    ASSERT_TRUE(Eventually([&] { return driver->surfacesHanded.load() > handed; }));
    EXPECT_GE(pipeline.reconfigures.load(), 1);
    // Status bit 1: the surface is stale and is asked for again.
    const int handed2 = driver->surfacesHanded.load();
    driver->SetStatusFlags(0x2);
    i->RequestSurfaceReset();
    ASSERT_TRUE(Eventually([&] { return driver->surfacesHanded.load() > handed2 + 1; }));
    driver->SetStatusFlags(0);
    i->StopAcquisition();
}

TEST_F(DriverClient, PausedStreamingHandsFramesBackUnused) {
    auto driver = std::make_shared<vm_test::ScriptedDriver>(4);
    ASSERT_TRUE(driver->CreateTexture(64, 32));
    Ivra_DisplayDriverInterface* i = Make(driver, false);
    i->SetStreamingEnabled(false);
    i->Start(true);
    ASSERT_TRUE(Eventually([&] { return i->IsSurfaceOpen(); }));
    // The driver can hand frame after frame: each is given back without conversion.
    for (uint8_t v = 1; v <= 3; ++v) ASSERT_TRUE(driver->Produce(v));
    ASSERT_TRUE(driver->Produce(4));
    EXPECT_EQ(pipeline.converted.load(), 0);
    EXPECT_GE(pipeline.reconfigures.load(), 1);
    const int keyFrames = pipeline.keyFrames.load();
    i->SetStreamingEnabled(true);
    EXPECT_EQ(pipeline.keyFrames.load(), keyFrames + 1);
    ASSERT_TRUE(driver->Produce(5));
    ASSERT_TRUE(Eventually([&] { return pipeline.lastPixel == 5; }));
    i->StopAcquisition();
}

TEST_F(DriverClient, HardwareCursorRecordsFollowTheDriversEvent) {
    auto driver = std::make_shared<vm_test::ScriptedDriver>(4);
    ASSERT_TRUE(driver->CreateTexture(64, 32));
    Ivra_DisplayDriverInterface* i = Make(driver, true);
    i->Start(true);
    ASSERT_TRUE(Eventually([&] { return i->IsSurfaceOpen(); }));
    // The driver opens the event by its monitor's name and signals it for every pointer change.
    auto event = Platform::sync::Event::OpenNamed(HardwareMouseEventName(i->GetMonitorId()));
    ASSERT_TRUE(event);
    event->Set();
    ASSERT_TRUE(Eventually([&] { return cursor.count.load() == 1; }));
    event->Set();
    ASSERT_TRUE(Eventually([&] { return cursor.count.load() == 2; }));
    i->StopAcquisition();
    // Stopped: the event is closed and no thread waits on it any more.
    event->Set();
    EXPECT_EQ(cursor.count.load(), 2);
}

TEST_F(DriverClient, MonitorMapHandsOutTheLowestFreeIdAndRefusesASixth) {
    Ivra_DisplayDriverInterface* got[5];
    for (uint32_t k = 0; k < 5; ++k) {
        got[k] = Ivra_DisplayDriverInterface::AcquireDisplayDriverInterface(listener);
        ASSERT_NE(got[k], nullptr);
        EXPECT_EQ(got[k]->GetMonitorId(), k);
    }
    EXPECT_EQ(Ivra_DisplayDriverInterface::AcquireDisplayDriverInterface(listener), nullptr);
    EXPECT_EQ(Ivra_DisplayDriverInterface::GetDisplayDriverInterfaceCount(), 5u);
    Ivra_DisplayDriverInterface::ReleaseDisplayDriverInterface(got[2]);
    Ivra_DisplayDriverInterface* again = Ivra_DisplayDriverInterface::AcquireDisplayDriverInterface(listener);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->GetMonitorId(), 2u);
    got[2] = again;
    for (auto* g : got) Ivra_DisplayDriverInterface::ReleaseDisplayDriverInterface(g);
    EXPECT_EQ(Ivra_DisplayDriverInterface::GetDisplayDriverInterfaceCount(), 0u);
}

TEST_F(DriverClient, ConcurrentAcquirersNeverShareAnId) {
    for (int round = 0; round < 20; ++round) {
        std::vector<Ivra_DisplayDriverInterface*> results(8, nullptr);
        std::vector<std::thread> threads;
        for (size_t k = 0; k < results.size(); ++k)
            threads.emplace_back([&, k] { results[k] = Ivra_DisplayDriverInterface::AcquireDisplayDriverInterface(listener); });
        for (auto& t : threads) t.join();
        std::set<uint32_t> ids;
        int none = 0;
        for (auto* r : results) {
            if (!r) {
                ++none;
                continue;
            }
            EXPECT_TRUE(ids.insert(r->GetMonitorId()).second);
        }
        EXPECT_EQ(ids.size(), 5u);
        EXPECT_EQ(none, 3);
        for (auto* r : results) Ivra_DisplayDriverInterface::ReleaseDisplayDriverInterface(r);
    }
}

TEST_F(DriverClient, ImageSourceReleasesItsIdAndKeepsItAcrossRuns) {
    Ivra::Video::Ivra_DisplayDriverInstanceTestAccess::SetPipelineFactory(
        {[](IvraInstance*) { return std::make_unique<vm_test::RecordingPipeline>(); },
         [](IvraInstance*) { return std::make_unique<vm_test::RecordingCursorPipeline>(); }});
    {
        Ivra::Video::Ivra_DisplayDriverInstance source(listener);
        // Setting a size creates the interface (and so takes an id) without starting anything.
        source.SetScreenSize(800, 600);
        EXPECT_TRUE(source.HasInterface());
        EXPECT_EQ(Ivra_DisplayDriverInterface::GetDisplayDriverInterfaceCount(), 1u);
        auto driver = std::make_shared<vm_test::ScriptedDriver>(4);
        driver->refusePlugIn = true;
        ASSERT_TRUE(source.Initialize(driver));
        source.RunImageAcquisitionThread(nullptr, nullptr, 67, 5000000);
        auto* first = source.GetVideoPipeline();
        ASSERT_NE(first, nullptr);
        EXPECT_TRUE(source.HadAbnormalExit());
        source.RunImageAcquisitionThread(nullptr, nullptr, 33, 4000000);
        EXPECT_NE(source.GetVideoPipeline(), nullptr);
        EXPECT_EQ(static_cast<vm_test::RecordingPipeline*>(source.GetVideoPipeline())->quality.load(), 33u);
        source.Shutdown();
        EXPECT_FALSE(source.HadAbnormalExit());
        EXPECT_EQ(Ivra_DisplayDriverInterface::GetDisplayDriverInterfaceCount(), 0u);
        source.SetScreenSize(800, 600);
        EXPECT_EQ(Ivra_DisplayDriverInterface::GetDisplayDriverInterfaceCount(), 1u);
    }
    // The destructor gives the id back.
    EXPECT_EQ(Ivra_DisplayDriverInterface::GetDisplayDriverInterfaceCount(), 0u);
    Ivra::Video::Ivra_DisplayDriverInstanceTestAccess::SetPipelineFactory({});
}

TEST_F(DriverClient, OwnerDeletingTheSourceWhileItsLoopRunsWaitsForTheLoop) {
    Ivra::Video::Ivra_DisplayDriverInstanceTestAccess::SetPipelineFactory(
        {[](IvraInstance*) { return std::make_unique<vm_test::RecordingPipeline>(); },
         [](IvraInstance*) { return std::make_unique<vm_test::RecordingCursorPipeline>(); }});
    auto driver = std::make_shared<vm_test::ScriptedDriver>(4);
    ASSERT_TRUE(driver->CreateTexture(64, 32));
    auto source = std::make_unique<Ivra::Video::Ivra_DisplayDriverInstance>(listener);
    source->SetScreenSize(640, 480);
    source->SetStreamingEnabled(true);
    ASSERT_TRUE(source->Initialize(driver));
    std::thread loop([&] { source->RunImageAcquisitionThread(nullptr, nullptr, 67, 1000000); });
    ASSERT_TRUE(Eventually([&] { return driver->surfacesHanded.load() >= 1; }));
    ASSERT_TRUE(driver->Produce(9));
    source.reset();  // stops the loop, waits for it, frees the pipelines and the id
    loop.join();
    // The stopper unplugged at once and the loop once more as it ended.
    EXPECT_GE(driver->unplugs.load(), 2);
    EXPECT_EQ(Ivra_DisplayDriverInterface::GetDisplayDriverInterfaceCount(), 0u);
    Ivra::Video::Ivra_DisplayDriverInstanceTestAccess::SetPipelineFactory({});
}

TEST_F(DriverClient, StartFollowedAtOnceByStopEndsCleanly) {
    for (int k = 0; k < 20; ++k) {
        auto driver = std::make_shared<vm_test::ScriptedDriver>(4);
        Ivra_DisplayDriverInterface* i = Make(driver, k % 2 == 0);
        i->Start(true);
        i->StopAcquisition();
        EXPECT_FALSE(i->HadAbnormalExit());
        EXPECT_FALSE(i->IsSurfaceOpen());
        Ivra_DisplayDriverInterface::ReleaseDisplayDriverInterface(i);
        taken.clear();
    }
}
