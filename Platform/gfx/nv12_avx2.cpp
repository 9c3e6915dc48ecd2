// The AVX2 kernel of the BGRA -> NV12 conversion (this file is compiled with -mavx2 and only called when
// the CPU has AVX2).
#include <immintrin.h>

#include "Platform/gfx/nv12.h"

namespace Platform::gfx::nv12::detail {

namespace {

// Luma of eight pixels given as 16-bit channels, pixels 0 1 | 4 5 in lo and 2 3 | 6 7 in hi (the halves
// that unpacking eight BGRA pixels against zero gives), in order, as eight 32-bit values.
inline __m256i LumaWords(__m256i lo, __m256i hi, __m256i cy, __m256i bias) {
    const __m256 a = _mm256_castsi256_ps(_mm256_madd_epi16(lo, cy));
    const __m256 b = _mm256_castsi256_ps(_mm256_madd_epi16(hi, cy));
    const __m256i ev = _mm256_castps_si256(_mm256_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)));
    const __m256i od = _mm256_castps_si256(_mm256_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)));
    return _mm256_srai_epi32(_mm256_add_epi32(_mm256_add_epi32(ev, od), bias), 15);
}

// U V pairs of four 2x2 blocks, in order, from the 16-bit column sums of two rows laid out as LumaWords
// takes its pixels.
inline __m256i ChromaSums(__m256i lo, __m256i hi, __m256i cu, __m256i cv, __m256i bias) {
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

// Luma of eight BGRA pixels, in order, as eight 32-bit values.
inline __m256i Luma8(__m256i px, __m256i cy, __m256i bias) {
    const __m256i z = _mm256_setzero_si256();
    return LumaWords(_mm256_unpacklo_epi8(px, z), _mm256_unpackhi_epi8(px, z), cy, bias);
}

// U V pairs of the four 2x2 blocks of eight pixels in each of two rows, in order.
inline __m256i Chroma8(__m256i a, __m256i b, __m256i cu, __m256i cv, __m256i bias) {
    const __m256i z = _mm256_setzero_si256();
    return ChromaSums(_mm256_add_epi16(_mm256_unpacklo_epi8(a, z), _mm256_unpacklo_epi8(b, z)),
                      _mm256_add_epi16(_mm256_unpackhi_epi8(a, z), _mm256_unpackhi_epi8(b, z)), cu, cv, bias);
}

struct Constants {
    __m256i cy, cu, cv, yb, cb, order;
    explicit Constants(bool full) {
        const Coefficients& c = CoefficientsFor(full);
        cy = _mm256_setr_epi16(c.yB, c.yG, c.yR, 0, c.yB, c.yG, c.yR, 0, c.yB, c.yG, c.yR, 0, c.yB, c.yG, c.yR, 0);
        cu = _mm256_setr_epi16(c.uB, c.uG, c.uR, 0, c.uB, c.uG, c.uR, 0, c.uB, c.uG, c.uR, 0, c.uB, c.uG, c.uR, 0);
        cv = _mm256_setr_epi16(c.vB, c.vG, c.vR, 0, c.vB, c.vG, c.vR, 0, c.vB, c.vG, c.vR, 0, c.vB, c.vG, c.vR, 0);
        yb = _mm256_set1_epi32(c.yBias);
        cb = _mm256_set1_epi32(c.uvBias);
        // packs/packus work inside 128-bit lanes; this puts the 32-bit groups back in order.
        order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    }
};

// Streamed stores bypass the caches (the planes are written once and read by someone else later); they
// need 32-byte aligned addresses.
template <bool Stream>
inline void Store(uint8_t* p, __m256i v) {
    if constexpr (Stream) {
        _mm256_stream_si256(reinterpret_cast<__m256i*>(p), v);
    } else {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
    }
}

// Packs four groups of eight 32-bit values (each in order) into 32 bytes in order.
inline __m256i Pack32(__m256i a, __m256i b, __m256i c, __m256i d, __m256i order) {
    return _mm256_permutevar8x32_epi32(_mm256_packus_epi16(_mm256_packs_epi32(a, b), _mm256_packs_epi32(c, d)), order);
}

// The unscaled kernel splits each pixel into its even bytes (B, R) and odd bytes (G, A) as 16-bit words
// with a mask and a shift instead of unpacking: one multiply-add of each gives a pixel's products in its
// own 32-bit slot, so the sums stay in pixel order and only the final packing shuffles.
struct SplitConstants {
    __m256i lowBytes, yBR, yG, uvBR, uvG, yb, cb, order;
    explicit SplitConstants(bool full) {
        const Coefficients& c = CoefficientsFor(full);
        auto pair = [](int16_t lo, int16_t hi) {
            return _mm256_set1_epi32(static_cast<int32_t>(static_cast<uint16_t>(lo) |
                                                          (static_cast<uint32_t>(static_cast<uint16_t>(hi)) << 16)));
        };
        lowBytes = _mm256_set1_epi32(0x00FF00FF);
        yBR = pair(c.yB, c.yR);
        yG = pair(c.yG, 0);
        // U's factors in the even 32-bit slots, V's in the odd ones.
        uvBR = _mm256_blend_epi32(pair(c.uB, c.uR), pair(c.vB, c.vR), 0xAA);
        uvG = _mm256_blend_epi32(pair(c.uG, 0), pair(c.vG, 0), 0xAA);
        yb = _mm256_set1_epi32(c.yBias);
        cb = _mm256_set1_epi32(c.uvBias);
        order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    }
};

// Luma of eight pixels from their split bytes, in order, as 32-bit values.
inline __m256i SplitLuma(__m256i even, __m256i odd, const SplitConstants& k) {
    const __m256i sum = _mm256_add_epi32(_mm256_madd_epi16(even, k.yBR), _mm256_madd_epi16(odd, k.yG));
    return _mm256_srai_epi32(_mm256_add_epi32(sum, k.yb), 15);
}

// U V of the four 2x2 blocks of eight pixels in two rows, in order, from the rows' split bytes: the two
// rows added, then each pixel's sums added to its block neighbour's (both slots of a block hold the
// block's sums), so one multiply-add gives U in a block's even slot and V in its odd one.
inline __m256i SplitChroma(__m256i evenA, __m256i oddA, __m256i evenB, __m256i oddB, const SplitConstants& k) {
    __m256i e = _mm256_add_epi16(evenA, evenB);
    __m256i o = _mm256_add_epi16(oddA, oddB);
    e = _mm256_add_epi16(e, _mm256_shuffle_epi32(e, _MM_SHUFFLE(2, 3, 0, 1)));
    o = _mm256_add_epi16(o, _mm256_shuffle_epi32(o, _MM_SHUFFLE(2, 3, 0, 1)));
    const __m256i uv = _mm256_add_epi32(_mm256_madd_epi16(e, k.uvBR), _mm256_madd_epi16(o, k.uvG));
    return _mm256_srai_epi32(_mm256_add_epi32(uv, k.cb), 17);
}

template <bool Stream>
int Rows(const uint8_t* r0, const uint8_t* r1, uint8_t* y0, uint8_t* y1, uint8_t* uv, int width, bool full) {
    const SplitConstants k(full);
    int x = 0;
    for (; x + 32 <= width; x += 32) {
        __m256i ya[2], yb[2], c[2];
        for (int h = 0; h < 2; ++h) {
            __m256i la[2], lb[2], lc[2];
            for (int g = 0; g < 2; ++g) {
                const int at = (x + h * 16 + g * 8) * 4;
                const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r0 + at));
                const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r1 + at));
                const __m256i ea = _mm256_and_si256(a, k.lowBytes), oa = _mm256_srli_epi16(a, 8);
                const __m256i eb = _mm256_and_si256(b, k.lowBytes), ob = _mm256_srli_epi16(b, 8);
                la[g] = SplitLuma(ea, oa, k);
                lb[g] = SplitLuma(eb, ob, k);
                lc[g] = SplitChroma(ea, oa, eb, ob, k);
            }
            ya[h] = _mm256_packs_epi32(la[0], la[1]);
            yb[h] = _mm256_packs_epi32(lb[0], lb[1]);
            c[h] = _mm256_packs_epi32(lc[0], lc[1]);
        }
        Store<Stream>(y0 + x, _mm256_permutevar8x32_epi32(_mm256_packus_epi16(ya[0], ya[1]), k.order));
        Store<Stream>(y1 + x, _mm256_permutevar8x32_epi32(_mm256_packus_epi16(yb[0], yb[1]), k.order));
        Store<Stream>(uv + x, _mm256_permutevar8x32_epi32(_mm256_packus_epi16(c[0], c[1]), k.order));
    }
    return x;
}

