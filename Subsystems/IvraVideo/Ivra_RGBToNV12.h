// Converts a captured BGRA texture into the NV12 texture the encoders take, with the video processor.
#pragma once

#include <cstdint>
#include <unordered_map>

#include "Platform/gfx/gfx.h"

namespace Ivra::Video {

class Ivra_RGBToNV12 {
public:
    Ivra_RGBToNV12(Platform::gfx::DevicePtr device, Platform::gfx::DeviceContextPtr context);
    ~Ivra_RGBToNV12();
    Ivra_RGBToNV12(const Ivra_RGBToNV12&) = delete;
    Ivra_RGBToNV12& operator=(const Ivra_RGBToNV12&) = delete;

    // Obtains the video device and video context.
    Platform::gfx::HRESULT Init();
    // Converts source into the NV12 target. Rectangles may be null. A range of 0 means the range found
    // once by the probe (GetDriverStudioNominalRange), which runs on the first such call. With an
    // output rectangle only that part of the target is written; the rest keeps what it held.
    Platform::gfx::HRESULT Convert(const Platform::gfx::Texture2DPtr& source, const Platform::gfx::Texture2DPtr& target,
                                   const Platform::gfx::Rect* sourceRect, const Platform::gfx::Rect* targetRect,
                                   int32_t range, const Platform::gfx::Rect* outputRect = nullptr);
    // Converts a white test picture and reads back its luma: 1 when the driver honours the limited range
    // (about 235), else 2. The result is stored as the probed range.
    int32_t GetDriverStudioNominalRange();
    // The probe's decision on the luma of white: below 246 the driver honoured the limited range (1).
    static int32_t RangeOfProbeLuminance(int luminance) { return luminance < 246 ? 1 : 2; }
    // 0 until probed, then 1 limited or 2 full: also the encoders' colour range.
    int32_t GetProbedRange() const { return m_probedRange; }
    // Releases every cached view, the processor and every interface.
    void Release();

    // Output views held in the cache (one per target texture still held elsewhere).
    size_t GetCachedViewCount() const { return m_outputViews.size(); }

private:
    void DropUnusedViews();

    Platform::gfx::DevicePtr m_device;
    Platform::gfx::DeviceContextPtr m_context;
    Platform::gfx::VideoDevicePtr m_videoDevice;
    Platform::gfx::VideoContextPtr m_videoContext;
    Platform::gfx::VideoProcessorPtr m_processor;
    Platform::gfx::VideoProcessorEnumeratorPtr m_enumerator;
    std::unordered_map<const Platform::gfx::Texture2D*, Platform::gfx::VideoProcessorOutputViewPtr> m_outputViews;
    Platform::gfx::Texture2DDesc m_sourceDesc;
    Platform::gfx::Texture2DDesc m_targetDesc;
    int32_t m_probedRange = 0;
};

}  // namespace Ivra::Video
