#include "Platform/process/process.h"
#include "Platform/process/tests/process_test_access.h"
#include "Platform/process/tests/process_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <optional>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace Platform::process;

namespace {

class ProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/ivra-proctest-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
    }
    void TearDown() override {
        DesktopToolsTestAccess::Restore();
        fs::remove_all(m_dir);
    }
    std::string m_dir;
};

}  // namespace

TEST_F(ProcessTest, SnapshotFindsAChildByNameAndPath) {
    const std::string probe = m_dir + "/ivra-probe-child";
    fs::copy_file("/bin/sleep", probe);
    int error = -1;
    const pid_t pid = Spawn(probe, {"ivra-probe-child", "30"}, {}, &error);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(error, kErrorSuccess);

    const std::vector<ProcessEntry> all = Snapshot();
    auto it = std::find_if(all.begin(), all.end(), [&](const ProcessEntry& e) { return e.pid == pid; });
    ASSERT_NE(it, all.end());
    EXPECT_EQ(it->imageName, "ivra-probe-child");
    EXPECT_EQ(it->parentPid, getpid());
    std::string path;
    ASSERT_TRUE(ImagePath(pid, &path));
    EXPECT_EQ(path, probe);
    EXPECT_TRUE(IsAlive(pid));
    EXPECT_NE(StartTime(pid), 0u);

    EXPECT_FALSE(WaitForExit(pid, 0));
    kill(pid, SIGTERM);
    int code = 0;
    ASSERT_TRUE(WaitForExit(pid, 10000, &code));
    EXPECT_EQ(code, 128 + SIGTERM);
    EXPECT_FALSE(IsAlive(pid));
}

TEST_F(ProcessTest, SpawnPassesArgumentsUnchangedAndReportsMissingPrograms) {
    const std::string out = m_dir + "/out";
    // Quotes, semicolons and $ reach the program as they are: nothing goes through a shell.
    const pid_t pid = Spawn("/bin/sh", {"sh", "-c", "printf '%s|' \"$@\" > \"$0\"", out, "a b", "x;y", "$HOME"});
    ASSERT_GT(pid, 0);
    int code = -1;
    ASSERT_TRUE(WaitForExit(pid, 10000, &code));
    EXPECT_EQ(code, 0);
    std::ifstream f(out);
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "a b|x;y|$HOME|");

    int error = 0;
    EXPECT_EQ(Spawn(m_dir + "/no-such-program", {}, {}, &error), -1);
    EXPECT_EQ(error, kErrorFileNotFound);
}

TEST_F(ProcessTest, SpawnUsesTheGivenEnvironment) {
    const std::string out = m_dir + "/env";
    SpawnOptions o;
    o.environment = std::vector<std::string>{"ONLY_THIS=1"};
    const pid_t pid = Spawn("/bin/sh", {"sh", "-c", "/usr/bin/env > \"$0\"", out}, o);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(WaitForExit(pid, 10000));
    std::ifstream f(out);
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("ONLY_THIS=1\n"), std::string::npos);
    EXPECT_EQ(text.find("HOME="), std::string::npos);
    const std::vector<std::string> env = UserEnvironment(getuid(), false);
    EXPECT_NE(std::find(env.begin(), env.end(), "XDG_RUNTIME_DIR=/run/user/" + std::to_string(getuid())), env.end());
    EXPECT_TRUE(std::any_of(env.begin(), env.end(), [](const std::string& e) { return e.rfind("HOME=", 0) == 0; }));
}

TEST_F(ProcessTest, OpenableTargets) {
    struct Case {
        const char* target;
        bool ok;
    } cases[] = {
        {"https://example.com/help?a=1&b=2", true},
        {"HTTP://example.com", true},
        {"mailto:someone@example.com?subject=Hi", true},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"https://example.com/\"; rm -rf ~", false},
        {"https://example.com/'x'", false},
        {"https://example.com/a b", false},
        {"https://example.com/\nline", false},
        {"https://", false},
        {"--help", false},
        {"", false},
        {"/no/such/folder", false},
    };
    for (const Case& c : cases) EXPECT_EQ(IsOpenableTarget(c.target), c.ok) << c.target;
    EXPECT_TRUE(IsOpenableTarget(m_dir));
}

TEST_F(ProcessTest, OpenWithDesktopHandsTheLinkOverAsOneArgument) {
    const std::string fifo = m_dir + "/opened";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Stand-ins for xdg-open and xdg-email that write which of them ran and what reached them.
    auto standIn = [&](const std::string& name) {
        const std::string path = m_dir + "/fake-" + name;
        std::ofstream s(path);
        s << "#!/bin/sh\nprintf '" << name << "|%s|%s\\n' \"$#\" \"$1\" > '" << fifo << "'\n";
        s.close();
        chmod(path.c_str(), 0700);
        return path;
    };
    const std::string opener = standIn("xdg-open");
    const std::string mailer = standIn("xdg-email");
    DesktopToolsTestAccess::Replace(opener, mailer);

    int error = -1;
    EXPECT_FALSE(OpenWithDesktop("file:///etc/passwd", {}, &error));
    EXPECT_EQ(error, kErrorInvalidParameter);
    EXPECT_FALSE(OpenWithDesktop("https://x/\"$(id)\"", {}, &error));

    struct Case {
        std::string target;
        std::string reached;
    } cases[] = {
        {"https://example.com/a?b=c&d=e", "xdg-open|1|https://example.com/a?b=c&d=e\n"},
        {m_dir, "xdg-open|1|" + m_dir + "\n"},
        {"mailto:help@example.com?subject=Hi&body=a%20b", "xdg-email|1|mailto:help@example.com?subject=Hi&body=a%20b\n"},
        {"MAILTO:help@example.com", "xdg-email|1|MAILTO:help@example.com\n"},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(OpenWithDesktop(c.target, {}, &error)) << c.target;
        EXPECT_EQ(ReadFifo(fifo, 10000), c.reached) << c.target;
    }
}

