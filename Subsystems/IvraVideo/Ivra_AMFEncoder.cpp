#include "Subsystems/IvraVideo/Ivra_AMFEncoder.h"

#include <cctype>
#include <chrono>
#include <cstdarg>
#include <vector>

#include "Subsystems/IvraVideo/Ivra_NVidiaEncoder.h"
#include "Subsystems/IvraVideo/Ivra_VendorEncoderLog.h"
#include "Subsystems/utility/Ivra_Log.h"

using namespace Platform::gfx;
using namespace Platform::gpu::amf;

namespace Ivra::Video::Encoder {

namespace {

constexpr const wchar_t* kTag = L"Ivra_AMFEncoder";

#define Fail(...) VendorLogLine(kTag, true, __VA_ARGS__)

#define Note(...) VendorLogLine(kTag, false, __VA_ARGS__)

template <class T>
void ReleaseInto(T*& p) {
    if (p) p->Release();
    p = nullptr;
}

}  // namespace

Ivra_AMFEncoder::Ivra_AMFEncoder(DevicePtr device) : m_device(std::move(device)), m_clock(VendorSteadyMs) {}

Ivra_AMFEncoder::~Ivra_AMFEncoder() { TerminateEncoder(); }

std::string Ivra_AMFEncoder::GetName() {
    const std::string adapter = AdapterDescriptionOf(m_device);
    return adapter.empty() ? std::string("AMF_AVC") : "AMF_AVC_" + adapter;
}

int64_t Ivra_AMFEncoder::TargetBitRate(int32_t bitRate, uint32_t quality) {
    const double base = (bitRate == 0 || bitRate == -1) ? 14000000.0 : static_cast<double>(static_cast<uint32_t>(bitRate));
    if (quality == 100) return static_cast<int64_t>(base / 2);
    if (quality <= 33) return static_cast<int64_t>(base / 4);
    return static_cast<int64_t>(base / 3);
}

bool Ivra_AMFEncoder::Configure(int32_t width, int32_t height, int32_t bitRate, uint32_t quality) {
    m_width = width;
    m_height = height;
    m_bitRate = bitRate;
    m_quality = quality;
    if (IsInitialized() && width == m_componentWidth && height == m_componentHeight &&
        IsFullRange() == m_componentFullRange) {
        // Only the rate changed: the running encoder takes it live.
        std::lock_guard<std::mutex> guard(m_lock);
        SetRateProperties();
        return true;
    }
    if (m_component) TerminateEncoder();
    if (m_library) {
        InitEncoder();
        return IsInitialized();
    }
    if (!InitAMFFactory()) {
        Note("Error initializing AMF Factory!");
        return false;
    }
    InitEncoder();
    return IsInitialized();
}

bool Ivra_AMFEncoder::InitAMFFactory() {
    m_library = RuntimeLibrary::Load(L"amfrt64.dll");
    if (!m_library) return false;
    const auto revision =
        reinterpret_cast<ObjectInterfaceRevision_Fn>(m_library->Symbol(Platform::gpu::amf::kObjectInterfaceExport));
    if (!revision || revision() != kObjectInterfaceRevision) {
        // Calling its factory through classes of another layout would crash the program.
        uint64_t version = 0;
        auto query = reinterpret_cast<AMFQueryVersion_Fn>(m_library->Symbol("AMFQueryVersion"));
        if (query && query(&version) == AMF_OK) {
            Note("AMF runtime %s (version %d.%d.%d.%d) found; its object interface is not the one this encoder drives",
                 m_library->ResolvedPath().c_str(), static_cast<int>(version >> 48),
                 static_cast<int>((version >> 32) & 0xFFFF), static_cast<int>((version >> 16) & 0xFFFF),
                 static_cast<int>(version & 0xFFFF));
        } else {
            Note("AMF runtime %s found; its object interface is not the one this encoder drives",
                 m_library->ResolvedPath().c_str());
        }
        m_library.reset();
        return false;
    }
    auto init = reinterpret_cast<AMFInit_Fn>(m_library->Symbol("AMFInit"));
    if (!init) {
        Fail("Unable to get procedure address for function [%s]", "AMFInit");
        return false;
    }
    AMF_RESULT status = init(kAmfFullVersion, &m_factory);
    if (status != AMF_OK || !m_factory) {
        m_factory = nullptr;
        Fail("AMFInit failed with error = %d", status);
        return false;
    }
    auto query = reinterpret_cast<AMFQueryVersion_Fn>(m_library->Symbol("AMFQueryVersion"));
    if (!query) {
        Fail("Unable to get procedure address for function [%s]", "AMFQueryVersion");
        return false;
    }
    status = query(&m_runtimeVersion);
    if (status != AMF_OK) {
        Fail("AMFQueryVersion failed with error = %d", status);
        return false;
    }
    Note("AMF Runtime Version %d.%d.%d.%d", static_cast<int>(m_runtimeVersion >> 48),
         static_cast<int>((m_runtimeVersion >> 32) & 0xFFFF), static_cast<int>((m_runtimeVersion >> 16) & 0xFFFF),
         static_cast<int>(m_runtimeVersion & 0xFFFF));
    return true;
}

void Ivra_AMFEncoder::InitEncoder() {
    if (!m_factory) return;
    DropHeldPicture();  // made by the context that goes now
    ReleaseInto(m_amfContext);
    AMF_RESULT status = m_factory->CreateContext(&m_amfContext);
    if (status != AMF_OK || !m_amfContext) {
        m_amfContext = nullptr;
        Fail("m_Factory->CreateContext failed with error = %d", status);
        return;
    }
    status = m_amfContext->InitDX11(m_device.get(), AMF_DX11_0);
    if (status != AMF_OK) {
        Fail("m_Context->InitDX11 failed with error = %d", status);
        return;
    }
    ReleaseInto(m_component);
    status = m_factory->CreateComponent(m_amfContext, L"AMFVideoEncoderVCE_AVC", &m_component);
    if (status != AMF_OK || !m_component) {
        m_component = nullptr;
        Fail("m_Factory->CreateComponent failed with error = %d", status);
        return;
    }
    SetEncoderProperties();
    status = m_component->Init(AMF_SURFACE_NV12, m_width, m_height);
    if (status != AMF_OK) {
        Fail("m_Encoder->Init failed with error = %d", status);
        return;
    }
    m_initialised = true;
    m_componentWidth = m_width;
    m_componentHeight = m_height;
    m_componentFullRange = IsFullRange();
    m_pending = 0;
}

void Ivra_AMFEncoder::WarnIfPropertyFailed(AMF_RESULT status, const wchar_t* name) {
    if (status != AMF_OK) log_m_format(kTag, L"WARNING: Error [%d] Setting encoder property [%ls]", status, name);
}

void Ivra_AMFEncoder::SetRateProperties() {
    const int64_t target = TargetBitRate(m_bitRate, m_quality);
    WarnIfPropertyFailed(m_component->SetProperty(L"TargetBitrate", AMFVariant::Int(target)), L"TargetBitrate");
    WarnIfPropertyFailed(m_component->SetProperty(L"PeakBitrate", AMFVariant::Int(target)), L"PeakBitrate");
}

void Ivra_AMFEncoder::SetEncoderProperties() {
    struct Property { const wchar_t* name; AMFVariant value; };
    const int64_t target = TargetBitRate(m_bitRate, m_quality);
    const Property list[] = {
        {L"Usage", AMFVariant::Int(1)},
        {L"BPicturesPattern", AMFVariant::Int(0)},
        {L"QualityPreset", AMFVariant::Int(0)},
        {L"FrameSize", AMFVariant::Size(m_width, m_height)},
        {L"LowLatencyInternal", AMFVariant::Bool(true)},
        {L"VBVBufferSize", AMFVariant::Int(100000000)},
        {L"FullRangeColor", AMFVariant::Bool(IsFullRange())},
        {L"TargetBitrate", AMFVariant::Int(target)},
        {L"PeakBitrate", AMFVariant::Int(target)},
        {L"RateControlMethod", AMFVariant::Int(1)},
        {L"FrameRate", AMFVariant::Rate(60, 1)},  // the capture's rate
        {L"QueryTimeout", AMFVariant::Int(50)},
        {L"IDRPeriod", AMFVariant::Int(0)},
        {L"DeBlockingFilter", AMFVariant::Bool(true)},
        {L"HighMotionQualityBoostEnable", AMFVariant::Bool(m_highMotionBoost)},
        {L"EnableVBAQ", AMFVariant::Bool(false)},
        {L"RateControlPreanalysisEnable", AMFVariant::Int(1)},
        {L"FillerDataEnable", AMFVariant::Bool(true)},
    };
    for (const Property& p : list) WarnIfPropertyFailed(m_component->SetProperty(p.name, p.value), p.name);
}

bool Ivra_AMFEncoder::Encode(const Texture2DPtr& nv12, const EncodedDataCallback& output, uint32_t) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_amfContext || !m_component || !m_initialised) {
        Fail("Encoder not initialized");
        return false;
    }
    AMFSurface* surface = nullptr;
    AMF_RESULT status = m_amfContext->CreateSurfaceFromDX11Native(nv12.get(), &surface, nullptr);
    if (status != AMF_OK || !surface) {
        Fail("Error %d calling m_Context->CreateSurfaceFromDX11Native", status);
        return false;
    }
    const uint64_t now = m_clock();
    if (m_held.surface) {
        // The picture the runtime refused last time goes first, with its key-frame marking.
        Picture held = m_held;
        m_held = Picture{};
        bool ok = true;
        const SubmitResult r = Submit(held, output, &ok);
        if (r != SubmitResult::Full) held.surface->Release();
        if (!ok) {
            surface->Release();
            return false;
        }
        if (r == SubmitResult::Full) {
            // Still no room: the newer picture takes the waiting one's place (the same desktop, newer) and
            // inherits its key-frame marking, so a key-frame request is never lost.
            const bool forced = held.forced || m_keyFrames.IsDue(now, m_keyFrameRequest.load());
            const bool request = held.request || m_keyFrameRequest.load();
            held.surface->Release();
            Hold(surface, nv12, forced, request);
            log_detailed_m_format(kTag, "The encoder still has no room; the newest picture waits for the next call");
            return true;
        }
        if (r == SubmitResult::Failed) {
            surface->Release();
            return false;
        }
    }
    const bool request = m_keyFrameRequest.load();
    const bool forced = m_keyFrames.IsDue(now, request);
    Picture picture{surface, nv12, forced, request};
    bool ok = true;
    const SubmitResult r = Submit(picture, output, &ok);
    if (!ok || r == SubmitResult::Failed) {
        surface->Release();
        return false;
    }
    if (r == SubmitResult::Full) {
        // No room even after what was ready went out: the picture waits for the next call, which offers it
        // first. Back-pressure is no failure.
        Hold(surface, nv12, forced, request);
        log_detailed_m_format(kTag, "The encoder has no room for the picture; it waits for the next call");
        return true;
    }
    surface->Release();
    // Every output that is ready goes out now, so a late one never holds back those after it.
    return DeliverReadyOutputs(output, false);
}

