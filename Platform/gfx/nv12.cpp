// BGRA -> NV12: coefficients, the plain C++ and SSE2 kernels, the dispatcher and the bilinear scaler.
#include "Platform/gfx/nv12.h"

#include <emmintrin.h>
#include <xmmintrin.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace Platform::gfx::nv12 {
namespace detail {

namespace {

int16_t Fix(double v) { return static_cast<int16_t>(std::lround(v * 32768.0)); }

// BT.709: Y = 0.2126 R + 0.7152 G + 0.0722 B; Cb = (B - Y) / 1.8556; Cr = (R - Y) / 1.5748.
Coefficients Make(bool full) {
    const double kr = 0.2126, kg = 0.7152, kb = 0.0722;
    const double ys = full ? 1.0 : 219.0 / 255.0;
    const double cs = full ? 1.0 : 224.0 / 255.0;
    Coefficients c{};
    c.yR = Fix(kr * ys);
    c.yG = Fix(kg * ys);
    c.yB = Fix(kb * ys);
    c.uB = Fix(0.5 * cs);
    c.uR = Fix(-kr / 1.8556 * cs);
    c.uG = static_cast<int16_t>(-(c.uB + c.uR));  // grey stays at 128 exactly
    c.vR = Fix(0.5 * cs);
    c.vB = Fix(-kb / 1.5748 * cs);
    c.vG = static_cast<int16_t>(-(c.vR + c.vB));
    c.yBias = ((full ? 0 : 16) << 15) + (1 << 14);
    c.uvBias = (128 << 17) + (1 << 16);
    return c;
}

inline uint8_t Clamp255(int v) { return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); }

}  // namespace

const Coefficients& CoefficientsFor(bool full) {
    static const Coefficients limited = Make(false);
    static const Coefficients fullRange = Make(true);
    return full ? fullRange : limited;
}

void RowsScalar(const uint8_t* r0, const uint8_t* r1, uint8_t* y0, uint8_t* y1, uint8_t* uv, int width, bool full) {
    const Coefficients& c = CoefficientsFor(full);
    auto luma = [&c](const uint8_t* p) {
        return Clamp255((c.yB * p[0] + c.yG * p[1] + c.yR * p[2] + c.yBias) >> 15);
    };
    for (int x = 0; x + 1 < width; x += 2) {
        const uint8_t* a = r0 + x * 4;
        const uint8_t* b = r1 + x * 4;
        y0[x] = luma(a);
        y0[x + 1] = luma(a + 4);
        y1[x] = luma(b);
        y1[x + 1] = luma(b + 4);
        const int sb = a[0] + a[4] + b[0] + b[4];
        const int sg = a[1] + a[5] + b[1] + b[5];
        const int sr = a[2] + a[6] + b[2] + b[6];
        uv[x] = Clamp255((c.uB * sb + c.uG * sg + c.uR * sr + c.uvBias) >> 17);
        uv[x + 1] = Clamp255((c.vB * sb + c.vG * sg + c.vR * sr + c.uvBias) >> 17);
    }
}

namespace {

// Luma of four BGRA pixels as four 32-bit values.
inline __m128i Luma4(__m128i px, __m128i cy, __m128i bias) {
    const __m128i z = _mm_setzero_si128();
    const __m128 a = _mm_castsi128_ps(_mm_madd_epi16(_mm_unpacklo_epi8(px, z), cy));
    const __m128 b = _mm_castsi128_ps(_mm_madd_epi16(_mm_unpackhi_epi8(px, z), cy));
    const __m128i ev = _mm_castps_si128(_mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)));
    const __m128i od = _mm_castps_si128(_mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)));
    return _mm_srai_epi32(_mm_add_epi32(_mm_add_epi32(ev, od), bias), 15);
}

// U0 V0 U1 V1 of the two 2x2 blocks of four pixels in each of two rows.
inline __m128i Chroma4(__m128i a, __m128i b, __m128i cu, __m128i cv, __m128i bias) {
    const __m128i z = _mm_setzero_si128();
    __m128i lo = _mm_add_epi16(_mm_unpacklo_epi8(a, z), _mm_unpacklo_epi8(b, z));
    __m128i hi = _mm_add_epi16(_mm_unpackhi_epi8(a, z), _mm_unpackhi_epi8(b, z));
    lo = _mm_add_epi16(lo, _mm_srli_si128(lo, 8));
    hi = _mm_add_epi16(hi, _mm_srli_si128(hi, 8));
    const __m128i blk = _mm_unpacklo_epi64(lo, hi);
    const __m128 mu = _mm_castsi128_ps(_mm_madd_epi16(blk, cu));
    const __m128 mv = _mm_castsi128_ps(_mm_madd_epi16(blk, cv));
    const __m128i ev = _mm_castps_si128(_mm_shuffle_ps(mu, mv, _MM_SHUFFLE(2, 0, 2, 0)));
    const __m128i od = _mm_castps_si128(_mm_shuffle_ps(mu, mv, _MM_SHUFFLE(3, 1, 3, 1)));
    const __m128i s = _mm_srai_epi32(_mm_add_epi32(_mm_add_epi32(ev, od), bias), 17);
    return _mm_shuffle_epi32(s, _MM_SHUFFLE(3, 1, 2, 0));
}

}  // namespace

