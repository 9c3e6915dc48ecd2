#include "Platform/mf/mf_encode.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
#include <libavutil/hwcontext.h>
#include <libavutil/opt.h>
}

#include <fcntl.h>
#include <unistd.h>
#include <va/va.h>
#include <va/va_drm.h>

#include <algorithm>
#include <atomic>
#include <cwctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

namespace Platform::mf {

// Attributes -----------------------------------------------------------------------------------------

template <class T>
HRESULT Attributes::Get(const std::string& key, T* value) const {
    if (!value) return E_POINTER;
    std::lock_guard<std::mutex> l(m_mutex);
    const auto it = m_items.find(key);
    if (it == m_items.end()) return MF_E_ATTRIBUTENOTFOUND;
    const T* v = std::get_if<T>(&it->second);
    if (!v) return MF_E_INVALIDMEDIATYPE;  // MF_E_INVALIDTYPE: present with another type
    *value = *v;
    return S_OK;
}

HRESULT Attributes::SetUINT32(const std::string& key, uint32_t value) {
    std::lock_guard<std::mutex> l(m_mutex);
    m_items[key] = value;
    return S_OK;
}
HRESULT Attributes::GetUINT32(const std::string& key, uint32_t* value) const { return Get(key, value); }
HRESULT Attributes::SetUINT64(const std::string& key, uint64_t value) {
    std::lock_guard<std::mutex> l(m_mutex);
    m_items[key] = value;
    return S_OK;
}
HRESULT Attributes::GetUINT64(const std::string& key, uint64_t* value) const { return Get(key, value); }
HRESULT Attributes::SetGUID(const std::string& key, const std::string& value) {
    std::lock_guard<std::mutex> l(m_mutex);
    m_items[key] = value;
    return S_OK;
}
HRESULT Attributes::GetGUID(const std::string& key, std::string* value) const { return Get(key, value); }
HRESULT Attributes::SetString(const std::string& key, const std::wstring& value) {
    std::lock_guard<std::mutex> l(m_mutex);
    m_items[key] = value;
    return S_OK;
}
HRESULT Attributes::GetStringLength(const std::string& key, uint32_t* length) const {
    if (!length) return E_POINTER;
    std::wstring s;
    const HRESULT hr = Get(key, &s);
    if (hr < 0) return hr;
    *length = static_cast<uint32_t>(s.size());
    return S_OK;
}
HRESULT Attributes::GetString(const std::string& key, wchar_t* buffer, uint32_t size, uint32_t* length) const {
    if (!buffer) return E_POINTER;
    std::wstring s;
    const HRESULT hr = Get(key, &s);
    if (hr < 0) return hr;
    if (s.size() + 1 > size) return MF_E_BUFFERTOOSMALL;
    std::copy(s.begin(), s.end(), buffer);
    buffer[s.size()] = L'\0';
    if (length) *length = static_cast<uint32_t>(s.size());
    return S_OK;
}
HRESULT Attributes::SetBlob(const std::string& key, const void* data, size_t size) {
    if (!data && size) return E_POINTER;
    const auto* p = static_cast<const uint8_t*>(data);
    std::lock_guard<std::mutex> l(m_mutex);
    m_items[key] = std::vector<uint8_t>(p, p + size);
    return S_OK;
}
HRESULT Attributes::GetBlob(const std::string& key, std::vector<uint8_t>* value) const { return Get(key, value); }
bool Attributes::Has(const std::string& key) const {
    std::lock_guard<std::mutex> l(m_mutex);
    return m_items.count(key) != 0;
}
void Attributes::CopyAllItems(Attributes& to) const {
    if (&to == this) return;
    std::map<std::string, Value> items;
    {
        std::lock_guard<std::mutex> l(m_mutex);
        items = m_items;
    }
    std::lock_guard<std::mutex> l(to.m_mutex);
    to.m_items = std::move(items);
}

HRESULT MFCreateAttributes(AttributesPtr* out, uint32_t) {
    if (!out) return E_POINTER;
    *out = std::make_shared<Attributes>();
    return S_OK;
}
HRESULT MFCreateMediaType(MediaTypePtr* out) {
    if (!out) return E_POINTER;
    *out = std::make_shared<MediaTypeAttributes>();
    return S_OK;
}
HRESULT MFSetAttributeSize(Attributes& a, const std::string& key, uint32_t width, uint32_t height) {
    return a.SetUINT64(key, (static_cast<uint64_t>(width) << 32) | height);
}
HRESULT MFSetAttributeRatio(Attributes& a, const std::string& key, uint32_t numerator, uint32_t denominator) {
    return a.SetUINT64(key, (static_cast<uint64_t>(numerator) << 32) | denominator);
}
HRESULT MFGetAttributeSize(const Attributes& a, const std::string& key, uint32_t* width, uint32_t* height) {
    uint64_t v = 0;
    const HRESULT hr = a.GetUINT64(key, &v);
    if (hr < 0) return hr;
    if (width) *width = static_cast<uint32_t>(v >> 32);
    if (height) *height = static_cast<uint32_t>(v & 0xFFFFFFFFu);
    return S_OK;
}

// Buffers and samples ------------------------------------------------------------------------------

namespace {

class MemoryBuffer : public MediaBuffer {
public:
    explicit MemoryBuffer(uint32_t max) : m_bytes(max) {}
    HRESULT Lock(uint8_t** data, uint32_t* maxLength, uint32_t* currentLength) override {
        if (!data) return E_POINTER;
        *data = m_bytes.data();
        if (maxLength) *maxLength = static_cast<uint32_t>(m_bytes.size());
        if (currentLength) *currentLength = m_current;
        return S_OK;
    }
    HRESULT Unlock() override { return S_OK; }
    HRESULT GetCurrentLength(uint32_t* length) override {
        if (!length) return E_POINTER;
        *length = m_current;
        return S_OK;
    }
    HRESULT SetCurrentLength(uint32_t length) override {
        if (length > m_bytes.size()) return E_INVALIDARG;
        m_current = length;
        return S_OK;
    }
    HRESULT GetMaxLength(uint32_t* length) override {
        if (!length) return E_POINTER;
        *length = static_cast<uint32_t>(m_bytes.size());
        return S_OK;
    }
    HRESULT GetResource(gfx::Texture2DPtr*) override { return E_NOINTERFACE; }

private:
    std::vector<uint8_t> m_bytes;
    uint32_t m_current = 0;
};

class SurfaceBuffer : public MediaBuffer {
public:
    explicit SurfaceBuffer(gfx::Texture2DPtr t) : m_texture(std::move(t)) {}
    // A surface is not locked as memory by the encoders.
    HRESULT Lock(uint8_t**, uint32_t*, uint32_t*) override { return MF_E_INVALIDREQUEST; }
    HRESULT Unlock() override { return MF_E_INVALIDREQUEST; }
    HRESULT GetCurrentLength(uint32_t* length) override {
        if (!length) return E_POINTER;
        *length = static_cast<uint32_t>(m_texture->SizeBytes());
        return S_OK;
    }
    HRESULT SetCurrentLength(uint32_t) override { return S_OK; }
    HRESULT GetMaxLength(uint32_t* length) override { return GetCurrentLength(length); }
    HRESULT GetResource(gfx::Texture2DPtr* texture) override {
        if (!texture) return E_POINTER;
        *texture = m_texture;
        return S_OK;
    }

private:
    gfx::Texture2DPtr m_texture;
};

}  // namespace

HRESULT MFCreateMemoryBuffer(uint32_t maxLength, MediaBufferPtr* out) {
    if (!out) return E_POINTER;
    *out = std::make_shared<MemoryBuffer>(maxLength);
    return S_OK;
}
HRESULT MFCreateDXGISurfaceBuffer(const gfx::Texture2DPtr& texture, uint32_t subresource, bool bottomUp,
                                  MediaBufferPtr* out) {
    if (!out) return E_POINTER;
    if (!texture || subresource != 0 || bottomUp) return E_INVALIDARG;
    *out = std::make_shared<SurfaceBuffer>(texture);
    return S_OK;
}

HRESULT Sample::AddBuffer(const MediaBufferPtr& buffer) {
    if (!buffer) return E_POINTER;
    m_buffers.push_back(buffer);
    return S_OK;
}
HRESULT Sample::GetBufferCount(uint32_t* count) const {
    if (!count) return E_POINTER;
    *count = static_cast<uint32_t>(m_buffers.size());
    return S_OK;
}
HRESULT Sample::GetBufferByIndex(uint32_t index, MediaBufferPtr* buffer) const {
    if (!buffer) return E_POINTER;
    if (index >= m_buffers.size()) return E_INVALIDARG;
    *buffer = m_buffers[index];
    return S_OK;
}
HRESULT Sample::RemoveAllBuffers() {
    m_buffers.clear();
    return S_OK;
}
HRESULT Sample::SetSampleTime(int64_t time) {
    m_time = time;
    return S_OK;
}
HRESULT Sample::GetSampleTime(int64_t* time) const {
    if (!time) return E_POINTER;
    if (m_time < 0) return MF_E_ATTRIBUTENOTFOUND;  // MF_E_NO_SAMPLE_TIMESTAMP
    *time = m_time;
    return S_OK;
}
HRESULT Sample::SetSampleDuration(int64_t duration) {
    m_duration = duration;
    return S_OK;
}
HRESULT Sample::GetSampleDuration(int64_t* duration) const {
    if (!duration) return E_POINTER;
    if (m_duration < 0) return MF_E_ATTRIBUTENOTFOUND;
    *duration = m_duration;
    return S_OK;
}
HRESULT MFCreateSample(SamplePtr* out) {
    if (!out) return E_POINTER;
    *out = std::make_shared<Sample>();
    return S_OK;
}

HRESULT DXGIDeviceManager::ResetDevice(const gfx::DxgiDevicePtr& device, uint32_t token) {
    if (!device) return E_INVALIDARG;
    std::lock_guard<std::mutex> l(m_mutex);
    if (token != m_token) return E_INVALIDARG;
    m_device = device;
    return S_OK;
}
gfx::DxgiDevicePtr DXGIDeviceManager::Device() const {
    std::lock_guard<std::mutex> l(m_mutex);
    return m_device;
}
HRESULT MFCreateDXGIDeviceManager(uint32_t* resetToken, DXGIDeviceManagerPtr* out) {
    if (!resetToken || !out) return E_POINTER;
    *out = std::make_shared<DXGIDeviceManager>();
    *resetToken = 0;
    return S_OK;
}

void TransformCallLog::Add(std::string line) {
    std::lock_guard<std::mutex> l(m_mutex);
    m_lines.push_back(std::move(line));
}
std::vector<std::string> TransformCallLog::Lines() const {
    std::lock_guard<std::mutex> l(m_mutex);
    return m_lines;
}
void TransformCallLog::Clear() {
    std::lock_guard<std::mutex> l(m_mutex);
    m_lines.clear();
}

// The H.264 encoder transform ------------------------------------------------------------------------

namespace {

constexpr HRESULT MF_E_TRANSFORM_ASYNC_LOCKED = static_cast<HRESULT>(0xC00D6D77u);

const char* MessageName(Message m) {
    switch (m) {
    case Message::CommandFlush: return "Flush";
    case Message::NotifyBeginStreaming: return "BeginStreaming";
    case Message::NotifyStartOfStream: return "StartOfStream";
    case Message::NotifyEndOfStream: return "EndOfStream";
    case Message::NotifyEndStreaming: return "EndStreaming";
    case Message::SetD3DManager: return "SetD3DManager";
    case Message::CommandDrain: return "Drain";
    }
    return "?";
}

std::string Hex(HRESULT hr) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%08X", static_cast<uint32_t>(hr));
    return b;
}

class H264EncoderTransform : public EncoderTransform,
                             public CodecAPI,
                             public MediaEventGenerator,
                             public std::enable_shared_from_this<H264EncoderTransform> {
public:
    explicit H264EncoderTransform(const EncoderTransformScript& s) : m_script(s) {
        m_attributes = std::make_shared<Attributes>();
        m_attributes->SetUINT32(names::MF_TRANSFORM_ASYNC, s.async ? 1 : 0);
        m_attributes->SetUINT32(names::MF_SA_D3D11_AWARE, s.d3d11Aware ? 1 : 0);
        m_attributes->SetString(names::MFT_FRIENDLY_NAME_Attribute, s.friendlyName);
        if (!s.vendorId.empty()) m_attributes->SetString(names::MFT_ENUM_HARDWARE_VENDOR_ID_Attribute, s.vendorId);
    }
    ~H264EncoderTransform() override { CloseEncoder(); }

    // EncoderTransform.
    HRESULT GetAttributes(AttributesPtr* a) override {
        if (!a) return E_POINTER;
        *a = m_attributes;
        return S_OK;
    }
    HRESULT GetStreamIDs(uint32_t* in, uint32_t* out) override {
        if (!m_script.streamIdsImplemented) return E_NOTIMPL;
        if (!in || !out) return E_POINTER;
        *in = m_script.inputStreamId;
        *out = m_script.outputStreamId;
        return S_OK;
    }
    HRESULT GetOutputAvailableType(uint32_t stream, uint32_t index, MediaTypePtr* type) override {
        if (!type) return E_POINTER;
        if (stream != m_script.outputStreamId) return MF_E_INVALIDSTREAMNUMBER();
        if (index > m_script.h264OutputIndex) return MF_E_NO_MORE_TYPES;
        MediaTypePtr t = std::make_shared<MediaTypeAttributes>();
        t->SetGUID(names::MF_MT_MAJOR_TYPE, names::MFMediaType_Video);
        t->SetGUID(names::MF_MT_SUBTYPE, index == m_script.h264OutputIndex ? names::MFVideoFormat_H264
                                                                           : names::MFVideoFormat_HEVC);
        t->SetUINT32(names::MF_MT_INTERLACE_MODE, MFVideoInterlace_Progressive);
        std::lock_guard<std::mutex> l(m_mutex);
        m_offered.insert(t.get());
        *type = t;
        return S_OK;
    }
    HRESULT GetInputAvailableType(uint32_t stream, uint32_t index, MediaTypePtr* type) override {
        if (!type) return E_POINTER;
        if (stream != m_script.inputStreamId) return MF_E_INVALIDSTREAMNUMBER();
        std::lock_guard<std::mutex> l(m_mutex);
        if (!m_output) return MF_E_TRANSFORM_TYPE_NOT_SET;
        if (index > 1) return MF_E_NO_MORE_TYPES;
        MediaTypePtr t = std::make_shared<MediaTypeAttributes>();
        t->SetGUID(names::MF_MT_MAJOR_TYPE, names::MFMediaType_Video);
        const bool nv12 = index == 0 && !m_script.offersNoNv12Input;
        t->SetGUID(names::MF_MT_SUBTYPE, nv12 ? names::MFVideoFormat_NV12 : names::MFVideoFormat_I420);
        MFSetAttributeSize(*t, names::MF_MT_FRAME_SIZE, m_width, m_height);
        m_offered.insert(t.get());
        *type = t;
        return S_OK;
    }
    HRESULT SetOutputType(uint32_t stream, const MediaTypePtr& type) override {
        const HRESULT hr = DoSetOutputType(stream, type);
        uint32_t rate = 0;
        if (type) type->GetUINT32(names::MF_MT_AVG_BITRATE, &rate);
        Log("SetOutputType:" + Hex(hr) + " rate=" + std::to_string(rate));
        return hr;
    }
    HRESULT SetInputType(uint32_t stream, const MediaTypePtr& type) override {
        const HRESULT hr = DoSetInputType(stream, type);
        uint32_t sampleSize = 0;
        if (type) type->GetUINT32(names::MF_MT_SAMPLE_SIZE, &sampleSize);
        Log("SetInputType:" + Hex(hr) + " sample=" + std::to_string(sampleSize));
        return hr;
    }
    HRESULT GetOutputCurrentType(uint32_t stream, MediaTypePtr* type) override {
        if (!type) return E_POINTER;
        if (stream != m_script.outputStreamId) return MF_E_INVALIDSTREAMNUMBER();
        std::lock_guard<std::mutex> l(m_mutex);
        if (!m_output) return MF_E_TRANSFORM_TYPE_NOT_SET;
        MediaTypePtr copy = std::make_shared<MediaTypeAttributes>();
        m_output->CopyAllItems(*copy);
        *type = copy;
        return S_OK;
    }
    HRESULT GetOutputStreamInfo(uint32_t stream, OutputStreamInfo* info) override {
        if (!info) return E_POINTER;
        if (stream != m_script.outputStreamId) return MF_E_INVALIDSTREAMNUMBER();
        std::lock_guard<std::mutex> l(m_mutex);
        info->flags = m_script.providesSamples ? MFT_OUTPUT_STREAM_PROVIDES_SAMPLES : 0;
        info->cbSize = m_width * m_height * 3 / 2;
        info->cbAlignment = 0;
        return S_OK;
    }
    HRESULT ProcessMessage(Message m, const DXGIDeviceManagerPtr& manager) override {
        Log(std::string("ProcessMessage:") + MessageName(m));
        if (m_shutdown) return MF_E_SHUTDOWN;
        switch (m) {
        case Message::SetD3DManager: {
            std::lock_guard<std::mutex> l(m_mutex);
            m_manager = manager;
            break;
        }
        case Message::CommandFlush: {
            std::lock_guard<std::mutex> l(m_mutex);
            m_pending.clear();
            break;
        }
        case Message::CommandDrain:
            if (m_script.async) PushEvent(METransformDrainComplete);
            break;
        case Message::NotifyStartOfStream:
            if (m_script.async) PushEvent(METransformNeedInput);
            break;
        default:
            break;
        }
        return S_OK;
    }
    HRESULT ProcessInput(uint32_t stream, const SamplePtr& sample, uint32_t) override {
        if (!sample) return E_POINTER;
        if (stream != m_script.inputStreamId) return MF_E_INVALIDSTREAMNUMBER();
        if (m_shutdown) return MF_E_SHUTDOWN;
        if (m_script.async && !Unlocked()) return MF_E_TRANSFORM_ASYNC_LOCKED;
        int64_t time = -1, duration = -1;
        sample->GetSampleTime(&time);
        sample->GetSampleDuration(&duration);
        if (m_script.log) m_script.log->Add("Input:time=" + std::to_string(time) + " duration=" + std::to_string(duration));
        bool produced = false;
        {
            std::lock_guard<std::mutex> l(m_mutex);
            if (!m_ctx) return MF_E_TRANSFORM_TYPE_NOT_SET;
            if (!m_script.async && !m_pending.empty()) return MF_E_NOTACCEPTING;
            ++m_inputs;
            MediaBufferPtr buffer;
            if (sample->GetBufferByIndex(0, &buffer) < 0) return E_INVALIDARG;
            const HRESULT hr = EncodeLocked(*buffer, time);
            if (hr < 0) return hr;
            produced = !m_pending.empty();
            if (m_script.needMoreInput) m_pending.clear();
        }
        if (m_script.async) {
            const bool withhold = m_script.withholdHaveOutput || m_inputs <= m_script.withholdHaveOutputFrames;
            if (produced && !m_script.needMoreInput) {
                if (!withhold) PushEvent(METransformHaveOutput);
            } else {
                PushEvent(METransformNeedInput);
            }
        }
        return S_OK;
    }
    HRESULT ProcessOutput(uint32_t, OutputDataBuffer* buffer, uint32_t* status) override {
        if (!buffer || !status) return E_POINTER;
        *status = 0;
        if (buffer->streamId != m_script.outputStreamId) return MF_E_INVALIDSTREAMNUMBER();
        if (m_shutdown) return MF_E_SHUTDOWN;
        {
            std::lock_guard<std::mutex> l(m_mutex);
            if (m_script.needMoreInput || m_pending.empty()) return MF_E_TRANSFORM_NEED_MORE_INPUT;
            Packet& p = m_pending.front();
            if (m_script.providesSamples) {
                SamplePtr s = std::make_shared<Sample>();
                MediaBufferPtr b;
                MFCreateMemoryBuffer(static_cast<uint32_t>(p.bytes.size()), &b);
                s->AddBuffer(b);
                buffer->sample = s;
            }
            if (!buffer->sample) return E_INVALIDARG;
            MediaBufferPtr out;
            if (buffer->sample->GetBufferByIndex(0, &out) < 0) return E_INVALIDARG;
            uint8_t* data = nullptr;
            uint32_t max = 0;
            if (out->Lock(&data, &max, nullptr) < 0) return E_INVALIDARG;
            if (max < p.bytes.size()) {
                out->Unlock();
                return MF_E_BUFFERTOOSMALL;
            }
            std::memcpy(data, p.bytes.data(), p.bytes.size());
            out->Unlock();
            out->SetCurrentLength(static_cast<uint32_t>(p.bytes.size()));
            buffer->sample->SetSampleTime(p.time);
            buffer->sample->SetSampleDuration(166666);
            buffer->sample->SampleAttributes().SetUINT32("MFSampleExtension_CleanPoint", p.key ? 1 : 0);
            m_pending.pop_front();
        }
        buffer->status = 0;
        if (m_script.async) PushEvent(METransformNeedInput);
        return S_OK;
    }
    std::shared_ptr<CodecAPI> QueryCodecAPI() override {
        if (!m_script.codecApi) return nullptr;
        return std::static_pointer_cast<CodecAPI>(shared_from_this());
    }
    std::shared_ptr<MediaEventGenerator> QueryEventGenerator() override {
        if (!m_script.async) return nullptr;
        return std::static_pointer_cast<MediaEventGenerator>(shared_from_this());
    }
    HRESULT Shutdown() override {
        Log("Shutdown");
        m_shutdown = true;
        {
            std::lock_guard<std::mutex> l(m_eventMutex);
            m_eventsShutdown = true;
        }
        m_eventCv.notify_all();
        std::lock_guard<std::mutex> l(m_mutex);
        CloseEncoder();
        return S_OK;
    }

    // CodecAPI.
    HRESULT SetValue(const std::string& api, const Variant& v) override {
        Log("Codec:" + api + "=" + std::to_string(v.value));
        if (m_script.failCodecValues) return E_FAIL;
        std::lock_guard<std::mutex> l(m_mutex);
        m_codecValues[api] = v;
        if (api == names::CODECAPI_AVEncVideoForceKeyFrame && v.value) m_forceKey = true;
        if (api == names::CODECAPI_AVEncCommonMeanBitRate) ApplyRateLocked(v.value);
        if (api == names::CODECAPI_AVEncCommonQualityVsSpeed) m_qualityVsSpeed = std::min<uint32_t>(v.value, 100);
        return S_OK;
    }
    HRESULT GetValue(const std::string& api, Variant* v) override {
        if (!v) return E_POINTER;
        std::lock_guard<std::mutex> l(m_mutex);
        const auto it = m_codecValues.find(api);
        if (it == m_codecValues.end()) return E_NOTIMPL;
        *v = it->second;
        return S_OK;
    }

    // MediaEventGenerator.
    HRESULT GetEvent(uint32_t flags, Event* e) override {
        if (!e) return E_POINTER;
        std::unique_lock<std::mutex> l(m_eventMutex);
        if (flags & MF_EVENT_FLAG_NO_WAIT) {
            if (m_events.empty()) return m_eventsShutdown ? MF_E_SHUTDOWN : MF_E_NO_EVENTS_AVAILABLE;
        } else {
            m_eventCv.wait(l, [&] { return !m_events.empty() || m_eventsShutdown; });
            if (m_events.empty()) return MF_E_SHUTDOWN;
        }
        *e = m_events.front();
        m_events.pop_front();
        return S_OK;
    }
    HRESULT QueueEvent(uint32_t type, const std::string& extendedType, HRESULT status, uint64_t value) override {
        Event e;
        e.type = type;
        e.extendedType = extendedType;
        e.status = status;
        e.value = value;
        {
            std::lock_guard<std::mutex> l(m_eventMutex);
            if (m_eventsShutdown) return MF_E_SHUTDOWN;
            m_events.push_back(e);
        }
        m_eventCv.notify_all();
        return S_OK;
    }

private:
    // An asynchronous transform takes input only once its user set the unlock attribute.
    bool Unlocked() const {
        uint32_t v = 0;
        return m_attributes->GetUINT32(names::MF_TRANSFORM_ASYNC_UNLOCK, &v) >= 0 && v != 0;
    }

    struct Packet {
        std::vector<uint8_t> bytes;
        int64_t time = 0;
        bool key = false;
    };

    static HRESULT MF_E_INVALIDSTREAMNUMBER() { return static_cast<HRESULT>(0xC00D36B3u); }

    void Log(const std::string& line) {
        if (m_script.log) m_script.log->Add(line);
    }
    void PushEvent(uint32_t type) { QueueEvent(type, std::string(), S_OK, 0); }

    bool Offered(const MediaTypePtr& t) { return m_offered.count(t.get()) != 0; }

    HRESULT DoSetOutputType(uint32_t stream, const MediaTypePtr& type) {
        if (stream != m_script.outputStreamId) return MF_E_INVALIDSTREAMNUMBER();
        if (m_shutdown) return MF_E_SHUTDOWN;
        std::lock_guard<std::mutex> l(m_mutex);
        if (!type) {
            m_output.reset();
            m_input.reset();
            CloseEncoder();
            return S_OK;
        }
        std::string major, subtype;
        uint32_t w = 0, h = 0;
        if (type->GetGUID(names::MF_MT_MAJOR_TYPE, &major) < 0 || major != names::MFMediaType_Video ||
            type->GetGUID(names::MF_MT_SUBTYPE, &subtype) < 0 || subtype != names::MFVideoFormat_H264 ||
            MFGetAttributeSize(*type, names::MF_MT_FRAME_SIZE, &w, &h) < 0 || w == 0 || h == 0 || (w & 1) || (h & 1)) {
            return MF_E_INVALIDMEDIATYPE;
        }
        if (m_script.rejectBuiltOutputType && !Offered(type)) return MF_E_INVALIDMEDIATYPE;
        if (m_script.failSetOutputWhileStreaming && m_input) return E_FAIL;
        uint32_t rate = 0;
        type->GetUINT32(names::MF_MT_AVG_BITRATE, &rate);
        MediaTypePtr copy = std::make_shared<MediaTypeAttributes>();
        type->CopyAllItems(*copy);
        if (m_ctx && w == m_width && h == m_height) {
            // Same size while the encoder runs: only the rate can change.
            if (rate) ApplyRateLocked(rate);
        } else {
            m_input.reset();
            CloseEncoder();
        }
        m_output = copy;
        m_width = w;
        m_height = h;
        return S_OK;
    }

    HRESULT DoSetInputType(uint32_t stream, const MediaTypePtr& type) {
        if (stream != m_script.inputStreamId) return MF_E_INVALIDSTREAMNUMBER();
        if (m_shutdown) return MF_E_SHUTDOWN;
        std::lock_guard<std::mutex> l(m_mutex);
        if (!m_output) return MF_E_TRANSFORM_TYPE_NOT_SET;
        if (!type) {
            m_input.reset();
            CloseEncoder();
            return S_OK;
        }
        std::string major, subtype;
        uint32_t w = 0, h = 0;
        if (type->GetGUID(names::MF_MT_MAJOR_TYPE, &major) < 0 || major != names::MFMediaType_Video ||
            type->GetGUID(names::MF_MT_SUBTYPE, &subtype) < 0 || subtype != names::MFVideoFormat_NV12 ||
            MFGetAttributeSize(*type, names::MF_MT_FRAME_SIZE, &w, &h) < 0 || w != m_width || h != m_height) {
            return MF_E_INVALIDMEDIATYPE;
        }
        if (m_script.rejectBuiltInputType && !Offered(type)) return MF_E_INVALIDMEDIATYPE;
        CloseEncoder();
        const HRESULT hr = OpenEncoderLocked();
        if (hr < 0) return hr;
        m_input = std::make_shared<MediaTypeAttributes>();
        type->CopyAllItems(*m_input);
        return S_OK;
    }

    const char* Preset() const {
        if (m_qualityVsSpeed <= 50) return "ultrafast";
        if (m_qualityVsSpeed <= 80) return "superfast";
        return "veryfast";
    }

    HRESULT OpenEncoderLocked() {
        const AVCodec* c = avcodec_find_encoder_by_name(m_script.codec.c_str());
        if (!c) return E_FAIL;
        m_ctx = avcodec_alloc_context3(c);
        if (!m_ctx) return E_OUTOFMEMORY;
        uint32_t rate = 0, bframes = 0, range = MFNominalRange_16_235;
        m_output->GetUINT32(names::MF_MT_AVG_BITRATE, &rate);
        m_output->GetUINT32(names::CODECAPI_AVEncMPVDefaultBPictureCount, &bframes);
        m_output->GetUINT32(names::MF_MT_VIDEO_NOMINAL_RANGE, &range);
        const auto mean = m_codecValues.find(names::CODECAPI_AVEncCommonMeanBitRate);
        if (mean != m_codecValues.end() && mean->second.value) rate = mean->second.value;
        if (!rate) rate = 10000000;
        m_ctx->width = static_cast<int>(m_width);
        m_ctx->height = static_cast<int>(m_height);
        m_ctx->time_base = AVRational{1, 10000000};
        m_ctx->framerate = AVRational{60, 1};
        m_ctx->bit_rate = rate;
        m_ctx->rc_max_rate = rate;
        m_ctx->rc_buffer_size = static_cast<int>(std::min<uint64_t>(rate, INT32_MAX));
        m_ctx->max_b_frames = static_cast<int>(std::min<uint32_t>(bframes, 4));
        m_ctx->gop_size = 600;
        m_ctx->color_range = range == MFNominalRange_0_255 ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;
        m_ctx->colorspace = AVCOL_SPC_BT709;
        m_ctx->color_primaries = AVCOL_PRI_BT709;
        m_ctx->color_trc = AVCOL_TRC_BT709;
        AVDictionary* options = nullptr;
        const bool vaapi = m_script.codec == "h264_vaapi";
        if (vaapi) {
            if (av_hwdevice_ctx_create(&m_hwDevice, AV_HWDEVICE_TYPE_VAAPI, m_script.renderNode.c_str(), nullptr, 0) < 0) {
                CloseEncoder();
                return E_FAIL;
            }
            m_hwFrames = av_hwframe_ctx_alloc(m_hwDevice);
            auto* fc = reinterpret_cast<AVHWFramesContext*>(m_hwFrames->data);
            fc->format = AV_PIX_FMT_VAAPI;
            fc->sw_format = AV_PIX_FMT_NV12;
            fc->width = m_ctx->width;
            fc->height = m_ctx->height;
            fc->initial_pool_size = 4;
            if (av_hwframe_ctx_init(m_hwFrames) < 0) {
                CloseEncoder();
                return E_FAIL;
            }
            m_ctx->pix_fmt = AV_PIX_FMT_VAAPI;
            m_ctx->hw_frames_ctx = av_buffer_ref(m_hwFrames);
            av_dict_set(&options, "async_depth", "1", 0);
            av_dict_set(&options, "rc_mode", "VBR", 0);
        } else {
            m_ctx->pix_fmt = AV_PIX_FMT_NV12;
            av_dict_set(&options, "preset", Preset(), 0);
            av_dict_set(&options, "tune", "zerolatency", 0);
            av_dict_set(&options, "forced-idr", "1", 0);
            av_dict_set(&options, "x264-params", "log=0", 0);
        }
        const int r = avcodec_open2(m_ctx, c, &options);
        av_dict_free(&options);
        if (r < 0) {
            CloseEncoder();
            return E_FAIL;
        }
        m_frame = av_frame_alloc();
        m_packet = av_packet_alloc();
        m_pts = 0;
        return S_OK;
    }

    void ApplyRateLocked(uint32_t rate) {
        if (!m_ctx || !rate) return;
        // libx264 picks a changed rate up with its next frame.
        m_ctx->bit_rate = rate;
        m_ctx->rc_max_rate = rate;
        m_ctx->rc_buffer_size = static_cast<int>(std::min<uint64_t>(rate, INT32_MAX));
    }

    struct TextureRef {
        gfx::Texture2DPtr texture;
    };
    static void ReleaseTexture(void* opaque, uint8_t*) { delete static_cast<TextureRef*>(opaque); }

    HRESULT EncodeLocked(MediaBuffer& buffer, int64_t time) {
        gfx::Texture2DPtr texture;
        const uint8_t* bits = nullptr;
        uint32_t pitch = m_width;
        size_t size = 0;
        std::vector<uint8_t> copy;
        if (buffer.GetResource(&texture) >= 0) {
            const gfx::Texture2DDesc& d = texture->Desc();
            if (d.Format != gfx::TextureFormat::NV12 || d.Width != m_width || d.Height != m_height) return E_INVALIDARG;
            bits = texture->Bits();
            pitch = texture->RowPitch();
            size = texture->SizeBytes();
        } else {
            uint8_t* data = nullptr;
            uint32_t max = 0, current = 0;
            if (buffer.Lock(&data, &max, &current) < 0) return E_INVALIDARG;
            if (current < static_cast<size_t>(m_width) * m_height * 3 / 2) {
                buffer.Unlock();
                return E_INVALIDARG;
            }
            copy.assign(data, data + current);
            buffer.Unlock();
            bits = copy.data();
            size = copy.size();
        }
        AVFrame* f = m_frame;
        av_frame_unref(f);
        f->format = AV_PIX_FMT_NV12;
        f->width = static_cast<int>(m_width);
        f->height = static_cast<int>(m_height);
        if (texture) {
            // The encoder reads the texture's memory in place; the frame holds the texture meanwhile.
            auto* ref = new TextureRef{texture};
            f->buf[0] = av_buffer_create(const_cast<uint8_t*>(bits), size, &ReleaseTexture, ref, AV_BUFFER_FLAG_READONLY);
            if (!f->buf[0]) {
                delete ref;
                return E_OUTOFMEMORY;
            }
            f->data[0] = const_cast<uint8_t*>(bits);
            f->data[1] = const_cast<uint8_t*>(bits) + static_cast<size_t>(pitch) * m_height;
        } else {
            if (av_frame_get_buffer(f, 0) < 0) return E_OUTOFMEMORY;
            for (uint32_t y = 0; y < m_height; ++y)
                std::memcpy(f->data[0] + static_cast<size_t>(y) * f->linesize[0], bits + static_cast<size_t>(y) * pitch, m_width);
            const uint8_t* uv = bits + static_cast<size_t>(pitch) * m_height;
            for (uint32_t y = 0; y < m_height / 2; ++y)
                std::memcpy(f->data[1] + static_cast<size_t>(y) * f->linesize[1], uv + static_cast<size_t>(y) * pitch, m_width);
            pitch = static_cast<uint32_t>(f->linesize[0]);
        }
        if (texture) {
            f->linesize[0] = static_cast<int>(pitch);
            f->linesize[1] = static_cast<int>(pitch);
        }
        f->pts = time >= 0 ? time : m_pts * 166666;
        ++m_pts;
        f->pict_type = m_forceKey ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
        m_forceKey = false;
        AVFrame* send = f;
        AVFrame* hw = nullptr;
        if (m_hwFrames) {
            hw = av_frame_alloc();
            if (!hw || av_hwframe_get_buffer(m_hwFrames, hw, 0) < 0 || av_hwframe_transfer_data(hw, f, 0) < 0) {
                av_frame_free(&hw);
                av_frame_unref(f);
                return E_FAIL;
            }
            hw->pts = f->pts;
            hw->pict_type = f->pict_type;
            send = hw;
        }
        const int r = avcodec_send_frame(m_ctx, send);
        av_frame_free(&hw);
        av_frame_unref(f);
        if (r < 0) return E_FAIL;
        while (avcodec_receive_packet(m_ctx, m_packet) == 0) {
            Packet p;
            p.bytes.assign(m_packet->data, m_packet->data + m_packet->size);
            p.time = m_packet->pts;
            p.key = (m_packet->flags & AV_PKT_FLAG_KEY) != 0;
            m_pending.push_back(std::move(p));
            av_packet_unref(m_packet);
        }
        return S_OK;
    }

    void CloseEncoder() {
        if (m_ctx) avcodec_free_context(&m_ctx);
        if (m_frame) av_frame_free(&m_frame);
        if (m_packet) av_packet_free(&m_packet);
        if (m_hwFrames) av_buffer_unref(&m_hwFrames);
        if (m_hwDevice) av_buffer_unref(&m_hwDevice);
        m_pending.clear();
    }

    const EncoderTransformScript m_script;
    AttributesPtr m_attributes;
    std::atomic<bool> m_shutdown{false};

    std::mutex m_mutex;
    std::set<const MediaTypeAttributes*> m_offered;
    MediaTypePtr m_output, m_input;
    uint32_t m_width = 0, m_height = 0;
    std::map<std::string, Variant> m_codecValues;
    bool m_forceKey = false;
    uint32_t m_qualityVsSpeed = 50;
    DXGIDeviceManagerPtr m_manager;
    AVCodecContext* m_ctx = nullptr;
    AVFrame* m_frame = nullptr;
    AVPacket* m_packet = nullptr;
    AVBufferRef* m_hwDevice = nullptr;
    AVBufferRef* m_hwFrames = nullptr;
    int64_t m_pts = 0;
    uint32_t m_inputs = 0;
    std::deque<Packet> m_pending;

    std::mutex m_eventMutex;
    std::condition_variable m_eventCv;
    std::deque<Event> m_events;
    bool m_eventsShutdown = false;
};

class ScriptedActivate : public EncoderActivate {
public:
    explicit ScriptedActivate(EncoderTransformScript s) : m_script(std::move(s)) {
        m_attributes.SetString(names::MFT_FRIENDLY_NAME_Attribute, m_script.friendlyName);
        if (!m_script.vendorId.empty()) m_attributes.SetString(names::MFT_ENUM_HARDWARE_VENDOR_ID_Attribute, m_script.vendorId);
        if (m_script.hardware) m_attributes.SetBlob(names::MFT_ENUM_ADAPTER_LUID, &m_script.adapterLuid, 8);
    }
    HRESULT ActivateObject(EncoderTransformPtr* transform) override {
        if (!transform) return E_POINTER;
        if (m_script.log) m_script.log->Add("ActivateObject");
        if (m_script.activationFails) return E_FAIL;
        *transform = CreateH264EncoderTransform(m_script);
        if (m_script.activated) *m_script.activated = *transform;
        return *transform ? S_OK : E_FAIL;
    }
    Attributes& ActivateAttributes() override { return m_attributes; }
    const EncoderTransformScript& Script() const { return m_script; }

private:
    EncoderTransformScript m_script;
    Attributes m_attributes;
};

std::mutex g_testMutex;
std::vector<EncoderTransformScript> g_extra;
bool g_realHidden = false;
bool g_moduleLoaded = true;
bool g_moduleOffersEnum2 = true;
const int g_moduleToken = 0;

bool TypeMatches(const RegisterTypeInfo* want, const char* subtype) {
    return !want || ((want->majorType.empty() || want->majorType == names::MFMediaType_Video) &&
                     (want->subtype.empty() || want->subtype == subtype));
}

HRESULT Enumerate(const std::string& category, uint32_t flags, const RegisterTypeInfo* input,
                  const RegisterTypeInfo* output, const gfx::Luid* luid, std::vector<EncoderActivatePtr>* out) {
    if (!out) return E_POINTER;
    out->clear();
    if (category != names::MFT_CATEGORY_VIDEO_ENCODER) return S_OK;
    if (!TypeMatches(input, names::MFVideoFormat_NV12) || !TypeMatches(output, names::MFVideoFormat_H264)) return S_OK;
    const bool hardware = (flags & MFT_ENUM_FLAG_HARDWARE) != 0;
    std::vector<EncoderTransformScript> scripts;
    bool hidden;
    {
        std::lock_guard<std::mutex> l(g_testMutex);
        scripts = g_extra;
        hidden = g_realHidden;
    }
    if (!hidden) {
        if (hardware) {
            for (const VaapiEncodeNode& n : FindVaapiH264EncodeNodes()) {
                EncoderTransformScript s;
                s.hardware = true;
                s.async = true;
                s.d3d11Aware = true;
                s.adapterLuid = n.luid;
                wchar_t vendor[16];
                std::swprintf(vendor, 16, L"VEN_%04X", n.vendorId);
                s.vendorId = vendor;
                s.friendlyName = L"H.264 Video Encoder MFT (VA-API " + std::wstring(n.path.begin(), n.path.end()) + L")";
                s.codec = "h264_vaapi";
                s.renderNode = n.path;
                s.providesSamples = true;
                scripts.push_back(s);
            }
        } else {
            scripts.push_back(EncoderTransformScript());
        }
    }
    for (const EncoderTransformScript& s : scripts) {
        if (s.hardware != hardware) continue;
        if (hardware && luid && !(s.adapterLuid == *luid)) continue;
        out->push_back(std::make_shared<ScriptedActivate>(s));
    }
    return S_OK;
}

HRESULT MFTEnum2Impl(const std::string& category, uint32_t flags, const RegisterTypeInfo* input,
                     const RegisterTypeInfo* output, const AttributesPtr& attributes,
                     std::vector<EncoderActivatePtr>* out) {
    gfx::Luid luid;
    bool filter = false;
    if (attributes && attributes->Has(names::MFT_ENUM_ADAPTER_LUID)) {
        std::vector<uint8_t> blob;
        if (attributes->GetBlob(names::MFT_ENUM_ADAPTER_LUID, &blob) < 0 || blob.size() != 8) return E_INVALIDARG;
        std::memcpy(&luid.LowPart, blob.data(), 4);
        std::memcpy(&luid.HighPart, blob.data() + 4, 4);
        filter = true;
    }
    return Enumerate(category, flags, input, output, filter ? &luid : nullptr, out);
}

}  // namespace

