// An NVENC runtime for tests: the same two entry points and function table, H.264 encoded with libx264 and
// HEVC with libx265, from CUDA "device" memory that the test CUDA library keeps in host memory. Switches
// and counters are read and set through ivra_fake_nvenc_set / ivra_fake_nvenc_get.
#include <ffnvcodec/nvEncodeAPI.h>
#include <cstdint>
#include <x264.h>
#include <x265.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {

std::mutex g_lock;
std::map<std::string, long> g_values;  // switches and counters, under g_lock

long Get(const char* key) {
    std::lock_guard<std::mutex> guard(g_lock);
    const auto it = g_values.find(key);
    return it == g_values.end() ? 0 : it->second;
}
void Set(const char* key, long value) {
    std::lock_guard<std::mutex> guard(g_lock);
    g_values[key] = value;
}
void Add(const char* key, long delta) {
    std::lock_guard<std::mutex> guard(g_lock);
    g_values[key] += delta;
}

long NowMs() {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now().time_since_epoch())
                                 .count());
}

const GUID kH264 = {0x6bc82762, 0x4e63, 0x4ca4, {0xaa, 0x85, 0x1e, 0x50, 0xf3, 0x21, 0xf6, 0xbf}};
const GUID kP1 = {0xfc0a8d3e, 0x45f8, 0x4cf8, {0x80, 0xc7, 0x29, 0x88, 0x71, 0x59, 0x0e, 0xbf}};
const GUID kP2 = {0xf581cfb8, 0x88d6, 0x4381, {0x93, 0xf0, 0xdf, 0x13, 0xf9, 0xc2, 0x7d, 0xab}};
const GUID kP3 = {0x36850110, 0x3a07, 0x441f, {0x94, 0xd5, 0x36, 0x70, 0x63, 0x1f, 0x91, 0xf6}};
bool Same(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }

struct Registration {
    uint8_t* base = nullptr;
    uint32_t pitch = 0, width = 0, height = 0;
};
struct Bitstream {
    std::vector<uint8_t> bytes;
    long readyAt = 0;
    bool filled = false;
};

struct Session {
    bool hevc = false;
    uint32_t width = 0, height = 0;
    x264_t* x264 = nullptr;
    x265_encoder* x265 = nullptr;
    x265_param* x265Param = nullptr;
    x265_picture* x265Picture = nullptr;
    int64_t pts = 0;
};

void CloseCodec(Session* s) {
    if (s->x264) x264_encoder_close(s->x264);
    s->x264 = nullptr;
    if (s->x265) x265_encoder_close(s->x265);
    s->x265 = nullptr;
    if (s->x265Picture) x265_picture_free(s->x265Picture);
    s->x265Picture = nullptr;
    if (s->x265Param) x265_param_free(s->x265Param);
    s->x265Param = nullptr;
}

bool OpenCodec(Session* s, const NV_ENC_INITIALIZE_PARAMS* p) {
    CloseCodec(s);
    s->width = p->encodeWidth;
    s->height = p->encodeHeight;
    s->hevc = !Same(p->encodeGUID, kH264);
    const NV_ENC_CONFIG* c = p->encodeConfig;
    const uint32_t kbps = c && c->rcParams.averageBitRate ? c->rcParams.averageBitRate / 1000 : 5000;
    Set("last_avg_bitrate", c ? static_cast<long>(c->rcParams.averageBitRate) : 0);
    Set("last_preset", Same(p->presetGUID, kP1) ? 1 : Same(p->presetGUID, kP2) ? 2 : Same(p->presetGUID, kP3) ? 3 : 0);
    Set("last_async", p->enableEncodeAsync);
    Set("last_tuning", p->tuningInfo);
    if (c) {
        const auto& vui = s->hevc ? c->encodeCodecConfig.hevcConfig.hevcVUIParameters
                                  : c->encodeCodecConfig.h264Config.h264VUIParameters;
        Set("last_colour_matrix", vui.colourMatrix);
        Set("last_full_range", vui.videoFullRangeFlag);
        Set("last_rc_mode", c->rcParams.rateControlMode);
        Set("last_gop", static_cast<long>(c->gopLength));
    }
    if (!s->hevc) {
        x264_param_t param;
        if (x264_param_default_preset(&param, "ultrafast", "zerolatency") < 0) return false;
        param.i_width = static_cast<int>(s->width);
        param.i_height = static_cast<int>(s->height);
        param.i_csp = X264_CSP_NV12;
        param.i_fps_num = 60;
        param.i_fps_den = 1;
        param.i_keyint_max = X264_KEYINT_MAX_INFINITE;
        param.b_repeat_headers = 1;
        param.b_annexb = 1;
        param.i_log_level = X264_LOG_NONE;
        param.rc.i_rc_method = X264_RC_ABR;
        param.rc.i_bitrate = static_cast<int>(kbps);
        if (x264_param_apply_profile(&param, "high") < 0) return false;
        s->x264 = x264_encoder_open(&param);
        return s->x264 != nullptr;
    }
    s->x265Param = x265_param_alloc();
    if (!s->x265Param || x265_param_default_preset(s->x265Param, "ultrafast", "zerolatency") < 0) return false;
    s->x265Param->sourceWidth = static_cast<int>(s->width);
    s->x265Param->sourceHeight = static_cast<int>(s->height);
    s->x265Param->fpsNum = 60;
    s->x265Param->fpsDenom = 1;
    s->x265Param->internalCsp = X265_CSP_I420;
    s->x265Param->bRepeatHeaders = 1;
    s->x265Param->bAnnexB = 1;
    s->x265Param->keyframeMax = 100000;
    s->x265Param->bOpenGOP = 0;  // a forced key frame is an IDR, not a clean random access picture
    s->x265Param->logLevel = X265_LOG_NONE;
    s->x265Param->frameNumThreads = 1;
    s->x265Param->rc.rateControlMode = X265_RC_ABR;
    s->x265Param->rc.bitrate = static_cast<int>(kbps);
    s->x265 = x265_encoder_open(s->x265Param);
    if (!s->x265) return false;
    s->x265Picture = x265_picture_alloc();
    x265_picture_init(s->x265Param, s->x265Picture);
    return true;
}

