// The cursor pipeline: shape rules for colour, masked and monochrome pointers, refreshes, portrait
// turning with a marked hot-spot pixel, record validation, sessions that take nothing.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "Subsystems/IvraVideo/Ivra_CursorPipeline.h"
#include "Subsystems/IvraVideo/tests/video_ports_support.h"
#include "Subsystems/IvraVideo/tests/video_test_access.h"

namespace {

using Ivra::Video::CursorImage;

// The session whose pointer it is: a remote-desktop session in landscape, 1920 high, its output at
// (1000, 500).
struct Session : ivra_video_test::RecordingVideoSession {
    Session() {
        displayHeight = 1920;
        originLeft = 1000;
        originTop = 500;
    }
};

class CursorTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_pipeline = std::make_unique<Ivra_CursorPipeline>(m_session);
        Ivra_CursorPipelineTestAccess::SetClock(*m_pipeline, [this] { return m_now; });
        m_record = std::make_unique<IddCursorInfo>();
    }
    void TearDown() override { m_pipeline.reset(); }
    // A colour record w x h filled with one pixel value.
    IddCursorInfo& Colour(int type, int w, int h, std::vector<uint8_t> px) {
        IddCursorInfo& r = *m_record;
        r = IddCursorInfo{};
        r.shapeUpdated = 1;
        r.shapeType = type;
        r.width = w;
        r.height = h;
        r.pitch = w * 4;
        r.visible = 1;
        for (int i = 0; i < w * h; ++i) std::memcpy(r.pixels + i * 4, px.data(), 4);
        return r;
    }
    Session m_session;
    std::unique_ptr<Ivra_CursorPipeline> m_pipeline;
    std::unique_ptr<IddCursorInfo> m_record;
    int64_t m_now = 10000;
};

TEST_F(CursorTest, MaskedColourPixelRules) {
    struct Case {
        std::vector<uint8_t> in, out;  // B, G, R, A
    } cases[] = {
        {{0, 0, 0, 255}, {0, 0, 0, 0}},            // black under the mask: transparent
        {{30, 20, 10, 255}, {225, 235, 245, 255}},  // (10, 20, 30) inverted, opaque
        {{1, 2, 3, 0}, {1, 2, 3, 255}},             // alpha 0: the colour itself, opaque
        {{9, 8, 7, 128}, {9, 8, 7, 128}},           // other alphas stay
    };
    for (const Case& c : cases) {
        IddCursorInfo& r = Colour(1, 2, 2, c.in);
        CursorImage img;
        ASSERT_TRUE(Ivra_CursorPipeline::RenderShape(r, nullptr, &img));
        EXPECT_EQ(std::vector<uint8_t>(img.bgra.begin(), img.bgra.begin() + 4), c.out);
    }
    // Colour with alpha goes unchanged.
    CursorImage img;
    ASSERT_TRUE(Ivra_CursorPipeline::RenderShape(Colour(2, 1, 1, {0, 0, 0, 255}), nullptr, &img));
    EXPECT_EQ(img.bgra, (std::vector<uint8_t>{0, 0, 0, 255}));
}

TEST_F(CursorTest, MonochromeShapeOverTheScreen) {
    // 4 x 1 pointer, pitch 1: AND row 1100, XOR row 0110.
    IddCursorInfo& r = *m_record;
    r = IddCursorInfo{};
    r.shapeType = 3;
    r.width = 4;
    r.height = 2;
    r.pitch = 1;
    r.pixels[0] = 0xC0;
    r.pixels[1] = 0x60;
    CursorImage screen;
    screen.width = 4;
    screen.height = 1;
    screen.bgra = {10, 20, 30, 255, 10, 20, 30, 255, 10, 20, 30, 255, 10, 20, 30, 255};
    CursorImage img;
    ASSERT_TRUE(Ivra_CursorPipeline::RenderShape(r, &screen, &img));
    EXPECT_EQ(img.bgra, (std::vector<uint8_t>{0, 0, 0, 0,                    // AND 1, XOR 0: transparent
                                              245, 235, 225, 255,            // AND 1, XOR 1: screen inverted
                                              255, 255, 255, 255,            // AND 0, XOR 1: white
                                              0, 0, 0, 255}));               // AND 0, XOR 0: black
}

