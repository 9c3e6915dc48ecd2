// The controller's ports over the program's real objects: the workstation lock through logind (a private
// bus with the test login manager on it), the per-connection display choices on the virtual monitor of a
// test layout of the X screen, the viewer windows and their frames and cursor handed to the controller's
// glue, and the glue's cursor images made into pixmaps on the GUI thread only.
#include "IvraDisplayQt/app/IvraViewerPorts.h"
#include "IvraDisplayQt/app/controller/IvraConnectedControls.h"
#include "IvraDisplayQt/app/controller/IvraControllerProduction.h"
#include "IvraDisplayQt/app/controller/IvraFitScreen.h"
#include "IvraDisplayQt/app/controller/IvraViewerGlue.h"
#include "IvraDisplayQt/engine/IvraEngine.h"
#include "IvraDisplayQt/engine/tests/engine_test_support.h"
#include "IvraDisplayQt/tests/child_process.h"
#include "Platform/display/display.h"
#include "Platform/display/tests/screen_layout.h"
#include "Subsystems/IvraVideo/Viewer/Ivra_QtDesktopViewerQML.h"
#include "Subsystems/IvraVideo/Viewer/tests/viewer_doubles.h"
#include "Subsystems/sessions/direct/IvraInstance.h"
#include "Subsystems/sessions/direct/IvraSessionDisplays.h"
#include "Subsystems/sessions/direct/IvraManager.h"
#include "Subsystems/sessions/direct/tests/direct_doubles.h"
#include "Platform/usb/usb.h"
#include "companion_device.h"
#include "Subsystems/utility/Ivra_MonitorUtil.h"
#include "controller_doubles.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QElapsedTimer>
#include <QQuickWindow>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <thread>

using namespace IvraController;
using namespace ControllerTest;
using IvraTest::ChildProcess;
namespace pd = Platform::display;

namespace {

bool SpinUntil(const std::function<bool()>& done, int ms) {
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > ms) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

// The Lock signals of the login manager's sessions, by session object path.
class LockSignals : public QObject {
    Q_OBJECT
public:
    QStringList paths;
public slots:
    void onLock(const QDBusMessage& m) { paths << m.path(); }
};

// A private bus (dbus-daemon) and, when asked, the test login manager on it.
struct LoginBus {
    std::unique_ptr<ChildProcess> bus;
    std::unique_ptr<ChildProcess> logind;
    QString name;
    bool start(const QString& connectionName, bool withLogind) {
        bus = std::make_unique<ChildProcess>(
            std::vector<std::string>{"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address=1"},
            std::vector<std::string>{});
        const std::string address = bus->readLine(5000);
        if (address.empty()) return false;
        if (withLogind) {
            logind = std::make_unique<ChildProcess>(std::vector<std::string>{IVRA_FAKE_LOGIND_PATH},
                                                    std::vector<std::string>{"DBUS_SYSTEM_BUS_ADDRESS=" + address});
            if (logind->readLine(5000) != "ready") return false;
        }
        name = connectionName;
        return QDBusConnection::connectToBus(QString::fromStdString(address), name).isConnected();
    }
    QDBusConnection connection() const { return QDBusConnection(name); }
    bool command(const std::string& line) {
        logind->writeInput(line + "\n");
        return logind->readLine(5000) == "ok " + line;
    }
    ~LoginBus() {
        if (!name.isEmpty()) QDBusConnection::disconnectFromBus(name);
    }
};

const QString kSessionInterface = QStringLiteral("org.freedesktop.login1.Session");

}  // namespace

