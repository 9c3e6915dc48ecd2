// Media Foundation's encoder transforms, as far as the encoders use them: attribute stores and media types
// keyed by the platform's attribute names, samples with memory buffers or surface buffers over gfx textures,
// the codec API, the event generator of asynchronous transforms, the DXGI device manager, enumeration of
// video encoders (with the hardware flag and an adapter LUID), and the timer queue that ends a wait.
//
// Behind the model stand real encoders: the software H.264 transform is libavcodec's libx264 encoder; a
// hardware transform exists for each VA-API render node that offers H.264 encoding (libavcodec's
// h264_vaapi), and for none on a machine without one. A render node's adapter LUID is 0xD00000 plus the
// node's minor number (renderD128 -> 0x00D00080, high part 0); a machine profile that gives an adapter that
// LUID puts the node's transform on that adapter.
//
// Tests script transforms (synchronous or asynchronous, refusing the built type, offering H.264 only at a
// later index, withholding have-output, needing more input, without a codec API) and have them enumerated
// ahead of the real ones.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "Platform/gfx/gfx.h"
#include "Platform/mf/mf.h"

namespace Platform::mf {

constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002u);
constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003u);
constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000Eu);
constexpr HRESULT MF_E_ATTRIBUTENOTFOUND = static_cast<HRESULT>(0xC00D36E6u);
constexpr HRESULT MF_E_INVALIDREQUEST = static_cast<HRESULT>(0xC00D36B2u);
constexpr HRESULT MF_E_BUFFERTOOSMALL = static_cast<HRESULT>(0xC00D36B1u);
constexpr HRESULT MF_E_UNSUPPORTED_RATE = static_cast<HRESULT>(0xC00D36F0u);
constexpr HRESULT MF_E_HW_MFT_FAILED_START_STREAMING = static_cast<HRESULT>(0xC00D3704u);

// Attribute and GUID names, as the platform spells them.
namespace names {
inline constexpr const char* MF_MT_MAJOR_TYPE = "MF_MT_MAJOR_TYPE";
inline constexpr const char* MF_MT_SUBTYPE = "MF_MT_SUBTYPE";
inline constexpr const char* MF_MT_AVG_BITRATE = "MF_MT_AVG_BITRATE";
inline constexpr const char* MF_MT_FRAME_SIZE = "MF_MT_FRAME_SIZE";
inline constexpr const char* MF_MT_FRAME_RATE = "MF_MT_FRAME_RATE";
inline constexpr const char* MF_MT_FRAME_RATE_RANGE_MAX = "MF_MT_FRAME_RATE_RANGE_MAX";
inline constexpr const char* MF_MT_FRAME_RATE_RANGE_MIN = "MF_MT_FRAME_RATE_RANGE_MIN";
inline constexpr const char* MF_MT_INTERLACE_MODE = "MF_MT_INTERLACE_MODE";
inline constexpr const char* MF_MT_ALL_SAMPLES_INDEPENDENT = "MF_MT_ALL_SAMPLES_INDEPENDENT";
inline constexpr const char* MF_MT_VIDEO_NOMINAL_RANGE = "MF_MT_VIDEO_NOMINAL_RANGE";
inline constexpr const char* MF_MT_FIXED_SIZE_SAMPLES = "MF_MT_FIXED_SIZE_SAMPLES";
inline constexpr const char* MF_MT_SAMPLE_SIZE = "MF_MT_SAMPLE_SIZE";
// MF_LOW_LATENCY is the GUID of CODECAPI_AVLowLatencyMode.
inline constexpr const char* MF_LOW_LATENCY = "CODECAPI_AVLowLatencyMode";
inline constexpr const char* CODECAPI_AVLowLatencyMode = "CODECAPI_AVLowLatencyMode";
inline constexpr const char* CODECAPI_AVEncCommonRateControlMode = "CODECAPI_AVEncCommonRateControlMode";
inline constexpr const char* CODECAPI_AVEncCommonMeanBitRate = "CODECAPI_AVEncCommonMeanBitRate";
inline constexpr const char* CODECAPI_AVEncCommonQualityVsSpeed = "CODECAPI_AVEncCommonQualityVsSpeed";
inline constexpr const char* CODECAPI_AVEncVideoForceKeyFrame = "CODECAPI_AVEncVideoForceKeyFrame";
inline constexpr const char* CODECAPI_AVEncMPVDefaultBPictureCount = "CODECAPI_AVEncMPVDefaultBPictureCount";
// The encoders' low-latency extension property (also a media-type attribute).
inline constexpr const char* kLowLatencyExtension = "{9D3ECD55-89E8-490A-970A-0C9548D5A56E}";
inline constexpr const char* MF_TRANSFORM_ASYNC = "MF_TRANSFORM_ASYNC";
inline constexpr const char* MF_TRANSFORM_ASYNC_UNLOCK = "MF_TRANSFORM_ASYNC_UNLOCK";
inline constexpr const char* MF_SA_D3D11_AWARE = "MF_SA_D3D11_AWARE";
inline constexpr const char* MFT_ENUM_HARDWARE_VENDOR_ID_Attribute = "MFT_ENUM_HARDWARE_VENDOR_ID_Attribute";
inline constexpr const char* MFT_ENUM_ADAPTER_LUID = "MFT_ENUM_ADAPTER_LUID";
inline constexpr const char* MFT_FRIENDLY_NAME_Attribute = "MFT_FRIENDLY_NAME_Attribute";
inline constexpr const char* MFMediaType_Video = "MFMediaType_Video";
inline constexpr const char* MFMediaType_Audio = "MFMediaType_Audio";
inline constexpr const char* MFVideoFormat_H264 = "MFVideoFormat_H264";
inline constexpr const char* MFVideoFormat_HEVC = "MFVideoFormat_HEVC";
inline constexpr const char* MFVideoFormat_NV12 = "MFVideoFormat_NV12";
inline constexpr const char* MFVideoFormat_I420 = "MFVideoFormat_I420";
inline constexpr const char* MFT_CATEGORY_VIDEO_ENCODER = "MFT_CATEGORY_VIDEO_ENCODER";
}  // namespace names

