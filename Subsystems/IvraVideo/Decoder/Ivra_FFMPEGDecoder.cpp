#include "Subsystems/IvraVideo/Decoder/Ivra_FFMPEGDecoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <memory>
#include <cstdarg>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "Subsystems/IvraVideo/Decoder/Ivra_DecoderFrameParser.h"
#include "Subsystems/utility/Ivra_Log.h"

namespace Ivra::Video::Decoder {

namespace {
constexpr wchar_t kTag[] = L"Ivra_FFMPEGDecoder";
constexpr int kSliceThreads = 8;

// Slice threads for a stream of this size: one per 960x540 of picture (a 1080p stream gets 4, 4K 8),
// no more than the machine has cores; more threads than a picture has work for only cost wake-ups.
int SliceThreadsFor(int width, int height) {
    const int64_t pixels = int64_t(width) * height;
    int threads = int(std::clamp<int64_t>(pixels / (960 * 540), 1, kSliceThreads));
    const unsigned cores = std::thread::hardware_concurrency();
    if (cores > 0) threads = std::min(threads, int(cores));
    return threads;
}

// Errors that libavcodec finds inside a slice decoded on one of its slice threads reach nobody but its
// log; they are counted here per open decoder so that the frame that had them is reported as failed.
std::mutex g_errorMutex;
std::unordered_map<const void*, uint32_t>& ErrorCounts() {
    static std::unordered_map<const void*, uint32_t> counts;
    return counts;
}

void CountingLogCallback(void* avcl, int level, const char* fmt, va_list args) {
    if (level <= AV_LOG_ERROR && avcl) {
        std::lock_guard<std::mutex> lock(g_errorMutex);
        auto it = ErrorCounts().find(avcl);
        if (it != ErrorCounts().end()) ++it->second;
    }
    av_log_default_callback(avcl, level, fmt, args);
}

void WatchErrors(const void* context) {
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_callback(CountingLogCallback); });
    std::lock_guard<std::mutex> lock(g_errorMutex);
    ErrorCounts()[context] = 0;
}

void UnwatchErrors(const void* context) {
    std::lock_guard<std::mutex> lock(g_errorMutex);
    ErrorCounts().erase(context);
}

// The errors logged for this decoder since the last call.
uint32_t TakeErrors(const void* context) {
    std::lock_guard<std::mutex> lock(g_errorMutex);
    auto it = ErrorCounts().find(context);
    if (it == ErrorCounts().end()) return 0;
    const uint32_t n = it->second;
    it->second = 0;
    return n;
}

}  // namespace

Ivra_FFMPEGDecoder::Ivra_FFMPEGDecoder() = default;

Ivra_FFMPEGDecoder::~Ivra_FFMPEGDecoder() {
    log_m(kTag, L"Closing Decoder");
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    CloseLocked();
}

void Ivra_FFMPEGDecoder::CloseLocked() {
    if (m_context) {
        UnwatchErrors(m_context);
        avcodec_free_context(&m_context);
    }
    if (m_frame) av_frame_free(&m_frame);
    if (m_packet) av_packet_free(&m_packet);
    m_bgra.reset();
    m_codec = nullptr;
}

int Ivra_FFMPEGDecoder::GetThreadCount() const { return m_context ? m_context->thread_count : 0; }

