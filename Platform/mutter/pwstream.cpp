#include "Platform/mutter/pwstream.h"

#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

namespace Platform::mutter {
namespace {

// The compositor offers room for a pointer of up to 384 x 384 pixels, and nothing smaller.
constexpr uint32_t kMaxCursor = 384;

size_t CursorMetaSize(uint32_t w, uint32_t h) {
    return sizeof(struct spa_meta_cursor) + sizeof(struct spa_meta_bitmap) + static_cast<size_t>(w) * h * 4;
}

void InitOnce() {
    static std::once_flag once;
    std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

}  // namespace

struct PipeWireStream::State {
    pw_thread_loop* loop = nullptr;
    pw_context* context = nullptr;
    pw_core* core = nullptr;
    pw_stream* stream = nullptr;
    spa_hook coreListener{};
    spa_hook streamListener{};
    uint32_t wantWidth = 0, wantHeight = 0;

    // Written on PipeWire's thread, read by the reader: under mutex.
    mutable std::mutex mutex;
    std::condition_variable changed;
    uint32_t width = 0, height = 0;
    pw_buffer* held = nullptr;  // the newest picture not taken yet (dequeued: PipeWire does not reuse it)
    std::vector<Area> damage;   // what changed since the last take
    bool wholeDamaged = true;
    PointerState pointer;
    bool pointerChanged = false;
    bool lost = false;

    void MarkLost() {
        std::lock_guard<std::mutex> lock(mutex);
        lost = true;
        changed.notify_all();
    }

    // Called with mutex held.
    void AddDamage(spa_buffer* b) {
        auto* meta = static_cast<spa_meta*>(spa_buffer_find_meta(b, SPA_META_VideoDamage));
        bool any = false;
        if (meta) {
            struct spa_meta_region* r;
            spa_meta_for_each(r, meta) {
                if (!spa_meta_region_is_valid(r)) break;
                damage.push_back(Area{r->region.position.x, r->region.position.y, static_cast<int32_t>(r->region.size.width),
                                      static_cast<int32_t>(r->region.size.height)});
                any = true;
            }
        }
        // A buffer that does not say what changed changed everywhere.
        if (!any) wholeDamaged = true;
    }

