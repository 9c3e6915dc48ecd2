#include "Platform/gfx/pointer_image.h"

#include <algorithm>
#include <cstring>

namespace Platform::gfx {

void PointerImage::SetPremultiplied(uint32_t w, uint32_t h, int32_t hx, int32_t hy, const uint8_t* bgra) {
    width = w;
    height = h;
    hotX = hx;
    hotY = hy;
    const size_t bytes = static_cast<size_t>(w) * h * 4;
    premultiplied.assign(bgra, bgra + bytes);
    straight.resize(bytes);
    for (size_t i = 0; i < bytes; i += 4) {
        const uint32_t a = bgra[i + 3];
        uint8_t* s = straight.data() + i;
        if (a == 0) {
            s[0] = s[1] = s[2] = s[3] = 0;
            continue;
        }
        for (int c = 0; c < 3; ++c) s[c] = static_cast<uint8_t>(std::min(255u, (bgra[i + c] * 255u + a / 2) / a));
        s[3] = static_cast<uint8_t>(a);
    }
}

HRESULT PointerImage::CopyShape(uint32_t bufferSize, void* buffer, uint32_t* required, PointerShapeInfo* info) const {
    if (!info || !required) return E_INVALIDARG;
    const uint32_t bytes = width * height * 4;
    *required = bytes;
    if (width == 0) return DXGI_ERROR_INVALID_CALL;
    if (bytes > bufferSize || !buffer) return DXGI_ERROR_MORE_DATA;
    std::memcpy(buffer, straight.data(), bytes);
    info->Type = POINTER_SHAPE_TYPE_COLOR;
    info->Width = width;
    info->Height = height;
    info->Pitch = width * 4;
    info->HotSpotX = hotX;
    info->HotSpotY = hotY;
    return S_OK;
}

HRESULT PointerImage::Draw(const Texture2DPtr& target, const PointerPosition& at) const {
    if (!target || target->Desc().Format != TextureFormat::B8G8R8A8_UNORM) return E_INVALIDARG;
    if (!at.Visible || width == 0) return S_FALSE;
    const int tw = static_cast<int>(target->Desc().Width), th = static_cast<int>(target->Desc().Height);
    for (uint32_t row = 0; row < height; ++row) {
        const int ty = at.y + static_cast<int>(row);
        if (ty < 0 || ty >= th) continue;
        uint8_t* dst = target->Bits() + static_cast<size_t>(ty) * target->RowPitch();
        const uint8_t* src = premultiplied.data() + static_cast<size_t>(row) * width * 4;
        for (uint32_t col = 0; col < width; ++col) {
            const int tx = at.x + static_cast<int>(col);
            if (tx < 0 || tx >= tw) continue;
            const uint8_t* s = src + col * 4;
            const uint32_t a = s[3];
            if (a == 0) continue;
            uint8_t* p = dst + static_cast<size_t>(tx) * 4;
            for (int c = 0; c < 3; ++c) p[c] = static_cast<uint8_t>(s[c] + (p[c] * (255 - a) + 127) / 255);
        }
    }
    return S_OK;
}

}  // namespace Platform::gfx
