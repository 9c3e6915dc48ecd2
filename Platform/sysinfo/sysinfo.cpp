#include "Platform/sysinfo/sysinfo.h"

#include "Platform/paths/paths.h"

#include <cctype>
#include <utility>
#include <vector>
#include <set>
#include <fstream>
#include <cstdio>
#include <sstream>
#include <sys/utsname.h>
#include <unistd.h>

namespace Platform::sysinfo {

namespace {

std::string Trim(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
    return s.substr(b, e - b);
}

// An os-release value: quoted with double or single quotes (backslash escapes inside double quotes),
// or bare.
std::string Unquote(const std::string& v) {
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
        std::string out;
        const bool dbl = v.front() == '"';
        for (size_t i = 1; i + 1 < v.size(); ++i) {
            if (dbl && v[i] == '\\' && i + 2 < v.size()) ++i;
            out += v[i];
        }
        return out;
    }
    return v;
}

std::string Root(const std::string& root) { return root.empty() || root == "/" ? std::string() : root; }

}  // namespace

OsRelease ReadOsRelease(const std::string& root) {
    OsRelease r;
    std::string text;
    if (!paths::ReadWholeFile(Root(root) + "/etc/os-release", &text) && !paths::ReadWholeFile(Root(root) + "/usr/lib/os-release", &text))
        return r;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        line = Trim(line);
        if (line.empty() || line[0] == '#') continue;
        const size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = line.substr(0, eq);
        const std::string value = Unquote(line.substr(eq + 1));
        if (key == "NAME") r.name = value;
        else if (key == "VERSION") r.version = value;
        else if (key == "VERSION_ID") r.versionId = value;
        else if (key == "PRETTY_NAME") r.prettyName = value;
    }
    return r;
}

std::string OsDisplayName(const std::string& root) {
    const OsRelease r = ReadOsRelease(root);
    if (!r.prettyName.empty()) return r.prettyName;
    if (r.name.empty()) return {};
    return r.version.empty() ? r.name : r.name + " " + r.version;
}

int FirstNumberIn(const std::string& text) {
    size_t i = 0;
    while (i < text.size() && !std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
    long value = 0;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
        value = value * 10 + (text[i] - '0');
        if (value > 1000000000L) break;
    }
    return static_cast<int>(value);
}

MakeAndModel ReadMakeAndModel(const std::string& root) {
    MakeAndModel m;
    std::string vendor, product;
    const std::string dir = Root(root) + "/sys/class/dmi/id/";
    if (!paths::ReadWholeFile(dir + "sys_vendor", &vendor) || !paths::ReadWholeFile(dir + "product_name", &product)) return m;
    m.manufacturer = Trim(vendor);
    m.model = Trim(product);
    return m;
}

uint16_t MachineFromUname(const std::string& machine) {
    if (machine == "x86_64" || machine == "amd64") return kMachineAmd64;
    if (machine == "aarch64" || machine == "arm64") return kMachineArm64;
    if (machine.size() == 4 && machine[0] == 'i' && machine.substr(2) == "86") return kMachineI386;
    if (machine.rfind("arm", 0) == 0) return kMachineArm;
    return kMachineUnknown;
}

bool NativeMachine(uint16_t* machine) {
    struct utsname u;
    if (uname(&u) != 0) return false;
    if (machine) *machine = MachineFromUname(u.machine);
    return true;
}

std::string ComputerName(size_t maxChars) {
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0) return {};
    std::string s(name);
    if (s.size() > maxChars) s.resize(maxChars);
    return s;
}

namespace {

std::string JoinRoot(const std::string& root, const std::string& path) {
    if (root.empty() || root == "/") return path;
    return (root.back() == '/' ? root.substr(0, root.size() - 1) : root) + path;
}

std::string TrimText(const std::string& s) {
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
            if (TrimText(line).empty()) out.emplace_back(std::string(), std::string());  // a record ends
            continue;
        }
        out.emplace_back(TrimText(line.substr(0, at)), TrimText(line.substr(at + 1)));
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
    for (const auto& [key, value] : Pairs(JoinRoot(root, "/proc/cpuinfo"), ':')) {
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
    for (const auto& [key, value] : Pairs(JoinRoot(root, "/proc/meminfo"), ':')) {
        if (key == "MemTotal") m.totalBytes = Kilobytes(value);
        else if (key == "MemAvailable") m.availableBytes = Kilobytes(value);
        else if (key == "SwapTotal") m.swapTotalBytes = Kilobytes(value);
        else if (key == "SwapFree") m.swapFreeBytes = Kilobytes(value);
    }
    return m;
}

FirmwareInfo ReadFirmwareInfo(const std::string& root) {
    const std::string dmi = JoinRoot(root, "/sys/class/dmi/id/");
    FirmwareInfo f;
    f.boardMaker = TrimText(ReadTextFile(dmi + "board_vendor", 256));
    f.boardName = TrimText(ReadTextFile(dmi + "board_name", 256));
    f.biosVendor = TrimText(ReadTextFile(dmi + "bios_vendor", 256));
    f.biosVersion = TrimText(ReadTextFile(dmi + "bios_version", 256));
    return f;
}

}  // namespace Platform::sysinfo