inline __m256i Load2(const uint8_t* p, int first, int second) {
    return _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + first))),
                                   _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + second)), 1);
}

// Eight output pixels of a 2:1 reduction from 16 source pixels of two rows, each the rounded average of
// its 2x2 block, as 16-bit channels: pixels 0 1 | 4 5 in lo and 2 3 | 6 7 in hi.
inline void Halve8(const uint8_t* a, const uint8_t* b, __m256i& lo, __m256i& hi) {
    // Each lane: channels of pixel pairs side by side, so one multiply-add of bytes sums a pair.
    const __m256i pairs = _mm256_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15,
                                           0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15);
    const __m256i ones = _mm256_set1_epi8(1);
    const __m256i two = _mm256_set1_epi16(2);
    auto sum = [&](__m256i v) { return _mm256_maddubs_epi16(_mm256_shuffle_epi8(v, pairs), ones); };
    lo = _mm256_add_epi16(sum(Load2(a, 0, 32)), sum(Load2(b, 0, 32)));
    hi = _mm256_add_epi16(sum(Load2(a, 16, 48)), sum(Load2(b, 16, 48)));
    lo = _mm256_srli_epi16(_mm256_add_epi16(lo, two), 2);
    hi = _mm256_srli_epi16(_mm256_add_epi16(hi, two), 2);
}

