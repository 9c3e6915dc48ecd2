// Running a tool and taking its output: exit codes, the output limit, the time-out, and what is refused.
#include "Platform/process/capture.h"
#include "Platform/process/process.h"

#include <gtest/gtest.h>

#include <chrono>

using namespace Platform::process;

TEST(RunCaptured, OutputExitCodeLimitAndTimeOut) {
    CapturedRun r = RunCaptured("/bin/sh", {"sh", "-c", "printf 'a b\\n'; printf err >&2; exit 3"}, 5000);
    EXPECT_TRUE(r.started);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_EQ(r.output, "a b\n") << "standard error is not mixed in unless asked";
    r = RunCaptured("/bin/sh", {"sh", "-c", "printf out; printf err >&2"}, 5000, 1 << 20, true);
    EXPECT_EQ(r.output, "outerr");

    // One argument stays one argument, spaces and quotes included: no shell in between.
    r = RunCaptured("/bin/echo", {"echo", "one arg; $(id)"}, 5000);
    EXPECT_EQ(r.output, "one arg; $(id)\n");

    r = RunCaptured("/bin/sh", {"sh", "-c", "head -c 100000 /dev/zero"}, 5000, 1000);
    EXPECT_EQ(r.output.size(), 1000u);
    EXPECT_TRUE(r.truncated);
    EXPECT_EQ(r.exitCode, 0) << "the rest is read so the tool is never stuck on a full pipe";

    const auto start = std::chrono::steady_clock::now();
    r = RunCaptured("/bin/sleep", {"sleep", "30"}, 300);
    EXPECT_TRUE(r.timedOut);
    EXPECT_EQ(r.exitCode, 128 + 9);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(RunCaptured, RefusesWhatItCannotRun) {
    CapturedRun r = RunCaptured("sh", {"sh", "-c", "true"}, 1000);
    EXPECT_FALSE(r.started) << "a bare name is never looked up";
    EXPECT_EQ(r.startError, kErrorInvalidParameter);
    r = RunCaptured("/nonexistent/tool", {"tool"}, 1000);
    EXPECT_FALSE(r.started);
    EXPECT_EQ(r.startError, kErrorFileNotFound);

    EXPECT_EQ(FindProgramIn("sh", {"relative", "/nonexistent", "/bin"}), "/bin/sh");
    EXPECT_EQ(FindProgramIn("../bin/sh", {"/bin"}), "");
    EXPECT_EQ(FindProgramIn("no-such-tool-here", {"/bin", "/usr/bin"}), "");
}