    // Called with mutex held.
    void ReadCursor(spa_buffer* b) {
        auto* c = static_cast<spa_meta_cursor*>(spa_buffer_find_meta_data(b, SPA_META_Cursor, sizeof(spa_meta_cursor)));
        if (!c) return;
        if (!spa_meta_cursor_is_valid(c)) {
            if (pointer.visible) {
                pointer.visible = false;
                pointerChanged = true;
            }
            return;
        }
        if (!pointer.visible || pointer.x != c->position.x || pointer.y != c->position.y ||
            pointer.hotX != c->hotspot.x || pointer.hotY != c->hotspot.y)
            pointerChanged = true;
        pointer.visible = true;
        pointer.x = c->position.x;
        pointer.y = c->position.y;
        pointer.hotX = c->hotspot.x;
        pointer.hotY = c->hotspot.y;
        if (c->bitmap_offset < sizeof(spa_meta_cursor)) return;  // the shape did not change
        auto* bm = SPA_PTROFF(c, c->bitmap_offset, struct spa_meta_bitmap);
        const uint32_t w = bm->size.width, h = bm->size.height;
        if (w == 0 || h == 0) {  // a pointer without an image (the compositor has none to show)
            if (pointer.width != 0) {
                pointer.width = pointer.height = 0;
                pointer.bgra.clear();
                ++pointer.shapeSerial;
            }
            return;
        }
        if (w > kMaxCursor || h > kMaxCursor || bm->offset < sizeof(spa_meta_bitmap)) return;
        const bool rgba = bm->format == SPA_VIDEO_FORMAT_RGBA || bm->format == SPA_VIDEO_FORMAT_RGBx;
        const bool bgra = bm->format == SPA_VIDEO_FORMAT_BGRA || bm->format == SPA_VIDEO_FORMAT_BGRx;
        if (!rgba && !bgra) return;
        const uint32_t stride = bm->stride > 0 ? static_cast<uint32_t>(bm->stride) : w * 4;
        const auto* px = SPA_PTROFF(bm, bm->offset, const uint8_t);
        pointer.width = w;
        pointer.height = h;
        pointer.bgra.resize(static_cast<size_t>(w) * h * 4);
        for (uint32_t row = 0; row < h; ++row) {
            const uint8_t* s = px + static_cast<size_t>(row) * stride;
            uint8_t* d = pointer.bgra.data() + static_cast<size_t>(row) * w * 4;
            for (uint32_t col = 0; col < w; ++col, s += 4, d += 4) {
                d[0] = rgba ? s[2] : s[0];
                d[1] = s[1];
                d[2] = rgba ? s[0] : s[2];
                d[3] = s[3];
            }
        }
        ++pointer.shapeSerial;
        pointerChanged = true;
    }
};

namespace {

void OnProcess(void* data) {
    auto* s = static_cast<PipeWireStream::State*>(data);
    pw_buffer* newest = nullptr;
    std::lock_guard<std::mutex> lock(s->mutex);
    for (pw_buffer* b = pw_stream_dequeue_buffer(s->stream); b; b = pw_stream_dequeue_buffer(s->stream)) {
        spa_buffer* sb = b->buffer;
        s->ReadCursor(sb);
        const bool picture = sb->n_datas > 0 && sb->datas[0].data && sb->datas[0].chunk &&
                             sb->datas[0].chunk->size > 0 && !(sb->datas[0].chunk->flags & SPA_CHUNK_FLAG_CORRUPTED);
        if (!picture) {  // a pointer change only
            pw_stream_queue_buffer(s->stream, b);
            continue;
        }
        s->AddDamage(sb);
        if (newest) pw_stream_queue_buffer(s->stream, newest);
        newest = b;
    }
    if (newest) {
        if (s->held) pw_stream_queue_buffer(s->stream, s->held);
        s->held = newest;
    }
    if (newest || s->pointerChanged) s->changed.notify_all();
}

void OnParamChanged(void* data, uint32_t id, const struct spa_pod* param) {
    auto* s = static_cast<PipeWireStream::State*>(data);
    if (!param || id != SPA_PARAM_Format) return;
    uint32_t mediaType = 0, mediaSubtype = 0;
    if (spa_format_parse(param, &mediaType, &mediaSubtype) < 0 || mediaType != SPA_MEDIA_TYPE_video ||
        mediaSubtype != SPA_MEDIA_SUBTYPE_raw)
        return;
    struct spa_video_info_raw info {};
    if (spa_format_video_raw_parse(param, &info) < 0) return;
    {
        std::lock_guard<std::mutex> lock(s->mutex);
        if (s->held) {
            pw_stream_queue_buffer(s->stream, s->held);
            s->held = nullptr;
        }
        s->width = info.size.width;
        s->height = info.size.height;
        s->damage.clear();
        s->wholeDamaged = true;
        s->changed.notify_all();
    }
    uint8_t buffer[1024];
    struct spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
    const struct spa_pod* params[4];
    params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_dataType,
        SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr))));
    params[1] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Header),
        SPA_PARAM_META_size, SPA_POD_Int(sizeof(struct spa_meta_header))));
    params[2] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Cursor),
        SPA_PARAM_META_size,
        SPA_POD_CHOICE_RANGE_Int(CursorMetaSize(64, 64), CursorMetaSize(1, 1), CursorMetaSize(kMaxCursor, kMaxCursor))));
    params[3] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_VideoDamage),
        SPA_PARAM_META_size,
        SPA_POD_CHOICE_RANGE_Int(sizeof(struct spa_meta_region) * 16, sizeof(struct spa_meta_region) * 1,
                                 sizeof(struct spa_meta_region) * 16)));
    pw_stream_update_params(s->stream, params, 4);
}

void OnStateChanged(void* data, enum pw_stream_state, enum pw_stream_state state, const char*) {
    auto* s = static_cast<PipeWireStream::State*>(data);
    if (state == PW_STREAM_STATE_ERROR || state == PW_STREAM_STATE_UNCONNECTED) s->MarkLost();
}

void OnRemoveBuffer(void* data, struct pw_buffer* buffer) {
    auto* s = static_cast<PipeWireStream::State*>(data);
    std::lock_guard<std::mutex> lock(s->mutex);
    if (s->held == buffer) s->held = nullptr;
}

void OnCoreError(void* data, uint32_t id, int, int, const char*) {
    if (id == PW_ID_CORE) static_cast<PipeWireStream::State*>(data)->MarkLost();
}