constexpr uint32_t MFNominalRange_0_255 = 1;
constexpr uint32_t MFNominalRange_16_235 = 2;
constexpr uint32_t MFVideoInterlace_Progressive = 2;
constexpr uint32_t MFT_OUTPUT_STREAM_PROVIDES_SAMPLES = 0x100;
constexpr uint32_t MF_EVENT_FLAG_NO_WAIT = 1;
constexpr uint32_t METransformDrainComplete = 606;
constexpr uint32_t MF_VERSION = 0x20070;
constexpr uint32_t MFSTARTUP_LITE = 1;

// An attribute store (IMFAttributes). Thread-safe.
class Attributes {
public:
    virtual ~Attributes() = default;
    HRESULT SetUINT32(const std::string& key, uint32_t value);
    HRESULT GetUINT32(const std::string& key, uint32_t* value) const;
    HRESULT SetUINT64(const std::string& key, uint64_t value);
    HRESULT GetUINT64(const std::string& key, uint64_t* value) const;
    HRESULT SetGUID(const std::string& key, const std::string& value);
    HRESULT GetGUID(const std::string& key, std::string* value) const;
    HRESULT SetString(const std::string& key, const std::wstring& value);
    // The length without the terminating zero.
    HRESULT GetStringLength(const std::string& key, uint32_t* length) const;
    // Copies the string and its terminating zero; MF_E_BUFFERTOOSMALL when size cannot hold both.
    HRESULT GetString(const std::string& key, wchar_t* buffer, uint32_t size, uint32_t* length) const;
    HRESULT SetBlob(const std::string& key, const void* data, size_t size);
    HRESULT GetBlob(const std::string& key, std::vector<uint8_t>* value) const;
    bool Has(const std::string& key) const;
    void CopyAllItems(Attributes& to) const;

private:
    using Value = std::variant<uint32_t, uint64_t, std::string, std::wstring, std::vector<uint8_t>>;
    template <class T> HRESULT Get(const std::string& key, T* value) const;
    mutable std::mutex m_mutex;
    std::map<std::string, Value> m_items;
};
using AttributesPtr = std::shared_ptr<Attributes>;