// The console's session is the one locked; no session on the console, no login manager on the bus, or one
// that went away: nothing is locked, and the answer says so within the bus call's time.
TEST(WorkstationLock, TheConsoleSessionIsLockedThroughLogind) {
    App();
    LoginBus login;
    if (!login.start(QStringLiteral("lock-test"), true)) GTEST_SKIP() << "dbus-daemon or the test login manager did not start";
    QDBusConnection bus = login.connection();
    LockSignals locks;
    ASSERT_TRUE(bus.connect(QString(), QString(), kSessionInterface, QStringLiteral("Lock"), &locks,
                            SLOT(onLock(QDBusMessage))));
    ASSERT_TRUE(login.command("add c1 1000 :0 user"));
    ASSERT_TRUE(login.command("add c2 1001 :1 user"));

    // Nobody on the console yet.
    EXPECT_FALSE(LockActiveSession(bus));

    ASSERT_TRUE(login.command("activate c2"));
    EXPECT_TRUE(LockActiveSession(bus));
    ASSERT_TRUE(SpinUntil([&] { return !locks.paths.isEmpty(); }, 3000));
    SpinUntil([] { return false; }, 100);
    EXPECT_EQ(locks.paths, QStringList{QStringLiteral("/org/freedesktop/login1/session/c2")});

    // The engine port locks the same way (no engine room is needed for it).
    IvraEngine engine(IvraEngineOptions{}, IvraEnginePorts{});
    ProductionEngine port(engine, bus);
    port.lockWorkstation();
    ASSERT_TRUE(SpinUntil([&] { return locks.paths.size() == 2; }, 3000));
    EXPECT_EQ(locks.paths.last(), QStringLiteral("/org/freedesktop/login1/session/c2"));

    // The login manager goes away: refused at once, nothing hangs.
    login.logind->kill(SIGKILL);
    login.logind->wait(3000);
    QElapsedTimer t;
    t.start();
    EXPECT_FALSE(LockActiveSession(bus));
    EXPECT_LT(t.elapsed(), kLogindTimeoutMs + 1000);
    // No bus at all.
    EXPECT_FALSE(LockActiveSession(QDBusConnection(QStringLiteral("no-such-connection"))));
}

// A connection the engine does not know: no display to apply to, nothing offered, the scaling refused.
TEST(DisplayChoices, AnUnknownConnectionOffersNothingAndAppliesNothing) {
    App();
    IvraEngine engine(IvraEngineOptions{}, IvraEnginePorts{});
    ProductionEngine port(engine);
    for (const QString& id : {QString(), QStringLiteral("no-such-connection")}) {
        QString key = QStringLiteral("stale");
        EXPECT_TRUE(port.resolutionOptions(id, key).isEmpty());
        EXPECT_TRUE(key.isEmpty());
        int lowest = -1, highest = -1, current = -1, recommended = -1;
        EXPECT_FALSE(port.dpiLimits(id, lowest, highest, current, recommended));
        EXPECT_EQ(lowest, -1);
        EXPECT_FALSE(port.setDpiScaling(id, 150));
        port.setDisplayResolution(id, 0);
        port.setMonitorFrequency(id, 120);
        port.setFrameLimiter(id, true);
        port.setDisplayQuality(id, 2);
        port.showOrientationCue(id, 8000);
    }
}

namespace {

// A device session whose display is a virtual monitor over the engine's display services, on a test layout
// of the X screen whose second monitor is the program's virtual target (two scaling steps below the
// recommended 150 % and three above it, 60 Hz).
struct VirtualMonitor : ::testing::Test {
    FreshStore fresh;
    std::unique_ptr<IvraEngine> engine;
    IvraDirectTest::NoticesDouble notices;
    IvraInstanceServices services;
    std::unique_ptr<IvraInstance> instance;
    IvraExtendSessionDisplay* display = nullptr;
    std::unique_ptr<pd::TestLayout> layout;

