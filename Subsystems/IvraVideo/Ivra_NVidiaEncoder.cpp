#include "Subsystems/IvraVideo/Ivra_NVidiaEncoder.h"

#include <chrono>
#include <cstdarg>
#include <cstring>

#include "Subsystems/IvraVideo/Ivra_VendorEncoderLog.h"
#include "Subsystems/utility/Ivra_Log.h"
#include "Subsystems/utility/Ivra_Process.h"
#include "Subsystems/utility/Ivra_Text.h"

using namespace Platform::gfx;

namespace Ivra::Video::Encoder {

namespace {

constexpr const wchar_t* kTag = L"Ivra_NVidiaEncoder";
constexpr uint32_t kMinimumDriver = 55176;       // 551.76
constexpr uint32_t kMinimumApiVersion = 12 * 16 + 2;  // 12.2
constexpr uint32_t kDrainBudgetMs = 2000;        // for all pictures still in flight at teardown, together

const GUID kH264 = {0x6bc82762, 0x4e63, 0x4ca4, {0xaa, 0x85, 0x1e, 0x50, 0xf3, 0x21, 0xf6, 0xbf}};
const GUID kHEVC = {0x790cdc88, 0x4522, 0x4d7b, {0x94, 0x25, 0xbd, 0xa9, 0x97, 0x5f, 0x76, 0x03}};
const GUID kP1 = {0xfc0a8d3e, 0x45f8, 0x4cf8, {0x80, 0xc7, 0x29, 0x88, 0x71, 0x59, 0x0e, 0xbf}};
const GUID kP2 = {0xf581cfb8, 0x88d6, 0x4381, {0x93, 0xf0, 0xdf, 0x13, 0xf9, 0xc2, 0x7d, 0xab}};
const GUID kP3 = {0x36850110, 0x3a07, 0x441f, {0x94, 0xd5, 0x36, 0x70, 0x63, 0x1f, 0x91, 0xf6}};

#define Fail(...) VendorLogLine(kTag, true, __VA_ARGS__)

void Trace(const char* text) { debug_print(L"Ivra_NVidiaEncoder", 0, L"%s", text); }

}  // namespace

std::string AdapterDescriptionOf(const DevicePtr& device) {
    if (!device) return std::string();
    DxgiDevicePtr dxgi;
    AdapterPtr adapter;
    AdapterDesc desc;
    if (Failed(device->QueryDxgiDevice(&dxgi)) || !dxgi || Failed(dxgi->GetAdapter(&adapter)) || !adapter ||
        Failed(adapter->GetDesc1(&desc))) {
        return std::string();
    }
    return WideToUtf8(desc.Description.c_str());
}

std::string AdapterPciBusIdOf(const DevicePtr& device) {
    DxgiDevicePtr dxgi;
    AdapterPtr adapter;
    if (!device || Failed(device->QueryDxgiDevice(&dxgi)) || !dxgi || Failed(dxgi->GetAdapter(&adapter)) || !adapter)
        return std::string();
    return adapter->Desc().PciBusId;
}

Ivra_NVidiaEncoder::Ivra_NVidiaEncoder(DevicePtr device, DeviceContextPtr context)
    : m_device(std::move(device)), m_context(std::move(context)), m_preset(kP2), m_clock(VendorSteadyMs) {}

bool Ivra_NVidiaEncoder::FinishedFrameThreadEnded() {
    StopFinishedFrameThread();
    // The thread reads the slots and the session: never free them under it.
    return !m_thread.IsRunning() || m_thread.WaitAtShutdown();
}

void Ivra_NVidiaEncoder::operator delete(Ivra_NVidiaEncoder* encoder, std::destroying_delete_t) {
    if (!encoder->FinishedFrameThreadEnded()) {
        VendorLogLine(kTag, false, "Keeping the encoder alive: its finished-frame thread still uses it");
        return;
    }
    encoder->~Ivra_NVidiaEncoder();
    ::operator delete(encoder);
}

Ivra_NVidiaEncoder::~Ivra_NVidiaEncoder() {
    // Deleted encoders got here with the thread ended; one that is not deleted cannot be kept alive.
    while (!FinishedFrameThreadEnded()) VendorLogLine(kTag, false, "The encoder is destroyed: still waiting for its thread");
    ReleaseEncoderResources();
    CloseEncodeSession();
    // The CUDA buffers were freed above; the context goes last, after the session that used it.
    m_cuda.reset();
    m_runtime.reset();
}

GUID Ivra_NVidiaEncoder::GetCodecGUID() const { return kH264; }
GUID Ivra_NVidiaHEVCEncoder::GetCodecGUID() const { return kHEVC; }

std::string Ivra_NVidiaEncoder::GetName() {
    const std::string adapter = AdapterDescriptionOf(m_device);
    return adapter.empty() ? std::string(CodecName()) : std::string(CodecName()) + "_" + adapter;
}

GUID Ivra_NVidiaEncoder::PresetForQuality(uint32_t quality) {
    if (quality <= 55) return kP1;
    if (quality <= 80) return kP2;
    return kP3;
}

uint32_t Ivra_NVidiaEncoder::AdjustedBitRate(int32_t bitRate, uint32_t quality, uint32_t defaultBitRate) {
    const uint32_t base = (bitRate == 0 || bitRate == -1) ? defaultBitRate : static_cast<uint32_t>(bitRate);
    double factor = quality / 100.0;
    if (factor < 0.25) factor = 0.25;
    return static_cast<uint32_t>(base * factor);
}

bool Ivra_NVidiaEncoder::DriverCheckMessage(uint32_t version, std::string& message) {
    char text[160];
    if (version >= kMinimumDriver) {
        std::snprintf(text, sizeof(text), "NVidia Installed Driver Version OK: %u.%02u\n", version / 100, version % 100);
        message = text;
        return true;
    }
    std::snprintf(text, sizeof(text), "Minimum NVidia Driver NOT installed! Requires %u.%02u but %u.%02u found.\n",
                  kMinimumDriver / 100, kMinimumDriver % 100, version / 100, version % 100);
    message = text;
    return false;
}

bool Ivra_NVidiaEncoder::IsGPUDriverUpToDateForEncoder(std::string& message) {
    uint32_t version = 0;
    const int32_t status = Platform::gpu::GetNvidiaDriverVersion(&version);
    if (status != Platform::gpu::kNvapiOk) {
        Fail("LoadEncoderAPI NvAPI_SYS_GetDriverAndBranchVersion returned error code %d", status);
        message = "Failed to fetch NVidia driver version.";
        return false;
    }
    return DriverCheckMessage(version, message);
}

bool Ivra_NVidiaEncoder::LoadEncoderAPI() {
    std::string message;
    const bool driverOk = IsGPUDriverUpToDateForEncoder(message);
    debug_print(L"Ivra_NVidiaEncoder", 0, L"%s", message.c_str());
    log_detailed_m(kTag, message.c_str());
    if (!driverOk) return false;
    if (!m_runtime) m_runtime = Platform::gpu::NvencRuntime::Load();
    if (!m_runtime) {
        Fail("LoadEncoderAPI the NVENC runtime could not be loaded. Error code = %d", NV_ENC_ERR_NO_ENCODE_DEVICE);
        return false;
    }
    uint32_t version = 0;
    const NVENCSTATUS status = m_runtime->getMaxSupportedVersion(&version);
    if (status != NV_ENC_SUCCESS) {
        Fail("LoadEncoderAPI NvEncodeAPIGetMaxSupportedVersion returned error code %d", status);
        return false;
    }
    if (version < kMinimumApiVersion) {
        Fail("LoadEncoderAPI Current Driver Version does not support this NvEncodeAPI version, please upgrade driver. "
             "Error code = %d",
             NV_ENC_ERR_INVALID_VERSION);
        return false;
    }
    std::memset(&m_api, 0, sizeof(m_api));
    m_api.version = NV_ENCODE_API_FUNCTION_LIST_VER;
    const NVENCSTATUS created = m_runtime->createInstance(&m_api);
    if (created != NV_ENC_SUCCESS) {
        Fail("LoadEncoderAPI NvEncodeAPICreateInstance returned error code %d", created);
        return false;
    }
    return true;
}

void Ivra_NVidiaEncoder::SetupNVidiaReflex() {
    // The latency markers and the frame pacing sleep have no Linux form: encoding runs without them.
    m_reflexOn = false;
    if (!m_device) {
        Fail("Error calling NVidia Driver function NvAPI_D3D_SetSleepMode.  D3D11 Device is null");
        return;
    }
    debug_print(L"Ivra_NVidiaEncoder", 0, L"Error calling NVidia Driver function NvAPI_D3D_SetSleepMode.  Error code = %d\n",
                Platform::gpu::kNvapiNotSupported);
}

bool Ivra_NVidiaEncoder::Configure(int32_t width, int32_t height, int32_t bitRate, uint32_t quality) {
    StopFinishedFrameThread();
    // A callback that still holds the thread: the session cannot change under it.
    if (m_thread.IsRunning()) return false;
    const bool sizeChanged = width != m_width || height != m_height;
    m_width = width;
    m_height = height;
    m_bitRate = bitRate;
    m_quality = quality;
    m_maxWidth = static_cast<uint32_t>(width);
    m_maxHeight = static_cast<uint32_t>(height);
    m_preset = PresetForQuality(quality);
    if (IsInitialized()) {
        // A new size needs input buffers of that size: a new session, after the pictures in flight are out.
        if (sizeChanged) return Recreate();
        return Reconfigure();
    }
    if (m_session) {
        // A session whose set-up failed earlier cannot be initialised twice: start it afresh.
        ReleaseEncoderResources();
        CloseEncodeSession();
    }
    SetupNVidiaReflex();
    Trace(m_reflexOn ? "Using NVidia Reflex SDK\n" : "Not Using NVidia Reflex SDK\n");
    {
        if (!LoadEncoderAPI()) return false;
        if (!m_api.nvEncOpenEncodeSession || !m_api.nvEncOpenEncodeSessionEx) {
            m_slotCount = 0;
            Fail("configure Encoder EncodeAPI not found. Error code = %d", NV_ENC_ERR_NO_ENCODE_DEVICE);
            return false;
        }
        if (!m_cuda) m_cuda = Platform::gpu::CudaDevice::Create(AdapterPciBusIdOf(m_device));
        if (!m_cuda) {
            Fail("configure nvEncOpenEncodeSessionEx failed with error code = %d", NV_ENC_ERR_NO_ENCODE_DEVICE);
            return false;
        }
        NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS open;
        std::memset(&open, 0, sizeof(open));
        open.version = NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS_VER;
        open.deviceType = NV_ENC_DEVICE_TYPE_CUDA;
        open.device = m_cuda->Context();
        open.apiVersion = NVENCAPI_VERSION;
        void* session = nullptr;
        const NVENCSTATUS status = m_api.nvEncOpenEncodeSessionEx(&open, &session);
        if (status != NV_ENC_SUCCESS || !session) {
            Fail("configure nvEncOpenEncodeSessionEx failed with error code = %d", status);
            return false;
        }
        m_session = session;
    }
    NV_ENC_INITIALIZE_PARAMS params;
    NV_ENC_CONFIG config;
    const bool paramsOk = CreateEncoderParams(&params, &config, GetCodecGUID(), m_preset,
                                              NV_ENC_TUNING_INFO_ULTRA_LOW_LATENCY);
    params.encodeConfig = &config;
    const bool created = CreateEncoder(&params);
    return paramsOk && created;
}

bool Ivra_NVidiaEncoder::CreateEncoderParams(NV_ENC_INITIALIZE_PARAMS* params, NV_ENC_CONFIG* config,
                                             const GUID& codec, const GUID& preset, NV_ENC_TUNING_INFO tuning) {
    std::memset(params, 0, sizeof(*params));
    std::memset(config, 0, sizeof(*config));
    params->version = NV_ENC_INITIALIZE_PARAMS_VER;
    config->version = NV_ENC_CONFIG_VER;
    if (!m_session) {
        Fail("CreateDefaultEncoderParams Encoder Initialization failed. Error code = %d", NV_ENC_ERR_NO_ENCODE_DEVICE);
        return false;
    }
    params->encodeGUID = codec;
    params->presetGUID = preset;
    params->tuningInfo = tuning;
    params->encodeWidth = params->darWidth = static_cast<uint32_t>(m_width.load());
    params->encodeHeight = params->darHeight = static_cast<uint32_t>(m_height.load());
    params->frameRateNum = 60;
    params->frameRateDen = 1;
    params->enablePTD = 1;
    params->maxEncodeWidth = m_maxWidth;
    params->maxEncodeHeight = m_maxHeight;
    // Asynchronous mode (completion events) exists on Windows only; here outputs are taken by locking.
    if (m_api.nvEncGetEncodeCaps) {
        NV_ENC_CAPS_PARAM caps;
        std::memset(&caps, 0, sizeof(caps));
        caps.version = NV_ENC_CAPS_PARAM_VER;
        caps.capsToQuery = NV_ENC_CAPS_ASYNC_ENCODE_SUPPORT;
        int value = 0;
        m_api.nvEncGetEncodeCaps(m_session, codec, &caps, &value);
    }
    params->enableEncodeAsync = 0;

    NV_ENC_PRESET_CONFIG presetConfig;
    std::memset(&presetConfig, 0, sizeof(presetConfig));
    presetConfig.version = NV_ENC_PRESET_CONFIG_VER;
    presetConfig.presetCfg.version = NV_ENC_CONFIG_VER;
    const NVENCSTATUS status = m_api.nvEncGetEncodePresetConfigEx
                                   ? m_api.nvEncGetEncodePresetConfigEx(m_session, codec, preset, tuning, &presetConfig)
                                   : NV_ENC_ERR_INVALID_PTR;
    if (status != NV_ENC_SUCCESS) {
        Fail("CreateDefaultEncoderParams nvEncGetEncodePresetConfigEx failed with error code = %d", status);
    } else {
        *config = presetConfig.presetCfg;
    }
    config->version = NV_ENC_CONFIG_VER;
    const uint32_t presetGop = config->gopLength;
    NV_ENC_CONFIG_H264_VUI_PARAMETERS* vui = nullptr;
    if (!IsHEVC()) {
        NV_ENC_CONFIG_H264& h = config->encodeCodecConfig.h264Config;
        h.idrPeriod = presetGop;
        h.outputBufferingPeriodSEI = 0;
        h.outputPictureTimingSEI = 0;
        h.outputAUD = 0;
        h.outputFramePackingSEI = 0;
        h.outputRecoveryPointSEI = 0;
        h.enableScalabilityInfoSEI = 0;
        h.enableFillerDataInsertion = 0;
        h.repeatSPSPPS = 0;
        h.disableSVCPrefixNalu = 1;
        vui = &h.h264VUIParameters;
    } else {
        NV_ENC_CONFIG_HEVC& h = config->encodeCodecConfig.hevcConfig;
        h.pixelBitDepthMinus8 = 0;  // 8-bit output
        h.idrPeriod = presetGop;
        h.outputBufferingPeriodSEI = 0;
        h.outputPictureTimingSEI = 0;
        h.outputAUD = 0;
        h.enableFillerDataInsertion = 0;
        h.enableAlphaLayerEncoding = 0;
        h.repeatSPSPPS = 0;
        h.disableSPSPPS = 0;
        h.useConstrainedIntraPred = 0;
        h.disableDeblockAcrossSliceBoundary = 0;
        vui = &h.hevcVUIParameters;
    }
    std::memset(vui, 0, sizeof(*vui));
    vui->videoSignalTypePresentFlag = 1;
    vui->videoFormat = 5;  // unspecified
    vui->videoFullRangeFlag = IsFullRange() ? 1 : 0;
    vui->colourDescriptionPresentFlag = 1;
    vui->colourPrimaries = 1;          // BT.709
    vui->transferCharacteristics = 1;  // BT.709
    vui->colourMatrix = 1;             // BT.709: the matrix the converter uses
    config->gopLength = NVENC_INFINITE_GOPLENGTH;
    config->frameIntervalP = 1;
    if (!IsHEVC()) config->encodeCodecConfig.h264Config.idrPeriod = NVENC_INFINITE_GOPLENGTH;
    else config->encodeCodecConfig.hevcConfig.idrPeriod = NVENC_INFINITE_GOPLENGTH;
    NV_ENC_RC_PARAMS& rc = config->rcParams;
    rc.rateControlMode = NV_ENC_PARAMS_RC_CBR;
    rc.multiPass = NV_ENC_MULTI_PASS_DISABLED;
    rc.lowDelayKeyFrameScale = 1;
    const uint32_t rate = AdjustedBitRate(m_bitRate, m_quality, GetDefaultBitRate());
    debug_print(L"Ivra_NVidiaEncoder", 0, L"Using adjusted bit rate [%d]\n", static_cast<int>(rate));
    rc.averageBitRate = rate;
    rc.maxBitRate = rate;
    rc.vbvBufferSize = 0;
    rc.vbvInitialDelay = 0;
    rc.zeroReorderDelay = 1;
    params->encodeConfig = config;
    return true;
}

bool Ivra_NVidiaEncoder::CreateEncoder(NV_ENC_INITIALIZE_PARAMS* params) {
    if (!m_session) {
        Fail("CreateEncoder Encoder Initialization failed.  Error code = %d", NV_ENC_ERR_NO_ENCODE_DEVICE);
        return false;
    }
    if (params->encodeWidth == 0 || params->encodeHeight == 0) {
        Fail("CreateEncoder Invalid encoder width and height.  Error code = %d", NV_ENC_ERR_INVALID_PARAM);
        return false;
    }
    m_initParams = *params;
    if (params->encodeConfig) {
        m_initConfig = *params->encodeConfig;
    } else {
        std::memset(&m_initConfig, 0, sizeof(m_initConfig));
        NV_ENC_PRESET_CONFIG presetConfig;
        std::memset(&presetConfig, 0, sizeof(presetConfig));
        presetConfig.version = NV_ENC_PRESET_CONFIG_VER;
        presetConfig.presetCfg.version = NV_ENC_CONFIG_VER;
        if (m_api.nvEncGetEncodePresetConfigEx &&
            m_api.nvEncGetEncodePresetConfigEx(m_session, params->encodeGUID, params->presetGUID, params->tuningInfo,
                                               &presetConfig) == NV_ENC_SUCCESS) {
            m_initConfig = presetConfig.presetCfg;
        }
    }
    m_initParams.encodeConfig = &m_initConfig;
    const NVENCSTATUS status = m_api.nvEncInitializeEncoder(m_session, &m_initParams);
    if (status != NV_ENC_SUCCESS) {
        Fail("CreateEncoder nvEncInitializeEncoder failed with error code = %d", status);
        return false;
    }
    m_width = static_cast<int32_t>(m_initParams.encodeWidth);
    m_height = static_cast<int32_t>(m_initParams.encodeHeight);
    m_maxWidth = m_initParams.maxEncodeWidth ? m_initParams.maxEncodeWidth : m_initParams.encodeWidth;
    m_maxHeight = m_initParams.maxEncodeHeight ? m_initParams.maxEncodeHeight : m_initParams.encodeHeight;
    m_slotCount = static_cast<uint32_t>(m_initConfig.frameIntervalP) + m_initConfig.rcParams.lookaheadDepth + 10;
    m_initialised = true;
    m_submitCounter = 0;
    m_fetchCounter = 0;
    m_keyFrames.Restart();
    for (uint32_t i = 0; i < m_slotCount; ++i) m_slots.push_back(std::make_unique<EncodeBufferSlot>());
    const bool bitstreams = InitializeBitstreamBuffer();
    const bool inputs = AllocateInputBuffers(m_slotCount);
    return bitstreams && inputs;
}

bool Ivra_NVidiaEncoder::InitializeBitstreamBuffer() {
    for (auto& slot : m_slots) {
        NV_ENC_CREATE_BITSTREAM_BUFFER create;
        std::memset(&create, 0, sizeof(create));
        create.version = NV_ENC_CREATE_BITSTREAM_BUFFER_VER;
        const NVENCSTATUS status = m_api.nvEncCreateBitstreamBuffer(m_session, &create);
        if (status != NV_ENC_SUCCESS) {
            Fail("InitializeBitstreamBuffer nvEncCreateBitstreamBuffer failed with error code = %d", status);
            return false;
        }
        slot->bitstream = create.bitstreamBuffer;
    }
    return true;
}

bool Ivra_NVidiaEncoder::AllocateInputBuffers(uint32_t count) {
    for (uint32_t i = 0; i < count && i < m_slots.size(); ++i) {
        EncodeBufferSlot& slot = *m_slots[i];
        if (!m_cuda || !m_cuda->AllocateNV12(m_maxWidth, m_maxHeight, &slot.input)) {
            Fail("AllocateInputBuffers Failed to create d3d11textures.  Error code = %d", NV_ENC_ERR_OUT_OF_MEMORY);
            for (uint32_t k = 0; k <= i; ++k) {
                if (m_cuda) m_cuda->Free(&m_slots[k]->input);
            }
            return false;
        }
        slot.inputWidth = m_maxWidth;
        slot.inputHeight = m_maxHeight;
    }
    for (uint32_t i = 0; i < count && i < m_slots.size(); ++i) RegisterResource(*m_slots[i]);
    return true;
}

bool Ivra_NVidiaEncoder::RegisterResource(EncodeBufferSlot& slot) {
    NV_ENC_REGISTER_RESOURCE reg;
    std::memset(&reg, 0, sizeof(reg));
    reg.version = NV_ENC_REGISTER_RESOURCE_VER;
    reg.resourceType = NV_ENC_INPUT_RESOURCE_TYPE_CUDADEVICEPTR;
    reg.width = slot.inputWidth;
    reg.height = slot.inputHeight;
    reg.pitch = static_cast<uint32_t>(slot.input.pitch);
    reg.subResourceIndex = 0;
    reg.resourceToRegister = reinterpret_cast<void*>(slot.input.ptr);
    reg.bufferFormat = NV_ENC_BUFFER_FORMAT_NV12;
    reg.bufferUsage = NV_ENC_INPUT_IMAGE;
    const NVENCSTATUS status = m_api.nvEncRegisterResource(m_session, &reg);
    if (status != NV_ENC_SUCCESS) {
        Fail("RegisterResource nvEncRegisterResource failed with error code = %d", status);
        return false;
    }
    slot.registered = reg.registeredResource;
    return true;
}

bool Ivra_NVidiaEncoder::Encode(const Texture2DPtr& nv12, const EncodedDataCallback& output, uint32_t timeoutMs) {
    m_completionTimeoutMs = timeoutMs;
    if (m_slots.empty() || m_slotCount == 0 || !m_context || !m_cuda) return false;
    if (!nv12 || nv12->Desc().Format != TextureFormat::NV12 || nv12->Desc().Width != static_cast<uint32_t>(m_width) ||
        nv12->Desc().Height != static_cast<uint32_t>(m_height)) {
        return false;
    }
    EncodeBufferSlot& slot = *m_slots[static_cast<uint32_t>(m_submitCounter.load()) % m_slotCount];
    if (slot.inFlight.load()) return false;
    if (!m_cuda->CopyNV12(slot.input, nv12->Bits(), nv12->RowPitch(), static_cast<uint32_t>(m_width),
                          static_cast<uint32_t>(m_height))) {
        return false;
    }
    slot.callback = output;
    const bool submitted = EncodeFrame(slot);
    if (!submitted) slot.callback = nullptr;
    if (!m_thread.IsRunning()) StartFinishedFrameThread();
    return submitted;
}

bool Ivra_NVidiaEncoder::MapResources(EncodeBufferSlot& slot) {
    if (slot.mapped) {
        const NVENCSTATUS status = m_api.nvEncUnmapInputResource(m_session, slot.mapped);
        if (status != NV_ENC_SUCCESS) Fail("GetEncodedPacket nvEncUnmapInputResource failed with error code = %d", status);
        slot.mapped = nullptr;
    }
    NV_ENC_MAP_INPUT_RESOURCE map;
    std::memset(&map, 0, sizeof(map));
    map.version = NV_ENC_MAP_INPUT_RESOURCE_VER;
    map.registeredResource = slot.registered;
    const NVENCSTATUS status = m_api.nvEncMapInputResource(m_session, &map);
    if (status != NV_ENC_SUCCESS) {
        Fail("MapResources nvEncMapInputResource failed with error code = %d", status);
        return false;
    }
    slot.mapped = map.mappedResource;
    return true;
}

bool Ivra_NVidiaEncoder::EncodeFrame(EncodeBufferSlot& slot) {
    if (!m_initialised) {
        Fail("EncodeFrame Encoder device not found. Error code = %d", NV_ENC_ERR_NO_ENCODE_DEVICE);
        return false;
    }
    if (slot.inFlight.load()) return false;
    MapResources(slot);
    const uint64_t now = Now();
    const bool request = m_keyFrameRequest.load();
    const bool forced = m_keyFrames.IsDue(now, request);
    NV_ENC_PIC_PARAMS pic;
    std::memset(&pic, 0, sizeof(pic));
    pic.version = NV_ENC_PIC_PARAMS_VER;
    pic.inputWidth = static_cast<uint32_t>(m_width);
    pic.inputHeight = static_cast<uint32_t>(m_height);
    pic.encodePicFlags = forced ? (NV_ENC_PIC_FLAG_FORCEIDR | NV_ENC_PIC_FLAG_OUTPUT_SPSPPS) : 0;
    pic.inputBuffer = slot.mapped;
    pic.outputBitstream = slot.bitstream;
    pic.completionEvent = nullptr;
    pic.bufferFmt = NV_ENC_BUFFER_FORMAT_NV12;
    pic.pictureStruct = NV_ENC_PIC_STRUCT_FRAME;
    const NVENCSTATUS status = m_api.nvEncEncodePicture(m_session, &pic);
    if (status != NV_ENC_SUCCESS && status != NV_ENC_ERR_NEED_MORE_INPUT) {
        // The picture did not go: the request (if any) stays for the next one.
        Fail("EncodeFrame nvEncEncodePicture API failed with error code = %d", status);
        return false;
    }
    if (forced && request) m_keyFrameRequest.store(false);
    m_keyFrames.Taken(forced, now);
    slot.inFlight.store(true);
    {
        std::lock_guard<std::mutex> guard(m_wakeLock);
        m_submitCounter.fetch_add(1);
    }
    m_wake.notify_all();
    return true;
}

int32_t Ivra_NVidiaEncoder::GetEncodedPacket(std::vector<uint8_t>& packet, uint64_t deadlineMs, bool onThread,
                                             EncodedDataCallback* callback) {
    if (!m_session || m_slotCount == 0) return -1;
    const uint32_t index = static_cast<uint32_t>(m_fetchCounter.load()) % m_slotCount;
    EncodeBufferSlot& slot = *m_slots[index];
    if (!slot.inFlight.load()) return -1;
    NV_ENC_LOCK_BITSTREAM lock;
    NVENCSTATUS status;
    // Outputs are taken by locking without waiting; a picture not finished yet is asked again every
    // millisecond until its completion time-out.
    while (true) {
        std::memset(&lock, 0, sizeof(lock));
        lock.version = NV_ENC_LOCK_BITSTREAM_VER;
        lock.doNotWait = 1;
        lock.outputBitstream = slot.bitstream;
        status = m_api.nvEncLockBitstream(m_session, &lock);
        if (status != NV_ENC_ERR_LOCK_BUSY) break;
        if (Now() >= deadlineMs) {
            Fail("WaitForCompletionEvent Failed to encode frame due to WAIT_TIMEOUT result.  Error code = %d",
                 NV_ENC_ERR_GENERIC);
            return -1;
        }
        // On the finished-frame thread a stop ends the wait; the teardown's drain waits its budget out.
        std::unique_lock<std::mutex> wait(m_wakeLock);
        if (m_wake.wait_for(wait, std::chrono::milliseconds(1), [this, onThread] { return onThread && !m_run.load(); })) {
            return -1;
        }
    }
    if (status != NV_ENC_SUCCESS) {
        Fail("GetEncodedPacket nvEncLockBitstream failed with error code = %d", status);
        return -1;
    }
    const auto* bytes = static_cast<const uint8_t*>(lock.bitstreamBufferPtr);
    if (bytes && lock.bitstreamSizeInBytes) packet.insert(packet.end(), bytes, bytes + lock.bitstreamSizeInBytes);
    status = m_api.nvEncUnlockBitstream(m_session, slot.bitstream);
    if (status != NV_ENC_SUCCESS) {
        Fail("GetEncodedPacket nvEncUnlockBitstream failed with error code = %d", status);
        return -1;
    }
    // The callback is taken before the slot is handed back: the next Encode may fill it at once.
    if (callback) *callback = std::move(slot.callback);
    slot.callback = nullptr;
    slot.inFlight.store(false);
    m_fetchCounter.fetch_add(1);
    return static_cast<int32_t>(index);
}

void Ivra_NVidiaEncoder::SendEOS() {
    NV_ENC_PIC_PARAMS pic;
    std::memset(&pic, 0, sizeof(pic));
    pic.version = NV_ENC_PIC_PARAMS_VER;
    pic.encodePicFlags = NV_ENC_PIC_FLAG_EOS;
    const NVENCSTATUS status = m_api.nvEncEncodePicture(m_session, &pic);
    if (status != NV_ENC_SUCCESS) Fail("SendEOS nvEncEncodePicture failed with error code = %d", status);
}

void Ivra_NVidiaEncoder::EndEncode() {
    if (!m_session || !m_initialised) {
        Fail("EndEncode Encoder device not initialized.  Error code = %d", NV_ENC_ERR_ENCODER_NOT_INITIALIZED);
        return;
    }
    SendEOS();
    // Every picture still in flight, in order, within one budget for all of them; the bytes are dropped.
    const uint64_t deadline = Now() + kDrainBudgetMs;
    std::vector<uint8_t> discard;
    while (m_fetchCounter.load() != m_submitCounter.load()) {
        discard.clear();
        if (GetEncodedPacket(discard, deadline, false, nullptr) < 0) break;
    }
}

bool Ivra_NVidiaEncoder::Reconfigure() {
    char trace[160];
    std::snprintf(trace, sizeof(trace), "Attempting to Reconfigure the NVidia Encoder [%d x %d] bit rate = [%d] quality = [%d]\n",
                  m_width.load(), m_height.load(), m_bitRate.load(), static_cast<int>(m_quality.load()));
    Trace(trace);
    NV_ENC_INITIALIZE_PARAMS params;
    NV_ENC_CONFIG config;
    const bool ok = CreateEncoderParams(&params, &config, GetCodecGUID(), m_preset, NV_ENC_TUNING_INFO_ULTRA_LOW_LATENCY);
    NV_ENC_RECONFIGURE_PARAMS re;
    std::memset(&re, 0, sizeof(re));
    re.version = NV_ENC_RECONFIGURE_PARAMS_VER;
    re.reInitEncodeParams = params;
    re.reInitEncodeParams.encodeConfig = &config;
    re.resetEncoder = 0;
    re.forceIDR = 1;
    const NVENCSTATUS status = m_api.nvEncReconfigureEncoder(m_session, &re);
    if (status != NV_ENC_SUCCESS) {
        Fail("Reconfigure nvEncReconfigureEncoder failed with error code = %d", status);
        // The session goes on with what it had.
        m_width = static_cast<int32_t>(m_initParams.encodeWidth);
        m_height = static_cast<int32_t>(m_initParams.encodeHeight);
        return false;
    }
    m_initParams = params;
    m_initConfig = config;
    m_initParams.encodeConfig = &m_initConfig;
    m_width = static_cast<int32_t>(m_initParams.encodeWidth);
    m_height = static_cast<int32_t>(m_initParams.encodeHeight);
    m_maxWidth = m_initParams.maxEncodeWidth;
    m_maxHeight = m_initParams.maxEncodeHeight;
    return ok;
}

bool Ivra_NVidiaEncoder::Recreate() {
    // Pictures of the old size still in flight reach their callbacks first: nothing submitted is lost.
    const uint64_t deadline = Now() + kDrainBudgetMs;
    while (m_fetchCounter.load() != m_submitCounter.load()) {
        std::vector<uint8_t> packet;
        EncodedDataCallback callback;
        if (GetEncodedPacket(packet, deadline, false, &callback) < 0) break;
        if (callback && !packet.empty()) callback(packet.data(), packet.size());
    }
    ReleaseEncoderResources();
    CloseEncodeSession();
    return Configure(m_width, m_height, m_bitRate, m_quality);
}

void Ivra_NVidiaEncoder::WaitForWork(uint32_t ms) {
    std::unique_lock<std::mutex> wait(m_wakeLock);
    m_wake.wait_for(wait, std::chrono::milliseconds(ms), [this] {
        return !m_run.load() || m_submitCounter.load() != m_fetchCounter.load();
    });
}

void Ivra_NVidiaEncoder::StartFinishedFrameThread() {
    StopFinishedFrameThread();
    if (m_started.load()) return;
    Trace("Starting Finished Frame Thread\n");
    m_started = true;
    m_run = true;
    try {
        m_thread.CreateThread([this] {
            try {
                FinishedFrameThreadLoop();
            } catch (const std::exception& e) {
                debug_print(L"Ivra_NVidiaEncoder", 0, L"Ivra_NVidiaEncoder: Standard exception: %s\n", e.what());
            } catch (...) {
                Trace("Ivra_NVidiaEncoder: Unknown exception caught!\n");
            }
            Trace("Stopped Finished Frame Thread\n");
            m_started = false;
        });
    } catch (...) {
        // No thread: outputs stay in their slots, and Encode fails once they are all taken.
        m_started = false;
        m_run = false;
    }
}

void Ivra_NVidiaEncoder::StopFinishedFrameThread() {
    {
        std::lock_guard<std::mutex> guard(m_wakeLock);
        m_run = false;
    }
    m_wake.notify_all();
    if (m_thread.IsRunning()) m_thread.WaitForFinish(1000);
}

void Ivra_NVidiaEncoder::FinishedFrameThreadLoop() {
    Ivra::Utility::Ivra_Process::SetMinimumTimerResolution(1);
    std::vector<uint8_t> packet;
    while (m_run.load()) {
        if (m_fetchCounter.load() == m_submitCounter.load() || !m_session) {
            // Nothing in flight: sleep until a submission or a stop.
            WaitForWork(1000);
            continue;
        }
        packet.clear();
        EncodedDataCallback callback;
        if (GetEncodedPacket(packet, Now() + m_completionTimeoutMs.load(), true, &callback) < 0) {
            std::unique_lock<std::mutex> wait(m_wakeLock);
            m_wake.wait_for(wait, std::chrono::milliseconds(5), [this] { return !m_run.load(); });
            continue;
        }
        if (callback) callback(packet.data(), packet.size());
    }
    Ivra::Utility::Ivra_Process::ClearMinimumTimerResolution(1);
}

void Ivra_NVidiaEncoder::ReleaseEncoderResources() {
    if (m_session) {
        try {
            EndEncode();
        } catch (...) {
        }
        for (auto& slot : m_slots) {
            if (slot->mapped) {
                m_api.nvEncUnmapInputResource(m_session, slot->mapped);
                slot->mapped = nullptr;
            }
            if (slot->registered) {
                m_api.nvEncUnregisterResource(m_session, slot->registered);
                slot->registered = nullptr;
            }
        }
    }
}

void Ivra_NVidiaEncoder::CloseEncodeSession() {
    if (m_session) {
        for (auto& slot : m_slots) {
            if (slot->bitstream) m_api.nvEncDestroyBitstreamBuffer(m_session, slot->bitstream);
            slot->bitstream = nullptr;
        }
        m_api.nvEncDestroyEncoder(m_session);
        m_session = nullptr;
        m_initialised = false;
    }
    // The device memory goes after the session that read it.
    for (auto& slot : m_slots) {
        if (m_cuda) m_cuda->Free(&slot->input);
    }
    m_slots.clear();
    m_slotCount = 0;
    m_submitCounter = 0;
    m_fetchCounter = 0;
}

}  // namespace Ivra::Video::Encoder
