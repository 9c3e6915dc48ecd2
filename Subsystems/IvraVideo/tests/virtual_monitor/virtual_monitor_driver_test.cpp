// The virtual monitor end to end: the real display driver in its driver host on a private wide Xvfb, the
// display controller plugging a monitor in with a device's size, a test window on it arriving as frames
// through the shared-surface reader, a size change, portrait and landscape, and nothing left behind.
#include "IvraDisplayDriver/tests/x_fixture.h"

#include <sys/stat.h>

#include <dirent.h>

#include "Platform/devices/tests/devhost_runner.h"
#include "Subsystems/IvraVideo/IvraDisplayController.h"
#include "Subsystems/IvraVideo/tests/video_test_access.h"
#include "Subsystems/IvraVideo/tests/virtual_monitor/recording_doubles.h"
#include "Subsystems/IvraVideo/tests/virtual_monitor/recording_services.h"

using Ivra::Video::Ivra_DisplayDriverInterface;
using vm_test::Eventually;

namespace {

// Counts the control codes that go to the real driver.
class CountingHandle : public Ivra::Video::Ivra_DisplayDriverHandle {
public:
    explicit CountingHandle(Ivra::Video::Ivra_DisplayDriverHandlePtr inner) : m_inner(std::move(inner)) {}
    bool IoControl(uint32_t code, const void* in, uint32_t inSize, void* out, uint32_t outSize, uint32_t* bytes,
                   int* error) override {
        const bool ok = m_inner->IoControl(code, in, inSize, out, outSize, bytes, error);
        std::lock_guard<std::mutex> lock(m_lock);
        m_calls.push_back({code, ok});
        if (ok && code == IvraDisplay::IOCTL_IDD_PLUG_IN_MONITOR && inSize == 16) {
            IvraDisplay::IddPlugInRequest r;
            memcpy(&r, in, sizeof r);
            m_plugSizes.push_back({r.width, r.height});
        }
        return ok;
    }
    size_t Count(uint32_t code, bool onlyOk = true) {
        std::lock_guard<std::mutex> lock(m_lock);
        size_t n = 0;
        for (const auto& [c, ok] : m_calls)
            if (c == code && (ok || !onlyOk)) ++n;
        return n;
    }
    std::vector<std::pair<uint32_t, uint32_t>> PlugSizes() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_plugSizes;
    }

private:
    Ivra::Video::Ivra_DisplayDriverHandlePtr m_inner;
    std::mutex m_lock;
    std::vector<std::pair<uint32_t, bool>> m_calls;
    std::vector<std::pair<uint32_t, uint32_t>> m_plugSizes;
};

// Every frame's pixel at the middle of the test window, and the frame sizes.
struct FrameProbe {
    std::atomic<uint32_t> pixel{0};
    std::atomic<int> frames{0};
};

std::vector<std::string> SharedTextures() {
    std::vector<std::string> out;
    if (DIR* d = opendir("/dev/shm")) {
        while (dirent* e = readdir(d))
            if (strncmp(e->d_name, "ivra.tex.", 9) == 0) out.push_back(e->d_name);
        closedir(d);
    }
    return out;
}

class VirtualMonitor : public display_test::WideXvfb {
protected:
    void SetUp() override {
        WideXvfb::SetUp();
        if (HasFatalFailure()) return;
        m_texturesBefore = SharedTextures();
        ASSERT_TRUE(m_host.Start(IVRA_DEVHOST_PATH, IVRA_DISPLAY_DRIVER_PATH, "IVRABUS\\IVRADISPLAY\\02"));
        auto opened = Ivra_DisplayDriverInterface::OpenDriver();
        ASSERT_TRUE(opened);
        m_handle = std::make_shared<CountingHandle>(opened);
        m_services = std::make_shared<vm_test::RecordingServices>();
        m_services->setHandle(m_handle);
        m_services->settings["IvraSuccessfulConnect"] = 1;
        IvraDisplayControllerTestAccess::SetPauseScale(10);
        Ivra::Video::Ivra_DisplayDriverInstanceTestAccess::SetPipelineFactory(
            {[this](IvraInstance*) {
                 auto p = std::make_unique<vm_test::RecordingPipeline>();
                 p->pixelCheck = [this](const Platform::gfx::Texture2D& t) {
                     const uint32_t w = t.Desc().Width, h = t.Desc().Height;
                     m_lastWidth = w;
                     m_lastHeight = h;
                     if (w > 50 && h > 50) {
                         uint32_t px;
                         memcpy(&px, t.Bits() + static_cast<size_t>(50) * t.RowPitch() + 50 * 4, 4);
                         m_probe.pixel = px & 0x00FFFFFF;
                     }
                     ++m_probe.frames;
                 };
                 return p;
             },
             [this](IvraInstance*) {
                 auto c = std::make_unique<vm_test::RecordingCursorPipeline>();
                 m_cursor = c.get();
                 return c;
             }});
    }
    void TearDown() override {
        Ivra::Video::Ivra_DisplayDriverInstanceTestAccess::SetPipelineFactory({});
        m_handle.reset();
        m_host.Stop();
        WideXvfb::TearDown();
    }

