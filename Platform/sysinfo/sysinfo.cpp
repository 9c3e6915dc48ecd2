#include "Platform/sysinfo/sysinfo.h"

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <sys/utsname.h>

namespace Platform::sysinfo {

namespace {

std::string Join(const std::string& root, const std::string& path) {
    if (root.empty() || root == "/") return path;
    return (root.back() == '/' ? root.substr(0, root.size() - 1) : root) + path;
}

std::string Trim(const std::string& s) {
    const size_t a = s.find_first_not_of(" \t\r\n");
    if (a == std::string::npos) return {};
    const size_t b = s.find_last_not_of(" \t\r\n");
    return s.substr(a, b - a + 1);
}

// "key<sep>value" lines of a file.
std::vector<std::pair<std::string, std::string>> Pairs(const std::string& path, char sep) {
    std::vector<std::pair<std::string, std::string>> out;
    std::istringstream in(ReadTextFile(path, 4u << 20));
    std::string line;
    while (std::getline(in, line)) {
        const size_t at = line.find(sep);
        if (at == std::string::npos) {
            if (Trim(line).empty()) out.emplace_back(std::string(), std::string());  // a record ends
            continue;
        }
        out.emplace_back(Trim(line.substr(0, at)), Trim(line.substr(at + 1)));
    }
    return out;
}

uint64_t Kilobytes(const std::string& value) {
    unsigned long long kb = 0;
    if (sscanf(value.c_str(), "%llu", &kb) != 1) return 0;
    return static_cast<uint64_t>(kb) * 1024u;
}

}  // namespace

std::string ReadTextFile(const std::string& path, size_t maxBytes) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return {};
    std::string text(maxBytes, '\0');
    f.read(text.data(), static_cast<std::streamsize>(maxBytes));
    text.resize(static_cast<size_t>(f.gcount()));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

std::vector<std::pair<std::string, std::string>> OsRelease(const std::string& root) {
    std::string path = Join(root, "/etc/os-release");
    if (ReadTextFile(path, 1).empty()) path = Join(root, "/usr/lib/os-release");
    std::vector<std::pair<std::string, std::string>> out;
    for (auto& [key, value] : Pairs(path, '=')) {
        if (key.empty() || key[0] == '#') continue;
        std::string v = value;
        if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) v = v.substr(1, v.size() - 2);
        out.emplace_back(key, v);
    }
    return out;
}

std::string OsReleaseField(const std::vector<std::pair<std::string, std::string>>& fields, const std::string& key) {
    for (const auto& [k, v] : fields)
        if (k == key) return v;
    return {};
}

KernelInfo Kernel() {
    KernelInfo k;
    utsname u{};
    if (uname(&u) == 0) {
        k.name = u.sysname;
        k.release = u.release;
        k.version = u.version;
        k.machine = u.machine;
        k.hostName = u.nodename;
    }
    return k;
}

CpuInfo Cpu(const std::string& root) {
    CpuInfo cpu;
    std::set<std::pair<std::string, std::string>> cores;
    std::string physical, core;
    auto endRecord = [&] {
        if (!core.empty()) cores.emplace(physical, core);
        physical.clear();
        core.clear();
    };
    for (const auto& [key, value] : Pairs(Join(root, "/proc/cpuinfo"), ':')) {
        if (key.empty()) {
            endRecord();
        } else if (key == "processor") {
            ++cpu.logicalProcessors;
        } else if (key == "vendor_id" && cpu.vendor.empty()) {
            cpu.vendor = value;
        } else if (key == "model name" && cpu.brand.empty()) {
            cpu.brand = value;
        } else if (key == "physical id") {
            physical = value;
        } else if (key == "core id") {
            core = value;
        }
    }
    endRecord();
    cpu.physicalCores = cores.empty() ? cpu.logicalProcessors : static_cast<unsigned>(cores.size());
    cpu.hyperthreading = cpu.logicalProcessors > cpu.physicalCores;
    return cpu;
}

MemoryInfo Memory(const std::string& root) {
    MemoryInfo m;
    for (const auto& [key, value] : Pairs(Join(root, "/proc/meminfo"), ':')) {
        if (key == "MemTotal") m.totalBytes = Kilobytes(value);
        else if (key == "MemAvailable") m.availableBytes = Kilobytes(value);
        else if (key == "SwapTotal") m.swapTotalBytes = Kilobytes(value);
        else if (key == "SwapFree") m.swapFreeBytes = Kilobytes(value);
    }
    return m;
}

MachineInfo Machine(const std::string& root) {
    const std::string dmi = Join(root, "/sys/class/dmi/id/");
    MachineInfo m;
    m.maker = Trim(ReadTextFile(dmi + "sys_vendor", 256));
    m.model = Trim(ReadTextFile(dmi + "product_name", 256));
    m.boardMaker = Trim(ReadTextFile(dmi + "board_vendor", 256));
    m.boardName = Trim(ReadTextFile(dmi + "board_name", 256));
    m.biosVendor = Trim(ReadTextFile(dmi + "bios_vendor", 256));
    m.biosVersion = Trim(ReadTextFile(dmi + "bios_version", 256));
    return m;
}

}  // namespace Platform::sysinfo