class MediaTypeAttributes : public Attributes {};
using MediaTypePtr = std::shared_ptr<MediaTypeAttributes>;

HRESULT MFCreateAttributes(AttributesPtr* out, uint32_t initialSize);
HRESULT MFCreateMediaType(MediaTypePtr* out);
// Size and ratio attributes pack two 32-bit values into one UINT64 (first value in the high half).
HRESULT MFSetAttributeSize(Attributes& a, const std::string& key, uint32_t width, uint32_t height);
HRESULT MFSetAttributeRatio(Attributes& a, const std::string& key, uint32_t numerator, uint32_t denominator);
HRESULT MFGetAttributeSize(const Attributes& a, const std::string& key, uint32_t* width, uint32_t* height);

// A media buffer: memory (MFCreateMemoryBuffer) or a surface buffer on a texture (MFCreateDXGISurfaceBuffer).
class MediaBuffer {
public:
    virtual ~MediaBuffer() = default;
    // Memory buffers only: the bytes, their capacity and the length in use.
    virtual HRESULT Lock(uint8_t** data, uint32_t* maxLength, uint32_t* currentLength) = 0;
    virtual HRESULT Unlock() = 0;
    virtual HRESULT GetCurrentLength(uint32_t* length) = 0;
    virtual HRESULT SetCurrentLength(uint32_t length) = 0;
    virtual HRESULT GetMaxLength(uint32_t* length) = 0;
    // Surface buffers only (IMFDXGIBuffer::GetResource); E_NOINTERFACE for a memory buffer.
    virtual HRESULT GetResource(gfx::Texture2DPtr* texture) = 0;
};
using MediaBufferPtr = std::shared_ptr<MediaBuffer>;

HRESULT MFCreateMemoryBuffer(uint32_t maxLength, MediaBufferPtr* out);
HRESULT MFCreateDXGISurfaceBuffer(const gfx::Texture2DPtr& texture, uint32_t subresource, bool bottomUp,
                                  MediaBufferPtr* out);

class Sample {
public:
    HRESULT AddBuffer(const MediaBufferPtr& buffer);
    HRESULT GetBufferCount(uint32_t* count) const;
    HRESULT GetBufferByIndex(uint32_t index, MediaBufferPtr* buffer) const;
    HRESULT RemoveAllBuffers();
    HRESULT SetSampleTime(int64_t time);
    HRESULT GetSampleTime(int64_t* time) const;
    HRESULT SetSampleDuration(int64_t duration);
    HRESULT GetSampleDuration(int64_t* duration) const;
    Attributes& SampleAttributes() { return m_attributes; }

private:
    std::vector<MediaBufferPtr> m_buffers;
    int64_t m_time = -1;
    int64_t m_duration = -1;
    Attributes m_attributes;
};
using SamplePtr = std::shared_ptr<Sample>;
HRESULT MFCreateSample(SamplePtr* out);

// The codec API of an encoder (ICodecAPI). Values are VT_UI4 or VT_BOOL.
constexpr uint16_t VT_BOOL = 11;
constexpr uint16_t VT_UI4 = 19;
struct Variant {
    uint16_t vt = VT_UI4;
    uint32_t value = 0;  // VT_BOOL: 0 false, else true
};
class CodecAPI {
public:
    virtual ~CodecAPI() = default;
    virtual HRESULT SetValue(const std::string& api, const Variant& value) = 0;
    virtual HRESULT GetValue(const std::string& api, Variant* value) = 0;
};

// The event queue of an asynchronous transform (IMFMediaEventGenerator).
class MediaEventGenerator {
public:
    virtual ~MediaEventGenerator() = default;
    // flags 0: waits for an event; MF_EVENT_FLAG_NO_WAIT: MF_E_NO_EVENTS_AVAILABLE when there is none.
    virtual HRESULT GetEvent(uint32_t flags, Event* event) = 0;
    virtual HRESULT QueueEvent(uint32_t type, const std::string& extendedType, HRESULT status, uint64_t value) = 0;
};

