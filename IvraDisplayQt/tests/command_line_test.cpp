#include "IvraDisplayQt/IvraCommandLine.h"
#include "Subsystems/utility/Ivra_Log.h"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace IvraMain;

namespace {

StartOptions Parse(std::vector<std::string> args, std::string* printed = nullptr) {
    args.insert(args.begin(), "/usr/bin/ivra");
    StartOptions o;
    ApplyEnvironment(o, printed);
    ParseArguments(args, o, printed);
    return o;
}

TEST(CommandLine, LogModulesSplitting) {
    struct Case {
        const char* value;
        std::vector<std::string> tags;
    } cases[] = {
        {"ivqt,main+sentrymgr", {"ivqt", "main", "sentrymgr"}},
        {" ivqt , main +\tsentrymgr ", {"ivqt", "main", "sentrymgr"}},
        {"a(b)", {"a(b)"}},
        {"", {}},
        {"a,,b", {"a", "b"}},
    };
    for (const Case& c : cases) EXPECT_EQ(SplitLogModules(c.value), c.tags) << c.value;
}

TEST(CommandLine, LogModulesReplaceTheList) {
    log_enable_all_modules(true);
    std::string printed;
    Parse({"/logmodules=ivqt,main"}, &printed);
    EXPECT_TRUE(log_is_module_enabled(L"ivqt"));
    EXPECT_TRUE(log_is_module_enabled(L"main"));
    EXPECT_FALSE(log_is_module_enabled(L"utils"));
    EXPECT_NE(printed.find("Enabled logging for module ID 'main'\n"), std::string::npos);
    Parse({"/LOGMODULES="});
    EXPECT_FALSE(log_is_module_enabled(L"main"));
    log_enable_all_modules(true);
}

TEST(CommandLine, LevelsShowModesAndCase) {
    unsetenv("IVRA_LOG_LEVEL");
    EXPECT_EQ(Parse({"/DONTLOG", "/LOG"}).logLevel, 1);
    EXPECT_EQ(Parse({"/detailedlog"}).logLevel, 2);
    EXPECT_EQ(Parse({"/ExtremeLog"}).logLevel, 3);
    setenv("IVRA_LOG_LEVEL", "3", 1);
    EXPECT_EQ(Parse({}).logLevel, 3);
    EXPECT_EQ(Parse({"/LOG"}).logLevel, 1);
    setenv("IVRA_LOG_LEVEL", "0", 1);
    EXPECT_EQ(Parse({}).logLevel, 1);
    unsetenv("IVRA_LOG_LEVEL");

    StartOptions o = Parse({"/show"});
    EXPECT_TRUE(o.showWindowOnLaunch && o.showModeGiven);
    o = Parse({"/Show_Minimized"});
    EXPECT_TRUE(!o.showWindowOnLaunch && o.showModeGiven);
    o = Parse({"/SHOWX"});
    EXPECT_FALSE(o.showModeGiven);
}

TEST(CommandLine, EndingOptionsStopTheWalk) {
    const StartOptions o = Parse({"/RUN_UPDATER", "/SHOW"});
    EXPECT_TRUE(o.exitNow);
    EXPECT_EQ(o.exitCode, 0);
    EXPECT_FALSE(o.showModeGiven) << "/SHOW behind the action is never looked at";
}

TEST(CommandLine, LaunchUriAndItsLogForm) {
    std::string printed;
    StartOptions o = Parse({"ivra://auth/success?code=secret"}, &printed);
    EXPECT_EQ(o.launchUri, "/auth/success?code=secret");
    EXPECT_EQ(printed.find("secret"), std::string::npos) << printed;
    EXPECT_EQ(LoggableArgument("IVRA://auth/success?code=secret"), "IVRA://auth/success");
    EXPECT_EQ(LoggableArgument("/LOG"), "/LOG");
    EXPECT_EQ(Parse({"ivra:"}).launchUri, "");
    o = Parse({"ivra:showme"});
    EXPECT_TRUE(o.showWindowOnLaunch);
    EXPECT_FALSE(o.showModeGiven);
}

// The "ivra:" argument: the kept text, whether the window opens, and whether the scheme is registered
// (only when no text was kept), with and without a show mode and within 30 s of the boot.
TEST(CommandLine, LaunchUriTable) {
    struct Case {
        std::vector<std::string> args;
        const char* uri;
        int64_t sinceBoot;
        bool shown;
    } cases[] = {
        {{"ivra://auth/success?code=x"}, "/auth/success?code=x", 600000, false},
        {{"ivra:"}, "", 600000, false},
        {{"IVRA:showme"}, "howme", 600000, true},
        {{"ivra:showme"}, "howme", 10000, false},              // no show mode given: hidden after a boot
        {{"ivra://auth/success?token=SHOWx"}, "/auth/success?token=SHOWx", 600000, false},  // the query is not looked at
        {{"ivra:a", "ivra:SHOW"}, "HOW", 600000, true},        // a later one replaces the text
        {{"/SHOW_MINIMIZED"}, "", 10000, false},
        {{"/SHOW"}, "", 10000, true},
        {{"ivra:show", "/SHOW_MINIMIZED"}, "how", 600000, false},
    };
    for (const Case& c : cases) {
        const StartOptions o = Parse(c.args);
        EXPECT_EQ(o.launchUri, c.uri) << c.args[0];
        bool note = false;
        EXPECT_EQ(DecideShowOnLaunch(o, c.sinceBoot, &note), c.shown) << c.args[0];
        EXPECT_EQ(note, !o.showModeGiven && c.sinceBoot < 30000) << c.args[0];
    }
    EXPECT_GT(MillisecondsSinceBoot(), 0);
}

TEST(CommandLine, PreLogSteps) {
    StartOptions o = Parse({"/delayrestart", "/DELAYSTART", "/LogStdOut", "/FORCE_CRASH"});
    EXPECT_TRUE(o.delayRestart && o.delayStart && o.logStdout && o.forceCrash);
    EXPECT_FALSE(o.exitNow);
    o = Parse({"/DONTSTART", "/DELAYSTART"});
    EXPECT_TRUE(o.exitNow);
    EXPECT_FALSE(o.delayStart);
    EXPECT_EQ(o.actions, std::vector<std::string>{"/DONTSTART"});
}

}  // namespace

TEST(CommandLine, DiagnosticsWithAndWithoutItsFile) {
    struct Case {
        std::vector<std::string> args;
        std::string file;
    } cases[] = {
        {{"/DIAGNOSTICS"}, ""},
        {{"/diagnostics", "/home/u/report.txt"}, "/home/u/report.txt"},
        {{"/DIAGNOSTICS", "report.txt", "/SHOW"}, "report.txt"},
        {{"/DIAGNOSTICS", "/SHOW"}, ""},  // an option is not a file name
        {{"/LOG", "/DIAGNOSTICS", "/LOGMODULES=x"}, ""},
    };
    for (const Case& c : cases) {
        const StartOptions o = Parse(c.args);
        EXPECT_TRUE(o.diagnostics);
        EXPECT_TRUE(o.exitNow);
        EXPECT_EQ(o.exitCode, 0);
        EXPECT_EQ(o.diagnosticsFile, c.file);
        EXPECT_FALSE(o.showModeGiven);
    }
    EXPECT_FALSE(Parse({"/DIAGNOSTICSX"}).diagnostics);
}