Ivra_AMFEncoder::SubmitResult Ivra_AMFEncoder::Submit(const Picture& picture, const EncodedDataCallback& output, bool* ok) {
    if (picture.forced) picture.surface->SetProperty(L"ForcePictureType", AMFVariant::Int(AMF_VIDEO_ENCODER_PICTURE_TYPE_IDR));
    AMF_RESULT status = m_component->SubmitInput(picture.surface);
    bool full = status == AMF_INPUT_FULL || status == AMF_DECODER_NO_FREE_SURFACES;
    if (full) {
        // Back-pressure, not a failure: what is ready makes room, and the picture is offered once more.
        if (!DeliverReadyOutputs(output, true)) {
            *ok = false;
            return SubmitResult::Failed;
        }
        status = m_component->SubmitInput(picture.surface);
        full = status == AMF_INPUT_FULL || status == AMF_DECODER_NO_FREE_SURFACES;
    }
    if (full) return SubmitResult::Full;
    if (status != AMF_OK && status != AMF_NEED_MORE_INPUT) {
        Fail("m_Encoder->SubmitInput returned error code [%d]", status);
        return SubmitResult::Failed;
    }
    if (picture.forced && picture.request) m_keyFrameRequest.store(false);
    m_keyFrames.Taken(picture.forced, m_clock());
    ++m_pending;
    return SubmitResult::Taken;
}

