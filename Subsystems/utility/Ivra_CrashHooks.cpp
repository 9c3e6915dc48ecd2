#include "Subsystems/utility/Ivra_CrashHooks.h"

#include "Subsystems/utility/Ivra_Log.h"

#include "Platform/crash/crash.h"

#include <atomic>
#include <csignal>
#include <cstring>
#include <exception>
#include <mutex>
#include <unistd.h>

namespace Ivra::Utility {

namespace {
std::atomic<CrashCallback> g_callback{nullptr};
thread_local std::wstring t_threadName;
thread_local char t_threadNameUtf8[64];
thread_local bool t_hooksInstalled = false;
std::once_flag g_processHooks;
std::atomic<bool> g_crashing{false};

void WriteErr(const char* s) {
    const ssize_t n = write(2, s, strlen(s));
    (void)n;
}

[[noreturn]] void Crash(const char* reason) {
    // A second failure while the first is being handled ends the process at once.
    if (g_crashing.exchange(true)) _exit(134);
    WriteErr("ivra: fatal ");
    WriteErr(reason);
    WriteErr(" on thread '");
    WriteErr(t_threadNameUtf8);
    WriteErr("'\n");
    if (CrashCallback cb = g_callback.load()) {
        cb(reason, t_threadNameUtf8);
    } else {
        Ivra::Logger::log_stop_after_crash();
    }
    // The fault that the crash reporter records, raised on the failing thread.
    signal(SIGSEGV, SIG_DFL);
    raise(SIGSEGV);
    _exit(139);
}

void AbortHandler(int) { Crash("abort"); }
void TerminateHandler() { Crash("unexpected exception"); }
}  // namespace

void SetCrashCallback(CrashCallback callback) { g_callback = callback; }

const std::wstring& CurrentThreadName() { return t_threadName; }

void SetCurrentThreadName(const std::wstring& name) {
    t_threadName = name;
    size_t j = 0;
    for (wchar_t c : name) {
        if (j + 1 >= sizeof(t_threadNameUtf8)) break;
        t_threadNameUtf8[j++] = (c >= 32 && c < 127) ? char(c) : '?';
    }
    t_threadNameUtf8[j] = 0;
}

namespace Ivra_WindowsUtil {
void InstallThreadCrashHandlers() {
    // Signal dispositions and the terminate handler belong to the process on Linux: they are set once,
    // and each thread only marks itself as hooked.
    std::call_once(g_processHooks, [] {
        struct sigaction sa;
        memset(&sa, 0, sizeof(sa));
        sa.sa_handler = AbortHandler;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGABRT, &sa, nullptr);
        std::set_terminate(TerminateHandler);
    });
    // The fault handler runs on an alternate stack; each thread needs one of its own, or a stack
    // overflow on it goes unrecorded (the handler would have no stack to run on).
    if (!t_hooksInstalled) Platform::crash::PrepareThread();
    t_hooksInstalled = true;
}
}  // namespace Ivra_WindowsUtil

}  // namespace Ivra::Utility
