#include "Subsystems/sessions/tests/input_test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <tuple>

using namespace input_test;
namespace ii = Ivra::Input;

namespace {

TEST(InputPressureCurve, Table) {
    const struct {
        int curve;
        double in, out;
    } cases[] = {
        {1, 0.3, 0.6}, {1, 0.15, 0.3}, {1, 1.0, 1.0}, {2, 0.6, 0.3}, {2, 1.0, 0.9999999999999998}, {2, 0.2, 0.1},
        {3, 0.2, 0.8}, {3, 0.1, 0.4}, {3, 1.0, 1.0}, {4, 0.8, 0.2}, {4, 0.4, 0.1}, {7, 0.5, 0.5}, {0, 0.25, 0.25},
        {1, -0.5, -1.0},  // outside 0..1 the formulas run on unclamped
    };
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(ii::pressureCurve(c.in, c.curve), c.out) << c.curve << " " << c.in;
    // The knee of curve 4 divides by 1 - 0.8 in double precision.
    EXPECT_EQ(ii::pressureCurve(0.9, 4), (0.9 - 0.8) * 0.8 / (1 - 0.8) + 0.2);
}

TEST(InputPenFrame, PressureTiltFlagsAndPosition) {
    const ii::VirtualScreenRect screen{0, 0, 1920, 1080};
    const struct {
        uint32_t phase;
        double force, azimuth, altitude;
        bool hover, barrel;
        uint32_t flags, pressure;
        int32_t tiltX, tiltY;
        uint32_t penFlags;
    } cases[] = {
        {0, -1, 0, M_PI / 2, false, false, 0x10006, 0, 0, 0, 0},
        {1, 1.5, 0, 0, false, false, 0x20006, 1024, 90, 0, 0},
        {2, 0.5, M_PI / 2, 0, false, true, 0x40002, 512, 0, 90, 1},
        {3, 0.5, M_PI, M_PI / 4, false, false, 0x8000, 512, -63, 0, 0},
        {1, 0.5, 0, M_PI / 2, true, false, 0x2, 512, 0, 0, 0},  // hover: in range only, whatever the phase
        {9, 0.5, 0, M_PI / 2, false, false, 0, 512, 0, 0, 0},
    };
    for (const auto& c : cases) {
        ii::PenFrame f;
        ASSERT_TRUE(ii::stylus::makeFrame(c.phase, ii::PenRecord{100, 200, c.force, c.azimuth, c.altitude}, screen,
                                          c.hover, c.barrel, f));
        EXPECT_EQ(f.pointerFlags, c.flags) << c.phase;
        EXPECT_EQ(f.pressure, c.pressure) << c.force;
        EXPECT_EQ(f.tiltX, c.tiltX) << c.azimuth << " " << c.altitude;
        EXPECT_EQ(f.tiltY, c.tiltY) << c.azimuth << " " << c.altitude;
        EXPECT_EQ(f.penFlags, c.penFlags);
        EXPECT_EQ(f.x, 100);
        EXPECT_EQ(f.y, 200);
    }
    // A monitor left of the primary: the virtual screen starts at -1920.
    ii::PenFrame f;
    ASSERT_TRUE(ii::stylus::makeFrame(1, ii::PenRecord{-100, 10, 0.5, 0, 0}, ii::VirtualScreenRect{-1920, 0, 1920, 1080},
                                      false, false, f));
    EXPECT_EQ(f.x, 1820);
    // Points beyond the desktop are clamped; numbers that are not finite are refused.
    ASSERT_TRUE(ii::stylus::makeFrame(1, ii::PenRecord{5000, -50, 0.5, 0, 0}, screen, false, false, f));
    EXPECT_EQ(f.x, 1919);
    EXPECT_EQ(f.y, 0);
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    for (const ii::PenRecord& bad : {ii::PenRecord{nan, 0, 0.5, 0, 0}, ii::PenRecord{0, inf, 0.5, 0, 0},
                                     ii::PenRecord{0, 0, nan, 0, 0}, ii::PenRecord{0, 0, 0.5, inf, 0},
                                     ii::PenRecord{0, 0, 0.5, 0, nan}}) {
        EXPECT_FALSE(ii::stylus::makeFrame(1, bad, screen, false, false, f));
    }
}

TEST(InputPen, EndOfSessionTakesThePenOutOfRange) {
    RecordingSink sink;
    {
        ii::stylus pen(&sink);
        pen.handlePenEvent(0, ii::PenRecord{10, 10, 0.5, 0, 1}, ii::VirtualScreenRect{0, 0, 100, 100}, false, false);
    }
    ASSERT_EQ(sink.pens.size(), 2u);
    EXPECT_EQ(sink.pens[1].pointerFlags, pi::kPointerFlagCanceled);
}

TEST(InputKeyboardTracker, HeldKeysAndRelease) {
    RecordingSink sink;
    {
        ii::keyboard k(&sink);
        INPUT r[5];
        ii::keyboard::makeKeyInput(r[0], 'A', 0, 0);
        ii::keyboard::makeKeyInput(r[1], 'A', 0, 0);
        ii::keyboard::makeKeyInput(r[2], 'A', pi::kKeyUp, 0);
        ii::keyboard::makeKeyInput(r[3], 0x10, 0, 0);
        ii::keyboard::makeKeyInput(r[4], 0, pi::kKeyUnicode, 0xE4);
        EXPECT_EQ(r[0].ki.scan, 30);  // the key's scan code when none is given
        k.trackKeys(r, 5);
        EXPECT_EQ(k.heldKeys(), (std::vector<uint16_t>{0x10, 0}));
        EXPECT_TRUE(k.isHeld(0x10));
        EXPECT_FALSE(k.isHeld('A'));  // pressed twice, released once: nothing held
    }
    // The destructor released Shift and the character.
    EXPECT_EQ(sink.Keys(), (std::vector<std::string>{"-16", "-u00e4"}));
}

TEST(InputKeyboardTracker, FailedKeyUpStillLeavesTheList) {
    RecordingSink sink;
    sink.failAfter = 0;
    ii::keyboard k(&sink);
    INPUT r;
    ii::keyboard::makeKeyInput(r, 'B', 0, 0);
    k.trackKeys(&r, 1);
    k.releaseAll();
    EXPECT_TRUE(k.heldKeys().empty());
}

TEST(InputScroll, Accumulation) {
    RecordingSink sink;
    ii::resetScrollTotals();
    ii::handleScroll(8, 0, &sink);
    EXPECT_TRUE(sink.Mouse().empty());
    ii::handleScroll(8, 0, &sink);
    ASSERT_EQ(sink.Mouse().size(), 1u);
    EXPECT_EQ(sink.Mouse()[0].mi.flags, pi::kMouseHWheel | pi::kMouseAbsolute);
    EXPECT_EQ(int32_t(sink.Mouse()[0].mi.mouseData), -120);
    sink.Clear();
    ii::handleScroll(0, -16, &sink);
    ASSERT_EQ(sink.Mouse().size(), 1u);
    EXPECT_EQ(sink.Mouse()[0].mi.flags, pi::kMouseWheel | pi::kMouseAbsolute);
    EXPECT_EQ(int32_t(sink.Mouse()[0].mi.mouseData), -120);
    sink.Clear();
    ii::handleScroll(15, 15, &sink);  // |15| is not above 15 horizontally nor 16 vertically
    EXPECT_TRUE(sink.Mouse().empty());
    ii::handleScroll(std::nan(""), 40, &sink);  // refused whole
    EXPECT_TRUE(sink.Mouse().empty());
    ii::resetScrollTotals();
}

TEST(InputMouse, AbsoluteValuesCoverTheWholeDesktop) {
    RecordingSink sink;
    sink.width = 3840;  // two monitors side by side
    ii::mouse m(&sink);
    m.handleMouse(ii::TouchEvent{0, 2000, 500, 1, 0});
    m.handleMouse(ii::TouchEvent{0, 3000, 500, 0, 2});
    m.handleMouse(ii::TouchEvent{0, 99999, -5, 1, 0});
    const auto in = sink.Mouse();
    ASSERT_EQ(in.size(), 4u);
    EXPECT_EQ(in[0].mi.dx, int32_t(std::ceil(2000 * 65535.0 / 3840)));
    EXPECT_EQ(in[0].mi.flags, pi::kMouseMove | pi::kMouseAbsolute | pi::kMouseVirtualDesk);
    EXPECT_EQ(in[2].mi.flags, pi::kMouseAbsolute | pi::kMouseVirtualDesk | pi::kMouseRightDown);
    EXPECT_EQ(in[3].mi.dx, int32_t(std::ceil(3839 * 65535.0 / 3840)));  // clamped to the desktop
    EXPECT_EQ(in[3].mi.dy, 0);
    sink.Clear();
    m.releaseAll();  // the right button is still down
    ASSERT_EQ(sink.Mouse().size(), 1u);
    EXPECT_EQ(sink.Mouse()[0].mi.flags, pi::kMouseRightUp);
}

// Touch contacts ------------------------------------------------------------------------------------------

bool Has(const std::vector<std::vector<pi::TouchContact>>& passes, uint32_t id, uint32_t flags) {
    for (const auto& pass : passes)
        for (const auto& c : pass)
            if (c.pointerId == id && c.pointerFlags == flags) return true;
    return false;
}

TEST(InputTouch, TwelveContactsIdsAndThirteenthRefused) {
    RecordingSink sink;
    ii::touch t(false, &sink);
    for (uint64_t i = 0; i < 12; ++i) t.handleTouch(ii::TouchEvent{i, float(10 * i), 5, 0, 0});
    EXPECT_EQ(t.activeContacts(), 12);
    EXPECT_EQ(t.pointerIdOf(0), 0);
    EXPECT_EQ(t.pointerIdOf(11), 11);
    ASSERT_TRUE(sink.WaitTouches([](const auto& p) { return Has(p, 11, ii::kTouchFlagsDown); }));
    // A repeated down on an active contact keeps its id.
    t.handleTouch(ii::TouchEvent{3, 1, 1, 0, 0});
    EXPECT_EQ(t.pointerIdOf(3), 3);
    EXPECT_EQ(t.activeContacts(), 12);
    // Index 12 is no contact.
    t.handleTouch(ii::TouchEvent{12, 1, 1, 0, 0});
    EXPECT_EQ(t.activeContacts(), 12);
    // Contact 0 goes up; its id comes back only after the up was injected, then the next down takes it.
    t.handleTouch(ii::TouchEvent{0, 0, 5, 2, 0});
    ASSERT_TRUE(sink.WaitTouches([](const auto& p) { return Has(p, 0, ii::kTouchFlagsUp); }));
    for (int i = 0; i < 1000 && t.activeContacts() != 11; ++i) std::this_thread::yield();
    EXPECT_EQ(t.activeContacts(), 11);
    t.handleTouch(ii::TouchEvent{0, 7, 7, 0, 0});
    EXPECT_EQ(t.pointerIdOf(0), 0);
}

TEST(InputTouch, DownMovesAndUpBeforeAnyWentOutAreEachInjectedInOrder) {
    RecordingSink sink;
    ii::touch t(false, &sink);
    // Given faster than the thread injects: nothing waits, nothing is dropped or merged.
    t.handleTouch(ii::TouchEvent{2, 50, 60, 0, 0});
    for (int i = 1; i <= 20; ++i) t.handleTouch(ii::TouchEvent{2, float(50 + i), float(60 + i), 1, 0});
    t.handleTouch(ii::TouchEvent{2, 70, 80, 2, 0});
    // A second touch of the same contact before the first up went out: after it, with the same id.
    t.handleTouch(ii::TouchEvent{2, 5, 6, 0, 0});
    t.handleTouch(ii::TouchEvent{2, 5, 6, 2, 0});
    ASSERT_TRUE(sink.WaitTouches([](const auto& p) {
        int ups = 0;
        for (const auto& pass : p)
            for (const auto& c : pass) ups += c.pointerFlags == ii::kTouchFlagsUp;
        return ups == 2;
    }));
    std::lock_guard<std::mutex> lock(sink.m);
    std::vector<std::tuple<uint32_t, int, int>> seen;  // flags, x, y: each change once
    for (const auto& pass : sink.touches) {
        for (const auto& c : pass) {
            EXPECT_EQ(c.pointerId, 0u);
            const std::tuple<uint32_t, int, int> state{c.pointerFlags, c.x, c.y};
            if (seen.empty() || seen.back() != state) seen.push_back(state);
        }
    }
    std::vector<std::tuple<uint32_t, int, int>> want{{ii::kTouchFlagsDown, 50, 60}};
    for (int i = 1; i <= 20; ++i) want.push_back({ii::kTouchFlagsUpdate, 50 + i, 60 + i});
    want.push_back({ii::kTouchFlagsUp, 70, 80});
    want.push_back({ii::kTouchFlagsDown, 5, 6});
    want.push_back({ii::kTouchFlagsUp, 5, 6});
    EXPECT_EQ(seen, want);
}

TEST(InputTouch, PinchOnActiveContactsContinuesThemAndEndLiftsContacts) {
    RecordingSink sink;
    {
        ii::touch t(false, &sink);
        t.handleTouch(ii::TouchEvent{0, 10, 10, 0, 0});
        t.handleTouch(ii::TouchEvent{1, 20, 20, 0, 0});
        ASSERT_TRUE(sink.WaitTouches([](const auto& p) { return Has(p, 1, ii::kTouchFlagsDown); }));
        t.handlePinch(ii::TouchEvent{0, 11, 11, 0, 0}, ii::TouchEvent{1, 21, 21, 0, 0});
        EXPECT_EQ(t.pointerIdOf(0), 0);
        EXPECT_EQ(t.pointerIdOf(1), 1);
        EXPECT_EQ(t.activeContacts(), 2);
        ASSERT_TRUE(sink.WaitTouches([](const auto& p) {
            for (const auto& pass : p)
                for (const auto& c : pass)
                    if (c.pointerId == 1 && c.x == 21 && c.pointerFlags == ii::kTouchFlagsUpdate) return true;
            return false;
        }));
        // The object goes away with both contacts down.
    }
    std::lock_guard<std::mutex> lock(sink.m);
    ASSERT_FALSE(sink.touches.empty());
    const auto& last = sink.touches.back();
    ASSERT_EQ(last.size(), 2u);
    EXPECT_EQ(last[0].pointerFlags, ii::kTouchFlagsUp);
    EXPECT_EQ(last[1].pointerFlags, ii::kTouchFlagsUp);
}

TEST(InputTouch, IdleThreadInjectsNothing) {
    RecordingSink sink;
    ii::touch t(false, &sink);
    t.handleTouch(ii::TouchEvent{0, 1, 1, 0, 0});
    t.handleTouch(ii::TouchEvent{0, 1, 1, 2, 0});
    ASSERT_TRUE(sink.WaitTouches([](const auto& p) { return Has(p, 0, ii::kTouchFlagsUp); }));
    for (int i = 0; i < 1000 && t.activeContacts() != 0; ++i) std::this_thread::yield();
    size_t passes;
    {
        std::lock_guard<std::mutex> lock(sink.m);
        passes = sink.touches.size();
    }
    // With no contact down the thread sleeps on its event: no further pass comes.
    EXPECT_FALSE(sink.WaitTouches([&](const auto& p) { return p.size() > passes; }, 50));
}

TEST(InputTouch, StartThenStop) {
    RecordingSink sink;
    for (int i = 0; i < 20; ++i) {
        ii::touch t(false, &sink);
        EXPECT_TRUE(t.threadRunning());
    }
}

// Mapping ------------------------------------------------------------------------------------------------

TEST(InputMapping, ExtendedFormPerRotation) {
    const struct {
        int rotation;
        double x, y, ex, ey;
    } cases[] = {
        {1, 960, 540, 1920 + 1280, 720}, {3, 960, 540, 1920 + 1280, 720},
        {2, 540, 960, 1920 + 720 * 1080.0 / 1080, 1280 * 1920.0 / 1920},  // portrait frame 1080x1920
        {7, 10, 20, 1920 + 10, 20},
    };
    for (const auto& c : cases) {
        double x = c.x, y = c.y;
        const bool portrait = c.rotation == 2;
        // A 2560x1440 virtual monitor right of a 1920 primary, frames of 1920x1080 (1080x1920 in portrait).
        ii::mapPositionToDisplay(x, y, false, 2560, 1440, 1, 0, 0, portrait ? 1080 : 1920, portrait ? 1920 : 1080,
                                 c.rotation, 1920, 0);
        if (c.rotation == 2) {
            EXPECT_NEAR(x, 1920 + 540 * 1440.0 / 1080, 0.01);
            EXPECT_NEAR(y, 960 * 2560.0 / 1920, 0.01);
        } else {
            EXPECT_NEAR(x, c.ex, 0.01) << c.rotation;
            EXPECT_NEAR(y, c.ey, 0.01) << c.rotation;
        }
    }
}

TEST(InputMapping, MirroredFitsTheAspect) {
    // A 1920x1080 display shown in a 1920x1200 frame: bars of 60 above and below.
    double x = 960, y = 60;
    ii::mapMirroredPosition(1920, 1080, 1920, 1200, 1, 1, x, y, false);
    EXPECT_NEAR(x, 960, 0.01);
    EXPECT_NEAR(y, 0, 0.01);
    x = 1920, y = 1140;
    ii::mapMirroredPosition(1920, 1080, 1920, 1200, 1, 1, x, y, false);
    EXPECT_NEAR(y, 1080, 0.01);
    // Width-limited: 1080x1080 frame, 1920x1080 display: bars left and right cannot happen; height shrinks.
    x = 0, y = 540;
    ii::mapMirroredPosition(1920, 1080, 1080, 1080, 1, 1, x, y, false);
    EXPECT_NEAR(x, 0, 0.01);
    EXPECT_NEAR(y, 540, 0.01);
    // The mirrored form without a maximum resolution changes nothing (and adds no origin).
    x = 5, y = 6;
    ii::mapPositionToDisplay(x, y, true, 1920, 1080, 1, 0, 0, 1920, 1080, 1, 100, 100);
    EXPECT_EQ(x, 5);
    EXPECT_EQ(y, 6);
}

// rlookup.dat ----------------------------------------------------------------------------------------------

TEST(InputApplicationTable, Parsing) {
    const auto table = ii::parseApplicationTable(
        "# redo shortcuts\n"
        "Krita.EXE,1\n"
        "gimp,1,2\n"
        "inkscape,abc\n"
        "paint, 0\r\n"
        "\n"
        "onlyname\n"
        "big,99999999999\n");
    ASSERT_EQ(table.size(), 2u);
    EXPECT_EQ(table[0].name, "krita.exe");
    EXPECT_EQ(table[0].mode, 1);
    EXPECT_EQ(table[1].name, "paint");
    EXPECT_EQ(table[1].mode, 0);
}

}  // namespace

