// BGRA -> NV12 colour conversion, BT.709, limited (16-235 / 16-240) or full (0-255) range, 4:2:0 chroma
// as the average of each 2x2 block. Vectorised kernels (SSE2, AVX2) are picked at run time; the plain C++
// kernel computes the same fixed-point formulas, so every kernel gives identical bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Platform::gfx::nv12 {

enum class Kernel { Auto, Scalar, SSE2, AVX2 };

// The fastest kernel this CPU runs.
Kernel BestKernel();
const char* KernelName(Kernel k);

// Converts width x height pixels (both even) of BGRA rows into a luma plane and an interleaved chroma
// plane of height / 2 rows, in one pass over the source. A kernel the CPU lacks falls back to the best one
// it has. The AVX2 kernel streams its stores past the caches where the plane rows allow it (32-byte
// aligned from some even column on); the bytes are the same either way.
void ConvertBgraToNv12(const uint8_t* bgra, int bgraPitch, uint8_t* y, int yPitch, uint8_t* uv, int uvPitch,
                       int width, int height, bool fullRange, Kernel kernel = Kernel::Auto);

// Bilinear scaling with centres aligned and 7-bit weights: each output row blends two source rows
// (weights summing to 128, kept in 16 bits), then two neighbouring columns of that row. Every kernel gives
// the same bytes.
//
// What a scaled conversion keeps between calls: the column and row tables of the last sizes and the few
// rows it works on, so that a frame allocates nothing and no full-frame intermediate exists.
struct ScaleScratch {
    int srcWidth = 0, srcHeight = 0, dstWidth = 0, dstHeight = 0;
    std::vector<int32_t> columnOffset;  // first of the two source values of each output column (x 4)
    std::vector<int32_t> columnWeights;  // per output column, its two weights as int16 pairs, four times
    std::vector<int32_t> rowIndex;       // first source row of each output row
    std::vector<int16_t> rowWeight;      // weight of the second source row, 0..127
    std::vector<int16_t> blended;        // one vertically blended source row, padded
    std::vector<uint8_t> rows;           // two scaled BGRA rows, padded
};

// Scales the BGRA rectangle to dstWidth x dstHeight (both even) and converts it into the planes, row pair
// by row pair. An exact 2:1 reduction (e.g. 3840x2160 -> 1920x1080) takes a fused one-pass path with the
// same bytes.
void ScaleAndConvertBgraToNv12(const uint8_t* src, int srcPitch, int srcWidth, int srcHeight, uint8_t* y,
                               int yPitch, uint8_t* uv, int uvPitch, int dstWidth, int dstHeight, bool fullRange,
                               ScaleScratch& scratch, Kernel kernel = Kernel::Auto);

// Scales a rectangle of BGRA pixels into another BGRA buffer with the same arithmetic.
void ScaleBgra(const uint8_t* src, int srcPitch, int srcWidth, int srcHeight, uint8_t* dst, int dstPitch,
               int dstWidth, int dstHeight, Kernel kernel = Kernel::Auto);

// Per-row kernels, for the implementation files.
namespace detail {
void RowsScalar(const uint8_t* r0, const uint8_t* r1, uint8_t* y0, uint8_t* y1, uint8_t* uv, int width, bool full);
int RowsSSE2(const uint8_t* r0, const uint8_t* r1, uint8_t* y0, uint8_t* y1, uint8_t* uv, int width, bool full);
int RowsAVX2(const uint8_t* r0, const uint8_t* r1, uint8_t* y0, uint8_t* y1, uint8_t* uv, int width, bool full);
// The same with streamed (non-temporal) stores: y0, y1 and uv must be 32-byte aligned.
int RowsAVX2Streamed(const uint8_t* r0, const uint8_t* r1, uint8_t* y0, uint8_t* y1, uint8_t* uv, int width,
                     bool full);
// Exactly 2:1 in both directions: output rows 0 and 1 from source rows s0 s1 and s2 s3, each output pixel
// the rounded average of its 2x2 source block (what the bilinear scaler gives at that ratio), converted
// in the same pass. width counts output pixels; stream as for RowsAVX2Streamed.
int HalveRowsAVX2(const uint8_t* s0, const uint8_t* s1, const uint8_t* s2, const uint8_t* s3, uint8_t* y0,
                  uint8_t* y1, uint8_t* uv, int width, bool full, bool stream);
void HalveRowsScalar(const uint8_t* s0, const uint8_t* s1, const uint8_t* s2, const uint8_t* s3, uint8_t* scaled0,
                     uint8_t* scaled1, uint8_t* y0, uint8_t* y1, uint8_t* uv, int width, bool full);

// Scaling rows: the vertical blend of n bytes of two rows (weight fy of the second, of 128), and the
// horizontal blend of a blended row into count BGRA pixels. They return how far they got; the scalar
// functions do the rest.
int BlendRowsSSE2(const uint8_t* a, const uint8_t* b, int fy, int16_t* out, int n);
int BlendRowsAVX2(const uint8_t* a, const uint8_t* b, int fy, int16_t* out, int n);
void BlendRowsScalar(const uint8_t* a, const uint8_t* b, int fy, int16_t* out, int n);
int BlendColumnsSSE2(const int16_t* row, const int32_t* offsets, const int32_t* weights, uint8_t* out, int count);
int BlendColumnsAVX2(const int16_t* row, const int32_t* offsets, const int32_t* weights, uint8_t* out, int count);
void BlendColumnsScalar(const int16_t* row, const int32_t* offsets, const int32_t* weights, uint8_t* out, int count);

// Fixed-point coefficients (scale 2^15) in B, G, R order.
struct Coefficients {
    int16_t yB, yG, yR;
    int16_t uB, uG, uR;
    int16_t vB, vG, vR;
    int32_t yBias;   // (offset << 15) + rounding
    int32_t uvBias;  // (128 << 17) + rounding, for sums of four pixels
};
const Coefficients& CoefficientsFor(bool full);
}  // namespace detail

}  // namespace Platform::gfx::nv12
