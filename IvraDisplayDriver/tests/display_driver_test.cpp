// The display driver in process: control codes and record sizes as tables, the modes, and under a private
// wide Xvfb a plugged-in monitor with its frames in the shared texture and its hardware cursor.
#include <gtest/gtest.h>

#include "IvraDisplayDriver/IddAdapter.h"
#include "IvraDisplayDriver/SharedSurfaceSwapChainProcessor.h"
#include "IvraDisplayDriver/tests/idd_monitor_test_access.h"
#include "IvraDisplayDriver/tests/x_fixture.h"
#include "Platform/registry/registry.h"
#include "Platform/sharedtex/sharedtex.h"

#include <X11/Xutil.h>

#include <cstring>
#include <memory>
#include <set>
#include <vector>

using namespace IvraDisplay;
using display_test::WaitUntil;

namespace {

struct Call {
    uint32_t status;
    std::vector<uint8_t> out;
};

Call Send(uint32_t code, const void* in, uint32_t inSize, uint32_t outSize) {
    std::vector<uint8_t> out(outSize, 0xEE);
    IddRequest r;
    r.code = code;
    r.in = static_cast<const uint8_t*>(in);
    r.inSize = in ? inSize : 0;
    r.out = out.empty() ? nullptr : out.data();
    r.outSize = outSize;
    const uint32_t status = IvraDisplayDeviceIoControl(r);
    out.resize(r.bytesWritten);
    return {status, out};
}

template <typename T>
Call Send(uint32_t code, const T& in, uint32_t outSize = 0) {
    return Send(code, &in, sizeof in, outSize);
}

IddMonitorRequest Mon(uint32_t id) { return {1, id}; }

// Opens the monitor's shared texture; null while the driver has none for it yet.
std::unique_ptr<Platform::sharedtex::SharedTexture> OpenSharedSurface(uint32_t id,
                                                                      IddSharedSurfaceInfo* infoOut = nullptr) {
    const Call s = Send(IOCTL_IDD_GET_SHARED_SURFACE, Mon(id), 60);
    if (s.status != STATUS_SUCCESS) return nullptr;
    IddSharedSurfaceInfo info;
    memcpy(&info, s.out.data(), sizeof info);
    if (infoOut) *infoOut = info;
    return Platform::sharedtex::SharedTexture::Open(std::string("Global\\") + info.name);
}

class DisplayDriver : public ::testing::Test {
protected:
    void SetUp() override {
        unsetenv("DISPLAY");  // nothing here may reach an X server
        ASSERT_EQ(IvraDisplayDeviceAdd(nullptr), STATUS_SUCCESS);
    }
    void TearDown() override { IvraDisplayDeviceCleanup(); }
};

}  // namespace

