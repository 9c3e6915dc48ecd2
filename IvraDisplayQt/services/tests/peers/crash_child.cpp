// A program that starts the crash reporter the way the main object does and then fails as asked:
//   ivra-crash-child <database folder> <log file> <how>
// how: null (reads through a null pointer), abort, fpe (divides by zero), terminate (an exception nobody
// catches), worker-overflow (a worker thread started as the program starts its threads runs out of
// stack), locked-logger (crashes while another thread keeps the logger's lock), exit (ends normally),
// wait (waits to be killed). It prints "ready" once the reporter runs.
#include "IvraDisplayQt/services/SentryManager.h"
#include "IvraDisplayQt/services/tests/services_test_access.h"
#include "Platform/crash/crash.h"
#include "Platform/debugout/tests/debugout_test_access.h"
#include "Subsystems/utility/Ivra_CrashHooks.h"
#include "Subsystems/utility/Ivra_Log.h"
#include "Subsystems/utility/Ivra_Thread.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

volatile int* g_null = nullptr;
volatile int g_zero = 0;
volatile bool g_deeper = true;

__attribute__((noinline)) int CrashByNullPointer() { return *g_null; }
__attribute__((noinline)) int CrashByDivision(int x) { return x / g_zero; }
// Recursion the compiler cannot fold into a loop: every level keeps a frame of its own in use.
__attribute__((noinline)) int Overflow(int depth) {
    volatile char frame[1024];
    frame[depth % sizeof frame] = char(depth);
    return (g_deeper ? Overflow(depth + 1) : 0) + frame[(depth + 1) % sizeof frame];
}

std::wstring Wide(const char* s) { return std::wstring(s, s + strlen(s)); }

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) return 2;
    const std::string how = argv[3];
    Ivra::Utility::Ivra_WindowsUtil::InstallThreadCrashHandlers();
    log_enable_all_modules(true);
    log_start(Wide(argv[2]).c_str(), 2);
    SentryManager manager;
    SentryManagerTestAccess::SetDatabasePath(manager, Wide(argv[1]));
    InitSentry(manager, Wide(argv[2]), 12, L"Debian GNU/Linux 12 (bookworm)");
    manager.SetUser(L"someone@example.com");
    // An uncaught exception reaches the reporter through the per-thread hooks, as in the program.
    Ivra::Utility::SetCrashCallback([](const char* reason, const char* thread) {
        Platform::crash::RecordFatal(reason, thread);
    });
    Ivra::Logger::UnitLog log{L"child"};
    log.Normal("child ready to fail: %s", how.c_str());
    printf("ready\n");
    fflush(stdout);

    if (how == "null") return CrashByNullPointer();
    if (how == "fpe") return CrashByDivision(7);
    if (how == "abort") abort();
    if (how == "terminate") throw std::runtime_error("nobody catches this");
    if (how == "worker-overflow") {
        Ivra::Utility::Ivra_Thread worker(L"Deep worker");
        worker.CreateThread([] { Overflow(0); });
        for (;;) pause();
    }
    if (how == "wait") {
        for (;;) pause();
    }
    if (how == "locked-logger") {
        // The debugger echo runs under the logger's lock: a sink that never returns keeps the lock.
        std::atomic<bool> inside{false};
        Platform::debugout::DebugOutTestAccess::SetSink([&](std::string_view) {
            inside = true;
            for (;;) pause();
        });
        std::thread keeper([&] { log.Normal("this line never ends"); });
        keeper.detach();
        while (!inside) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return CrashByNullPointer();
    }
    manager.Stop();
    log_stop();
    return 0;
}
