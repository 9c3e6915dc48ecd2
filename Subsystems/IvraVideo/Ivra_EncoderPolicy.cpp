#include "Subsystems/IvraVideo/Ivra_EncoderPolicy.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "Platform/gfx/runtime.h"
#include "Subsystems/IvraVideo/Ivra_GPUUtils.h"
#include "Subsystems/IvraVideo/Ivra_AMFEncoder.h"
#include "Subsystems/IvraVideo/Ivra_JPEGEncoder.h"
#include "Subsystems/IvraVideo/Ivra_MFEncoder.h"
#include "Subsystems/IvraVideo/Ivra_NVidiaEncoder.h"
#include "Subsystems/IvraVideo/Ivra_X264Encoder.h"
#include "Subsystems/utility/Ivra_Log.h"
#include "Subsystems/utility/Ivra_Text.h"

using namespace Platform::gfx;
using Ivra::Video::Encoder::Ivra_VideoEncoder;

std::atomic<bool> UseHWEncoding{true};
std::atomic<bool> UseHEVCEncoding{false};

namespace {

const Ivra::Logger::UnitLog s_log{L"Ivra_EncoderPolicy"};

std::atomic<int32_t> s_maxEncodeFailures{-1};

std::mutex s_backendsLock;
// A function-local map: back-end units register from their static initialisers.
std::map<EncoderType, EncoderBackendFactory>& Backends() {
    static std::map<EncoderType, EncoderBackendFactory> backends;
    return backends;
}

bool NvencRuntimePresent() { return Platform::gfx::RuntimeLibrary::Load(L"nvEncodeAPI64.dll") != nullptr; }

bool PeerAnnounced(const EncoderPolicyInstanceInfo& info, int32_t feature) {
    const auto it = info.peerFeatures.find(feature);
    return it != info.peerFeatures.end() && it->second == 1;
}

}  // namespace

void RegisterEncoderBackend(EncoderType type, EncoderBackendFactory factory) {
    std::lock_guard<std::mutex> guard(s_backendsLock);
    if (factory) {
        Backends()[type] = std::move(factory);
    } else {
        Backends().erase(type);
    }
}

namespace Ivra_EncoderPolicy {

int32_t GetEnvInt(const char* name) {
    if (!name) return 0;
    const char* value = std::getenv(name);
    if (!value || std::strlen(value) >= 512) return 0;
    const int32_t n = std::atoi(value);
    if (n == 0) return 0;
    s_log.Detailed("GetEnvInt:  '%s' has value %d.", name, n);
    return n;
}

std::wstring GetEncoderName(EncoderType type) {
    switch (type) {
    case EncoderType::MFHardware: return L"Microsoft Media Foundation Hardware";
    case EncoderType::MFSoftware: return L"Microsoft Media Foundation Software";
    case EncoderType::LegacyX264: return L"Legacy x264";
    case EncoderType::X264: return L"x264";
    case EncoderType::JPEG: return L"JPEG";
    case EncoderType::NVencAVC: return L"NVidia NVENC AVC";
    case EncoderType::AMFAVC: return L"AMD AMF AVC";
    case EncoderType::NVencHEVC: return L"NVidia NVENC HEVC";
    default: return L"UNDEFINED";
    }
}

std::vector<EncoderType> GetEncoderOrder(const DevicePtr& device, IvraInstance* instance, Ivra_EncoderPolicyPort& port) {
    EncoderPolicyInstanceInfo info;
    if (instance) info = port.describeInstance(instance);

    // 1. A device that cannot decode H.264 gets JPEG alone.
    if (instance && info.activeWithDisplay && !info.canDecodeH264) return {EncoderType::JPEG};

    // 2. The adapter that renders the captured display.
    uint32_t vendor = 0;
    std::wstring description;
    if (device) {
        DxgiDevicePtr dxgi;
        AdapterPtr adapter;
        AdapterDesc desc;
        if (Succeeded(device->QueryDxgiDevice(&dxgi)) && dxgi && Succeeded(dxgi->GetAdapter(&adapter)) && adapter &&
            Succeeded(adapter->GetDesc1(&desc))) {
            vendor = desc.VendorId;
            description = desc.Description;
            s_log.Normal(L"Chosen Render adapter VID=[0x%x], PID=[0x%x], description=[%ls]", desc.VendorId,
                         desc.DeviceId, description.c_str());
            std::string narrow = WideToUtf8(description);
            if (narrow.size() > 2047) {
                // The setting holds at most 2047 bytes; cut before a character, never inside one.
                size_t cut = 2047;
                while (cut > 0 && (static_cast<unsigned char>(narrow[cut]) & 0xC0) == 0x80) --cut;
                narrow.resize(cut);
            }
            port.setMainSetting("IvraAdapterDesc", narrow);
        }
    }

    // 3, 4. Vendor encoders.
    const bool nvidiaAdapter = vendor == Ivra_GPUUtils::kVendorNvidia || description.find(L"NVIDIA") != std::wstring::npos;
    const bool nvencPresent = nvidiaAdapter && NvencRuntimePresent();
    const bool amdPresent = vendor == Ivra_GPUUtils::kVendorAmd || description.find(L"AMD") != std::wstring::npos;

    // 5. Peer features.
    const bool peerIntelH264 = PeerAnnounced(info, kIvraFeatureSupportsIntelH264Encoder);
    const bool peerHEVC = PeerAnnounced(info, kIvraFeatureHEVCAnnexBSupport);

    std::vector<EncoderType> order;
    // 6. A forced first type (it may stand twice).
    const int32_t forced = GetEnvInt("IVRA_FORCE_ENCODER");
    if (forced >= 1 && forced <= 8) order.push_back(static_cast<EncoderType>(forced - 1));

    const bool hw = UseHWEncoding.load();
    // 7.
    if (nvencPresent && hw) {
        if (UseHEVCEncoding.load() && GetEnvInt("IVRA_HEVC_ENCODE_DISABLE") == 0) {
            if (port.getBoolFeatureFlag("pc-hevc-encode-enabled", true) && peerHEVC) order.push_back(EncoderType::NVencHEVC);
        }
        order.push_back(EncoderType::NVencAVC);
    }
    // 8.
    if (amdPresent && hw) order.push_back(EncoderType::AMFAVC);
    // 9.
    if (peerIntelH264 && hw) order.push_back(EncoderType::MFHardware);
    // 10.
    order.push_back(EncoderType::X264);
    order.push_back(EncoderType::MFSoftware);
    order.push_back(EncoderType::LegacyX264);
    order.push_back(EncoderType::JPEG);
    return order;
}

}  // namespace Ivra_EncoderPolicy