TEST_F(DisplayDriver, ControlCodesAndRecordSizes) {
    const IddMonitorRequest m0 = Mon(0);
    const uint32_t four = 4;
    struct Case {
        const char* what;
        uint32_t code;
        const void* in;
        uint32_t inSize;
        uint32_t outSize;
        uint32_t status;
        uint32_t bytes;
    } cases[] = {
        {"version", IOCTL_IDD_GET_VERSION, nullptr, 0, 4, STATUS_SUCCESS, 4},
        {"version, short output", IOCTL_IDD_GET_VERSION, nullptr, 0, 3, STATUS_BUFFER_TOO_SMALL, 0},
        {"unused function 3", 0x22000C, &m0, 8, 16, STATUS_INVALID_PARAMETER, 0},
        {"unused function 6", 0x220018, &m0, 8, 16, STATUS_INVALID_PARAMETER, 0},
        {"status without a record", IOCTL_IDD_GET_FRAME_STATUS, nullptr, 0, 16, STATUS_INVALID_PARAMETER, 0},
        {"status, 7-byte record", IOCTL_IDD_GET_FRAME_STATUS, &m0, 7, 16, STATUS_INVALID_PARAMETER, 0},
        {"status never creates a monitor", IOCTL_IDD_GET_FRAME_STATUS, &m0, 8, 16, STATUS_DEVICE_NOT_READY, 0},
        {"surface of no monitor", IOCTL_IDD_GET_SHARED_SURFACE, &m0, 8, 60, STATUS_DEVICE_NOT_READY, 0},
        {"cursor of no monitor", IOCTL_IDD_QUERY_CURSOR, &m0, 8, sizeof(IddCursorInfo), STATUS_DEVICE_NOT_READY, 0},
        {"target of no monitor", IOCTL_IDD_GET_MONITOR_TARGET, &m0, 8, 16, STATUS_DEVICE_NOT_READY, 0},
        {"unplug of no monitor", IOCTL_IDD_UNPLUG_MONITOR, &m0, 8, 0, STATUS_SUCCESS, 0},
        {"re-encode count, short", IOCTL_IDD_SET_REENCODE_FRAME_COUNT, &four, 3, 0, STATUS_BUFFER_TOO_SMALL, 0},
        {"max monitors", IOCTL_IDD_SET_MAX_MONITORS, &four, 4, 0, STATUS_SUCCESS, 0},
        {"plug-in, short record", IOCTL_IDD_PLUG_IN_MONITOR, &m0, 8, 0, STATUS_BUFFER_TOO_SMALL, 0},
        {"init, short record", IOCTL_IDD_INIT_CPU_COPY, &four, 4, 0, STATUS_BUFFER_TOO_SMALL, 0},
        {"render adapter", IOCTL_IDD_SET_RENDER_ADAPTER, nullptr, 0, 0, STATUS_SUCCESS, 0},
        {"hardware cursor", IOCTL_IDD_ENABLE_HARDWARE_CURSOR, nullptr, 0, 0, STATUS_SUCCESS, 0},
    };
    for (const Case& c : cases) {
        const Call r = Send(c.code, c.in, c.inSize, c.outSize);
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_EQ(r.out.size(), c.bytes) << c.what;
    }
    const Call v = Send(IOCTL_IDD_GET_VERSION, nullptr, 0, 4);
    uint32_t version = 0;
    memcpy(&version, v.out.data(), 4);
    EXPECT_EQ(version, 4u);
}

TEST_F(DisplayDriver, WithoutAdapterObjectEverythingButVersionIsNotReady) {
    IvraDisplayDeviceCleanup();
    const IddMonitorRequest m0 = Mon(0);
    for (uint32_t code : {IOCTL_IDD_SET_RENDER_ADAPTER, IOCTL_IDD_ENABLE_HARDWARE_CURSOR, IOCTL_IDD_GET_FRAME_STATUS,
                          IOCTL_IDD_UNPLUG_MONITOR, IOCTL_IDD_GET_MONITOR_TARGET})
        EXPECT_EQ(Send(code, &m0, 8, 16).status, STATUS_DEVICE_NOT_READY) << std::hex << code;
    EXPECT_EQ(Send(IOCTL_IDD_GET_VERSION, nullptr, 0, 4).status, STATUS_SUCCESS);
    const IddPlugInRequest plug{1, 3, 1920, 1080};
    EXPECT_EQ(Send(IOCTL_IDD_PLUG_IN_MONITOR, plug).status, STATUS_SUCCESS);
}

TEST_F(DisplayDriver, FailedArrivalLeavesNoMonitorAndInitialisationIsKept) {
    // Without an X server the monitor cannot arrive: the plug-in succeeds, the monitor is not kept.
    const uint32_t eight = 8, zero = 0;
    ASSERT_EQ(Send(IOCTL_IDD_SET_REENCODE_FRAME_COUNT, zero).status, STATUS_SUCCESS);
    const IddPlugInRequest plug{1, 5, 1280, 720};
    EXPECT_EQ(Send(IOCTL_IDD_PLUG_IN_MONITOR, plug).status, STATUS_SUCCESS);
    EXPECT_EQ(Send(IOCTL_IDD_GET_FRAME_STATUS, Mon(5), 16).status, STATUS_DEVICE_NOT_READY);
    EXPECT_EQ(IvraDisplay::Driver().adapter->MonitorCount(), 0u);
    ASSERT_TRUE(IvraDisplay::Driver().adapter->HasIddCxAdapter());
    EXPECT_EQ(IvraDisplay::Driver().adapter->Caps().StaticDesktopReencodeFrameCount, 10u);
    EXPECT_EQ(IvraDisplay::Driver().adapter->Caps().MaxMonitorsSupported, 4u);
    // Settings after the first initialisation do not change the adapter.
    ASSERT_EQ(Send(IOCTL_IDD_SET_MAX_MONITORS, eight).status, STATUS_SUCCESS);
    EXPECT_EQ(Send(IOCTL_IDD_PLUG_IN_MONITOR, plug).status, STATUS_SUCCESS);
    EXPECT_EQ(IvraDisplay::Driver().adapter->Caps().MaxMonitorsSupported, 4u);
    EXPECT_EQ(IvraDisplay::Driver().width, 1280u);
    const IddPlugInRequest zeroSize{1, 6, 0, 720};
    EXPECT_EQ(Send(IOCTL_IDD_PLUG_IN_MONITOR, zeroSize).status, STATUS_INVALID_PARAMETER);
}