// rlookup.dat in the install folder ------------------------------------------------------------------------

#include "Platform/registry/registry.h"
#include "Subsystems/utility/Ivra_Registry.h"
#include "Subsystems/utility/Ivra_Text.h"
#include "Subsystems/utility/Ivra_WindowsUtil.h"

#include <filesystem>
#include <fstream>

namespace {

class InputApplicationFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/ivra-input-rlookup-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        setenv("IVRA_ROOT", (dir + "/root").c_str(), 1);
        std::filesystem::create_directories(dir + "/root");
        std::filesystem::create_directories(dir + "/install");
        Platform::registry::CreateKey(Platform::registry::Root::LocalMachine, Ivra::Utility::Ivra_WindowsUtil::kPolicyKey);
        ASSERT_EQ(Ivra::Utility::Ivra_Registry::SetStringRegValue(HKEY_LOCAL_MACHINE, Ivra::Utility::Ivra_WindowsUtil::kPolicyKey,
                                                                  L"Path64", Utf8ToWide(dir + "/install/")),
                  0);
        ii::resetApplicationTable();
    }
    void TearDown() override {
        ii::resetApplicationTable();
        std::filesystem::remove_all(dir);
    }
    std::string dir;
};

TEST_F(InputApplicationFileTest, LoadedOnceFromARegularFile) {
    std::ofstream(dir + "/install/rlookup.dat") << "# table\nKrita,1\n";
    ii::touch t(true, nullptr);
    EXPECT_EQ(ii::lookupApplicationMode("/usr/bin/krita"), 1);
    EXPECT_EQ(ii::lookupApplicationMode("/usr/bin/KRITA"), 1);
    EXPECT_EQ(ii::lookupApplicationMode("/usr/bin/gimp"), 0);
    // Later constructions do not read it again.
    std::ofstream(dir + "/install/rlookup.dat") << "gimp,1\n";
    ii::touch again(true, nullptr);
    EXPECT_EQ(ii::lookupApplicationMode("gimp"), 0);
}

TEST_F(InputApplicationFileTest, SymbolicLinkIsNotRead) {
    std::ofstream(dir + "/elsewhere.dat") << "krita,1\n";
    std::filesystem::create_symlink(dir + "/elsewhere.dat", dir + "/install/rlookup.dat");
    ii::loadApplicationTable();
    EXPECT_TRUE(ii::applicationTable().empty());
    EXPECT_EQ(ii::lookupApplicationMode("krita"), 0);
}

TEST(InputDirectMapping, ExtendedAndMirrored) {
    ii::DirectDisplayView v;
    v.encodedWidth = 1920, v.encodedHeight = 1080, v.width = 2560, v.height = 1440, v.left = 1920;
    double x = 960, y = 540;
    ii::mapDirectToDesktop(x, y, v);
    EXPECT_NEAR(x, 1920 + 1280, 0.01);
    EXPECT_NEAR(y, 720, 0.01);
    v.mirroring = true;
    v.width = 1920, v.height = 1080, v.positionX = 1920, v.positionY = 0;
    x = 960, y = 540;
    ii::mapDirectToDesktop(x, y, v);
    EXPECT_NEAR(x, 1920 + 960, 0.01);
    EXPECT_NEAR(y, 540, 0.01);
}

}  // namespace