    std::optional<display_test::XMonitor> VirtualMonitorOnScreen() {
        for (const auto& m : Monitors())
            if (m.name.rfind("IVRA-", 0) == 0) return m;
        return std::nullopt;
    }

    // A window of one colour at the monitor's top left corner.
    Window ShowWindow(const display_test::XMonitor& m, unsigned long colour) {
        XSetWindowAttributes a{};
        a.override_redirect = True;
        a.background_pixel = colour;
        const Window w = XCreateWindow(m_display, DefaultRootWindow(m_display), m.x, m.y, 300, 200, 0, CopyFromParent,
                                       InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &a);
        XMapRaised(m_display, w);
        XSync(m_display, False);
        return w;
    }

    devhost_test::DevHostRunner m_host;
    std::shared_ptr<CountingHandle> m_handle;
    std::shared_ptr<vm_test::RecordingServices> m_services;
    FrameProbe m_probe;
    std::atomic<uint32_t> m_lastWidth{0}, m_lastHeight{0};
    std::atomic<vm_test::RecordingCursorPipeline*> m_cursor{nullptr};  // of the current run
    std::vector<std::string> m_texturesBefore;
};

}  // namespace

TEST_F(VirtualMonitor, DeviceSizedMonitorStreamsAWindowAndLeavesNothingBehind) {
    m_services->modelCode = 7;  // odd: landscape
    {
        IvraDisplayController controller(vm_test::FakeSession(), *m_services);
        controller.setNativeResolution(1280, 800, 2.0);
        controller.setStreamingEnabled(true);
        ASSERT_TRUE(controller.startDisplay(true));
        EXPECT_TRUE(controller.isDisplayFound());
        const auto m = VirtualMonitorOnScreen();
        ASSERT_TRUE(m);
        EXPECT_EQ(m->width, 1280);
        EXPECT_EQ(m->height, 800);
        EXPECT_EQ(m->x, 1920);
        EXPECT_EQ(controller.getVirtualDisplayPosition(), (std::pair<int32_t, int32_t>{1920, 0}));
        EXPECT_EQ(controller.targetRotation(), 1u);
        EXPECT_FALSE(controller.gdiDeviceName().empty());

        const Window red = ShowWindow(*m, 0xFF0000);
        ASSERT_TRUE(Eventually([&] { return m_probe.pixel.load() == 0xFF0000u; })) << std::hex << m_probe.pixel.load();
        EXPECT_EQ(m_lastWidth.load(), 1280u);
        EXPECT_EQ(m_lastHeight.load(), 800u);
        XDestroyWindow(m_display, red);
        const Window green = ShowWindow(*m, 0x00FF00);
        ASSERT_TRUE(Eventually([&] { return m_probe.pixel.load() == 0x00FF00u; }));
        XDestroyWindow(m_display, green);
        XSync(m_display, False);

        // Quality and bit rate reach the pipeline of the running source.
        controller.setQuality(1);
        auto* p = static_cast<vm_test::RecordingPipeline*>(controller.imageSource().GetVideoPipeline());
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->quality.load(), 33u);
        controller.changeBitrate(3000000);
        EXPECT_EQ(p->bitRate.load(), 3000000);

        EXPECT_TRUE(controller.stopDisplay());
        EXPECT_FALSE(controller.isDisplayStarted());
    }
    // Unplugged: the monitor, the wider screen, the shared texture and the monitor id are all gone.
    EXPECT_TRUE(display_test::WaitUntil([&] { return !VirtualMonitorOnScreen(); }));
    EXPECT_TRUE(display_test::WaitUntil([&] { return ScreenWidth() == 1920; }));
    EXPECT_TRUE(display_test::WaitUntil([&] { return SharedTextures() == m_texturesBefore; }));
    EXPECT_EQ(Ivra_DisplayDriverInterface::GetDisplayDriverInterfaceCount(), 0u);
    EXPECT_GE(m_handle->Count(IvraDisplay::IOCTL_IDD_UNPLUG_MONITOR), 1u);
}

