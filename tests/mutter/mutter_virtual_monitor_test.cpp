// Virtual monitors in a GNOME Wayland session, through the driver host's framework against a headless
// compositor of the test's own: a monitor's arrival adds one monitor of its size to the compositor's
// display configuration, to the right of the real one; its swap chain's frames are that monitor's
// pictures (a Wayland client moved onto it shows there); departure removes it, and so does the end of a
// process that made one and was killed.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <thread>

#include "Platform/gfx/duplication.h"
#include "Platform/mutter/mutter.h"
#include "Platform/wdf/iddcx.h"
#include "tests/mutter/gnome_session.h"

namespace {

using namespace Platform::wdf;
using Platform::mutter::ListMonitors;
using Platform::mutter::Monitor;

constexpr int kWidth = 1280, kHeight = 720;

// The framework's side of a driver with one mode, the size asked for; the swap chain it is given kept.
struct Driver {
    int width, height;
    std::shared_ptr<IddCxDevice> device;
    std::shared_ptr<IddCxAdapter> adapter;
    IddCxMonitorPtr monitor;
    IddCxSwapChainPtr swapChain;
    const Platform::sync::Event* frameEvent = nullptr;
    std::vector<uint8_t> edid = std::vector<uint8_t>(128, 0);

    Driver(int w, int h) : width(w), height(h) {}
    NTSTATUS Arrive() {
        IddCxClientConfig config;
        config.EvtIddCxParseMonitorDescription = [this](const MonitorInfo&, uint32_t capacity, MonitorMode* modes,
                                                        uint32_t* count, uint32_t* preferred) {
            *count = 1;
            *preferred = 0;
            if (capacity >= 1) {
                modes[0].MonitorVideoSignalInfo.activeWidth = static_cast<uint32_t>(width);
                modes[0].MonitorVideoSignalInfo.activeHeight = static_cast<uint32_t>(height);
                modes[0].MonitorVideoSignalInfo.vSyncFreq = {60, 1};
            }
            return STATUS_SUCCESS;
        };
        config.EvtIddCxMonitorQueryTargetModes = [](IddCxMonitor*, uint32_t, TargetMode*, uint32_t* count) {
            *count = 0;
            return STATUS_SUCCESS;
        };
        config.EvtIddCxMonitorAssignSwapChain = [this](IddCxMonitor*, IddCxSwapChainPtr chain,
                                                       const Platform::sync::Event* event, Luid) {
            swapChain = std::move(chain);
            frameEvent = event;
            return STATUS_SUCCESS;
        };
        config.EvtIddCxMonitorUnassignSwapChain = [](IddCxMonitor*) { return STATUS_SUCCESS; };
        if (IddCxDevice::InitConfig(config, &device) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
        AdapterCaps caps;
        caps.MaxMonitorsSupported = 1;
        if (IddCxAdapter::InitAsync(device, caps, &adapter) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
        MonitorInfo info;
        info.ConnectorIndex = 0;
        info.MonitorDescription.DataSize = static_cast<uint32_t>(edid.size());
        info.MonitorDescription.pData = edid.data();
        if (IddCxMonitor::Create(adapter, info, &monitor) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
        return monitor->Arrival(nullptr);
    }
};

class MutterVirtualMonitorTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_gnome = std::make_unique<gnome_test::HeadlessGnome>(kWidth, kHeight);
        if (!m_gnome->Ready()) GTEST_SKIP() << "no headless GNOME compositor here: " << m_gnome->Why();
        m_gnome->Apply();
    }
    void TearDown() override {
        m_gnome.reset();
        unsetenv("WAYLAND_DISPLAY");
    }
    static std::vector<Monitor> Monitors() {
        std::vector<Monitor> m;
        EXPECT_TRUE(ListMonitors(&m));
        return m;
    }
    std::unique_ptr<gnome_test::HeadlessGnome> m_gnome;
};

TEST_F(MutterVirtualMonitorTest, ArrivalAddsAMonitorOfItsSizeBesideTheRealOneAndDepartureRemovesIt) {
    ASSERT_EQ(Monitors().size(), 1u);
    Driver driver(800, 600);
    ASSERT_EQ(driver.Arrive(), STATUS_SUCCESS);
    std::vector<Monitor> now = Monitors();
    ASSERT_EQ(now.size(), 2u);
    const Monitor& added = now[0].width == 800 ? now[0] : now[1];
    EXPECT_EQ(added.width, 800);
    EXPECT_EQ(added.height, 600);
    EXPECT_EQ(added.x, kWidth);
    EXPECT_EQ(added.y, 0);
    const Rect area = driver.monitor->Area();
    EXPECT_EQ(area.left, kWidth);
    EXPECT_EQ(area.top, 0);
    EXPECT_EQ(area.right, kWidth + 800);
    EXPECT_EQ(area.bottom, 600);

    // The swap chain's first frame is the monitor's picture, whole.
    ASSERT_TRUE(driver.swapChain);
    RenderDeviceBinding binding;
    ASSERT_EQ(driver.swapChain->SetDevice(&binding), S_OK);
    AcquiredBuffer buffer;
    HRESULT hr = E_PENDING;
    for (int i = 0; i < 100 && hr == E_PENDING; ++i) {
        hr = driver.swapChain->ReleaseAndAcquireBuffer(&buffer);
        if (hr == E_PENDING) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(hr, S_OK);
    ASSERT_TRUE(buffer.surface);
    EXPECT_EQ(buffer.surface->width, 800u);
    EXPECT_EQ(buffer.surface->height, 600u);
    EXPECT_GE(buffer.DirtyRectCount, 1u);
    // The compositor paints its background there (not the black of a picture never taken).
    size_t lit = 0;
    for (uint32_t y = 0; y < 600; y += 7)
        for (uint32_t x = 0; x < 800; x += 7) {
            const uint8_t* p = buffer.surface->bits + y * buffer.surface->pitch + x * 4;
            lit += (p[0] | p[1] | p[2]) != 0;
        }
    EXPECT_GT(lit, 0u);
    EXPECT_EQ(driver.swapChain->FinishedProcessingFrame(), S_OK);
    // The capture layer lists it as the second output, where the compositor put it.
    Platform::gfx::OutputDesc out;
    ASSERT_EQ(Platform::gfx::EnumOutputs(1, &out), Platform::gfx::S_OK);
    EXPECT_EQ(out.DesktopCoordinates, (Platform::gfx::Rect{kWidth, 0, kWidth + 800, 600}));

    driver.monitor->Departure();
    EXPECT_TRUE(driver.swapChain->Abandoned());
    ASSERT_TRUE(gnome_test::HeadlessGnome::WaitFor([] { return Monitors().size() == 1u; }, 5));
    EXPECT_EQ(Monitors()[0].width, kWidth);
    // Started and ended at once, a second time: the same again.
    Driver again(1024, 768);
    ASSERT_EQ(again.Arrive(), STATUS_SUCCESS);
    EXPECT_EQ(Monitors().size(), 2u);
    again.monitor.reset();  // departure with the monitor's end
    ASSERT_TRUE(gnome_test::HeadlessGnome::WaitFor([] { return Monitors().size() == 1u; }, 5));
}

TEST_F(MutterVirtualMonitorTest, AMonitorOfAKilledProcessGoesAwayWithIt) {
    const pid_t child = m_gnome->StartClient(
        {"/proc/self/exe", "--gtest_also_run_disabled_tests", "--gtest_filter=MutterVirtualMonitorChild.DISABLED_Holds"},
        "child.log");
    ASSERT_TRUE(gnome_test::HeadlessGnome::WaitFor([] { return Monitors().size() == 2u; }, 20)) << m_gnome->Log("child.log");
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    EXPECT_TRUE(gnome_test::HeadlessGnome::WaitFor([] { return Monitors().size() == 1u; }, 5));
}

// Run by the test above in a process of its own: makes a monitor and waits to be killed.
TEST(MutterVirtualMonitorChild, DISABLED_Holds) {
    Driver driver(640, 480);
    ASSERT_EQ(driver.Arrive(), STATUS_SUCCESS);
    std::this_thread::sleep_for(std::chrono::seconds(60));
}

}  // namespace
