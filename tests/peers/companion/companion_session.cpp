#include "companion_session.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

#include <chrono>
#include <cstring>

namespace IvraTestPeers {

namespace {
void putLe64(std::vector<uint8_t>& v, size_t at, uint64_t x) {
    for (int i = 0; i < 8; ++i) v[at + i] = uint8_t(x >> (8 * i));
}
void putLeDouble(std::vector<uint8_t>& v, size_t at, double d) {
    uint64_t x;
    std::memcpy(&x, &d, 8);
    putLe64(v, at, x);
}
void putBe32(std::vector<uint8_t>& v, size_t at, uint32_t x) {
    for (int i = 0; i < 4; ++i) v[at + i] = uint8_t(x >> (24 - 8 * i));
}
uint64_t readBe64(const uint8_t* p) {
    uint64_t x = 0;
    for (int i = 0; i < 8; ++i) x = (x << 8) | p[i];
    return x;
}
uint64_t readLe64(const uint8_t* p) {
    uint64_t x = 0;
    for (int i = 7; i >= 0; --i) x = (x << 8) | p[i];
    return x;
}
// The record in front of a frame's picture: 32 bytes for H.264/HEVC (its length big-endian at 16), 56
// for JPEG (little-endian at 40). The picture's offset in the payload, or 0 when the record does not
// describe the payload.
size_t pictureOffset(const ReceivedPacket& p) {
    const bool video = p.type == 200;
    const size_t record = video ? 32 : 56;
    if (p.payload.size() <= record) return 0;
    const uint8_t* at = p.payload.data() + (video ? 16 : 40);
    const uint64_t length = video ? readBe64(at) : readLe64(at);
    return length == p.payload.size() - record ? record : 0;
}
AVCodecContext* openDecoder(AVCodecID id) {
    const AVCodec* codec = avcodec_find_decoder(id);
    if (!codec) return nullptr;
    AVCodecContext* c = avcodec_alloc_context3(codec);
    if (!c) return nullptr;
    c->thread_count = 1;
    if (avcodec_open2(c, codec, nullptr) < 0) {
        avcodec_free_context(&c);
        return nullptr;
    }
    return c;
}
}  // namespace

CompanionSession::CompanionSession(CompanionBehaviour behaviour, SessionScript script) : m_script(std::move(script)) {
    behaviour.keepFrames = false;
    behaviour.onPacket = [this](int socket, const ReceivedPacket& p) { onPacket(socket, p); };
    m_h264 = openDecoder(AV_CODEC_ID_H264);
    m_jpeg = openDecoder(AV_CODEC_ID_MJPEG);
    m_frame = av_frame_alloc();
    m_latest = av_frame_alloc();
    m_avPacket = av_packet_alloc();
    m_device = std::make_unique<CompanionDevice>(behaviour);
    m_scriptThread = std::thread([this] { runScript(); });
}

CompanionSession::~CompanionSession() {
    stop();
    auto* h = static_cast<AVCodecContext*>(m_h264);
    auto* j = static_cast<AVCodecContext*>(m_jpeg);
    avcodec_free_context(&h);
    avcodec_free_context(&j);
    auto* f = static_cast<AVFrame*>(m_frame);
    av_frame_free(&f);
    auto* latest = static_cast<AVFrame*>(m_latest);
    av_frame_free(&latest);
    auto* p = static_cast<AVPacket*>(m_avPacket);
    av_packet_free(&p);
}

void CompanionSession::stop() {
    {
        std::lock_guard<std::mutex> l(m_lock);
        m_stopping = true;
    }
    m_changed.notify_all();
    if (m_scriptThread.joinable()) m_scriptThread.join();
    if (m_device) m_device->stop();
}

std::vector<uint8_t> CompanionSession::packet(uint32_t version, uint32_t type, uint32_t orientation,
                                              const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> p = CompanionDevice::header(version, type, orientation, uint32_t(payload.size()));
    p.insert(p.end(), payload.begin(), payload.end());
    return m_device->hasKey() ? CompanionDevice::wrap(m_device->sessionKey(), p) : p;
}

std::vector<uint8_t> CompanionSession::touchRecord(double x, double y, double force) {
    std::vector<uint8_t> r(72, 0);
    putLeDouble(r, 8, x);
    putLeDouble(r, 16, y);
    putLeDouble(r, 24, force);
    putLeDouble(r, 32, 0.5);
    putLeDouble(r, 40, 1.2);
    return r;
}

int CompanionSession::linkSocket() {
    std::lock_guard<std::mutex> l(m_lock);
    return m_socket;
}

bool CompanionSession::waitForDecoded(uint64_t count, int timeoutMs) {
    std::unique_lock<std::mutex> l(m_lock);
    return m_changed.wait_for(l, std::chrono::milliseconds(timeoutMs), [&] { return m_framesDecoded.load() >= count; });
}

void CompanionSession::onPacket(int socket, const ReceivedPacket& p) {
    if (p.type == 102 && m_script.replyToKeepAlives && p.payload.size() >= 8) {
        {
            std::lock_guard<std::mutex> l(m_lock);
            m_socket = socket;
        }
        // The device update: echo, platform 2, screen, scale 1.0, version text.
        std::vector<uint8_t> body(40, 0);
        std::memcpy(body.data(), p.payload.data(), 8);
        putBe32(body, 8, 2);
        putBe32(body, 12, uint32_t(m_script.width));
        putBe32(body, 16, uint32_t(m_script.height));
        putLeDouble(body, 24, 1.0);
        putBe32(body, 32, uint32_t(m_script.version.size()));
        body.insert(body.end(), m_script.version.begin(), m_script.version.end());
        if (m_device->sendOn(socket, packet(3, 103, m_script.orientation, body))) ++m_keepAlives;
        m_changed.notify_all();
    } else if (p.type == 116 || p.type == 200) {
        ++m_framesReceived;
        decode(p);
    }
}

void CompanionSession::decode(const ReceivedPacket& p) {
    auto* c = static_cast<AVCodecContext*>(p.type == 200 ? m_h264 : m_jpeg);
    auto* pkt = static_cast<AVPacket*>(m_avPacket);
    auto* frame = static_cast<AVFrame*>(m_frame);
    const size_t offset = pictureOffset(p);
    if (!c || offset == 0) {
        ++m_decodeErrors;
        return;
    }
    // Only the picture goes to the decoder: the record's bytes can look like a start code.
    pkt->data = const_cast<uint8_t*>(p.payload.data() + offset);
    pkt->size = int(p.payload.size() - offset);
    if (avcodec_send_packet(c, pkt) < 0) {
        ++m_decodeErrors;
        return;
    }
    for (;;) {
        const int r = avcodec_receive_frame(c, frame);
        if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) break;
        if (r < 0) {
            ++m_decodeErrors;
            break;
        }
        if (frame->decode_error_flags) ++m_decodeErrors;
        m_width = frame->width;
        m_height = frame->height;
        sampleProbe(frame);
        {
            std::lock_guard<std::mutex> l(m_lock);
            ++m_framesDecoded;
        }
        {
            // The latest picture is kept for the samples of a region.
            std::lock_guard<std::mutex> l(m_latestLock);
            av_frame_unref(static_cast<AVFrame*>(m_latest));
            av_frame_move_ref(static_cast<AVFrame*>(m_latest), frame);
        }
        m_changed.notify_all();
    }
}