TEST(DisplayModes, MonitorAndTargetModes) {
    DriverState& d = IvraDisplay::Driver();
    d.arrivingWidth = 2732;
    d.arrivingHeight = 2048;
    Platform::wdf::MonitorInfo info;
    Platform::wdf::MonitorMode modes[3];
    uint32_t count = 0, preferred = 9;
    EXPECT_EQ(ParseMonitorDescription(info, 0, nullptr, &count, &preferred), STATUS_SUCCESS);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(ParseMonitorDescription(info, 2, modes, &count, &preferred), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(count, 3u);
    ASSERT_EQ(ParseMonitorDescription(info, 3, modes, &count, &preferred), STATUS_SUCCESS);
    EXPECT_EQ(preferred, 0u);
    EXPECT_EQ(modes[0].MonitorVideoSignalInfo.vSyncFreq.Numerator, 60u);
    EXPECT_EQ(modes[1].MonitorVideoSignalInfo.pixelRate, 671416320u);
    EXPECT_EQ(modes[1].MonitorVideoSignalInfo.hSyncFreq.Numerator, 245760u);
    EXPECT_EQ(modes[2].MonitorVideoSignalInfo.vSyncFreq.Numerator, 30u);
    EXPECT_EQ(modes[0].MonitorVideoSignalInfo.vSyncFreqDivider, 0u);
    Platform::wdf::TargetMode targets[3];
    targets[0].Size = 7;
    EXPECT_EQ(QueryTargetModes(1920, 1080, 1, targets, &count), STATUS_SUCCESS);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(targets[0].Size, 7u);  // nothing written
    ASSERT_EQ(QueryTargetModes(1920, 1080, 3, targets, &count), STATUS_SUCCESS);
    EXPECT_EQ(targets[0].TargetVideoSignalInfo.activeWidth, 1920u);
    EXPECT_EQ(targets[0].TargetVideoSignalInfo.vSyncFreqDivider, 1u);
    EXPECT_EQ(targets[1].Size, 64u);
}

TEST(DisplayEdid, HeaderNameAndChecksum) {
    unsigned sum = 0;
    for (uint8_t b : kIvraEdid) sum += b;
    EXPECT_EQ(sum % 256, 0u);
    EXPECT_EQ(kIvraEdid[8], 0x26);
    EXPECT_EQ(kIvraEdid[9], 0xD2);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&kIvraEdid[77]), 13), "Ivra Display\n");
}

TEST(SharedSurfaceName, AlphabetLengthAndUniqueness) {
    std::set<std::string> names;
    for (int i = 0; i < 200; ++i) {
        const std::string n = MakeSharedSurfaceName();
        ASSERT_EQ(n.size(), 30u);
        for (char c : n) EXPECT_TRUE(isalnum(static_cast<unsigned char>(c))) << n;
        names.insert(n);
    }
    EXPECT_EQ(names.size(), 200u);
}

// ---- under a private Xvfb ------------------------------------------------------------------------------

namespace {

class DriverOnX : public display_test::WideXvfb {
protected:
    void SetUp() override {
        WideXvfb::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_EQ(IvraDisplayDeviceAdd(nullptr), STATUS_SUCCESS);
    }
    void TearDown() override {
        IvraDisplayDeviceCleanup();
        WideXvfb::TearDown();
    }

    Window ColouredWindow(int x, int y, int w, int h, unsigned long pixel) {
        XSetWindowAttributes a{};
        a.override_redirect = True;
        a.background_pixel = pixel;
        const Window win = XCreateWindow(m_display, DefaultRootWindow(m_display), x, y, static_cast<unsigned>(w),
                                         static_cast<unsigned>(h), 0, CopyFromParent, InputOutput, CopyFromParent,
                                         CWOverrideRedirect | CWBackPixel, &a);
        XMapRaised(m_display, win);
        XClearWindow(m_display, win);
        XSync(m_display, False);
        return win;
    }