TEST_F(VirtualMonitor, SizeChangeReplugsOnceWithANewSurface) {
    m_services->modelCode = 7;
    IvraDisplayController controller(vm_test::FakeSession(), *m_services);
    controller.setNativeResolution(1280, 800, 2.0);
    controller.setStreamingEnabled(true);
    ASSERT_TRUE(controller.startDisplay(true));
    ASSERT_TRUE(Eventually([&] { return m_probe.frames.load() > 0 || m_handle->Count(IvraDisplay::IOCTL_IDD_GET_SHARED_SURFACE) > 0; }));
    const size_t unplugs = m_handle->Count(IvraDisplay::IOCTL_IDD_UNPLUG_MONITOR);
    const size_t plugs = m_handle->Count(IvraDisplay::IOCTL_IDD_PLUG_IN_MONITOR);
    controller.setNativeResolution(1680, 1050, 2.0);  // the screen is 1080 rows high
    controller.setDisplayResolution();
    ASSERT_TRUE(display_test::WaitUntil([&] {
        const auto m = VirtualMonitorOnScreen();
        return m && m->width == 1680 && m->height == 1050;
    }));
    EXPECT_EQ(m_handle->Count(IvraDisplay::IOCTL_IDD_UNPLUG_MONITOR), unplugs + 1);
    EXPECT_EQ(m_handle->Count(IvraDisplay::IOCTL_IDD_PLUG_IN_MONITOR), plugs + 1);
    EXPECT_EQ(m_handle->PlugSizes().back(), (std::pair<uint32_t, uint32_t>{1680, 1050}));
    const auto m = VirtualMonitorOnScreen();
    ASSERT_TRUE(m);
    const Window w = ShowWindow(*m, 0x0000FF);
    ASSERT_TRUE(Eventually([&] { return m_probe.pixel.load() == 0x0000FFu && m_lastWidth.load() == 1680u; }));
    XDestroyWindow(m_display, w);
    controller.stopDisplay();
}

TEST_F(VirtualMonitor, EvenDeviceModelCodeTurnsTheMonitorToPortrait) {
    m_services->modelCode = 8;
    IvraDisplayController controller(vm_test::FakeSession(), *m_services);
    controller.setNativeResolution(1024, 640, 2.0);  // portrait fits the 1080 rows of the screen
    controller.setStreamingEnabled(true);
    ASSERT_TRUE(controller.startDisplay(true));
    ASSERT_TRUE(display_test::WaitUntil([&] {
        const auto m = VirtualMonitorOnScreen();
        return m && m->width == 640 && m->height == 1024;
    })) << [&] {
        std::string out;
        for (const auto& m : Monitors()) out += m.name + " " + std::to_string(m.width) + "x" + std::to_string(m.height) + "; ";
        for (const auto& s : m_handle->PlugSizes()) out += "plug " + std::to_string(s.first) + "x" + std::to_string(s.second) + "; ";
        return out;
    }();
    controller.updateForResolutionChange();  // as the main window does on a display change
    EXPECT_EQ(controller.targetRotation(), 2u);
    const auto m = VirtualMonitorOnScreen();
    ASSERT_TRUE(m);
    const Window w = ShowWindow(*m, 0xFFFF00);
    ASSERT_TRUE(Eventually([&] { return m_probe.pixel.load() == 0xFFFF00u && m_lastHeight.load() == 1024u; }));
    XDestroyWindow(m_display, w);
    // Landscape again for an odd code.
    m_services->modelCode = 7;
    controller.findVirtualMonitor();
    EXPECT_TRUE(controller.setDisplayOrientation());
    ASSERT_TRUE(display_test::WaitUntil([&] {
        const auto now = VirtualMonitorOnScreen();
        return now && now->width == 1024 && now->height == 640;
    }));
    controller.stopDisplay();
}