EncoderTransformPtr CreateH264EncoderTransform(const EncoderTransformScript& script) {
    auto t = std::make_shared<H264EncoderTransform>(script);
    return t;
}

HRESULT MFTEnumEx(const std::string& category, uint32_t flags, const RegisterTypeInfo* input,
                  const RegisterTypeInfo* output, std::vector<EncoderActivatePtr>* activates) {
    return Enumerate(category, flags, input, output, nullptr, activates);
}

const void* GetLoadedModule(const wchar_t* name) {
    if (!name) return nullptr;
    std::wstring n(name);
    std::transform(n.begin(), n.end(), n.begin(), ::towlower);
    std::lock_guard<std::mutex> l(g_testMutex);
    if (n != L"mfplat.dll" || !g_moduleLoaded) return nullptr;
    return &g_moduleToken;
}

MFTEnum2Function GetMFTEnum2Export(const void* module, const char* exportName) {
    if (module != &g_moduleToken || !exportName || std::strcmp(exportName, "MFTEnum2") != 0) return nullptr;
    std::lock_guard<std::mutex> l(g_testMutex);
    return g_moduleOffersEnum2 ? &MFTEnum2Impl : nullptr;
}

HRESULT MFStartup(uint32_t version, uint32_t) { return version == MF_VERSION ? S_OK : E_INVALIDARG; }