TEST_F(ProcessTest, TheDesktopToolsAreFixedAndNeverChosenByTheEnvironment) {
    // A program the environment names, and one found first through PATH, are never the opener.
    const std::string planted = m_dir + "/xdg-open";
    std::ofstream(planted) << "#!/bin/sh\nexit 0\n";
    chmod(planted.c_str(), 0700);
    fs::copy_file(planted, m_dir + "/xdg-email");
    const char* oldPath = getenv("PATH");
    const std::string savedPath = oldPath ? oldPath : "";
    setenv("IVRA_XDG_OPEN", planted.c_str(), 1);
    setenv("PATH", (m_dir + ":" + savedPath).c_str(), 1);

    const std::string web = DesktopOpenerFor("https://example.com/");
    const std::string folder = DesktopOpenerFor(m_dir);
    const std::string mail = DesktopOpenerFor("mailto:help@example.com");

    setenv("PATH", savedPath.c_str(), 1);
    unsetenv("IVRA_XDG_OPEN");
    EXPECT_EQ(web, "/usr/bin/xdg-open");
    EXPECT_EQ(folder, "/usr/bin/xdg-open");
    // Mail goes to xdg-email where the desktop tools have it, else to xdg-open.
    EXPECT_EQ(mail, access("/usr/bin/xdg-email", X_OK) == 0 ? "/usr/bin/xdg-email" : "/usr/bin/xdg-open");
}

// The real lookup over the login manager's session records.
TEST_F(ProcessTest, ConsoleSessionFromTheLoginManagersRecords) {
    const std::string folder = m_dir + "/sessions";
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> records;  // file name, text
        bool service;
        uint32_t id;
        std::optional<uid_t> user;
    };
    const Case cases[] = {
        {"a user on seat0",
         {{"3", "UID=1000\nSEAT=seat0\nACTIVE=1\nCLASS=user\n"}, {"c1", "UID=1001\nACTIVE=1\nCLASS=user\n"}},
         true, 3u, 1000u},
        {"an inactive seat0 session and a remote one",
         {{"4", "UID=1000\nSEAT=seat0\nACTIVE=0\n"}, {"c2", "UID=1001\nACTIVE=1\n"}}, true, kNoSession,
         std::nullopt},
        {"the login screen: nobody signed in",
         {{"5", "UID=115\nSEAT=seat0\nACTIVE=1\nCLASS=greeter\n"}}, true, 5u, std::nullopt},
        {"no console for the caller: its own session", {{"c3", "UID=1001\nACTIVE=1\n"}}, false, 1u, getuid()},
        {"not a number", {{"c7", "UID=1002\nSEAT=seat0\nACTIVE=1\n"}}, true, 1u, 1002u},
    };
    for (const Case& c : cases) {
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        for (const auto& [name, text] : c.records) std::ofstream(folder + "/" + name) << text;
        std::ofstream(folder + "/9.ref") << "UID=1\nSEAT=seat0\nACTIVE=1\n";  // not a record
        const ConsoleSession s = ConsoleSessionFromRecords(folder, c.service);
        EXPECT_EQ(s.id, c.id) << c.what;
        EXPECT_EQ(s.user, c.user) << c.what;
    }
    EXPECT_EQ(ConsoleSessionFromRecords(m_dir + "/missing", true).id, kNoSession);
    const ConsoleSession own = ConsoleSessionFromRecords(m_dir + "/missing", false);
    EXPECT_EQ(own.user, std::optional<uid_t>(getuid()));
}

TEST_F(ProcessTest, ConsoleSessionCanBeNamedForTests) {
    setenv("IVRA_CONSOLE_SESSION", "7:1234", 1);
    ConsoleSession s = ActiveConsoleSession();
    EXPECT_EQ(s.id, 7u);
    ASSERT_TRUE(s.user.has_value());
    EXPECT_EQ(*s.user, 1234u);
    setenv("IVRA_CONSOLE_SESSION", "3:", 1);
    s = ActiveConsoleSession();
    EXPECT_EQ(s.id, 3u);
    EXPECT_FALSE(s.user.has_value());
    setenv("IVRA_CONSOLE_SESSION", "none", 1);
    EXPECT_EQ(ActiveConsoleSession().id, kNoSession);
    unsetenv("IVRA_CONSOLE_SESSION");
}
