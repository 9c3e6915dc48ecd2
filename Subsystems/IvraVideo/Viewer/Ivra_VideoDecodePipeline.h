// The viewer side's decode pipeline: received frames are queued (bounded), decoded one after another on
// the pipeline's own thread by the decoder chosen for the stream, converted into images of the viewer's
// size and handed on for presentation; a viewer that converts the decoder's planes itself as it draws
// them (the OpenGL scene graph's shader) gets the planes instead, with no conversion or scaling on the CPU.
// Each pipeline keeps its own decode statistics.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "Subsystems/IvraVideo/Decoder/Ivra_VideoDecoder.h"

class QImage;

namespace Ivra::Video::Viewer {
class Ivra_DesktopViewer;
class Ivra_DesktopViewerHost;
}

namespace Ivra::Video::Decoder {

// Decoder kinds.
constexpr int32_t kDecoderFFmpeg = 0;
constexpr int32_t kDecoderMediaFoundation = 1;
// Stream types (VideoCodec).
constexpr int32_t kStreamH264 = 1;
constexpr int32_t kStreamHEVC = 2;

class Ivra_VideoDecodePipeline {
public:
    // Frames waiting beyond these bounds are dropped, and received frames are skipped until a key frame.
    static constexpr size_t kMaxQueuedFrames = 120;
    static constexpr uint64_t kMaxQueuedBytes = 64ull * 1024 * 1024;
    // Time given to one decode call.
    static constexpr uint32_t kDecodeTimeoutMs = 250;

    // The pictures go straight to the viewer, at the viewer's size.
    explicit Ivra_VideoDecodePipeline(Viewer::Ivra_DesktopViewer* viewer);
    // The pictures go to the viewer through the application controller, at the size it gives.
    Ivra_VideoDecodePipeline(Viewer::Ivra_DesktopViewer* viewer, Viewer::Ivra_DesktopViewerHost& host);
    virtual ~Ivra_VideoDecodePipeline();
    Ivra_VideoDecodePipeline(const Ivra_VideoDecodePipeline&) = delete;
    Ivra_VideoDecodePipeline& operator=(const Ivra_VideoDecodePipeline&) = delete;

    // Chooses and configures a decoder for the stream; true when one is configured.
    bool ConfigureDecoder(int32_t width, int32_t height, int32_t streamType);
    void ReleaseDecoder();
    // Queues a copy of the frame; false when it was not queued (empty, or skipped while waiting for a key
    // frame after the queue overflowed).
    bool ProcessFrame(const uint8_t* bytes, uint64_t length, uint64_t frameNumber);

    int GetAverageDecodeTime();
    int GetMaxDecodeTime();
    double GetDecodeTimeDeviation();
    int GetDroppedFrameCount();
    // Received frames thrown away because the queue overflowed.
    uint64_t GetSkippedFrameCount() const { return m_skippedFrames; }
    uint64_t GetDecodedFrameCount() {
        std::lock_guard<std::mutex> lock(m_StatsMutex);  // the decode thread counts under it
        return m_decodeCount;
    }

    int32_t GetWidth() const { return m_Width; }
    int32_t GetHeight() const { return m_Height; }
    int32_t GetStreamType() const { return m_StreamType; }
    bool HasDecoder();
    // False once destruction has begun.
    bool IsRunning() const { return m_Running; }
    // The kind of the configured decoder, -1 without one.
    int32_t GetDecoderKind();

    // The decoder kinds tried, in order, for a stream.
    static std::vector<int32_t> GetDecoderCandidates(int32_t preferred, int32_t width, int32_t height,
                                                     int32_t streamType);

    // Makes the decoder of a kind (nullptr: that kind is not available). The default makes the real ones.
    using DecoderFactory = std::function<std::unique_ptr<Ivra_VideoDecoder>(int32_t kind)>;
    void SetDecoderFactory(DecoderFactory factory);

    // Told of each decoded picture on the decode thread: its frame number, and whether it goes on to the
    // viewer (false: dropped). For statistics and benchmarks; set it before the first frame.
    using PictureObserver = std::function<void(uint64_t frameNumber, bool shown)>;
    void SetPictureObserver(PictureObserver observer) { m_observer = std::move(observer); }

    // True for a frame that starts a picture without references (IDR or IRAP), in either received form.
    static bool IsKeyFrame(const uint8_t* bytes, uint64_t length, bool hevc);

private:
    struct QueuedFrame {
        uint64_t length = 0;
        uint64_t frameNumber = 0;
        std::unique_ptr<uint8_t[]> bytes;
    };

    void DecodeThread();
    void OnDecodedPicture(void* picture, uint64_t size, uint64_t frameNumber, std::vector<QImage*>& pending);
    void ConvertForViewer(void* picture, std::vector<QImage*>& pending);
    void Present(QImage* image, uint64_t frameNumber);
    // Told that a picture of this frame goes to the window.
    void CountPresented(uint64_t frameNumber);
    // Whether the pictures go to the viewer as images converted here, as the decoder's planes (converted in
    // its shader) or as the decoder's pictures (converted into its backing store as it draws); logged the
    // first time a picture is shown and whenever it changes.
    enum class Road { Images = 0, Planes = 1, Held = 2 };
    Road RoadToViewer();

    std::unique_ptr<Ivra_VideoDecoder> m_Decoder;
    int32_t m_DecoderKind = -1;
    int32_t m_PreferredDecoder = kDecoderFFmpeg;
    std::atomic<int32_t> m_Width{0};
    std::atomic<int32_t> m_Height{0};
    std::atomic<int32_t> m_StreamType{0};
    Viewer::Ivra_DesktopViewer* m_Viewer;
    Viewer::Ivra_DesktopViewerHost* m_Host = nullptr;  // null: straight to the viewer
    std::mutex m_QueueMutex;
    std::mutex m_DecoderMutex;
    std::condition_variable m_DataReady;
    std::deque<QueuedFrame> m_FrameQueue;
    uint64_t m_QueuedBytes = 0;
    bool m_SkipToKeyFrame = false;
    std::atomic<bool> m_Running{true};
    uint64_t m_DecodeStartMs = 0;
    DecoderFactory m_Factory;
    PictureObserver m_observer;
    int m_loggedRoad = -1;  // decode thread: the Road last logged, -1 before the first picture

    std::mutex m_StatsMutex;
    uint64_t m_decodeCount = 0;
    uint64_t m_decodeTotalMs = 0;
    uint64_t m_decodeSquaresMs = 0;
    uint64_t m_decodeMaxMs = 0;
    uint64_t m_droppedCount = 0;
    std::atomic<uint64_t> m_skippedFrames{0};

    std::thread m_DecodeThread;  // last: starts once everything above exists
};

}  // namespace Ivra::Video::Decoder
