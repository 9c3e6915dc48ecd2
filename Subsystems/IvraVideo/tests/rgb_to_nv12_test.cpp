// The colour converter with its range probe and view cache, and the texture read-back.
#include <gtest/gtest.h>

#include "Subsystems/IvraVideo/Ivra_RGBToNV12.h"
#include "Subsystems/IvraVideo/VideoUtil.h"
#include "video_test_support.h"

using namespace ivra_video_test;
using Ivra::Video::Ivra_RGBToNV12;
using Ivra::Video::TextureReader;

namespace {

class ConverterTest : public VideoFixture {
protected:
    Texture2DPtr Bgra(uint32_t w, uint32_t h, uint8_t r, uint8_t g, uint8_t b, Rect area = {0, 0, 1 << 20, 1 << 20}) {
        Texture2DPtr t = MakeTexture(w, h, TextureFormat::B8G8R8A8_UNORM);
        Paint(t, r, g, b, area);
        return t;
    }
    void Paint(const Texture2DPtr& t, uint8_t r, uint8_t g, uint8_t b, Rect area = {0, 0, 1 << 20, 1 << 20}) {
        for (int y = std::max(0, area.top); y < std::min<int>(t->Desc().Height, area.bottom); ++y) {
            for (int x = std::max(0, area.left); x < std::min<int>(t->Desc().Width, area.right); ++x) {
                uint8_t* p = t->Bits() + y * t->RowPitch() + x * 4;
                p[0] = b, p[1] = g, p[2] = r, p[3] = 255;
            }
        }
    }
    Texture2DPtr Target(uint32_t w, uint32_t h) { return MakeTexture(w, h, TextureFormat::NV12, BIND_RENDER_TARGET); }
    uint8_t Y(const Texture2DPtr& t, int x, int y) { return t->Bits()[y * t->RowPitch() + x]; }
    uint8_t V(const Texture2DPtr& t, int x, int y) {
        return t->Bits()[t->RowPitch() * t->Desc().Height + (y / 2) * t->RowPitch() + (x & ~1) + 1];
    }
    std::unique_ptr<Ivra_RGBToNV12> Converter() {
        auto c = std::make_unique<Ivra_RGBToNV12>(m_device, m_context);
        EXPECT_EQ(c->Init(), S_OK);
        return c;
    }
};

}  // namespace

TEST_F(ConverterTest, ProbeFindsTheRangeValueThatGivesLimitedOutputOnBothKindsOfDriver) {
    struct Case { const char* profile; int32_t probed; };
    const Case cases[] = {{"", 1}, {"[video]\nrange=inverted\n", 2}};
    for (const Case& c : cases) {
        UseProfile(c.profile);
        MakeDevice();
        auto conv = Converter();
        EXPECT_EQ(conv->GetProbedRange(), 0);
        // The first real frame is larger than the probe's picture and is converted whole, at its own size.
        Texture2DPtr src = Bgra(96, 64, 255, 255, 255);
        Texture2DPtr dst = Target(96, 64);
        ASSERT_EQ(conv->Convert(src, dst, nullptr, nullptr, 0), S_OK);
        EXPECT_EQ(conv->GetProbedRange(), c.probed) << c.profile;
        for (auto [x, y] : {std::pair{0, 0}, {40, 40}, {95, 63}}) EXPECT_EQ(Y(dst, x, y), 235) << c.profile << x << "," << y;
        // The probe's own texture is not kept: only the real target's view stays.
        EXPECT_EQ(conv->GetCachedViewCount(), 1u);
        // Later frames use the stored range and give limited range again.
        Paint(src, 0, 0, 0);
        ASSERT_EQ(conv->Convert(src, dst, nullptr, nullptr, conv->GetProbedRange()), S_OK);
        EXPECT_EQ(Y(dst, 50, 50), 16);
        EXPECT_EQ(conv->GetProbedRange(), c.probed);
    }
}

// Limited white is 235; a driver that ignores the range gives 255. The line between them lies at 246.
TEST_F(ConverterTest, ProbeBoundaryLiesBetween245And246) {
    const struct {
        int luminance;
        int32_t range;
    } cases[] = {{0, 1}, {235, 1}, {245, 1}, {246, 2}, {255, 2}};
    for (const auto& c : cases) EXPECT_EQ(Ivra_RGBToNV12::RangeOfProbeLuminance(c.luminance), c.range) << c.luminance;
}