// A remote-desktop viewer has no model code: its orientation code turns the monitor (32 portrait, 31 back).
TEST_F(VirtualMonitor, AViewersOrientationCodeTurnsTheMonitorWhateverTheModelCode) {
    m_services->modelCode = 7;  // odd: the model code alone would keep it landscape
    IvraDisplayController controller(vm_test::FakeSession(), *m_services);
    controller.setNativeResolution(1024, 640, 2.0);
    controller.setStreamingEnabled(true);
    ASSERT_TRUE(controller.startDisplay(true));
    ASSERT_TRUE(display_test::WaitUntil([&] {
        const auto m = VirtualMonitorOnScreen();
        return m && m->width == 1024 && m->height == 640;
    }));
    for (const auto& [code, width, height] : {std::tuple{32, 640, 1024}, std::tuple{31, 1024, 640}}) {
        SCOPED_TRACE(code);
        controller.setRequestedOrientation(code);
        controller.findVirtualMonitor();
        EXPECT_TRUE(controller.setDisplayOrientation());
        ASSERT_TRUE(display_test::WaitUntil([&, w = width, h = height] {
            const auto now = VirtualMonitorOnScreen();
            return now && now->width == w && now->height == h;
        }));
    }
    controller.stopDisplay();
}

TEST_F(VirtualMonitor, MirrorStreamsThePrimaryMonitorAndExtendPlugsTheVirtualOneInAgain) {
    m_services->modelCode = 8;  // even: a portrait device, yet the mirrored primary monitor is not turned
    IvraDisplayController controller(vm_test::FakeSession(), *m_services);
    controller.setNativeResolution(1024, 640, 2.0);  // portrait fits the 1080 rows of the screen
    controller.setStreamingEnabled(true);
    ASSERT_TRUE(controller.startDisplay(true));
    ASSERT_TRUE(display_test::WaitUntil([&] {
        const auto m = VirtualMonitorOnScreen();
        return m && m->width == 640 && m->height == 1024;
    }));
    const int adjusting = m_services->adjustingTriggers.load();

    controller.forceMirror();
    const size_t plugs = m_handle->Count(IvraDisplay::IOCTL_IDD_PLUG_IN_MONITOR);
    EXPECT_TRUE(controller.isMirrored());
    EXPECT_EQ(m_services->adjustingTriggers.load(), adjusting + 2);
    // The virtual monitor leaves the desktop; the session now shows the primary monitor.
    EXPECT_TRUE(display_test::WaitUntil([&] { return !VirtualMonitorOnScreen(); }));
    EXPECT_TRUE(display_test::WaitUntil([&] { return ScreenWidth() == 1920; }));
    EXPECT_TRUE(controller.isDisplayFound());
    EXPECT_EQ(controller.getVirtualDisplayPosition(), (std::pair<int32_t, int32_t>{0, 0}));
    EXPECT_TRUE(controller.setDisplayOrientation());
    EXPECT_EQ(controller.targetRotation(), 1u);
    const Window red = ShowWindow({"primary", 0, 0, 1920, 1080}, 0xFF0000);
    ASSERT_TRUE(Eventually([&] {
        return m_probe.pixel.load() == 0xFF0000u && m_lastWidth.load() == 1920u && m_lastHeight.load() == 1080u;
    })) << std::hex << m_probe.pixel.load() << std::dec << " " << m_lastWidth.load() << "x" << m_lastHeight.load();
    // A display change while mirroring keeps the mirror (nothing is plugged in).
    controller.updateForResolutionChange();
    EXPECT_TRUE(controller.isMirrored());
    EXPECT_EQ(m_handle->Count(IvraDisplay::IOCTL_IDD_PLUG_IN_MONITOR), plugs);
    XDestroyWindow(m_display, red);
    XSync(m_display, False);

    // Extend: the virtual monitor is plugged in again at the device's size, beside the primary monitor.
    controller.forceExtend();
    EXPECT_FALSE(controller.isMirrored());
    ASSERT_TRUE(display_test::WaitUntil([&] {
        const auto m = VirtualMonitorOnScreen();
        return m && m->x == 1920 && m->width == 640 && m->height == 1024;
    }));
    EXPECT_EQ(m_handle->Count(IvraDisplay::IOCTL_IDD_PLUG_IN_MONITOR), plugs + 1);
    ASSERT_TRUE(display_test::WaitUntil([&] { return controller.findVirtualMonitor() >= 0; }));
    const auto m = VirtualMonitorOnScreen();
    ASSERT_TRUE(m);
    const Window blue = ShowWindow(*m, 0x0000FF);
    ASSERT_TRUE(Eventually([&] { return m_probe.pixel.load() == 0x0000FFu && m_lastWidth.load() == static_cast<uint32_t>(m->width); })) << std::hex << m_probe.pixel.load() << std::dec << " " << m_lastWidth.load() << " after " << m_probe.frames.load() << " frames";
    XDestroyWindow(m_display, blue);
    controller.stopDisplay();
    EXPECT_TRUE(display_test::WaitUntil([&] { return !VirtualMonitorOnScreen(); }));
}

