// The single-instance guard between real processes: the guard program (ivra-instance-child) started twice
// on one runtime folder.
#include "IvraDisplayQt/app/SingleApplication.h"
#include "IvraDisplayQt/tests/child_process.h"
#include "Platform/sync/sync.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDataStream>
#include <QLocalSocket>

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

using IvraTest::ChildProcess;

namespace {

class SingleInstance : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/ivra-instance-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        chmod(m_dir.c_str(), 0700);
        m_env = {"IVRA_RUNTIME_DIR=" + m_dir};
    }
    void TearDown() override {
        const std::string cmd = "rm -rf '" + m_dir + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    std::unique_ptr<ChildProcess> start(std::vector<std::string> args = {}) {
        args.insert(args.begin(), IVRA_INSTANCE_CHILD_PATH);
        auto c = std::make_unique<ChildProcess>(args, m_env);
        return c;
    }
    std::string socketPath() const { return m_dir + "/ivra.instance"; }

    std::string m_dir;
    std::vector<std::string> m_env;
};

TEST_F(SingleInstance, ASecondStartWakesTheFirstAndForwardsOnlyTheSignInAnswer) {
    auto first = start();
    ASSERT_EQ(first->readLine(5000), "first");

    struct Case {
        std::vector<std::string> args;
        const char* forwarded;  // null: nothing reaches the account flow
    } cases[] = {
        {{}, nullptr},
        {{"ivra://auth/success?code=abc&state=s1"}, "ivra://auth/success?code=abc&state=s1"},
        {{"ivra://auth/failure?code=abc"}, nullptr},
        {{"IVRA://AUTH/SUCCESS?code=abc"}, nullptr},  // exact case only
        {{"/SHOW"}, nullptr},
    };
    for (const Case& c : cases) {
        const auto begin = std::chrono::steady_clock::now();
        auto second = start(c.args);
        EXPECT_EQ(second->readLine(5000), "handed-over");
        EXPECT_EQ(second->wait(5000), 0);
        EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(1));
        EXPECT_EQ(first->readLine(5000), "show");
        if (c.forwarded) {
            EXPECT_EQ(first->readLine(5000), std::string("auth ") + c.forwarded);
        }
    }
    EXPECT_EQ(first->readLine(300), "") << "nothing else was acted on";
    first->closeInput();
    EXPECT_EQ(first->wait(5000), 0);
}

TEST_F(SingleInstance, ItsOwnSignInAnswerIsHeldUntilTheInterfaceHasStarted) {
    auto first = start({"ivra://auth/success?code=own"});
    ASSERT_EQ(first->readLine(5000), "first");
    EXPECT_EQ(first->readLine(300), "");
    first->writeInput("u\n");
    EXPECT_EQ(first->readLine(5000), "auth ivra://auth/success?code=own");
    first->writeInput("u\n");
    EXPECT_EQ(first->readLine(300), "") << "handed on once";
}

TEST_F(SingleInstance, AKilledFirstInstanceLeavesNothingThatBlocksTheNext) {
    auto first = start();
    ASSERT_EQ(first->readLine(5000), "first");
    first->kill(SIGKILL);
    first->wait(5000);
    struct stat st;
    ASSERT_EQ(stat(socketPath().c_str(), &st), 0) << "the killed instance's socket is still there";

    auto next = start();
    EXPECT_EQ(next->readLine(5000), "first");
    auto third = start({"ivra://auth/success?x=1"});
    EXPECT_EQ(third->readLine(5000), "handed-over");
    EXPECT_EQ(next->readLine(5000), "show");
    EXPECT_EQ(next->readLine(5000), "auth ivra://auth/success?x=1");
}

