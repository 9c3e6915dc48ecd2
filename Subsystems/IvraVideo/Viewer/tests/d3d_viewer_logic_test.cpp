// The swap-chain viewer's window-independent rules.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "Subsystems/IvraVideo/Viewer/Ivra_D3D11ViewerLogic.h"
#include "Subsystems/IvraVideo/Viewer/Ivra_ViewerInputMapping.h"

using namespace Ivra::Video::Viewer;

TEST(D3DViewerLogic, WindowSizeRule) {
    struct Case { int32_t sw, sh, w, h; };
    for (const Case& c : {Case{2560, 1440, 1280, 720}, Case{1024, 768, 1024, 768}, Case{1080, 1920, 1080, 1920},
                          Case{3840, 1080, 1280, 360}, Case{0, 0, 1280, 720}}) {
        int32_t w = 0, h = 0;
        D3DInitialClientSize(c.sw, c.sh, w, h);
        EXPECT_EQ(w, c.w) << c.sw << "x" << c.sh;
        EXPECT_EQ(h, c.h) << c.sw << "x" << c.sh;
    }
}

TEST(D3DViewerLogic, CopyHonoursThePitchAndClampsTheLength) {
    const int vw = 4, vh = 3;
    const size_t pitch = 32;  // wider than a row of 16 bytes
    std::vector<uint8_t> src(vw * vh * 4 + 20);
    for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>(i + 1);
    std::vector<uint8_t> dst(pitch * vh, 0);
    // Longer than the viewer: cut at w x h x 4, each row at its pitch, the padding untouched.
    EXPECT_EQ(D3DCopyFrame(src.data(), src.size(), vw, vh, dst.data(), pitch, vh), 48u);
    for (int y = 0; y < vh; ++y) {
        for (int x = 0; x < 16; ++x) EXPECT_EQ(dst[y * pitch + x], src[y * 16 + x]);
        for (size_t x = 16; x < pitch; ++x) EXPECT_EQ(dst[y * pitch + x], 0);
    }
    // Shorter: copied as far as it goes.
    std::fill(dst.begin(), dst.end(), 0);
    EXPECT_EQ(D3DCopyFrame(src.data(), 20, vw, vh, dst.data(), pitch, vh), 20u);
    EXPECT_EQ(dst[pitch + 3], src[19]);
    EXPECT_EQ(dst[pitch + 4], 0);
    // A buffer of fewer rows or a pitch below a row: never past it.
    EXPECT_EQ(D3DCopyFrame(src.data(), src.size(), vw, vh, dst.data(), pitch, 2), 32u);
    EXPECT_EQ(D3DCopyFrame(src.data(), src.size(), vw, vh, dst.data(), 8, vh), 0u);
}

TEST(D3DViewerLogic, PenAnglesAndPressure) {
    constexpr double kPi = 3.14159265358979323846;
    double az = -1, alt = -1;
    D3DPenAngles(0, 0, az, alt);
    EXPECT_EQ(az, 0);
    EXPECT_NEAR(alt, kPi / 2, 1e-12) << "upright pen";
    D3DPenAngles(0, 30, az, alt);
    EXPECT_EQ(az, 0) << "tiltX 0 gives azimuth 0";
    EXPECT_NEAR(alt, kPi / 2 - 30 * kPi / 180, 1e-12);
    D3DPenAngles(30, 0, az, alt);
    EXPECT_NEAR(az, kPi / 2, 1e-12);
    D3DPenAngles(-30, 0, az, alt);
    EXPECT_NEAR(az, 3 * kPi / 2, 1e-12) << "wrapped into 0..2pi";
    for (double tx : {-60.0, -10.0, 10.0, 45.0}) {
        for (double ty : {-45.0, 0.0, 20.0}) {
            D3DPenAngles(tx, ty, az, alt);
            EXPECT_GE(az, 0);
            EXPECT_LT(az, 2 * kPi);
            EXPECT_GE(alt, 0);
            EXPECT_LE(alt, kPi / 2);
        }
    }
    EXPECT_DOUBLE_EQ(D3DPenPressure(1024, true), 0.5);
    EXPECT_DOUBLE_EQ(D3DPenPressure(512, true), 0.25);
    EXPECT_DOUBLE_EQ(D3DPenPressure(4000, true), 0.5);
    EXPECT_DOUBLE_EQ(D3DPenPressure(100, false), 0.5);
}

