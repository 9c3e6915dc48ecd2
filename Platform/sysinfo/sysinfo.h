// Facts about the machine that other programs show the same way: the operating system's name from
// os-release, the computer's maker and model from the firmware tables in sysfs, the native machine
// type and the host name. Every reader takes a root folder ("" for "/") so that tests can read fixtures.
#pragma once

#include <cstdint>
#include <string>

namespace Platform::sysinfo {

// The os-release fields used here (empty when absent).
struct OsRelease {
    std::string name;        // NAME
    std::string version;     // VERSION
    std::string versionId;   // VERSION_ID
    std::string prettyName;  // PRETTY_NAME
};
// <root>/etc/os-release, else <root>/usr/lib/os-release; empty fields when neither can be read.
OsRelease ReadOsRelease(const std::string& root = "");
// The system's display name: PRETTY_NAME, else NAME and VERSION; empty when unknown.
std::string OsDisplayName(const std::string& root = "");
// The first run of decimal digits in the text as a number; 0 when there is none.
int FirstNumberIn(const std::string& text);

// The computer's manufacturer and model: <root>/sys/class/dmi/id/sys_vendor and product_name, trimmed;
// both empty when either cannot be read.
struct MakeAndModel {
    std::string manufacturer;
    std::string model;
};
MakeAndModel ReadMakeAndModel(const std::string& root = "");

// Machine type numbers, as the executable image headers number them.
constexpr uint16_t kMachineUnknown = 0;
constexpr uint16_t kMachineAmd64 = 0x8664;
constexpr uint16_t kMachineArm64 = 0xAA64;
constexpr uint16_t kMachineI386 = 0x014C;
constexpr uint16_t kMachineArm = 0x01C4;
// The number of a uname machine text ("x86_64", "aarch64", ...); kMachineUnknown for others.
uint16_t MachineFromUname(const std::string& machine);
// The machine the kernel runs on (uname), whatever this program was built for; false when unknown.
bool NativeMachine(uint16_t* machine);

// The host name, at most maxChars characters; empty when it cannot be read.
std::string ComputerName(size_t maxChars = 15);

}  // namespace Platform::sysinfo
