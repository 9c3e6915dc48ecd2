#include "Platform/debugout/debugout.h"
#include "Platform/debugout/tests/debugout_test_access.h"
#include "Subsystems/utility/Ivra_CrashHooks.h"
#include "Subsystems/utility/Ivra_Log.h"
#include "Subsystems/utility/Ivra_Thread.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace {

// The thread sanitizer takes the fatal signals itself and ends the process its own way, so what these
// tests check (the process killed by the recorded fault) does not happen under it.
#if defined(__SANITIZE_THREAD__)
constexpr bool kSignalsAreTheSanitizers = true;
#else
constexpr bool kSignalsAreTheSanitizers = false;
#endif

// An abort on a hooked worker ends the process through the fault that the crash reporter records.
TEST(CrashHooksDeathTest, AbortOnAWorkerEndsWithTheFault) {
    if (kSignalsAreTheSanitizers) GTEST_SKIP() << "the thread sanitizer handles the fatal signals";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            Ivra::Utility::Ivra_Thread t(L"Doomed Thread");
            t.CreateThread([] { abort(); });
            t.WaitForFinish(10000);
            _exit(0);
        },
        ::testing::KilledBySignal(SIGSEGV), "fatal abort on thread 'Doomed Thread'");
}

// The crash happens inside a line writer, which holds the logger's lock: the hook still stops the log
// and the process ends instead of hanging.
TEST(CrashHooksDeathTest, CrashInsideLoggingDoesNotDeadlock) {
    if (kSignalsAreTheSanitizers) GTEST_SKIP() << "the thread sanitizer handles the fatal signals";
    // Forked without re-running the test, so that parent and child agree on the log's path.
    GTEST_FLAG_SET(death_test_style, "fast");
    char tmpl[] = "/tmp/ivra-crashtest-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string path = std::string(tmpl) + "/crash.log";
    EXPECT_EXIT(
        {
            setenv("IVRA_LOG_OUTPUT_TO_DEBUGGER", "1", 1);
            log_enable_all_modules(true);
            log_start(std::wstring(path.begin(), path.end()).c_str(), 1);
            // The debugger echo runs under the logger's lock.
            Platform::debugout::DebugOutTestAccess::SetSink([](std::string_view line) {
                if (line.find("crash now") != std::string_view::npos) abort();
            });
            Ivra::Utility::Ivra_Thread t(L"Logging Thread");
            t.CreateThread([] { log_m(L"test", L"crash now"); });
            t.WaitForFinish(10000);
            _exit(0);
        },
        ::testing::KilledBySignal(SIGSEGV), "fatal abort on thread 'Logging Thread'");
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    EXPECT_NE(ss.str().find("]: Logging stopped.\n"), std::string::npos) << ss.str();
    unlink(path.c_str());
    rmdir(tmpl);
}

}  // namespace