const struct pw_stream_events kStreamEvents = [] {
    struct pw_stream_events e {};
    e.version = PW_VERSION_STREAM_EVENTS;
    e.state_changed = OnStateChanged;
    e.param_changed = OnParamChanged;
    e.remove_buffer = OnRemoveBuffer;
    e.process = OnProcess;
    return e;
}();

const struct pw_core_events kCoreEvents = [] {
    struct pw_core_events e {};
    e.version = PW_VERSION_CORE_EVENTS;
    e.error = OnCoreError;
    return e;
}();

}  // namespace

PipeWireStream::PipeWireStream() : m_state(std::make_unique<State>()) {}

PipeWireStream::~PipeWireStream() {
    State& s = *m_state;
    if (s.loop) pw_thread_loop_stop(s.loop);
    // The loop's thread has ended: nothing calls in any more.
    if (s.stream) {
        if (s.held) pw_stream_queue_buffer(s.stream, s.held);
        s.held = nullptr;
        spa_hook_remove(&s.streamListener);
        pw_stream_destroy(s.stream);
    }
    if (s.core) {
        spa_hook_remove(&s.coreListener);
        pw_core_disconnect(s.core);
    }
    if (s.context) pw_context_destroy(s.context);
    if (s.loop) pw_thread_loop_destroy(s.loop);
}

std::unique_ptr<PipeWireStream> PipeWireStream::Open(uint32_t node, uint32_t width, uint32_t height, std::string* error) {
    InitOnce();
    std::unique_ptr<PipeWireStream> p(new PipeWireStream());
    State& s = *p->m_state;
    s.wantWidth = width;
    s.wantHeight = height;
    s.loop = pw_thread_loop_new("ivra-pw", nullptr);
    if (!s.loop) {
        if (error) *error = "no PipeWire loop";
        return nullptr;
    }
    s.context = pw_context_new(pw_thread_loop_get_loop(s.loop), nullptr, 0);
    if (!s.context || pw_thread_loop_start(s.loop) < 0) {
        if (error) *error = "no PipeWire context";
        return nullptr;
    }
    pw_thread_loop_lock(s.loop);
    s.core = pw_context_connect(s.context, nullptr, 0);
    if (!s.core) {
        pw_thread_loop_unlock(s.loop);
        if (error) *error = std::string("cannot reach PipeWire: ") + std::strerror(errno);
        return nullptr;
    }
    pw_core_add_listener(s.core, &s.coreListener, &kCoreEvents, &s);
    s.stream = pw_stream_new(s.core, "ivra-capture",
                             pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                               PW_KEY_MEDIA_ROLE, "Screen", nullptr));
    if (!s.stream) {
        pw_thread_loop_unlock(s.loop);
        if (error) *error = "no PipeWire stream";
        return nullptr;
    }
    pw_stream_add_listener(s.stream, &s.streamListener, &kStreamEvents, &s);

    uint8_t buffer[1024];
    struct spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
    struct spa_rectangle size = SPA_RECTANGLE(width ? width : 1920, height ? height : 1080);
    struct spa_rectangle minSize = SPA_RECTANGLE(1, 1), maxSize = SPA_RECTANGLE(16384, 16384);
    struct spa_fraction none = SPA_FRACTION(0, 1), rate = SPA_FRACTION(60, 1), maxRate = SPA_FRACTION(1000, 1);
    const struct spa_pod* params[1];
    struct spa_pod_frame f;
    spa_pod_builder_push_object(&b, &f, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat);
    spa_pod_builder_add(&b, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype,
                        SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
                        SPA_POD_CHOICE_ENUM_Id(3, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA), 0);
    if (width && height)
        spa_pod_builder_add(&b, SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&size), 0);
    else
        spa_pod_builder_add(&b, SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&size, &minSize, &maxSize), 0);
    spa_pod_builder_add(&b, SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&none), SPA_FORMAT_VIDEO_maxFramerate,
                        SPA_POD_CHOICE_RANGE_Fraction(&rate, &none, &maxRate), 0);
    params[0] = static_cast<const spa_pod*>(spa_pod_builder_pop(&b, &f));
    const int r = pw_stream_connect(s.stream, PW_DIRECTION_INPUT, node,
                                    static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS),
                                    params, 1);
    pw_thread_loop_unlock(s.loop);
    if (r < 0) {
        if (error) *error = std::string("cannot connect to the stream: ") + std::strerror(-r);
        return nullptr;
    }
    return p;
}

