// Read-back of a texture to memory through a re-used staging copy, for the CPU encoders; the frame
// threads' scheduling.
#pragma once

#include <cstdint>
#include <memory>

#include "Platform/gfx/gfx.h"

namespace Ivra::Video {

// Gives the calling frame thread (capture, conversion and encoding of one display) the real-time class,
// where the process may use it (the host runs as root), and logs under the tag what the thread got.
void RaiseFrameThreadPriority(const wchar_t* tag, const char* threadName);

// A mapped staging texture; destroying it unmaps. For NV12 the luma plane of height rows is followed at
// Data() + RowPitch() * height by the interleaved chroma plane of height / 2 rows.
class MappedTexture {
public:
    MappedTexture(Platform::gfx::DevicePtr device, Platform::gfx::DeviceContextPtr context,
                  Platform::gfx::Texture2DPtr texture);
    ~MappedTexture();
    MappedTexture(const MappedTexture&) = delete;
    MappedTexture& operator=(const MappedTexture&) = delete;

    Platform::gfx::HRESULT Map();
    const uint8_t* Data() const { return static_cast<const uint8_t*>(m_mapped.pData); }
    uint32_t RowPitch() const { return m_mapped.RowPitch; }
    uint32_t DepthPitch() const { return m_mapped.DepthPitch; }

private:
    Platform::gfx::DevicePtr m_device;
    Platform::gfx::DeviceContextPtr m_context;
    Platform::gfx::Texture2DPtr m_texture;
    Platform::gfx::MappedSubresource m_mapped;
    bool m_isMapped = false;
};

class TextureReader {
public:
    // Null when device or context is missing.
    static std::unique_ptr<TextureReader> Create(Platform::gfx::DevicePtr device, Platform::gfx::DeviceContextPtr context);

    // Copies the source into the staging texture (made again only when size or format change) and maps it.
    std::unique_ptr<MappedTexture> Read(const Platform::gfx::Texture2DPtr& source, uint32_t subresource = 0);

    uint32_t Width() const { return m_stagingDesc.Width; }
    uint32_t Height() const { return m_stagingDesc.Height; }
    const Platform::gfx::Texture2DPtr& StagingTexture() const { return m_staging; }

private:
    TextureReader(Platform::gfx::DevicePtr device, Platform::gfx::DeviceContextPtr context)
        : m_device(std::move(device)), m_context(std::move(context)) {}
    Platform::gfx::DevicePtr m_device;
    Platform::gfx::DeviceContextPtr m_context;
    Platform::gfx::Texture2DPtr m_staging;
    Platform::gfx::Texture2DDesc m_stagingDesc;
};

}  // namespace Ivra::Video
