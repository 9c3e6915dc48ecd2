#include "Subsystems/IvraVideo/Ivra_MFEncoder.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <cwchar>

using namespace Platform::mf;
using Platform::gfx::DxgiDevicePtr;
using Platform::gfx::Texture2DPtr;

namespace Ivra::Video::Encoder {

namespace {

const Ivra::Logger::UnitLog s_log{L"Ivra_MFEncoder"};
const Ivra::Logger::UnitLog s_hwLog{L"Ivra_MFHWEncoder"};
const Ivra::Logger::UnitLog s_swLog{L"Ivra_MFSWEncoder"};

constexpr uint32_t kDefaultBitRate = 10000000;
constexpr uint32_t kMinOutputBufferBytes = 10485760;
constexpr int64_t kSampleDuration = 166666;  // 100-ns units: one sixtieth of a second
constexpr uint32_t kLowDelayVbr = 4;

std::mutex s_startLock;
bool s_started = false;
MFTEnum2Function s_enum2 = nullptr;

std::mutex s_counterLock;
std::function<int64_t()> s_counter;
int64_t s_counterFrequency = 0;

int64_t PerformanceCounter() {
    {
        std::lock_guard<std::mutex> l(s_counterLock);
        if (s_counter) return s_counter();
    }
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Logs a failed step with its line; true when the step succeeded.
bool Step(const Ivra::Logger::UnitLog& log, HRESULT hr, int line) {
    if (hr >= 0) return true;
    log.Normal("hr=0x%x at line %d", static_cast<unsigned>(hr), line);
    return false;
}
void Warn(HRESULT hr, int line) {
    if (hr < 0) s_log.Normal("[warn] hr=0x%x at line %d", static_cast<unsigned>(hr), line);
}
bool Check(const Ivra::Logger::UnitLog& log, bool ok, int line) {
    if (!ok) log.Normal("false at line %d", line);
    return ok;
}

}  // namespace

// Construction and destruction -------------------------------------------------------------------

Ivra_MFEncoder::Ivra_MFEncoder(DxgiDevicePtr device) : m_device(std::move(device)) {}

Ivra_MFEncoder::~Ivra_MFEncoder() {
    if (m_transform) {
        StopStreaming();
        Warn(MFShutdownObject(m_transform), 72);
    }
    m_inputBuffer.reset();
    m_inputSample.reset();
    m_outputSample.reset();
    m_eventGenerator.reset();
    std::lock_guard<std::mutex> l(m_interfaceLock);
    m_transformAttributes.reset();
    m_codecApi.reset();
    m_transform.reset();
    m_deviceManager.reset();
    m_device.reset();
}

uint32_t Ivra_MFEncoder::CalculateTargetBitRate(int32_t bitRate, uint32_t quality) {
    const uint32_t base = (bitRate == 0 || bitRate == -1) ? kDefaultBitRate : static_cast<uint32_t>(bitRate);
    const uint64_t scaled = static_cast<uint64_t>(base) * quality / 100;
    return static_cast<uint32_t>(2 * scaled);
}

int64_t Ivra_MFEncoder::SampleTime(int64_t counter, int64_t frequency) {
    if (frequency <= 0) return 0;
    // Whole seconds and the remainder apart: counter x 10^7 alone overflows after about a day.
    return (counter / frequency) * 10000000 + (counter % frequency) * 10000000 / frequency;
}

void Ivra_MFEncoder::SetPerformanceCounter(std::function<int64_t()> counter, int64_t frequency) {
    std::lock_guard<std::mutex> l(s_counterLock);
    s_counter = std::move(counter);
    s_counterFrequency = s_counter ? frequency : 0;
}

int64_t Ivra_MFEncoder::CounterFrequency() {
    std::lock_guard<std::mutex> l(s_counterLock);
    return s_counter ? s_counterFrequency : 1000000000;
}

bool Ivra_MFEncoder::StartMediaFoundation() {
    std::lock_guard<std::mutex> l(s_startLock);
    if (s_started) return true;
    if (MFStartup(MF_VERSION, MFSTARTUP_LITE) < 0) return false;
    s_started = true;
    return true;
}

bool Ivra_MFEncoder::GetStringAttribute(const Attributes& attributes, const std::string& key, std::wstring* value) {
    uint32_t length = 0;
    if (attributes.GetStringLength(key, &length) < 0) return false;
    std::vector<wchar_t> buffer(static_cast<size_t>(length) + 1);
    if (attributes.GetString(key, buffer.data(), length + 1, &length) < 0) return false;
    value->assign(buffer.data(), length);
    return true;
}

// Finding the transform ----------------------------------------------------------------------------

void Ivra_MFEncoder::ReleaseCandidate() {
    std::lock_guard<std::mutex> l(m_interfaceLock);
    if (m_transform) MFShutdownObject(m_transform);
    m_transform.reset();
    m_codecApi.reset();
    m_transformAttributes.reset();
    m_eventGenerator.reset();
    m_deviceManager.reset();
}

bool Ivra_MFEncoder::ActivateTransform(const EncoderActivatePtr& activate) {
    ReleaseCandidate();
    EncoderTransformPtr transform;
    if (!Step(s_log, activate->ActivateObject(&transform), 123)) return false;
    AttributesPtr attributes;
    if (!Step(s_log, transform->GetAttributes(&attributes), 127)) {
        MFShutdownObject(transform);
        return false;
    }
    bool ok = true;
    uint32_t async = 0;
    const bool isAsync = attributes->GetUINT32(names::MF_TRANSFORM_ASYNC, &async) >= 0 && async != 0;
    std::shared_ptr<MediaEventGenerator> generator;
    if (isAsync) {
        ok = Step(s_log, attributes->SetUINT32(names::MF_TRANSFORM_ASYNC_UNLOCK, 1), 137);
        if (ok) {
            generator = transform->QueryEventGenerator();
            ok = Step(s_log, generator ? S_OK : E_NOINTERFACE, 137);
        }
    }
    ok = ok && Step(s_log, attributes->SetUINT32(names::MF_LOW_LATENCY, 1), 142);
    DXGIDeviceManagerPtr manager;
    uint32_t aware = 0;
    if (ok && m_device && attributes->GetUINT32(names::MF_SA_D3D11_AWARE, &aware) >= 0 && aware != 0) {
        uint32_t token = 0;
        ok = Step(s_log, MFCreateDXGIDeviceManager(&token, &manager), 151) &&
             Step(s_log, manager->ResetDevice(m_device, token), 152) &&
             Step(s_log, transform->ProcessMessage(Message::SetD3DManager, manager), 154);
    }
    uint32_t input = 0, output = 0;
    if (ok) {
        const HRESULT hr = transform->GetStreamIDs(&input, &output);
        if (hr == E_NOTIMPL) {
            input = output = 0;
        } else {
            ok = Step(s_log, hr, 166);
        }
    }
    if (!ok) {
        MFShutdownObject(transform);
        return false;
    }
    std::lock_guard<std::mutex> l(m_interfaceLock);
    m_transform = transform;
    m_transformAttributes = attributes;
    m_codecApi = transform->QueryCodecAPI();
    m_eventGenerator = generator;
    m_deviceManager = manager;
    m_async = isAsync;
    m_inputStreamId = input;
    m_outputStreamId = output;
    return true;
}

bool Ivra_MFEncoder::ActivateFirst(const std::vector<EncoderActivatePtr>& activates) {
    for (const EncoderActivatePtr& a : activates) {
        if (a && ActivateTransform(a)) return true;
    }
    return false;
}

bool Ivra_MFHWEncoder::FindEncoder() {
    if (!Check(s_hwLog, StartMediaFoundation(), 89)) return false;
    m_counterFrequency = CounterFrequency();
    const RegisterTypeInfo input{names::MFMediaType_Video, names::MFVideoFormat_NV12};
    const RegisterTypeInfo output{names::MFMediaType_Video, names::MFVideoFormat_H264};
    const uint32_t flags = MFT_ENUM_FLAG_HARDWARE | MFT_ENUM_FLAG_SORTANDFILTER;
    std::vector<EncoderActivatePtr> activates;
    if (m_device) {
        AttributesPtr attributes;
        if (!Step(s_hwLog, MFCreateAttributes(&attributes, 1), 109)) return false;
        Platform::gfx::AdapterPtr adapter;
        if (!Step(s_hwLog, m_device->GetAdapter(&adapter), 112)) return false;
        Platform::gfx::AdapterDesc desc;
        if (!Step(s_hwLog, adapter->GetDesc1(&desc), 115)) return false;
        uint8_t luid[8];
        std::memcpy(luid, &desc.AdapterLuid.LowPart, 4);
        std::memcpy(luid + 4, &desc.AdapterLuid.HighPart, 4);
        if (!Step(s_hwLog, attributes->SetBlob(names::MFT_ENUM_ADAPTER_LUID, luid, sizeof luid), 117)) return false;
        MFTEnum2Function enum2 = nullptr;
        {
            std::lock_guard<std::mutex> l(s_startLock);
            if (!s_enum2) {
                const void* module = GetLoadedModule(L"MFPlat.dll");
                if (!Check(s_hwLog, module != nullptr, 124)) return false;
                s_enum2 = GetMFTEnum2Export(module, "MFTEnum2");
                if (!Check(s_hwLog, s_enum2 != nullptr, 127)) return false;
            }
            enum2 = s_enum2;
        }
        if (!Step(s_hwLog, enum2(names::MFT_CATEGORY_VIDEO_ENCODER, flags, &input, &output, attributes, &activates), 129))
            return false;
    } else {
        if (!Step(s_hwLog, MFTEnumEx(names::MFT_CATEGORY_VIDEO_ENCODER, flags, &input, &output, &activates), 135))
            return false;
    }
    const bool found = ActivateFirst(activates);
    activates.clear();
    return found;
}

bool Ivra_MFSWEncoder::FindEncoder() {
    if (!Check(s_swLog, StartMediaFoundation(), 44)) return false;
    m_counterFrequency = CounterFrequency();
    const RegisterTypeInfo input{names::MFMediaType_Video, names::MFVideoFormat_NV12};
    const RegisterTypeInfo output{names::MFMediaType_Video, names::MFVideoFormat_H264};
    std::vector<EncoderActivatePtr> activates;
    if (!Step(s_swLog, MFTEnumEx(names::MFT_CATEGORY_VIDEO_ENCODER, MFT_ENUM_FLAG_SORTANDFILTER, &input, &output, &activates), 61))
        return false;
    return ActivateFirst(activates);
}

std::string Ivra_MFHWEncoder::GetName() {
    std::lock_guard<std::mutex> l(m_interfaceLock);
    if (!m_device) return "Device Not Ready";
    std::wstring vendor;
    if (!m_transformAttributes ||
        !GetStringAttribute(*m_transformAttributes, names::MFT_ENUM_HARDWARE_VENDOR_ID_Attribute, &vendor)) {
        vendor = L"Unknown";
    }
    char name[256];
    std::snprintf(name, sizeof name, "MFHardware_%ls", vendor.c_str());
    return name;
}

std::unique_ptr<Ivra_VideoEncoder> Ivra_MFHWEncoder::CreateBackend(const EncoderBackendArgs& args) {
    auto encoder = std::make_unique<Ivra_MFHWEncoder>(args.dxgiDevice);
    if (!encoder->FindEncoder()) return nullptr;
    return encoder;
}

std::unique_ptr<Ivra_VideoEncoder> Ivra_MFSWEncoder::CreateBackend(const EncoderBackendArgs&) {
    auto encoder = std::make_unique<Ivra_MFSWEncoder>();
    if (!encoder->FindEncoder()) return nullptr;
    return encoder;
}

void RegisterMediaFoundationEncoders() {
    RegisterEncoderBackend(EncoderType::MFHardware, &Ivra_MFHWEncoder::CreateBackend);
    RegisterEncoderBackend(EncoderType::MFSoftware, &Ivra_MFSWEncoder::CreateBackend);
}

const bool kMediaFoundationEncodersRegistered = (RegisterMediaFoundationEncoders(), true);

// Configuration --------------------------------------------------------------------------------------

void Ivra_MFEncoder::SetCodecValue(const char* api, uint16_t vt, uint32_t value, int line) {
    std::shared_ptr<CodecAPI> codec;
    {
        std::lock_guard<std::mutex> l(m_interfaceLock);
        codec = m_codecApi;
    }
    if (!codec) return;
    Variant v;
    v.vt = vt;
    v.value = value;
    Warn(codec->SetValue(api, v), line);
}

bool Ivra_MFEncoder::Configure(int32_t width, int32_t height, int32_t bitRate, uint32_t quality) {
    if (!Check(s_log, StartMediaFoundation(), 188)) return false;
    if (width <= 0 || height <= 0) return false;
    const uint32_t target = CalculateTargetBitRate(bitRate, quality);
    debug_print(L"Ivra_MFEncoder", 0, L"Nominal Bit rate is %.3f Mbps @60fps\n", target / 2000000.0);
    const uint32_t w = static_cast<uint32_t>(width), h = static_cast<uint32_t>(height);

    if (IsInitialized() && width == m_width && height == m_height) return UpdateRateAndQuality(bitRate, quality, target);

    if (!m_transform) {
        s_log.Normal("m_transform is null!");
        return false;
    }
    if (IsInitialized()) {
        StopStreaming();
        m_width = 0;
        m_height = 0;
        m_bitRate = 0;
        m_outputSample.reset();
        m_inputBuffer.reset();
        m_inputSample.reset();
    }
    SetCodecValue(names::CODECAPI_AVLowLatencyMode, VT_BOOL, 1, 254);
    SetCodecValue(names::kLowLatencyExtension, VT_BOOL, 1, 255);
    SetCodecValue(names::CODECAPI_AVEncCommonRateControlMode, VT_UI4, kLowDelayVbr, 259);
    SetCodecValue(names::CODECAPI_AVEncCommonMeanBitRate, VT_UI4, target, 263);
    SetCodecValue(names::CODECAPI_AVEncCommonQualityVsSpeed, VT_UI4, quality, 267);

    if (!SetBuiltOutputType(w, h, target) && !OutputTypeFallBack(w, h, target)) return false;
    if (!SetBuiltInputType(w, h) && !InputTypeFallBack(w, h)) return false;

    OutputStreamInfo info;
    if (!Step(s_log, m_transform->GetOutputStreamInfo(m_outputStreamId, &info), 435)) return false;
    if (!(info.flags & MFT_OUTPUT_STREAM_PROVIDES_SAMPLES)) {
        SamplePtr sample;
        MediaBufferPtr buffer;
        if (!Step(s_log, MFCreateSample(&sample), 442)) return false;
        if (!Step(s_log, MFCreateMemoryBuffer(std::max(info.cbSize, kMinOutputBufferBytes), &buffer), 444)) return false;
        if (!Step(s_log, sample->AddBuffer(buffer), 444)) return false;
        m_outputSample = sample;
    } else {
        m_outputSample.reset();
    }
    m_width = width;
    m_height = height;
    m_bitRate = bitRate;
    m_quality = quality;
    StartStreaming();
    return true;
}

bool Ivra_MFEncoder::UpdateRateAndQuality(int32_t bitRate, uint32_t quality, uint32_t target) {
    bool rateApplied = true;
    if (bitRate != m_bitRate || quality != m_quality) {
        if (!m_transform) {
            s_log.Normal("m_transform is null!");
            return false;
        }
        Warn(m_transform->ProcessMessage(Message::CommandDrain), 469);
        SetCodecValue(names::CODECAPI_AVEncCommonMeanBitRate, VT_UI4, target, 476);
        MediaTypePtr type;
        HRESULT hr = m_transform->GetOutputCurrentType(m_outputStreamId, &type);
        if (hr < 0) {
            s_log.Normal("ERROR - Unable to get the output type for changing bit rate.  Error = 0x%08X",
                         static_cast<unsigned>(hr));
        } else if ((hr = type->SetUINT32(names::MF_MT_AVG_BITRATE, target)) < 0) {
            s_log.Normal("ERROR - Unable to set the bit rate in the output type transform.  Error = 0x%08X",
                         static_cast<unsigned>(hr));
        } else if ((hr = m_transform->SetOutputType(m_outputStreamId, type)) < 0) {
            s_log.Normal("ERROR - Unable to set output type transform.  Error = 0x%08X", static_cast<unsigned>(hr));
        }
        // The stored rate follows the transform: a rate it did not take stays unapplied, so the pipeline
        // sees the difference and reconfigures.
        rateApplied = hr >= 0;
        if (rateApplied) m_bitRate = bitRate;
        Warn(m_transform->ProcessMessage(Message::CommandFlush), 509);
        // Requests and outputs of before the flush are void.
        EmptyEventQueue();
        Warn(m_transform->ProcessMessage(Message::NotifyStartOfStream), 510);
    }
    if (quality != m_quality) {
        SetCodecValue(names::CODECAPI_AVEncCommonQualityVsSpeed, VT_UI4, quality, 520);
        m_quality = quality;
    }
    return rateApplied;
}

bool Ivra_MFEncoder::SetBuiltOutputType(uint32_t w, uint32_t h, uint32_t target) {
    MediaTypePtr t;
    if (!Step(s_log, MFCreateMediaType(&t), 276)) return false;
    const uint64_t allOnes = ~0ull;
    return Step(s_log, t->SetGUID(names::MF_MT_MAJOR_TYPE, names::MFMediaType_Video), 279) &&
           Step(s_log, t->SetGUID(names::MF_MT_SUBTYPE, names::MFVideoFormat_H264), 285) &&
           Step(s_log, t->SetUINT32(names::MF_MT_AVG_BITRATE, target), 289) &&
           Step(s_log, t->SetUINT64(names::MF_LOW_LATENCY, allOnes), 297) &&
           Step(s_log, t->SetUINT64(names::kLowLatencyExtension, allOnes), 298) &&
           Step(s_log, t->SetUINT32(names::CODECAPI_AVEncMPVDefaultBPictureCount, 0), 301) &&
           Step(s_log, MFSetAttributeSize(*t, names::MF_MT_FRAME_SIZE, w, h), 304) &&
           Step(s_log, MFSetAttributeRatio(*t, names::MF_MT_FRAME_RATE, 60, 1), 305) &&
           Step(s_log, MFSetAttributeRatio(*t, names::MF_MT_FRAME_RATE_RANGE_MAX, 120, 1), 306) &&
           Step(s_log, MFSetAttributeRatio(*t, names::MF_MT_FRAME_RATE_RANGE_MIN, 30, 1), 307) &&
           Step(s_log, t->SetUINT32(names::MF_MT_INTERLACE_MODE, MFVideoInterlace_Progressive), 308) &&
           Step(s_log, t->SetUINT32(names::MF_MT_ALL_SAMPLES_INDEPENDENT, 0), 309) &&
           Step(s_log, t->SetUINT32(names::MF_MT_VIDEO_NOMINAL_RANGE,
                                    IsFullRange() ? MFNominalRange_0_255 : MFNominalRange_16_235), 312) &&
           Step(s_log, t->SetUINT32(names::MF_MT_FIXED_SIZE_SAMPLES, 1), 314) &&
           Step(s_log, t->SetUINT32(names::MF_MT_SAMPLE_SIZE, w * h * 4), 315) &&
           Step(s_log, m_transform->SetOutputType(m_outputStreamId, t), 318);
}

bool Ivra_MFEncoder::OutputTypeFallBack(uint32_t w, uint32_t h, uint32_t target) {
    for (uint32_t i = 0;; ++i) {
        MediaTypePtr t;
        if (!Step(s_log, m_transform->GetOutputAvailableType(m_outputStreamId, i, &t), 326)) return false;
        std::string major, subtype;
        if (!Step(s_log, t->GetGUID(names::MF_MT_MAJOR_TYPE, &major), 330)) continue;
        if (!Check(s_log, major == names::MFMediaType_Video, 331)) continue;
        if (!Step(s_log, t->GetGUID(names::MF_MT_SUBTYPE, &subtype), 332)) continue;
        if (!Check(s_log, subtype == names::MFVideoFormat_H264, 333)) continue;
        if (Step(s_log, t->SetUINT32(names::MF_MT_AVG_BITRATE, target), 334) &&
            Step(s_log, MFSetAttributeSize(*t, names::MF_MT_FRAME_SIZE, w, h), 335) &&
            Step(s_log, MFSetAttributeRatio(*t, names::MF_MT_FRAME_RATE_RANGE_MAX, 60, 1), 336) &&
            Step(s_log, MFSetAttributeRatio(*t, names::MF_MT_FRAME_RATE_RANGE_MIN, 30, 1), 337) &&
            Step(s_log, MFSetAttributeRatio(*t, names::MF_MT_FRAME_RATE, 60, 1), 338) &&
            Step(s_log, m_transform->SetOutputType(m_outputStreamId, t), 340)) {
            return true;
        }
    }
}

bool Ivra_MFEncoder::SetBuiltInputType(uint32_t w, uint32_t h) {
    MediaTypePtr t;
    if (!Step(s_log, MFCreateMediaType(&t), 356)) return false;
    const uint64_t allOnes = ~0ull;
    return Step(s_log, t->SetGUID(names::MF_MT_MAJOR_TYPE, names::MFMediaType_Video), 357) &&
           Step(s_log, t->SetGUID(names::MF_MT_SUBTYPE, names::MFVideoFormat_NV12), 358) &&
           Step(s_log, MFSetAttributeSize(*t, names::MF_MT_FRAME_SIZE, w, h), 361) &&
           Step(s_log, MFSetAttributeRatio(*t, names::MF_MT_FRAME_RATE, 60, 1), 362) &&
           Step(s_log, MFSetAttributeRatio(*t, names::MF_MT_FRAME_RATE_RANGE_MAX, 60, 1), 363) &&
           Step(s_log, MFSetAttributeRatio(*t, names::MF_MT_FRAME_RATE_RANGE_MIN, 30, 1), 364) &&
           Step(s_log, t->SetUINT64(names::MF_LOW_LATENCY, allOnes), 367) &&
           Step(s_log, t->SetUINT64(names::kLowLatencyExtension, allOnes), 368) &&
           Step(s_log, t->SetUINT32(names::MF_MT_FIXED_SIZE_SAMPLES, 1), 371) &&
           // An NV12 picture: a full luma plane and a half chroma plane.
           Step(s_log, t->SetUINT32(names::MF_MT_SAMPLE_SIZE, w * h * 3 / 2), 372) &&
           Step(s_log, t->SetUINT32(names::MF_MT_ALL_SAMPLES_INDEPENDENT, 1), 373) &&
           Step(s_log, m_transform->SetInputType(m_inputStreamId, t), 378);
}

bool Ivra_MFEncoder::InputTypeFallBack(uint32_t w, uint32_t h) {
    if (!m_transform) {
        s_log.Normal("m_transform is null!");
        return false;
    }
    const uint64_t allOnes = ~0ull;
    for (uint32_t i = 0;; ++i) {
        MediaTypePtr t;
        if (!Step(s_log, m_transform->GetInputAvailableType(m_inputStreamId, i, &t), 397)) return false;
        std::string major, subtype;
        if (!Step(s_log, t->GetGUID(names::MF_MT_MAJOR_TYPE, &major), 401)) continue;
        if (!Check(s_log, major == names::MFMediaType_Video, 402)) continue;
        if (!Step(s_log, t->GetGUID(names::MF_MT_SUBTYPE, &subtype), 403)) continue;
        if (!Check(s_log, subtype == names::MFVideoFormat_NV12, 404)) continue;
        if (Step(s_log, MFSetAttributeSize(*t, names::MF_MT_FRAME_SIZE, w, h), 405) &&
            Step(s_log, MFSetAttributeRatio(*t, names::MF_MT_FRAME_RATE, 60, 1), 406) &&
            Step(s_log, MFSetAttributeRatio(*t, names::MF_MT_FRAME_RATE_RANGE_MAX, 60, 1), 407) &&
            Step(s_log, MFSetAttributeRatio(*t, names::MF_MT_FRAME_RATE_RANGE_MIN, 30, 1), 408) &&
            Step(s_log, t->SetUINT64(names::MF_LOW_LATENCY, allOnes), 411) &&
            Step(s_log, t->SetUINT64(names::kLowLatencyExtension, allOnes), 412) &&
            Step(s_log, t->SetUINT32(names::MF_MT_FIXED_SIZE_SAMPLES, 1), 415) &&
            Step(s_log, t->SetUINT32(names::MF_MT_SAMPLE_SIZE, w * h * 3 / 2), 416) &&
            Step(s_log, t->SetUINT32(names::MF_MT_ALL_SAMPLES_INDEPENDENT, 1), 417) &&
            Step(s_log, m_transform->SetInputType(m_inputStreamId, t), 419)) {
            return true;
        }
    }
}

// Streaming --------------------------------------------------------------------------------------------

void Ivra_MFEncoder::StartStreaming() {
    if (!m_async || !m_transform) return;
    Warn(m_transform->ProcessMessage(Message::CommandFlush), 855);
    Warn(m_transform->ProcessMessage(Message::NotifyBeginStreaming), 856);
    Warn(m_transform->ProcessMessage(Message::NotifyStartOfStream), 857);
    m_needInputCount = 0;
    m_haveOutputCount = 0;
    m_interrupted = false;
}

void Ivra_MFEncoder::StopStreaming() {
    if (!m_async || !m_transform) return;
    Warn(m_transform->ProcessMessage(Message::NotifyEndOfStream), 872);
    Warn(m_transform->ProcessMessage(Message::NotifyEndStreaming), 873);
    Warn(m_transform->ProcessMessage(Message::CommandFlush), 874);
    EmptyEventQueue();
}

void Ivra_MFEncoder::EmptyEventQueue() {
    if (!m_async || !m_eventGenerator) return;
    Event e;
    while (m_eventGenerator->GetEvent(MF_EVENT_FLAG_NO_WAIT, &e) >= 0) {
    }
    m_needInputCount = 0;
    m_haveOutputCount = 0;
}

void Ivra_MFEncoder::OnEventTimeout(const std::shared_ptr<MediaEventGenerator>& generator, uint64_t wait) {
    Warn(generator->QueueEvent(MEExtendedType, kEncodeTimeoutEventType, S_OK, wait), 630);
}

bool Ivra_MFEncoder::GetNextEvent(uint32_t timeoutMs) {
    if (m_interrupted || !m_eventGenerator) return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const uint64_t wait = ++m_waitNumber;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        const uint32_t due = static_cast<uint32_t>(std::max<int64_t>(left.count(), 0));
        TimerHandle timer = 0;
        const std::shared_ptr<MediaEventGenerator> generator = m_eventGenerator;
        if (!CreateTimerQueueTimer(&timer, [generator, wait] { OnEventTimeout(generator, wait); }, due)) {
            s_log.Detailed("CreateTimerQueueTimer failed (GetLastError=0x%x)", 0u);
            return false;
        }
        Event e;
        const HRESULT hr = generator->GetEvent(0, &e);
        if (!Check(s_log, DeleteTimerQueueTimer(timer), 554)) return false;
        if (!Step(s_log, hr, 557)) return false;
        switch (e.type) {
        case MEExtendedType:
            if (e.extendedType != kEncodeTimeoutEventType) return true;
            // A marker of an earlier wait, queued just as that wait ended: this wait goes on.
            if (e.value != wait) continue;
            m_interrupted = true;
            return false;
        case METransformNeedInput:
            ++m_needInputCount;
            return true;
        case METransformHaveOutput:
            ++m_haveOutputCount;
            return true;
        default:
            return true;
        }
    }
}

// Encoding -----------------------------------------------------------------------------------------

bool Ivra_MFEncoder::Encode(const Texture2DPtr& nv12, const EncodedDataCallback& output, uint32_t timeoutMs) {
    Texture2DPtr current;
    if (!(m_inputBuffer && m_inputBuffer->GetResource(&current) >= 0 && current == nv12 && nv12)) {
        m_inputBuffer.reset();
        m_inputSample.reset();
        MediaBufferPtr buffer;
        SamplePtr sample;
        if (!Step(s_log, MFCreateDXGISurfaceBuffer(nv12, 0, false, &buffer), 825)) return false;
        if (!Step(s_log, MFCreateSample(&sample), 826)) return false;
        if (!Step(s_log, sample->AddBuffer(buffer), 827)) return false;
        m_inputBuffer = buffer;
        m_inputSample = sample;
    }
    const EncodedDataCallback callback = output;
    return ProcessFrame(m_inputSample, callback, timeoutMs);
}

bool Ivra_MFEncoder::ProcessFrame(const SamplePtr& sample, const EncodedDataCallback& output, uint32_t timeoutMs) {
    if (!IsInitialized() || m_interrupted) {
        s_log.Detailed("Encoder not ready or interrupted.");
        return false;
    }
    if (!sample) {
        s_log.Detailed("Input sample is null.");
        return false;
    }
    if (m_counterFrequency != 0) {
        HRESULT hr = sample->SetSampleDuration(kSampleDuration);
        if (hr < 0) s_log.Detailed("Failed to set sample duration, hr=0x%x", static_cast<unsigned>(hr));
        hr = sample->SetSampleTime(SampleTime(PerformanceCounter(), m_counterFrequency));
        if (hr < 0) s_log.Detailed("Failed to set sample time, hr=0x%x", static_cast<unsigned>(hr));
    }
    if (m_async) {
        while (m_needInputCount == 0) {
            if (!GetNextEvent(timeoutMs)) {
                s_log.Detailed("Failed to get next event in async mode.");
                return false;
            }
        }
    }
    if (!m_transform) {
        s_log.Detailed("Transform is null.");
        return false;
    }
    HRESULT hr = m_transform->ProcessInput(m_inputStreamId, sample, 0);
    if (hr < 0) {
        s_log.Detailed("Failed to process input, hr=0x%x", static_cast<unsigned>(hr));
        return false;
    }
    if (m_async) --m_needInputCount;

    OutputDataBuffer buffer;
    buffer.streamId = m_outputStreamId;
    buffer.sample = m_outputSample;
    buffer.status = 0;
    if (m_async) {
        while (m_haveOutputCount == 0) {
            if (!GetNextEvent(timeoutMs)) {
                s_log.Detailed("Failed to get next output event in async mode.");
                return false;
            }
        }
    }
    uint32_t status = 0;
    hr = m_transform->ProcessOutput(0, &buffer, &status);
    if (hr < 0) {
        s_log.Detailed("Failed to process output, hr=0x%x", static_cast<unsigned>(hr));
        return false;
    }
    if (m_async) --m_haveOutputCount;
    buffer.events.reset();
    if (!buffer.sample) {
        s_log.Detailed("Failed to get buffer count, hr=0x%x", static_cast<unsigned>(E_POINTER));
        return false;
    }
    uint32_t count = 0;
    hr = buffer.sample->GetBufferCount(&count);
    if (hr < 0) {
        s_log.Detailed("Failed to get buffer count, hr=0x%x", static_cast<unsigned>(hr));
        return false;
    }
    for (uint32_t i = 0; i < count; ++i) {
        MediaBufferPtr media;
        hr = buffer.sample->GetBufferByIndex(i, &media);
        if (hr < 0) {
            s_log.Detailed("Failed to get buffer by index, hr=0x%x", static_cast<unsigned>(hr));
            return false;
        }
        uint8_t* data = nullptr;
        uint32_t max = 0, length = 0;
        hr = media->Lock(&data, &max, &length);
        if (hr < 0) {
            s_log.Detailed("Failed to lock media buffer, hr=0x%x", static_cast<unsigned>(hr));
            return false;
        }
        if (output) output(data, length);
        hr = media->Unlock();
        if (hr < 0) {
            s_log.Detailed("Failed to unlock media buffer, hr=0x%x", static_cast<unsigned>(hr));
            return false;
        }
    }
    return true;
}

void Ivra_MFEncoder::ForceKeyFrame() {
    if (!IsInitialized()) return;
    SetCodecValue(names::CODECAPI_AVEncVideoForceKeyFrame, VT_UI4, 1, 844);
}

}  // namespace Ivra::Video::Encoder
