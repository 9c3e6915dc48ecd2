// The AVX2 kernel of the BGRA -> NV12 conversion (this file is compiled with -mavx2 and only called when
// the CPU has AVX2).
#include <immintrin.h>

#include "Platform/gfx/nv12.h"

namespace Platform::gfx::nv12::detail {

namespace {

// Luma of eight BGRA pixels, in order, as eight 32-bit values.
inline __m256i Luma8(__m256i px, __m256i cy, __m256i bias) {
    const __m256i z = _mm256_setzero_si256();
    const __m256 a = _mm256_castsi256_ps(_mm256_madd_epi16(_mm256_unpacklo_epi8(px, z), cy));
    const __m256 b = _mm256_castsi256_ps(_mm256_madd_epi16(_mm256_unpackhi_epi8(px, z), cy));
    const __m256i ev = _mm256_castps_si256(_mm256_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)));
    const __m256i od = _mm256_castps_si256(_mm256_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)));
    return _mm256_srai_epi32(_mm256_add_epi32(_mm256_add_epi32(ev, od), bias), 15);
}

// U V pairs of the four 2x2 blocks of eight pixels in each of two rows, in order.
inline __m256i Chroma8(__m256i a, __m256i b, __m256i cu, __m256i cv, __m256i bias) {
    const __m256i z = _mm256_setzero_si256();
    __m256i lo = _mm256_add_epi16(_mm256_unpacklo_epi8(a, z), _mm256_unpacklo_epi8(b, z));
    __m256i hi = _mm256_add_epi16(_mm256_unpackhi_epi8(a, z), _mm256_unpackhi_epi8(b, z));
    lo = _mm256_add_epi16(lo, _mm256_srli_si256(lo, 8));
    hi = _mm256_add_epi16(hi, _mm256_srli_si256(hi, 8));
    const __m256i blk = _mm256_unpacklo_epi64(lo, hi);
    const __m256 mu = _mm256_castsi256_ps(_mm256_madd_epi16(blk, cu));
    const __m256 mv = _mm256_castsi256_ps(_mm256_madd_epi16(blk, cv));
    const __m256i ev = _mm256_castps_si256(_mm256_shuffle_ps(mu, mv, _MM_SHUFFLE(2, 0, 2, 0)));
    const __m256i od = _mm256_castps_si256(_mm256_shuffle_ps(mu, mv, _MM_SHUFFLE(3, 1, 3, 1)));
    const __m256i s = _mm256_srai_epi32(_mm256_add_epi32(_mm256_add_epi32(ev, od), bias), 17);
    return _mm256_shuffle_epi32(s, _MM_SHUFFLE(3, 1, 2, 0));
}

}  // namespace

