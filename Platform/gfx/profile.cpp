// Reading the machine profile.
#include "Platform/gfx/profile.h"

#include "Platform/gfx/drm.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace Platform::gfx {

namespace {

std::string Trim(const std::string& s) {
    size_t a = 0, b = s.size();
    while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
    while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
    return s.substr(a, b - a);
}

std::string Lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

uint64_t Number(const std::string& v) { return std::strtoull(v.c_str(), nullptr, 0); }

bool Truthy(const std::string& v) {
    const std::string l = Lower(v);
    return l == "1" || l == "true" || l == "yes" || l == "on";
}

std::wstring Widen(const std::string& s) {
    // Descriptions are UTF-8 in the file.
    std::wstring out;
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        uint32_t cp = c;
        int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
        if (extra) cp = c & (0x3F >> extra);
        ++i;
        for (int k = 0; k < extra && i < s.size(); ++k, ++i) cp = (cp << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
        out.push_back(static_cast<wchar_t>(cp));
    }
    return out;
}

}  // namespace

AdapterDesc SoftwareAdapter() {
    AdapterDesc soft;
    soft.Description = L"Software Rasterizer Adapter";
    soft.VendorId = 0x1414;
    soft.DeviceId = 0x008C;
    soft.SharedSystemMemory = 4ull * 1024 * 1024 * 1024;
    soft.AdapterLuid = Luid{0x00010001u, 0};
    soft.Flags = ADAPTER_FLAG_SOFTWARE;
    return soft;
}

MachineProfile DefaultMachineProfile() {
    MachineProfile p;
    for (const DrmDevice& d : EnumerateDrmDevices()) p.adapters.push_back(d.adapter);
    // Last, as the platform lists its software renderer.
    p.adapters.push_back(SoftwareAdapter());
    // The vendors' runtimes by the names their drivers install; only those really there load.
    p.runtimes["nvencodeapi64.dll"] = "lib:libnvidia-encode.so.1";
    p.runtimes["nvcuda.dll"] = "lib:libcuda.so.1";
    p.runtimes["amfrt64.dll"] = "lib:libamfrt64.so.1";
    return p;
}

MachineProfile ParseMachineProfile(const std::string& text) {
    MachineProfile p;
    std::map<int, AdapterDesc> adapters;
    std::istringstream in(text);
    std::string line, section;
    while (std::getline(in, line)) {
        line = Trim(line);
        if (line.empty() || line[0] == ';' || line[0] == '#') continue;
        if (line.front() == '[' && line.back() == ']') {
            section = Lower(Trim(line.substr(1, line.size() - 2)));
            continue;
        }
        const size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = Lower(Trim(line.substr(0, eq)));
        std::string value = Trim(line.substr(eq + 1));
        if (section.rfind("adapter", 0) == 0 && section.size() > 7) {
            AdapterDesc& a = adapters[std::atoi(section.c_str() + 7)];
            if (key == "description") a.Description = Widen(value);
            else if (key == "vendor") a.VendorId = static_cast<uint32_t>(Number(value));
            else if (key == "device") a.DeviceId = static_cast<uint32_t>(Number(value));
            else if (key == "subsys") a.SubSysId = static_cast<uint32_t>(Number(value));
            else if (key == "revision") a.Revision = static_cast<uint32_t>(Number(value));
            else if (key == "dedicated_video_memory") a.DedicatedVideoMemory = Number(value);
            else if (key == "dedicated_system_memory") a.DedicatedSystemMemory = Number(value);
            else if (key == "shared_system_memory") a.SharedSystemMemory = Number(value);
            else if (key == "software") a.Flags = Truthy(value) ? ADAPTER_FLAG_SOFTWARE : 0;
            else if (key == "pci") a.PciBusId = value;
            else if (key == "render_node") a.RenderNode = value;
            else if (key == "luid") {
                const size_t colon = value.find(':');
                if (colon == std::string::npos) {
                    a.AdapterLuid = Luid{static_cast<uint32_t>(Number(value)), 0};
                } else {
                    a.AdapterLuid = Luid{static_cast<uint32_t>(Number(value.substr(colon + 1))),
                                         static_cast<int32_t>(Number(value.substr(0, colon)))};
                }
            }
        } else if (section == "runtimes") {
            p.runtimes[key] = value;
        } else if (section == "drivers") {
            p.drivers[key] = value;
        } else if (section == "video") {
            if (key == "processor") p.videoProcessor = Truthy(value);
            else if (key == "range") p.rangeInverted = Lower(value) == "inverted";
        } else if (section == "factory") {
            if (key == "fails") p.factoryFails = Truthy(value);
        }
    }
    for (auto& [index, a] : adapters) p.adapters.push_back(a);
    // A profile that names no adapter describes a machine with the software adapter alone.
    if (p.adapters.empty()) p.adapters.push_back(SoftwareAdapter());
    p.described = true;
    return p;
}

MachineProfile LoadMachineProfile() {
    const char* path = std::getenv("IVRA_MACHINE_PROFILE");
    if (!path || !*path) return DefaultMachineProfile();
    std::ifstream file(path);
    if (!file) {
        MachineProfile p = DefaultMachineProfile();
        p.error = std::string("cannot read ") + path;
        return p;
    }
    std::stringstream text;
    text << file.rdbuf();
    return ParseMachineProfile(text.str());
}

}  // namespace Platform::gfx
