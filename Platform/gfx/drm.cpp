// Graphics devices from sysfs: render nodes and their PCI ids.
#include "Platform/gfx/drm.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <utility>

namespace Platform::gfx {

namespace {

namespace fs = std::filesystem;

// The first word of a small sysfs file as a number (hexadecimal with its 0x, or decimal); 0 when unread.
uint64_t ReadNumber(const fs::path& file) {
    std::ifstream in(file);
    std::string text;
    if (!(in >> text)) return 0;
    return std::strtoull(text.c_str(), nullptr, 0);
}

std::wstring Widen(const std::string& s) {
    std::wstring out;
    for (unsigned char c : s) out.push_back(c < 0x80 ? static_cast<wchar_t>(c) : L'?');
    return out;
}

std::string Trim(const std::string& s) {
    size_t a = 0, b = s.size();
    while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
    while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
    return s.substr(a, b - a);
}

// The vendor's and the device's names from the PCI id database; empty where it has none.
void ReadPciNames(const std::vector<std::string>& files, uint32_t vendor, uint32_t device, std::string* vendorName,
                  std::string* deviceName) {
    char vendorKey[8], deviceKey[8];
    std::snprintf(vendorKey, sizeof vendorKey, "%04x", vendor & 0xFFFF);
    std::snprintf(deviceKey, sizeof deviceKey, "%04x", device & 0xFFFF);
    for (const std::string& name : files) {
        std::ifstream in(name);
        if (!in) continue;
        std::string line;
        bool inVendor = false;
        while (std::getline(in, line)) {
            if (line.empty() || line[0] == '#') continue;
            if (line[0] != '\t') {
                if (inVendor) return;  // the vendor's devices are over
                if (line.compare(0, 4, vendorKey) == 0 && line.size() > 4 && line[4] == ' ') {
                    inVendor = true;
                    *vendorName = Trim(line.substr(4));
                }
                // Device classes come after every vendor.
                if (line.size() > 1 && line[0] == 'C' && line[1] == ' ') return;
                continue;
            }
            if (inVendor && line.size() > 5 && line[1] != '\t' && line.compare(1, 4, deviceKey) == 0) {
                *deviceName = Trim(line.substr(5));
                return;
            }
        }
        if (inVendor) return;
    }
}

// The database is large and the adapters are listed often: each answer is kept.
void LookUpPciNames(const std::vector<std::string>& files, uint32_t vendor, uint32_t device, std::string* vendorName,
                    std::string* deviceName) {
    static std::mutex lock;
    static std::map<std::string, std::pair<std::string, std::string>> known;
    std::string key = std::to_string(vendor) + ":" + std::to_string(device);
    for (const std::string& f : files) key += "|" + f;
    std::lock_guard<std::mutex> guard(lock);
    auto it = known.find(key);
    if (it == known.end()) {
        std::pair<std::string, std::string> names;
        ReadPciNames(files, vendor, device, &names.first, &names.second);
        it = known.emplace(key, names).first;
    }
    *vendorName = it->second.first;
    *deviceName = it->second.second;
}

std::string KnownVendor(uint32_t vendor) {
    switch (vendor) {
    case 0x10DE: return "NVIDIA";
    case 0x1002: return "AMD";
    case 0x8086: return "Intel";
    default: return std::string();
    }
}

// The NVIDIA driver names its boards itself: "Model:  NVIDIA GeForce RTX 3060".
std::string NvidiaModel(const std::string& proc, const std::string& pciAddress) {
    std::ifstream in(proc + "/driver/nvidia/gpus/" + pciAddress + "/information");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("Model:", 0) == 0) return Trim(line.substr(6));
    }
    return std::string();
}