HRESULT MFShutdownObject(const EncoderTransformPtr& transform) {
    if (!transform) return E_POINTER;
    return transform->Shutdown();
}

void EncoderCatalogue::SetExtra(std::vector<EncoderTransformScript> scripts) {
    std::lock_guard<std::mutex> l(g_testMutex);
    g_extra = std::move(scripts);
}
void EncoderCatalogue::SetRealHidden(bool hidden) {
    std::lock_guard<std::mutex> l(g_testMutex);
    g_realHidden = hidden;
}
void EncoderCatalogue::SetPlatformModule(bool loaded, bool offersMFTEnum2) {
    std::lock_guard<std::mutex> l(g_testMutex);
    g_moduleLoaded = loaded;
    g_moduleOffersEnum2 = offersMFTEnum2;
}

// VA-API --------------------------------------------------------------------------------------------

std::vector<VaapiEncodeNode> FindVaapiH264EncodeNodes() {
    std::vector<VaapiEncodeNode> nodes;
    std::error_code ec;
    const std::filesystem::path dri("/dev/dri");
    if (!std::filesystem::is_directory(dri, ec)) return nodes;
    std::vector<std::string> paths;
    for (const auto& e : std::filesystem::directory_iterator(dri, ec)) {
        const std::string name = e.path().filename().string();
        if (name.rfind("renderD", 0) == 0) paths.push_back(e.path().string());
    }
    std::sort(paths.begin(), paths.end());
    for (const std::string& path : paths) {
        const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) continue;
        bool encodes = false;
        VADisplay display = vaGetDisplayDRM(fd);
        int major = 0, minor = 0;
        if (display) {
            vaSetErrorCallback(display, nullptr, nullptr);
            vaSetInfoCallback(display, nullptr, nullptr);
        }
        if (display && vaInitialize(display, &major, &minor) == VA_STATUS_SUCCESS) {
            for (VAProfile profile : {VAProfileH264ConstrainedBaseline, VAProfileH264Main, VAProfileH264High}) {
                std::vector<VAEntrypoint> entries(static_cast<size_t>(std::max(1, vaMaxNumEntrypoints(display))));
                int count = 0;
                if (vaQueryConfigEntrypoints(display, profile, entries.data(), &count) != VA_STATUS_SUCCESS) continue;
                for (int i = 0; i < count; ++i) {
                    if (entries[static_cast<size_t>(i)] == VAEntrypointEncSlice ||
                        entries[static_cast<size_t>(i)] == VAEntrypointEncSliceLP) {
                        encodes = true;
                    }
                }
            }
            vaTerminate(display);
        }
        ::close(fd);
        if (!encodes) continue;
        VaapiEncodeNode n;
        n.path = path;
        const std::string node = std::filesystem::path(path).filename().string();
        const unsigned minorNumber = static_cast<unsigned>(std::atoi(node.c_str() + 7));
        n.luid = gfx::Luid{0x00D00000u + minorNumber, 0};
        std::ifstream vendor("/sys/class/drm/" + node + "/device/vendor");
        std::string text;
        if (vendor >> text) n.vendorId = static_cast<uint32_t>(std::strtoul(text.c_str(), nullptr, 16));
        nodes.push_back(n);
    }
    return nodes;
}

