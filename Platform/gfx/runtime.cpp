// Loading of encoder runtimes named in the machine profile.
#include "Platform/gfx/runtime.h"

#include <dlfcn.h>
#include <link.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>

#include "Platform/gfx/profile.h"

namespace Platform::gfx {

namespace {

std::string LowerNarrow(const wchar_t* name) {
    std::string out;
    for (const wchar_t* p = name; *p; ++p) {
        out.push_back(*p < 0x80 ? static_cast<char>(std::tolower(static_cast<int>(*p))) : '?');
    }
    return out;
}

bool TrustedEntry(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

bool IsTrustedLibraryPath(const std::string& path) {
    if (path.empty() || path.front() != '/') return false;
    char resolved[PATH_MAX];
    if (!::realpath(path.c_str(), resolved)) return false;
    std::string p(resolved);
    if (!TrustedEntry(p)) return false;
    // Every folder up to the root.
    while (true) {
        const size_t slash = p.find_last_of('/');
        if (slash == std::string::npos) return false;
        p = slash == 0 ? "/" : p.substr(0, slash);
        if (!TrustedEntry(p)) return false;
        if (p == "/") return true;
    }
}

RuntimeLibrary::~RuntimeLibrary() {
    if (m_handle) ::dlclose(m_handle);
}

std::unique_ptr<RuntimeLibrary> RuntimeLibrary::Load(const wchar_t* name) {
    if (!name || !*name) return nullptr;
    const MachineProfile profile = LoadMachineProfile();
    const auto it = profile.runtimes.find(LowerNarrow(name));
    if (it == profile.runtimes.end()) return nullptr;
    const std::string& value = it->second;
    if (value == "present") return std::unique_ptr<RuntimeLibrary>(new RuntimeLibrary(nullptr, std::string()));
    if (value.rfind("lib:", 0) != 0) return nullptr;
    const std::string file = value.substr(4);
    if (file.empty()) return nullptr;
    if (file.find('/') != std::string::npos) {
        // A path: only an absolute one whose file and folders only root can write, checked before the
        // library's own code gets a chance to run.
        if (file.front() != '/' || !IsTrustedLibraryPath(file)) return nullptr;
    }
    // A bare name: the system's library folders decide where it comes from.
    void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) return nullptr;
    struct link_map* map = nullptr;
    std::string resolved;
    if (::dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map && map->l_name) resolved = map->l_name;
    if (!IsTrustedLibraryPath(resolved)) {
        ::dlclose(handle);
        return nullptr;
    }
    return std::unique_ptr<RuntimeLibrary>(new RuntimeLibrary(handle, resolved));
}

void* RuntimeLibrary::Symbol(const char* name) const {
    return m_handle && name ? ::dlsym(m_handle, name) : nullptr;
}

}  // namespace Platform::gfx
