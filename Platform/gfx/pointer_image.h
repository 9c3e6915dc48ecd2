// The pointer's image as a duplication keeps it: straight alpha for the shape it hands out, premultiplied
// for drawing it onto a picture.
#pragma once

#include <cstdint>
#include <vector>

#include "Platform/gfx/duplication.h"

namespace Platform::gfx {

struct PointerImage {
    uint32_t width = 0, height = 0;
    int32_t hotX = 0, hotY = 0;
    std::vector<uint8_t> straight;       // B, G, R, A; width * 4 bytes a row
    std::vector<uint8_t> premultiplied;  // the same with the colours multiplied by alpha

    // Sets the shape from premultiplied BGRA pixels (as X servers and compositors keep pointers).
    void SetPremultiplied(uint32_t w, uint32_t h, int32_t hx, int32_t hy, const uint8_t* bgra);
    // The duplication's GetFramePointerShape: DXGI_ERROR_MORE_DATA when it does not fit the buffer,
    // DXGI_ERROR_INVALID_CALL when there is no shape.
    HRESULT CopyShape(uint32_t bufferSize, void* buffer, uint32_t* required, PointerShapeInfo* info) const;
    // Blends the shape, its top-left at the position, into a B8G8R8A8 texture (S_FALSE when hidden).
    HRESULT Draw(const Texture2DPtr& target, const PointerPosition& at) const;
};

}  // namespace Platform::gfx