TEST_F(ConverterTest, ViewCacheKeepsViewsOfHeldTargetsOnly) {
    MakeDevice();
    auto conv = Converter();
    Texture2DPtr src = Bgra(64, 32, 10, 200, 30);
    Texture2DPtr first = Target(64, 32);
    Texture2DPtr second = Target(64, 32);
    ASSERT_EQ(conv->Convert(src, first, nullptr, nullptr, 1), S_OK);
    ASSERT_EQ(conv->Convert(src, second, nullptr, nullptr, 1), S_OK);
    EXPECT_EQ(conv->GetCachedViewCount(), 2u);
    ASSERT_EQ(conv->Convert(src, first, nullptr, nullptr, 1), S_OK);  // reused
    EXPECT_EQ(conv->GetCachedViewCount(), 2u);
    EXPECT_EQ(Y(first, 3, 3), Y(second, 3, 3));
    second.reset();  // the pipeline dropped it (for example on a size change)
    ASSERT_EQ(conv->Convert(src, first, nullptr, nullptr, 1), S_OK);
    EXPECT_EQ(conv->GetCachedViewCount(), 1u);
    conv->Release();
    EXPECT_EQ(conv->GetCachedViewCount(), 0u);
    EXPECT_LT(conv->Convert(src, first, nullptr, nullptr, 1), 0);  // released: nothing left to convert with
}

TEST_F(ConverterTest, SourceSizeChangeAndRectanglesConvertTheRightPixels) {
    MakeDevice();
    auto conv = Converter();
    Texture2DPtr dst = Target(64, 48);
    ASSERT_EQ(conv->Convert(Bgra(64, 48, 0, 0, 0), dst, nullptr, nullptr, 1), S_OK);
    // A mode change: a larger source into the same target is scaled whole into it.
    ASSERT_EQ(conv->Convert(Bgra(128, 96, 255, 255, 255), dst, nullptr, nullptr, 1), S_OK);
    EXPECT_EQ(Y(dst, 63, 47), 235);
    EXPECT_EQ(Y(dst, 0, 0), 235);
    EXPECT_EQ(conv->GetCachedViewCount(), 1u);  // the unchanged target keeps its view

    // Only the red left half of a red/blue source, scaled to the whole target.
    Texture2DPtr src = Bgra(128, 96, 255, 0, 0, {0, 0, 64, 96});
    Paint(src, 0, 0, 255, {64, 0, 128, 96});
    const Rect left{0, 0, 64, 96};
    ASSERT_EQ(conv->Convert(src, dst, &left, nullptr, 1), S_OK);
    EXPECT_NEAR(Y(dst, 63, 20), 63, 1);
    EXPECT_NEAR(V(dst, 62, 20), 240, 1);
    // Into the right half of the target only: the left half is black.
    const Rect right{32, 0, 64, 48};
    ASSERT_EQ(conv->Convert(src, dst, nullptr, &right, 2), S_OK);
    EXPECT_EQ(Y(dst, 10, 10), 0);
    EXPECT_NEAR(Y(dst, 40, 10), 54, 1);  // full-range red at the left of the source
}

TEST_F(ConverterTest, FailuresComeBackAsErrors) {
    MakeDevice();
    auto conv = Converter();
    Texture2DPtr src = Bgra(32, 32, 1, 2, 3);
    EXPECT_LT(conv->Convert(src, MakeTexture(32, 32, TextureFormat::NV12), nullptr, nullptr, 1), 0);  // not a target
    EXPECT_LT(conv->Convert(src, nullptr, nullptr, nullptr, 1), 0);
    EXPECT_LT(conv->Convert(Target(32, 32), Target(32, 32), nullptr, nullptr, 1), 0);  // NV12 is no source

    UseProfile("[video]\nprocessor=0\n");
    MakeDevice();
    Ivra_RGBToNV12 none(m_device, m_context);
    EXPECT_LT(none.Init(), 0);
}

TEST_F(ConverterTest, TextureReaderReusesItsStagingCopyWhileSizeAndFormatStay) {
    MakeDevice();
    EXPECT_EQ(TextureReader::Create(nullptr, m_context), nullptr);
    EXPECT_EQ(TextureReader::Create(m_device, nullptr), nullptr);
    auto reader = TextureReader::Create(m_device, m_context);
    ASSERT_NE(reader, nullptr);
    const std::vector<uint8_t> planes = MovingNv12(64, 32, 3);
    Texture2DPtr a = MakeNv12(64, 32, planes);
    Texture2DPtr staging;
    {
        auto m = reader->Read(a);
        ASSERT_NE(m, nullptr);
        staging = reader->StagingTexture();
        for (int row = 0; row < 48; ++row) {
            ASSERT_EQ(0, std::memcmp(m->Data() + row * m->RowPitch(), &planes[row * 64], 64)) << row;
        }
    }
    {
        auto m = reader->Read(MakeNv12(64, 32, planes));
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(reader->StagingTexture(), staging);
    }
    {
        auto m = reader->Read(MakeNv12(32, 32, MovingNv12(32, 32, 0)));
        ASSERT_NE(m, nullptr);
        EXPECT_NE(reader->StagingTexture(), staging);
        EXPECT_EQ(reader->Width(), 32u);
    }
    auto m = reader->Read(MakeTexture(32, 32, TextureFormat::B8G8R8A8_UNORM));
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(reader->StagingTexture()->Desc().Format, TextureFormat::B8G8R8A8_UNORM);
    // While mapped, the next read cannot map the same staging copy.
    EXPECT_EQ(reader->Read(MakeTexture(32, 32, TextureFormat::B8G8R8A8_UNORM)), nullptr);
}
