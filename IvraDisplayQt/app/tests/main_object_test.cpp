// The main application object: its construction and shut-down order through the observer, the
// window-system events' state, the diagnostic keys; and the logind events from a private bus with a fake
// logind on it.
#include "IvraDisplayQt/app/IvraDebugPanel.h"
#include "IvraDisplayQt/app/IvraDisplayQt.h"
#include "IvraDisplayQt/app/IvraPlatformEvents.h"
#include "IvraDisplayQt/tests/child_process.h"
#include "Subsystems/IvraUI/UiSignals.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <cstdlib>
#include <string>
#include <vector>

using IvraTest::ChildProcess;

namespace {

QCoreApplication* App() {
    static int argc = 1;
    static char name[] = "main_object_test";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* app = new QCoreApplication(argc, argv);
    return app;
}

void SpinUntil(const std::function<bool()>& done, int ms) {
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
}

class Steps final : public IvraMainObserver {
public:
    void mainStep(const std::string& step) override { steps.push_back(step); }
    std::vector<std::string> steps;
};

class Messages final : public IvraMessagePort {
public:
    void showWarning(const QString&, const QString& text) override { warnings.push_back(text.toStdString()); }
    bool askYesNo(const QString& title, const QString&, const QString&, const QString&) override {
        questions.push_back(title.toStdString());
        return answer;
    }
    std::vector<std::string> warnings, questions;
    bool answer = false;
};

class MainObject : public ::testing::Test {
protected:
    void SetUp() override {
        App();
        char tmpl[] = "/tmp/ivra-mainobj-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_root = tmpl;
        setenv("IVRA_ROOT", m_root.c_str(), 1);
        setenv("IVRA_RUNTIME_DIR", (m_root + "/run").c_str(), 1);
        setenv("TMPDIR", (m_root + "/").c_str(), 1);
    }
    void TearDown() override {
        const std::string cmd = "rm -rf '" + m_root + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    std::unique_ptr<IvraDisplayQt> make() {
        IvraMainOptions o;  // no roles: the engine's lower floors only, no listener on the machine's ports
        o.observer = &steps;
        o.messages = &messages;
        return std::make_unique<IvraDisplayQt>(o);
    }
    std::string m_root;
    Steps steps;
    Messages messages;
};

TEST_F(MainObject, ConstructionAndShutDownInOrder) {
    auto main = make();
    const std::vector<std::string> built = {
        "constructed members", "counted session", "started crash reporter", "engine: constructed settings",
        "engine: constructed protocol ports", "engine: constructed video program", "constructed engine",
        "connected requests", "before InitUi", "after InitUi", "started engine", "constructed IvraDisplayQt"};
    EXPECT_EQ(steps.steps, built);
    EXPECT_EQ(main->settings().value(IvraSettingsStore::MainStore, QStringLiteral("SessionCount")).toInt(), 1);
    EXPECT_EQ(main->settings().value(IvraSettingsStore::MainStore, QStringLiteral("InitUICount")).toInt(), 1);
    EXPECT_EQ(&main->settings(), &main->engine()->settings()) << "one settings store: the engine's rooms read the program's";
    EXPECT_EQ(main->startClientThread().IsRunning(), false);

    bool finished = false;
    QObject::connect(main.get(), &IvraDisplayQt::shutdownFinished, [&] { finished = true; });
    steps.steps.clear();
    main->exitApplication();
    main->exitApplication();  // a second stop request changes nothing
    EXPECT_TRUE(main->isShuttingDown());
    SpinUntil([&] { return finished; }, 5000);
    EXPECT_TRUE(finished);
    main.reset();
    EXPECT_EQ(steps.steps, (std::vector<std::string>{"shutting down", "stopped engine", "destruct IvraDisplayQt",
                                                     "destructed IvraDisplayQt"}));
}

TEST_F(MainObject, DestroyedRightAfterTheStopRequest) {
    auto main = make();
    main->exitApplication();
    main.reset();  // the shut-down thread is still running or just done: neither hangs nor crashes
    SUCCEED();
}

TEST_F(MainObject, TheTraysQuitStopsAtOnce) {
    auto main = make();
    emit UiSignals::instance()->quitApplication();
    EXPECT_TRUE(main->isShuttingDown());
    EXPECT_TRUE(messages.questions.empty()) << "the user chose it in the menu: no second question";
}

TEST_F(MainObject, QuitAsksAndCancelKeepsRunning) {
    auto main = make();
    messages.answer = false;
    main->exitClicked();
    EXPECT_EQ(messages.questions, std::vector<std::string>{"Are you sure you want to quit?"});
    EXPECT_FALSE(main->isShuttingDown());
    messages.answer = true;
    main->exitClicked();
    EXPECT_TRUE(main->isShuttingDown());
}

TEST_F(MainObject, SessionEndOnlyWhenItReallyEnds) {
    auto main = make();
    main->handleWindowSystemEvent({IvraWindowSystemEvent::EndSession, false});
    EXPECT_FALSE(main->isShuttingDown()) << "a cancelled session end does not exit";
    main->handleWindowSystemEvent({IvraWindowSystemEvent::EndSession, true});
    EXPECT_TRUE(main->isShuttingDown());
    EXPECT_EQ(main->settings().value(IvraSettingsStore::MainStore, QStringLiteral("ImproperShutdown")).toString(),
              QStringLiteral("0"));
}

TEST_F(MainObject, PowerAndLockState) {
    auto main = make();
    using E = IvraWindowSystemEvent;
    main->handleWindowSystemEvent({E::Suspend, true});
    EXPECT_TRUE(main->systemSuspended());
    EXPECT_TRUE(main->isSuspended());
    main->handleWindowSystemEvent({E::MonitorPower, true});  // monitor on while suspended: still suspended
    EXPECT_TRUE(main->systemSuspended());
    main->handleWindowSystemEvent({E::Resume, false});
    EXPECT_FALSE(main->systemSuspended());
    EXPECT_FALSE(main->isSuspended());

    main->handleWindowSystemEvent({E::SessionLock, false});
    EXPECT_TRUE(main->sessionLocked());
    EXPECT_FALSE(main->lockedWhileConnected()) << "no remote session";
    main->handleWindowSystemEvent({E::SessionUnlock, false});
    EXPECT_FALSE(main->sessionLocked());
    EXPECT_FALSE(main->relockOnSessionEnd());
    for (E::Kind k : {E::SysColorChange, E::ThemeChange, E::SettingChange, E::DisplayChange, E::AppActivation})
        EXPECT_FALSE(main->handleWindowSystemEvent({k, true})) << "never consumed";
}

TEST_F(MainObject, DiagnosticKeys) {
    auto main = make();
    EXPECT_FALSE(IvraDisplayQt::relayTestMode());
    EXPECT_TRUE(main->handleHotKey(Qt::Key_R));
    EXPECT_TRUE(IvraDisplayQt::relayTestMode());
    EXPECT_STREQ(std::getenv("IVRA_RDP_CLIENT_FAIL_TCP_LOCAL"), "1") << "the viewer's start does not see the switch";
    EXPECT_STREQ(std::getenv("IVRA_RDP_CLIENT_FAIL_UDP_LOCAL"), "1");
    EXPECT_TRUE(main->handleHotKey(Qt::Key_R));
    EXPECT_FALSE(IvraDisplayQt::relayTestMode()) << "twice: off again";
    EXPECT_STREQ(std::getenv("IVRA_RDP_CLIENT_FAIL_TCP_LOCAL"), "0");
    EXPECT_STREQ(std::getenv("IVRA_RDP_CLIENT_FAIL_UDP_LOCAL"), "0");
    EXPECT_TRUE(main->handleHotKey(Qt::Key_2));
    EXPECT_TRUE(main->handleHotKey(Qt::Key_1));
    EXPECT_EQ(messages.warnings,
              (std::vector<std::string>{"Relay/proxy test mode enabled for RDP client.\n\n",
                                        "Relay/proxy test mode disabled for RDP client.",
                                        "Log mode is now detailed.  Note that this level of logging may impact the "
                                        "speed/performance of some program features.",
                                        "Log mode is now normal."}));
    EXPECT_FALSE(main->handleHotKey(Qt::Key_Q));
}

TEST(DebugPanel, Layout) {
    EXPECT_EQ(IvraDebugPanel::FontHeightForDpi(144), 25);
    EXPECT_EQ(IvraDebugPanel::FontHeightForDpi(0), 17);
    IvraDebugPanel::Layout l = IvraDebugPanel::LayoutFor("", 6, 13, 1080);
    EXPECT_EQ(l.columns, 60);
    EXPECT_EQ(l.lines, 6);
    EXPECT_EQ(l.textTop, 1080 - 13 * 9);
    EXPECT_EQ(l.textBottom, 1080 - 13 * 3);
    EXPECT_EQ(l.frameLeft, 18);
    EXPECT_EQ(l.frameRight, 6 * 60 + 22);
    EXPECT_EQ(l.frameTop, l.textTop - 2);
    const std::string seven = "1\n2\n3\n4\n5\n6\n7\n";  // a final line feed starts no line
    EXPECT_EQ(IvraDebugPanel::LayoutFor(seven, 6, 13, 1080).lines, 7);
    EXPECT_EQ(IvraDebugPanel::LayoutFor(std::string(70, 'x'), 6, 13, 1080).columns, 70);
}

TEST(DebugPanel, OnTwiceIsOneThreadAndOffJoinsIt) {
    IvraDebugPanel& p = IvraDebugPanel::instance();
    p.switchOff();  // while off: only the desktop is drawn again
    EXPECT_FALSE(p.running());
    p.switchOn();
    p.switchOn();
    EXPECT_TRUE(p.running());
    for (int i = 0; i < 20; ++i) {  // quick off and on again never leaves two threads
        p.switchOff();
        p.switchOn();
    }
    p.shutdown();
    EXPECT_FALSE(p.running());
}

// A private bus (dbus-daemon --session) with a fake logind on it: the signals become the records.
TEST(LogindEvents, FromAPrivateBus) {
    App();
    ChildProcess bus({"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address=1"}, {});
    const std::string address = bus.readLine(5000);
    if (address.empty()) GTEST_SKIP() << "dbus-daemon could not start";
    QDBusConnection fake = QDBusConnection::connectToBus(QString::fromStdString(address), QStringLiteral("fake-logind"));
    ASSERT_TRUE(fake.isConnected());
    ASSERT_TRUE(fake.registerService(QStringLiteral("org.freedesktop.login1")));
    QDBusConnection ours = QDBusConnection::connectToBus(QString::fromStdString(address), QStringLiteral("events"));
    ASSERT_TRUE(ours.isConnected());

    std::vector<std::pair<IvraWindowSystemEvent::Kind, bool>> got;
    const QString session = QStringLiteral("/org/freedesktop/login1/session/_32");
    IvraPlatformEvents events(ours, [&](const IvraWindowSystemEvent& e) { got.emplace_back(e.kind, e.value); }, nullptr,
                              session);
    events.start(0);
    EXPECT_TRUE(events.logindConnected());

    auto send = [&](const QString& path, const QString& interface, const QString& name, const QVariantList& args) {
        QDBusMessage m = QDBusMessage::createSignal(path, interface, name);
        m.setArguments(args);
        ASSERT_TRUE(fake.send(m));
    };
    const QString manager = QStringLiteral("org.freedesktop.login1.Manager");
    const QString sessionIf = QStringLiteral("org.freedesktop.login1.Session");
    send(QStringLiteral("/org/freedesktop/login1"), manager, QStringLiteral("PrepareForSleep"), {true});
    send(QStringLiteral("/org/freedesktop/login1"), manager, QStringLiteral("PrepareForSleep"), {false});
    send(session, sessionIf, QStringLiteral("Lock"), {});
    send(session, sessionIf, QStringLiteral("Unlock"), {});
    send(QStringLiteral("/org/freedesktop/login1/session/_99"), sessionIf, QStringLiteral("Lock"), {});  // not ours
    QVariantMap inactive{{QStringLiteral("Active"), false}};
    send(session, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("PropertiesChanged"),
         {sessionIf, inactive, QStringList()});
    QVariantMap active{{QStringLiteral("Active"), true}};
    send(session, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("PropertiesChanged"),
         {sessionIf, active, QStringList()});
    send(QStringLiteral("/org/freedesktop/login1"), manager, QStringLiteral("PrepareForShutdown"), {false});
    send(QStringLiteral("/org/freedesktop/login1"), manager, QStringLiteral("SessionRemoved"),
         {QStringLiteral("99"), QVariant::fromValue(QDBusObjectPath(QStringLiteral("/org/freedesktop/login1/session/_99")))});
    send(QStringLiteral("/org/freedesktop/login1"), manager, QStringLiteral("SessionRemoved"),
         {QStringLiteral("32"), QVariant::fromValue(QDBusObjectPath(session))});

    using E = IvraWindowSystemEvent;
    const std::vector<std::pair<E::Kind, bool>> expected = {
        {E::Suspend, true},     {E::Resume, false},       {E::SessionLock, false}, {E::SessionUnlock, false},
        {E::SessionLock, true}, {E::SessionUnlock, true}, {E::EndSession, false},  {E::EndSession, true}};
    SpinUntil([&] { return got.size() >= expected.size(); }, 5000);
    SpinUntil([] { return false; }, 200);  // nothing more arrives
    EXPECT_EQ(got, expected);
    QDBusConnection::disconnectFromBus(QStringLiteral("events"));
    QDBusConnection::disconnectFromBus(QStringLiteral("fake-logind"));
    bus.kill(SIGTERM);
}

}  // namespace