bool Ivra_FFMPEGDecoder::Configure(int32_t width, int32_t height, int32_t hevc) {
    log_m_format(kTag, "Configuring video decoder [%d x %d] Stream Type = %d", width, height, hevc);
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_width = width;
    m_height = height;
    m_streamKind = hevc;
    CloseLocked();
    m_waitForKeyFrame = false;
    if (width <= 0 || height <= 0) {
        m_width = m_height = 0;
        return false;
    }
    log_m(kTag, hevc == 0 ? L"Decoding H264/AVC Stream" : L"Decoding H265/HEVC Stream");
    m_codec = avcodec_find_decoder(hevc == 0 ? AV_CODEC_ID_H264 : AV_CODEC_ID_HEVC);
    if (!m_codec) {
        log_m(kTag, L"Error Decoder codec not found!");
        m_width = m_height = 0;
        return false;
    }
    m_context = avcodec_alloc_context3(m_codec);
    m_frame = av_frame_alloc();
    m_packet = av_packet_alloc();
    if (!m_context || !m_frame || !m_packet) {
        CloseLocked();
        m_width = m_height = 0;
        return false;
    }
    m_context->width = width;
    m_context->height = height;
    // Complete access units arrive one per packet: low delay gives each picture back from its own packet.
    m_context->flags |= AV_CODEC_FLAG_LOW_DELAY;
    // A damaged frame is an error, not a concealed picture: the viewer waits for the next key frame instead
    // of showing smeared pictures built on it.
    m_context->err_recognition |= AV_EF_EXPLODE;
    // A stream that claims pictures far larger than the configured size is refused instead of making the
    // viewer allocate them (room is left for a size change until the session reconfigures).
    m_context->max_pixels = std::max<int64_t>(static_cast<int64_t>(width) * height * 4, 1920 * 1088);
    if (m_codec->capabilities & AV_CODEC_CAP_SLICE_THREADS) {
        m_context->thread_type = FF_THREAD_SLICE;
        m_context->thread_count = SliceThreadsFor(width, height);
    } else {
        m_context->thread_count = 1;
    }
    WatchErrors(m_context);
    if (avcodec_open2(m_context, m_codec, nullptr) < 0) {
        log_m(kTag, L"ERROR - Could not open codec");
        CloseLocked();
        m_width = m_height = 0;
        return false;
    }
    return true;
}

bool Ivra_FFMPEGDecoder::DecodeFrame(const uint8_t* bytes, uint64_t length, const DecodeCallback& callback,
                                     uint32_t /*timeoutMs*/) {
    if (!bytes || length == 0 || length > static_cast<uint64_t>(INT32_MAX - kDecoderInputPadding)) return false;
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (!m_context) return false;

    size_t payload = 0;
    std::string error;
    const uint8_t* input = nullptr;
    switch (ParseReceivedFrame(bytes, static_cast<size_t>(length), m_streamKind != 0, m_converted, payload, error)) {
    case FrameParseResult::Invalid:
        log_m(kTag, error.c_str());
        m_waitForKeyFrame = true;
        return false;
    case FrameParseResult::Converted:
        input = m_converted.data();
        break;
    case FrameParseResult::PassThrough:
        // libavcodec may read up to its padding past the end: give it a zeroed tail.
        m_padded.resize(length + kDecoderInputPadding);
        std::memcpy(m_padded.data(), bytes, length);
        std::memset(m_padded.data() + length, 0, kDecoderInputPadding);
        input = m_padded.data();
        payload = static_cast<size_t>(length);
        break;
    }

    m_packet->data = const_cast<uint8_t*>(input);
    m_packet->size = static_cast<int>(payload);
    bool ok = true;
    TakeErrors(m_context);
    int r = avcodec_send_packet(m_context, m_packet);
    av_packet_unref(m_packet);
    if (TakeErrors(m_context) != 0) {
        // The frame had damaged slices: its picture (concealed) and those that follow until the next key
        // frame are not shown.
        m_waitForKeyFrame = true;
        ok = false;
    }
    if (r < 0 && r != AVERROR(EAGAIN)) {
        log_m(kTag, L"ProcessFrame:  Error while decoding frame.");
        m_waitForKeyFrame = true;
        return false;
    }
    for (;;) {
        r = avcodec_receive_frame(m_context, m_frame);
        if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) break;
        if (r < 0) {
            log_m(kTag, L"ProcessFrame:  Error while decoding frame.");
            m_waitForKeyFrame = true;
            ok = false;
            break;
        }
        const bool damaged =
            !ok || m_frame->decode_error_flags != 0 || (m_frame->flags & AV_FRAME_FLAG_CORRUPT);
        if (damaged) {
            log_m(kTag, L"ProcessFrame:  Error while decoding frame.");
            m_waitForKeyFrame = true;
            ok = false;
        } else if (m_waitForKeyFrame && !m_frame->key_frame) {
            ok = false;  // refers to pictures that were lost; the next key frame brings the stream back
        } else {
            m_waitForKeyFrame = false;
            if (callback) {
                callback(m_frame, static_cast<uint64_t>(m_frame->width) * static_cast<uint64_t>(m_frame->height) * 4);
            }
        }
        av_frame_unref(m_frame);
    }
    return ok;
}

