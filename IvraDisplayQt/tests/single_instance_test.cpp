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
#include <sys/stat.h>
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