namespace {
// The colour (0xRRGGBB, BT.709) of a pixel of a decoded frame; -1 outside it or for another pixel format.
int64_t ColourAt(const AVFrame* f, int x, int y) {
    if (x < 0 || y < 0 || x >= f->width || y >= f->height) return -1;
    int cb, cr;
    const int luma = f->data[0][static_cast<size_t>(y) * f->linesize[0] + x];
    if (f->format == AV_PIX_FMT_YUV420P || f->format == AV_PIX_FMT_YUVJ420P) {
        cb = f->data[1][static_cast<size_t>(y / 2) * f->linesize[1] + x / 2];
        cr = f->data[2][static_cast<size_t>(y / 2) * f->linesize[2] + x / 2];
    } else if (f->format == AV_PIX_FMT_NV12) {
        cb = f->data[1][static_cast<size_t>(y / 2) * f->linesize[1] + (x / 2) * 2];
        cr = f->data[1][static_cast<size_t>(y / 2) * f->linesize[1] + (x / 2) * 2 + 1];
    } else {
        return -1;
    }
    const bool full = f->format == AV_PIX_FMT_YUVJ420P || f->color_range == AVCOL_RANGE_JPEG;
    const double yy = full ? luma : 1.164 * (luma - 16), u = (cb - 128) * (full ? 1.0 : 1.138),
                 v = (cr - 128) * (full ? 1.0 : 1.138);
    auto clamp = [](double c) { return c < 0 ? 0 : c > 255 ? 255 : static_cast<int>(c + 0.5); };
    const int r = clamp(yy + 1.5748 * v), g = clamp(yy - 0.1873 * u - 0.4681 * v), b = clamp(yy + 1.8556 * u);
    return (r << 16) | (g << 8) | b;
}
}  // namespace

