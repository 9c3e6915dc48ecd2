// The viewer's input arithmetic: window points to picture fractions per orientation and fake portrait, the
// picture bounds, the key tables and flags, the warp's absolute coordinates.
#include <gtest/gtest.h>

#include "Subsystems/IvraVideo/Viewer/Ivra_ViewerInputMapping.h"

using namespace Ivra::Video::Viewer;

TEST(ViewerInputMapping, WindowPointsToPictureFractions) {
    struct Case {
        const char* what;
        double ew, eh, w, h;
        int t;
        bool p;
        double x, y, u, v;
    };
    const Case cases[] = {
        {"same size", 1280, 720, 1280, 720, 0, false, 640, 360, 0.5, 0.5},
        {"scaled", 1280, 720, 640, 360, 0, false, 320, 180, 0.25, 0.25},
        {"bars beside", 1600, 720, 1280, 720, 0, false, 160, 0, 0.0, 0.0},
        {"on the left bar", 1600, 720, 1280, 720, 0, false, 80, 360, -0.0625, 0.5},
        {"bars above", 1280, 900, 1280, 720, 0, false, 1280, 810, 1.0, 1.0},
        {"orientation 1 top-left", 720, 1280, 1280, 720, 1, false, 0, 0, 0.0, 1.0},
        {"orientation 1", 720, 1280, 1280, 720, 1, false, 180, 320, 0.25, 0.75},
        {"orientation 1 wide window", 1000, 1280, 1280, 720, 1, false, 140, 0, 0.0, 1.0},
        {"orientation 2 top-left", 1280, 720, 1280, 720, 2, false, 0, 0, 1.0, 1.0},
        {"orientation 3 top-left", 720, 1280, 1280, 720, 3, false, 0, 0, 1.0, 0.0},
        {"orientation 3 narrow window", 720, 1500, 1280, 720, 3, false, 0, 110, 1.0, 0.0},
        // Fake portrait: the caller passes the window's extents exchanged (a 720 x 1280 window).
        {"fake portrait corner", 1280, 720, 1280, 720, 0, true, 0, 0, 0.0, 0.0},
        {"fake portrait", 1280, 720, 1280, 720, 0, true, 360, 640, 0.28125, 640.0 / 720.0},
    };
    for (const Case& c : cases) {
        ViewerGeometry g{c.ew, c.eh, c.w, c.h, c.t, c.p};
        double u = 0, v = 0;
        ASSERT_TRUE(MapWindowPointToPicture(g, c.x, c.y, u, v)) << c.what;
        EXPECT_NEAR(u, c.u, 1e-9) << c.what;
        EXPECT_NEAR(v, c.v, 1e-9) << c.what;
    }
    double u, v;
    EXPECT_FALSE(MapWindowPointToPicture({1280, 720, 0, 0, 0, false}, 1, 1, u, v)) << "no picture yet";
    EXPECT_FALSE(MapWindowPointToPicture({0, 720, 1280, 720, 0, false}, 1, 1, u, v));
}

TEST(ViewerInputMapping, PictureBoundsAndTheOutsideTest) {
    // A 16:9 picture in a wider window: bars left and right.
    ViewerGeometry g{1600, 720, 1280, 720, 0, false};
    PictureBounds b = ComputePictureBounds(g);
    EXPECT_EQ(b.left, 160);
    EXPECT_EQ(b.top, 0);
    EXPECT_EQ(b.right, 1440);
    EXPECT_EQ(b.bottom, 720);
    EXPECT_TRUE(IsOutsidePicture(b, g, 100, 300));
    EXPECT_FALSE(IsOutsidePicture(b, g, 800, 300));
    EXPECT_TRUE(IsOutsidePicture(b, g, 1500, 300));
    // Bars above and below.
    g = {1280, 900, 1280, 720, 0, false};
    b = ComputePictureBounds(g);
    EXPECT_EQ(b.top, 90);
    EXPECT_EQ(b.bottom, 810);
    EXPECT_TRUE(IsOutsidePicture(b, g, 640, 50));
    EXPECT_FALSE(IsOutsidePicture(b, g, 640, 100));
    // Turned over: x is mirrored into negative numbers and compared by size.
    g = {1600, 720, 1280, 720, 2, false};
    b = ComputePictureBounds(g);
    EXPECT_EQ(b.left, -160);
    EXPECT_EQ(b.right, -1760);
    // A quarter turn: the window's extents are exchanged and the test reads the bounds crosswise.
    g = {720, 1280, 1280, 720, 1, false};
    b = ComputePictureBounds(g);
    EXPECT_FALSE(IsOutsidePicture(b, g, 360, 640));
}