TEST_F(CursorTest, ImagesOnShapeChangesPositionsAlwaysAndMonochromeRefreshes) {
    IddCursorInfo& r = Colour(2, 32, 32, {1, 2, 3, 255});
    r.x = 100;
    r.y = 200;
    r.hotSpotX = 4;
    r.hotSpotY = 6;
    EXPECT_TRUE(m_pipeline->ProcessCursor(r));
    EXPECT_EQ(m_session.images, 1);
    EXPECT_EQ(std::make_pair(m_session.x, m_session.y), std::make_pair(104, 206));
    r.shapeUpdated = 0;
    r.x = 110;
    m_now += 1000;
    m_pipeline->ProcessCursor(r);
    EXPECT_EQ(m_session.images, 1);  // a colour pointer without a new shape: position only
    EXPECT_EQ(m_session.positions, 2);
    EXPECT_EQ(m_session.x, 114);

    // A monochrome pointer standing still is rendered again after more than 100 ms.
    r = IddCursorInfo{};
    r.shapeUpdated = 1;
    r.shapeType = 3;
    r.width = 8;
    r.height = 16;
    r.pitch = 1;
    r.visible = 1;
    Ivra_CursorPipelineTestAccess::SetScreenGrabber(*m_pipeline, [](int32_t x, int32_t y, int32_t w, int32_t h) {
        EXPECT_EQ(std::make_pair(x, y), std::make_pair(1000 + 5, 500 + 7));  // output origin + record position
        CursorImage s;
        s.width = w;
        s.height = h;
        s.bgra.assign(static_cast<size_t>(w) * h * 4, 0x40);
        return s;
    });
    r.x = 5;
    r.y = 7;
    m_pipeline->ProcessCursor(r);
    EXPECT_EQ(m_session.images, 2);
    r.shapeUpdated = 0;
    m_now += 50;
    m_pipeline->ProcessCursor(r);
    EXPECT_EQ(m_session.images, 2);
    m_now += 60;
    m_pipeline->ProcessCursor(r);
    EXPECT_EQ(m_session.images, 3);
}

TEST_F(CursorTest, PortraitTurnKeepsTheHotSpotPixelUnderThePointer) {
    m_session.landscape = false;
    IddCursorInfo& r = Colour(2, 32, 32, {0, 0, 0, 0});
    r.x = 100;
    r.y = 200;
    r.hotSpotX = 4;
    r.hotSpotY = 6;
    std::memcpy(r.pixels + (6 * 32 + 4) * 4, "\x11\x22\x33\xFF", 4);  // the marked hot-spot pixel
    m_pipeline->ProcessCursor(r);
    ASSERT_EQ(m_session.images, 1);
    const CursorImage& img = m_session.image;
    EXPECT_EQ(std::make_pair(img.width, img.height), std::make_pair(32, 32));
    const uint8_t* hot = img.bgra.data() + (static_cast<size_t>(m_session.hotY) * img.width + m_session.hotX) * 4;
    EXPECT_EQ(std::vector<uint8_t>(hot, hot + 4), (std::vector<uint8_t>{0x11, 0x22, 0x33, 0xFF}));
    EXPECT_EQ(std::make_pair(m_session.hotX, m_session.hotY), std::make_pair(25, 4));
    EXPECT_EQ(std::make_pair(m_session.x, m_session.y), std::make_pair(1714, 104));

    // A non-square pointer turns into the other shape.
    IddCursorInfo& t = Colour(2, 8, 4, {0, 0, 0, 0});
    t.hotSpotX = 7;
    t.hotSpotY = 0;
    std::memcpy(t.pixels + 7 * 4, "\x44\x55\x66\xFF", 4);
    m_pipeline->ProcessCursor(t);
    const CursorImage& turned = m_session.image;
    EXPECT_EQ(std::make_pair(turned.width, turned.height), std::make_pair(4, 8));
    const uint8_t* p = turned.bgra.data() + (static_cast<size_t>(m_session.hotY) * turned.width + m_session.hotX) * 4;
    EXPECT_EQ(p[0], 0x44);
}

TEST_F(CursorTest, RecordsWhoseShapeDoesNotFitArePassedOver) {
    struct Case {
        int type, w, h, pitch;
        bool valid;
    } cases[] = {
        {2, 256, 256, 1024, true},  {2, 257, 1, 1028, false}, {2, 0, 1, 4, false},     {2, 4, 4, 15, false},
        {2, 16, 256, 1100, false},  {3, 32, 64, 4, true},     {3, 32, 63, 4, false},   {3, 256, 512, 32, true},
        {3, 256, 514, 32, false},   {3, 32, 64, 3, false},    {1, 4, 4, -16, false},   {7, 4, 4, 16, false},
    };
    for (const Case& c : cases) {
        IddCursorInfo r{};
        r.shapeType = c.type;
        r.width = c.w;
        r.height = c.h;
        r.pitch = c.pitch;
        EXPECT_EQ(Ivra::Video::IsCursorShapeValid(r), c.valid) << c.type << " " << c.w << "x" << c.h << " " << c.pitch;
    }
    // An invalid shape sends no image, but the position still goes out.
    IddCursorInfo& r = Colour(2, 4, 4, {1, 1, 1, 255});
    r.pitch = 2;
    m_pipeline->ProcessCursor(r);
    EXPECT_EQ(m_session.images, 0);
    EXPECT_EQ(m_session.positions, 1);
}

TEST_F(CursorTest, ASessionThatIsNoRemoteDesktopSessionGetsNothing) {
    m_session.rdp = false;
    EXPECT_FALSE(m_pipeline->ProcessCursor(Colour(2, 4, 4, {1, 1, 1, 255})));
    EXPECT_EQ(m_session.images + m_session.positions, 0);
}

}  // namespace
