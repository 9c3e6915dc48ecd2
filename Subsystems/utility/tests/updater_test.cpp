#include "Subsystems/utility/Ivra_Updater.h"

#include "Platform/paths/paths.h"
#include "Platform/process/tests/process_test_support.h"
#include "Subsystems/utility/Ivra_Text.h"
#include "Subsystems/utility/tests/system_fixture.h"

#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <sys/stat.h>

using namespace Ivra::Utility;

namespace {

// A stand-in updater, placed beside the test program, that writes each argument it gets on its own
// line into a FIFO.
class UpdaterTest : public SystemFixture {
protected:
    void SetUp() override {
        SystemFixture::SetUp();
        m_name = "ivra-test-updater-" + std::to_string(getpid());
        m_program = Platform::paths::ExecutableFolder() + "/" + m_name;
        m_fifo = m_dir + "/updater.fifo";
        ASSERT_EQ(mkfifo(m_fifo.c_str(), 0600), 0);
        std::ofstream s(m_program);
        s << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << m_fifo << "'\n";
        s.close();
        chmod(m_program.c_str(), 0700);
    }
    void TearDown() override {
        unlink(m_program.c_str());
        SystemFixture::TearDown();
    }
    // What the updater received, one argument a line; empty when it did not run within 10 s.
    std::string Received() { return ReadFifo(m_fifo, 10000); }
    std::string m_name, m_program, m_fifo;
};

}  // namespace

TEST_F(UpdaterTest, ArgumentListsOfEachAction) {
    struct Case {
        std::function<void(Ivra_Updater&)> action;
        const char* arguments;  // as the updater receives them, one a line
        const char* logged;
    } cases[] = {
        {[](Ivra_Updater& u) { u.CheckForUpdates(L""); }, "/checknow\n", "[/checknow]"},
        {[](Ivra_Updater& u) { u.CheckForUpdates(L"https://x.example/check.xml"); },
         "/checknow\n-url\nhttps://x.example/check.xml\n", "[/checknow -url https://x.example/check.xml]"},
        {[](Ivra_Updater& u) { u.SilentUpdate(0, L"u"); }, "/silent\n-url\nu\n", "[/silent -url u]"},
        {[](Ivra_Updater& u) { u.SilentUpdate(1, L"u"); }, "/silentcritical\n-url\nu\n", "[/silentcritical -url u]"},
        {[](Ivra_Updater& u) { u.SilentUpdate(2, L""); }, "/silentall\n", "[/silentall]"},
        {[](Ivra_Updater& u) { u.SilentUpdate(5, L"u"); }, "/silent\n-url\nu\n", "[/silent -url u]"},
        {[](Ivra_Updater& u) { u.ShowConfiguration(); }, "/configure\n", "[/configure]"},
        {[](Ivra_Updater& u) { u.SetAutoUpdatePolicy(true); }, "/set\nautoupdatepolicy\nPrompt\n", "[/set autoupdatepolicy Prompt]"},
        {[](Ivra_Updater& u) { u.SetAutoUpdatePolicy(false); }, "/set\nautoupdatepolicy\nDisable\n", "[/set autoupdatepolicy Disable]"},
        // A URL with shell characters stays one argument.
        {[](Ivra_Updater& u) { u.CheckForUpdates(L"https://x/a?b=1&c=\"$(id)\";"); },
         "/checknow\n-url\nhttps://x/a?b=1&c=\"$(id)\";\n", "[/checknow -url https://x/a?b=1&c=\"$(id)\";]"},
    };
    for (const Case& c : cases) {
        ClearLog();
        Ivra_Updater updater;
        updater.SetUpdaterFileName(Utf8ToWide(m_name));
        c.action(updater);
        EXPECT_EQ(Received(), c.arguments);
        const std::string log = Log();
        EXPECT_NE(log.find(std::string("Invoking Updater with arguments ") + c.logged), std::string::npos) << c.logged;
        EXPECT_NE(log.find("Path to Updater is " + m_program), std::string::npos);
    }
}

TEST_F(UpdaterTest, AbsentUpdaterStartsNothing) {
    Ivra_Updater updater;
    EXPECT_EQ(updater.GetUpdaterFileName(), L"IvraUpdater.exe");
    EXPECT_EQ(updater.UpdaterPath(), Utf8ToWide(Platform::paths::ExecutableFolder() + "/IvraUpdater.exe"));
    EXPECT_FALSE(updater.IsUpdaterPresent());
    updater.CheckForUpdates(L"u");
    updater.ShowConfiguration();
    const std::string log = Log();
    EXPECT_EQ(Count(log, "Path to Updater is "), 3u);
    EXPECT_NE(log.find("Checking for Updates"), std::string::npos);
    EXPECT_NE(log.find("Showing Updater Configuration"), std::string::npos);
    EXPECT_EQ(log.find("Invoking Updater"), std::string::npos);
}

TEST_F(UpdaterTest, OnlyAProgramOfTheInstallFolderIsStarted) {
    // The same stand-in, reached through a path, is not started.
    for (const std::string& name : {"../" + std::string(m_name), m_program, std::string(".."), std::string()}) {
        Ivra_Updater updater;
        updater.SetUpdaterFileName(Utf8ToWide(name));
        EXPECT_TRUE(updater.UpdaterPath().empty()) << name;
        EXPECT_FALSE(updater.IsUpdaterPresent()) << name;
        updater.ShowConfiguration();
    }
    EXPECT_EQ(Log().find("Invoking Updater"), std::string::npos);
}
