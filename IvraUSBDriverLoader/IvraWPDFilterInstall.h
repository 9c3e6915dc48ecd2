// Installation and removal of IvraWPDFilter as a lower filter of a setup class: the class's LowerFilters
// value, the filter's kernel-driver service, its driver file in the system's drivers folder and the
// restart of the class's devices; and the removal of a file that is in use, which moves it aside and
// deletes it at the next restart.
//
// Failures are raised as ResultException (an HRESULT, the source place and a message); the caller
// writes them with wilFailureCallback. Progress lines go to the output stream.
#pragma once

#include <cstdint>
#include <exception>
#include <ostream>
#include <string>

namespace IvraUSBDriverLoader {

using HRESULT = int32_t;
constexpr HRESULT S_OK = 0;
constexpr HRESULT E_UNEXPECTED = static_cast<HRESULT>(0x8000FFFFu);
constexpr HRESULT E_ACCESSDENIED = static_cast<HRESULT>(0x80070005u);
constexpr HRESULT HResultFromWin32(uint32_t error) {
    return error == 0 ? S_OK : static_cast<HRESULT>((error & 0xFFFFu) | 0x80070000u);
}

struct FailureInfo {
    HRESULT hr = S_OK;
    std::string file;  // source file name
    int line = 0;
    std::string message;
};

class ResultException : public std::exception {
public:
    explicit ResultException(FailureInfo info) : m_info(std::move(info)) {}
    const FailureInfo& Info() const { return m_info; }
    const char* what() const noexcept override { return m_info.message.c_str(); }

private:
    FailureInfo m_info;
};

// Writes one failure to the error stream: "<file>(<line>)\<module>: Exception tid(<tid>) <hr> <text>"
// and its message, at most 2048 characters.
void wilFailureCallback(const FailureInfo& failure, std::ostream& err);

// The known folder FOLDERID_System of this system (the simulated system folder under IVRA_ROOT),
// or the default when it cannot be had.
std::string getKnownFolderPath(const std::string& defaultPath);

struct FilterInstallContext {
    std::ostream& out;
    std::ostream& err;           // failures that are only logged
    std::string systemFolder;    // the drivers go to <systemFolder>/drivers/
    std::string ownFolder;       // driver files are taken only from this folder and those below it
};

// The file name of a filter's driver file on this system.
std::string DriverFileName(const std::string& filterName);

// Installs (install true) or removes the filter; raises ResultException on the first failure, and keeps
// what was done before it.
void configureWpdFilter(FilterInstallContext& context, const std::string& classGuid, const std::string& prefix,
                        const std::string& name, const std::string& displayName, const std::string& sourcePath,
                        bool install);

// Deletes the file; a file that a running program has loaded is moved to the first free name
// "<path>.0" ... "<path>.9" and marked for deletion at the next restart.
void deleteOrScheduleDelete(FilterInstallContext& context, const std::string& path);

// True while a running process has the file mapped (a driver that a driver host has loaded, say).
bool IsFileInUse(const std::string& path);

}  // namespace IvraUSBDriverLoader