// Raw clients against the first instance: an oversized message, a truncated one and a silent peer.
TEST_F(SingleInstance, OversizedSplitAndSilentMessagesAreBounded) {
    auto first = start();
    ASSERT_EQ(first->readLine(5000), "first");
    int argc = 1;
    char name[] = "test";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);

    auto connect = [&](QLocalSocket& s) {
        s.connectToServer(QString::fromStdString(socketPath()));
        return s.waitForConnected(2000);
    };
    {  // a length word far beyond the bound: closed at once, nothing forwarded
        QLocalSocket s;
        ASSERT_TRUE(connect(s));
        const char huge[] = {0x10, 0x00, 0x00, 0x00, 0x00, 0x69};
        s.write(huge, sizeof(huge));
        s.flush();
        EXPECT_TRUE(s.state() == QLocalSocket::UnconnectedState || s.waitForDisconnected(3000));
        EXPECT_EQ(first->readLine(3000), "show");
    }
    {  // a message that arrives in two parts is read whole
        QLocalSocket s;
        ASSERT_TRUE(connect(s));
        QByteArray bytes;
        QDataStream out(&bytes, QIODevice::WriteOnly);
        out.setVersion(19);
        out << QStringLiteral("ivra://auth/success?split=1");
        s.write(bytes.left(7));
        s.flush();
        s.waitForBytesWritten(1000);
        EXPECT_EQ(first->readLine(3000), "show");
        usleep(200 * 1000);
        s.write(bytes.mid(7));
        s.flush();
        s.waitForBytesWritten(1000);
        EXPECT_EQ(first->readLine(3000), "auth ivra://auth/success?split=1");
    }
    {  // a peer that says nothing is closed after the message time-out
        QLocalSocket s;
        ASSERT_TRUE(connect(s));
        EXPECT_EQ(first->readLine(3000), "show");
        const auto begin = std::chrono::steady_clock::now();
        EXPECT_TRUE(s.waitForDisconnected(SingleApplication::kMessageTimeoutMs + 3000));
        EXPECT_GE(std::chrono::steady_clock::now() - begin,
                  std::chrono::milliseconds(SingleApplication::kMessageTimeoutMs - 500));
    }
    auto second = start();
    EXPECT_EQ(second->readLine(5000), "handed-over") << "the instance still serves";
}

