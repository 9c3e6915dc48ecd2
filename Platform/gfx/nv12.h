// BGRA -> NV12 colour conversion, BT.709, limited (16-235 / 16-240) or full (0-255) range, 4:2:0 chroma
// as the average of each 2x2 block. Vectorised kernels (SSE2, AVX2) are picked at run time; the plain C++
// kernel computes the same fixed-point formulas, so every kernel gives identical bytes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Platform::gfx::nv12 {

enum class Kernel { Auto, Scalar, SSE2, AVX2 };

// The fastest kernel this CPU runs.
Kernel BestKernel();
const char* KernelName(Kernel k);

// Converts width x height pixels (both even) of BGRA rows into a luma plane and an interleaved chroma
// plane of height / 2 rows. A kernel the CPU lacks falls back to the best one it has.
void ConvertBgraToNv12(const uint8_t* bgra, int bgraPitch, uint8_t* y, int yPitch, uint8_t* uv, int uvPitch,
                       int width, int height, bool fullRange, Kernel kernel = Kernel::Auto);

// Scales a rectangle of BGRA pixels bilinearly into another BGRA buffer (used before conversion when the
// source and destination rectangles differ in size).
void ScaleBgra(const uint8_t* src, int srcPitch, int srcWidth, int srcHeight, uint8_t* dst, int dstPitch,
               int dstWidth, int dstHeight);

// Per-row kernels, for the implementation files.
namespace detail {
void RowsScalar(const uint8_t* r0, const uint8_t* r1, uint8_t* y0, uint8_t* y1, uint8_t* uv, int width, bool full);
int RowsSSE2(const uint8_t* r0, const uint8_t* r1, uint8_t* y0, uint8_t* y1, uint8_t* uv, int width, bool full);
int RowsAVX2(const uint8_t* r0, const uint8_t* r1, uint8_t* y0, uint8_t* y1, uint8_t* uv, int width, bool full);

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