TEST_F(VirtualMonitor, MirroredPrimaryMonitorCarriesThePointerAsRecordsOrDrawnIntoTheFrames) {
    m_services->modelCode = 7;
    IvraDisplayController controller(vm_test::FakeSession(), *m_services);
    controller.setNativeResolution(1280, 800, 2.0);
    controller.setStreamingEnabled(true);
    controller.setHardwareCursorEnabled(true);  // the peer takes cursor packets
    ASSERT_TRUE(controller.startDisplay(true));
    controller.forceMirror();
    ASSERT_TRUE(controller.isMirrored());
    // A red window under a white 16 x 16 pointer whose hot spot is its top left corner.
    const Window red = ShowWindow({"primary", 0, 0, 1920, 1080}, 0xFF0000);
    Pixmap square = XCreatePixmap(m_display, DefaultRootWindow(m_display), 16, 16, 1);
    GC gc = XCreateGC(m_display, square, 0, nullptr);
    XSetForeground(m_display, gc, 1);
    XFillRectangle(m_display, square, gc, 0, 0, 16, 16);
    XColor white{}, black{};
    white.red = white.green = white.blue = 0xFFFF;
    const Cursor pointer = XCreatePixmapCursor(m_display, square, square, &white, &black, 0, 0);
    XDefineCursor(m_display, DefaultRootWindow(m_display), pointer);
    XWarpPointer(m_display, 0, DefaultRootWindow(m_display), 0, 0, 0, 0, 40, 45);
    XSync(m_display, False);
    ASSERT_TRUE(Eventually([&] { return m_probe.pixel.load() == 0xFF0000u && m_lastWidth.load() == 1920u; }));

    // Records, in the mirrored monitor's coordinates, and nothing drawn.
    ASSERT_NE(m_cursor.load(), nullptr);
    XWarpPointer(m_display, 0, DefaultRootWindow(m_display), 0, 0, 0, 0, 50, 50);
    XSync(m_display, False);
    ASSERT_TRUE(Eventually([&] {
        const auto heads = m_cursor.load()->Heads();
        return !heads.empty() && heads.back().x + heads.back().hotSpotX == 50 &&
               heads.back().y + heads.back().hotSpotY == 50 && heads.back().visible == 1;
    }));
    const auto heads = m_cursor.load()->Heads();
    EXPECT_EQ(heads.back().hotSpotX, 0);
    EXPECT_EQ(heads.back().width, 16);
    EXPECT_EQ(m_probe.pixel.load(), 0xFF0000u);

    // Without cursor packets the pointer is drawn into the mirrored frames, and goes when it moves away.
    const int recordsBefore = m_cursor.load()->count.load();
    controller.setHardwareCursorEnabled(false);
    ASSERT_TRUE(Eventually([&] { return m_probe.pixel.load() == 0xFFFFFFu; })) << std::hex << m_probe.pixel.load();
    XWarpPointer(m_display, 0, DefaultRootWindow(m_display), 0, 0, 0, 0, 400, 300);
    XSync(m_display, False);
    ASSERT_TRUE(Eventually([&] { return m_probe.pixel.load() == 0xFF0000u; })) << std::hex << m_probe.pixel.load();
    EXPECT_LE(m_cursor.load()->count.load(), recordsBefore + 1);  // at most the one of the switch

    controller.stopDisplay();
    XDestroyWindow(m_display, red);
    XFreeCursor(m_display, pointer);
    XFreeGC(m_display, gc);
    XFreePixmap(m_display, square);
}