TEST(ViewerKeys, TablesOfKeysymsVirtualKeysAndSpecialCodes) {
    struct Case { uint32_t keysym; bool sided; uint32_t vk; uint8_t special; };
    const Case cases[] = {
        {0xFF08, false, vk::BACK, 1},      {0xFF09, false, vk::TAB, 2},       {0xFF1B, false, vk::ESCAPE, 3},
        {0xFF51, false, vk::LEFT, 4},      {0xFF53, false, vk::RIGHT, 5},     {0xFF52, false, vk::UP, 6},
        {0xFF54, false, vk::DOWN, 7},      {0xFF0D, false, vk::RETURN, 8},    {0xFFFF, false, vk::DELETE_, 9},
        {0xFF50, false, vk::HOME, 10},     {0xFF57, false, vk::END, 11},      {0xFF55, false, vk::PRIOR, 12},
        {0xFF56, false, vk::NEXT, 13},     {0xFFBE, false, vk::F1, 14},       {0xFFC9, false, vk::F12, 25},
        {0x1008FF12, false, vk::VOLUME_MUTE, 26}, {0x1008FF13, false, vk::VOLUME_UP, 27},
        {0x1008FF11, false, vk::VOLUME_DOWN, 28}, {0x1008FF14, false, vk::MEDIA_PLAY_PAUSE, 32},
        {0xFF63, false, vk::INSERT, 43},   {0xFF61, false, vk::SNAPSHOT, 44}, {0xFF67, false, vk::APPS, 45},
        {0xFFAB, false, vk::ADD, 49},      {0xFFAA, false, vk::MULTIPLY, 50},
        {0xFFE1, true, vk::LSHIFT, 51},    {0xFFE2, true, vk::RSHIFT, 52},    {0xFFEB, false, vk::LWIN, 53},
        {0xFFEC, false, vk::RWIN, 54},     {0xFFE9, true, vk::LMENU, 55},     {0xFFEA, true, vk::RMENU, 56},
        {0xFFE3, true, vk::LCONTROL, 57},  {0xFFE4, true, vk::RCONTROL, 58},
        {0xFFE1, false, vk::SHIFT, 0},     {0xFFE3, false, vk::CONTROL, 0},   {'a', false, 'A', 0},
        {'7', false, '7', 0},              {0xFFC6, false, vk::F9, 22},       {0x12345, false, 0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(VirtualKeyFromKeysym(c.keysym, c.sided), c.vk) << std::hex << c.keysym;
        EXPECT_EQ(SpecialKeyCode(c.vk), c.special) << std::hex << c.keysym;
    }
    // The keys the keyboard grab takes for the remote side; ESC only when F11 leaves full screen.
    for (uint32_t k : {vk::TAB, vk::LWIN, vk::APPS, vk::LSHIFT, vk::LAUNCH_MAIL, vk::CAPITAL}) {
        EXPECT_TRUE(IsGrabTakenKey(k, false)) << k;
    }
    EXPECT_FALSE(IsGrabTakenKey(vk::ESCAPE, false));
    EXPECT_TRUE(IsGrabTakenKey(vk::ESCAPE, true));
    EXPECT_FALSE(IsGrabTakenKey('A', false));
}

TEST(ViewerKeys, FlagsOfDownAndUpWithAndWithoutIndependentSpecialKeys) {
    KeyModifierMemory m;
    // Ctrl down, then C down: both carry Ctrl; the ups carry 64 and release what was remembered.
    KeyState ctrl;
    ctrl.ctrl = true;
    EXPECT_EQ(KeyDownFlags(m, ctrl, false), kKeyFlagCtrl);
    EXPECT_EQ(KeyDownFlags(m, ctrl, false), kKeyFlagCtrl);
    EXPECT_EQ(KeyUpFlags(m, ctrl, false), kKeyFlagUp) << "C up while Ctrl is held";
    EXPECT_EQ(KeyUpFlags(m, KeyState{}, false), kKeyFlagUp | kKeyFlagCtrl) << "Ctrl up";
    EXPECT_EQ(KeyUpFlags(m, KeyState{}, false), kKeyFlagUp) << "forgotten";
    // Every modifier, Caps Lock and key 255.
    KeyState all{true, true, true, true, true, true};
    EXPECT_EQ(KeyDownFlags(m, all, false), 1 | 2 | 4 | 8 | 16 | 32);
    EXPECT_EQ(KeyUpFlags(m, KeyState{}, false), 64 | 1 | 2 | 4 | 8 | 32);
    // With independent special keys the modifiers are the peer's business.
    KeyModifierMemory n;
    EXPECT_EQ(KeyDownFlags(n, all, true), 16 | 32);
    KeyState caps;
    caps.capsLockOn = true;
    EXPECT_EQ(KeyUpFlags(n, caps, true), 64 | 16 | 32);
    for (int i = 0; i < 4; ++i) {
        KeyModifierMemory k;
        EXPECT_EQ(KeyDownFlags(k, all, i % 2) & kKeyFlagUp, 0) << "a key-down never carries 64";
    }
}

TEST(ViewerKeys, TextAsUtf16leAndWarpCoordinates) {
    EXPECT_EQ(Utf8ToUtf16le("a"), std::string("a\0", 2));
    EXPECT_EQ(Utf8ToUtf16le("\xC3\xA9"), std::string("\xE9\0", 2));            // é
    EXPECT_EQ(Utf8ToUtf16le("\xE2\x82\xAC"), std::string("\xAC\x20", 2));      // €
    EXPECT_EQ(Utf8ToUtf16le("\xF0\x9F\x98\x80"), std::string("\x3D\xD8\x00\xDE", 4));  // U+1F600
    EXPECT_EQ(Utf8ToUtf16le(""), "");
    EXPECT_EQ(AbsoluteMouseCoordinate(960, 1920), 32767);
    EXPECT_EQ(AbsoluteMouseCoordinate(0, 1920), 0);
    EXPECT_EQ(AbsoluteMouseCoordinate(5, 0), 0);
}