NVENCSTATUS NVENCAPI OpenSession(void*, uint32_t, void**) { return NV_ENC_ERR_UNIMPLEMENTED; }

NVENCSTATUS NVENCAPI OpenSessionEx(NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS* p, void** encoder) {
    if (!p || !encoder || p->version != NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS_VER) return NV_ENC_ERR_INVALID_VERSION;
    if (Get("fail_open")) return NV_ENC_ERR_NO_ENCODE_DEVICE;
    Set("last_device_type", p->deviceType);
    if (p->deviceType != NV_ENC_DEVICE_TYPE_CUDA || !p->device) return NV_ENC_ERR_INVALID_DEVICE;
    *encoder = new Session();
    Add("sessions_live", 1);
    return NV_ENC_SUCCESS;
}

NVENCSTATUS NVENCAPI GetCaps(void*, GUID, NV_ENC_CAPS_PARAM* caps, int* value) {
    if (!caps || !value) return NV_ENC_ERR_INVALID_PTR;
    *value = caps->capsToQuery == NV_ENC_CAPS_ASYNC_ENCODE_SUPPORT ? 0 : 1;
    return NV_ENC_SUCCESS;
}

NVENCSTATUS NVENCAPI GetPresetConfigEx(void*, GUID, GUID, NV_ENC_TUNING_INFO, NV_ENC_PRESET_CONFIG* config) {
    if (!config || config->version != NV_ENC_PRESET_CONFIG_VER) return NV_ENC_ERR_INVALID_VERSION;
    std::memset(&config->presetCfg, 0, sizeof(config->presetCfg));
    config->presetCfg.version = NV_ENC_CONFIG_VER;
    config->presetCfg.gopLength = 250;
    config->presetCfg.frameIntervalP = 1;
    config->presetCfg.rcParams.lookaheadDepth = static_cast<uint16_t>(Get("lookahead"));
    return NV_ENC_SUCCESS;
}

NVENCSTATUS NVENCAPI Initialize(void* encoder, NV_ENC_INITIALIZE_PARAMS* p) {
    if (!p || p->version != NV_ENC_INITIALIZE_PARAMS_VER) return NV_ENC_ERR_INVALID_VERSION;
    if (p->encodeWidth == 0 || p->encodeHeight == 0) return NV_ENC_ERR_INVALID_PARAM;
    return OpenCodec(static_cast<Session*>(encoder), p) ? NV_ENC_SUCCESS : NV_ENC_ERR_GENERIC;
}

