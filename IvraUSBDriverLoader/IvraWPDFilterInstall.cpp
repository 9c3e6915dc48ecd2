#include "IvraUSBDriverLoader/IvraWPDFilterInstall.h"

#include "Platform/devices/devices.h"
#include "Platform/paths/paths.h"
#include "Platform/registry/registry.h"
#include "Platform/services/services.h"
#include "Platform/text/utf.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

namespace IvraUSBDriverLoader {

namespace {

namespace reg = Platform::registry;
namespace svc = Platform::services;

constexpr uint32_t kErrorFileNotFound = 2;
constexpr uint32_t kErrorAccessDenied = 5;
constexpr uint32_t kErrorInvalidData = 13;
constexpr uint32_t kErrorSharingViolation = 32;
constexpr uint32_t kErrorFileExists = 80;
constexpr uint32_t kErrorInvalidName = 123;
constexpr uint32_t kErrorServiceMarkedForDelete = 1072;
constexpr size_t kLowerFiltersReadBytes = 4096;
constexpr size_t kLowerFiltersMaxChars = 2047;
constexpr size_t kMaxPath = 261;

std::string BaseName(const char* file) {
    const char* slash = strrchr(file, '/');
    return slash ? slash + 1 : file;
}

[[noreturn]] void Fail(HRESULT hr, const char* file, int line, const std::string& message) {
    throw ResultException(FailureInfo{hr, BaseName(file), line, message});
}
#define INSTALL_FAIL(hr, message) Fail((hr), __FILE__, __LINE__, (message))

void Print(std::ostream& out, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Print(std::ostream& out, const char* format, ...) {
    va_list args;
    va_start(args, format);
    char buffer[4096];
    vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    out << buffer;
    out.flush();
}

uint32_t Win32FromErrno(int e) {
    switch (e) {
        case ENOENT: return kErrorFileNotFound;
        case EACCES:
        case EPERM:
        case EROFS: return kErrorAccessDenied;
        case EEXIST: return kErrorFileExists;
        case EBUSY:
        case ETXTBSY: return kErrorSharingViolation;
        default: return 0x20000000u | static_cast<uint32_t>(e);
    }
}

std::wstring Wide(const std::string& s) { return Platform::text::FromUtf8Lenient(s); }
std::string Narrow(const std::wstring& s) { return Platform::text::ToUtf8Lenient(s); }

bool ReadFile(const std::string& path, std::string* content) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return false;
    std::ostringstream s;
    s << f.rdbuf();
    *content = s.str();
    return !f.bad();
}

// Copies source to destination through a file beside it, so that the destination is never half written.
int CopyInto(const std::string& source, const std::string& destination) {
    std::string content;
    if (!ReadFile(source, &content)) return errno ? errno : EIO;
    const std::string tmp = destination + ".new";
    unlink(tmp.c_str());
    const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return errno;
    const char* p = content.data();
    size_t left = content.size();
    while (left > 0) {
        const ssize_t n = write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int e = errno ? errno : EIO;
            close(fd);
            unlink(tmp.c_str());
            return e;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    if (fsync(fd) != 0 || close(fd) != 0 || rename(tmp.c_str(), destination.c_str()) != 0) {
        const int e = errno;
        unlink(tmp.c_str());
        return e;
    }
    return 0;
}

bool BeginsWithPrefixOnce(const std::string& name, const std::string& prefix) {
    return name.rfind(prefix, 0) == 0 && name.find(prefix, 1) == std::string::npos;
}

// The driver file to install must be one of the program's own: inside its folder, and changeable by
// nobody but root and the installing user.
void CheckDriverSource(const FilterInstallContext& context, const std::string& sourcePath) {
    const std::string real = Platform::paths::RealPath(sourcePath);
    if (real.empty()) INSTALL_FAIL(HResultFromWin32(kErrorFileNotFound), "The driver file '" + sourcePath + "' does not exist");
    const std::string own = Platform::paths::RealPath(context.ownFolder);
    if (own.empty() || real.rfind(own + "/", 0) != 0)
        INSTALL_FAIL(E_ACCESSDENIED, "The driver file '" + real + "' is not in the installer's folder '" + own + "'");
    std::string reason;
    if (!Platform::paths::IsProtectedPath(real, &reason))
        INSTALL_FAIL(E_ACCESSDENIED, "The driver file is not protected: " + reason);
}

// Opens a key of the machine hive for writing, making it when it is missing (RegCreateKeyEx).
void OpenOrCreateMachineKey(reg::Key& key, const std::wstring& path, const char* function) {
    long status = reg::CreateKey(reg::Root::LocalMachine, path);
    if (status == reg::kSuccess) status = key.Open(reg::Root::LocalMachine, path, reg::Access::Write);
    if (status != reg::kSuccess) INSTALL_FAIL(HResultFromWin32(static_cast<uint32_t>(status)), function);
}

void MarkForDeletionAtRestart(FilterInstallContext& context, const std::string& path) {
    try {
        reg::Key k;
        OpenOrCreateMachineKey(k, L"SYSTEM\\CurrentControlSet\\Control\\Session Manager", "MoveFileEx");
        // Pairs of a source and a target; an empty target deletes the source. One more zero unit ends all.
        uint32_t type = 0;
        std::vector<uint8_t> data;
        if (k.Query(L"PendingFileRenameOperations", &type, &data) != reg::kSuccess || type != reg::kTypeMultiString)
            data.clear();
        if (data.size() >= 2 && data[data.size() - 1] == 0 && data[data.size() - 2] == 0) data.resize(data.size() - 2);
        const std::vector<uint8_t> entry = reg::MultiStringToData({L"\\??\\" + Wide(path)});  // source, empty target
        data.insert(data.end(), entry.begin(), entry.end());
        data.push_back(0);
        data.push_back(0);
        const long status = k.Set(L"PendingFileRenameOperations", reg::kTypeMultiString, data.data(), data.size());
        if (status != reg::kSuccess) INSTALL_FAIL(HResultFromWin32(static_cast<uint32_t>(status)), "MoveFileEx");
    } catch (const ResultException& e) {
        // Only logged: the file has been moved out of the way already.
        wilFailureCallback(e.Info(), context.err);
    }
}

}  // namespace

void wilFailureCallback(const FailureInfo& failure, std::ostream& err) {
    char text[2048];
    snprintf(text, sizeof text, "%s(%d)\\ivra-driver-installer: Exception tid(%lx) %08X %s\n", failure.file.c_str(),
             failure.line, static_cast<unsigned long>(syscall(SYS_gettid)), static_cast<uint32_t>(failure.hr),
             failure.message.c_str());
    err << text;
    err.flush();
}

std::string getKnownFolderPath(const std::string& defaultPath) {
    const std::string root = Platform::paths::Root();
    if (root.empty()) return defaultPath;
    return root + "/Windows/System32";
}

std::string DriverFileName(const std::string& filterName) { return filterName + ".so"; }

bool IsFileInUse(const std::string& path) {
    struct stat target;
    if (stat(path.c_str(), &target) != 0) return false;
    DIR* proc = opendir("/proc");
    if (!proc) return false;
    bool used = false;
    while (dirent* e = readdir(proc)) {
        if (used || e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        std::ifstream maps(std::string("/proc/") + e->d_name + "/maps");
        for (std::string line; !used && std::getline(maps, line);) {
            unsigned devMajor = 0, devMinor = 0;
            unsigned long inode = 0;
            if (sscanf(line.c_str(), "%*s %*s %*s %x:%x %lu", &devMajor, &devMinor, &inode) == 3 &&
                inode == target.st_ino && devMajor == major(target.st_dev) && devMinor == minor(target.st_dev))
                used = true;
        }
    }
    closedir(proc);
    return used;
}

void deleteOrScheduleDelete(FilterInstallContext& context, const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return;
    // A loaded driver's file stays where it is while it runs, as it does on the original system.
    uint32_t error = kErrorSharingViolation;
    if (!IsFileInUse(path)) {
        if (unlink(path.c_str()) == 0 || errno == ENOENT) return;
        error = Win32FromErrno(errno);
    }
    Print(context.out, "[warn] DeleteFile failed with 0x%x, trying to move & mark for deletion\n", error);
    std::string moved;
    for (int n = 0; n <= 9 && moved.empty(); ++n) {
        const std::string candidate = path + "." + std::to_string(n);
        if (lstat(candidate.c_str(), &st) != 0 && errno == ENOENT) moved = candidate;
    }
    if (moved.empty()) INSTALL_FAIL(E_UNEXPECTED, "No free name to move '" + path + "' to");
    if (rename(path.c_str(), moved.c_str()) != 0) INSTALL_FAIL(HResultFromWin32(Win32FromErrno(errno)), "MoveFileEx");
    MarkForDeletionAtRestart(context, moved);
}

void configureWpdFilter(FilterInstallContext& context, const std::string& classGuid, const std::string& prefix,
                        const std::string& name, const std::string& displayName, const std::string& sourcePath,
                        bool install) {
    if (install) Print(context.out, "[info] Installing filter %s\n", name.c_str());
    else Print(context.out, "[info] Removing filter %s\n", prefix.c_str());
    if (install && !BeginsWithPrefixOnce(name, prefix))
        INSTALL_FAIL(E_UNEXPECTED, "The filter name does not begin with its prefix once");
    if (install) CheckDriverSource(context, sourcePath);

    // The class's LowerFilters.
    reg::Key key;
    OpenOrCreateMachineKey(key, L"SYSTEM\\CurrentControlSet\\Control\\Class\\" + Wide(classGuid), "RegCreateKeyEx");
    uint32_t type = 0;
    std::vector<uint8_t> data;
    std::vector<std::wstring> filters;
    long status = key.Query(L"LowerFilters", &type, &data, kLowerFiltersReadBytes);
    if (status == reg::kSuccess) {
        if (type != reg::kTypeMultiString) INSTALL_FAIL(E_UNEXPECTED, "LowerFilters is not a multi-string");
        if (!reg::DataToMultiString(data, &filters)) INSTALL_FAIL(E_UNEXPECTED, "LowerFilters has an odd length");
    } else if (status != reg::kFileNotFound) {
        INSTALL_FAIL(HResultFromWin32(static_cast<uint32_t>(status)), "RegQueryValueEx");
    }

    bool matched = false, changed = false;
    std::vector<std::wstring> kept;
    for (const std::wstring& filter : filters) {
        const std::string f = Narrow(filter);
        if (install && f == name) {
            Print(context.out, "[info] Filter already present in registry\n");
            matched = true;
        }
        if (!install && f.rfind(prefix, 0) == 0) {
            Print(context.out, "[info] Removing %s from filter registry\n", f.c_str());
            changed = true;
            continue;
        }
        kept.push_back(filter);
    }
    if (install && !matched) {
        Print(context.out, "[info] Adding %s to filter registry\n", name.c_str());
        kept.push_back(Wide(name));
        changed = true;
    }
    size_t characters = 0;
    for (const std::wstring& filter : kept) characters += filter.size() + 1;
    if (characters > kLowerFiltersMaxChars) INSTALL_FAIL(E_UNEXPECTED, "LowerFilters would be too long");
    const std::vector<uint8_t> newData = reg::MultiStringToData(kept);
    status = key.Set(L"LowerFilters", reg::kTypeMultiString, newData.data(), newData.size());
    if (status != reg::kSuccess) INSTALL_FAIL(HResultFromWin32(static_cast<uint32_t>(status)), "RegSetValueEx");
    key.Close();

    // The kernel-driver services.
    int error = 0;
    auto manager = svc::Manager::Open(svc::kManagerAllAccess, &error);
    if (!manager) INSTALL_FAIL(HResultFromWin32(static_cast<uint32_t>(error)), "OpenSCManager");
    std::vector<svc::ServiceEntry> services;
    if (!manager->EnumerateServices(svc::kServiceKernelDriver, svc::kStateAll, &services, &error))
        INSTALL_FAIL(HResultFromWin32(static_cast<uint32_t>(error)), "EnumServicesStatus");
    bool present = false;
    std::vector<std::string> toRemove;
    for (const svc::ServiceEntry& service : services) {
        if (service.name == name) {
            present = true;
            if (install) Print(context.out, "[info] Filter service already present\n");
        } else if (BeginsWithPrefixOnce(service.name, prefix)) {
            // Older filters of ours go; the filter's own service is kept, also by a removal.
            toRemove.push_back(service.name);
        }
    }

    const std::string driverFile = DriverFileName(name);
    const std::string driverPath = context.systemFolder + "/drivers/" + driverFile;
    if (install) {
        Print(context.out, "[info] Installing driver binary %s\n", driverFile.c_str());
        if (!Platform::paths::MakeFolders(context.systemFolder + "/drivers", 0755))
            INSTALL_FAIL(HResultFromWin32(Win32FromErrno(errno)), "CopyFile");
        struct stat st;
        if (lstat(driverPath.c_str(), &st) == 0) {
            std::string installed, wanted;
            if (ReadFile(driverPath, &installed) && ReadFile(sourcePath, &wanted) && installed == wanted) {
                Print(context.out, "[warn] Driver file %s already exists.\n", driverPath.c_str());
            } else {
                // An update: the new file takes the old one's place (a host that runs the old one keeps it
                // until it starts again).
                Print(context.out, "[info] Replacing driver file %s\n", driverPath.c_str());
                if (const int e = CopyInto(sourcePath, driverPath)) INSTALL_FAIL(HResultFromWin32(Win32FromErrno(e)), "CopyFile");
            }
        } else if (const int e = CopyInto(sourcePath, driverPath)) {
            INSTALL_FAIL(HResultFromWin32(Win32FromErrno(e)), "CopyFile");
        }
    }

    bool created = false;
    if (install && !present) {
        Print(context.out, "[info] Installing driver service %s\n", name.c_str());
        svc::ServiceConfig config;
        config.name = name;
        config.displayName = displayName;
        config.type = svc::kServiceKernelDriver;
        config.startType = svc::kDemandStart;
        config.errorControl = 1;
        config.binaryPath = driverPath;
        if (!manager->CreateService(config, svc::kServiceAllAccess, &error))
            INSTALL_FAIL(HResultFromWin32(static_cast<uint32_t>(error)), "CreateService");
        created = true;
    }

    if (created || changed) {
        Print(context.out, "[info] Restarting devices\n");
        for (const auto& device : Platform::devices::ListClassDevices(classGuid)) {
            if (device.description.empty())
                INSTALL_FAIL(HResultFromWin32(kErrorInvalidData), "SetupDiGetDeviceRegistryProperty");
            Print(context.out, "[info] Restarting WPD device %s\n", device.description.c_str());
            if (!Platform::devices::RestartDeviceNode(device.instanceId, &error))
                INSTALL_FAIL(HResultFromWin32(static_cast<uint32_t>(error)), "SetupDiRestartDevices");
        }
    }

    if (toRemove.size() > 5) INSTALL_FAIL(E_UNEXPECTED, "Too many services to remove");
    for (const std::string& serviceName : toRemove) {
        Print(context.out, "[info] Removing service %s\n", serviceName.c_str());
        auto service = manager->OpenService(serviceName, svc::kGenericRead | svc::kDelete, &error);
        if (!service) INSTALL_FAIL(HResultFromWin32(static_cast<uint32_t>(error)), "OpenService");
        svc::ServiceConfig config;
        if (!service->QueryConfig(&config, &error))
            INSTALL_FAIL(HResultFromWin32(static_cast<uint32_t>(error)), "QueryServiceConfig");
        if (!service->Delete(&error)) {
            if (static_cast<uint32_t>(error) != kErrorServiceMarkedForDelete)
                INSTALL_FAIL(HResultFromWin32(static_cast<uint32_t>(error)), "DeleteService");
            Print(context.out, "[warn] Service marked for deletion\n");
        }
        if (config.binaryPath.empty() || config.binaryPath[0] != '/' || config.binaryPath.size() >= kMaxPath)
            INSTALL_FAIL(HResultFromWin32(kErrorInvalidName), "GetFullPathName");
        deleteOrScheduleDelete(context, config.binaryPath);
    }
    Print(context.out, "[info] Filter installation complete.\n");
}

}  // namespace IvraUSBDriverLoader