// The timer queue ----------------------------------------------------------------------------------

namespace {

class TimerQueue {
public:
    ~TimerQueue() {
        {
            std::lock_guard<std::mutex> l(m_mutex);
            m_stop = true;
        }
        m_cv.notify_all();
        if (m_thread.joinable()) m_thread.join();
    }
    TimerHandle Create(std::function<void()> callback, uint32_t dueMs) {
        std::lock_guard<std::mutex> l(m_mutex);
        if (!m_thread.joinable()) m_thread = std::thread([this] { Run(); });
        const TimerHandle h = ++m_next;
        m_timers[h] = Timer{std::chrono::steady_clock::now() + std::chrono::milliseconds(dueMs), std::move(callback)};
        m_cv.notify_all();
        return h;
    }
    bool Delete(TimerHandle h) {
        std::unique_lock<std::mutex> l(m_mutex);
        const bool known = m_timers.erase(h) != 0 || m_running == h || m_fired.count(h) != 0;
        m_fired.erase(h);
        // Wait for a running callback, unless this is the timer thread itself.
        if (std::this_thread::get_id() != m_thread.get_id()) m_cv.wait(l, [&] { return m_running != h; });
        return known;
    }

private:
    struct Timer {
        std::chrono::steady_clock::time_point due;
        std::function<void()> callback;
    };
    void Run() {
        std::unique_lock<std::mutex> l(m_mutex);
        while (!m_stop) {
            if (m_timers.empty()) {
                m_cv.wait(l);
                continue;
            }
            auto next = m_timers.begin();
            for (auto it = m_timers.begin(); it != m_timers.end(); ++it)
                if (it->second.due < next->second.due) next = it;
            if (std::chrono::steady_clock::now() < next->second.due) {
                m_cv.wait_until(l, next->second.due);
                continue;
            }
            const TimerHandle h = next->first;
            std::function<void()> cb = std::move(next->second.callback);
            m_timers.erase(next);
            m_running = h;
            l.unlock();
            cb();
            l.lock();
            m_running = 0;
            m_fired.insert(h);
            m_cv.notify_all();
        }
    }
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::thread m_thread;
    std::map<TimerHandle, Timer> m_timers;
    std::set<TimerHandle> m_fired;  // ran once, not yet deleted
    TimerHandle m_next = 0;
    TimerHandle m_running = 0;
    bool m_stop = false;
};

TimerQueue& DefaultTimerQueue() {
    static TimerQueue q;
    return q;
}

}  // namespace

bool CreateTimerQueueTimer(TimerHandle* handle, std::function<void()> callback, uint32_t dueTimeMs) {
    if (!handle || !callback) return false;
    *handle = DefaultTimerQueue().Create(std::move(callback), dueTimeMs);
    return true;
}

bool DeleteTimerQueueTimer(TimerHandle handle) { return DefaultTimerQueue().Delete(handle); }

}  // namespace Platform::mf