bool Ivra_FFMPEGDecoder::GetPlanes(void* picture, PicturePlanes& planes) {
    const AVFrame* f = static_cast<const AVFrame*>(picture);
    if (!f || f->width <= 0 || f->height <= 0) return false;
    if (f->format != AV_PIX_FMT_YUV420P && f->format != AV_PIX_FMT_YUVJ420P) return false;
    const int chromaWidth = (f->width + 1) / 2;
    for (int i = 0; i < 3; ++i) {
        if (!f->data[i] || f->linesize[i] < (i == 0 ? f->width : chromaWidth)) return false;  // also flipped rows
        planes.data[i] = f->data[i];
        planes.stride[i] = f->linesize[i];
    }
    planes.width = f->width;
    planes.height = f->height;
    // What libswscale makes of the picture when it converts it: the JPEG format (how the decoder gives a
    // stream that signals the full range) is full range.
    planes.fullRange = f->format == AV_PIX_FMT_YUVJ420P || f->color_range == AVCOL_RANGE_JPEG;
    return true;
}

namespace {
// The caller owns the picture's memory: the scaler's frame only points at it.
void KeepCallersMemory(void*, uint8_t*) {}
}  // namespace

// The scaler of one destination shape, made again when the picture's or the destination's shape changes.
struct Ivra_FFMPEGDecoder::BgraConverter {
    struct Shape {
        int srcWidth = 0, srcHeight = 0, srcFormat = -1, dstWidth = 0, dstHeight = 0;
        bool fullRange = false;
        bool operator==(const Shape& o) const {
            return srcWidth == o.srcWidth && srcHeight == o.srcHeight && srcFormat == o.srcFormat &&
                   dstWidth == o.dstWidth && dstHeight == o.dstHeight && fullRange == o.fullRange;
        }
    };
    ~BgraConverter() {
        if (scaler) sws_freeContext(scaler);
        if (target) av_frame_free(&target);
    }
    bool Convert(const AVFrame* f, int threads, int32_t dstStride, uint8_t* dst, int32_t dstWidth, int32_t dstHeight);

    SwsContext* scaler = nullptr;
    Shape shape;
    AVFrame* target = nullptr;  // the caller's picture as the scaler's output, kept while the picture is the same
};

