// An AMD media runtime for tests, behind our own object interfaces: it records every property set on the
// encoder component in order, encodes with libx264 from the graphics layer's NV12 textures, counts live
// objects, and has switches for the answers the tests need (ivra_fake_amf_set / ivra_fake_amf_get).
#include <cstdint>
#include <x264.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "Platform/gfx/gfx.h"
#include "Platform/gpu/amd.h"

#define EXPORT extern "C" __attribute__((visibility("default")))

using namespace Platform::gpu::amf;

namespace {

std::mutex g_lock;
std::map<std::string, long> g_values;
std::string g_properties;  // "name=value;" of the component, in the order they were set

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
// Takes one from a countdown switch; true while it was above 0.
bool Take(const char* key) {
    std::lock_guard<std::mutex> guard(g_lock);
    long& v = g_values[key];
    if (v <= 0) return false;
    --v;
    return true;
}

std::string Narrow(const wchar_t* w) {
    std::string s;
    for (; *w; ++w) s.push_back(static_cast<char>(*w));
    return s;
}

std::string Text(const AMFVariant& v) {
    switch (v.type) {
    case AMFVariant::Type::Bool: return v.boolValue ? "true" : "false";
    case AMFVariant::Type::Int64: return std::to_string(v.intValue);
    case AMFVariant::Type::Size: return std::to_string(v.sizeValue.width) + "x" + std::to_string(v.sizeValue.height);
    case AMFVariant::Type::Rate: return std::to_string(v.rateValue.num) + "/" + std::to_string(v.rateValue.den);
    default: return "empty";
    }
}

template <class Base>
class Counted : public Base {
public:
    Counted() { Add("objects_live", 1); }
    int32_t Acquire() override { return ++m_refs; }
    int32_t Release() override {
        const int32_t left = --m_refs;
        if (left == 0) {
            Add("objects_live", -1);
            delete this;
        }
        return left;
    }
    AMF_RESULT SetProperty(const wchar_t* name, const AMFVariant& value) override {
        m_props[Narrow(name)] = value;
        return AMF_OK;
    }
    std::map<std::string, AMFVariant> m_props;

private:
    std::atomic<int32_t> m_refs{1};
};

class Buffer : public Counted<AMFBuffer> {
public:
    explicit Buffer(std::vector<uint8_t> b) : bytes(std::move(b)) {}
    AMFBuffer* QueryBuffer() override {
        Acquire();
        return this;
    }
    void* GetNative() override { return bytes.data(); }
    size_t GetSize() override { return bytes.size(); }
    std::vector<uint8_t> bytes;
};

class Surface : public Counted<AMFSurface> {
public:
    explicit Surface(Platform::gfx::Texture2D* t) : texture(t) {}
    AMFBuffer* QueryBuffer() override { return nullptr; }
    Platform::gfx::Texture2D* texture;
};

class Component : public Counted<AMFComponent> {
public:
    ~Component() override {
        if (m_x264) x264_encoder_close(m_x264);
        for (Buffer* b : m_out) b->Release();
    }
    AMF_RESULT SetProperty(const wchar_t* name, const AMFVariant& value) override {
        const std::string n = Narrow(name);
        {
            std::lock_guard<std::mutex> guard(g_lock);
            g_properties += n + "=" + Text(value) + ";";
        }
        if (n == "TargetBitrate") Set("target", static_cast<long>(value.intValue));
        if (m_x264 && n == "TargetBitrate") {
            // A live rate change, as the real encoder takes it.
            x264_param_t param;
            x264_encoder_parameters(m_x264, &param);
            param.rc.i_bitrate = static_cast<int>(value.intValue / 1000);
            param.rc.i_vbv_max_bitrate = param.rc.i_bitrate;
            x264_encoder_reconfig(m_x264, &param);
            Add("live_rate_changes", 1);
        }
        return Counted<AMFComponent>::SetProperty(name, value);
    }
    AMF_RESULT Init(int32_t format, int32_t width, int32_t height) override {
        if (Get("init_fails") || format != AMF_SURFACE_NV12 || width <= 0 || height <= 0) return AMF_FAIL;
        x264_param_t param;
        x264_param_default_preset(&param, "ultrafast", "zerolatency");
        param.i_width = width;
        param.i_height = height;
        param.i_csp = X264_CSP_NV12;
        param.i_keyint_max = X264_KEYINT_MAX_INFINITE;
        param.b_repeat_headers = 1;
        param.b_annexb = 1;
        param.i_log_level = X264_LOG_NONE;
        param.rc.i_rc_method = X264_RC_ABR;
        param.rc.i_bitrate = static_cast<int>(m_props.count("TargetBitrate") ? m_props["TargetBitrate"].intValue / 1000 : 4000);
        param.rc.i_vbv_max_bitrate = param.rc.i_bitrate;
        param.rc.i_vbv_buffer_size = param.rc.i_bitrate;
        m_x264 = x264_encoder_open(&param);
        m_width = width;
        m_height = height;
        return m_x264 ? AMF_OK : AMF_FAIL;
    }
    AMF_RESULT SubmitInput(AMFData* data) override {
        if (!m_x264) return AMF_FAIL;
        if (Take("input_full_next")) return AMF_INPUT_FULL;
        auto* s = dynamic_cast<Surface*>(data);
        if (!s || !s->texture) return AMF_FAIL;
        Platform::gfx::Texture2D* t = s->texture;
        if (t->Desc().Width != static_cast<uint32_t>(m_width) || t->Desc().Height != static_cast<uint32_t>(m_height)) {
            return AMF_FAIL;
        }
        const auto forced = s->m_props.find("ForcePictureType");
        const bool idr = forced != s->m_props.end() && forced->second.intValue == AMF_VIDEO_ENCODER_PICTURE_TYPE_IDR;
        Add("pictures", 1);
        if (idr) Add("forced_idr", 1);
        Set("previous_forced", Get("last_forced"));
        Set("last_forced", idr ? 1 : 0);
        // Which pictures were taken, in order: a sum of the luma plane of the last two.
        long sum = 0;
        for (uint32_t y = 0; y < t->Desc().Height; ++y)
            for (uint32_t x = 0; x < t->Desc().Width; ++x) sum += t->Bits()[size_t(y) * t->RowPitch() + x];
        Set("previous_sum", Get("last_sum"));
        Set("last_sum", sum);
        x264_picture_t pic, out;
        x264_picture_init(&pic);
        pic.img.i_csp = X264_CSP_NV12;
        pic.img.i_plane = 2;
        pic.img.plane[0] = t->Bits();
        pic.img.i_stride[0] = static_cast<int>(t->RowPitch());
        pic.img.plane[1] = t->Bits() + static_cast<size_t>(t->RowPitch()) * t->Desc().Height;
        pic.img.i_stride[1] = static_cast<int>(t->RowPitch());
        pic.i_type = idr ? X264_TYPE_IDR : X264_TYPE_P;
        pic.i_pts = m_pts++;
        x264_nal_t* nals = nullptr;
        int count = 0;
        const int bytes = x264_encoder_encode(m_x264, &nals, &count, &pic, &out);
        if (bytes < 0) return AMF_FAIL;
        if (bytes > 0) m_out.push_back(new Buffer(std::vector<uint8_t>(nals[0].p_payload, nals[0].p_payload + bytes)));
        return AMF_OK;
    }
    AMF_RESULT QueryOutput(AMFData** data) override {
        *data = nullptr;
        if (Take("repeat_next") || m_out.empty()) return AMF_REPEAT;
        *data = m_out.front();
        m_out.pop_front();
        return AMF_OK;
    }
    AMF_RESULT Drain() override {
        Add("drains", 1);
        return AMF_OK;
    }
    AMF_RESULT Terminate() override {
        Add("component_terminates", 1);
        return AMF_OK;
    }

private:
    x264_t* m_x264 = nullptr;
    int32_t m_width = 0, m_height = 0;
    int64_t m_pts = 0;
    std::deque<Buffer*> m_out;
};

class Context : public Counted<AMFContext> {
public:
    AMF_RESULT InitDX11(void* device, int32_t version) override {
        if (!device || version != AMF_DX11_0 || Get("dx11_fails")) return AMF_FAIL;
        return AMF_OK;
    }
    AMF_RESULT CreateSurfaceFromDX11Native(void* texture, AMFSurface** surface, void*) override {
        if (!texture) return AMF_FAIL;
        *surface = new Surface(static_cast<Platform::gfx::Texture2D*>(texture));
        return AMF_OK;
    }
    AMF_RESULT Terminate() override { return AMF_OK; }
};

class Factory : public AMFFactory {
public:
    AMF_RESULT CreateContext(AMFContext** context) override {
        *context = new Context();
        return AMF_OK;
    }
    AMF_RESULT CreateComponent(AMFContext*, const wchar_t* id, AMFComponent** component) override {
        if (Narrow(id) != "AMFVideoEncoderVCE_AVC") return AMF_NOT_SUPPORTED;
        {
            std::lock_guard<std::mutex> guard(g_lock);
            g_properties.clear();
        }
        Add("components", 1);
        *component = new Component();
        return AMF_OK;
    }
};

Factory g_factory;

}  // namespace

