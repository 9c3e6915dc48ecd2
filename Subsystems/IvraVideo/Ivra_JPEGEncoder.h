// One baseline JPEG image per frame with TurboJPEG, from an NV12 texture read back to memory.
#pragma once

#include <memory>
#include <vector>

#include "Subsystems/IvraVideo/Ivra_VideoEncoder.h"
#include "Subsystems/IvraVideo/VideoUtil.h"

namespace Ivra::Video::Encoder {

class Ivra_JPEGEncoder : public Ivra_VideoEncoder {
public:
    Ivra_JPEGEncoder();
    ~Ivra_JPEGEncoder() override;

    // Makes the read-back and the compressor; false when either cannot be made.
    bool Initialize(const Platform::gfx::DevicePtr& device, const Platform::gfx::DeviceContextPtr& context);

    // Sizes the buffers and computes the quality level; false for an empty or odd size.
    bool Configure(int32_t width, int32_t height, int32_t bitRate, uint32_t quality) override;
    // Refuses a texture whose size differs from the configured one.
    bool Encode(const Platform::gfx::Texture2DPtr& nv12, const EncodedDataCallback& output, uint32_t timeoutMs) override;
    void ForceKeyFrame() override {}  // every image stands alone
    std::string GetName() override { return "jpeg"; }
    EncoderKind GetEncoderKind() override { return EncoderKind::JPEG; }
    Platform::gfx::TextureFormat GetInputFormat() override { return Platform::gfx::TextureFormat::NV12; }
    bool IsInitialized() override { return m_width != 0 && m_height != 0; }

    int GetQualityLevel() const { return m_qualityLevel; }
    size_t GetPlanarBufferSize() const { return m_planar.size(); }

private:
    void CalculateCompressionQuality();

    void* m_compressor = nullptr;
    std::vector<uint8_t> m_planar;
    std::vector<uint8_t> m_output;
    std::unique_ptr<TextureReader> m_reader;
    int m_qualityLevel = 0;
};

}  // namespace Ivra::Video::Encoder
