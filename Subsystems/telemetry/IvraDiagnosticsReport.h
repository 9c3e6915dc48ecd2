// The diagnostics report: the machine's system information and graphics stack, the USB multiplexer
// connection test, the health of the program's drivers and the drivers, devices, services and modules
// dump, joined into one plain-text document.
//
// Every probe is bounded: tools run from fixed system folders with a time-out, sockets have time-outs,
// and a missing tool, socket or bus is a line in the report.
#pragma once

#include "Subsystems/telemetry/IvraAppleUsbConnectTest.h"
#include "Subsystems/telemetry/IvraSystemInventory.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Ivra::Diagnostics {

// Where the report tells how far it is (a progress dialog, the console).
class IvraDiagnosticsProgress {
public:
    virtual ~IvraDiagnosticsProgress() = default;
    virtual void SetProgressText(const std::wstring& text) = 0;
};

struct DiagnosticsOptions {
    std::string root = "/";  // of /proc, /sys, /etc
    // Where tools are looked for (never the search path of the environment).
    std::vector<std::string> toolFolders = {"/usr/bin", "/bin", "/usr/sbin", "/sbin"};
    uint32_t toolTimeoutMs = 10000;
    MuxTestOptions mux;
    InventoryOptions inventory;
    bool useUsb = true;        // libusb's device list
    bool queryDisplay = true;  // the X display (RandR, GLX, the main program's window)
    // The program's own section (its sign-in state, its settings, its log's last lines), written by the
    // program; empty: none.
    std::wstring programState;
};

std::wstring CaptureGraphicsReport(const DiagnosticsOptions& options);
std::wstring CaptureSystemInformationReport(const DiagnosticsOptions& options);

// The whole report, with the progress told between its parts.
std::wstring BuildDiagnosticsReport(const DiagnosticsOptions& options, IvraDiagnosticsProgress& progress);
// Writes it (UTF-8, readable by the user only) to the path, replacing the file only once it is complete;
// false with *error.
bool WriteDiagnosticsReport(const std::string& path, const DiagnosticsOptions& options, IvraDiagnosticsProgress& progress,
                            std::string* error = nullptr);

// A dated file in the user's documents folder (xdg-user-dir DOCUMENTS, else the home folder):
// "<folder>/Ivra Display diagnostics YYYY-MM-DD HHMMSS.txt".
std::string DefaultDiagnosticsReportPath(const DiagnosticsOptions& options);

// The section headings, in report order.
inline constexpr const wchar_t* kHeadingProgram = L"Ivra Display";
inline constexpr const wchar_t* kHeadingSystemInformation = L"System Information";
inline constexpr const wchar_t* kHeadingGraphics = L"Graphics";
inline constexpr const wchar_t* kHeadingMuxTest = L"USB Multiplexer Connection Test";
inline constexpr const wchar_t* kHeadingDriverHealth = L"Driver Health";
inline constexpr const wchar_t* kHeadingDump = L"Drivers/Services/Modules Data Dump";

}  // namespace Ivra::Diagnostics
