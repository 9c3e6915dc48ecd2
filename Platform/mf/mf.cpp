#include "Platform/mf/mf.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>

namespace Platform::mf {

namespace {

Event Ev(uint32_t type) {
    Event e;
    e.type = type;
    return e;
}

std::mutex g_extraMutex;
std::function<std::vector<Activate>()> g_extra;

// The software decoder: libavcodec behind the transform model.
class SoftwareDecoderTransform : public Transform {
public:
    explicit SoftwareDecoderTransform(bool async) : m_async(async) {}
    ~SoftwareDecoderTransform() override { Close(); }

    bool IsAsync() override { return m_async; }
    void SetAsyncUnlock(bool unlock) override { m_unlocked = unlock; }
    bool IsD3D11Aware() override { return false; }
    HRESULT SetLowLatencyMode(bool) override { return S_OK; }
    HRESULT SetCodecValue(const std::string&, uint32_t) override { return S_OK; }
    HRESULT GetStreamIDs(uint32_t&, uint32_t&) override { return E_NOTIMPL; }

    HRESULT SetInputType(uint32_t stream, const MediaType& t) override {
        if (stream != 0) return E_INVALIDARG;
        if (!t.video || (t.subtype != Subtype::H264 && t.subtype != Subtype::HEVC) || t.width == 0 || t.height == 0) {
            return MF_E_INVALIDMEDIATYPE;
        }
        std::lock_guard<std::mutex> l(m_mutex);
        Close();
        const AVCodec* c = avcodec_find_decoder(t.subtype == Subtype::H264 ? AV_CODEC_ID_H264 : AV_CODEC_ID_HEVC);
        if (!c) return E_FAIL;
        m_ctx = avcodec_alloc_context3(c);
        m_ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
        m_ctx->thread_type = FF_THREAD_SLICE;
        m_ctx->thread_count = 4;
        if (avcodec_open2(m_ctx, c, nullptr) < 0) {
            Close();
            return E_FAIL;
        }
        m_frame = av_frame_alloc();
        m_packet = av_packet_alloc();
        m_input = t;
        m_streamWidth = t.width;
        m_streamHeight = t.height;
        return S_OK;
    }
    HRESULT SetOutputType(uint32_t stream, const MediaType& t) override {
        if (stream != 0) return E_INVALIDARG;
        std::lock_guard<std::mutex> l(m_mutex);
        if (!m_ctx) return MF_E_TRANSFORM_TYPE_NOT_SET;
        if (!t.video || t.subtype != Subtype::NV12 || t.width != m_streamWidth || t.height != m_streamHeight) {
            return MF_E_INVALIDMEDIATYPE;
        }
        m_output = t;
        m_outputSet = true;
        return S_OK;
    }
    HRESULT GetInputAvailableType(uint32_t stream, uint32_t index, MediaType& t) override {
        if (stream != 0) return E_INVALIDARG;
        if (index > 1) return MF_E_NO_MORE_TYPES;
        t = MediaType();
        t.subtype = index == 0 ? Subtype::H264 : Subtype::HEVC;
        return S_OK;
    }
    HRESULT GetOutputAvailableType(uint32_t stream, uint32_t index, MediaType& t) override {
        if (stream != 0) return E_INVALIDARG;
        std::lock_guard<std::mutex> l(m_mutex);
        if (!m_ctx) return MF_E_TRANSFORM_TYPE_NOT_SET;
        if (index > 1) return MF_E_NO_MORE_TYPES;
        t = MediaType();
        t.subtype = index == 0 ? Subtype::NV12 : Subtype::I420;
        t.width = m_streamWidth;
        t.height = m_streamHeight;
        t.frameRateNum = 60;
        t.interlace = kInterlaceProgressive;
        return S_OK;
    }
    HRESULT GetInputStreamInfo(uint32_t stream, uint32_t& size) override {
        if (stream != 0) return E_INVALIDARG;
        size = 0;  // no minimum of its own
        return S_OK;
    }
    HRESULT ProcessMessage(Message m) override {
        std::lock_guard<std::mutex> l(m_mutex);
        switch (m) {
        case Message::CommandFlush:
            m_pending.clear();
            if (m_ctx) avcodec_flush_buffers(m_ctx);
            break;
        case Message::NotifyStartOfStream:
            m_formatAnnounced = false;
            if (m_async) PushEvent(Ev(METransformNeedInput));
            break;
        default:
            break;
        }
        return S_OK;
    }
    HRESULT ProcessInput(uint32_t stream, const uint8_t* data, size_t length) override {
        if (stream != 0) return E_INVALIDARG;
        std::lock_guard<std::mutex> l(m_mutex);
        if (!m_ctx) return MF_E_TRANSFORM_TYPE_NOT_SET;
        if (m_async && !m_unlocked) return MF_E_NOTACCEPTING;
        std::vector<uint8_t> padded(length + AV_INPUT_BUFFER_PADDING_SIZE, 0);
        std::memcpy(padded.data(), data, length);
        m_packet->data = padded.data();
        m_packet->size = static_cast<int>(length);
        const int r = avcodec_send_packet(m_ctx, m_packet);
        av_packet_unref(m_packet);
        bool produced = false;
        if (r >= 0) {
            while (avcodec_receive_frame(m_ctx, m_frame) == 0) {
                m_pending.push_back(ToNv12(m_frame));
                av_frame_unref(m_frame);
                produced = true;
            }
        }
        if (m_async) PushEvent(Ev(produced ? METransformHaveOutput : METransformNeedInput));
        return r < 0 ? E_FAIL : S_OK;
    }
    HRESULT ProcessOutput(uint32_t stream, uint32_t& status, std::vector<std::vector<uint8_t>>& buffers) override {
        status = 0;
        if (stream != 0) return E_INVALIDARG;
        std::lock_guard<std::mutex> l(m_mutex);
        if (m_pending.empty()) return MF_E_TRANSFORM_NEED_MORE_INPUT;
        Picture& p = m_pending.front();
        // Like the system's decoders: the first picture of a stream announces its format.
        if (!m_formatAnnounced || !m_outputSet || p.width != m_output.width || p.height != m_output.height) {
            m_formatAnnounced = true;
            // The stream's size is known only now: a new output type first.
            m_streamWidth = p.width;
            m_streamHeight = p.height;
            m_outputSet = false;
            status = kOutputStatusFormatChange;
            return MF_E_TRANSFORM_STREAM_CHANGE;
        }
        buffers.clear();
        buffers.push_back(std::move(p.nv12));
        m_pending.pop_front();
        if (m_async) PushEvent(Ev(m_pending.empty() ? METransformNeedInput : METransformHaveOutput));
        return S_OK;
    }
    HRESULT GetEvent(Event& e) override {
        std::unique_lock<std::mutex> l(m_eventMutex);
        m_eventCv.wait(l, [&] { return !m_events.empty() || m_shutdown; });
        if (m_events.empty()) return MF_E_SHUTDOWN;
        e = m_events.front();
        m_events.pop_front();
        return S_OK;
    }
    HRESULT GetEventNoWait(Event& e) override {
        std::lock_guard<std::mutex> l(m_eventMutex);
        if (m_events.empty()) return MF_E_NO_EVENTS_AVAILABLE;
        e = m_events.front();
        m_events.pop_front();
        return S_OK;
    }
    HRESULT QueueEvent(const Event& e) override {
        PushEvent(e);
        return S_OK;
    }
    HRESULT Shutdown() override {
        {
            std::lock_guard<std::mutex> l(m_eventMutex);
            m_shutdown = true;
        }
        m_eventCv.notify_all();
        return S_OK;
    }

private:
    struct Picture {
        uint32_t width = 0, height = 0;
        std::vector<uint8_t> nv12;
    };

