// What the drivers, devices, services and modules dump reads of the machine: the loaded kernel modules,
// the processes, the services (the program's own service manager and systemd), the registered driver
// packages, the modules mapped into a process and the main program's process.
#pragma once

#include "Platform/services/services.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Ivra::Diagnostics {

struct KernelModuleRecord {
    std::string name;
    std::string file;  // empty when not found in the kernel's module list
};

struct ProcessRecord {
    uint32_t pid = 0;
    bool opened = false;      // its image could be read
    std::string imagePath;
    std::string commandLine;  // only for the program's own processes
};

struct ServiceRecord {
    std::string name;
    std::string displayName;
    Platform::services::ServiceStatus status;
};

struct RegisteredDriverRecord {
    std::string subkey;
    std::string subkeyClass;
};

struct ModuleRecord {
    bool readable = true;  // false: its file name could not be read (its index is then skipped)
    std::string path;
};

class IvraSystemInventory {
public:
    virtual ~IvraSystemInventory() = default;
    virtual bool LoadedDrivers(std::vector<KernelModuleRecord>& out) = 0;
    virtual std::vector<ProcessRecord> Processes() = 0;
    // A process's image and (for the program's own) command line; false when it cannot be read.
    virtual bool ProcessDetails(uint32_t pid, ProcessRecord& out) = 0;
    virtual bool Services(std::vector<ServiceRecord>& out) = 0;
    virtual bool RegisteredDrivers(std::vector<RegisteredDriverRecord>& out) = 0;
    // The files mapped into a process (0: this one), in the order first met; false when it cannot be read.
    virtual bool LoadedModules(uint32_t pid, std::vector<ModuleRecord>& out) = 0;
    // The process of a top-level window whose title holds "IvraDisplayQt", else "Ivra Display"; 0 when none.
    virtual uint32_t MainProgramProcessId() = 0;
    virtual uint32_t CurrentProcessId() = 0;
};

struct InventoryOptions {
    std::string root = "/";       // of /proc and /lib/modules
    bool querySystemBus = true;   // systemd's units over the system bus
    bool queryDisplay = true;     // windows of the X display
    int busTimeoutMs = 2000;
};

std::unique_ptr<IvraSystemInventory> MakeLinuxInventory(const InventoryOptions& options = {});

// Whether a program path belongs to this program (its folder, or a file named ivra... or Ivra...).
bool IsOwnProgram(const std::string& imagePath);

}  // namespace Ivra::Diagnostics
