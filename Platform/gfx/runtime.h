// Loading of vendor encoder runtimes by name.
//
// A runtime exists only when the machine lists it (profile.h: the system's vendor libraries by their names,
// or what a profile file names). A simulated one ("present") loads without any file; a real one
// ("lib:<name>") is opened with dlopen by its bare file name, or by an absolute path that is checked first,
// and kept only when the file it resolved to lies in a folder that only root can write, so a library
// dropped into a writable folder (or named relative to the current one) is never run.
#pragma once

#include <memory>
#include <string>

namespace Platform::gfx {

class RuntimeLibrary {
public:
    ~RuntimeLibrary();
    RuntimeLibrary(const RuntimeLibrary&) = delete;
    RuntimeLibrary& operator=(const RuntimeLibrary&) = delete;

    // Null when the profile has no such runtime or the real library cannot be opened safely.
    static std::unique_ptr<RuntimeLibrary> Load(const wchar_t* name);
    bool IsSimulated() const { return m_handle == nullptr; }
    // A symbol of a real library; null for a simulated one.
    void* Symbol(const char* name) const;
    const std::string& ResolvedPath() const { return m_path; }

private:
    RuntimeLibrary(void* handle, std::string path) : m_handle(handle), m_path(std::move(path)) {}
    void* m_handle;
    std::string m_path;
};

// The rule for a real library's location: the file and every folder above it are owned by root and not
// writable by group or others. Exposed for tests.
bool IsTrustedLibraryPath(const std::string& path);

}  // namespace Platform::gfx