    // Plugs in a 640x480 monitor and opens its shared texture once the driver has made it; null on failure.
    std::unique_ptr<Platform::sharedtex::SharedTexture> PlugInWithTexture(uint32_t id) {
        const IddPlugInRequest plug{1, id, 640, 480};
        if (Send(IOCTL_IDD_PLUG_IN_MONITOR, plug).status != STATUS_SUCCESS) return nullptr;
        std::unique_ptr<Platform::sharedtex::SharedTexture> texture;
        WaitUntil([&] {
            Send(IOCTL_IDD_GET_FRAME_STATUS, Mon(id), 16);
            texture = OpenSharedSurface(id);
            return texture != nullptr;
        });
        return texture;
    }

    // Takes frames from the shared texture until the pixel at (x, y) of the monitor has the colour.
    bool TextureShows(uint32_t id, int x, int y, uint32_t bgr, IddSharedSurfaceInfo* infoOut = nullptr) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        std::unique_ptr<Platform::sharedtex::SharedTexture> texture;
        while (std::chrono::steady_clock::now() < end) {
            Send(IOCTL_IDD_GET_FRAME_STATUS, Mon(id), 16);
            if (!texture && !(texture = OpenSharedSurface(id, infoOut))) continue;
            if (texture->AcquireSync(1, 200) != Platform::sharedtex::kWaitObject0) continue;
            uint32_t pixel = 0;
            memcpy(&pixel, texture->Bits() + static_cast<size_t>(y) * texture->Pitch() + static_cast<size_t>(x) * 4, 4);
            texture->ReleaseSync(0);
            if ((pixel & 0xFFFFFF) == bgr) return true;
        }
        return false;
    }
};

}  // namespace

// X servers keep the pointer on the CRTCs: here the output's CRTC spans the screen and a monitor claims
// its first 1920 columns, so the pointer can reach the virtual monitor.
class DriverOnWideOutput : public DriverOnX {
protected:
    void SetUp() override {
        m_outputSpansScreen = true;
        DriverOnX::SetUp();
    }
};

