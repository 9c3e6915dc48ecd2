// The CPU model of adapters, devices, textures and the video processor.
#include "Platform/gfx/gfx.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "Platform/gfx/nv12.h"
#include "Platform/gfx/profile.h"

namespace Platform::gfx {

namespace {

constexpr uint32_t kRowAlign = 64;

bool IsSupported(TextureFormat f) {
    return f == TextureFormat::B8G8R8A8_UNORM || f == TextureFormat::NV12 || f == TextureFormat::R16G16B16A16_FLOAT;
}

uint32_t BytesPerPixel(TextureFormat f) {
    switch (f) {
    case TextureFormat::B8G8R8A8_UNORM: return 4;
    case TextureFormat::R16G16B16A16_FLOAT: return 8;
    case TextureFormat::NV12: return 1;
    default: return 0;
    }
}

// Rows of the whole texture: NV12 has height luma rows plus height / 2 chroma rows.
uint32_t TotalRows(const Texture2DDesc& d) { return d.Format == TextureFormat::NV12 ? d.Height + d.Height / 2 : d.Height; }

Rect Clip(Rect r, const Texture2DDesc& d) {
    r.left = std::clamp<int32_t>(r.left, 0, static_cast<int32_t>(d.Width));
    r.right = std::clamp<int32_t>(r.right, 0, static_cast<int32_t>(d.Width));
    r.top = std::clamp<int32_t>(r.top, 0, static_cast<int32_t>(d.Height));
    r.bottom = std::clamp<int32_t>(r.bottom, 0, static_cast<int32_t>(d.Height));
    return r;
}

}  // namespace

uint32_t RowPitchFor(TextureFormat format, uint32_t width) {
    const uint64_t bytes = static_cast<uint64_t>(width) * BytesPerPixel(format);
    return static_cast<uint32_t>((bytes + kRowAlign - 1) / kRowAlign * kRowAlign);
}

void Texture2D::FreeAligned::operator()(uint8_t* p) const { std::free(p); }

Texture2D::Texture2D(const Texture2DDesc& desc, uint32_t rowPitch, size_t totalBytes)
    : m_desc(desc), m_rowPitch(rowPitch), m_size(totalBytes),
      m_bits(static_cast<uint8_t*>(std::aligned_alloc(kRowAlign, (totalBytes + kRowAlign - 1) / kRowAlign * kRowAlign))) {
    if (m_bits) std::memset(m_bits.get(), 0, totalBytes);
}

std::shared_ptr<Texture2D> Texture2D::WrapExternal(const Texture2DDesc& desc, uint32_t rowPitch, size_t totalBytes,
                                                   uint8_t* bits, std::shared_ptr<void> keeper) {
    auto t = std::make_shared<Texture2D>(desc, rowPitch, 0);
    t->m_size = totalBytes;
    t->m_external = bits;
    t->m_keeper = std::move(keeper);
    return t;
}

uint32_t VideoProcessorColorSpace::Word() const {
    return (Usage & 1) | ((RGB_Range & 1) << 1) | ((YCbCr_Matrix & 1) << 2) | ((YCbCr_xvYCC & 1) << 3) |
           ((Nominal_Range & 3) << 4);
}

// Video device ---------------------------------------------------------------------------------------
HRESULT VideoDevice::CreateVideoProcessorEnumerator(const VideoProcessorContentDesc& desc,
                                                    VideoProcessorEnumeratorPtr* out) {
    if (!out) return E_POINTER;
    out->reset();
    if (desc.InputWidth == 0 || desc.InputHeight == 0 || desc.OutputWidth == 0 || desc.OutputHeight == 0) {
        return E_INVALIDARG;
    }
    *out = std::make_shared<VideoProcessorEnumerator>(desc);
    return S_OK;
}

HRESULT VideoDevice::CreateVideoProcessor(const VideoProcessorEnumeratorPtr& enumerator, uint32_t rateConversionIndex,
                                          VideoProcessorPtr* out) {
    if (!out) return E_POINTER;
    out->reset();
    if (!enumerator || rateConversionIndex != 0) return E_INVALIDARG;
    *out = std::make_shared<VideoProcessor>(enumerator);
    return S_OK;
}

HRESULT VideoDevice::CreateVideoProcessorInputView(const Texture2DPtr& texture, const VideoProcessorEnumeratorPtr& e,
                                                   const VideoProcessorInputViewDesc& desc,
                                                   VideoProcessorInputViewPtr* out) {
    if (!out) return E_POINTER;
    out->reset();
    if (!texture || !e || desc.ViewDimension != VPIV_DIMENSION_TEXTURE2D || desc.MipSlice != 0 || desc.ArraySlice != 0) {
        return E_INVALIDARG;
    }
    if (texture->Desc().Format != TextureFormat::B8G8R8A8_UNORM || texture->Desc().Usage == TextureUsage::Staging) return E_INVALIDARG;
    *out = std::make_shared<VideoProcessorInputView>(texture);
    return S_OK;
}

HRESULT VideoDevice::CreateVideoProcessorOutputView(const Texture2DPtr& texture, const VideoProcessorEnumeratorPtr& e,
                                                    const VideoProcessorOutputViewDesc& desc,
                                                    VideoProcessorOutputViewPtr* out) {
    if (!out) return E_POINTER;
    out->reset();
    if (!texture || !e || desc.ViewDimension != VPOV_DIMENSION_TEXTURE2D || desc.MipSlice != 0) return E_INVALIDARG;
    const Texture2DDesc& d = texture->Desc();
    if (d.Format != TextureFormat::NV12 || !(d.BindFlags & BIND_RENDER_TARGET)) return E_INVALIDARG;
    *out = std::make_shared<VideoProcessorOutputView>(texture);
    return S_OK;
}

// Video context --------------------------------------------------------------------------------------
void VideoContext::VideoProcessorSetOutputColorSpace(const VideoProcessorPtr& p, const VideoProcessorColorSpace& cs) {
    if (p) p->outputColorSpace = cs;
}

void VideoContext::VideoProcessorSetStreamSourceRect(const VideoProcessorPtr& p, uint32_t stream, bool enable,
                                                     const Rect* r) {
    if (!p || stream != 0) return;
    p->sourceRectEnabled = enable && r;
    if (r) p->sourceRect = *r;
}

void VideoContext::VideoProcessorSetStreamDestRect(const VideoProcessorPtr& p, uint32_t stream, bool enable,
                                                   const Rect* r) {
    if (!p || stream != 0) return;
    p->destRectEnabled = enable && r;
    if (r) p->destRect = *r;
}

void VideoContext::VideoProcessorSetOutputTargetRect(const VideoProcessorPtr& p, bool enable, const Rect* r) {
    if (!p) return;
    p->targetRectEnabled = enable && r;
    if (r) p->targetRect = *r;
}

HRESULT VideoContext::VideoProcessorBlt(const VideoProcessorPtr& p, const VideoProcessorOutputViewPtr& view,
                                        uint32_t /*outputFrame*/, uint32_t streamCount,
                                        const VideoProcessorStream* streams) {
    if (!p || !view || streamCount < 1 || !streams) return E_INVALIDARG;
    const VideoProcessorStream& s = streams[0];
    if (!s.Enable || !s.pInputSurface) return E_INVALIDARG;
    const Texture2DPtr& src = s.pInputSurface->Texture();
    const Texture2DPtr& dst = view->Texture();
    if (!src || !dst || !src->Bits() || !dst->Bits()) return E_INVALIDARG;
    if (src->IsMapped() || dst->IsMapped()) return DXGI_ERROR_INVALID_CALL;
    const Texture2DDesc& sd = src->Desc();
    const Texture2DDesc& dd = dst->Desc();
    const VideoProcessorContentDesc& cd = p->ContentDesc();

    // Without rectangles the processor works on the frame sizes it was made for.
    Rect sr = p->sourceRectEnabled ? p->sourceRect
                                   : Rect{0, 0, static_cast<int32_t>(cd.InputWidth), static_cast<int32_t>(cd.InputHeight)};
    Rect dr = p->destRectEnabled ? p->destRect
                                 : Rect{0, 0, static_cast<int32_t>(cd.OutputWidth), static_cast<int32_t>(cd.OutputHeight)};
    Rect tr = p->targetRectEnabled ? p->targetRect : Rect{0, 0, static_cast<int32_t>(dd.Width), static_cast<int32_t>(dd.Height)};
    sr = Clip(sr, sd);
    dr = Clip(dr, dd);
    tr = Clip(tr, dd);
    // 4:2:0 chroma: the destination and target rectangles snap outwards to even coordinates.
    for (Rect* r : {&dr, &tr}) {
        r->left &= ~1;
        r->top &= ~1;
        r->right = std::min<int32_t>(static_cast<int32_t>(dd.Width), (r->right + 1) & ~1);
        r->bottom = std::min<int32_t>(static_cast<int32_t>(dd.Height), (r->bottom + 1) & ~1);
    }
    // Nothing is drawn outside the target rectangle. A picture at its own size is cut to it (the
    // source with it); a scaled one must lie within it.
    const Rect inside{std::max(dr.left, tr.left), std::max(dr.top, tr.top), std::min(dr.right, tr.right),
                      std::min(dr.bottom, tr.bottom)};
    if (inside != dr) {
        if (sr.right - sr.left != dr.right - dr.left || sr.bottom - sr.top != dr.bottom - dr.top) return E_INVALIDARG;
        sr.left += inside.left - dr.left;
        sr.top += inside.top - dr.top;
        sr.right -= dr.right - inside.right;
        sr.bottom -= dr.bottom - inside.bottom;
        dr = inside;
    }

    uint32_t range = p->outputColorSpace.Nominal_Range;
    bool full = range == NOMINAL_RANGE_0_255;
    if (m_rangeInverted && (range == NOMINAL_RANGE_16_235 || range == NOMINAL_RANGE_0_255)) full = !full;

    uint8_t* yPlane = dst->Bits();
    uint8_t* uvPlane = dst->Bits() + static_cast<size_t>(dst->RowPitch()) * dd.Height;
    const uint32_t pitch = dst->RowPitch();

    const bool coversAll = dr.left == tr.left && dr.top == tr.top && dr.right == tr.right && dr.bottom == tr.bottom;
    if (!coversAll && tr.right > tr.left && tr.bottom > tr.top) {
        // The area of the target rectangle outside the destination rectangle gets the background colour,
        // black.
        const size_t width = static_cast<size_t>(tr.right - tr.left);
        for (int32_t row = tr.top; row < tr.bottom; ++row)
            std::memset(yPlane + static_cast<size_t>(row) * pitch + tr.left, full ? 0 : 16, width);
        for (int32_t row = tr.top / 2; row < tr.bottom / 2; ++row)
            std::memset(uvPlane + static_cast<size_t>(row) * pitch + tr.left, 128, width);
    }
    const int sw = sr.right - sr.left, sh = sr.bottom - sr.top;
    const int dw = dr.right - dr.left, dh = dr.bottom - dr.top;
    if (sw <= 0 || sh <= 0 || dw <= 0 || dh <= 0) return S_OK;

    const uint8_t* srcBits = src->Bits() + static_cast<size_t>(sr.top) * src->RowPitch() + static_cast<size_t>(sr.left) * 4;
    int srcPitch = static_cast<int>(src->RowPitch());
    uint8_t* yAt = yPlane + static_cast<size_t>(dr.top) * pitch + dr.left;
    uint8_t* uvAt = uvPlane + static_cast<size_t>(dr.top / 2) * pitch + dr.left;
    if (sw != dw || sh != dh) {
        // Scaled row pair by row pair, with the processor's own scratch: no frame-sized buffer.
        try {
            std::lock_guard<std::mutex> lock(p->scaleMutex);
            nv12::ScaleAndConvertBgraToNv12(srcBits, srcPitch, sw, sh, yAt, static_cast<int>(pitch), uvAt,
                                            static_cast<int>(pitch), dw, dh, full, p->scaleScratch);
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
        return S_OK;
    }
    nv12::ConvertBgraToNv12(srcBits, srcPitch, yAt, static_cast<int>(pitch), uvAt, static_cast<int>(pitch), dw, dh, full);
    return S_OK;
}

// Adapters and factory -------------------------------------------------------------------------------
HRESULT Adapter::GetDesc1(AdapterDesc* out) const {
    if (!out) return E_INVALIDARG;
    *out = m_desc;
    return S_OK;
}

HRESULT Factory::EnumAdapters1(uint32_t index, AdapterPtr* out) const {
    if (!out) return E_INVALIDARG;
    out->reset();
    if (index >= m_adapters.size()) return DXGI_ERROR_NOT_FOUND;
    *out = m_adapters[index];
    return S_OK;
}

HRESULT CreateFactory(FactoryPtr* out) {
    if (!out) return E_POINTER;
    out->reset();
    const MachineProfile profile = LoadMachineProfile();
    if (profile.factoryFails) return E_FAIL;
    std::vector<AdapterPtr> adapters;
    for (const AdapterDesc& d : profile.adapters) adapters.push_back(std::make_shared<Adapter>(d));
    *out = std::make_shared<Factory>(std::move(adapters));
    return S_OK;
}

HRESULT DxgiDevice::GetAdapter(AdapterPtr* out) const {
    if (!out) return E_POINTER;
    *out = m_adapter;
    return m_adapter ? S_OK : E_FAIL;
}

// Devices and contexts -------------------------------------------------------------------------------
HRESULT CreateDevice(const AdapterPtr& adapter, DevicePtr* device, DeviceContextPtr* context) {
    if (!device || !context) return E_POINTER;
    device->reset();
    context->reset();
    const MachineProfile profile = LoadMachineProfile();
    AdapterPtr a = adapter;
    if (!a) {
        if (profile.adapters.empty()) return DXGI_ERROR_UNSUPPORTED;
        a = std::make_shared<Adapter>(profile.adapters.front());
    }
    *device = std::make_shared<Device>(a, profile.videoProcessor);
    *context = std::make_shared<DeviceContext>(profile.videoProcessor, profile.rangeInverted);
    return S_OK;
}

HRESULT Device::CreateTexture2D(const Texture2DDesc& desc, const SubresourceData* initial, Texture2DPtr* out) {
    if (!out) return E_POINTER;
    out->reset();
    if (desc.Width == 0 || desc.Height == 0 || desc.Width > 16384 || desc.Height > 16384) return E_INVALIDARG;
    if (!IsSupported(desc.Format) || desc.MipLevels != 1 || desc.ArraySize != 1 || desc.SampleCount != 1) {
        return E_INVALIDARG;
    }
    if (desc.Format == TextureFormat::NV12 && ((desc.Width & 1) || (desc.Height & 1))) return E_INVALIDARG;
    if (desc.Usage == TextureUsage::Staging && desc.BindFlags != 0) return E_INVALIDARG;
    if (desc.Usage != TextureUsage::Staging && (desc.CPUAccessFlags & CPU_ACCESS_READ)) return E_INVALIDARG;
    if (desc.Usage == TextureUsage::Immutable && !initial) return E_INVALIDARG;
    const uint32_t pitch = RowPitchFor(desc.Format, desc.Width);
    const size_t total = static_cast<size_t>(pitch) * TotalRows(desc);
    auto texture = std::make_shared<Texture2D>(desc, pitch, total);
    if (!texture->Bits()) return E_OUTOFMEMORY;
    if (initial) {
        if (!initial->pSysMem) return E_INVALIDARG;
        const uint32_t rowBytes = desc.Width * BytesPerPixel(desc.Format);
        if (initial->SysMemPitch < rowBytes) return E_INVALIDARG;
        const uint8_t* from = static_cast<const uint8_t*>(initial->pSysMem);
        for (uint32_t row = 0; row < TotalRows(desc); ++row) {
            std::memcpy(texture->Bits() + static_cast<size_t>(row) * pitch, from + static_cast<size_t>(row) * initial->SysMemPitch,
                        rowBytes);
        }
    }
    *out = std::move(texture);
    return S_OK;
}

HRESULT Device::QueryDxgiDevice(DxgiDevicePtr* out) {
    if (!out) return E_POINTER;
    *out = std::make_shared<DxgiDevice>(m_adapter);
    return S_OK;
}

HRESULT Device::QueryVideoDevice(VideoDevicePtr* out) {
    if (!out) return E_POINTER;
    out->reset();
    if (!m_videoAvailable) return E_NOINTERFACE;
    *out = std::make_shared<VideoDevice>();
    return S_OK;
}

void DeviceContext::CopyResource(const Texture2DPtr& dst, const Texture2DPtr& src) {
    if (!dst || !src || dst == src) return;
    const Texture2DDesc& a = dst->Desc();
    const Texture2DDesc& b = src->Desc();
    if (a.Width != b.Width || a.Height != b.Height || a.Format != b.Format || dst->IsMapped() || src->IsMapped()) return;
    if (dst->RowPitch() == src->RowPitch()) {
        std::memcpy(dst->Bits(), src->Bits(), std::min(dst->SizeBytes(), src->SizeBytes()));
        return;
    }
    const uint32_t rowBytes = std::min(dst->RowPitch(), src->RowPitch());
    for (uint32_t row = 0; row < TotalRows(a); ++row) {
        std::memcpy(dst->Bits() + static_cast<size_t>(row) * dst->RowPitch(),
                    src->Bits() + static_cast<size_t>(row) * src->RowPitch(), rowBytes);
    }
}

void DeviceContext::UpdateSubresource(const Texture2DPtr& dst, uint32_t subresource, const void* data,
                                      uint32_t rowPitch, uint32_t /*depthPitch*/) {
    if (!dst || !data || subresource != 0 || dst->IsMapped()) return;
    const Texture2DDesc& d = dst->Desc();
    const uint32_t rowBytes = std::min(rowPitch, d.Width * BytesPerPixel(d.Format));
    const uint8_t* from = static_cast<const uint8_t*>(data);
    for (uint32_t row = 0; row < TotalRows(d); ++row) {
        std::memcpy(dst->Bits() + static_cast<size_t>(row) * dst->RowPitch(), from + static_cast<size_t>(row) * rowPitch,
                    rowBytes);
    }
}

HRESULT DeviceContext::Map(const Texture2DPtr& t, uint32_t subresource, MapType type, uint32_t /*flags*/,
                           MappedSubresource* out) {
    if (!out) return E_POINTER;
    *out = MappedSubresource{};
    if (!t || subresource != 0) return E_INVALIDARG;
    const Texture2DDesc& d = t->Desc();
    const bool wantsRead = type == MapType::Read || type == MapType::ReadWrite;
    const bool wantsWrite = type != MapType::Read;
    if (d.Usage == TextureUsage::Staging) {
        if ((wantsRead && !(d.CPUAccessFlags & CPU_ACCESS_READ)) || (wantsWrite && !(d.CPUAccessFlags & CPU_ACCESS_WRITE))) {
            return E_INVALIDARG;
        }
    } else if (!(d.Usage == TextureUsage::Dynamic && type == MapType::WriteDiscard)) {
        return E_INVALIDARG;
    }
    if (t->m_mapped) return DXGI_ERROR_INVALID_CALL;
    t->m_mapped = true;
    out->pData = t->Bits();
    out->RowPitch = t->RowPitch();
    out->DepthPitch = static_cast<uint32_t>(t->SizeBytes());
    return S_OK;
}

void DeviceContext::Unmap(const Texture2DPtr& t, uint32_t subresource) {
    if (t && subresource == 0) t->m_mapped = false;
}

HRESULT DeviceContext::QueryVideoContext(VideoContextPtr* out) {
    if (!out) return E_POINTER;
    out->reset();
    if (!m_videoAvailable) return E_NOINTERFACE;
    *out = std::make_shared<VideoContext>(m_rangeInverted);
    return S_OK;
}

}  // namespace Platform::gfx