TEST_F(VirtualMonitor, MirrorChosenBeforeTheStartThenStartDirectlyFollowedByStop) {
    m_services->modelCode = 7;
    {
        IvraDisplayController controller(vm_test::FakeSession(), *m_services);
        controller.setNativeResolution(1280, 800, 2.0);
        controller.forceMirror();
        EXPECT_TRUE(controller.isMirrored());
        ASSERT_TRUE(controller.startDisplay(true));
        EXPECT_TRUE(controller.isMirrored());
        EXPECT_TRUE(controller.stopDisplay());
    }
    EXPECT_TRUE(display_test::WaitUntil([&] { return !VirtualMonitorOnScreen(); }));
    EXPECT_TRUE(display_test::WaitUntil([&] { return ScreenWidth() == 1920; }));
    EXPECT_EQ(Ivra_DisplayDriverInterface::GetDisplayDriverInterfaceCount(), 0u);
}

namespace {

// Gives the one output of the private Xvfb another mode it can be set to.
void AddOutputMode(Display* d, unsigned width, unsigned height) {
    const Window root = DefaultRootWindow(d);
    XRRScreenResources* res = XRRGetScreenResources(d, root);
    ASSERT_TRUE(res && res->noutput > 0);
    std::string name = std::to_string(width) + "x" + std::to_string(height);
    XRRModeInfo* mode = XRRAllocModeInfo(name.data(), static_cast<int>(name.size()));
    mode->width = width;
    mode->height = height;
    const RRMode id = XRRCreateMode(d, root, mode);
    XRRFreeModeInfo(mode);
    XRRAddOutputMode(d, res->outputs[0], id);
    XRRFreeScreenResources(res);
    XSync(d, False);
}

}  // namespace

TEST_F(VirtualMonitor, PrimaryMonitorTakesTheDeviceSizeWhileMirroredAndGetsItsOwnBack) {
    AddOutputMode(m_display, 1280, 800);
    auto primarySize = [&] {
        for (const auto& m : Monitors())
            if (m.name.rfind("IVRA-", 0) != 0 && m.x == 0 && m.y == 0) return std::make_pair(m.width, m.height);
        return std::make_pair(0, 0);
    };
    m_services->modelCode = 7;
    {
        IvraDisplayController controller(vm_test::FakeSession(), *m_services);
        controller.setNativeResolution(1280, 800, 2.0);
        controller.setStreamingEnabled(true);
        ASSERT_TRUE(controller.startDisplay(true));
        // Extended: the primary monitor is not the session's, and stays as it is.
        EXPECT_FALSE(controller.setPrimaryMonitorResolutionToNative(true));
        EXPECT_EQ(primarySize(), std::make_pair(1920, 1080));

        controller.forceMirror();
        ASSERT_TRUE(controller.isMirrored());
        EXPECT_TRUE(controller.setPrimaryMonitorResolutionToNative(true));
        EXPECT_TRUE(display_test::WaitUntil([&] { return primarySize() == std::make_pair(1280, 800); }));
        // The mirror follows the primary monitor to its new size.
        ASSERT_TRUE(Eventually([&] { return m_lastWidth.load() == 1280u && m_lastHeight.load() == 800u; }))
            << m_lastWidth.load() << "x" << m_lastHeight.load();
        // A display change meanwhile does not make the device's size the one to go back to.
        controller.updateForResolutionChange();
        EXPECT_TRUE(controller.setPrimaryMonitorResolutionToNative(false));
        EXPECT_TRUE(display_test::WaitUntil([&] { return primarySize() == std::make_pair(1920, 1080); }));

        // A size the output has no mode for changes nothing; one it has is set.
        controller.setMainScreenResolution(1111, 777);
        EXPECT_EQ(primarySize(), std::make_pair(1920, 1080));
        controller.setMainScreenResolution(1280, 800);
        EXPECT_TRUE(display_test::WaitUntil([&] { return primarySize() == std::make_pair(1280, 800); }));
        controller.setMainScreenResolution(1920, 1080);
        EXPECT_TRUE(display_test::WaitUntil([&] { return primarySize() == std::make_pair(1920, 1080); }));

        // Extend gives the primary monitor its own size back.
        EXPECT_TRUE(controller.setPrimaryMonitorResolutionToNative(true));
        EXPECT_TRUE(display_test::WaitUntil([&] { return primarySize() == std::make_pair(1280, 800); }));
        controller.forceExtend();
        EXPECT_FALSE(controller.isMirrored());
        EXPECT_TRUE(display_test::WaitUntil([&] { return primarySize() == std::make_pair(1920, 1080); }));

        // Left at the device's size: the controller's end gives the primary monitor its own size back.
        controller.forceMirror();
        ASSERT_TRUE(controller.isMirrored());
        EXPECT_TRUE(controller.setPrimaryMonitorResolutionToNative(true));
        EXPECT_TRUE(display_test::WaitUntil([&] { return primarySize() == std::make_pair(1280, 800); }));
        controller.stopDisplay();
    }
    EXPECT_TRUE(display_test::WaitUntil([&] { return primarySize() == std::make_pair(1920, 1080); }));
}

