#include "Platform/input/input.h"
#include "Platform/input/keymap.h"
#include "Platform/input/uinput.h"

#include "Platform/display/display.h"
#include "Platform/input/tests/input_test_support.h"
#include "Platform/input/tests/x_record_window.h"

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>
#include <linux/input.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <csignal>
#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace pi = Platform::input;
namespace pu = Platform::input::uinput;
using Events = std::vector<pu::Event>;

namespace {

// uinput encoding -----------------------------------------------------------------------------------------

TEST(InputUinputEncoding, TouchSlots) {
    pu::TouchEncoder t;
    const pu::Desktop desk{1921, 1081};  // axis = pixel * 32767 / (size - 1): exact at 0, 960, 1920
    const pi::TouchContact down[2] = {{0, pi::kPointerFlagDown | pi::kPointerFlagInRange | pi::kPointerFlagInContact, 960, 540, 0},
                                      {1, pi::kPointerFlagDown | pi::kPointerFlagInRange | pi::kPointerFlagInContact, 1920, 0, 0}};
    EXPECT_EQ(t.Encode(2, down, desk),
              (Events{{EV_ABS, ABS_MT_SLOT, 0}, {EV_ABS, ABS_MT_TRACKING_ID, 1}, {EV_ABS, ABS_MT_POSITION_X, 16384},
                      {EV_ABS, ABS_MT_POSITION_Y, 16384}, {EV_ABS, ABS_MT_SLOT, 1}, {EV_ABS, ABS_MT_TRACKING_ID, 2},
                      {EV_ABS, ABS_MT_POSITION_X, 32767}, {EV_ABS, ABS_MT_POSITION_Y, 0}, {EV_ABS, ABS_X, 16384},
                      {EV_ABS, ABS_Y, 16384}, {EV_KEY, BTN_TOUCH, 1}, {EV_SYN, SYN_REPORT, 0}}));
    EXPECT_EQ(t.OpenSlots(), 2);
    // An update that changes nothing writes nothing; an update of slot 1 only its axis.
    const pi::TouchContact same[2] = {{0, pi::kPointerFlagUpdate, 960, 540, 0}, {1, pi::kPointerFlagUpdate, 0, 0, 0}};
    EXPECT_EQ(t.Encode(2, same, desk), (Events{{EV_ABS, ABS_MT_POSITION_X, 0}, {EV_SYN, SYN_REPORT, 0}}));
    // Slot 0 lifts: slot 1 drives the single-touch axes.
    const pi::TouchContact up{0, pi::kPointerFlagUp | pi::kPointerFlagInRange, 960, 540, 0};
    EXPECT_EQ(t.Encode(1, &up, desk), (Events{{EV_ABS, ABS_MT_SLOT, 0}, {EV_ABS, ABS_MT_TRACKING_ID, -1},
                                              {EV_ABS, ABS_X, 0}, {EV_ABS, ABS_Y, 0}, {EV_SYN, SYN_REPORT, 0}}));
    // An up of a contact that is not down, and a pointer id beyond the slots, write nothing.
    const pi::TouchContact stray[2] = {{5, pi::kPointerFlagUp, 1, 1, 0}, {12, pi::kPointerFlagDown, 1, 1, 0}};
    EXPECT_TRUE(t.Encode(2, stray, desk).empty());
    EXPECT_EQ(t.ReleaseAll(), (Events{{EV_ABS, ABS_MT_SLOT, 1}, {EV_ABS, ABS_MT_TRACKING_ID, -1},
                                      {EV_KEY, BTN_TOUCH, 0}, {EV_SYN, SYN_REPORT, 0}}));
    EXPECT_TRUE(t.ReleaseAll().empty());
}

TEST(InputUinputEncoding, PenPressureTiltAndRange) {
    pu::PenEncoder p;
    const pu::Desktop desk{1921, 1081};
    pi::PenFrame hover{pi::kPointerFlagInRange, 0, 1080, 0, 700, 10, -20};
    EXPECT_EQ(p.Encode(hover, desk), (Events{{EV_KEY, BTN_TOOL_PEN, 1}, {EV_ABS, ABS_X, 0}, {EV_ABS, ABS_Y, 32767},
                                             {EV_ABS, ABS_PRESSURE, 0}, {EV_ABS, ABS_TILT_X, 10},
                                             {EV_ABS, ABS_TILT_Y, -20}, {EV_SYN, SYN_REPORT, 0}}));
    pi::PenFrame down{0x10006, 0, 1080, pi::kPenFlagBarrel, 2000, 95, -20};
    EXPECT_EQ(p.Encode(down, desk), (Events{{EV_ABS, ABS_PRESSURE, 1024}, {EV_ABS, ABS_TILT_X, 90},
                                            {EV_KEY, BTN_TOUCH, 1}, {EV_KEY, BTN_STYLUS, 1}, {EV_SYN, SYN_REPORT, 0}}));
    pi::PenFrame up{0x40002, 0, 1080, 0, 0, 90, -20};
    EXPECT_EQ(p.Encode(up, desk), (Events{{EV_ABS, ABS_PRESSURE, 0}, {EV_KEY, BTN_TOUCH, 0}, {EV_KEY, BTN_STYLUS, 0},
                                          {EV_SYN, SYN_REPORT, 0}}));
    pi::PenFrame cancel{pi::kPointerFlagCanceled, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(p.Encode(cancel, desk), (Events{{EV_KEY, BTN_TOOL_PEN, 0}, {EV_SYN, SYN_REPORT, 0}}));
    EXPECT_TRUE(p.ReleaseAll().empty());
    p.Encode(down, desk);
    EXPECT_EQ(p.ReleaseAll(), (Events{{EV_ABS, ABS_PRESSURE, 0}, {EV_KEY, BTN_TOUCH, 0}, {EV_KEY, BTN_STYLUS, 0},
                                      {EV_KEY, BTN_TOOL_PEN, 0}, {EV_SYN, SYN_REPORT, 0}}));
}

TEST(InputUinputEncoding, KeysAndPointer) {
    pu::KeyEncoder k;
    EXPECT_EQ(k.Encode(KEY_LEFTSHIFT, true), (Events{{EV_KEY, KEY_LEFTSHIFT, 1}, {EV_SYN, SYN_REPORT, 0}}));
    EXPECT_EQ(k.Encode(KEY_A, true), (Events{{EV_KEY, KEY_A, 1}, {EV_SYN, SYN_REPORT, 0}}));
    EXPECT_EQ(k.Encode(KEY_A, false), (Events{{EV_KEY, KEY_A, 0}, {EV_SYN, SYN_REPORT, 0}}));
    EXPECT_TRUE(k.Encode(0, true).empty());
    EXPECT_EQ(k.ReleaseAll(), (Events{{EV_KEY, KEY_LEFTSHIFT, 0}, {EV_SYN, SYN_REPORT, 0}}));

    pu::PointerEncoder m;
    EXPECT_EQ(m.Move(1920, 0, pu::Desktop{1921, 1081}),
              (Events{{EV_ABS, ABS_X, 32767}, {EV_ABS, ABS_Y, 0}, {EV_SYN, SYN_REPORT, 0}}));
    EXPECT_EQ(m.Button(3, true), (Events{{EV_KEY, BTN_RIGHT, 1}, {EV_SYN, SYN_REPORT, 0}}));
    EXPECT_EQ(m.Wheel(-240, false),
              (Events{{EV_REL, REL_WHEEL_HI_RES, -240}, {EV_REL, REL_WHEEL, -2}, {EV_SYN, SYN_REPORT, 0}}));
    // Less than a notch is a high-resolution step only; the notch comes when the amounts make one.
    EXPECT_EQ(m.Wheel(30, true), (Events{{EV_REL, REL_HWHEEL_HI_RES, 30}, {EV_SYN, SYN_REPORT, 0}}));
    EXPECT_EQ(m.Wheel(90, true),
              (Events{{EV_REL, REL_HWHEEL_HI_RES, 90}, {EV_REL, REL_HWHEEL, 1}, {EV_SYN, SYN_REPORT, 0}}));
    EXPECT_TRUE(m.Wheel(0, false).empty());
    EXPECT_EQ(m.ReleaseAll(), (Events{{EV_KEY, BTN_RIGHT, 0}, {EV_SYN, SYN_REPORT, 0}}));
    // Positions outside the desktop are clamped to its edge.
    EXPECT_EQ(pu::AxisOfPixel(-5, 1921), 0);
    EXPECT_EQ(pu::AxisOfPixel(99999, 1921), 32767);
}

// A fling as a touch screen's scrolling gives it: about 110 wheel amounts of 1 to 30 units (120 a notch),
// one direction, then the other.
std::vector<int32_t> Fling(int sign) {
    std::vector<int32_t> out;
    double v = 30;
    for (int i = 0; i < 110; ++i, v *= 0.97) out.push_back(sign * std::max(1, int(v)));
    return out;
}
int32_t Notches(const std::vector<int32_t>& amounts) {
    int64_t sum = 0;
    for (int32_t a : amounts) sum += a;
    return int32_t(sum / 120);
}

TEST(InputUinputEncoding, AFlingScrollsItsNotchesNotOneClickPerAmount) {
    for (int sign : {1, -1}) {
        SCOPED_TRACE(sign);
        pu::PointerEncoder m;
        const std::vector<int32_t> fling = Fling(sign);
        int64_t hiRes = 0, notches = 0;
        for (int32_t a : fling) {
            for (const pu::Event& e : m.Wheel(a, false)) {
                if (e.type != EV_REL) continue;
                if (e.code == REL_WHEEL_HI_RES) hiRes += e.value;
                if (e.code == REL_WHEEL) notches += e.value;
            }
        }
        int64_t sum = 0;
        for (int32_t a : fling) sum += a;
        EXPECT_EQ(hiRes, sum);
        EXPECT_EQ(notches, Notches(fling));
        EXPECT_GE(std::abs(notches), 4);
        EXPECT_LE(std::abs(notches), 12);  // not one per amount (110)
    }
    // A turn to the other direction does not have to undo what the first left short of a notch.
    pu::PointerEncoder m;
    m.Wheel(100, false);
    int64_t notches = 0;
    for (const pu::Event& e : m.Wheel(-120, false))
        if (e.type == EV_REL && e.code == REL_WHEEL) notches += e.value;
    EXPECT_EQ(notches, -1);
}

// The same fling through a real uinput pointer, read back from its event node as a reader of the
// device gets it.
TEST(InputUinputDevice, AFlingReachesTheDeviceAsItsNotchesAndHighResolutionSteps) {
    const int probe = open("/dev/uinput", O_WRONLY | O_CLOEXEC);
    if (probe < 0) GTEST_SKIP() << "/dev/uinput cannot be opened here (" << std::strerror(errno) << ")";
    close(probe);
    auto device = pu::CreateDevice(pu::DeviceKind::Pointer);
    ASSERT_NE(device, nullptr);
    int node = -1;
    for (int attempt = 0; attempt < 100 && node < 0; ++attempt) {
        for (int i = 0; i < 256 && node < 0; ++i) {
            const std::string path = "/dev/input/event" + std::to_string(i);
            const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0) continue;
            char name[256] = {};
            if (ioctl(fd, EVIOCGNAME(sizeof name - 1), name) >= 0 && std::string(name) == "Ivra Display pointer") node = fd;
            else close(fd);
        }
        if (node < 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (node < 0) GTEST_SKIP() << "the uinput device made no event node that this process can read";
    pu::PointerEncoder m;
    const std::vector<int32_t> fling = Fling(-1);
    int64_t sum = 0;
    for (int32_t a : fling) {
        sum += a;
        const std::vector<pu::Event> events = m.Wheel(a, false);
        ASSERT_TRUE(device->Write(events.data(), events.size()));
    }
    int64_t notches = 0, hiRes = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (hiRes != sum && std::chrono::steady_clock::now() < end) {
        input_event e;
        const ssize_t n = read(node, &e, sizeof e);
        if (n != ssize_t(sizeof e)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        if (e.type == EV_REL && e.code == REL_WHEEL) notches += e.value;
        if (e.type == EV_REL && e.code == REL_WHEEL_HI_RES) hiRes += e.value;
    }
    close(node);
    EXPECT_EQ(hiRes, sum);
    EXPECT_EQ(notches, Notches(fling));
}

TEST(InputKeyPositions, VirtualKeysAndEvdevCodes) {
    EXPECT_EQ(pi::EvdevCodeOfVirtualKey('A'), KEY_A);
    EXPECT_EQ(pi::EvdevCodeOfVirtualKey(0x10), KEY_LEFTSHIFT);
    EXPECT_EQ(pi::EvdevCodeOfVirtualKey(0xA1), KEY_RIGHTSHIFT);
    EXPECT_EQ(pi::EvdevCodeOfVirtualKey(0x2E), KEY_DELETE);
    EXPECT_EQ(pi::EvdevCodeOfVirtualKey(0xFF), 0);
    EXPECT_EQ(pi::VirtualKeyOfEvdevCode(KEY_LEFTSHIFT), 0x10);
    EXPECT_EQ(pi::VirtualKeyOfEvdevCode(KEY_COMMA), 0xBC);
}

// A keymap by names keeps its own state: positions, held keys and text follow the keys it is given.
TEST(InputKeymapByNames, KeepsItsOwnStateAndRefusesAnUnknownLayout) {
    EXPECT_EQ(pi::OpenNamedKeymap("no-such-layout-here", "", "C"), nullptr);
    auto de = pi::OpenNamedKeymap("de", "", "en_US.UTF-8");
    ASSERT_NE(de, nullptr);
    EXPECT_EQ(de->VkKeyScan(U'z'), 'Y');  // the German layout swaps Y and Z
    EXPECT_EQ(de->VkKeyScan(U'Y'), 'Z' | 0x100);
    char32_t c = 0;
    EXPECT_EQ(de->ToUnicode('Y', false, false, c), 1);
    EXPECT_EQ(c, U'z');
    constexpr uint32_t kShiftL = 50, kY = 29, kCaps = 66;  // X key codes
    std::u16string text;
    EXPECT_FALSE(de->IsKeyDown(0x10));
    de->UpdateKey(kShiftL, true);
    EXPECT_TRUE(de->IsKeyDown(0x10));
    EXPECT_EQ(de->KeyText(kY, true, text), 1);
    EXPECT_EQ(text, u"Z");
    de->UpdateKey(kShiftL, false);
    EXPECT_FALSE(de->IsKeyDown(0x10));
    EXPECT_FALSE(de->CapsLockOn());
    de->UpdateKey(kCaps, true);
    de->UpdateKey(kCaps, false);
    EXPECT_TRUE(de->CapsLockOn());
}

// Against the X server --------------------------------------------------------------------------------------

class InputXTest : public input_test::XInputTest {
protected:
    void TearDown() override {
        pi::ReleaseAllInjected();
        XInputTest::TearDown();
    }
    bool KeyDown(unsigned keycode) {
        char keys[32];
        XQueryKeymap(m_display, keys);
        return keys[keycode / 8] & (1 << (keycode % 8));
    }
    // The key code that the server maps to the keysym now (Xlib's own look-up caches the mapping).
    KeyCode CodeOf(KeySym sym) {
        int minCode, maxCode, per;
        XDisplayKeycodes(m_display, &minCode, &maxCode);
        KeySym* map = XGetKeyboardMapping(m_display, KeyCode(minCode), maxCode - minCode + 1, &per);
        KeyCode found = 0;
        for (int c = minCode; map && c <= maxCode && !found; ++c)
            for (int i = 0; i < per; ++i)
                if (map[(c - minCode) * per + i] == sym) found = KeyCode(c);
        if (map) XFree(map);
        return found;
    }
    template <class P>
    bool WaitFor(P pred, int ms = 10000) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            if (pred()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return pred();
    }
};

pi::Input Key(uint16_t vk, uint32_t flags, uint16_t scan = 0) {
    pi::Input in;
    in.type = pi::kInputKeyboard;
    in.ki.vk = vk;
    in.ki.scan = scan;
    in.ki.flags = flags;
    return in;
}

TEST_F(InputXTest, BackendIsXTestWithoutUinput) {
    if (pu::Available()) GTEST_SKIP() << "this machine has /dev/uinput";
    EXPECT_EQ(pi::BackendName(), "xtest");
}

pi::Input Wheel(int32_t amount, bool horizontal = false) {
    pi::Input in;
    in.type = pi::kInputMouse;
    in.mi.flags = horizontal ? pi::kMouseHWheel : pi::kMouseWheel;
    in.mi.mouseData = uint32_t(amount);
    return in;
}

// The clicks a window of the test's own gets: a fling up is its notches of button 4, a fling down of
// button 5, sideways buttons 7 and 6, not a click per amount.
TEST_F(InputXTest, AFlingClicksTheWheelOncePerNotch) {
    if (pu::Available()) GTEST_SKIP() << "this machine injects through uinput; its wheel is tested on the device";
    input_test::XRecordWindow window(nullptr, 0, 0, 300, 300);
    ASSERT_TRUE(window.Ok());
    const pi::Input to = input_test::MouseMove(65535 * 100 / DisplayWidth(m_display, DefaultScreen(m_display)),
                                               65535 * 100 / DisplayHeight(m_display, DefaultScreen(m_display)));
    ASSERT_EQ(pi::SendInput(1, &to, sizeof(pi::Input)), 1u);
    const struct {
        int sign;
        bool horizontal;
        unsigned button;
    } cases[] = {{1, false, 4}, {-1, false, 5}, {1, true, 7}, {-1, true, 6}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.button);
        window.Clear();
        const std::vector<int32_t> fling = Fling(c.sign);
        for (int32_t a : fling) {
            const pi::Input in = Wheel(a, c.horizontal);
            ASSERT_EQ(pi::SendInput(1, &in, sizeof(pi::Input)), 1u);
        }
        const int expected = std::abs(Notches(fling));
        EXPECT_TRUE(WaitFor([&] { return window.Presses(c.button) >= expected; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(window.Presses(c.button), expected);
        // Nothing the other way.
        for (unsigned other : {4u, 5u, 6u, 7u})
            if (other != c.button) EXPECT_EQ(window.Presses(other), 0) << other;
    }
}

TEST_F(InputXTest, KeymapFollowsTheServer) {
    auto keymap = pi::OpenXKeymap();
    ASSERT_NE(keymap, nullptr);
    EXPECT_EQ(keymap->VkKeyScan(U'a'), 'A');
    EXPECT_EQ(keymap->VkKeyScan(U'A'), 'A' | 0x100);
    EXPECT_EQ(keymap->VkKeyScan(U'!'), '1' | 0x100);
    EXPECT_EQ(keymap->VkKeyScan(U','), 0xBC);
    EXPECT_EQ(keymap->VkKeyScan(U'\u20ac'), -1);
    char32_t c = 0;
    EXPECT_EQ(keymap->ToUnicode('A', false, false, c), 1);
    EXPECT_EQ(c, U'a');
    EXPECT_EQ(keymap->ToUnicode('A', false, true, c), 1);
    EXPECT_EQ(c, U'A');
    EXPECT_EQ(keymap->ToUnicode('1', true, false, c), 1);
    EXPECT_EQ(c, U'!');
    // Caps Lock and a held key, as the server has them.
    const bool capsBefore = keymap->CapsLockOn();
    const pi::Input caps[2] = {Key(0x14, 0), Key(0x14, pi::kKeyUp)};
    ASSERT_EQ(pi::SendInput(2, caps, sizeof(pi::Input)), 2u);
    EXPECT_NE(keymap->CapsLockOn(), capsBefore);
    ASSERT_EQ(pi::SendInput(2, caps, sizeof(pi::Input)), 2u);
    EXPECT_EQ(keymap->CapsLockOn(), capsBefore);
    const pi::Input shift = Key(0xA0, 0);
    ASSERT_EQ(pi::SendInput(1, &shift, sizeof(pi::Input)), 1u);
    EXPECT_TRUE(keymap->IsKeyDown(0x10));
    pi::ReleaseAllInjected();
    EXPECT_FALSE(keymap->IsKeyDown(0x10));
}

TEST_F(InputXTest, KeyTextReadsTheServersModifiersAtEveryKey) {
    auto keymap = pi::OpenXKeymap("en_US.UTF-8");
    ASSERT_NE(keymap, nullptr);
    constexpr uint32_t kA = 38;  // X key codes: evdev + 8
    std::u16string text;
    EXPECT_EQ(keymap->KeyText(kA, true, text), 1);
    EXPECT_EQ(text, u"a");
    keymap->UpdateKey(50, true);  // the server's keymap takes no key of its own: Shift is not held
    EXPECT_EQ(keymap->KeyText(kA, true, text), 1);
    EXPECT_EQ(text, u"a");
    const pi::Input shift = Key(0xA0, 0);
    ASSERT_EQ(pi::SendInput(1, &shift, sizeof(pi::Input)), 1u);
    EXPECT_TRUE(WaitFor([&] { return keymap->KeyText(kA, true, text) == 1 && text == u"A"; }));
    pi::ReleaseAllInjected();
    EXPECT_TRUE(WaitFor([&] { return keymap->KeyText(kA, true, text) == 1 && text == u"a"; }));
}

TEST_F(InputXTest, CharactersOutsideTheKeymapUseSpareKeyCodes) {
    const pi::Input euro[2] = {Key(0, pi::kKeyUnicode, 0x20AC), Key(0, pi::kKeyUnicode | pi::kKeyUp, 0x20AC)};
    ASSERT_EQ(pi::SendInput(2, euro, sizeof(pi::Input)), 2u);
    // The server now maps some key code to the Euro sign.
    const KeyCode code = CodeOf(0x20AC);
    EXPECT_NE(code, 0);
    // A surrogate pair types one character.
    const pi::Input pair[4] = {Key(0, pi::kKeyUnicode, 0xD83D), Key(0, pi::kKeyUnicode, 0xDE00),
                               Key(0, pi::kKeyUnicode | pi::kKeyUp, 0xD83D), Key(0, pi::kKeyUnicode | pi::kKeyUp, 0xDE00)};
    EXPECT_EQ(pi::SendInput(4, pair, sizeof(pi::Input)), 4u);
    EXPECT_NE(CodeOf(0x0101F600), 0);
    // Releasing everything gives the spare key codes back.
    pi::ReleaseAllInjected();
    int per;
    KeySym* map = XGetKeyboardMapping(m_display, code, 1, &per);
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(map[0], NoSymbol);
    XFree(map);
}

// A child that holds Shift and a blocked keyboard is killed: the guard releases both.
const int s_holdChild = [] {
    if (!std::getenv("IVRA_INPUT_TEST_HOLD_AND_WAIT")) return 0;
    const pi::Input shift = Key(0xA0, 0);
    if (pi::SendInput(1, &shift, sizeof(pi::Input)) != 1) std::_Exit(3);
    if (!pi::BlockLocalInput(true)) std::_Exit(4);
    if (write(1, "ready\n", 6) != 6) std::_Exit(5);
    for (;;) pause();
}();

TEST_F(InputXTest, KilledProcessLeavesNothingPressedOrBlocked) {
    int out = -1;
    const pid_t pid = input_test::SpawnSelf("IVRA_INPUT_TEST_HOLD_AND_WAIT=1", &out);
    ASSERT_GT(pid, 0) << "the child did not start";
    char buf[16] = {};
    ASSERT_GT(read(out, buf, sizeof(buf)), 0) << "the child did not get ready";
    close(out);
    const unsigned shiftCode = XKeysymToKeycode(m_display, XK_Shift_L);
    EXPECT_TRUE(KeyDown(shiftCode));
    kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WaitFor([&] { return !KeyDown(shiftCode); })) << "Shift stayed down";
    auto allEnabled = [&] {
        int n = 0;
        XIDeviceInfo* devices = XIQueryDevice(m_display, XIAllDevices, &n);
        bool ok = true;
        for (int i = 0; i < n; ++i) ok = ok && devices[i].enabled;
        XIFreeDeviceInfo(devices);
        return ok;
    };
    EXPECT_TRUE(WaitFor(allEnabled)) << "a local device stayed disabled";
}

}  // namespace