    static Picture ToNv12(const AVFrame* f) {
        Picture p;
        p.width = static_cast<uint32_t>(f->width);
        p.height = static_cast<uint32_t>(f->height);
        const size_t w = p.width, h = p.height;
        p.nv12.resize(w * h * 3 / 2);
        for (size_t y = 0; y < h; ++y) std::memcpy(p.nv12.data() + y * w, f->data[0] + y * f->linesize[0], w);
        uint8_t* uv = p.nv12.data() + w * h;
        for (size_t y = 0; y < h / 2; ++y) {
            const uint8_t* u = f->data[1] + y * f->linesize[1];
            const uint8_t* v = f->data[2] + y * f->linesize[2];
            for (size_t x = 0; x < w / 2; ++x) {
                uv[y * w + 2 * x] = u[x];
                uv[y * w + 2 * x + 1] = v[x];
            }
        }
        return p;
    }
    void PushEvent(const Event& e) {
        {
            std::lock_guard<std::mutex> l(m_eventMutex);
            m_events.push_back(e);
        }
        m_eventCv.notify_all();
    }
    void Close() {
        if (m_ctx) avcodec_free_context(&m_ctx);
        if (m_frame) av_frame_free(&m_frame);
        if (m_packet) av_packet_free(&m_packet);
        m_outputSet = false;
        m_pending.clear();
    }

    const bool m_async;
    bool m_unlocked = false;
    std::mutex m_mutex;
    AVCodecContext* m_ctx = nullptr;
    AVFrame* m_frame = nullptr;
    AVPacket* m_packet = nullptr;
    MediaType m_input, m_output;
    bool m_outputSet = false;
    bool m_formatAnnounced = false;
    uint32_t m_streamWidth = 0, m_streamHeight = 0;
    std::deque<Picture> m_pending;
    std::mutex m_eventMutex;
    std::condition_variable m_eventCv;
    std::deque<Event> m_events;
    bool m_shutdown = false;
};

}  // namespace

HRESULT MFStartup() { return S_OK; }

std::shared_ptr<Transform> CreateSoftwareDecoderTransform(bool async) {
    return std::make_shared<SoftwareDecoderTransform>(async);
}

void DecoderCatalogue::SetExtra(std::function<std::vector<Activate>()> extra) {
    std::lock_guard<std::mutex> l(g_extraMutex);
    g_extra = std::move(extra);
}

HRESULT MFTEnumEx(uint32_t flags, Subtype input, Subtype output, std::vector<Activate>& out) {
    out.clear();
    if ((input != Subtype::H264 && input != Subtype::HEVC) || output != Subtype::NV12) return S_OK;
    {
        std::lock_guard<std::mutex> l(g_extraMutex);
        if (g_extra) out = g_extra();
    }
    if (flags & MFT_ENUM_FLAG_HARDWARE) return S_OK;  // no GPU video decoder here
    out.push_back({L"Software Video Decoder MFT (libavcodec)", [] { return CreateSoftwareDecoderTransform(true); }});
    return S_OK;
}

HRESULT MFTEnum2(uint32_t flags, uint64_t, Subtype input, Subtype output, std::vector<Activate>& out) {
    out.clear();
    if (flags & MFT_ENUM_FLAG_HARDWARE) return S_OK;
    return MFTEnumEx(flags, input, output, out);
}

}  // namespace Platform::mf