int RowsSSE2(const uint8_t* r0, const uint8_t* r1, uint8_t* y0, uint8_t* y1, uint8_t* uv, int width, bool full) {
    const Coefficients& c = CoefficientsFor(full);
    const __m128i cy = _mm_set_epi16(0, c.yR, c.yG, c.yB, 0, c.yR, c.yG, c.yB);
    const __m128i cu = _mm_set_epi16(0, c.uR, c.uG, c.uB, 0, c.uR, c.uG, c.uB);
    const __m128i cv = _mm_set_epi16(0, c.vR, c.vG, c.vB, 0, c.vR, c.vG, c.vB);
    const __m128i yb = _mm_set1_epi32(c.yBias);
    const __m128i cb = _mm_set1_epi32(c.uvBias);
    int x = 0;
    for (; x + 16 <= width; x += 16) {
        const __m128i* p0 = reinterpret_cast<const __m128i*>(r0 + x * 4);
        const __m128i* p1 = reinterpret_cast<const __m128i*>(r1 + x * 4);
        const __m128i a0 = _mm_loadu_si128(p0), a1 = _mm_loadu_si128(p0 + 1);
        const __m128i a2 = _mm_loadu_si128(p0 + 2), a3 = _mm_loadu_si128(p0 + 3);
        const __m128i b0 = _mm_loadu_si128(p1), b1 = _mm_loadu_si128(p1 + 1);
        const __m128i b2 = _mm_loadu_si128(p1 + 2), b3 = _mm_loadu_si128(p1 + 3);
        const __m128i ya = _mm_packus_epi16(_mm_packs_epi32(Luma4(a0, cy, yb), Luma4(a1, cy, yb)),
                                            _mm_packs_epi32(Luma4(a2, cy, yb), Luma4(a3, cy, yb)));
        const __m128i ybv = _mm_packus_epi16(_mm_packs_epi32(Luma4(b0, cy, yb), Luma4(b1, cy, yb)),
                                             _mm_packs_epi32(Luma4(b2, cy, yb), Luma4(b3, cy, yb)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(y0 + x), ya);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(y1 + x), ybv);
        const __m128i uvv = _mm_packus_epi16(_mm_packs_epi32(Chroma4(a0, b0, cu, cv, cb), Chroma4(a1, b1, cu, cv, cb)),
                                             _mm_packs_epi32(Chroma4(a2, b2, cu, cv, cb), Chroma4(a3, b3, cu, cv, cb)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(uv + x), uvv);
    }
    return x;
}

}  // namespace detail

Kernel BestKernel() {
    static const Kernel best = [] {
        __builtin_cpu_init();
        if (__builtin_cpu_supports("avx2")) return Kernel::AVX2;
        return Kernel::SSE2;  // every x86-64 CPU has SSE2
    }();
    return best;
}

const char* KernelName(Kernel k) {
    switch (k) {
    case Kernel::Auto: return "auto";
    case Kernel::Scalar: return "scalar";
    case Kernel::SSE2: return "sse2";
    case Kernel::AVX2: return "avx2";
    }
    return "?";
}

namespace {

// The even column from which the vector stores of the three rows are 32-byte aligned, or -1 when there is
// none worth streaming from.
int StreamFrom(const uint8_t* y0, const uint8_t* y1, const uint8_t* uv, int width) {
    const int head = static_cast<int>((32 - (reinterpret_cast<uintptr_t>(y0) & 31)) & 31);
    if ((head & 1) || head + 32 > width) return -1;
    if ((reinterpret_cast<uintptr_t>(y1 + head) & 31) || (reinterpret_cast<uintptr_t>(uv + head) & 31)) return -1;
    return head;
}

}  // namespace