void Ivra_AMFEncoder::Hold(AMFSurface* surface, const Texture2DPtr& texture, bool forced, bool request) {
    m_held = Picture{surface, texture, forced, request};
}

void Ivra_AMFEncoder::DropHeldPicture() {
    if (m_held.surface) m_held.surface->Release();
    m_held = Picture{};
}

bool Ivra_AMFEncoder::DeliverReadyOutputs(const EncodedDataCallback& output, bool whatIsReadyOnly) {
    AMF_RESULT status;
    do {
        AMFData* data = nullptr;
        status = m_component->QueryOutput(&data);
        if (status == AMF_EOF || status == AMF_REPEAT) break;
        if (status != AMF_OK) {
            Fail("m_Encoder->QueryOutput returned error code [%d]", status);
            return false;
        }
        if (!data) break;
        if (m_pending > 0) --m_pending;
        AMFBuffer* buffer = data->QueryBuffer();
        if (buffer) {
            if (output) output(static_cast<const uint8_t*>(buffer->GetNative()), buffer->GetSize());
            buffer->Release();
        }
        data->Release();
    } while (m_pending > 0 || whatIsReadyOnly);
    return true;
}

void Ivra_AMFEncoder::TerminateEncoder() {
    std::lock_guard<std::mutex> guard(m_lock);
    DropHeldPicture();
    if (m_component) {
        m_component->Drain();
        m_component->Terminate();
        ReleaseInto(m_component);
        m_initialised = false;
    }
    if (m_amfContext) {
        m_amfContext->Terminate();
        ReleaseInto(m_amfContext);
    }
    if (m_library) {
        m_factory = nullptr;
        m_library.reset();
    }
    m_pending = 0;
}