TEST(D3DViewerLogic, TrailPruning) {
    PointerTrail t;
    TrailPoint p;
    p.pressure = 0.5;
    for (int i = 0; i < 150; ++i) {
        p.x = i;
        p.timeMs = 1000 + i;
        t.Add(p);
    }
    EXPECT_EQ(t.Size(), 100u) << "at most 100 points";
    t.Add(p);
    EXPECT_EQ(t.Size(), 100u) << "a point equal to the last is not added";
    p.x = 500;
    p.timeMs = 1000 + 149 + 600;
    t.Add(p);
    EXPECT_EQ(t.Size(), 1u) << "the first more than 500 ms older than the last goes";
    p.x = 501;
    p.timeMs += 100;
    t.Add(p);
    EXPECT_EQ(t.PointsToDraw(p.timeMs + 450).size(), 1u) << "older than 500 ms at drawing";
    p.pressure = 0.00001;
    p.x = 502;
    t.Add(p);
    EXPECT_EQ(t.Size(), 1u) << "a lifted pen starts again";
    t.Clear();
    EXPECT_EQ(t.Size(), 0u);
}

TEST(D3DViewerLogic, DragKeepsTheAspect) {
    const double aspect = 16.0 / 9.0;
    DragRect r{100, 100, 100 + 1600 + 16, 100 + 720 + 39};  // right edge dragged wide: 1600 wide client
    D3DKeepAspectWhileSizing(r, 2, aspect, 16, 39);
    EXPECT_EQ(r.bottom - r.top - 39, 900);
    EXPECT_EQ(r.right - r.left - 16, 1600);
    r = {0, 0, 1280 + 16, 900 + 39};  // bottom edge dragged: the width follows
    D3DKeepAspectWhileSizing(r, 6, aspect, 16, 39);
    EXPECT_EQ(r.right - r.left - 16, 1600);
    r = {0, 0, 1600 + 16, 500 + 39};  // bottom-right corner, width dominant: the top-left stays
    D3DKeepAspectWhileSizing(r, 8, aspect, 16, 39);
    EXPECT_EQ(r.left, 0);
    EXPECT_EQ(r.top, 0);
    EXPECT_EQ(r.bottom - 39, 900);
    r = {0, 0, 800 + 16, 900 + 39};  // top-left corner, height dominant: the bottom-right stays
    D3DKeepAspectWhileSizing(r, 4, aspect, 16, 39);
    EXPECT_EQ(r.right, 816);
    EXPECT_EQ(r.bottom, 939);
    EXPECT_EQ(r.right - r.left - 16, 1600);
}

TEST(D3DViewerLogic, KeysOfTheReducedSet) {
    uint8_t special = 0, flags = 0;
    std::string text;
    ASSERT_TRUE(D3DTranslateKey('A', "A", true, false, false, special, text, flags));
    EXPECT_EQ(special, 0);
    EXPECT_EQ(flags, 0) << "Shift only with a special key";
    EXPECT_EQ(text, std::string("A\0", 2)) << "UTF-16LE like the other viewer";
    ASSERT_TRUE(D3DTranslateKey(vk::LEFT, "", true, false, false, special, text, flags));
    EXPECT_EQ(special, 4);
    EXPECT_EQ(flags, kKeyFlagShift);
    ASSERT_TRUE(D3DTranslateKey('C', "\x03", false, true, false, special, text, flags));
    EXPECT_EQ(text, std::string("c\0", 2)) << "Ctrl: the key's own letter";
    EXPECT_EQ(flags, kKeyFlagCtrl);
    ASSERT_TRUE(D3DTranslateKey(vk::F12, "", false, false, true, special, text, flags));
    EXPECT_EQ(special, 25);
    EXPECT_EQ(flags, kKeyFlagAlt);
    ASSERT_TRUE(D3DTranslateKey(vk::INSERT, "", false, false, false, special, text, flags));
    EXPECT_EQ(special, 0) << "not in this viewer's set";
    EXPECT_FALSE(D3DTranslateKey(vk::SHIFT, "", true, false, false, special, text, flags));
}
