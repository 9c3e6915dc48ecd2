// The BGRA -> NV12 kernels: every kernel gives the bytes of the plain one, and those match BT.709.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "Platform/gfx/nv12.h"

using namespace Platform::gfx::nv12;

namespace {

struct Planes {
    std::vector<uint8_t> y, uv;
    Planes(int w, int h) : y(static_cast<size_t>(w) * h, 0xAA), uv(static_cast<size_t>(w) * h / 2, 0xAA) {}
};

Planes Convert(const std::vector<uint8_t>& bgra, int w, int h, bool full, Kernel k) {
    Planes p(w, h);
    ConvertBgraToNv12(bgra.data(), w * 4, p.y.data(), w, p.uv.data(), w, w, h, full, k);
    return p;
}

std::vector<uint8_t> Solid(int w, int h, uint8_t r, uint8_t g, uint8_t b) {
    std::vector<uint8_t> px(static_cast<size_t>(w) * h * 4);
    for (size_t i = 0; i < px.size(); i += 4) {
        px[i] = b;
        px[i + 1] = g;
        px[i + 2] = r;
        px[i + 3] = 255;
    }
    return px;
}

}  // namespace

TEST(Nv12Kernels, VectorKernelsMatchPlainKernelOnRandomPixelsAndOddTails) {
    std::mt19937 rng(7);
    // Widths with tails that the vector loops leave to the plain code.
    for (int w : {2, 14, 16, 30, 34, 66, 1920}) {
        const int h = 6;
        std::vector<uint8_t> px(static_cast<size_t>(w) * h * 4);
        for (auto& b : px) b = static_cast<uint8_t>(rng());
        for (bool full : {false, true}) {
            const Planes ref = Convert(px, w, h, full, Kernel::Scalar);
            for (Kernel k : {Kernel::SSE2, Kernel::AVX2, Kernel::Auto}) {
                const Planes got = Convert(px, w, h, full, k);
                EXPECT_EQ(got.y, ref.y) << KernelName(k) << " width " << w << " full " << full;
                EXPECT_EQ(got.uv, ref.uv) << KernelName(k) << " width " << w << " full " << full;
            }
        }
    }
}

TEST(Nv12Kernels, PrimariesWithinOneOfBt709Tables) {
    struct Case { const char* name; uint8_t r, g, b; bool full; int y, u, v; };
    const Case cases[] = {
        {"white", 255, 255, 255, false, 235, 128, 128}, {"black", 0, 0, 0, false, 16, 128, 128},
        {"red", 255, 0, 0, false, 63, 102, 240},        {"green", 0, 255, 0, false, 173, 42, 26},
        {"blue", 0, 0, 255, false, 32, 240, 118},       {"grey", 128, 128, 128, false, 126, 128, 128},
        {"white", 255, 255, 255, true, 255, 128, 128},  {"black", 0, 0, 0, true, 0, 128, 128},
        {"red", 255, 0, 0, true, 54, 99, 255},          {"green", 0, 255, 0, true, 182, 30, 12},
        {"blue", 0, 0, 255, true, 18, 255, 116},        {"grey", 128, 128, 128, true, 128, 128, 128},
    };
    for (const Case& c : cases) {
        for (Kernel k : {Kernel::Scalar, Kernel::Auto}) {
            const Planes p = Convert(Solid(64, 4, c.r, c.g, c.b), 64, 4, c.full, k);
            EXPECT_NEAR(p.y[0], c.y, 1) << c.name << " full " << c.full;
            EXPECT_NEAR(p.y.back(), c.y, 1) << c.name << " full " << c.full;
            EXPECT_NEAR(p.uv[0], c.u, 1) << c.name << " full " << c.full;
            EXPECT_NEAR(p.uv[1], c.v, 1) << c.name << " full " << c.full;
        }
    }
    // White and black land exactly where a limited-range decoder expects them.
    const Planes w = Convert(Solid(32, 2, 255, 255, 255), 32, 2, false, Kernel::Auto);
    EXPECT_EQ(w.y[5], 235);
    EXPECT_EQ(w.uv[4], 128);
}