void CompanionSession::sampleProbe(const void* decoded) {
    const int64_t colour = ColourAt(static_cast<const AVFrame*>(decoded), m_script.probeX, m_script.probeY);
    if (colour >= 0) m_probeColour = colour;
}

std::vector<int64_t> CompanionSession::latestColours(const std::vector<std::pair<int, int>>& points) {
    std::lock_guard<std::mutex> l(m_latestLock);
    std::vector<int64_t> colours;
    const auto* f = static_cast<const AVFrame*>(m_latest);
    for (const auto& [x, y] : points) colours.push_back(f && f->width > 0 ? ColourAt(f, x, y) : -1);
    return colours;
}

void CompanionSession::runScript() {
    for (int round = 0; round < m_script.rounds; ++round) {
        int socket;
        {
            std::unique_lock<std::mutex> l(m_lock);
            // Each round waits for a decoded frame (the first one for the display to be up) or the stop.
            const uint64_t need = uint64_t(round) + 1;
            m_changed.wait(l, [&] { return m_stopping.load() || m_framesDecoded.load() >= need; });
            if (m_stopping) return;
            socket = m_socket;
            m_changed.wait_for(l, std::chrono::milliseconds(m_script.pauseMs), [&] { return m_stopping.load(); });
            if (m_stopping) return;
        }
        if (socket == -1) continue;
        const double x = m_script.width * (0.25 + 0.1 * round), y = m_script.height * 0.5;
        // A finger: down, two drags, up.
        bool ok = m_device->sendOn(socket, packet(1, 135, 0, touchRecord(x, y, -1)));
        for (int i = 1; i <= 2; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the host drops drags 10 ms apart
            ok &= m_device->sendOn(socket, packet(1, 133, 0, touchRecord(x + 10 * i, y, -1)));
        }
        ok &= m_device->sendOn(socket, packet(1, 134, 0, touchRecord(x + 20, y, -1)));
        if (ok) ++m_touches;
        // A pencil stroke.
        ok = m_device->sendOn(socket, packet(1, 135, 0, touchRecord(x, y + 40, 0.6)));
        ok &= m_device->sendOn(socket, packet(1, 133, 0, touchRecord(x + 30, y + 40, 0.8)));
        ok &= m_device->sendOn(socket, packet(1, 134, 0, touchRecord(x + 30, y + 40, 0.0)));
        if (ok) ++m_pens;
        // A key: 'k'.
        std::vector<uint8_t> key(16, 0);
        putLe64(key, 0, 'k');
        if (m_device->sendOn(socket, packet(1, 151, 0, key))) ++m_keys;
    }
}

}  // namespace IvraTestPeers