NVENCSTATUS NVENCAPI CreateBitstream(void*, NV_ENC_CREATE_BITSTREAM_BUFFER* p) {
    if (Get("fail_bitstream")) return NV_ENC_ERR_OUT_OF_MEMORY;
    p->bitstreamBuffer = new Bitstream();
    Add("objects_live", 1);
    return NV_ENC_SUCCESS;
}
NVENCSTATUS NVENCAPI DestroyBitstream(void*, NV_ENC_OUTPUT_PTR b) {
    delete static_cast<Bitstream*>(b);
    Add("objects_live", -1);
    return NV_ENC_SUCCESS;
}
NVENCSTATUS NVENCAPI RegisterResource(void*, NV_ENC_REGISTER_RESOURCE* p) {
    if (p->resourceType != NV_ENC_INPUT_RESOURCE_TYPE_CUDADEVICEPTR || !p->resourceToRegister) return NV_ENC_ERR_INVALID_PARAM;
    auto* r = new Registration();
    r->base = static_cast<uint8_t*>(p->resourceToRegister);
    r->pitch = p->pitch;
    r->width = p->width;
    r->height = p->height;
    p->registeredResource = r;
    Add("objects_live", 1);
    return NV_ENC_SUCCESS;
}
NVENCSTATUS NVENCAPI UnregisterResource(void*, NV_ENC_REGISTERED_PTR r) {
    delete static_cast<Registration*>(r);
    Add("objects_live", -1);
    return NV_ENC_SUCCESS;
}
NVENCSTATUS NVENCAPI MapInput(void*, NV_ENC_MAP_INPUT_RESOURCE* p) {
    p->mappedResource = p->registeredResource;
    p->mappedBufferFmt = NV_ENC_BUFFER_FORMAT_NV12;
    Add("mapped_live", 1);
    return NV_ENC_SUCCESS;
}
NVENCSTATUS NVENCAPI UnmapInput(void*, NV_ENC_INPUT_PTR) {
    Add("mapped_live", -1);
    return NV_ENC_SUCCESS;
}

NVENCSTATUS NVENCAPI EncodePicture(void* encoder, NV_ENC_PIC_PARAMS* p) {
    auto* s = static_cast<Session*>(encoder);
    if (p->version != NV_ENC_PIC_PARAMS_VER) return NV_ENC_ERR_INVALID_VERSION;
    if (p->encodePicFlags & NV_ENC_PIC_FLAG_EOS) {
        Add("eos", 1);
        return NV_ENC_SUCCESS;
    }
    if (Get("fail_encode")) return NV_ENC_ERR_GENERIC;
    auto* in = static_cast<Registration*>(p->inputBuffer);
    auto* out = static_cast<Bitstream*>(p->outputBitstream);
    if (!in || !out || p->inputWidth != s->width || p->inputHeight != s->height) return NV_ENC_ERR_INVALID_PARAM;
    Set("last_flags", static_cast<long>(p->encodePicFlags));
    Add("pictures", 1);
    if (p->encodePicFlags & NV_ENC_PIC_FLAG_FORCEIDR) Add("idr", 1);
    const bool idr = (p->encodePicFlags & NV_ENC_PIC_FLAG_FORCEIDR) != 0;
    out->bytes.clear();
    if (!s->hevc) {
        x264_picture_t pic, picOut;
        x264_picture_init(&pic);
        pic.img.i_csp = X264_CSP_NV12;
        pic.img.i_plane = 2;
        pic.img.plane[0] = in->base;
        pic.img.i_stride[0] = static_cast<int>(in->pitch);
        pic.img.plane[1] = in->base + static_cast<size_t>(in->pitch) * in->height;
        pic.img.i_stride[1] = static_cast<int>(in->pitch);
        pic.i_type = idr ? X264_TYPE_IDR : X264_TYPE_P;
        pic.i_pts = s->pts++;
        x264_nal_t* nals = nullptr;
        int count = 0;
        const int bytes = x264_encoder_encode(s->x264, &nals, &count, &pic, &picOut);
        if (bytes < 0) return NV_ENC_ERR_GENERIC;
        if (bytes > 0) out->bytes.assign(nals[0].p_payload, nals[0].p_payload + bytes);
    } else {
        // x265 takes planar 4:2:0: split the interleaved chroma.
        const uint32_t w = s->width, h = s->height;
        std::vector<uint8_t> u(static_cast<size_t>(w / 2) * (h / 2)), v(u.size());
        const uint8_t* uv = in->base + static_cast<size_t>(in->pitch) * in->height;
        for (uint32_t y = 0; y < h / 2; ++y) {
            for (uint32_t x = 0; x < w / 2; ++x) {
                u[y * (w / 2) + x] = uv[y * in->pitch + 2 * x];
                v[y * (w / 2) + x] = uv[y * in->pitch + 2 * x + 1];
            }
        }
        x265_picture* pic = s->x265Picture;
        pic->planes[0] = in->base;
        pic->stride[0] = static_cast<int>(in->pitch);
        pic->planes[1] = u.data();
        pic->stride[1] = static_cast<int>(w / 2);
        pic->planes[2] = v.data();
        pic->stride[2] = static_cast<int>(w / 2);
        pic->sliceType = idr ? X265_TYPE_IDR : X265_TYPE_P;
        pic->pts = s->pts++;
        x265_nal* nals = nullptr;
        uint32_t count = 0;
        if (x265_encoder_encode(s->x265, &nals, &count, pic, nullptr) < 0) return NV_ENC_ERR_GENERIC;
        for (uint32_t i = 0; i < count; ++i) out->bytes.insert(out->bytes.end(), nals[i].payload, nals[i].payload + nals[i].sizeBytes);
    }
    out->filled = true;
    out->readyAt = NowMs() + Get("slow_ms");
    return NV_ENC_SUCCESS;
}