TEST(Nv12Kernels, ChromaIsTheAverageOfEachTwoByTwoBlock) {
    // Left column of each block red, right column blue: chroma is that of magenta at half strength.
    const int w = 32, h = 2;
    std::vector<uint8_t> px(static_cast<size_t>(w) * h * 4);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            uint8_t* p = &px[(static_cast<size_t>(y) * w + x) * 4];
            p[0] = (x & 1) ? 255 : 0;
            p[2] = (x & 1) ? 0 : 255;
            p[3] = 255;
        }
    }
    const Planes mixed = Convert(px, w, h, false, Kernel::Auto);
    const Planes avg = Convert(Solid(w, h, 128, 0, 128), w, h, false, Kernel::Scalar);
    EXPECT_NEAR(mixed.uv[0], avg.uv[0], 1);
    EXPECT_NEAR(mixed.uv[1], avg.uv[1], 1);
    EXPECT_NE(mixed.y[0], mixed.y[1]);  // luma keeps full resolution
}

TEST(Nv12Kernels, ScaleBgraKeepsSolidColourAndStaysInsideTheSource) {
    std::vector<uint8_t> src = Solid(10, 6, 200, 100, 50);
    std::vector<uint8_t> dst(16 * 12 * 4, 0);
    ScaleBgra(src.data(), 40, 10, 6, dst.data(), 64, 16, 12);
    for (size_t i = 0; i < dst.size(); i += 4) {
        ASSERT_EQ(dst[i], 50);
        ASSERT_EQ(dst[i + 1], 100);
        ASSERT_EQ(dst[i + 2], 200);
    }
}

namespace {

// Bilinear with centres aligned, in doubles: what the 7-bit scaler approximates.
double ReferenceSample(const std::vector<uint8_t>& src, int sw, int sh, int dw, int dh, int x, int y, int ch) {
    auto pos = [](int i, int s, int d) { return std::clamp((i + 0.5) * s / d - 0.5, 0.0, s - 1.0); };
    const double px = pos(x, sw, dw), py = pos(y, sh, dh);
    const int x0 = static_cast<int>(px), y0 = static_cast<int>(py);
    const int x1 = std::min(x0 + 1, sw - 1), y1 = std::min(y0 + 1, sh - 1);
    const double fx = px - x0, fy = py - y0;
    auto at = [&](int xx, int yy) { return src[(static_cast<size_t>(yy) * sw + xx) * 4 + ch]; };
    return (at(x0, y0) * (1 - fx) + at(x1, y0) * fx) * (1 - fy) + (at(x0, y1) * (1 - fx) + at(x1, y1) * fx) * fy;
}

}  // namespace