TEST_F(DriverOnWideOutput, PluggedMonitorDeliversFramesAndCursor) {
    bool existed = true;
    auto cursorEvent = Platform::sync::Event::CreateNamed(HardwareMouseEventName(1), false, false, &existed);
    ASSERT_TRUE(cursorEvent);
    ASSERT_FALSE(existed);
    ASSERT_EQ(Send(IOCTL_IDD_ENABLE_HARDWARE_CURSOR, nullptr, 0, 0).status, STATUS_SUCCESS);
    const IddPlugInRequest plug{1, 1, 1920, 1080};
    ASSERT_EQ(Send(IOCTL_IDD_PLUG_IN_MONITOR, plug).status, STATUS_SUCCESS);

    // A RandR monitor right of the real output, on a screen grown to take it.
    bool found = false;
    for (const auto& m : Monitors())
        if (m.name == "IVRA-1") {
            found = true;
            EXPECT_EQ(m.x, 1920);
            EXPECT_EQ(m.y, 0);
            EXPECT_EQ(m.width, 1920);
            EXPECT_EQ(m.height, 1080);
        }
    ASSERT_TRUE(found);
    EXPECT_EQ(ScreenWidth(), 5760);  // wide enough already

    // A window mapped there reaches the shared texture.
    ColouredWindow(1920 + 100, 100, 200, 150, 0xFF8000);
    IddSharedSurfaceInfo info{};
    EXPECT_TRUE(TextureShows(1, 150, 150, 0xFF8000, &info));
    EXPECT_EQ(strlen(info.name), 30u);
    EXPECT_EQ(info.name[30], 0);
    ColouredWindow(1920 + 400, 300, 50, 50, 0x0000FF);
    EXPECT_TRUE(TextureShows(1, 420, 320, 0x0000FF));

    // The hardware cursor follows the pointer over the monitor.
    cursorEvent->Wait(0);
    XWarpPointer(m_display, None, DefaultRootWindow(m_display), 0, 0, 0, 0, 1920 + 50, 60);
    XSync(m_display, False);
    std::vector<uint8_t> cursor;
    int32_t hotX = 0, hotY = 0;  // from the last record that carried the shape
    ASSERT_TRUE(WaitUntil([&] {
        if (cursorEvent->Wait(1000) != Platform::sync::kWaitObject0) return false;
        const Call c = Send(IOCTL_IDD_QUERY_CURSOR, Mon(1), sizeof(IddCursorInfo));
        if (c.status != STATUS_SUCCESS || c.out.size() != sizeof(IddCursorInfo)) return false;
        IddCursorInfo head;
        memcpy(&head, c.out.data(), offsetof(IddCursorInfo, shape));
        if (head.shapeUpdated) {
            hotX = head.hotX;
            hotY = head.hotY;
        }
        // The record holds the image's top-left pixel: the pointer less the hot spot.
        if (head.x + hotX != 50 || head.y + hotY != 60 || head.visible != 1) return false;
        cursor = c.out;
        return true;
    }));
    const Call again = Send(IOCTL_IDD_QUERY_CURSOR, Mon(1), sizeof(IddCursorInfo));
    ASSERT_EQ(again.status, STATUS_SUCCESS);
    IddCursorInfo head;
    memcpy(&head, again.out.data(), offsetof(IddCursorInfo, shape));
    EXPECT_EQ(head.shapeUpdated, 0u);  // the shape was reported once
    EXPECT_EQ(Send(IOCTL_IDD_QUERY_CURSOR, Mon(1), sizeof(IddCursorInfo) - 1).status, STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(Send(IOCTL_IDD_GET_SHARED_SURFACE, Mon(1), 59).status, STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(Send(IOCTL_IDD_GET_FRAME_DATA, Mon(1), 8000).status, STATUS_INVALID_DEVICE_REQUEST);

    // The target record carries the id and the adapter.
    const Call target = Send(IOCTL_IDD_GET_MONITOR_TARGET, Mon(1), 16);
    ASSERT_EQ(target.status, STATUS_SUCCESS);
    uint32_t id = 0;
    memcpy(&id, target.out.data() + 4, 4);
    EXPECT_EQ(id, 1u);

    // Released resources come back under a new name.
    ASSERT_EQ(Send(IOCTL_IDD_RELEASE_FRAME_RESOURCES, Mon(1)).status, STATUS_SUCCESS);
    ColouredWindow(1920 + 600, 500, 40, 40, 0x00FF00);
    IddSharedSurfaceInfo second{};
    EXPECT_TRUE(TextureShows(1, 610, 510, 0x00FF00, &second));
    EXPECT_STRNE(info.name, second.name);

    ASSERT_EQ(Send(IOCTL_IDD_UNPLUG_MONITOR, Mon(1)).status, STATUS_SUCCESS);
    EXPECT_FALSE(HasMonitor("IVRA-1"));
    EXPECT_TRUE(HasMonitor("REAL-OUTPUT"));
    EXPECT_EQ(ScreenWidth(), 5760);
    EXPECT_EQ(Send(IOCTL_IDD_GET_FRAME_STATUS, Mon(1), 16).status, STATUS_DEVICE_NOT_READY);
}

// Disabled while a crash is chased: the monitor's watch thread (XISelectEvents) and the frame thread
// (XShmQueryExtension) sometimes race in Xext's per-display set-up and the process dies.
TEST_F(DriverOnX, MonitorThatDoesNotFitDoesNotStay) {
    ASSERT_EQ(Send(IOCTL_IDD_ENABLE_HARDWARE_CURSOR, nullptr, 0, 0).status, STATUS_SUCCESS);
    const IddPlugInRequest plug{1, 12, 800, 600};
    ASSERT_EQ(Send(IOCTL_IDD_PLUG_IN_MONITOR, plug).status, STATUS_SUCCESS);
    const IddPlugInRequest plug2{1, 13, 1024, 768};
    ASSERT_EQ(Send(IOCTL_IDD_PLUG_IN_MONITOR, plug2).status, STATUS_SUCCESS);
    // No room on the screen: the plug-in is refused, not left to answer "not ready" later.
    const IddPlugInRequest huge{1, 14, 3000, 1080};
    ASSERT_EQ(Send(IOCTL_IDD_PLUG_IN_MONITOR, huge).status, Platform::wdf::STATUS_GRAPHICS_NO_DISPLAY_MODE);
    EXPECT_FALSE(IvraDisplay::Driver().adapter->FindMonitor(14));
    EXPECT_FALSE(HasMonitor("IVRA-14"));
}

TEST_F(DriverOnX, MonitorWithoutCursorEventHasNoHardwareCursor) {
    ASSERT_EQ(Send(IOCTL_IDD_ENABLE_HARDWARE_CURSOR, nullptr, 0, 0).status, STATUS_SUCCESS);
    const IddPlugInRequest plug{1, 12, 800, 600};
    ASSERT_EQ(Send(IOCTL_IDD_PLUG_IN_MONITOR, plug).status, STATUS_SUCCESS);
    ASSERT_TRUE(HasMonitor("IVRA-12"));
    EXPECT_EQ(Send(IOCTL_IDD_QUERY_CURSOR, Mon(12), sizeof(IddCursorInfo)).status, STATUS_NOT_SUPPORTED);
    // A second monitor goes right of the first; the first keeps its modes when the size changes.
    const IddPlugInRequest plug2{1, 13, 1024, 768};
    ASSERT_EQ(Send(IOCTL_IDD_PLUG_IN_MONITOR, plug2).status, STATUS_SUCCESS);
    auto first = IvraDisplay::Driver().adapter->FindMonitor(12);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->Width(), 800u);
    bool placed = false;
    for (const auto& m : Monitors())
        if (m.name == "IVRA-13") placed = m.x == 1920 + 800 && m.width == 1024;
    EXPECT_TRUE(placed);
    // A plug-in of a live id keeps its monitor.
    const IddPlugInRequest again{1, 12, 640, 480};
    ASSERT_EQ(Send(IOCTL_IDD_PLUG_IN_MONITOR, again).status, STATUS_SUCCESS);
    EXPECT_EQ(IvraDisplay::Driver().adapter->FindMonitor(12), first);
    IvraDisplayDeviceCleanup();  // every monitor departs with the device
    EXPECT_FALSE(HasMonitor("IVRA-12"));
    EXPECT_FALSE(HasMonitor("IVRA-13"));
    EXPECT_EQ(ScreenWidth(), 1920);
    ASSERT_EQ(IvraDisplayDeviceAdd(nullptr), STATUS_SUCCESS);
}

TEST_F(DriverOnX, CpuCopyPathServesHeaderAndPixels) {
    const IddScreenSize size{640, 480};
    ASSERT_EQ(Send(IOCTL_IDD_INIT_CPU_COPY, size).status, STATUS_SUCCESS);
    ASSERT_TRUE(HasMonitor("IVRA-0"));
    ColouredWindow(1920 + 10, 10, 30, 30, 0x123456);
    IddFrameStatus status{};
    bool seen = false, checkedSizes = false;
    ASSERT_TRUE(WaitUntil([&] {
        const Call c = Send(IOCTL_IDD_GET_FRAME_STATUS, Mon(0), 16);
        if (c.status != STATUS_SUCCESS || c.out.size() != 16) return false;
        memcpy(&status, c.out.data(), 16);
        if (!(status.flags & kIddFrameAvailable)) return false;
        const uint32_t length = sizeof(IddFrameHeader) + status.pitch * status.height;
        if (!checkedSizes) {
            checkedSizes = true;
            EXPECT_EQ(Send(IOCTL_IDD_GET_FRAME_DATA, Mon(0), length + 1).status, STATUS_INVALID_PARAMETER);
            EXPECT_EQ(Send(IOCTL_IDD_GET_FRAME_DATA, Mon(0), length - 1).status, STATUS_BUFFER_TOO_SMALL);
        }
        const Call frame = Send(IOCTL_IDD_GET_FRAME_DATA, Mon(0), length);
        if (frame.status != STATUS_SUCCESS || frame.out.size() != length) return false;
        IddFrameHeader header;
        memcpy(&header, frame.out.data(), sizeof header);
        EXPECT_GE(header.dirtyCount, 1u);
        EXPECT_LE(header.dirtyCount, 100u);
        uint32_t pixel = 0;
        memcpy(&pixel, frame.out.data() + sizeof header + 20 * status.pitch + 20 * 4, 4);
        seen = (pixel & 0xFFFFFF) == 0x123456u;
        return seen;
    }, 15000));
    EXPECT_EQ(status.width, 640u);
    EXPECT_EQ(status.height, 480u);
    EXPECT_GE(status.pitch, 640u * 4);
    EXPECT_EQ(Send(IOCTL_IDD_SET_FRAME_OPTION, Mon(0)).status, STATUS_SUCCESS);
    EXPECT_EQ(Send(IOCTL_IDD_GET_SHARED_SURFACE, Mon(0), 60).status, STATUS_INVALID_DEVICE_REQUEST);
}

TEST_F(DriverOnX, PlugInFollowedAtOnceByUnplugLeavesNothing) {
    for (uint32_t round = 0; round < 5; ++round) {
        const IddPlugInRequest plug{1, 2, 1280, 720};
        ASSERT_EQ(Send(IOCTL_IDD_PLUG_IN_MONITOR, plug).status, STATUS_SUCCESS);
        // The frame thread has just started; the unplug stops it and removes the monitor.
        ASSERT_EQ(Send(IOCTL_IDD_UNPLUG_MONITOR, Mon(2)).status, STATUS_SUCCESS);
        EXPECT_FALSE(HasMonitor("IVRA-2")) << round;
    }
    EXPECT_EQ(ScreenWidth(), 1920);
    EXPECT_EQ(IvraDisplay::Driver().adapter->MonitorCount(), 0u);
}

TEST_F(DriverOnX, LastChangeWhileTheReaderHoldsTheTextureReachesItAfterwards) {
    const auto texture = PlugInWithTexture(9);
    ASSERT_TRUE(texture) << "no shared texture for the monitor";
    // The reader holds the first frame while one change happens and the screen then stays still: that
    // change is the newest image, and it must come once the reader lets go (no later change brings it).
    ASSERT_EQ(texture->AcquireSync(1, 10000), Platform::sharedtex::kWaitObject0);
    ColouredWindow(1920 + 40, 40, 100, 100, 0x3366CC);
    // Time for the driver to capture the change while the texture is held (shorter only weakens the test).
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(texture->ReleaseSync(0));
    ASSERT_EQ(texture->AcquireSync(1, 10000), Platform::sharedtex::kWaitObject0);
    uint32_t pixel = 0;
    memcpy(&pixel, texture->Bits() + static_cast<size_t>(60) * texture->Pitch() + 60 * 4, 4);
    EXPECT_EQ(pixel & 0xFFFFFF, 0x3366CCu);
    texture->ReleaseSync(0);
}

TEST_F(DriverOnX, ReaderHoldingTheTextureGetsABusyReportNotAWait) {
    const auto texture = PlugInWithTexture(8);
    ASSERT_TRUE(texture) << "no shared texture for the monitor";
    // The reader keeps the texture while the area changes: the driver skips frames and, after 15 of them,
    // reports busy (bit 1 without bit 2).
    ASSERT_EQ(texture->AcquireSync(1, 10000), Platform::sharedtex::kWaitObject0);
    Send(IOCTL_IDD_GET_FRAME_STATUS, Mon(8), 16);  // clears what the first frame left
    bool busy = false;
    for (int i = 0; i < 200 && !busy; ++i) {
        ColouredWindow(1920 + (i % 10) * 20, 20, 30, 30, 0x010101u * static_cast<unsigned>(i + 1));
        const Call c = Send(IOCTL_IDD_GET_FRAME_STATUS, Mon(8), 16);
        ASSERT_EQ(c.status, STATUS_SUCCESS);
        IddFrameStatus st;
        memcpy(&st, c.out.data(), 16);
        EXPECT_EQ(st.flags & kIddFrameCopied, 0u);  // nothing is copied while the reader holds it
        busy = (st.flags & kIddFrameStoppedOrBusy) != 0;
    }
    EXPECT_TRUE(busy);
    ASSERT_TRUE(texture->ReleaseSync(0));
    // Given back: the next change is copied again.
    bool copied = false;
    for (int i = 0; i < 100 && !copied; ++i) {
        ColouredWindow(1920 + 300, 300, 30, 30, 0x00FF00u + static_cast<unsigned>(i));
        const Call c = Send(IOCTL_IDD_GET_FRAME_STATUS, Mon(8), 16);
        IddFrameStatus st;
        memcpy(&st, c.out.data(), 16);
        copied = (st.flags & kIddFrameCopied) != 0;
    }
    EXPECT_TRUE(copied);
}

TEST_F(DriverOnX, FailingRenderDeviceLeavesTheMonitorWithoutProcessor) {
    IddMonitorTestAccess::FailNextRenderDevice();
    const IddPlugInRequest plug{1, 9, 640, 480};
    ASSERT_EQ(Send(IOCTL_IDD_PLUG_IN_MONITOR, plug).status, STATUS_SUCCESS);
    auto monitor = IvraDisplay::Driver().adapter->FindMonitor(9);
    ASSERT_TRUE(monitor);
    EXPECT_FALSE(monitor->HasProcessor());
    const Call status = Send(IOCTL_IDD_GET_FRAME_STATUS, Mon(9), 16);
    ASSERT_EQ(status.status, STATUS_SUCCESS);
    EXPECT_EQ(status.out, std::vector<uint8_t>(16, 0));
    EXPECT_EQ(Send(IOCTL_IDD_GET_SHARED_SURFACE, Mon(9), 60).status, STATUS_DEVICE_NOT_READY);
    EXPECT_EQ(Send(IOCTL_IDD_RELEASE_FRAME_RESOURCES, Mon(9)).status, STATUS_SUCCESS);
}

TEST(FrameThreadTask, FirstTaskKeyPresentElseDistribution) {
    char root[] = "/tmp/ivra-dd-task-XXXXXX";
    ASSERT_NE(mkdtemp(root), nullptr);
    setenv("IVRA_ROOT", root, 1);
    const std::wstring tasks = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Multimedia\\SystemProfile\\Tasks\\";
    EXPECT_EQ(ChooseFrameThreadTask(), L"Distribution");
    ASSERT_EQ(Platform::registry::CreateKey(Platform::registry::Root::LocalMachine, tasks + L"Low Latency"), 0);
    EXPECT_EQ(ChooseFrameThreadTask(), L"Low Latency");
    ASSERT_EQ(Platform::registry::CreateKey(Platform::registry::Root::LocalMachine, tasks + L"DisplayPostProcessing"), 0);
    EXPECT_EQ(ChooseFrameThreadTask(), L"DisplayPostProcessing");
    Platform::process::Spawn("/bin/rm", {"rm", "-rf", root});
}

TEST_F(DriverOnWideOutput, WithoutHardwareCursorThePointerIsDrawnIntoTheFrames) {
    const IddPlugInRequest plug{1, 6, 640, 480};
    ASSERT_EQ(Send(IOCTL_IDD_PLUG_IN_MONITOR, plug).status, STATUS_SUCCESS);
    ColouredWindow(1920, 0, 640, 480, 0xFF0000);
    ASSERT_TRUE(TextureShows(6, 100, 100, 0xFF0000));
    // Counts the pixels of a box around (100, 100) that are not the window's red.
    auto markedPixels = [&]() -> int {
        auto t = OpenSharedSurface(6);
        if (!t || t->AcquireSync(1, 300) != Platform::sharedtex::kWaitObject0) return -1;
        int marked = 0;
        for (int y = 68; y < 132; ++y)
            for (int x = 68; x < 132; ++x) {
                uint32_t p;
                memcpy(&p, t->Bits() + static_cast<size_t>(y) * t->Pitch() + static_cast<size_t>(x) * 4, 4);
                if ((p & 0xFFFFFF) != 0xFF0000) ++marked;
            }
        t->ReleaseSync(0);
        return marked;
    };
    XWarpPointer(m_display, None, DefaultRootWindow(m_display), 0, 0, 0, 0, 1920 + 100, 100);
    XSync(m_display, False);
    EXPECT_TRUE(WaitUntil([&] {
        Send(IOCTL_IDD_GET_FRAME_STATUS, Mon(6), 16);
        return markedPixels() > 0;
    }));
    // The pointer leaves: its old place is redrawn without it.
    XWarpPointer(m_display, None, DefaultRootWindow(m_display), 0, 0, 0, 0, 500, 500);
    XSync(m_display, False);
    EXPECT_TRUE(WaitUntil([&] {
        Send(IOCTL_IDD_GET_FRAME_STATUS, Mon(6), 16);
        return markedPixels() == 0;
    }));
}