// The DXGI device manager that a Direct3D-aware transform is given.
class DXGIDeviceManager {
public:
    HRESULT ResetDevice(const gfx::DxgiDevicePtr& device, uint32_t token);
    gfx::DxgiDevicePtr Device() const;

private:
    mutable std::mutex m_mutex;
    gfx::DxgiDevicePtr m_device;
    uint32_t m_token = 0;
};
using DXGIDeviceManagerPtr = std::shared_ptr<DXGIDeviceManager>;
HRESULT MFCreateDXGIDeviceManager(uint32_t* resetToken, DXGIDeviceManagerPtr* out);

struct OutputStreamInfo {
    uint32_t flags = 0;
    uint32_t cbSize = 0;
    uint32_t cbAlignment = 0;
};

struct OutputDataBuffer {
    uint32_t streamId = 0;
    SamplePtr sample;  // given by the caller, or set by a transform that provides its samples
    uint32_t status = 0;
    std::shared_ptr<std::vector<Event>> events;
};

// An encoder transform (IMFTransform with its codec API and, when asynchronous, its event generator).
class EncoderTransform {
public:
    virtual ~EncoderTransform() = default;
    virtual HRESULT GetAttributes(AttributesPtr* attributes) = 0;
    // E_NOTIMPL: one input and one output stream, both 0.
    virtual HRESULT GetStreamIDs(uint32_t* input, uint32_t* output) = 0;
    virtual HRESULT GetOutputAvailableType(uint32_t stream, uint32_t index, MediaTypePtr* type) = 0;
    virtual HRESULT GetInputAvailableType(uint32_t stream, uint32_t index, MediaTypePtr* type) = 0;
    virtual HRESULT SetOutputType(uint32_t stream, const MediaTypePtr& type) = 0;
    virtual HRESULT SetInputType(uint32_t stream, const MediaTypePtr& type) = 0;
    virtual HRESULT GetOutputCurrentType(uint32_t stream, MediaTypePtr* type) = 0;
    virtual HRESULT GetOutputStreamInfo(uint32_t stream, OutputStreamInfo* info) = 0;
    virtual HRESULT ProcessMessage(Message message, const DXGIDeviceManagerPtr& manager = nullptr) = 0;
    virtual HRESULT ProcessInput(uint32_t stream, const SamplePtr& sample, uint32_t flags) = 0;
    virtual HRESULT ProcessOutput(uint32_t flags, OutputDataBuffer* buffer, uint32_t* status) = 0;
    // Null when the transform has none.
    virtual std::shared_ptr<CodecAPI> QueryCodecAPI() = 0;
    virtual std::shared_ptr<MediaEventGenerator> QueryEventGenerator() = 0;
    // MFShutdownObject: wakes waiters, refuses further work.
    virtual HRESULT Shutdown() = 0;
};
using EncoderTransformPtr = std::shared_ptr<EncoderTransform>;

// An activation object of one enumerated encoder (IMFActivate).
class EncoderActivate {
public:
    virtual ~EncoderActivate() = default;
    virtual HRESULT ActivateObject(EncoderTransformPtr* transform) = 0;
    virtual Attributes& ActivateAttributes() = 0;
};
using EncoderActivatePtr = std::shared_ptr<EncoderActivate>;

struct RegisterTypeInfo {
    std::string majorType;
    std::string subtype;
};

// Video encoders of the category that take input and give output. Flags: MFT_ENUM_FLAG_HARDWARE for the
// hardware transforms only, otherwise the software ones.
HRESULT MFTEnumEx(const std::string& category, uint32_t flags, const RegisterTypeInfo* input,
                  const RegisterTypeInfo* output, std::vector<EncoderActivatePtr>* activates);
// The same, limited to one adapter when the attributes carry MFT_ENUM_ADAPTER_LUID (an 8-byte LUID).
using MFTEnum2Function = HRESULT (*)(const std::string& category, uint32_t flags, const RegisterTypeInfo* input,
                                     const RegisterTypeInfo* output, const AttributesPtr& attributes,
                                     std::vector<EncoderActivatePtr>* activates);