    void SetUp() override {
        App();
        if (QGuiApplication::platformName() != QLatin1String("xcb")) GTEST_SKIP() << "needs an X display ($DISPLAY)";
        engine = std::make_unique<IvraEngine>(IvraEngineOptions{}, IvraEnginePorts{});
        services.notices = &notices;
        services.createDisplay = [this](IvraInstance* i) -> IvraSessionDisplay* {
            return new IvraExtendSessionDisplay(i, engine->displayServices());
        };
        instance = std::make_unique<IvraInstance>(services);
        display = dynamic_cast<IvraExtendSessionDisplay*>(instance->display());
        ASSERT_NE(display, nullptr);
        layout = std::make_unique<pd::TestLayout>(std::vector<pd::TestLayout::Monitor>{
            {"IVRA-P-MAIN", 0, 0, 1280, 1080, true}, {"IVRA-P-VIRT", 1280, 0, 640, 1080, false}});
        if (!layout->Ok()) GTEST_SKIP() << "the X screen's layout cannot be changed";
        ASSERT_TRUE(pd::SetVirtualTarget({"IVRA-P-VIRT", 0, {-2, 0, 3}, 60}));
    }
    void TearDown() override {
        pd::RemoveVirtualTarget("IVRA-P-VIRT");
        layout.reset();
        instance.reset();
    }
};

}  // namespace

// The refresh rate and the scaling reach the virtual monitor; what is refused changes nothing.
TEST_F(VirtualMonitor, RefreshRateAndScalingReachTheVirtualMonitor) {
    IvraSessionDisplay& d = *display;
    EXPECT_TRUE(d.setRefreshRate(120));
    Ivra::Utility::DisplayDeviceInfo device;
    ASSERT_TRUE(Ivra::Utility::Ivra_MonitorUtil::FindIvraDisplayDevice(device));
    EXPECT_EQ(device.refreshRate, 120u);
    EXPECT_FALSE(d.setRefreshRate(120)) << "nothing to change";
    EXPECT_FALSE(d.setRefreshRate(0));
    ASSERT_TRUE(Ivra::Utility::Ivra_MonitorUtil::FindIvraDisplayDevice(device));
    EXPECT_EQ(device.refreshRate, 120u);

    int32_t lowest = 0, highest = 0, current = 0, recommended = 0;
    ASSERT_TRUE(d.dpiLimits(lowest, highest, current, recommended));
    EXPECT_EQ(std::vector<int32_t>({lowest, highest, current, recommended}), std::vector<int32_t>({100, 225, 150, 150}));
    struct Step {
        int32_t asked;
        bool ok;
        int32_t after;
    };
    for (const Step& s : {Step{200, true, 200}, Step{110, false, 200}, Step{-5, false, 200}, Step{500, true, 225},
                          Step{50, true, 100}}) {
        EXPECT_EQ(d.setDpiScaling(s.asked), s.ok) << s.asked;
        ASSERT_TRUE(d.dpiLimits(lowest, highest, current, recommended));
        EXPECT_EQ(current, s.after) << s.asked;
    }
}

// The choices of a device of known size; a choice is stored under the device's key, one outside the list
// is not; before the device's size is known there is nothing to choose.
TEST_F(VirtualMonitor, AResolutionChoiceIsStoredOnlyWhenOffered) {
    IvraSessionDisplay& d = *display;
    std::string key = "stale";
    EXPECT_TRUE(d.resolutionOptions(&key).empty());
    d.setNativeResolution(2048, 1536, 2.0);
    const std::vector<std::wstring> options = d.resolutionOptions(&key);
    ASSERT_GE(options.size(), 2u);
    EXPECT_EQ(key.rfind("ResolutionIndex_", 0), 0u) << key;
    IvraSettingsStore& store = engine->settings();
    const QString k = QString::fromStdString(key);
    d.setResolutionIndex(1);
    EXPECT_EQ(store.value(IvraSettingsStore::MainStore, k, -7).toInt(), 1);
    d.setResolutionIndex(int32_t(options.size()));
    d.setResolutionIndex(-1);
    EXPECT_EQ(store.value(IvraSettingsStore::MainStore, k, -7).toInt(), 1);
    // The mirrored screen offers no choices and refuses the scaling.
    IvraMirrorSessionDisplay mirror(instance.get(), engine->videoProgram());
    EXPECT_TRUE(mirror.resolutionOptions(&key).empty());
    EXPECT_TRUE(key.empty());
    EXPECT_FALSE(mirror.setDpiScaling(150));
    EXPECT_FALSE(mirror.setRefreshRate(120));
}