// A connection from another user is refused (SO_PEERCRED): the first instance runs as "nobody" and this
// test, as root, connects to its socket.
TEST_F(SingleInstance, AnotherUsersConnectionIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the first instance as another user";
    const passwd* nobody = getpwnam("nobody");
    if (!nobody) GTEST_SKIP() << "no user 'nobody' on this machine";
    ASSERT_EQ(chown(m_dir.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    auto first = std::make_unique<ChildProcess>(std::vector<std::string>{IVRA_INSTANCE_CHILD_PATH}, m_env,
                                                nobody->pw_uid, nobody->pw_gid);
    const std::string line = first->readLine(5000);
    if (line.empty() && first->wait(2000) >= 126) GTEST_SKIP() << "the guard program cannot run as 'nobody' from this checkout";
    ASSERT_EQ(line, "first");
    int argc = 1;
    char name[] = "test";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    QLocalSocket s;
    s.connectToServer(QString::fromStdString(socketPath()));
    ASSERT_TRUE(s.waitForConnected(2000)) << "root reaches the socket despite the folder's mode";
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    out.setVersion(19);
    out << QStringLiteral("ivra://auth/success?forged=1");
    s.write(bytes);
    s.flush();
    EXPECT_TRUE(s.state() == QLocalSocket::UnconnectedState || s.waitForDisconnected(3000));
    EXPECT_EQ(first->readLine(1000), "") << "neither shown nor forwarded";
}

}  // namespace

namespace {

// An old instance that is shutting down (it holds the shut-down mutex, here this test does): the new start
// waits for its guard's termination event and for the mutex, then decides by the instance marker.
TEST_F(SingleInstance, AStartDuringAnOldInstancesShutDownWaitsForItThenRuns) {
    using namespace Platform::sync;
    setenv("IVRA_RUNTIME_DIR", m_dir.c_str(), 1);
    auto shutdownMutex = Mutex::CreateNamed(SingleApplication::kShutdownMutexName, true);
    auto termination = Event::CreateNamed(SingleApplication::kTerminationEventName, true, false);
    ASSERT_TRUE(shutdownMutex && termination);

    const auto begin = std::chrono::steady_clock::now();
    auto next = start();
    EXPECT_EQ(next->readLine(300), "") << "it waits for the old instance";
    termination->Set();     // the old guard is gone
    usleep(300 * 1000);
    shutdownMutex->Release();  // the old main object is gone
    EXPECT_EQ(next->readLine(20000), "first");
    const auto took = std::chrono::steady_clock::now() - begin;
    EXPECT_GE(took, std::chrono::milliseconds(2500)) << "2 s of events pass after the hand-over";
    EXPECT_LT(took, std::chrono::milliseconds(17000)) << "the waits are bounded";
    unsetenv("IVRA_RUNTIME_DIR");
}

}  // namespace

namespace {

// Sends bytes to a local socket as another user (root only) and waits until that sender has ended.
void SendAs(uid_t uid, const std::string& path, const QByteArray& bytes) {
    const pid_t pid = fork();
    if (pid == 0) {
        if (setgid(uid) != 0 || setuid(uid) != 0) _exit(126);
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
        if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) _exit(1);
        if (write(fd, bytes.constData(), size_t(bytes.size())) != bytes.size()) _exit(2);
        char c;
        while (read(fd, &c, 1) > 0) {
        }
        _exit(0);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the sender as " << uid << " could not send";
}

// The guard of an instance of the service identity, with a login manager of our own on a private bus whose
// session 2 belongs to the console user (1000) and session 3 is the login screen.
class SystemInstance : public SingleInstance {
protected:
    static constexpr uid_t kConsoleUser = 1000;
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root to be the service identity and to act as other users";
        SingleInstance::SetUp();
        m_system = m_dir + "/system";
        const std::string bus = "unix:path=" + m_dir + "/bus";
        m_bus = std::make_unique<ChildProcess>(std::vector<std::string>{"/usr/bin/dbus-daemon", "--session", "--nofork",
                                                                        "--nopidfile", "--address=" + bus},
                                               std::vector<std::string>{});
        for (int i = 0; i < 200 && access((m_dir + "/bus").c_str(), F_OK) != 0; ++i) usleep(25 * 1000);
        m_logind = std::make_unique<ChildProcess>(std::vector<std::string>{IVRA_FAKE_LOGIND_PATH},
                                                  std::vector<std::string>{"DBUS_SYSTEM_BUS_ADDRESS=" + bus});
        ASSERT_EQ(m_logind->readLine(10000), "ready");
        for (const char* command : {"add 2 1000 :5 user", "add 3 0 :6 greeter", "activate 2"}) {
            m_logind->writeInput(std::string(command) + "\n");
            ASSERT_EQ(m_logind->readLine(5000), std::string("ok ") + command);
        }
        // The console user's own runtime folder.
        m_userRuntime = m_dir + "/user";
        ASSERT_EQ(mkdir(m_userRuntime.c_str(), 0700), 0);
        ASSERT_EQ(chown(m_userRuntime.c_str(), kConsoleUser, kConsoleUser), 0);
        ASSERT_EQ(chmod(m_dir.c_str(), 0755), 0);
        m_systemEnv = {"IVRA_RUNTIME_DIR=" + m_dir + "/root", "IVRA_SYSTEM_RUNTIME_DIR=" + m_system,
                       "IVRA_SERVICE_IDENTITY=LocalSystem", "DBUS_SYSTEM_BUS_ADDRESS=" + bus};
    }
    void TearDown() override {
        if (IsSkipped()) return;
        m_logind.reset();
        m_bus.reset();
        SingleInstance::TearDown();
    }
    std::unique_ptr<ChildProcess> startSystem(const std::string& session) {
        std::vector<std::string> env = m_systemEnv;
        env.push_back("XDG_SESSION_ID=" + session);
        return std::make_unique<ChildProcess>(std::vector<std::string>{IVRA_INSTANCE_CHILD_PATH}, env);
    }
    // A start as the console user: its own runtime folder, the machine's runtime folder of the service identity.
    std::unique_ptr<ChildProcess> startAsUser(uid_t uid, const std::string& runtime, const std::string& argument) {
        return std::make_unique<ChildProcess>(
            std::vector<std::string>{IVRA_INSTANCE_CHILD_PATH, argument},
            std::vector<std::string>{"IVRA_RUNTIME_DIR=" + runtime, "IVRA_SYSTEM_RUNTIME_DIR=" + m_system},
            int(uid), int(uid));
    }
    std::string systemSocket() const { return m_system + "/ivra.instance"; }

    std::string m_system, m_userRuntime;
    std::vector<std::string> m_systemEnv;
    std::unique_ptr<ChildProcess> m_bus, m_logind;
};

}  // namespace