NVENCSTATUS NVENCAPI LockBitstream(void*, NV_ENC_LOCK_BITSTREAM* p) {
    auto* b = static_cast<Bitstream*>(p->outputBitstream);
    if (!b) return NV_ENC_ERR_INVALID_PTR;
    if (Get("stuck") || NowMs() < b->readyAt) {
        if (p->doNotWait) return NV_ENC_ERR_LOCK_BUSY;
    }
    p->bitstreamBufferPtr = b->bytes.data();
    p->bitstreamSizeInBytes = static_cast<uint32_t>(b->bytes.size());
    Add("locks", 1);
    return NV_ENC_SUCCESS;
}
NVENCSTATUS NVENCAPI UnlockBitstream(void*, NV_ENC_OUTPUT_PTR) { return NV_ENC_SUCCESS; }

NVENCSTATUS NVENCAPI Reconfigure(void* encoder, NV_ENC_RECONFIGURE_PARAMS* p) {
    Add("reconfigures", 1);
    if (Get("fail_reconfigure")) return NV_ENC_ERR_INVALID_PARAM;
    Set("last_force_idr", p->forceIDR);
    Set("last_reset", p->resetEncoder);
    auto* s = static_cast<Session*>(encoder);
    if (p->reInitEncodeParams.encodeWidth != s->width || p->reInitEncodeParams.encodeHeight != s->height) {
        return NV_ENC_ERR_INVALID_PARAM;  // the size is fixed for a session here
    }
    return OpenCodec(s, &p->reInitEncodeParams) ? NV_ENC_SUCCESS : NV_ENC_ERR_GENERIC;
}

NVENCSTATUS NVENCAPI DestroyEncoder(void* encoder) {
    auto* s = static_cast<Session*>(encoder);
    CloseCodec(s);
    delete s;
    Add("sessions_live", -1);
    return NV_ENC_SUCCESS;
}

}  // namespace

EXPORT NVENCSTATUS NVENCAPI NvEncodeAPIGetMaxSupportedVersion(uint32_t* version) {
    if (!version) return NV_ENC_ERR_INVALID_PTR;
    const long fail = Get("fail_max_version");
    if (fail) return static_cast<NVENCSTATUS>(fail);
    const long v = Get("max_version");
    *version = static_cast<uint32_t>(v ? v : 12 * 16 + 2);
    return NV_ENC_SUCCESS;
}

EXPORT NVENCSTATUS NVENCAPI NvEncodeAPICreateInstance(NV_ENCODE_API_FUNCTION_LIST* list) {
    if (!list || list->version != NV_ENCODE_API_FUNCTION_LIST_VER) return NV_ENC_ERR_INVALID_VERSION;
    Add("instances", 1);
    if (!Get("no_session_entry")) list->nvEncOpenEncodeSession = OpenSession;
    list->nvEncOpenEncodeSessionEx = OpenSessionEx;
    list->nvEncGetEncodeCaps = GetCaps;
    list->nvEncGetEncodePresetConfigEx = GetPresetConfigEx;
    list->nvEncInitializeEncoder = Initialize;
    list->nvEncCreateBitstreamBuffer = CreateBitstream;
    list->nvEncDestroyBitstreamBuffer = DestroyBitstream;
    list->nvEncRegisterResource = RegisterResource;
    list->nvEncUnregisterResource = UnregisterResource;
    list->nvEncMapInputResource = MapInput;
    list->nvEncUnmapInputResource = UnmapInput;
    list->nvEncEncodePicture = EncodePicture;
    list->nvEncLockBitstream = LockBitstream;
    list->nvEncUnlockBitstream = UnlockBitstream;
    list->nvEncReconfigureEncoder = Reconfigure;
    list->nvEncDestroyEncoder = DestroyEncoder;
    return NV_ENC_SUCCESS;
}

EXPORT void ivra_fake_nvenc_set(const char* key, long value) { Set(key, value); }
EXPORT long ivra_fake_nvenc_get(const char* key) { return Get(key); }
EXPORT void ivra_fake_nvenc_reset() {
    std::lock_guard<std::mutex> guard(g_lock);
    // Live counts stay: they tell the test what earlier encoders left behind.
    std::map<std::string, long> keep;
    for (const char* k : {"sessions_live", "objects_live", "mapped_live"}) keep[k] = g_values[k];
    g_values = keep;
}