// ---- the viewer windows and the glue

namespace {

struct ViewerWindows : ::testing::Test {
    FreshStore fresh;
    UiSignals& ui = *UiSignals::instance();
    RecordingEngine engine;
    SharedState state;
    RecordingMessages messages;
    ConnectedControls controls{ui, *fresh.store, engine, state};
    ViewerGlue glue{ui, *fresh.store, engine, state, controls, messages};
    ivra_viewer_test::RecordingSession session;
    std::unique_ptr<IvraViewerPorts> ports;

    void SetUp() override {
        App();
        if (QGuiApplication::platformName() != QLatin1String("xcb")) GTEST_SKIP() << "needs an X display ($DISPLAY)";
        ports = std::make_unique<IvraViewerPorts>(*fresh.store, [] { return nullptr; });
    }
    const Ivra::Video::Viewer::Ivra_DesktopViewer* glueViewer() {
        const Ivra::Video::Viewer::Ivra_DesktopViewer* seen = nullptr;
        glue.withViewer([&](Ivra::Video::Viewer::Ivra_DesktopViewer& v) { seen = &v; });
        return seen;
    }
};

QImage Picture(int w, int h) {
    QImage f(w, h, QImage::Format_RGB32);
    f.fill(Qt::black);
    return f;
}

}  // namespace

// Each window the program makes is handed to the glue with its connection, its frames and the peer's
// cursor go through the glue, and the glue lets go of it before it goes; a window that exists when the glue
// is attached is handed over then; detached, the glue is told nothing more.
TEST_F(ViewerWindows, EveryWindowItsFramesAndTheCursorGoThroughTheGlue) {
    ports->attachGlue(&glue);
    std::unique_ptr<Ivra_ViewerWindow> window = ports->windows().createViewer(1.0f, L"conn-7", session);
    auto* qt = static_cast<IvraQtViewerWindow*>(window.get());
    ASSERT_NE(qt, nullptr);
    EXPECT_EQ(glueViewer(), &qt->viewer());

    Ivra::Video::Viewer::Ivra_DesktopViewerHost& host = *ports;
    state.viewerDrawsCursor = false;  // the glue paints the cursor into the frames it keeps
    host.presentDesktopViewerFrame(new QImage(Picture(1920, 1080)));
    EXPECT_TRUE(glue.kept().haveFrame);
    QImage cursor(32, 32, QImage::Format_ARGB32);
    cursor.fill(Qt::white);
    Ivra_Bitmap bitmap;
    bitmap.width = 32;
    bitmap.height = 32;
    bitmap.bgra.assign(size_t(32 * 32 * 4), 0xff);
    std::thread processing([&] { qt->setCursorImage(bitmap, 4, 6, 3840, 2160); });
    processing.join();
    const ViewerGlue::Kept k = glue.kept();
    EXPECT_TRUE(k.haveCursorImage);
    EXPECT_EQ(k.cursorSize, QSize(16, 16)) << "scaled from the peer's 3840 to the frame's 1920";

    // The glue's viewer belongs to the window that is closed: forgotten before the viewer goes.
    window.reset();
    EXPECT_EQ(glueViewer(), nullptr);

    // A window made before the glue is attached is handed over at the attachment.
    ports->attachGlue(nullptr);
    window = ports->windows().createViewer(1.0f, L"conn-8", session);
    qt = static_cast<IvraQtViewerWindow*>(window.get());
    EXPECT_EQ(glueViewer(), nullptr);
    ports->attachGlue(&glue);
    EXPECT_EQ(glueViewer(), &qt->viewer());
    // Detached: frames no longer reach it (the window shows them itself), and the viewer is let go.
    ports->attachGlue(nullptr);
    EXPECT_EQ(glueViewer(), nullptr);
    glue.forgetKeptFrame();
    host.presentDesktopViewerFrame(new QImage(Picture(64, 64)));
    EXPECT_FALSE(glue.kept().haveFrame);
    window.reset();
}