std::unique_ptr<Ivra_VideoEncoder> CreateEncoder(EncoderType type, const DevicePtr& device, const DeviceContextPtr& context) {
    // Keeps the Media Foundation unit, whose static initialiser registers its two back-ends, in the link.
    static const bool mediaFoundationLinked = Ivra::Video::Encoder::kMediaFoundationEncodersRegistered;
    (void)mediaFoundationLinked;
    switch (type) {
    case EncoderType::X264: {
        auto encoder = std::make_unique<Ivra::Video::Encoder::Ivra_X264Encoder>();
        if (!encoder->Initialize(device, context)) return nullptr;
        return encoder;
    }
    case EncoderType::JPEG: {
        auto encoder = std::make_unique<Ivra::Video::Encoder::Ivra_JPEGEncoder>();
        if (!encoder->Initialize(device, context)) return nullptr;
        return encoder;
    }
    case EncoderType::MFHardware:
    case EncoderType::MFSoftware:
    case EncoderType::NVencAVC:
    case EncoderType::AMFAVC:
    case EncoderType::NVencHEVC: {
        EncoderBackendFactory factory;
        {
            std::lock_guard<std::mutex> guard(s_backendsLock);
            const auto it = Backends().find(type);
            if (it != Backends().end()) factory = it->second;
        }
        if (!factory) {
            // The vendor back-ends built in; Media Foundation's are registered by its unit.
            if (type == EncoderType::NVencAVC) {
                return std::make_unique<Ivra::Video::Encoder::Ivra_NVidiaEncoder>(device, context);
            }
            if (type == EncoderType::NVencHEVC) {
                return std::make_unique<Ivra::Video::Encoder::Ivra_NVidiaHEVCEncoder>(device, context);
            }
            if (type == EncoderType::AMFAVC) return std::make_unique<Ivra::Video::Encoder::Ivra_AMFEncoder>(device);
            return nullptr;
        }
        EncoderBackendArgs args;
        args.device = device;
        args.context = context;
        if (type == EncoderType::MFHardware && device) {
            // The hardware transform works on the device's graphics-infrastructure interface (or none).
            if (Failed(device->QueryDxgiDevice(&args.dxgiDevice))) args.dxgiDevice.reset();
        }
        return factory(args);
    }
    default:
        return nullptr;
    }
}

bool IsHEVCCapableGPUEnabled(Ivra_EncoderPolicyPort& port) {
    PreferredGPUInfo info;
    if (!Ivra_GPUUtils::GetPreferredGPUInfo(&info) || !info.nvidiaPresent) return false;
    if (!UseHEVCEncoding.load() || !UseHWEncoding.load()) return false;
    if (Ivra_EncoderPolicy::GetEnvInt("IVRA_HEVC_ENCODE_DISABLE") != 0) return false;
    if (!NvencRuntimePresent()) return false;
    return port.getBoolFeatureFlag("pc-hevc-encode-enabled", true);
}

void SetMaxEncodeFailuresUntilBlacklist(int32_t limit) { s_maxEncodeFailures = limit; }

int32_t GetMaxEncodeFailuresUntilBlacklist() { return s_maxEncodeFailures; }
