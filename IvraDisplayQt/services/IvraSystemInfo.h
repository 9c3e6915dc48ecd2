// Helpers of the controller that describe the machine and the running program: the system's name and
// major version, the computer's maker and model, the processor architecture, the start-up system report
// (log lines and analytics properties), this program's path and a test for other running processes.
#pragma once

#include "Platform/gfx/gfx.h"

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace IvraSystemInfo {

// The system's name (os-release), read once per process; empty when unknown.
std::wstring GetOSName();
// The first number in the system's name; 0 when there is none.
int GetOSMajorVersion();
// The computer's manufacturer and model; both empty when unknown.
std::pair<std::wstring, std::wstring> GetComputerMakeAndModel();
// This program's full path (no length limit); empty when it cannot be read.
std::wstring GetOwnExePath();
// True when another process (not this one) runs a program of that file name, compared without regard to
// case; a Windows-style name ("ivra.exe") also matches the program without its ".exe".
bool IsProcessRunning(const std::wstring& fileName);
std::wstring GetProductDisplayName();

// "x64", "ARM64", or "Unknown " and the machine number; "Unknown" when the machine could not be read.
std::string ArchitectureText(bool known, uint16_t machine);

// Sets one analytics super property (name, value).
using PropertySink = std::function<void(const std::string& name, const std::string& value)>;
// Logs the native architecture and sets "Architecture".
void CollectSystemArch(const PropertySink& setProperty);
// The start-up system report: processor, memory, network, hyper-threading and graphics adapters, in
// log lines under the controller's tag and as super properties.
void ReportSystemInfo(const std::vector<Platform::gfx::AdapterDesc>& adapters, const PropertySink& setProperty);
// The super-property text of one adapter: description "-(" device ":" revision ") memory=" MB " MB".
std::string AdapterPropertyText(const Platform::gfx::AdapterDesc& adapter);

}  // namespace IvraSystemInfo
