// What differs between running as an ordinary program in the user's session and running as SYSTEM
// started by the program's service: the console user and its identifier, starting programs as that
// user with that user's environment, opening web and mail links, and the timer resolution requests.
#pragma once

#include "Subsystems/utility/Ivra_ProcessIdentity.h"

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

namespace Ivra::Utility {

namespace Ivra_Process {

// True when a user is signed in on the console session.
bool IsConsoleUserLoggedOn();
// Starts the program in the console user's session with that user's environment; not waited for. The
// argument text is split into separate arguments as a command line is (blanks separate, double quotes
// group); nothing goes through a shell.
bool CreateProcessAsConsoleUser(const wchar_t* executablePath, const wchar_t* arguments);
// The same with an argument vector.
bool CreateProcessAsConsoleUser(const std::wstring& executablePath, const std::vector<std::wstring>& arguments);
// This program, started again in the console user's session.
bool StartSelfAsConsoleUser(const wchar_t* arguments);
// The program that the console user's "mailto" association names; empty when there is none.
std::wstring GetDefaultMailClientPath();
// Opens a web link (http, https or mailto only) with the desktop's opener; as SYSTEM in the console
// user's session.
bool OpenURL(const std::wstring& url);
bool OpenURLAsConsoleUser(const std::wstring& url);
// Whether the process may use the named privilege of its user ("SeAssignPrimaryTokenPrivilege": start
// programs as another user; "SeIncreaseQuotaPrivilege"). Disabling always succeeds.
bool SetTokenPrivilege(uid_t tokenUser, const std::wstring& privilegeName, bool enable);
// Requests and clears of the minimum timer resolution, in pairs with the same milliseconds.
bool SetMinimumTimerResolution(uint32_t milliseconds);
bool ClearMinimumTimerResolution(uint32_t milliseconds);

// Splits a command-line text into arguments (blanks separate, double quotes group, \" is a quote).
std::vector<std::wstring> SplitCommandLine(const std::wstring& text);

}  // namespace Ivra_Process

// The console user's identifier ("S-1-5-21-...") or empty text; waits up to waitSeconds (-1: 300 s)
// for a user to sign in when the process runs as SYSTEM.
std::wstring GetSIDForCurrentConsoleUser(int waitSeconds);
// Opens a mailto link with the user's mail program; as SYSTEM with the console user's default one.
bool OpenMailURI(const wchar_t* uri);

}  // namespace Ivra::Utility
