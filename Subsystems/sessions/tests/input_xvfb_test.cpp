// The injectors and the remote input handlers against a real X server: a test client listens with XInput2
// (and core key events for text) and reads the pointer back.
#include "Subsystems/sessions/tests/input_test_support.h"

#include "Platform/display/tests/screen_layout.h"

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>
#include <xkbcommon/xkbcommon.h>

#include "Platform/x11/x11.h"

#include <chrono>
#include <poll.h>
#include <string>

using namespace input_test;
namespace ii = Ivra::Input;
namespace is = Ivra::Sessions;

namespace {

class InputXvfbTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display (DISPLAY is not set)";
        // Two monitors on the 1920x1080 screen: the primary and one beside it that is not primary.
        layout = std::make_unique<Platform::display::TestLayout>(std::vector<Platform::display::TestLayout::Monitor>{
            {"IVRA-A", 0, 0, 1152, 1080, true}, {"IVRA-B", 1152, 0, 768, 1080, false}});
        ASSERT_TRUE(layout->Ok());
        d = static_cast<Display*>(Platform::x11::OpenDisplay());
        ASSERT_NE(d, nullptr);
        int event, error;
        ASSERT_TRUE(XQueryExtension(d, "XInputExtension", &xiOpcode, &event, &error));
        int major = 2, minor = 0;
        ASSERT_EQ(XIQueryVersion(d, &major, &minor), Success);
    }
    void TearDown() override {
        Platform::input::ReleaseAllInjected();
        if (window) XDestroyWindow(d, window);
        if (d) XCloseDisplay(d);
    }
    void Pointer(int& x, int& y) {
        Window root, child;
        int wx, wy;
        unsigned mask;
        XQueryPointer(d, DefaultRootWindow(d), &root, &child, &x, &y, &wx, &wy, &mask);
    }
    bool KeyDown(KeySym sym) {
        char keys[32];
        XQueryKeymap(d, keys);
        const KeyCode code = XKeysymToKeycode(d, sym);
        return keys[code / 8] & (1 << (code % 8));
    }
    // A window of its own (no window manager runs), listening for XI2 buttons and core keys.
    void OpenWindow(int x, int y, int w, int h) {
        XSetWindowAttributes a{};
        a.override_redirect = True;
        a.event_mask = KeyPressMask | StructureNotifyMask;
        window = XCreateWindow(d, DefaultRootWindow(d), x, y, unsigned(w), unsigned(h), 0, CopyFromParent,
                               InputOutput, CopyFromParent, CWOverrideRedirect | CWEventMask, &a);
        unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
        XISetMask(bits, XI_ButtonPress);
        XISetMask(bits, XI_ButtonRelease);
        XIEventMask mask{XIAllMasterDevices, int(sizeof(bits)), bits};
        XISelectEvents(d, window, &mask, 1);
        XMapRaised(d, window);
        XEvent ev;
        do XNextEvent(d, &ev);
        while (ev.type != MapNotify);
        XSetInputFocus(d, window, RevertToParent, CurrentTime);
        XSync(d, False);
    }
    // Next event within the time limit; false when none came.
    bool NextEvent(XEvent& ev, int ms = 10000) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            if (XPending(d)) {
                XNextEvent(d, &ev);
                return true;
            }
            const int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
            if (left <= 0) return false;
            pollfd p{ConnectionNumber(d), POLLIN, 0};
            poll(&p, 1, left);
        }
    }
    // XI2 button presses (detail) until the count is reached.
    std::vector<int> Buttons(size_t count) {
        std::vector<int> out;
        XEvent ev;
        while (out.size() < count && NextEvent(ev)) {
            if (ev.type != GenericEvent || ev.xcookie.extension != xiOpcode) continue;
            if (!XGetEventData(d, &ev.xcookie)) continue;
            const auto* de = static_cast<XIDeviceEvent*>(ev.xcookie.data);
            if (ev.xcookie.evtype == XI_ButtonPress) out.push_back(de->detail);
            if (ev.xcookie.evtype == XI_ButtonRelease) out.push_back(-de->detail);
            XFreeEventData(d, &ev.xcookie);
        }
        return out;
    }
    // Text typed into the window, until it has the given number of characters.
    std::u32string Text(size_t count) {
        std::u32string out;
        XEvent ev;
        while (out.size() < count && NextEvent(ev)) {
            if (ev.type == MappingNotify) {
                XRefreshKeyboardMapping(&ev.xmapping);
                continue;
            }
            if (ev.type != KeyPress) continue;
            char buf[16];
            KeySym sym = NoSymbol;
            XLookupString(&ev.xkey, buf, sizeof(buf), &sym, nullptr);
            const uint32_t u = xkb_keysym_to_utf32(uint32_t(sym));
            if (u) out.push_back(char32_t(u));
        }
        return out;
    }

    std::unique_ptr<Platform::display::TestLayout> layout;
    Display* d = nullptr;
    Window window = 0;
    int xiOpcode = 0;
};