TEST_F(VirtualMonitor, DriverHostThatStopsAnsweringLeadsToMonitorResets) {
    m_services->modelCode = 7;
    IvraDisplayController controller(vm_test::FakeSession(), *m_services);
    controller.setNativeResolution(1280, 800, 2.0);
    ASSERT_TRUE(controller.startDisplay(true));
    ASSERT_TRUE(Eventually([&] { return m_handle->Count(IvraDisplay::IOCTL_IDD_GET_SHARED_SURFACE) > 0; }));
    kill(m_host.Pid(), SIGSTOP);
    Ivra_DisplayDriverInterface::RequestSurfaceResetForAllMonitors();
    // The surface is asked for again; every request now fails, and after more than five the monitor is
    // unplugged and plugged in again (also failing): the loop keeps trying without hanging.
    EXPECT_TRUE(Eventually(
        [&] { return m_handle->Count(IvraDisplay::IOCTL_IDD_PLUG_IN_MONITOR, false) >= 2 + m_handle->Count(IvraDisplay::IOCTL_IDD_PLUG_IN_MONITOR); },
        30000));
    kill(m_host.Pid(), SIGCONT);
    controller.stopDisplay();
}

namespace {

// An X screen that cannot grow beyond its one 1920x1080 output: the driver has no room for a monitor.
class VirtualMonitorWithoutRoom : public VirtualMonitor {
protected:
    void SetUp() override {
        m_screen = "1920x1080x24";
        m_outputSpansScreen = true;  // the output already has the whole screen
        VirtualMonitor::SetUp();
    }
};

}  // namespace

TEST_F(VirtualMonitorWithoutRoom, RefusedPlugInEndsTheStartAtOnceWithoutPollingOrRestarting) {
    m_services->modelCode = 7;
    {
        IvraDisplayController controller(vm_test::FakeSession(), *m_services);
        controller.setNativeResolution(1280, 720, 1.0);
        const auto begin = std::chrono::steady_clock::now();
        EXPECT_FALSE(controller.startDisplay(true));
        // The start waits for the driver's answer only, not for a monitor that is not coming.
        EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5));
        EXPECT_TRUE(controller.wasPlugInRefused());
        EXPECT_FALSE(controller.isDisplayStarted());
        EXPECT_FALSE(controller.isDisplayFound());
        // Well past the restart delay and the polling period: one refused plug-in, and no loop asking the
        // driver for a surface of a monitor it never made.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        EXPECT_EQ(m_handle->Count(IvraDisplay::IOCTL_IDD_PLUG_IN_MONITOR, false), 1u);
        EXPECT_EQ(m_handle->Count(IvraDisplay::IOCTL_IDD_PLUG_IN_MONITOR), 0u);
        EXPECT_EQ(m_handle->Count(IvraDisplay::IOCTL_IDD_GET_SHARED_SURFACE, false), 0u);
        EXPECT_FALSE(VirtualMonitorOnScreen());
        EXPECT_EQ(ScreenWidth(), 1920);
        controller.stopDisplay();
    }
    EXPECT_EQ(Ivra_DisplayDriverInterface::GetDisplayDriverInterfaceCount(), 0u);
}
