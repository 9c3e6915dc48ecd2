// The monitor map and a running loop under ThreadSanitizer: concurrent acquirers, a stopper against the
// image and cursor loops.
#include <gtest/gtest.h>

#include <set>

#include "Subsystems/IvraVideo/Ivra_DisplayDriverInterface.h"
#include "Subsystems/IvraVideo/tests/video_test_access.h"
#include "Subsystems/IvraVideo/tests/virtual_monitor/recording_doubles.h"
#include "Subsystems/IvraVideo/tests/virtual_monitor/scripted_driver.h"

using Ivra::Video::Ivra_DisplayDriverInterface;

TEST(MonitorMapRaces, ConcurrentAcquirersAndReleasersNeverShareAnId) {
    vm_test::TempRoots roots;
    vm_test::RecordingDriverListener listener;
    std::mutex lock;
    std::set<uint32_t> held;
    bool clash = false;
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&] {
            for (int k = 0; k < 200; ++k) {
                Ivra_DisplayDriverInterface* i = Ivra_DisplayDriverInterface::AcquireDisplayDriverInterface(listener);
                if (!i) continue;
                {
                    std::lock_guard<std::mutex> l(lock);
                    if (!held.insert(i->GetMonitorId()).second) clash = true;
                }
                Ivra_DisplayDriverInterface::RequestSurfaceResetForAllMonitors();
                {
                    std::lock_guard<std::mutex> l(lock);
                    held.erase(i->GetMonitorId());
                }
                Ivra_DisplayDriverInterface::ReleaseDisplayDriverInterface(i);
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_FALSE(clash);
    EXPECT_EQ(Ivra_DisplayDriverInterface::GetDisplayDriverInterfaceCount(), 0u);
}

TEST(MonitorMapRaces, StopperAgainstRunningLoops) {
    vm_test::TempRoots roots;
    vm_test::RecordingDriverListener listener;
    Ivra::Video::Ivra_DisplayDriverInterfaceTestAccess::SetPauseScale(10);
    vm_test::RecordingPipeline pipeline;
    vm_test::RecordingCursorPipeline cursor;
    auto driver = std::make_shared<vm_test::ScriptedDriver>(4);
    ASSERT_TRUE(driver->CreateTexture(32, 16));
    Ivra_DisplayDriverInterface* i = Ivra_DisplayDriverInterface::AcquireDisplayDriverInterface(listener);
    i->Initialize(driver);
    i->SetVideoPipeline(&pipeline);
    i->SetCursorPipeline(&cursor);
    i->SetHardwareCursor(true);
    i->SetStreamingEnabled(true);
    i->SetScreenSize(640, 480);
    i->Start(true);
    ASSERT_TRUE(vm_test::Eventually([&] { return i->IsSurfaceOpen(); }));
    std::thread producer([&] {
        for (uint8_t v = 1; v < 20; ++v)
            if (!driver->Produce(v, 500)) break;
    });
    i->SetFrameLimiter(true);
    i->SetScreenSize(800, 600);
    producer.join();
    i->StopAcquisition();
    Ivra_DisplayDriverInterface::ReleaseDisplayDriverInterface(i);
}