// The viewer window's resize and full-screen hooks reach fit to screen through the program's ports while it
// follows the window, and stop with it; the window asks fit to screen only under its key, while mirroring.
TEST_F(ViewerWindows, TheWindowsResizesAndFullScreenChangesReachFitToScreen) {
    RecordingOverlay overlay;
    FakeClock clock;
    FitScreen fit{*fresh.store, engine, glue, overlay, clock};
    glue.setWindowListener(&fit);
    ports->attachGlue(&glue);
    std::unique_ptr<Ivra_ViewerWindow> window = ports->windows().createViewer(1.0f, L"conn-7", session);
    ConnectionState c;
    c.session = true;
    engine.connections[QStringLiteral("conn-7")] = c;
    Ivra::Video::Viewer::Ivra_DesktopViewerHost& host = *ports;
    auto resizes = [&] {
        const std::vector<std::string> calls = engine.snapshot();
        return std::count(calls.begin(), calls.end(), std::string("sendPrimaryPacket ddmt"));
    };

    fit.fitToScreen(true, QStringLiteral("conn-7"));
    EXPECT_TRUE(fresh.store->value(IvraSettingsStore::MainStore, QStringLiteral("IvraFitScreen"), false).toBool());
    EXPECT_FALSE(host.isFitScreenEnabled()) << "no session manager, so no mirrored viewer connection";
    host.userResizeViewWindowFinished();
    EXPECT_EQ(resizes(), 1) << "the finished resize is not sent to the host";
    host.viewWindowFullscreenChange();
    EXPECT_EQ(resizes(), 2) << "the full-screen change is not sent to the host";

    fit.fitToScreen(false, QStringLiteral("conn-7"));
    host.userResizeViewWindowFinished();
    host.viewWindowFullscreenChange();
    EXPECT_EQ(resizes(), 2) << "fit to screen is off: nothing more goes to the host";
    ports->attachGlue(nullptr);
    window.reset();
}

// The peer's cursor image reaches the viewer as a pixmap made on the GUI thread, never on the session's
// thread; a viewer that went before the GUI thread got to it is not given it.
TEST(ViewerGlueCursor, PixmapsAreMadeOnTheGuiThreadOnly) {
    FreshStore fresh;
    UiSignals& ui = *UiSignals::instance();
    RecordingEngine engine;
    engine.cursorPackets = true;
    SharedState state;
    state.viewerDrawsCursor = true;
    RecordingMessages messages;
    ConnectedControls controls{ui, *fresh.store, engine, state};
    ViewerGlue glue{ui, *fresh.store, engine, state, controls, messages};
    RecordingViewer viewer;
    glue.setViewer(&viewer, QStringLiteral("c1"));
    QImage cursor(24, 24, QImage::Format_ARGB32);
    cursor.fill(Qt::white);
    auto count = [&] {
        std::lock_guard<std::mutex> l(viewer.lock);
        return std::count(viewer.calls.begin(), viewer.calls.end(), "SetCursorImage");
    };
    std::thread processing([&] { glue.setCursorImage(cursor, 2, 3, 1920, 1080); });
    processing.join();
    EXPECT_EQ(count(), 0) << "not on the session's thread";
    ASSERT_TRUE(SpinUntil([&] { return count() == 1; }, 3000));
    EXPECT_EQ(viewer.cursorSize, QSize(24, 24));
    EXPECT_EQ(viewer.hotX, 2);
    EXPECT_EQ(viewer.hotY, 3);
    // On the GUI thread: at once.
    glue.setCursorImage(cursor, 1, 1, 1920, 1080);
    EXPECT_EQ(count(), 2);
    // Queued, then the viewer goes: it is never given the image.
    std::thread late([&] { glue.setCursorImage(cursor, 5, 5, 1920, 1080); });
    late.join();
    glue.setViewer(nullptr, QString());
    SpinUntil([] { return false; }, 100);
    EXPECT_EQ(count(), 2);
}

