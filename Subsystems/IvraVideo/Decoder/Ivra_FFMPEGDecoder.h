// The software decoder: H.264 or HEVC with libavcodec's send/receive API (low delay, slice threads), and
// conversion to 32-bit BGRA with libswscale.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "Subsystems/IvraVideo/Decoder/Ivra_VideoDecoder.h"

struct AVCodec;
struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct SwsContext;

namespace Ivra::Video::Decoder {

class Ivra_FFMPEGDecoder : public Ivra_VideoDecoder {
public:
    Ivra_FFMPEGDecoder();
    ~Ivra_FFMPEGDecoder() override;

    bool Configure(int32_t width, int32_t height, int32_t hevc) override;
    // picture is the AVFrame given to the callback; the scaler follows the picture's own size and format.
    void ConvertToImage(void* picture, int32_t dstStride, uint8_t* dst, int32_t dstWidth, int32_t dstHeight) override;
    // picture is the AVFrame given to the callback: 8-bit 4:2:0 (video or full range) has planes.
    bool GetPlanes(void* picture, PicturePlanes& planes) override;
    // picture is the AVFrame given to the callback; its buffers are referenced, not copied.
    std::shared_ptr<Ivra_HeldPicture> HoldPicture(void* picture) override;
    // Calls the callback with each decoded picture. False for a frame that is malformed or that the
    // decoder refuses; after such a frame no picture is shown until the next key frame decodes cleanly.
    // The time-out is not used: decoding never waits for anything but the CPU.
    bool DecodeFrame(const uint8_t* bytes, uint64_t length, const DecodeCallback& callback,
                     uint32_t timeoutMs) override;
    bool IsInitialized() override { return m_width != 0 && m_height != 0; }
    bool InitDecoder() override { return true; }

    // Number of threads the open decoder was given (for tests and statistics).
    int GetThreadCount() const;

private:
    void CloseLocked();

    std::recursive_mutex m_mutex;  // around decoding, conversion (also from inside the callback) and destruction
    const AVCodec* m_codec = nullptr;
    AVCodecContext* m_context = nullptr;
    AVFrame* m_frame = nullptr;
    AVPacket* m_packet = nullptr;
    struct BgraConverter;  // a scaler to 32-bit BGRA, kept while the shapes stay
    struct HeldScaler;
    class HeldFrame;
    std::unique_ptr<BgraConverter> m_bgra;      // ConvertToImage's, under m_mutex
    std::shared_ptr<HeldScaler> m_heldScaler;   // the held pictures', under its own lock
    std::vector<uint8_t> m_converted;  // Annex B of a length-prefixed frame, padded
    std::vector<uint8_t> m_padded;     // an Annex B frame with the decoder's input padding
    bool m_waitForKeyFrame = false;
};

}  // namespace Ivra::Video::Decoder
