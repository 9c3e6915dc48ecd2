#include "Platform/sysinfo/sysinfo.h"

#include "Platform/paths/paths.h"

#include <cctype>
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

}  // namespace Platform::sysinfo