bool Ivra_FFMPEGDecoder::BgraConverter::Convert(const AVFrame* f, int threads, int32_t dstStride, uint8_t* dst,
                                                int32_t dstWidth, int32_t dstHeight) {
    if (!dst || !f || dstWidth <= 0 || dstHeight <= 0) return false;
    if (f->width <= 0 || f->height <= 0 || f->format < 0) return false;
    const int stride = dstStride > 0 ? dstStride : dstWidth * 4;
    if (stride < dstWidth * 4) return false;
    // The conversion is on the way from the decoder to the screen: it runs on as many slice threads as
    // the decoder, so that it costs a fraction of a frame. Shrinking averages the covered area (what a
    // smaller window should show, and cheaper than bicubic); growing or the same size interpolates.
    // A stream of the full range in a format that does not say so (HEVC's) is converted as full range, as
    // the JPEG formats are.
    const bool fullRangeUnsaid = f->format == AV_PIX_FMT_YUV420P && f->color_range == AVCOL_RANGE_JPEG;
    const Shape wanted{f->width, f->height, f->format, dstWidth, dstHeight, fullRangeUnsaid};
    if (!scaler || !(wanted == shape)) {
        if (scaler) sws_freeContext(scaler);
        shape = Shape{};
        scaler = sws_alloc_context();
        if (!scaler) return false;
        const bool shrinking = dstWidth < f->width || dstHeight < f->height;
        av_opt_set_int(scaler, "srcw", f->width, 0);
        av_opt_set_int(scaler, "srch", f->height, 0);
        av_opt_set_int(scaler, "src_format", f->format, 0);
        av_opt_set_int(scaler, "dstw", dstWidth, 0);
        av_opt_set_int(scaler, "dsth", dstHeight, 0);
        av_opt_set_int(scaler, "dst_format", AV_PIX_FMT_BGRA, 0);
        av_opt_set_int(scaler, "sws_flags", shrinking ? SWS_AREA : SWS_BICUBIC, 0);
        av_opt_set_int(scaler, "threads", std::max(1, threads), 0);
        if (sws_init_context(scaler, nullptr, nullptr) < 0) {
            sws_freeContext(scaler);
            scaler = nullptr;
            return false;
        }
        if (fullRangeUnsaid) {
            const int* coefficients = sws_getCoefficients(SWS_CS_DEFAULT);
            sws_setColorspaceDetails(scaler, coefficients, 1, coefficients, 1, 0, 1 << 16, 1 << 16);
        }
        shape = wanted;
    }
    const size_t bytes = size_t(stride) * size_t(dstHeight);
    if (!target || target->data[0] != dst || target->linesize[0] != stride || target->width != dstWidth ||
        target->height != dstHeight) {
        if (target) av_frame_free(&target);
        target = av_frame_alloc();
        if (!target) return false;
        target->buf[0] = av_buffer_create(dst, bytes, KeepCallersMemory, nullptr, 0);
        if (!target->buf[0]) {
            av_frame_free(&target);
            return false;
        }
        target->data[0] = dst;
        target->linesize[0] = stride;
        target->width = dstWidth;
        target->height = dstHeight;
        target->format = AV_PIX_FMT_BGRA;
    }
    return sws_scale_frame(scaler, target, f) >= 0;
}

void Ivra_FFMPEGDecoder::ConvertToImage(void* picture, int32_t dstStride, uint8_t* dst, int32_t dstWidth,
                                        int32_t dstHeight) {
    if (!dst || !picture || dstWidth <= 0 || dstHeight <= 0) return;
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (!m_context) return;
    if (!m_bgra) m_bgra = std::make_unique<BgraConverter>();
    m_bgra->Convert(static_cast<const AVFrame*>(picture), m_context->thread_count, dstStride, dst, dstWidth,
                    dstHeight);
}

// A picture kept by reference: its buffers stay the decoder's (the decoder never writes a picture it has
// handed out), converted through a scaler of its own that outlives the decoder if it must.
struct Ivra_FFMPEGDecoder::HeldScaler {
    std::mutex lock;
    BgraConverter converter;
};

class Ivra_FFMPEGDecoder::HeldFrame : public Ivra_HeldPicture {
public:
    HeldFrame(AVFrame* frame, int threads, std::shared_ptr<HeldScaler> scaler)
        : m_frame(frame), m_threads(threads), m_scaler(std::move(scaler)) {}
    ~HeldFrame() override { av_frame_free(&m_frame); }
    int32_t Width() const override { return m_frame->width; }
    int32_t Height() const override { return m_frame->height; }
    bool ConvertTo(uint8_t* dst, int32_t dstStride, int32_t dstWidth, int32_t dstHeight) override {
        std::lock_guard<std::mutex> l(m_scaler->lock);
        return m_scaler->converter.Convert(m_frame, m_threads, dstStride, dst, dstWidth, dstHeight);
    }

private:
    AVFrame* m_frame;
    const int m_threads;
    const std::shared_ptr<HeldScaler> m_scaler;
};

std::shared_ptr<Ivra_HeldPicture> Ivra_FFMPEGDecoder::HoldPicture(void* picture) {
    const AVFrame* f = static_cast<const AVFrame*>(picture);
    if (!f || f->width <= 0 || f->height <= 0 || f->format < 0 || !f->buf[0]) return nullptr;
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (!m_context) return nullptr;
    AVFrame* held = av_frame_clone(f);
    if (!held) return nullptr;
    if (!m_heldScaler) m_heldScaler = std::make_shared<HeldScaler>();
    return std::make_shared<HeldFrame>(held, m_context->thread_count, m_heldScaler);
}

}  // namespace Ivra::Video::Decoder
