// The libavcodec entry points this program calls, resolved from libavcodec when a coder is first made. The
// library and the ninety-odd libraries of its codecs are then loaded only by a process that decodes or
// encodes video, not at every start of the program (they cost ~30 ms of loading and relocation).
// Without the library every entry point fails as libavcodec itself fails: no codec, no context, ENOSYS.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
}

#include <dlfcn.h>

#include <cerrno>
#include <cstdio>

#define IVRA_STRINGIFY2(x) #x
#define IVRA_STRINGIFY(x) IVRA_STRINGIFY2(x)

namespace {

// The library this program was built against (its major version is its ABI).
constexpr const char kLibrary[] = "libavcodec.so." IVRA_STRINGIFY(LIBAVCODEC_VERSION_MAJOR);

void* Library() {
    static void* const handle = [] {
        void* h = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
        if (!h) std::fprintf(stderr, "video coding is not available: %s\n", dlerror());
        return h;
    }();
    return handle;
}

template <typename Function>
Function Resolve(const char* name) {
    void* handle = Library();
    return handle ? reinterpret_cast<Function>(dlsym(handle, name)) : nullptr;
}

}  // namespace

// Each entry point resolves its own symbol once (a thread-safe local static).
#define IVRA_AVCODEC_REAL(name) static const auto real = Resolve<decltype(&::name)>(#name)

extern "C" {

const AVCodec* avcodec_find_decoder(enum AVCodecID id) {
    IVRA_AVCODEC_REAL(avcodec_find_decoder);
    return real ? real(id) : nullptr;
}

const AVCodec* avcodec_find_encoder_by_name(const char* name) {
    IVRA_AVCODEC_REAL(avcodec_find_encoder_by_name);
    return real ? real(name) : nullptr;
}

AVCodecContext* avcodec_alloc_context3(const AVCodec* codec) {
    IVRA_AVCODEC_REAL(avcodec_alloc_context3);
    return real ? real(codec) : nullptr;
}

void avcodec_free_context(AVCodecContext** context) {
    IVRA_AVCODEC_REAL(avcodec_free_context);
    if (real) real(context);
}

int avcodec_open2(AVCodecContext* context, const AVCodec* codec, AVDictionary** options) {
    IVRA_AVCODEC_REAL(avcodec_open2);
    return real ? real(context, codec, options) : AVERROR(ENOSYS);
}

int avcodec_send_packet(AVCodecContext* context, const AVPacket* packet) {
    IVRA_AVCODEC_REAL(avcodec_send_packet);
    return real ? real(context, packet) : AVERROR(ENOSYS);
}

int avcodec_receive_frame(AVCodecContext* context, AVFrame* frame) {
    IVRA_AVCODEC_REAL(avcodec_receive_frame);
    return real ? real(context, frame) : AVERROR(ENOSYS);
}

int avcodec_send_frame(AVCodecContext* context, const AVFrame* frame) {
    IVRA_AVCODEC_REAL(avcodec_send_frame);
    return real ? real(context, frame) : AVERROR(ENOSYS);
}

int avcodec_receive_packet(AVCodecContext* context, AVPacket* packet) {
    IVRA_AVCODEC_REAL(avcodec_receive_packet);
    return real ? real(context, packet) : AVERROR(ENOSYS);
}

void avcodec_flush_buffers(AVCodecContext* context) {
    IVRA_AVCODEC_REAL(avcodec_flush_buffers);
    if (real) real(context);
}

AVPacket* av_packet_alloc(void) {
    IVRA_AVCODEC_REAL(av_packet_alloc);
    return real ? real() : nullptr;
}

void av_packet_free(AVPacket** packet) {
    IVRA_AVCODEC_REAL(av_packet_free);
    if (real) real(packet);
}

void av_packet_unref(AVPacket* packet) {
    IVRA_AVCODEC_REAL(av_packet_unref);
    if (real) real(packet);
}

}  // extern "C"
