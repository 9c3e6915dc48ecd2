// The interface behind which the viewer's video decoders sit. The decode pipeline holds decoders through
// it and deletes them through the virtual destructor.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace Ivra::Video::Decoder {

// Called once per decoded picture, before DecodeFrame returns. What the picture is depends on the decoder:
// the FFmpeg decoder passes its decoded frame and width x height x 4, the Media Foundation decoder the bytes
// of an NV12 buffer and their length. Valid only during the call.
using DecodeCallback = std::function<void(void* picture, uint64_t size)>;

// A decoded 4:2:0 picture with 8-bit samples as its three planes (Y, Cb, Cr; the chroma planes of half the
// width and height, rounded up), in the decoder's memory.
struct PicturePlanes {
    int32_t width = 0, height = 0;
    const uint8_t* data[3] = {};
    int32_t stride[3] = {};  // bytes from one row to the next, at least the plane's width
    bool fullRange = false;  // samples span 0..255; false: the video range, 16..235 (16..240 for chroma)
};

// A decoded picture kept past the decoder's callback without a copy of its samples (the decoder's memory
// stays referenced until the last holder lets go), converted where and when it is drawn.
class Ivra_HeldPicture {
public:
    virtual ~Ivra_HeldPicture() = default;
    virtual int32_t Width() const = 0;
    virtual int32_t Height() const = 0;
    // Scales and converts the picture into 32-bit BGRA of dstWidth x dstHeight at dst, whose rows are
    // dstStride bytes apart; false when it could not.
    virtual bool ConvertTo(uint8_t* dst, int32_t dstStride, int32_t dstWidth, int32_t dstHeight) = 0;
};

class Ivra_VideoDecoder {
public:
    Ivra_VideoDecoder() = default;
    Ivra_VideoDecoder(const Ivra_VideoDecoder&) = delete;
    Ivra_VideoDecoder& operator=(const Ivra_VideoDecoder&) = delete;
    virtual ~Ivra_VideoDecoder();

    // Must succeed before Configure: the result of InitDecoder.
    virtual bool Initialize();
    // Prepares for pictures of this size; hevc 0 is H.264. Called again for every size change.
    virtual bool Configure(int32_t width, int32_t height, int32_t hevc) = 0;
    // Scales and converts a picture that DecodeFrame handed to its callback into 32-bit BGRA of
    // dstWidth x dstHeight; dstStride is the destination's row pitch in bytes (0: dstWidth x 4).
    virtual void ConvertToImage(void* picture, int32_t dstStride, uint8_t* dst, int32_t dstWidth,
                                int32_t dstHeight) = 0;
    // The planes of a picture that DecodeFrame handed to its callback, valid as long as the picture; false
    // for a picture of another layout (it is then converted with ConvertToImage).
    virtual bool GetPlanes(void* picture, PicturePlanes& planes);
    // The picture that DecodeFrame handed to its callback, kept for later; null when this decoder cannot.
    virtual std::shared_ptr<Ivra_HeldPicture> HoldPicture(void* picture);
    // Decodes one received frame; false when it could not be decoded. The callback is consumed in every case.
    virtual bool DecodeFrame(const uint8_t* bytes, uint64_t length, const DecodeCallback& callback,
                             uint32_t timeoutMs) = 0;
    virtual bool IsInitialized() = 0;
    // True: pictures are copied into an image with ConvertToImage; false: the callback's bytes are the picture.
    virtual bool GetOutputMode() { return m_outputMode; }
    virtual void SetOutputMode(bool mode) { m_outputMode = mode; }
    virtual bool InitDecoder() = 0;

    int32_t GetStreamKind() const { return m_streamKind; }
    int32_t GetWidth() const { return m_width; }
    int32_t GetHeight() const { return m_height; }

protected:
    int32_t m_streamKind = 0;  // 0 H.264, any other value HEVC
    int32_t m_width = 0;
    int32_t m_height = 0;
    bool m_outputMode = true;
};

}  // namespace Ivra::Video::Decoder
