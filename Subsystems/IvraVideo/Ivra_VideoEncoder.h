// The one interface behind which every video encoder sits.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "Platform/gfx/gfx.h"
#include "Subsystems/IvraVideo/Ivra_VideoTypes.h"

namespace Ivra::Video::Encoder {

// Receives each piece of encoded output (bytes valid only during the call), in stream order.
using EncodedDataCallback = std::function<void(const uint8_t* data, uint64_t size)>;

// Colour ranges, the values of the colour converter: 1 limited (16-235), 2 full (0-255).
constexpr int32_t kColorRangeLimited = 1;
constexpr int32_t kColorRangeFull = 2;

class Ivra_VideoEncoder {
public:
    Ivra_VideoEncoder() = default;
    Ivra_VideoEncoder(const Ivra_VideoEncoder&) = delete;
    Ivra_VideoEncoder& operator=(const Ivra_VideoEncoder&) = delete;
    virtual ~Ivra_VideoEncoder();

    // Prepares for frames of this size and rate; may be called again to change only the rate or quality.
    virtual bool Configure(int32_t width, int32_t height, int32_t bitRate, uint32_t quality) = 0;
    // Encodes one frame of the NV12 texture; false when it could not be encoded.
    virtual bool Encode(const Platform::gfx::Texture2DPtr& nv12, const EncodedDataCallback& output,
                        uint32_t timeoutMs) = 0;
    // The next encoded frame is a key frame. Safe to call from any thread.
    virtual void ForceKeyFrame() = 0;
    virtual std::string GetName() = 0;
    virtual EncoderKind GetEncoderKind() = 0;
    virtual Platform::gfx::TextureFormat GetInputFormat() = 0;
    virtual bool IsInitialized() = 0;

    virtual int32_t GetWidth() const { return m_width; }
    virtual int32_t GetHeight() const { return m_height; }
    virtual int32_t GetBitRate() const { return m_bitRate; }
    virtual uint32_t GetQuality() const { return m_quality; }
    virtual int32_t GetColorRange() const { return m_colorRange; }
    // Takes effect at the next Configure.
    virtual void SetColorRange(int32_t range) { m_colorRange = range; }
    virtual bool IsFullRange() const { return m_colorRange == kColorRangeFull; }
    // True unless the back-end finds the display driver too old for it (then message says why).
    virtual bool IsGPUDriverUpToDateForEncoder(std::string& message);
    // How many submitted frames may still be waiting for their output at once; an encoder that delivers
    // inside Encode has none left when Encode returns, but counts the one being encoded.
    virtual uint32_t GetMaxFramesInFlight() { return 1; }

protected:
    // Plain values that other threads read for statistics.
    std::atomic<int32_t> m_width{0};
    std::atomic<int32_t> m_height{0};
    std::atomic<int32_t> m_bitRate{0};
    std::atomic<uint32_t> m_quality{0};
    std::atomic<int32_t> m_colorRange{kColorRangeLimited};
};

}  // namespace Ivra::Video::Encoder
