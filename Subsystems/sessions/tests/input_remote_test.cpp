#include "Subsystems/sessions/tests/input_test_support.h"
#include "Subsystems/sessions/tests/remote_input_test_access.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

using namespace input_test;
namespace ii = Ivra::Input;
namespace is = Ivra::Sessions;
using Keys = std::vector<std::string>;

namespace {

class RemoteInputTest : public ::testing::Test {
protected:
    void SetUp() override {
        keymap = std::make_shared<UsKeymap>();
        sink.capsLock = &keymap->caps;
        host.peerInfo.clientType = 4;
        mouse = std::make_unique<ii::mouse>(&sink);
        touch = std::make_unique<ii::touch>(false, &sink);
        pen = std::make_unique<ii::stylus>(&sink);
        host.dm = is::Ivra_InjectorSet{touch.get(), mouse.get(), pen.get()};
        input = std::make_unique<is::Ivra_RemoteInput>(host, &sink, keymap);
    }
    void Key(uint8_t flags, uint8_t special, const std::u16string& text = u"") {
        const auto b = KeyBody(flags, special, text);
        input->processIndividualKeyEvent(b.data(), b.size());
    }
    void Raw(uint8_t flags, uint8_t special, const std::u16string& text = u"") {
        const auto b = KeyBody(flags, special, text);
        input->processIndividualRawKeyEvent(b.data(), b.size());
    }
    void Touch(uint32_t phase, uint32_t button, double x, double y, uint8_t flags, uint32_t id = 0) {
        const auto b = TouchBody(phase, button, x, y, id, flags);
        input->processIndividualTouchEvent(b.data(), b.size());
    }