void ConvertBgraToNv12(const uint8_t* bgra, int bgraPitch, uint8_t* y, int yPitch, uint8_t* uv, int uvPitch,
                       int width, int height, bool fullRange, Kernel kernel) {
    if (kernel == Kernel::Auto || (kernel == Kernel::AVX2 && BestKernel() != Kernel::AVX2)) kernel = BestKernel();
    width &= ~1;
    height &= ~1;
    bool streamed = false;
    for (int row = 0; row < height; row += 2) {
        const uint8_t* r0 = bgra + static_cast<ptrdiff_t>(row) * bgraPitch;
        const uint8_t* r1 = r0 + bgraPitch;
        uint8_t* y0 = y + static_cast<ptrdiff_t>(row) * yPitch;
        uint8_t* y1 = y0 + yPitch;
        uint8_t* c = uv + static_cast<ptrdiff_t>(row / 2) * uvPitch;
        int done = 0;
        if (kernel == Kernel::AVX2) {
            const int from = StreamFrom(y0, y1, c, width);
            if (from >= 0) {
                // The head up to the aligned column: one vector step with ordinary stores (it overlaps
                // the first streamed step, which writes the same bytes again).
                if (from > 0) detail::RowsAVX2(r0, r1, y0, y1, c, 32, fullRange);
                done = from + detail::RowsAVX2Streamed(r0 + from * 4, r1 + from * 4, y0 + from, y1 + from, c + from,
                                                       width - from, fullRange);
                streamed = true;
            } else {
                done = detail::RowsAVX2(r0, r1, y0, y1, c, width, fullRange);
            }
        } else if (kernel == Kernel::SSE2) {
            done = detail::RowsSSE2(r0, r1, y0, y1, c, width, fullRange);
        }
        if (done < width) {
            detail::RowsScalar(r0 + done * 4, r1 + done * 4, y0 + done, y1 + done, c + done, width - done, fullRange);
        }
    }
    // Streamed stores are weakly ordered: make them visible before the planes are handed on.
    if (streamed) _mm_sfence();
}

namespace detail {

void BlendRowsScalar(const uint8_t* a, const uint8_t* b, int fy, int16_t* out, int n) {
    const int wa = 128 - fy;
    for (int k = 0; k < n; ++k) out[k] = static_cast<int16_t>(a[k] * wa + b[k] * fy);
}

int BlendRowsSSE2(const uint8_t* a, const uint8_t* b, int fy, int16_t* out, int n) {
    const __m128i z = _mm_setzero_si128();
    const __m128i wa = _mm_set1_epi16(static_cast<int16_t>(128 - fy));
    const __m128i wb = _mm_set1_epi16(static_cast<int16_t>(fy));
    int k = 0;
    for (; k + 16 <= n; k += 16) {
        const __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + k));
        const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + k));
        const __m128i lo = _mm_add_epi16(_mm_mullo_epi16(_mm_unpacklo_epi8(va, z), wa),
                                         _mm_mullo_epi16(_mm_unpacklo_epi8(vb, z), wb));
        const __m128i hi = _mm_add_epi16(_mm_mullo_epi16(_mm_unpackhi_epi8(va, z), wa),
                                         _mm_mullo_epi16(_mm_unpackhi_epi8(vb, z), wb));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k), lo);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k + 8), hi);
    }
    return k;
}

void BlendColumnsScalar(const int16_t* row, const int32_t* offsets, const int32_t* weights, uint8_t* out, int count) {
    for (int i = 0; i < count; ++i) {
        const int16_t* p = row + offsets[i];
        const int32_t w = weights[i * 4];
        const int wa = static_cast<int16_t>(w & 0xFFFF), wb = static_cast<int16_t>(w >> 16);
        for (int ch = 0; ch < 4; ++ch) out[i * 4 + ch] = static_cast<uint8_t>((p[ch] * wa + p[ch + 4] * wb + 8192) >> 14);
    }
}

int BlendColumnsSSE2(const int16_t* row, const int32_t* offsets, const int32_t* weights, uint8_t* out, int count) {
    const __m128i bias = _mm_set1_epi32(8192);
    // The two neighbours' four channels, interleaved (a0 b0 a1 b1 ...), times the pixel's two weights.
    auto pixel = [&](int i) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + offsets[i]));
        const __m128i pairs = _mm_unpacklo_epi16(v, _mm_srli_si128(v, 8));
        const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(weights + i * 4));
        return _mm_srai_epi32(_mm_add_epi32(_mm_madd_epi16(pairs, w), bias), 14);
    };
    int i = 0;
    for (; i + 4 <= count; i += 4) {
        const __m128i p01 = _mm_packs_epi32(pixel(i), pixel(i + 1));
        const __m128i p23 = _mm_packs_epi32(pixel(i + 2), pixel(i + 3));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i * 4), _mm_packus_epi16(p01, p23));
    }
    return i;
}