namespace {
class NoAccount final : public AccountPort {
public:
    bool isSignedIn() override { return false; }
    QString versionText() override { return QString(); }
    void checkAuthToken() override {}
    void reevaluateConnectWithCode(bool) override {}
    UiSignals::ConnectWithCodeDetails pendingConnectWithCode() override { return {}; }
};
// The program's services record what reaches them.
class RecordingProgram final : public ProgramServicesPort {
public:
    void setAnalyticsAllowed(bool on) override { analytics.push_back(on); }
    void setAutoUpdate(bool on) override { autoUpdate.push_back(on); }
    int readAutoUpdatePolicy() override { return policy; }
    void writeAutoUpdatePolicyOff() override { policy = 0; }
    std::vector<bool> analytics, autoUpdate;
    int policy = 1;
};
}  // namespace

// The restart outside the service mode is the program's own restart request (the main object quits and
// starts the program again); e-mail preferences without the account's services go nowhere.
TEST(ProgramServices, ARestartOutsideTheServiceAsksForTheProgramsRestart) {
    FreshStore fresh;
    IvraEngine engine(IvraEngineOptions{}, IvraEnginePorts{});
    NoAccount account;
    UiSignals& ui = *UiSignals::instance();
    RecordingProgram program;
    ProductionServices services(ui, *fresh.store, engine, account, program);
    int restarts = 0;
    QObject receiver;
    QObject::connect(&ui, &UiSignals::restartApplication, &receiver, [&] { ++restarts; });
    services.restartOutsideService();
    EXPECT_EQ(restarts, 1);
    services.setPreference(0, false);  // no web role: logged, nothing sent, no wait
    services.setPreference(7, true);
    EXPECT_EQ(restarts, 1);
    // The diagnostics-data switch reaches the program's consent.
    services.setAnalyticsAllowed(true);
    services.setAnalyticsAllowed(false);
    EXPECT_EQ(program.analytics, (std::vector<bool>{true, false}));
    // And the automatic-update switch the program's updater.
    services.setAutoUpdate(false);
    EXPECT_EQ(program.autoUpdate, std::vector<bool>{false});
    EXPECT_EQ(services.readAutoUpdatePolicy(), 1);
    services.writeAutoUpdatePolicyOff();
    EXPECT_EQ(services.readAutoUpdatePolicy(), 0);
}

// ---- the listener's session

namespace {

// What the session's display was asked, in order.
struct Choices {
    std::mutex lock;
    std::vector<std::string> calls;
    int made = 0;
    void add(std::string s) {
        std::lock_guard<std::mutex> l(lock);
        calls.push_back(std::move(s));
    }
    std::vector<std::string> all() {
        std::lock_guard<std::mutex> l(lock);
        return calls;
    }
};

class ChoiceDisplay final : public IvraDirectTest::QuietDisplay {
public:
    explicit ChoiceDisplay(Choices& c) : m_c(c) {}
    bool isMirrored() override { return false; }
    bool setPrimaryMonitorResolutionToNative(bool) override { return false; }
    Ivra::Input::DirectDisplayView directDisplayView() override { return {}; }
    Ivra::Input::VirtualScreenRect virtualScreenRect() override { return {0, 0, 1280, 720}; }
    std::vector<std::wstring> resolutionOptions(std::string* key) override {
        if (key) *key = "ResolutionIndex_1024_2048";
        return {L"1024 x 768", L"2048 x 1536"};
    }
    void setResolutionIndex(int32_t i) override { m_c.add("resolution " + std::to_string(i)); }
    bool setRefreshRate(int32_t hz) override {
        m_c.add("rate " + std::to_string(hz));
        return true;
    }
    void setFrameLimiter(bool on) override { m_c.add(std::string("limiter ") + (on ? "on" : "off")); }
    void setQualityIndex(int32_t i) override { m_c.add("quality " + std::to_string(i)); }
    bool setDpiScaling(int32_t p) override {
        m_c.add("scaling " + std::to_string(p));
        return p == 150;
    }
    bool dpiLimits(int32_t& lo, int32_t& hi, int32_t& cur, int32_t& rec) override {
        lo = 100, hi = 200, cur = 150, rec = 125;
        return true;
    }
    bool showOrientationCue() override {
        m_c.add("cue");
        return true;
    }

private:
    Choices& m_c;
};

class ChoiceDisplays final : public IvraEngineDisplayFactory {
public:
    explicit ChoiceDisplays(Choices& c) : m_c(c) {}
    IvraSessionDisplay* createDisplay(IvraInstance*, IvraDisplayServices&) override {
        {
            std::lock_guard<std::mutex> l(m_c.lock);
            ++m_c.made;
        }
        return new ChoiceDisplay(m_c);
    }

private:
    Choices& m_c;
};

// A signed-in user's controller, quiet otherwise; a bus with nothing on it.
using IvraEngineTest::SignedInController;
using NoUsb = IvraEngineTest::EmptyBus;
using IvraEngineTest::FreeUdpPort;

}  // namespace

