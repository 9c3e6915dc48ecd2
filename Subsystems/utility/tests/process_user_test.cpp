#include "Subsystems/utility/Ivra_Process.h"

#include "Platform/identity/identity.h"
#include "Subsystems/utility/Ivra_Text.h"
#include "Platform/process/tests/process_test_access.h"
#include "Platform/process/tests/process_test_support.h"
#include "Subsystems/utility/tests/process_identity_test_access.h"
#include "Subsystems/utility/tests/system_fixture.h"

#include <sys/stat.h>

using namespace Ivra::Utility;

namespace {

// A stand-in program that writes its user id and arguments, one a line, into a FIFO.
class ProcessUserTest : public SystemFixture {
protected:
    void SetUp() override {
        SystemFixture::SetUp();
        chmod(m_dir.c_str(), 0755);  // a program started as another user must reach the FIFO
        m_fifo = m_dir + "/out.fifo";
        ASSERT_EQ(mkfifo(m_fifo.c_str(), 0666), 0);
        chmod(m_fifo.c_str(), 0666);
        m_program = m_dir + "/peer.sh";
        std::ofstream s(m_program);
        s << "#!/bin/sh\n{ id -u; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } > '" << m_fifo << "'\n";
        s.close();
        chmod(m_program.c_str(), 0755);
        Platform::process::DesktopToolsTestAccess::Replace(m_program, m_program);
        SetConsole(std::to_string(getuid()));
    }
    void TearDown() override {
        Platform::process::DesktopToolsTestAccess::Restore();
        unsetenv("IVRA_CONSOLE_SESSION");
        unsetenv("IVRA_SERVICE_IDENTITY");
        unsetenv("XDG_CONFIG_HOME");
        unsetenv("XDG_DATA_HOME");
        Ivra_Process::ProcessIdentityTestAccess::ResetUserSystem();
        SystemFixture::TearDown();
    }
    static void SetConsole(const std::string& user) { setenv("IVRA_CONSOLE_SESSION", ("1:" + user).c_str(), 1); }
    bool BecomeSystem() {
        if (geteuid() != 0) return false;
        setenv("IVRA_SERVICE_IDENTITY", "LocalSystem", 1);
        Ivra_Process::ProcessIdentityTestAccess::ResetUserSystem();
        return Ivra_Process::IsUserSystem();
    }
    std::string Me() const { return std::to_string(getuid()) + "\n"; }
    std::string m_fifo, m_program;
};

}  // namespace

TEST_F(ProcessUserTest, ConsoleUserSidWithoutSystemRights) {
    EXPECT_EQ(GetSIDForCurrentConsoleUser(3), Utf8ToWide(Platform::identity::SidForUser(getuid())));
    EXPECT_TRUE(Ivra_Process::IsConsoleUserLoggedOn());
    // Nobody signed in: one attempt only, even for the longest wait.
    SetConsole("");
    ClearLog();
    EXPECT_TRUE(GetSIDForCurrentConsoleUser(-1).empty());
    EXPECT_FALSE(Ivra_Process::IsConsoleUserLoggedOn());
    const std::string log = Log();
    EXPECT_EQ(Count(log, "WTSQueryUserToken - retry count = "), 1u);
    EXPECT_NE(log.find("WTSQueryUserToken - retry count = 0, failed with error = 0x000003F0"), std::string::npos);
    EXPECT_NE(log.find("WTSQueryUserToken - Unable to get the user token. User is System: 0"), std::string::npos);
}

TEST_F(ProcessUserTest, ConsoleUserSidAsSystemWaitsForASignIn) {
    if (!BecomeSystem()) GTEST_SKIP() << "needs root";
    SetConsole("");
    ClearLog();
    EXPECT_TRUE(GetSIDForCurrentConsoleUser(1).empty());
    const std::string log = Log();
    EXPECT_EQ(Count(log, "WTSQueryUserToken - retry count = "), 4u);
    EXPECT_NE(log.find("User is System: 1"), std::string::npos);
    SetConsole("1000");
    EXPECT_EQ(GetSIDForCurrentConsoleUser(3), L"S-1-5-21-0-0-0-1000");
    EXPECT_NE(Log().find("WTSQueryUserToken - Successfully got the user token."), std::string::npos);
}

