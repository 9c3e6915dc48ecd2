// Stateless system functions: the system version, the dark title bar of a top-level window, tests for
// running processes, the open-at-login entry and its approval, the machine values RunAsService and the
// install folder, power and screen-saver capabilities, hardware and memory figures, the OpenGL probe,
// the input desktop's name, the access test on a foreign window, the restart of the program and the
// user name. Any thread may call any of them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Ivra::Utility {

// A top-level window of the display (an X11 window id).
using IvraWindowHandle = unsigned long;

// The build number of Windows; false when the system is not Windows (there is no version to read).
bool GetWindowsOSVersionInfo(uint32_t* buildNumber);
// Number of monitors of the whole desktop.
int GetActiveMonitors();
// Index of the first image name that a running process matches (exactly, with case), or -1. With
// path parts (one per name), the process's program path must also contain names[i]'s part.
int DoesProcessExists(const std::vector<std::wstring>& names, const std::vector<std::wstring>* pathParts = nullptr);
// The major and minor OpenGL version of the display.
bool GetOpenGLVersion(int* major, int* minor);
// The name of the user this process runs as.
std::wstring username();

namespace Ivra_WindowsUtil {

inline constexpr const wchar_t* kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr const wchar_t* kStartupApprovedRunKey =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";
inline constexpr const wchar_t* kOpenAtLoginValueName = L"Ivra Display";
inline constexpr const wchar_t* kPolicyKey = L"Software\\Zaltor\\Ivra Display";
inline constexpr const wchar_t* kPolicyKey32 = L"Software\\WOW6432Node\\Zaltor\\Ivra Display";
// The logon launcher, installed beside the program.
inline constexpr const wchar_t* kLauncherFileName = L"ivra-launch";
// The desktop's autostart entry that mirrors the open-at-login entry.
inline constexpr const char* kAutostartFileName = "ivra-display.desktop";

bool IsWindows11OrLater();
void SetDarkTitleBar(IvraWindowHandle window, bool dark);
bool IsWindowAccessible(IvraWindowHandle window);
std::wstring GetInputDesktopName();
// The name of a window station or desktop; for this system the X display connection (a Display*),
// whose name is the display's.
std::wstring GetUserObjectName(void* userObject);

bool IsProcessRunning(const std::wstring& imageName, const std::wstring& pathPart);
bool IsSecureDesktopProcessRunning();
std::wstring GetModulePath();
bool RelaunchApplication(const std::wstring& arguments);

bool HasRunValue(const std::wstring& valueName);
bool IsOpenAtLoginRegistered();
bool IsOpenAtLoginEnabled(const std::wstring& valueName);
bool IsOpenAtLoginEnabled();
bool SetOpenAtLogin();
bool DisableOpenAtLoginApproval();
bool ResetOpenAtLoginApproval();
std::wstring GetInstallPath();
bool IsRunAsService();
bool SetRunAsService(bool on);
// The autostart entry's path: $XDG_CONFIG_HOME/autostart (else ~/.config/autostart) and its file name.
std::string AutostartEntryPath();

bool IsModernStandbySupported();
bool IsScreenSaverSecure();
std::string GetCPUVendorString();
std::string GetCPUBrandString();
bool GetProcessorInfo(uint16_t* architecture, uint32_t* logicalProcessors, uint32_t* processorType, uint16_t* level,
                      uint16_t* revision);
bool IsHyperThreadingEnabled();
void GetProcessMemoryMB(uint64_t* workingSetMB, uint64_t* privateBytesMB);
void GetSystemMemoryMB(uint64_t* totalMB, uint64_t* usedMB, uint64_t* freeMB);
// Interfaces with a speed: each description exactly 256 bytes (zero-padded), each speed in bit/s.
void GetNetworkInterfaceList(std::vector<std::string>* descriptions, std::vector<uint32_t>* speeds);
void ListSubdirectories(const std::wstring& searchPattern, std::vector<std::wstring>* names);

}  // namespace Ivra_WindowsUtil

}  // namespace Ivra::Utility