EXPORT AMF_RESULT AMFInit(uint64_t version, AMFFactory** factory) {
    Add("inits", 1);
    Set("init_version_high", static_cast<long>(version >> 32));
    Set("init_version_low", static_cast<long>(version & 0xFFFFFFFFu));
    if (Get("amfinit_fails")) return AMF_FAIL;
    *factory = &g_factory;
    return AMF_OK;
}

EXPORT AMF_RESULT AMFQueryVersion(uint64_t* version) {
    *version = 0x0001000400210000ull;  // 1.4.33.0
    return AMF_OK;
}

EXPORT int32_t IvraAMFObjectInterfaceRevision() { return Get("foreign_interface") ? 0 : kObjectInterfaceRevision; }

EXPORT void ivra_fake_amf_set(const char* key, long value) { Set(key, value); }
EXPORT long ivra_fake_amf_get(const char* key) { return Get(key); }
EXPORT const char* ivra_fake_amf_properties() {
    static std::string copy;
    std::lock_guard<std::mutex> guard(g_lock);
    copy = g_properties;
    return copy.c_str();
}
EXPORT void ivra_fake_amf_reset() {
    std::lock_guard<std::mutex> guard(g_lock);
    const long live = g_values["objects_live"];
    g_values.clear();
    g_values["objects_live"] = live;
    g_properties.clear();
}