// The console user's `ivra ivra://auth/success?...` reaches the service identity's instance, which takes the
// answer from that user and nothing else: not another message of theirs, not the window, and no message
// of another user or of the login screen's.
TEST_F(SystemInstance, TakesTheSignInAnswerOfTheConsoleUserOnly) {
    auto first = startSystem("2");
    const std::string line = first->readLine(10000);
    ASSERT_EQ(line, "first");
    struct stat st {};
    ASSERT_EQ(lstat(m_system.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 0777, 0755u) << "others enter, only root changes it";

    auto handed = startAsUser(kConsoleUser, m_userRuntime, "ivra://auth/success?code=console&state=s2");
    const std::string handedLine = handed->readLine(10000);
    if (handedLine.empty() && handed->wait(2000) >= 126) GTEST_SKIP() << "the guard program cannot run as user 1000";
    EXPECT_EQ(handedLine, "handed-over");
    EXPECT_EQ(handed->wait(5000), 0);
    EXPECT_EQ(first->readLine(5000), "auth ivra://auth/success?code=console&state=s2") << "the window is not the user's to ask for";

    // The console user's other messages, and the answer from anybody else, are refused.
    const passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    SendAs(kConsoleUser, systemSocket(), SingleApplication::MessageBytes(QStringLiteral("/SHOW")));
    SendAs(kConsoleUser, systemSocket(), SingleApplication::MessageBytes(QStringLiteral("ivra://auth/failure?x=1")));
    SendAs(nobody->pw_uid, systemSocket(), SingleApplication::MessageBytes(QStringLiteral("ivra://auth/success?forged=1")));
    EXPECT_EQ(first->readLine(1500), "") << "neither shown nor forwarded";
    // Another user's start with an answer: the instance does not take it.
    const std::string nobodyRuntime = m_dir + "/nobody";
    ASSERT_EQ(mkdir(nobodyRuntime.c_str(), 0700), 0);
    ASSERT_EQ(chown(nobodyRuntime.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    auto other = startAsUser(nobody->pw_uid, nobodyRuntime, "ivra://auth/success?forged=2");
    EXPECT_FALSE(other->readLine(10000).empty());
    EXPECT_EQ(first->readLine(1500), "") << "another user's answer was taken";
    first->closeInput();
    EXPECT_EQ(first->wait(5000), 0);
}

// Running in the login screen's session (no user has signed in there), the instance takes no answer at all.
TEST_F(SystemInstance, InTheLoginScreensSessionNobodysAnswerIsTaken) {
    auto first = startSystem("3");
    ASSERT_EQ(first->readLine(10000), "first");
    SendAs(kConsoleUser, systemSocket(), SingleApplication::MessageBytes(QStringLiteral("ivra://auth/success?code=x")));
    EXPECT_EQ(first->readLine(1500), "");
    first->closeInput();
    EXPECT_EQ(first->wait(5000), 0);
}