TEST_F(ProcessUserTest, CreateProcessAsConsoleUserPassesSeparateArguments) {
    const std::wstring program = Utf8ToWide(m_program);
    struct Case {
        const wchar_t* arguments;
        std::string received;
    } cases[] = {
        {nullptr, ""},
        {L"", ""},
        {L"-session 1", "-session\n1\n"},
        {L"\"two words\" $(id) ;x", "two words\n$(id)\n;x\n"},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(Ivra_Process::CreateProcessAsConsoleUser(program.c_str(), c.arguments));
        EXPECT_EQ(ReadFifo(m_fifo), Me() + c.received);
    }
    setenv("IVRA_CONSOLE_SESSION", "none", 1);
    ClearLog();
    EXPECT_FALSE(Ivra_Process::CreateProcessAsConsoleUser(program.c_str(), nullptr));
    const std::string log = Log();
    EXPECT_NE(log.find("WTSGetActiveConsoleSessionId indicates that there is no session attached to the physical console!"),
              std::string::npos);
    EXPECT_NE(log.find("Unable to duplicate token for current user. Do you have permissions to do so?"), std::string::npos);
}

TEST_F(ProcessUserTest, ProgramsStartedForTheUserAreNotSystem) {
    if (!BecomeSystem()) GTEST_SKIP() << "needs root";
    // The console user is root here: only the missing service marker keeps the new program from being SYSTEM.
    const std::string script = m_dir + "/env.sh";
    std::ofstream(script) << "#!/bin/sh\nprintf '%s|%s\\n' \"${IVRA_SERVICE_IDENTITY-unset}\" \"$HOME\" > '" << m_fifo << "'\n";
    chmod(script.c_str(), 0755);
    ASSERT_TRUE(Ivra_Process::CreateProcessAsConsoleUser(Utf8ToWide(script).c_str(), nullptr));
    const std::string got = ReadFifo(m_fifo);
    EXPECT_EQ(got.substr(0, 6), "unset|") << got;
}

TEST_F(ProcessUserTest, CreateProcessAsAnotherConsoleUser) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    SetConsole("65534");
    ASSERT_TRUE(Ivra_Process::CreateProcessAsConsoleUser(Utf8ToWide(m_program), std::vector<std::wstring>{L"x"}));
    EXPECT_EQ(ReadFifo(m_fifo), "65534\nx\n");
}

TEST_F(ProcessUserTest, OpenURLInTheUsersSession) {
    ASSERT_TRUE(Ivra_Process::OpenURL(L"https://help.example.com/a?b=1&c=2"));
    EXPECT_EQ(ReadFifo(m_fifo), Me() + "https://help.example.com/a?b=1&c=2\n");
    std::string log = Log();
    EXPECT_NE(log.find("Attempting to open URL [https://help.example.com/a?b=1&c=2]"), std::string::npos);
    EXPECT_NE(log.find("Using ShellExecute to open the URL..."), std::string::npos);

    for (const wchar_t* bad : {L"file:///etc/passwd", L"https://x/\"; id", L"javascript:alert(1)"}) {
        ClearLog();
        EXPECT_FALSE(Ivra_Process::OpenURL(bad)) << WideToUtf8(bad);
        EXPECT_EQ(Log().find("Using ShellExecute"), std::string::npos);
    }
}

TEST_F(ProcessUserTest, OpenURLAsSystem) {
    if (!BecomeSystem()) GTEST_SKIP() << "needs root";
    ASSERT_TRUE(Ivra_Process::OpenURL(L"https://help.example.com/"));
    EXPECT_EQ(ReadFifo(m_fifo), Me() + "https://help.example.com/\n");
    EXPECT_NE(Log().find("Attempting to open URL as the current console user..."), std::string::npos);

    // A link that makes a command line of 4096 characters is refused and starts nothing.
    const size_t overhead = m_program.size() + 5;
    const std::wstring longUrl = L"https://x.example/" + std::wstring(4096 - overhead - 18, L'a');
    ClearLog();
    EXPECT_FALSE(Ivra_Process::OpenURL(longUrl));
    EXPECT_NE(Log().find("URL is too long."), std::string::npos);
    EXPECT_TRUE(ReadFifo(m_fifo, 300).empty());
    EXPECT_TRUE(Ivra_Process::OpenURL(longUrl.substr(0, longUrl.size() - 1)));
    EXPECT_FALSE(ReadFifo(m_fifo).empty());

    setenv("IVRA_CONSOLE_SESSION", "none", 1);
    EXPECT_FALSE(Ivra_Process::OpenURL(L"https://help.example.com/"));
    EXPECT_NE(Log().find("No active console session found."), std::string::npos);
}