// Down, up, one axis only, odd sizes that leave tails to the plain code: every kernel gives the plain
// kernel's bytes, and those are within a step or two of exact bilinear sampling.
TEST(Nv12Kernels, ScalingKernelsAgreeAndFollowBilinearSampling) {
    std::mt19937 rng(11);
    const struct {
        int sw, sh, dw, dh;
    } sizes[] = {{64, 36, 32, 18}, {37, 21, 74, 42}, {100, 50, 46, 50}, {3, 3, 10, 6}, {129, 67, 62, 34}};
    for (const auto& s : sizes) {
        std::vector<uint8_t> src(static_cast<size_t>(s.sw) * s.sh * 4);
        for (auto& b : src) b = static_cast<uint8_t>(rng());
        std::vector<uint8_t> plain(static_cast<size_t>(s.dw) * s.dh * 4, 0);
        ScaleBgra(src.data(), s.sw * 4, s.sw, s.sh, plain.data(), s.dw * 4, s.dw, s.dh, Kernel::Scalar);
        for (int y = 0; y < s.dh; ++y) {
            for (int x = 0; x < s.dw; ++x) {
                for (int ch = 0; ch < 4; ++ch) {
                    const double want = ReferenceSample(src, s.sw, s.sh, s.dw, s.dh, x, y, ch);
                    ASSERT_NEAR(plain[(static_cast<size_t>(y) * s.dw + x) * 4 + ch], want, 2.0)
                        << s.sw << "x" << s.sh << " -> " << s.dw << "x" << s.dh << " at " << x << "," << y;
                }
            }
        }
        for (Kernel k : {Kernel::SSE2, Kernel::AVX2}) {
            std::vector<uint8_t> out(plain.size(), 0);
            ScaleBgra(src.data(), s.sw * 4, s.sw, s.sh, out.data(), s.dw * 4, s.dw, s.dh, k);
            EXPECT_EQ(out, plain) << KernelName(k) << " " << s.sw << "x" << s.sh << " -> " << s.dw << "x" << s.dh;
        }
        // The fused scaled conversion is the scaling followed by the conversion, for every kernel, and a
        // scratch reused across sizes and calls gives the same bytes as a fresh one.
        const int ew = s.dw & ~1, eh = s.dh & ~1;
        std::vector<uint8_t> scaledEven(static_cast<size_t>(ew) * eh * 4);
        ScaleBgra(src.data(), s.sw * 4, s.sw, s.sh, scaledEven.data(), ew * 4, ew, eh, Kernel::Scalar);
        const Planes want = Convert(scaledEven, ew, eh, false, Kernel::Scalar);
        static ScaleScratch reused;
        for (Kernel k : {Kernel::Scalar, Kernel::SSE2, Kernel::AVX2}) {
            for (int round = 0; round < 2; ++round) {
                Planes got(ew, eh);
                ScaleAndConvertBgraToNv12(src.data(), s.sw * 4, s.sw, s.sh, got.y.data(), ew, got.uv.data(), ew, ew, eh,
                                          false, reused, k);
                EXPECT_EQ(got.y, want.y) << KernelName(k);
                EXPECT_EQ(got.uv, want.uv) << KernelName(k);
            }
        }
    }
}

namespace {

// A plane inside a larger buffer: rows of `pitch` bytes starting `shift` bytes past the buffer's start,
// so the kernels meet every alignment; everything outside the written pixels must keep its fill.
struct Strided {
    std::vector<uint8_t> bytes;
    int pitch, shift;
    Strided(int rowBytes, int rows, int pad, int shift_)
        : bytes(static_cast<size_t>(rowBytes + pad) * rows + shift_ + 64, 0xAA), pitch(rowBytes + pad), shift(shift_) {}
    uint8_t* at() { return bytes.data() + shift; }
};

// The conversion laid out plainly: source and planes packed, plain kernel.
Planes PlainConversion(const Strided& src, int w, int h, bool full) {
    std::vector<uint8_t> packed(static_cast<size_t>(w) * h * 4);
    for (int r = 0; r < h; ++r) {
        std::copy_n(src.bytes.data() + src.shift + static_cast<size_t>(r) * src.pitch, static_cast<size_t>(w) * 4,
                    packed.begin() + static_cast<ptrdiff_t>(r) * w * 4);
    }
    return Convert(packed, w, h, full, Kernel::Scalar);
}

// Rows of the plane in `out` equal `want` (packed, rowBytes a row), and the bytes around them kept the fill.
void ExpectPlane(const Strided& out, const std::vector<uint8_t>& want, int rowBytes, int rows, const std::string& what) {
    for (int r = 0; r < rows; ++r) {
        const uint8_t* row = out.bytes.data() + out.shift + static_cast<size_t>(r) * out.pitch;
        ASSERT_TRUE(std::equal(row, row + rowBytes, want.begin() + static_cast<ptrdiff_t>(r) * rowBytes))
            << what << " row " << r;
        for (int k = rowBytes; k < out.pitch && r + 1 < rows; ++k) ASSERT_EQ(row[k], 0xAA) << what << " pad of row " << r;
    }
    for (int k = 0; k < out.shift; ++k) ASSERT_EQ(out.bytes[k], 0xAA) << what << " before the plane";
    const size_t end = out.shift + static_cast<size_t>(rows - 1) * out.pitch + rowBytes;
    for (size_t k = end; k < out.bytes.size(); ++k) ASSERT_EQ(out.bytes[k], 0xAA) << what << " after the plane";
}

}  // namespace