int RowsAVX2(const uint8_t* r0, const uint8_t* r1, uint8_t* y0, uint8_t* y1, uint8_t* uv, int width, bool full) {
    const Coefficients& c = CoefficientsFor(full);
    const __m256i cy = _mm256_setr_epi16(c.yB, c.yG, c.yR, 0, c.yB, c.yG, c.yR, 0, c.yB, c.yG, c.yR, 0, c.yB, c.yG, c.yR, 0);
    const __m256i cu = _mm256_setr_epi16(c.uB, c.uG, c.uR, 0, c.uB, c.uG, c.uR, 0, c.uB, c.uG, c.uR, 0, c.uB, c.uG, c.uR, 0);
    const __m256i cv = _mm256_setr_epi16(c.vB, c.vG, c.vR, 0, c.vB, c.vG, c.vR, 0, c.vB, c.vG, c.vR, 0, c.vB, c.vG, c.vR, 0);
    const __m256i yb = _mm256_set1_epi32(c.yBias);
    const __m256i cb = _mm256_set1_epi32(c.uvBias);
    // packs/packus work inside 128-bit lanes; this puts the 32-bit groups back in order.
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    int x = 0;
    for (; x + 32 <= width; x += 32) {
        const __m256i* p0 = reinterpret_cast<const __m256i*>(r0 + x * 4);
        const __m256i* p1 = reinterpret_cast<const __m256i*>(r1 + x * 4);
        const __m256i a0 = _mm256_loadu_si256(p0), a1 = _mm256_loadu_si256(p0 + 1);
        const __m256i a2 = _mm256_loadu_si256(p0 + 2), a3 = _mm256_loadu_si256(p0 + 3);
        const __m256i b0 = _mm256_loadu_si256(p1), b1 = _mm256_loadu_si256(p1 + 1);
        const __m256i b2 = _mm256_loadu_si256(p1 + 2), b3 = _mm256_loadu_si256(p1 + 3);
        __m256i ya = _mm256_packus_epi16(_mm256_packs_epi32(Luma8(a0, cy, yb), Luma8(a1, cy, yb)),
                                         _mm256_packs_epi32(Luma8(a2, cy, yb), Luma8(a3, cy, yb)));
        __m256i ybv = _mm256_packus_epi16(_mm256_packs_epi32(Luma8(b0, cy, yb), Luma8(b1, cy, yb)),
                                          _mm256_packs_epi32(Luma8(b2, cy, yb), Luma8(b3, cy, yb)));
        __m256i uvv = _mm256_packus_epi16(_mm256_packs_epi32(Chroma8(a0, b0, cu, cv, cb), Chroma8(a1, b1, cu, cv, cb)),
                                          _mm256_packs_epi32(Chroma8(a2, b2, cu, cv, cb), Chroma8(a3, b3, cu, cv, cb)));
        ya = _mm256_permutevar8x32_epi32(ya, order);
        ybv = _mm256_permutevar8x32_epi32(ybv, order);
        uvv = _mm256_permutevar8x32_epi32(uvv, order);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(y0 + x), ya);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(y1 + x), ybv);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(uv + x), uvv);
    }
    return x;
}

int BlendRowsAVX2(const uint8_t* a, const uint8_t* b, int fy, int16_t* out, int n) {
    const __m256i wa = _mm256_set1_epi16(static_cast<int16_t>(128 - fy));
    const __m256i wb = _mm256_set1_epi16(static_cast<int16_t>(fy));
    int k = 0;
    for (; k + 32 <= n; k += 32) {
        const __m256i a0 = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + k)));
        const __m256i a1 = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + k + 16)));
        const __m256i b0 = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + k)));
        const __m256i b1 = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + k + 16)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + k),
                            _mm256_add_epi16(_mm256_mullo_epi16(a0, wa), _mm256_mullo_epi16(b0, wb)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + k + 16),
                            _mm256_add_epi16(_mm256_mullo_epi16(a1, wa), _mm256_mullo_epi16(b1, wb)));
    }
    return k;
}

int BlendColumnsAVX2(const int16_t* row, const int32_t* offsets, const int32_t* weights, uint8_t* out, int count) {
    const __m256i bias = _mm256_set1_epi32(8192);
    // Two output pixels, one per 128-bit lane: their neighbours' channels interleaved, times their weights.
    auto two = [&](int i) {
        const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + offsets[i]));
        const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + offsets[i + 1]));
        const __m256i v = _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1);
        const __m256i pairs = _mm256_unpacklo_epi16(v, _mm256_srli_si256(v, 8));
        const __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(weights + i * 4));
        return _mm256_srai_epi32(_mm256_add_epi32(_mm256_madd_epi16(pairs, w), bias), 14);
    };
    // packs/packus work inside lanes: lane 0 ends with pixels 0 2 4 6, lane 1 with 1 3 5 7.
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    int i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m256i p0123 = _mm256_packs_epi32(two(i), two(i + 2));
        const __m256i p4567 = _mm256_packs_epi32(two(i + 4), two(i + 6));
        const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(p0123, p4567), order);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i * 4), bytes);
    }
    return i;
}

}  // namespace Platform::gfx::nv12::detail