TEST_F(InputXvfbTest, AbsoluteMovesLandOnThePixelOfEachMonitor) {
    ii::mouse m;
    const struct {
        double x, y;
    } points[] = {{0, 0}, {1151, 1079}, {577, 333}, {1152, 0}, {1152 + 767, 1079}, {1500, 701}, {1919, 1}};
    for (const auto& p : points) {
        m.moveTo(p.x, p.y);
        int x = -1, y = -1;
        Pointer(x, y);
        EXPECT_EQ(x, int(p.x));
        EXPECT_EQ(y, int(p.y));
    }
}

TEST_F(InputXvfbTest, RemoteTouchLandsOnTheMirroredMonitorAlsoWhenRotated) {
    FakeHost host;
    ii::mouse m;
    host.dm.mouse = &m;
    auto keymap = std::make_shared<UsKeymap>();
    is::Ivra_RemoteInput input(host, nullptr, keymap);
    // The second monitor (768x1080 at 1152) is the captured output; its frames are 768x1080, or turned.
    const struct {
        int degrees;
        is::Ivra_CaptureGeometry capture;
        double fx, fy;
        int ex, ey;
    } cases[] = {
        {0, {768, 1080, 0, 768, 1080, 1152, 0}, 0.5, 0.25, 1152 + 384, 270},
        {90, {1080, 768, 90, 768, 1080, 1152, 0}, 0.25, 0.5, 1152 + 768 - 384, 270},
        {180, {768, 1080, 180, 768, 1080, 1152, 0}, 0.25, 0.25, 1152 + 768 - 192, 1080 - 270},
        {270, {1080, 768, 270, 768, 1080, 1152, 0}, 0.25, 0.5, 1152 + 384, 1080 - 270},
    };
    for (const auto& c : cases) {
        host.capture = c.capture;
        const auto body = TouchBody(1, 3, c.fx, c.fy, 0, 0x80);
        input.processIndividualTouchEvent(body.data(), body.size());
        int x = -1, y = -1;
        Pointer(x, y);
        EXPECT_EQ(x, c.ex) << c.degrees;
        EXPECT_EQ(y, c.ey) << c.degrees;
    }
}

TEST_F(InputXvfbTest, ClicksAndWheelReachAWindow) {
    OpenWindow(1152, 0, 768, 1080);
    FakeHost host;
    ii::mouse m;
    host.dm.mouse = &m;
    host.capture = is::Ivra_CaptureGeometry{768, 1080, 0, 768, 1080, 1152, 0};
    is::Ivra_RemoteInput input(host, nullptr, std::make_shared<UsKeymap>());
    auto send = [&](uint32_t phase, uint32_t button, double x, double y, uint8_t flags) {
        const auto b = TouchBody(phase, button, x, y, 1, flags);
        input.processIndividualTouchEvent(b.data(), b.size());
    };
    send(0, 0, 0.5, 0.5, 0x80);  // left down
    send(2, 0, 0.5, 0.5, 0x80);  // left up
    send(0, 1, 0.5, 0.5, 0x80);  // right click: down
    send(0, 1, 0.5, 0.5, 0x80);  // and up
    ii::resetScrollTotals();
    send(4, 0, 0, 16, 0);        // one wheel step up
    send(4, 0, 0, -16, 0);       // one down
    EXPECT_EQ(Buttons(8), (std::vector<int>{1, -1, 3, -3, 4, -4, 5, -5}));
}

TEST_F(InputXvfbTest, TypedTextArrivesThroughTheKeyHandler) {
    OpenWindow(0, 0, 400, 300);
    FakeHost host;
    host.peerInfo.clientType = 4;
    is::Ivra_RemoteInput input(host);  // the X keymap and the privacy-mode input path
    const std::u16string text = u"Hello, World! \u00e4\u00df\u20ac";
    for (char16_t c : text) {
        const std::u16string one(1, c);
        const auto down = KeyBody(0, 0, one);
        const auto up = KeyBody(0x40, 0, one);
        input.processIndividualKeyEvent(down.data(), down.size());
        input.processIndividualKeyEvent(up.data(), up.size());
    }
    EXPECT_EQ(Text(text.size()), U"Hello, World! \u00e4\u00df\u20ac");
    EXPECT_TRUE(input.heldKeys().heldKeys().empty());
}

TEST_F(InputXvfbTest, SessionThatEndsWithShiftHeldReleasesIt) {
    FakeHost host;
    host.peerInfo.modifiersAsSeparateEvents = true;
    {
        is::Ivra_RemoteInput input(host);
        const auto shift = KeyBody(0, 51, u"");  // left Shift down, and the viewer goes away
        input.processIndividualKeyEvent(shift.data(), shift.size());
        XSync(d, False);
        EXPECT_TRUE(KeyDown(XK_Shift_L));
    }
    EXPECT_FALSE(KeyDown(XK_Shift_L));
}

TEST_F(InputXvfbTest, TouchContactsAsThePointer) {
    ii::touch t(false);
    t.handleTouch(ii::TouchEvent{0, 1200, 400, 0, 0});
    // The contact goes down through the touch thread; the pointer follows it.
    int x = -1, y = -1;
    for (int i = 0; i < 2000 && x != 1200; ++i) {
        Pointer(x, y);
        if (x != 1200) usleep(1000);
    }
    EXPECT_EQ(x, 1200);
    EXPECT_EQ(y, 400);
}

}  // namespace
