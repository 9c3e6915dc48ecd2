// Per-thread crash hooks: an abort or an exception that leaves a worker ends the process through the
// crash reporter, with the name of the failing thread on record.
#pragma once

#include <string>

namespace Ivra::Utility {

// What the crash reporter wants done on the failing thread before the process ends (null for none).
// Called from a signal handler: it must not wait for locks that the failing thread may hold.
using CrashCallback = void (*)(const char* reason, const char* threadName);
void SetCrashCallback(CrashCallback callback);

// The display name of the calling thread as its holder named it ("" for unnamed threads).
const std::wstring& CurrentThreadName();
void SetCurrentThreadName(const std::wstring& name);

namespace Ivra_WindowsUtil {
// Installs the abort and unexpected-exception hooks for the calling thread and gives it an alternate
// signal stack of its own (released when the thread ends).
void InstallThreadCrashHandlers();
}  // namespace Ivra_WindowsUtil

}  // namespace Ivra::Utility
