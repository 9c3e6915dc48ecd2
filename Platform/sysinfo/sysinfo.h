// What the machine is: the operating system (os-release), the kernel, the processor, the memory and the
// maker and model (DMI). Each reader takes the root of the file system it reads ("/" for this machine),
// so that a test can hand in a folder laid out like one.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace Platform::sysinfo {

// The fields of <root>/etc/os-release (else <root>/usr/lib/os-release), in file order, quotes removed.
std::vector<std::pair<std::string, std::string>> OsRelease(const std::string& root = "/");
// One field of it; empty when absent.
std::string OsReleaseField(const std::vector<std::pair<std::string, std::string>>& fields, const std::string& key);

struct KernelInfo {
    std::string name, release, version, machine, hostName;
};
KernelInfo Kernel();

struct CpuInfo {
    std::string vendor;     // "GenuineIntel", "AuthenticAMD", ...
    std::string brand;      // the model name
    unsigned logicalProcessors = 0;
    unsigned physicalCores = 0;  // distinct (physical id, core id) pairs; the logical count when unknown
    bool hyperthreading = false; // more logical processors than cores
};
CpuInfo Cpu(const std::string& root = "/");

struct MemoryInfo {
    uint64_t totalBytes = 0;
    uint64_t availableBytes = 0;
    uint64_t swapTotalBytes = 0;
    uint64_t swapFreeBytes = 0;
};
MemoryInfo Memory(const std::string& root = "/");

struct MachineInfo {
    std::string maker, model, boardMaker, boardName, biosVendor, biosVersion;
};
// From <root>/sys/class/dmi/id; empty fields where the machine has no DMI (virtual machines may not).
MachineInfo Machine(const std::string& root = "/");

// A small text file, at most maxBytes, with its final line break removed; empty when unreadable.
std::string ReadTextFile(const std::string& path, size_t maxBytes = 65536);

}  // namespace Platform::sysinfo
