#include "Subsystems/IvraVideo/Ivra_GPUUtils.h"

#include <string>

#include "Subsystems/utility/Ivra_Log.h"

using namespace Platform::gfx;

namespace Ivra_GPUUtils {

namespace {

std::wstring ValueLine(const wchar_t* label, uint64_t value) {
    wchar_t buf[128];
    std::swprintf(buf, 128, L"%ls%llu (0x%llx)\n", label, static_cast<unsigned long long>(value),
                  static_cast<unsigned long long>(value));
    return buf;
}

std::wstring MemoryLine(const wchar_t* label, uint64_t bytes) {
    wchar_t buf[128];
    std::swprintf(buf, 128, L"%ls%llu\n", label, static_cast<unsigned long long>(bytes / 1000000));
    return buf;
}

}  // namespace

std::vector<AdapterDesc> EnumerateAdapters() {
    std::vector<AdapterDesc> out;
    FactoryPtr factory;
    const HRESULT hr = CreateFactory(&factory);
    if (Failed(hr) || !factory) {
        debug_print(L"Ivra_GPUUtils::EnumerateAdapters", __LINE__, L"Ivra_Direct3DDevice::CreateDXGIFactory1 FAILED with hr = %d",
                    hr);
        return out;
    }
    AdapterPtr adapter;
    for (uint32_t i = 0; factory->EnumAdapters1(i, &adapter) != DXGI_ERROR_NOT_FOUND; ++i) {
        AdapterDesc d;
        if (!adapter || Failed(adapter->GetDesc1(&d))) continue;
        out.push_back(d);
        std::wstring block = L"\n\t\tAdapter " + std::to_wstring(i) + L"\n";
        block += L"\t\t\tDescription = " + d.Description + L"\n";
        block += ValueLine(L"\t\t\tVendorId = ", d.VendorId);
        block += ValueLine(L"\t\t\tDeviceId = ", d.DeviceId);
        block += ValueLine(L"\t\t\tSubSysId = ", d.SubSysId);
        block += ValueLine(L"\t\t\tRevision = ", d.Revision);
        block += MemoryLine(L"\t\t\tDedicated Video Memory (MB) = ", d.DedicatedVideoMemory);
        block += MemoryLine(L"\t\t\tDedicated System Memory (MB) = ", d.DedicatedSystemMemory);
        block += MemoryLine(L"\t\t\tShared System Memory (MB) = ", d.SharedSystemMemory);
        wchar_t luid[96];
        std::swprintf(luid, 96, L"\t\t\tLUID High = 0x%x Low = 0x%x\n", static_cast<unsigned>(d.AdapterLuid.HighPart),
                      d.AdapterLuid.LowPart);
        block += luid;
        debug_print(L"Ivra_GPUUtils::EnumerateAdapters", __LINE__, L"%ls", block.c_str());
    }
    return out;
}

bool GetPreferredGPUInfo(PreferredGPUInfo* info) {
    if (!info) return false;
    *info = PreferredGPUInfo{};
    const std::vector<AdapterDesc> adapters = EnumerateAdapters();
    info->adapterCount = static_cast<uint32_t>(adapters.size());
    for (const AdapterDesc& d : adapters) {
        if (d.VendorId == kVendorNvidia && d.Description.find(L"MX") == std::wstring::npos) {
            info->nvidiaPresent = true;
            info->nvidiaLuid = d.AdapterLuid;
        } else if (d.VendorId == kVendorIntel) {
            info->intelPresent = true;
            info->intelLuid = d.AdapterLuid;
        } else if (d.VendorId == kVendorAmd) {
            info->amdPresent = true;
            info->amdLuid = d.AdapterLuid;
        }
    }
    if (info->adapterCount > 1) {
        if (info->intelPresent && info->nvidiaPresent) {
            info->hybridIntelNvidia = true;
        } else if (info->amdPresent && info->nvidiaPresent) {
            info->hybridAmdNvidia = true;
        }
    }
    return true;
}

}  // namespace Ivra_GPUUtils