std::wstring DescriptionOf(const DrmRoots& roots, const DrmDevice& d) {
    if (d.vendorId == 0x10DE && !d.pciAddress.empty()) {
        const std::string model = NvidiaModel(roots.proc, d.pciAddress);
        if (!model.empty()) return Widen(model);
    }
    std::string vendorName, deviceName;
    if (d.vendorId != 0) LookUpPciNames(roots.pciIds, d.vendorId, d.deviceId, &vendorName, &deviceName);
    const std::string known = KnownVendor(d.vendorId);
    if (!deviceName.empty()) {
        std::string text = (vendorName.empty() ? known : vendorName) + " " + deviceName;
        // The policy and the logs look for the vendor's short name.
        if (!known.empty() && text.find(known) == std::string::npos) text = known + " " + text;
        return Widen(Trim(text));
    }
    char generic[96];
    if (!known.empty()) {
        std::snprintf(generic, sizeof generic, "%s graphics device 0x%04X", known.c_str(), d.deviceId);
    } else if (d.vendorId != 0) {
        std::snprintf(generic, sizeof generic, "Graphics device %04X:%04X", d.vendorId, d.deviceId);
    } else {
        std::snprintf(generic, sizeof generic, "Graphics device renderD%u", d.minor);
    }
    return Widen(generic);
}

// "0000:01:00.0" into its parts; false when it is not a PCI address.
bool ParsePciAddress(const std::string& a, uint32_t* domain, uint32_t* bus, uint32_t* slot, uint32_t* function) {
    unsigned d = 0, b = 0, s = 0, f = 0;
    char tail = 0;
    if (std::sscanf(a.c_str(), "%x:%x:%x.%x%c", &d, &b, &s, &f, &tail) != 4) return false;
    if (b > 0xFF || s > 0x1F || f > 7) return false;
    *domain = d;
    *bus = b;
    *slot = s;
    *function = f;
    return true;
}

}  // namespace

Luid AdapterLuidFor(const std::string& pciAddress, uint32_t minor) {
    uint32_t domain = 0, bus = 0, slot = 0, function = 0;
    if (ParsePciAddress(pciAddress, &domain, &bus, &slot, &function))
        return Luid{0x00D00000u | (bus << 8) | (slot << 3) | function, static_cast<int32_t>(domain)};
    return Luid{0x00E00000u | (minor & 0xFFFFF), 0};
}

std::vector<DrmDevice> EnumerateDrmDevices(const DrmRoots& roots) {
    std::vector<DrmDevice> devices;
    std::error_code ec;
    const fs::path drm = fs::path(roots.sys) / "class/drm";
    for (const auto& entry : fs::directory_iterator(drm, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("renderD", 0) != 0 || name.size() == 7) continue;
        char* end = nullptr;
        const unsigned long minor = std::strtoul(name.c_str() + 7, &end, 10);
        if (!end || *end != '\0') continue;
        DrmDevice d;
        d.minor = static_cast<uint32_t>(minor);
        d.renderNode = roots.dev + "/dri/" + name;
        const fs::path device = entry.path() / "device";
        std::error_code linkError;
        const fs::path resolved = fs::canonical(device, linkError);
        if (!linkError) {
            const std::string address = resolved.filename().string();
            uint32_t a, b, c, e;
            if (ParsePciAddress(address, &a, &b, &c, &e)) d.pciAddress = address;
        }
        d.vendorId = static_cast<uint32_t>(ReadNumber(device / "vendor"));
        d.deviceId = static_cast<uint32_t>(ReadNumber(device / "device"));
        d.subsysId = static_cast<uint32_t>((ReadNumber(device / "subsystem_device") << 16) |
                                           ReadNumber(device / "subsystem_vendor"));
        d.revision = static_cast<uint32_t>(ReadNumber(device / "revision"));
        d.bootVga = ReadNumber(device / "boot_vga") == 1;
        d.videoMemory = ReadNumber(device / "mem_info_vram_total");
        d.adapter.Description = DescriptionOf(roots, d);
        d.adapter.VendorId = d.vendorId;
        d.adapter.DeviceId = d.deviceId;
        d.adapter.SubSysId = d.subsysId;
        d.adapter.Revision = d.revision;
        d.adapter.DedicatedVideoMemory = d.videoMemory;
        d.adapter.AdapterLuid = AdapterLuidFor(d.pciAddress, d.minor);
        d.adapter.PciBusId = d.pciAddress;
        d.adapter.RenderNode = d.renderNode;
        devices.push_back(std::move(d));
    }
    std::sort(devices.begin(), devices.end(), [](const DrmDevice& a, const DrmDevice& b) {
        if (a.bootVga != b.bootVga) return a.bootVga;
        return a.minor < b.minor;
    });
    return devices;
}

}  // namespace Platform::gfx
