// Media Foundation's decoder transforms, as far as the viewer's decoder uses them: start-up, enumeration of
// the video decoders, and a transform model (input and output types with the ones it offers, messages,
// ProcessInput/ProcessOutput with the format-change status, and, for asynchronous transforms, the event
// queue with need-input and have-output events). The software H.264/HEVC decoder behind it is libavcodec's;
// no hardware transform exists on a machine without a GPU video decoder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Platform::mf {

using HRESULT = int32_t;
constexpr HRESULT S_OK = 0;
constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001u);
constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057u);
constexpr HRESULT MF_E_INVALIDMEDIATYPE = static_cast<HRESULT>(0xC00D36B4u);
constexpr HRESULT MF_E_NO_MORE_TYPES = static_cast<HRESULT>(0xC00D36B9u);
constexpr HRESULT MF_E_NOTACCEPTING = static_cast<HRESULT>(0xC00D36B5u);
constexpr HRESULT MF_E_TRANSFORM_TYPE_NOT_SET = static_cast<HRESULT>(0xC00D6D60u);
constexpr HRESULT MF_E_TRANSFORM_STREAM_CHANGE = static_cast<HRESULT>(0xC00D6D61u);
constexpr HRESULT MF_E_TRANSFORM_NEED_MORE_INPUT = static_cast<HRESULT>(0xC00D6D72u);
constexpr HRESULT MF_E_NO_EVENTS_AVAILABLE = static_cast<HRESULT>(0xC00D3E80u);
constexpr HRESULT MF_E_SHUTDOWN = static_cast<HRESULT>(0xC00D3E85u);

enum class Subtype { None, H264, HEVC, NV12, I420 };
constexpr uint32_t kInterlaceProgressive = 2;
constexpr uint32_t kOutputStatusFormatChange = 0x100;

// Enumeration flags.
constexpr uint32_t MFT_ENUM_FLAG_HARDWARE = 0x04;
constexpr uint32_t MFT_ENUM_FLAG_SORTANDFILTER = 0x40;

struct MediaType {
    bool video = true;
    Subtype subtype = Subtype::None;
    uint32_t width = 0, height = 0;
    uint32_t frameRateNum = 0, frameRateDen = 1;
    uint32_t frameRateMaxNum = 0, frameRateMaxDen = 1;
    uint32_t frameRateMinNum = 0, frameRateMinDen = 1;
    uint32_t parNum = 1, parDen = 1;
    uint32_t interlace = 0;
    bool fixedSizeSamples = false;
    uint32_t sampleSize = 0;
    uint64_t lowLatencyKey = 0;  // the codec-API attribute keys set on the type
    uint32_t accelerationKey = 0;
};

// Events of an asynchronous transform.
constexpr uint32_t METransformNeedInput = 601;
constexpr uint32_t METransformHaveOutput = 602;
constexpr uint32_t MEExtendedType = 3;
struct Event {
    uint32_t type = 0;
    std::string extendedType;  // for MEExtendedType: the GUID in braces
    HRESULT status = S_OK;
    uint64_t value = 0;
};

enum class Message {
    CommandFlush,
    NotifyBeginStreaming,
    NotifyStartOfStream,
    NotifyEndOfStream,
    NotifyEndStreaming,
    SetD3DManager,
    CommandDrain,
};

class Transform {
public:
    virtual ~Transform() = default;
    // Attributes.
    virtual bool IsAsync() = 0;
    virtual void SetAsyncUnlock(bool unlock) = 0;
    virtual bool IsD3D11Aware() = 0;
    virtual HRESULT SetLowLatencyMode(bool on) = 0;
    virtual HRESULT SetCodecValue(const std::string& name, uint32_t value) = 0;
    // E_NOTIMPL: one input and one output stream, both 0.
    virtual HRESULT GetStreamIDs(uint32_t& input, uint32_t& output) = 0;
    virtual HRESULT SetInputType(uint32_t stream, const MediaType& type) = 0;
    virtual HRESULT SetOutputType(uint32_t stream, const MediaType& type) = 0;
    virtual HRESULT GetInputAvailableType(uint32_t stream, uint32_t index, MediaType& type) = 0;
    virtual HRESULT GetOutputAvailableType(uint32_t stream, uint32_t index, MediaType& type) = 0;
    virtual HRESULT GetInputStreamInfo(uint32_t stream, uint32_t& bufferSize) = 0;
    virtual HRESULT ProcessMessage(Message message) = 0;
    virtual HRESULT ProcessInput(uint32_t stream, const uint8_t* data, size_t length) = 0;
    // One output sample: its buffers (the transform allocates them). status gets kOutputStatusFormatChange
    // with MF_E_TRANSFORM_STREAM_CHANGE when the stream's format changed and a new output type is due.
    virtual HRESULT ProcessOutput(uint32_t stream, uint32_t& status, std::vector<std::vector<uint8_t>>& buffers) = 0;
    // The event queue (asynchronous transforms): GetEvent waits until an event is there.
    virtual HRESULT GetEvent(Event& event) = 0;
    virtual HRESULT GetEventNoWait(Event& event) = 0;
    virtual HRESULT QueueEvent(const Event& event) = 0;
    virtual HRESULT Shutdown() = 0;
};

struct Activate {
    std::wstring friendlyName;
    std::function<std::shared_ptr<Transform>()> activate;
};

HRESULT MFStartup();
// Video decoders from input to output subtype. Without MFT_ENUM_FLAG_HARDWARE: the software decoder.
HRESULT MFTEnumEx(uint32_t flags, Subtype input, Subtype output, std::vector<Activate>& out);
// The same for one adapter (by LUID); hardware transforms only exist where a GPU decoder does.
HRESULT MFTEnum2(uint32_t flags, uint64_t adapterLuid, Subtype input, Subtype output, std::vector<Activate>& out);

// What enumeration finds: the software decoder, and ahead of it what the test access
// (tests/mf_test_access.h) adds.
class DecoderCatalogue {
    friend struct DecodeTestAccess;
    static void SetExtra(std::function<std::vector<Activate>()> extra);  // an empty function: none
};

// The software decoder transform (asynchronous unless told otherwise).
std::shared_ptr<Transform> CreateSoftwareDecoderTransform(bool async = true);

}  // namespace Platform::mf
