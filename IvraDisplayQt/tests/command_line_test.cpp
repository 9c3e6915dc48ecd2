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