void HalveRowsScalar(const uint8_t* s0, const uint8_t* s1, const uint8_t* s2, const uint8_t* s3, uint8_t* scaled0,
                     uint8_t* scaled1, uint8_t* y0, uint8_t* y1, uint8_t* uv, int width, bool full) {
    auto halve = [width](const uint8_t* a, const uint8_t* b, uint8_t* out) {
        for (int i = 0; i < width * 4; ++i) {
            const int at = (i / 4) * 8 + (i % 4);
            out[i] = static_cast<uint8_t>((a[at] + a[at + 4] + b[at] + b[at + 4] + 2) >> 2);
        }
    };
    halve(s0, s1, scaled0);
    halve(s2, s3, scaled1);
    RowsScalar(scaled0, scaled1, y0, y1, uv, width, full);
}

}  // namespace detail

namespace {

void PrepareScratch(ScaleScratch& s, int srcWidth, int srcHeight, int dstWidth, int dstHeight) {
    if (s.srcWidth == srcWidth && s.srcHeight == srcHeight && s.dstWidth == dstWidth && s.dstHeight == dstHeight) return;
    // Source position of each output column or row, centres aligned, clamped inside; 7-bit fraction.
    auto positions = [](int srcSize, int dstSize, std::vector<int32_t>& index, std::vector<int16_t>& weight) {
        index.resize(dstSize);
        weight.resize(dstSize);
        for (int i = 0; i < dstSize; ++i) {
            double p = (i + 0.5) * srcSize / dstSize - 0.5;
            p = std::clamp(p, 0.0, static_cast<double>(srcSize - 1));
            int at = static_cast<int>(p);
            int f = static_cast<int>(std::lround((p - at) * 128.0));
            if (f == 128) {
                ++at;
                f = 0;
            }
            if (at >= srcSize - 1) {
                at = srcSize - 1;
                f = 0;
            }
            index[i] = at;
            weight[i] = static_cast<int16_t>(f);
        }
    };
    std::vector<int32_t> columns;
    std::vector<int16_t> columnWeight;
    positions(srcWidth, dstWidth, columns, columnWeight);
    positions(srcHeight, dstHeight, s.rowIndex, s.rowWeight);
    s.columnOffset.resize(dstWidth);
    s.columnWeights.resize(static_cast<size_t>(dstWidth) * 4 + 8);
    for (int i = 0; i < dstWidth; ++i) {
        s.columnOffset[i] = columns[i] * 4;
        const uint32_t pair = static_cast<uint16_t>(128 - columnWeight[i]) | (static_cast<uint32_t>(columnWeight[i]) << 16);
        for (int k = 0; k < 4; ++k) s.columnWeights[i * 4 + k] = static_cast<int32_t>(pair);
    }
    // The last column's neighbour lies one pixel past the row, with weight 0: padding, zeroed once.
    s.blended.assign(static_cast<size_t>(srcWidth) * 4 + 16, 0);
    s.rows.assign(static_cast<size_t>(dstWidth) * 8 + 64, 0);
    s.srcWidth = srcWidth;
    s.srcHeight = srcHeight;
    s.dstWidth = dstWidth;
    s.dstHeight = dstHeight;
}

void ScaleRow(const uint8_t* src, int srcPitch, const ScaleScratch& s, int j, uint8_t* out, Kernel kernel) {
    const int sy = s.rowIndex[j];
    const int fy = s.rowWeight[j];
    const uint8_t* a = src + static_cast<ptrdiff_t>(sy) * srcPitch;
    const uint8_t* b = fy ? a + srcPitch : a;
    int16_t* blended = const_cast<int16_t*>(s.blended.data());
    const int n = s.srcWidth * 4;
    int done = 0;
    if (kernel == Kernel::AVX2) done = detail::BlendRowsAVX2(a, b, fy, blended, n);
    else if (kernel == Kernel::SSE2) done = detail::BlendRowsSSE2(a, b, fy, blended, n);
    detail::BlendRowsScalar(a + done, b + done, fy, blended + done, n - done);
    done = 0;
    if (kernel == Kernel::AVX2) {
        done = detail::BlendColumnsAVX2(blended, s.columnOffset.data(), s.columnWeights.data(), out, s.dstWidth);
    } else if (kernel == Kernel::SSE2) {
        done = detail::BlendColumnsSSE2(blended, s.columnOffset.data(), s.columnWeights.data(), out, s.dstWidth);
    }
    detail::BlendColumnsScalar(blended, s.columnOffset.data() + done, s.columnWeights.data() + done * 4, out + done * 4,
                               s.dstWidth - done);
}

Kernel Resolve(Kernel kernel) {
    if (kernel == Kernel::Auto || (kernel == Kernel::AVX2 && BestKernel() != Kernel::AVX2)) return BestKernel();
    return kernel;
}

}  // namespace