// Odd sizes (the odd last row and column are left alone), padded strides and every plane alignment, so
// the streamed and the unaligned stores, their heads and tails all run: every kernel writes the plain
// kernel's bytes and nothing else.
TEST(Nv12Kernels, ConversionMatchesThePlainPathOnOddSizesStridesAndAlignments) {
    std::mt19937 rng(5);
    const struct { int w, h; } sizes[] = {{33, 5}, {64, 4}, {97, 7}, {130, 6}, {255, 3}, {1921, 3}};
    for (const auto& s : sizes) {
        const int ew = s.w & ~1, eh = s.h & ~1;
        for (int shift : {0, 2, 16, 30}) {
            for (int pad : {0, 4, 36}) {
                Strided src(s.w * 4, s.h, pad * 4, (shift * 4) % 64);
                for (auto& b : src.bytes) b = static_cast<uint8_t>(rng());
                for (bool full : {false, true}) {
                    const Planes want = PlainConversion(src, ew, eh, full);
                    for (Kernel k : {Kernel::SSE2, Kernel::AVX2, Kernel::Auto}) {
                        Strided y(ew, eh, pad, shift), uv(ew, eh / 2, pad + 6, (shift * 3) % 32);
                        ConvertBgraToNv12(src.at(), src.pitch, y.at(), y.pitch, uv.at(), uv.pitch, s.w, s.h, full, k);
                        const std::string what = std::string(KernelName(k)) + " " + std::to_string(s.w) + "x" +
                                                 std::to_string(s.h) + " shift " + std::to_string(shift) + " pad " +
                                                 std::to_string(pad);
                        ExpectPlane(y, want.y, ew, eh, what + " luma");
                        ExpectPlane(uv, want.uv, ew, eh / 2, what + " chroma");
                    }
                }
            }
        }
    }
}

// Exactly 2:1 takes its own one-pass path: the same bytes as scaling with the plain kernel and then
// converting, on odd output widths, padded strides and shifted planes.
TEST(Nv12Kernels, HalvingMatchesScalingThenConvertingOnStridesAndAlignments) {
    std::mt19937 rng(9);
    const struct { int dw, dh; } sizes[] = {{2, 2}, {30, 4}, {32, 2}, {66, 6}, {98, 10}, {160, 4}, {1920, 2}};
    for (const auto& s : sizes) {
        const int sw = s.dw * 2, sh = s.dh * 2;
        for (int shift : {0, 2, 16}) {
            for (int pad : {0, 12}) {
                Strided src(sw * 4, sh, pad * 4, shift * 4);
                for (auto& b : src.bytes) b = static_cast<uint8_t>(rng());
                std::vector<uint8_t> scaled(static_cast<size_t>(s.dw) * s.dh * 4);
                ScaleBgra(src.at(), src.pitch, sw, sh, scaled.data(), s.dw * 4, s.dw, s.dh, Kernel::Scalar);
                for (bool full : {false, true}) {
                    const Planes want = Convert(scaled, s.dw, s.dh, full, Kernel::Scalar);
                    for (Kernel k : {Kernel::SSE2, Kernel::AVX2, Kernel::Auto}) {
                        Strided y(s.dw, s.dh, pad, shift), uv(s.dw, s.dh / 2, pad + 2, shift / 2);
                        ScaleScratch scratch;
                        ScaleAndConvertBgraToNv12(src.at(), src.pitch, sw, sh, y.at(), y.pitch, uv.at(), uv.pitch, s.dw,
                                                  s.dh, full, scratch, k);
                        const std::string what = std::string(KernelName(k)) + " " + std::to_string(s.dw) + "x" +
                                                 std::to_string(s.dh) + " shift " + std::to_string(shift);
                        ExpectPlane(y, want.y, s.dw, s.dh, what + " luma");
                        ExpectPlane(uv, want.uv, s.dw, s.dh / 2, what + " chroma");
                    }
                }
            }
        }
    }
}