template <bool Stream>
int HalveRows(const uint8_t* s0, const uint8_t* s1, const uint8_t* s2, const uint8_t* s3, uint8_t* y0, uint8_t* y1,
              uint8_t* uv, int width, bool full) {
    const Constants k(full);
    int x = 0;
    for (; x + 32 <= width; x += 32) {
        __m256i ya[4], yb[4], c[4];
        for (int g = 0; g < 4; ++g) {
            const int at = (x + g * 8) * 8;  // 16 source pixels per 8 output pixels
            __m256i alo, ahi, blo, bhi;
            Halve8(s0 + at, s1 + at, alo, ahi);
            Halve8(s2 + at, s3 + at, blo, bhi);
            ya[g] = LumaWords(alo, ahi, k.cy, k.yb);
            yb[g] = LumaWords(blo, bhi, k.cy, k.yb);
            c[g] = ChromaSums(_mm256_add_epi16(alo, blo), _mm256_add_epi16(ahi, bhi), k.cu, k.cv, k.cb);
        }
        Store<Stream>(y0 + x, Pack32(ya[0], ya[1], ya[2], ya[3], k.order));
        Store<Stream>(y1 + x, Pack32(yb[0], yb[1], yb[2], yb[3], k.order));
        Store<Stream>(uv + x, Pack32(c[0], c[1], c[2], c[3], k.order));
    }
    return x;
}

}  // namespace

int RowsAVX2(const uint8_t* r0, const uint8_t* r1, uint8_t* y0, uint8_t* y1, uint8_t* uv, int width, bool full) {
    return Rows<false>(r0, r1, y0, y1, uv, width, full);
}

int RowsAVX2Streamed(const uint8_t* r0, const uint8_t* r1, uint8_t* y0, uint8_t* y1, uint8_t* uv, int width,
                     bool full) {
    return Rows<true>(r0, r1, y0, y1, uv, width, full);
}

int HalveRowsAVX2(const uint8_t* s0, const uint8_t* s1, const uint8_t* s2, const uint8_t* s3, uint8_t* y0,
                  uint8_t* y1, uint8_t* uv, int width, bool full, bool stream) {
    return stream ? HalveRows<true>(s0, s1, s2, s3, y0, y1, uv, width, full)
                  : HalveRows<false>(s0, s1, s2, s3, y0, y1, uv, width, full);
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
