#include "IvraDisplayQt/services/IvraSystemInfo.h"

#include "Platform/paths/paths.h"
#include "Platform/process/process.h"
#include "Platform/sysinfo/sysinfo.h"
#include "Subsystems/utility/Ivra_Log.h"
#include "Subsystems/utility/Ivra_Text.h"
#include "Subsystems/utility/Ivra_WindowsUtil.h"

#include <mutex>
#include <strings.h>
#include <unistd.h>

namespace IvraSystemInfo {

namespace {
const Ivra::Logger::UnitLog s_log{L"ivqt"};

std::string WithoutExe(const std::string& name) {
    if (name.size() > 4 && strcasecmp(name.c_str() + name.size() - 4, ".exe") == 0) return name.substr(0, name.size() - 4);
    return name;
}
}  // namespace

std::wstring GetOSName() {
    static std::once_flag once;
    static std::wstring name;
    std::call_once(once, [] { name = Utf8ToWide(Platform::sysinfo::OsDisplayName()); });
    return name;
}

int GetOSMajorVersion() {
    static const int major = Platform::sysinfo::FirstNumberIn(WideToUtf8(GetOSName()));
    return major;
}

std::pair<std::wstring, std::wstring> GetComputerMakeAndModel() {
    const Platform::sysinfo::MakeAndModel m = Platform::sysinfo::ReadMakeAndModel();
    return {Utf8ToWide(m.manufacturer), Utf8ToWide(m.model)};
}

std::wstring GetOwnExePath() { return Utf8ToWide(Platform::paths::ExecutablePath()); }

bool IsProcessRunning(const std::wstring& fileName) {
    const std::string wanted = WithoutExe(WideToUtf8(fileName));
    if (wanted.empty()) return false;
    const pid_t self = getpid();
    for (const Platform::process::ProcessEntry& p : Platform::process::Snapshot()) {
        if (p.pid == self) continue;
        if (strcasecmp(WithoutExe(p.imageName).c_str(), wanted.c_str()) == 0) return true;
    }
    return false;
}

std::wstring GetProductDisplayName() { return L"Ivra Display"; }

std::string ArchitectureText(bool known, uint16_t machine) {
    if (!known) return "Unknown";
    if (machine == Platform::sysinfo::kMachineAmd64) return "x64";
    if (machine == Platform::sysinfo::kMachineArm64) return "ARM64";
    return "Unknown " + std::to_string(machine);
}

void CollectSystemArch(const PropertySink& setProperty) {
    uint16_t machine = 0;
    const bool known = Platform::sysinfo::NativeMachine(&machine);
    const std::string arch = ArchitectureText(known, machine);
    if (arch == "x64") s_log.Normal("Running on x64");
    else if (arch == "ARM64") s_log.Normal("Running on ARM64");
    else if (known) s_log.Normal("Running on unknown architecture");
    if (setProperty) setProperty("Architecture", arch);
}

std::string AdapterPropertyText(const Platform::gfx::AdapterDesc& a) {
    return WideToUtf8(a.Description) + "-(" + std::to_string(a.DeviceId) + ":" + std::to_string(a.Revision) +
           ") memory=" + std::to_string(a.DedicatedVideoMemory / 1048576) + " MB";
}

void ReportSystemInfo(const std::vector<Platform::gfx::AdapterDesc>& adapters, const PropertySink& setProperty) {
    namespace W = Ivra::Utility::Ivra_WindowsUtil;
    auto set = [&](const std::string& name, const std::string& value) {
        if (setProperty) setProperty(name, value);
    };
    uint16_t arch = 0, level = 0, revision = 0;
    uint32_t processors = 0, type = 0;
    W::GetProcessorInfo(&arch, &processors, &type, &level, &revision);
    s_log.Normal("CPU Info: Architecture: %d, Num Processors: %d, Processor Type: %d, Processor Level: %d, "
                 "Processor Revision: %d",
                 int(arch), int(processors), int(type), int(level), int(revision));
    const std::string vendor = W::GetCPUVendorString();
    s_log.Normal("CPU Vendor: %s", vendor.c_str());
    set("CPU Vendor", vendor);
    const std::string brand = W::GetCPUBrandString();
    s_log.Normal("CPU Brand: %s", brand.c_str());
    set("CPU Brand", brand);
    uint64_t total = 0, used = 0, freeMb = 0;
    W::GetSystemMemoryMB(&total, &used, &freeMb);
    s_log.Normal("Total Physical Memory: %zu MB, Used %zu MB, Free %zu MB", size_t(total), size_t(used), size_t(freeMb));
    set("Total Physical Memory", std::to_string(total));
    uint64_t working = 0, privateMb = 0;
    W::GetProcessMemoryMB(&working, &privateMb);
    s_log.Normal("App RAM Used: %zu MB, Virtual Memory Used: %zu MB", size_t(working), size_t(privateMb));
    std::vector<std::string> names;
    std::vector<uint32_t> speeds;
    W::GetNetworkInterfaceList(&names, &speeds);
    for (size_t i = 0; i < names.size() && i < speeds.size(); ++i)
        s_log.Normal("Network Adapter: %s, Link Speed: %d", names[i].c_str(), int(speeds[i]));
    const bool ht = W::IsHyperThreadingEnabled();
    s_log.Normal("Hyperthreading Enabled: %s", ht ? "Yes" : "No");
    set("Hyperthreading Enabled", ht ? "Yes" : "No");
    for (size_t i = 0; i < adapters.size(); ++i) {
        const Platform::gfx::AdapterDesc& a = adapters[i];
        s_log.Normal("   GPU Adapter: %s", WideToUtf8(a.Description).c_str());
        s_log.Normal("   GPU Vendor ID: %d", int(a.VendorId));
        s_log.Normal("   GPU Device ID: %d", int(a.DeviceId));
        s_log.Normal("   GPU Subsystem ID: %d", int(a.SubSysId));
        s_log.Normal("   GPU Revision ID: %d", int(a.Revision));
        s_log.Normal("   GPU Dedicated Video Memory: %zu MB", size_t(a.DedicatedVideoMemory / 1048576));
        s_log.Normal("   GPU Dedicated System Memory: %zu MB", size_t(a.DedicatedSystemMemory / 1048576));
        s_log.Normal("   GPU Shared System Memory: %zu MB", size_t(a.SharedSystemMemory / 1048576));
        set("GPU Adapter [" + std::to_string(i) + "]", AdapterPropertyText(a));
    }
}

}  // namespace IvraSystemInfo