// A session the engine's listener made with the simulated tablet: the controller's choices for the
// direct-mode connection ("") reach that session's display; another connection's id reaches nothing.
TEST(DirectSessionChoices, TheChoicesReachTheListenersSessionDisplay) {
    App();
    IvraEngineTest::SwitchOffPeriodicChecks(true);  // the manual connection is made by the wireless check
    IvraTestPeers::CompanionBehaviour b;
    b.rsaBits = 1024;
    b.speakAfterHandshake = true;
    IvraTestPeers::CompanionDevice tablet(b);
    const uint16_t port = tablet.listen();
    ASSERT_NE(port, 0);

    Choices choices;
    ChoiceDisplays displays(choices);
    SignedInController controller;
    IvraDirectTest::QuietUi quiet;
    IvraDirectTest::NoticesDouble notices;
    NoUsb usb;
    IvraEngineOptions o;
    o.directListener = true;
    o.announcementPort = FreeUdpPort();
    o.devicePort = port;
    o.wifiEnabled = true;
    IvraEnginePorts p;
    p.listenerController = &controller;
    p.uiSignals = &quiet;
    p.sessionNotices = &notices;
    p.displayFactory = &displays;
    p.usbBackend = &usb;
    {
        IvraEngine engine(o, p);
        ProductionEngine ports(engine);
        engine.start();
        ASSERT_TRUE(ports.makeManualConnection("127.0.0.1"));
        ASSERT_TRUE(SpinUntil(
            [&] {
                std::lock_guard<std::mutex> l(choices.lock);
                return choices.made > 0 && IvraManager::currentInstance() != nullptr;
            },
            20000))
            << "the tablet's session was not made";

        QString key;
        EXPECT_EQ(ports.resolutionOptions(QString(), key),
                  (QStringList{QStringLiteral("1024 x 768"), QStringLiteral("2048 x 1536")}));
        EXPECT_EQ(key, QStringLiteral("ResolutionIndex_1024_2048"));
        int lo = 0, hi = 0, cur = 0, rec = 0;
        EXPECT_TRUE(ports.dpiLimits(QString(), lo, hi, cur, rec));
        EXPECT_EQ(std::vector<int>({lo, hi, cur, rec}), std::vector<int>({100, 200, 150, 125}));
        ports.setDisplayResolution(QString(), 1);
        ports.setMonitorFrequency(QString(), 120);
        ports.setFrameLimiter(QString(), true);
        ports.setDisplayQuality(QString(), 2);
        EXPECT_TRUE(ports.setDpiScaling(QString(), 150));
        EXPECT_FALSE(ports.setDpiScaling(QString(), 175));
        ports.showOrientationCue(QString(), 8000);
        ports.setDisplayQuality(QStringLiteral("rdp-1"), 1);
        EXPECT_EQ(choices.all(), (std::vector<std::string>{"resolution 1", "rate 120", "limiter on", "quality 2",
                                                           "scaling 150", "scaling 175", "cue"}));
        engine.stop();
    }
    tablet.stop();
}

#include "production_ports_test.moc"