void ScaleAndConvertBgraToNv12(const uint8_t* src, int srcPitch, int srcWidth, int srcHeight, uint8_t* y,
                               int yPitch, uint8_t* uv, int uvPitch, int dstWidth, int dstHeight, bool fullRange,
                               ScaleScratch& scratch, Kernel kernel) {
    dstWidth &= ~1;
    dstHeight &= ~1;
    if (srcWidth <= 0 || srcHeight <= 0 || dstWidth <= 0 || dstHeight <= 0) return;
    kernel = Resolve(kernel);
    PrepareScratch(scratch, srcWidth, srcHeight, dstWidth, dstHeight);
    uint8_t* r0 = scratch.rows.data();
    uint8_t* r1 = r0 + static_cast<size_t>(dstWidth) * 4 + 32;
    // At exactly 2:1 both blends of the bilinear scaler weigh 64 of 128, so each output pixel is the
    // rounded average of its 2x2 block: one pass over four source rows per output row pair.
    const bool halving = kernel == Kernel::AVX2 && srcWidth == 2 * dstWidth && srcHeight == 2 * dstHeight;
    bool streamed = false;
    for (int row = 0; row < dstHeight; row += 2) {
        uint8_t* y0 = y + static_cast<ptrdiff_t>(row) * yPitch;
        uint8_t* y1 = y0 + yPitch;
        uint8_t* c = uv + static_cast<ptrdiff_t>(row / 2) * uvPitch;
        if (halving) {
            const uint8_t* s0 = src + static_cast<ptrdiff_t>(row) * 2 * srcPitch;
            const uint8_t* s1 = s0 + srcPitch;
            const uint8_t* s2 = s1 + srcPitch;
            const uint8_t* s3 = s2 + srcPitch;
            int from = StreamFrom(y0, y1, c, dstWidth);
            const bool stream = from >= 0;
            if (!stream) from = 0;
            if (from > 0) detail::HalveRowsScalar(s0, s1, s2, s3, r0, r1, y0, y1, c, from, fullRange);
            const int done = from + detail::HalveRowsAVX2(s0 + from * 8, s1 + from * 8, s2 + from * 8, s3 + from * 8,
                                                          y0 + from, y1 + from, c + from, dstWidth - from, fullRange,
                                                          stream);
            streamed = streamed || stream;
            if (done < dstWidth) {
                detail::HalveRowsScalar(s0 + done * 8, s1 + done * 8, s2 + done * 8, s3 + done * 8, r0, r1, y0 + done,
                                        y1 + done, c + done, dstWidth - done, fullRange);
            }
            continue;
        }
        ScaleRow(src, srcPitch, scratch, row, r0, kernel);
        ScaleRow(src, srcPitch, scratch, row + 1, r1, kernel);
        int done = 0;
        if (kernel == Kernel::AVX2) done = detail::RowsAVX2(r0, r1, y0, y1, c, dstWidth, fullRange);
        else if (kernel == Kernel::SSE2) done = detail::RowsSSE2(r0, r1, y0, y1, c, dstWidth, fullRange);
        if (done < dstWidth) {
            detail::RowsScalar(r0 + done * 4, r1 + done * 4, y0 + done, y1 + done, c + done, dstWidth - done, fullRange);
        }
    }
    if (streamed) _mm_sfence();
}

void ScaleBgra(const uint8_t* src, int srcPitch, int srcWidth, int srcHeight, uint8_t* dst, int dstPitch,
               int dstWidth, int dstHeight, Kernel kernel) {
    if (srcWidth <= 0 || srcHeight <= 0 || dstWidth <= 0 || dstHeight <= 0) return;
    kernel = Resolve(kernel);
    ScaleScratch scratch;
    PrepareScratch(scratch, srcWidth, srcHeight, dstWidth, dstHeight);
    for (int j = 0; j < dstHeight; ++j) ScaleRow(src, srcPitch, scratch, j, dst + static_cast<ptrdiff_t>(j) * dstPitch, kernel);
}

}  // namespace Platform::gfx::nv12