// The platform module as this process has it loaded (null when it is not), and an export of it by name.
const void* GetLoadedModule(const wchar_t* name);
MFTEnum2Function GetMFTEnum2Export(const void* module, const char* exportName);
// MFStartup with a version and flags; MFShutdownObject.
HRESULT MFStartup(uint32_t version, uint32_t flags);
HRESULT MFShutdownObject(const EncoderTransformPtr& transform);

// What a transform records of the calls made to it, for tests.
class TransformCallLog {
public:
    void Add(std::string line);
    std::vector<std::string> Lines() const;
    void Clear();

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

// How a transform behaves. The defaults are the software H.264 transform over libx264.
struct EncoderTransformScript {
    bool hardware = false;
    gfx::Luid adapterLuid;
    std::wstring vendorId;             // MFT_ENUM_HARDWARE_VENDOR_ID_Attribute; empty: not set
    std::wstring friendlyName = L"H.264 Video Encoder MFT (libx264)";
    bool async = false;
    bool d3d11Aware = false;
    bool streamIdsImplemented = false;  // false: GetStreamIDs answers E_NOTIMPL
    uint32_t inputStreamId = 0, outputStreamId = 0;
    bool codecApi = true;
    bool providesSamples = false;
    bool activationFails = false;
    bool rejectBuiltOutputType = false;  // SetOutputType takes only types it offered itself
    uint32_t h264OutputIndex = 0;        // the index of its offered H.264 output type (HEVC before it)
    bool rejectBuiltInputType = false;   // SetInputType takes only types it offered itself
    bool offersNoNv12Input = false;      // its offered input types are all I420
    bool withholdHaveOutput = false;     // asynchronous: never queues METransformHaveOutput
    uint32_t withholdHaveOutputFrames = 0;  // asynchronous: not for its first this many inputs
    bool needMoreInput = false;          // ProcessOutput always answers MF_E_TRANSFORM_NEED_MORE_INPUT
    bool failCodecValues = false;        // every codec-API SetValue fails
    bool failSetOutputWhileStreaming = false;  // SetOutputType fails once the input type is set
    std::string codec = "libx264";       // libavcodec encoder; "h264_vaapi" needs renderNode
    std::string renderNode;
    std::shared_ptr<TransformCallLog> log;  // optional
    std::shared_ptr<std::weak_ptr<EncoderTransform>> activated;  // optional: the last transform activated
};
// A transform as scripted; the encoder inside opens when both types are set.
EncoderTransformPtr CreateH264EncoderTransform(const EncoderTransformScript& script);
// What enumeration finds: the real transforms (software, VA-API) and the platform module that offers
// MFTEnum2. Only the test access (tests/mf_encode_test_access.h) changes it: scripted transforms ahead of
// the real ones, the real ones hidden, the module absent or without MFTEnum2.
class EncoderCatalogue {
    friend struct EncodeTestAccess;
    static void SetExtra(std::vector<EncoderTransformScript> scripts);  // an empty list: none
    static void SetRealHidden(bool hidden);
    static void SetPlatformModule(bool loaded, bool offersMFTEnum2);
};

// The VA-API render nodes that offer H.264 encoding, with their adapter LUIDs and PCI vendor ids.
struct VaapiEncodeNode {
    std::string path;
    gfx::Luid luid;
    uint32_t vendorId = 0;
};
std::vector<VaapiEncodeNode> FindVaapiH264EncodeNodes();

// The default timer queue (CreateTimerQueueTimer with WT_EXECUTEINTIMERTHREAD | WT_EXECUTEONLYONCE):
// one thread runs the callbacks. Deleting a timer waits for its running callback to finish.
using TimerHandle = uint64_t;
bool CreateTimerQueueTimer(TimerHandle* handle, std::function<void()> callback, uint32_t dueTimeMs);
bool DeleteTimerQueueTimer(TimerHandle handle);

}  // namespace Platform::mf
