// The driver-health checks: is any of the program's own device nodes in a bad state (no driver, no setup
// class, or the second pen, which means the display child came up without its display driver), and
// which driver packages serve the program's nodes.
#pragma once

#include "Subsystems/telemetry/IvraDeviceTree.h"
#include "Subsystems/telemetry/IvraDiagnosticText.h"

#include <string>

namespace Ivra::Diagnostics {

struct DeviceCheckInfo {
    std::wstring instanceId;
    std::wstring description;
    std::wstring name;
    std::wstring busReportedDescription;
    bool isOther = false;      // in the class of devices without a driver
    bool isUndefined = false;  // no class, or no class property
};

// At most this many property keys per node; a node with more is treated as having none.
constexpr size_t kMaxDevicePropertyKeys = 1000;

// IVRA_FORCE_MIS_INSTALL_CHECK, when set and not empty, decides the answer without looking at any device
// (the override line goes to standard output).
bool CheckForMisinstalledIvraDrivers(IvraDeviceTree& tree);
bool IsMisinstalledIvraDevice(const DeviceTreeNode& node, DeviceCheckInfo* info = nullptr);
// One entry per driver package (display name, package path), in the order the packages were first met.
DiagnosticEntryList FindInstalledIvraInfFiles(IvraDeviceTree& tree);
bool GetIvraDeviceInfFile(const DeviceTreeNode& node, std::wstring& displayName, std::wstring& infPath);
std::vector<DeviceProperty> GetDevicePropertyKeys(const DeviceTreeNode& node);

// The report section "Driver Health": the check's answer and the driver packages.
std::wstring FormatDriverHealthSection(IvraDeviceTree& tree);

}  // namespace Ivra::Diagnostics