bool Ivra_AMFEncoder::RadeonVersionCheck(const std::string& version, std::string& message) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
        const size_t dot = version.find('.', start);
        parts.push_back(version.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    const std::string failed = "Minimum AMD Driver NOT installed! Requires 22.12.1 but " + version + " found.\n";
    if (version.empty() || parts.size() < 3) {
        message = "Failed to fetch AMD driver version.";
        Note("AGS LIB: Version number seems to have less components as expected, exiting");
        return false;
    }
    const int thresholds[3] = {22, 12, 1};
    bool pass = false;
    for (int i = 0; i < 3; ++i) {
        const std::string& part = parts[static_cast<size_t>(i)];
        if (part.empty() || !std::isdigit(static_cast<unsigned char>(part[0]))) {
            Note("AGS LIB: Failed to parse driver version from: %s.", version.c_str());
            pass = false;
            break;
        }
        const long value = std::strtol(part.c_str(), nullptr, 10);
        if (value > thresholds[i]) { pass = true; break; }
        if (value < thresholds[i]) { pass = false; break; }
        if (i == 2) pass = true;
    }
    message = pass ? "AMD Installed Driver Version OK: " + version + "\n" : failed;
    debug_print(L"Ivra_AMFEncoder", 0, L"%s", message.c_str());
    log_m(kTag, message.c_str());
    return pass;
}

bool Ivra_AMFEncoder::IsGPUDriverUpToDateForEncoder(std::string& message) {
    Platform::gpu::ags::GPUInfo info;
    const int32_t status = Platform::gpu::ags::Initialize(Platform::gpu::ags::AGS_CURRENT_VERSION, &info);
    if (status != Platform::gpu::ags::AGS_SUCCESS) {
        message = "Failed to fetch AMD driver version.";
        Note("AGS LIB: Failed to initialize AGS LIB. Error code: %d", status);
        return false;
    }
    Note("AGS LIB: Driver version: %s", info.driverVersion.c_str());
    Note("AGS LIB: Radeon software version: %s", info.radeonSoftwareVersion.c_str());
    return RadeonVersionCheck(info.radeonSoftwareVersion, message);
}

}  // namespace Ivra::Video::Encoder
