// H.264 (Annex B, 4-byte start codes) on the CPU with libx264, from an NV12 texture read back to memory.
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include "Subsystems/IvraVideo/Ivra_VideoEncoder.h"
#include "Subsystems/IvraVideo/VideoUtil.h"

struct x264_t;

namespace Ivra::Video::Encoder {

class Ivra_X264Encoder : public Ivra_VideoEncoder {
public:
    Ivra_X264Encoder();
    ~Ivra_X264Encoder() override;

    // Makes the read-back; false when device or context is missing.
    bool Initialize(const Platform::gfx::DevicePtr& device, const Platform::gfx::DeviceContextPtr& context);

    bool Configure(int32_t width, int32_t height, int32_t bitRate, uint32_t quality) override;
    // Refuses a texture whose size differs from the configured one.
    bool Encode(const Platform::gfx::Texture2DPtr& nv12, const EncodedDataCallback& output, uint32_t timeoutMs) override;
    // Only sets a request; the encoding thread starts the IDR and the new intra refresh with its next frame.
    void ForceKeyFrame() override;
    std::string GetName() override { return "x264"; }
    EncoderKind GetEncoderKind() override { return EncoderKind::X264; }
    Platform::gfx::TextureFormat GetInputFormat() override { return Platform::gfx::TextureFormat::NV12; }
    bool IsInitialized() override { return m_width != 0 && m_height != 0; }

    // The rate in kbit/s given to x264: bit rate / 1000 (12,000 when not set), times quality / 100 but at
    // least 0.25, truncated.
    static int32_t CalculateRateKbps(int32_t bitRate, uint32_t quality);

private:
    x264_t* m_encoder = nullptr;
    std::atomic<bool> m_open{false};
    bool m_openFullRange = false;
    std::vector<uint8_t> m_output;
    std::unique_ptr<TextureReader> m_reader;
    std::atomic<bool> m_keyFrameRequest{false};
    int64_t m_pts = 0;
};

}  // namespace Ivra::Video::Encoder