    RecordingSink sink;
    FakeHost host;
    std::shared_ptr<UsKeymap> keymap;
    std::unique_ptr<ii::mouse> mouse;
    std::unique_ptr<ii::touch> touch;
    std::unique_ptr<ii::stylus> pen;
    std::unique_ptr<is::Ivra_RemoteInput> input;
};

TEST(RemoteInputShiftRule, Table) {
    const struct {
        bool shiftDown, needsShift, letter, caps, add;
    } cases[] = {
        {false, true, false, false, true},  {false, true, false, true, true},  {false, true, true, false, true},
        {false, true, true, true, false},   {false, false, true, true, true},  {false, false, true, false, false},
        {false, false, false, true, false}, {true, true, false, false, false}, {true, false, true, true, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is::ShiftMustBeAdded(c.shiftDown, c.needsShift, c.letter, c.caps), c.add)
            << c.shiftDown << c.needsShift << c.letter << c.caps;
    }
}

TEST_F(RemoteInputTest, CapsLockIsSynchronisedBeforeTheKey) {
    Key(0x10, 0, u"a");  // the viewer has Caps Lock on, we do not: after the sync 'a' needs Shift
    EXPECT_EQ(sink.Keys(), (Keys{"+20", "-20", "+16", "+65", "-16"}));
    EXPECT_TRUE(keymap->caps);
    sink.Clear();
    Key(0x10, 0, u"A");  // both on: no press of Caps Lock; 'A' needs no Shift with Caps Lock on
    EXPECT_EQ(sink.Keys(), (Keys{"+65"}));
}

TEST_F(RemoteInputTest, TextKeysByLayout) {
    const struct {
        int clientType;
        uint8_t flags;
        std::u16string text;
        Keys expected;
    } cases[] = {
        {4, 0, u"H", {"+16", "+72", "-16"}},       // Shift toggled around the key
        {4, 0x40, u"H", {"-72"}},                  // the key-up goes as it is
        {4, 0, u"h", {"+72"}},
        {4, 0, u"!", {"+16", "+49", "-16"}},
        {1, 0, u"H", {"+72"}},                     // macOS viewers: the key as it is
        {3, 0x02, u"H", {"+16", "+72"}},           // iOS with modifier flags: as it is
        {4, 0, u"\u00e4", {"+u00e4"}},             // no key of the layout types it
        {4, 0x40, u"\u00e4", {"-u00e4"}},
        {4, 0, u"\n", {"+13"}},
        {4, 0, u"\t", {"+9"}},
        {4, 0, u"\x01", {}},                       // other control characters type nothing
        {4, 0, u"", {}},
    };
    for (const auto& c : cases) {
        sink.Clear();
        host.peerInfo.clientType = c.clientType;
        Key(c.flags, 0, c.text);
        EXPECT_EQ(sink.Keys(), c.expected) << c.clientType << " " << int(c.flags);
    }
}

// A layout whose key for a character has a value of 13 or less.
class LowValueKeymap : public UsKeymap {
public:
    int16_t VkKeyScan(char32_t c) override { return c == U'\u00a7' ? int16_t(5) : UsKeymap::VkKeyScan(c); }
};

TEST_F(RemoteInputTest, KeyValuesUpToThirteenGetSixtyFourAdded) {
    auto low = std::make_shared<LowValueKeymap>();
    is::Ivra_RemoteInput handler(host, &sink, low);
    const auto down = KeyBody(0, 0, u"\u00a7");
    handler.processIndividualKeyEvent(down.data(), down.size());
    EXPECT_EQ(sink.Keys(), (Keys{"+69"}));
    sink.Clear();
    handler.processIndividualRawKeyEvent(down.data(), down.size());
    EXPECT_EQ(sink.Keys(), (Keys{"+u00a7", "-u00a7"}));
}

TEST_F(RemoteInputTest, HeldShiftIsLiftedForALowerCaseLetter) {
    host.peerInfo.modifiersAsSeparateEvents = true;
    Key(0, 51);  // left Shift down, as a key of its own
    sink.Clear();
    Key(0, 0, u"a");
    EXPECT_EQ(sink.Keys(), (Keys{"-160", "+65", "-65", "+160"}));
}

TEST_F(RemoteInputTest, CtrlAltDeleteIsNeverPassedOn) {
    host.peerInfo.modifiersAsSeparateEvents = true;
    for (bool allowed : {false, true}) {
        host.cadAllowed = allowed;
        Key(0, 57);  // left Ctrl
        Key(0, 55);  // left Alt
        sink.Clear();
        Key(0, 9);  // Delete
        EXPECT_TRUE(sink.Keys().empty()) << allowed;
        Key(0x40, 55);
        Key(0x40, 57);
    }
    // The viewer's own form: Delete with the flags Ctrl and Alt.
    host.peerInfo.modifiersAsSeparateEvents = false;
    sink.Clear();
    Key(0x0C, 9);
    EXPECT_TRUE(sink.Keys().empty());
    sink.Clear();
    Raw(0x0C, 9);
    EXPECT_EQ(sink.Keys(), (Keys{"+18", "+17", "-18", "-17"}));  // the modifiers, but no Delete
}

TEST_F(RemoteInputTest, SpecialKeysAndExtendedFlag) {
    Key(0, 4);  // left arrow
    Key(0x40, 4);
    std::lock_guard<std::mutex> lock(sink.m);
    ASSERT_EQ(sink.calls.size(), 2u);
    EXPECT_EQ(sink.calls[0][0].ki.vk, 0x25);
    EXPECT_EQ(sink.calls[0][0].ki.flags, pi::kKeyExtended);
    EXPECT_EQ(sink.calls[1][0].ki.flags, pi::kKeyExtended | pi::kKeyUp);
}

TEST_F(RemoteInputTest, RawHandlerShiftCases) {
    const struct {
        bool viewerCaps, localCaps, shiftDown;
        std::u16string text;
        Keys expected;
    } cases[] = {
        {false, false, false, u"A", {"+16", "+u0041", "-u0041", "-16"}},
        {true, true, false, u"a", {"+u0061", "-u0061"}},
        {false, true, true, u"a", {"+20", "-20", "-16", "+u0041", "-u0041"}},
        {true, false, false, u"a", {"+20", "-20", "+16", "+u0061", "-u0061", "-16"}},
        {true, false, true, u"a", {"+20", "-20", "-16", "+u0061", "-u0061"}},
        {false, false, false, u"1", {"+u0031", "-u0031"}},
        {false, false, false, u"\u00e4", {"+u00e4", "-u00e4"}},
    };
    sink.capsLock = nullptr;  // the cases fix the local lock
    for (const auto& c : cases) {
        sink.Clear();
        keymap->caps = c.localCaps;
        keymap->shiftDown = c.shiftDown;
        Raw(c.viewerCaps ? 0x10 : 0, 0, c.text);
        EXPECT_EQ(sink.Keys(), c.expected) << c.viewerCaps << c.localCaps << c.shiftDown;
    }
    sink.Clear();
    keymap->caps = false;
    keymap->shiftDown = false;
    Raw(0x08, 0, u"c");  // Ctrl+C: modifiers pressed first, released last
    EXPECT_EQ(sink.Keys(), (Keys{"+17", "+u0063", "-u0063", "-17"}));
    sink.Clear();
    Raw(0, 200);  // no such special key
    EXPECT_TRUE(sink.Keys().empty());
    Raw(0, 0, u"\n");
    EXPECT_EQ(sink.Keys(), (Keys{"+13", "-13"}));
}

TEST_F(RemoteInputTest, KeyTextMustLieInsideTheBodyInWholeUnits) {
    auto b = KeyBody(0, 0, u"ab");
    b.resize(b.size() - 1);  // the text block claims one byte more than the body has
    input->processIndividualKeyEvent(b.data(), b.size());
    EXPECT_TRUE(sink.Keys().empty());
    // An odd length without the byte-order mark is half a unit.
    std::vector<uint8_t> odd = KeyBody(0, 0, u"");
    PutBE32(odd, 42, 3);
    odd.insert(odd.end(), {'a', 0, 0});
    input->processIndividualKeyEvent(odd.data(), odd.size());
    EXPECT_TRUE(sink.Keys().empty());
    // Even lengths: the text and a two-byte terminator.
    std::vector<uint8_t> even = KeyBody(0, 0, u"");
    PutBE32(even, 42, 4);
    even.insert(even.end(), {'b', 0, 0, 0});
    input->processIndividualKeyEvent(even.data(), even.size());
    EXPECT_EQ(sink.Keys(), (Keys{"+66"}));
    // A body shorter than the fixed head.
    input->processIndividualKeyEvent(even.data(), 20);
    EXPECT_EQ(sink.Keys(), (Keys{"+66"}));
}

TEST_F(RemoteInputTest, SessionEndReleasesHeldKeys) {
    host.peerInfo.modifiersAsSeparateEvents = true;
    Key(0, 51);        // left Shift down
    Key(0, 0, u"\u00e4");  // a character down
    sink.Clear();
    input->endSession();
    EXPECT_EQ(sink.Keys(), (Keys{"-160", "-u00e4"}));
    sink.Clear();
    input->endSession();
    EXPECT_TRUE(sink.Keys().empty());
}

TEST_F(RemoteInputTest, TouchButtonsToggleAndModifiersWrapTheEvent) {
    Touch(0, 1, 0.5, 0.5, 0x80);
    Touch(0, 1, 0.5, 0.5, 0x80);
    auto m = sink.Mouse();
    ASSERT_EQ(m.size(), 4u);
    EXPECT_TRUE(m[1].mi.flags & pi::kMouseRightDown);
    EXPECT_TRUE(m[3].mi.flags & pi::kMouseRightUp);
    sink.Clear();
    Touch(0, 0, 0.25, 0.25, 0x80 | 0x02);  // Shift+click
    EXPECT_EQ(sink.Keys(), (Keys{"+16", "-16"}));
    m = sink.Mouse();
    ASSERT_EQ(m.size(), 2u);
    EXPECT_TRUE(m[1].mi.flags & pi::kMouseLeftDown);
    EXPECT_EQ(m[0].mi.dx, int32_t(std::ceil(480 * 65535.0 / 1920)));
    // A session that ends with the left and middle buttons down releases them.
    Touch(0, 2, 0.25, 0.25, 0x80);
    sink.Clear();
    input->endSession();
    m = sink.Mouse();
    ASSERT_GE(m.size(), 2u);
}

TEST_F(RemoteInputTest, TouchesWithoutTheMouseMarkBecomeContacts) {
    Touch(0, 0, 0.5, 0.5, 0, 3);
    ASSERT_TRUE(sink.WaitTouches([](const auto& passes) {
        for (const auto& p : passes)
            for (const auto& c : p)
                if (c.x == 960 && c.y == 540 && c.pointerFlags == ii::kTouchFlagsDown) return true;
        return false;
    }));
    EXPECT_TRUE(sink.Mouse().empty());
    Touch(2, 0, 0.5, 0.5, 0, 3);
}

TEST_F(RemoteInputTest, CursorLocationFollowsMouseEventsWhenHidden) {
    host.hidden = true;
    host.peerInfo.supportsCursorPackets = true;
    host.peerInfo.extendedDisplayActive = true;
    Touch(1, 3, 0.1, 0.1, 0x80);
    EXPECT_EQ(host.cursorSends, 1);
    host.peerInfo.closing = true;
    Touch(1, 3, 0.1, 0.1, 0x80);
    EXPECT_EQ(host.cursorSends, 1);
}

TEST_F(RemoteInputTest, PinchFromAndroidIsIgnored) {
    host.peerInfo.clientType = 5;
    Touch(7, 0, 1.5, 0, 0);
    EXPECT_FALSE(sink.WaitTouches([](const auto& p) { return !p.empty(); }, 30));
    EXPECT_EQ(touch->activeContacts(), 0);
}

TEST_F(RemoteInputTest, RotationOfTheMirroredMonitor) {
    host.capture = is::Ivra_CaptureGeometry{1920, 1080, 0, 1080, 1920, 1920, 0};
    const struct {
        int degrees;
        double ex, ey;
    } cases[] = {
        {0, 1920 + 480, 270}, {90, 1920 + 1080 - 270, 480}, {180, 1920 + 1920 - 480, 1080 - 270},
        {270, 1920 + 270, 1920 - 480},
    };
    for (const auto& c : cases) {
        host.capture.rotationDegrees = c.degrees;
        double x = 0.25, y = 0.25;
        ASSERT_TRUE(input->processRDPTouch(x, y));
        EXPECT_DOUBLE_EQ(x, c.ex) << c.degrees;
        EXPECT_DOUBLE_EQ(y, c.ey) << c.degrees;
    }
    host.streaming = false;
    double x = 0.5, y = 0.5;
    EXPECT_FALSE(input->processRDPTouch(x, y));  // no target at all
    EXPECT_EQ(x, 0.5);
}

TEST_F(RemoteInputTest, ExtendedVirtualDisplayMapping) {
    host.streaming = false;
    host.hasInstance = true;
    host.instance = is::Ivra_InjectorSet{touch.get(), mouse.get(), pen.get()};
    host.view.encodedWidth = 1920;
    host.view.encodedHeight = 1080;
    host.view.width = 2560;
    host.view.height = 1440;
    host.view.left = 1920;
    double x = 0.5, y = 0.5;
    ASSERT_TRUE(input->processRDPTouch(x, y));
    EXPECT_NEAR(x, 1920 + 1280, 0.01);
    EXPECT_NEAR(y, 720, 0.01);
    // A mirrored virtual display turned to portrait on a landscape device swaps the axes.
    host.view.mirrored = true;
    host.view.rotation = 2;
    host.view.width = 1080, host.view.height = 1920;
    int ox = 0, oy = 0;
    input->convertPointForRotation(100, 200, ox, oy);
    EXPECT_EQ(oy, int((200.0f / 1920.0f) * 1080.0f));
    EXPECT_EQ(ox, int(1920.0f * (100.0f / 1080.0f)));
}

TEST_F(RemoteInputTest, PenRemapsTheDesktopAtMostOncePerSecond) {
    int64_t now = 10000;
    Ivra::Sessions::RemoteInputTestAccess::SetClock(*input, [&] { return now; });
    Ivra::Sessions::RemoteInputTestAccess::SetDesktopQuery(*input, [] { return ii::VirtualScreenRect{0, 0, 3840, 1080}; });
    const auto b = StylusBody(1, 2, 0.5, 0.5, 0.5, 0, M_PI / 2);
    input->processIndividualStylusEvent(b.data(), b.size());
    EXPECT_EQ(Ivra::Sessions::RemoteInputTestAccess::DesktopQueries(*input), 1);
    now += 500;
    input->processIndividualStylusEvent(b.data(), b.size());
    EXPECT_EQ(Ivra::Sessions::RemoteInputTestAccess::DesktopQueries(*input), 1);
    now += 600;
    input->processIndividualStylusEvent(b.data(), b.size());
    EXPECT_EQ(Ivra::Sessions::RemoteInputTestAccess::DesktopQueries(*input), 2);
    ASSERT_EQ(sink.pens.size(), 3u);
    EXPECT_EQ(sink.pens[0].x, 960);
    EXPECT_EQ(sink.pens[0].pressure, 512u);
    EXPECT_EQ(sink.pens[0].penFlags, pi::kPenFlagBarrel);
    EXPECT_EQ(sink.pens[0].pointerFlags, 0x20006u);
    // Hovering (pressure -1) is in range only; numbers that are not finite are refused.
    const auto hover = StylusBody(1, 0, 0.5, 0.5, -1, 0, 0);
    input->processIndividualStylusEvent(hover.data(), hover.size());
    EXPECT_EQ(sink.pens.back().pointerFlags, pi::kPointerFlagInRange);
    const auto bad = StylusBody(1, 0, std::numeric_limits<double>::infinity(), 0.5, 0.5, 0, 0);
    input->processIndividualStylusEvent(bad.data(), bad.size());
    EXPECT_EQ(sink.pens.size(), 4u);
}

TEST_F(RemoteInputTest, TouchNumbersThatAreNotFiniteAreRefused) {
    Touch(0, 0, std::numeric_limits<double>::quiet_NaN(), 0.5, 0x80);
    Touch(0, 0, 0.5, std::numeric_limits<double>::infinity(), 0x80);
    EXPECT_TRUE(sink.Mouse().empty());
}

TEST_F(RemoteInputTest, TwoSessionsKeepTheirOwnModifierState) {
    is::Ivra_RemoteInput other(host, &sink, keymap);
    host.peerInfo.modifiersAsSeparateEvents = true;
    Key(0, 57);  // this session holds Ctrl
    Key(0, 55);  // and Alt
    sink.Clear();
    const auto del = KeyBody(0, 9, u"");
    other.processIndividualKeyEvent(del.data(), del.size());  // the other session's Delete is plain
    EXPECT_EQ(sink.Keys(), (Keys{"+46"}));
}

}  // namespace