PipeWireStream::Wait PipeWireStream::WaitForChange(uint32_t timeoutMs) {
    State& s = *m_state;
    std::unique_lock<std::mutex> lock(s.mutex);
    const bool any = s.changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                        [&] { return s.lost || s.held || s.pointerChanged; });
    if (s.lost) return Wait::Lost;
    return any ? Wait::Changed : Wait::Timeout;
}

bool PipeWireStream::TakePicture(uint8_t* image, uint32_t pitch, uint32_t width, uint32_t height,
                                 std::vector<Area>* changed, bool* resized) {
    State& s = *m_state;
    if (resized) *resized = false;
    if (changed) changed->clear();
    // The loop's lock keeps PipeWire from taking the buffer back (a new format) while it is read.
    pw_thread_loop_lock(s.loop);
    pw_buffer* b = nullptr;
    std::vector<Area> damage;
    bool whole = false;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (s.width != width || s.height != height) {
            if (resized) *resized = s.width != 0;
            pw_thread_loop_unlock(s.loop);
            return false;
        }
        b = s.held;
        s.held = nullptr;
        if (b) {
            damage.swap(s.damage);
            whole = s.wholeDamaged;
            s.wholeDamaged = false;
        }
    }
    if (!b) {
        pw_thread_loop_unlock(s.loop);
        return false;
    }
    const spa_data& d = b->buffer->datas[0];
    const uint32_t stride = d.chunk->stride > 0 ? static_cast<uint32_t>(d.chunk->stride) : width * 4;
    const uint8_t* src = static_cast<const uint8_t*>(d.data) + d.chunk->offset;
    const size_t available = d.maxsize > d.chunk->offset ? d.maxsize - d.chunk->offset : 0;
    if (whole) damage.assign(1, Area{0, 0, static_cast<int32_t>(width), static_cast<int32_t>(height)});
    for (const Area& a : damage) {
        const int32_t x0 = std::clamp(a.x, 0, static_cast<int32_t>(width));
        const int32_t y0 = std::clamp(a.y, 0, static_cast<int32_t>(height));
        const int32_t x1 = std::clamp(a.x + a.width, 0, static_cast<int32_t>(width));
        const int32_t y1 = std::clamp(a.y + a.height, 0, static_cast<int32_t>(height));
        if (x0 >= x1 || y0 >= y1) continue;
        // A buffer smaller than its picture (a bad chunk) is read only as far as it reaches.
        const int32_t rows = std::min<int32_t>(y1, static_cast<int32_t>(available / stride));
        for (int32_t y = y0; y < rows; ++y)
            std::memcpy(image + static_cast<size_t>(y) * pitch + static_cast<size_t>(x0) * 4,
                        src + static_cast<size_t>(y) * stride + static_cast<size_t>(x0) * 4, static_cast<size_t>(x1 - x0) * 4);
        if (changed) changed->push_back(Area{x0, y0, x1 - x0, y1 - y0});
    }
    pw_stream_queue_buffer(s.stream, b);
    pw_thread_loop_unlock(s.loop);
    return true;
}

bool PipeWireStream::TakePointer(PointerState* pointer, uint64_t knownSerial) {
    State& s = *m_state;
    std::lock_guard<std::mutex> lock(s.mutex);
    const bool was = s.pointerChanged;
    s.pointerChanged = false;
    if (!pointer) return was;
    std::vector<uint8_t> pixels;
    if (s.pointer.shapeSerial == knownSerial) pixels.swap(pointer->bgra);
    const PointerState& p = s.pointer;
    pointer->visible = p.visible;
    pointer->x = p.x;
    pointer->y = p.y;
    pointer->hotX = p.hotX;
    pointer->hotY = p.hotY;
    pointer->width = p.width;
    pointer->height = p.height;
    pointer->shapeSerial = p.shapeSerial;
    if (p.shapeSerial == knownSerial) pointer->bgra.swap(pixels);
    else pointer->bgra = p.bgra;
    return was;
}

void PipeWireStream::Size(uint32_t* width, uint32_t* height) const {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    if (width) *width = m_state->width;
    if (height) *height = m_state->height;
}

bool PipeWireStream::Lost() const {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    return m_state->lost;
}

}  // namespace Platform::mutter