TEST_F(ProcessUserTest, OpenMailURI) {
    EXPECT_FALSE(OpenMailURI(nullptr));
    std::string log = Log();
    EXPECT_NE(log.find("ERROR: Null URI passed into OpenMailURI."), std::string::npos);
    EXPECT_EQ(log.find("Attempting to open mail URI"), std::string::npos);

    ASSERT_TRUE(OpenMailURI(L"mailto:help@example.com?subject=Question"));
    EXPECT_EQ(ReadFifo(m_fifo), Me() + "mailto:help@example.com?subject=Question\n");
    EXPECT_NE(Log().find("Using ShellExecute to open the mail URI..."), std::string::npos);
    EXPECT_FALSE(OpenMailURI(L"https://example.com"));
    EXPECT_FALSE(OpenMailURI(L"mailto:a@b.c\" ; id"));
}

TEST_F(ProcessUserTest, OpenMailURIAsSystemUsesTheUsersMailProgram) {
    if (!BecomeSystem()) GTEST_SKIP() << "needs root";
    setenv("XDG_CONFIG_HOME", (m_dir + "/config").c_str(), 1);
    setenv("XDG_DATA_HOME", (m_dir + "/data").c_str(), 1);
    EXPECT_FALSE(OpenMailURI(L"mailto:help@example.com"));
    EXPECT_NE(Log().find("Failed to get the default web mail client path for the current console user!"),
              std::string::npos);

    std::filesystem::create_directories(m_dir + "/config");
    std::filesystem::create_directories(m_dir + "/data/applications");
    std::ofstream(m_dir + "/config/mimeapps.list") << "[Default Applications]\nx-scheme-handler/mailto=test-mail.desktop;\n";
    std::ofstream(m_dir + "/data/applications/test-mail.desktop")
        << "[Desktop Entry]\nType=Application\nName=Mail\nExec=" << m_program << " --compose %u\n";
    EXPECT_EQ(Ivra_Process::GetDefaultMailClientPath(), Utf8ToWide(m_program));
    ASSERT_TRUE(OpenMailURI(L"mailto:help@example.com?subject=a%20b"));
    EXPECT_EQ(ReadFifo(m_fifo), Me() + "mailto:help@example.com?subject=a%20b\n");
}

TEST_F(ProcessUserTest, TimerResolutionRequestsComeInPairs) {
    EXPECT_TRUE(Ivra_Process::SetMinimumTimerResolution(1));
    EXPECT_TRUE(Ivra_Process::SetMinimumTimerResolution(1));
    EXPECT_TRUE(Ivra_Process::ClearMinimumTimerResolution(1));
    EXPECT_TRUE(Ivra_Process::ClearMinimumTimerResolution(1));
    EXPECT_FALSE(Ivra_Process::ClearMinimumTimerResolution(1));
    EXPECT_FALSE(Ivra_Process::SetMinimumTimerResolution(0));
    const std::string log = Log();
    EXPECT_EQ(Count(log, "Setting minimum timer resolution to 1 ms"), 2u);
    EXPECT_EQ(Count(log, "Clearing minimum timer resolution from 1 ms"), 3u);
    EXPECT_NE(log.find("Error clearing minimum timer resolution 97"), std::string::npos);
    EXPECT_NE(log.find("Error setting minimum timer resolution 97"), std::string::npos);
}

TEST(ProcessCommandLine, SplitsLikeACommandLine) {
    EXPECT_EQ(Ivra_Process::SplitCommandLine(L"  a  \"b c\" d\\\"e \"\" "),
              (std::vector<std::wstring>{L"a", L"b c", L"d\"e", L""}));
    EXPECT_TRUE(Ivra_Process::SplitCommandLine(L"").empty());
}
