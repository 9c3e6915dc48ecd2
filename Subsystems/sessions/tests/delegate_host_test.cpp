// The delegate's host role against the protocol's real viewer connection over loopback TCP, with the
// capture of a private X server: the stream reaches the viewer, the cursor follows, capture attempts
// are counted, the bit rate scales with the stream width, and the session ends from either side.
#include <gtest/gtest.h>
#include "Subsystems/protocol/tests/encryption_settings_test_access.h"
#include "Subsystems/protocol/tests/frame_stats_test_access.h"
#include "Subsystems/protocol/tests/rds_test_ports.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <functional>
#include <set>

#include "Subsystems/IvraVideo/tests/video_test_access.h"
#include "Subsystems/IvraVideo/Ivra_BitRateSteps.h"
#include "Subsystems/IvraVideo/Ivra_DuplicateDesktop.h"
#include "Subsystems/IvraVideo/Ivra_VideoPipeline.h"
#include "Subsystems/IvraVideo/tests/video_test_support.h"
#include "Subsystems/protocol/Ivra_RDPEncryptionSettings.h"
#include "Subsystems/protocol/Ivra_RDPFrameStats.h"
#include "Subsystems/protocol/tests/roles_support.h"
#include "Subsystems/sessions/delegate/DXGIDisplayManager.h"
#include "Subsystems/sessions/delegate/Ivra_DelegateController.h"
#include "Subsystems/sessions/delegate/Ivra_MainAppConnectionDelegate.h"
#include "Subsystems/sessions/tests/delegate_test_access.h"
#include "Subsystems/sessions/tests/delegate_test_support.h"
#include "Subsystems/sessions/tests/input_test_support.h"
#include "Subsystems/sessions/direct/tests/direct_doubles.h"
#include "Subsystems/utility/Ivra_Log.h"
#include "Subsystems/utility/Ivra_Thread.h"
// Xlib last: its macros clash with the protocol buffers headers.
#include "Subsystems/IvraVideo/tests/x11_capture_support.h"

namespace {

using namespace Ivra::Protocol::RDS;

// The controller as a recording double.
class RecordingController : public ivra_delegate_test::QuietController {
public:
    void rdpStartStreamSignal(const std::wstring&) override { ++started; }
    void rdpStopStreamSignal(const std::wstring&) override { ++stopped; }
    void sendDeviceConnected(const std::wstring& id) override {
        std::lock_guard<std::mutex> l(lock);
        deviceConnected.push_back(id);
    }
    void desktopConnectError(const std::wstring&) override { ++connectErrors; }
    void showUnableToStartDXGINotification() override { ++unableToStart; }
    void connectionEnded(const std::wstring&) override { ++ended; }
    void displayStarted(int32_t orientation, const std::wstring& id) override {
        std::lock_guard<std::mutex> l(lock);
        displaysStarted.emplace_back(orientation, id);
    }
    bool relayDisabledByPolicy() override { return relayOff; }
    IvraInstance* createNetworkInstance(void*) override {
        std::lock_guard<std::mutex> l(lock);
        auto* token = new int(0);
        live.insert(token);
        return reinterpret_cast<IvraInstance*>(token);
    }
    void destroyInstance(IvraInstance* i) override {
        {
            std::lock_guard<std::mutex> l(lock);
            if (extendLive.erase(i) == 0) {
                live.erase(reinterpret_cast<int*>(i));
                delete reinterpret_cast<int*>(i);
                return;
            }
        }
        i->destroyInstance(true);
        delete i;
    }
    // Extend sessions: real device sessions of the delegate whose display the test gives.
    IvraInstance* createExtendInstance(IvraRemoteDesktopLink* delegate) override {
        if (!extendDisplay) return nullptr;
        extendServices.createDisplay = extendDisplay;
        extendServices.notices = &notices;
        extendServices.destroyPauseMs = extendServices.socketsClosedPauseMs = 0;
        extendServices.linkDestructPauseMs = extendServices.orientationSettleMs = 0;
        auto* i = new IvraInstance(extendServices, delegate);
        std::lock_guard<std::mutex> l(lock);
        extendLive.insert(i);
        return i;
    }
    std::function<IvraSessionDisplay*(IvraInstance*)> extendDisplay;
    IvraInstanceServices extendServices;
    IvraDirectTest::NoticesDouble notices;
    std::set<IvraInstance*> extendLive;

    std::atomic<int> started{0}, stopped{0}, connectErrors{0}, unableToStart{0}, ended{0};
    bool relayOff = false;
    std::mutex lock;
    std::set<int*> live;
    std::vector<std::wstring> deviceConnected;
    std::vector<std::pair<int32_t, std::wstring>> displaysStarted;
};

// Holds the end of a display manager once armed, as a capture blocked on an X connection that is gone does.
struct EndGate {
    std::mutex lock;
    std::condition_variable changed;
    bool armed = false, open = false;
    int blocked = 0, ended = 0;
    void Arm() {
        std::lock_guard<std::mutex> l(lock);
        armed = true;
    }
    void Open() {
        std::lock_guard<std::mutex> l(lock);
        open = true;
        changed.notify_all();
    }
    void Pass() {
        std::unique_lock<std::mutex> l(lock);
        if (armed) {
            ++blocked;
            changed.wait(l, [&] { return open; });
        }
        ++ended;
        changed.notify_all();
    }
};

class BlockingDisplayManager : public DXGIDisplayManager {
public:
    BlockingDisplayManager(Ivra_DisplaySessionServices* delegate, const std::wstring& name, int32_t output,
                           int32_t adapter, EndGate& gate)
        : DXGIDisplayManager(delegate, name, output, adapter, -1, 30), m_gate(gate) {}
    ~BlockingDisplayManager() override { m_gate.Pass(); }

private:
    EndGate& m_gate;
};

class DelegateHostTest : public ivra_video_test::VideoFixture {
protected:
    void SetUp() override {
        VideoFixture::SetUp();
        Ivra_VideoPipelineTestAccess::ResetProcessState();
        Ivra::Protocol::RDS::RDPEncryptionSettingsTestAccess::ResetProcessState();
        Ivra::Protocol::RDS::RDPFrameStatsTestAccess::Reset();
    }
    void TearDown() override {
        rds_test::SharedPorts().platform.userSystem = false;
        m_viewer.reset();
        m_delegate.reset();
        if (m_painter) m_painter->Stop();
        Ivra::Protocol::RDS::RDPEncryptionSettingsTestAccess::ResetProcessState();
        VideoFixture::TearDown();
    }
    void StartX(int w, int h) {
        m_server = std::make_unique<ivra_capture_test::PrivateXServer>(w, h);
        if (m_server->Name().empty()) GTEST_SKIP() << "Xvfb could not be started here";
        Platform::gfx::SetDesktopName(m_server->Name());
        m_painter = std::make_unique<ivra_capture_test::Painter>(m_server->Name());
        ASSERT_TRUE(m_painter->Ok());
        m_painter->Animate(0, 0, w, h / 2, 10);
    }
    void Connect(bool failingCapture = false, DelegateTestAccess::DisplayManagerFactory factory = nullptr) {
        ASSERT_TRUE(m_pair.Ok());
        m_delegate = std::make_unique<Ivra_MainAppConnectionDelegate>(&m_controller, rds_test::SharedPorts().Ports(), &m_controller);
        if (factory) DelegateTestAccess::SetDisplayManagerFactory(*m_delegate, std::move(factory));
        if (failingCapture) {
            DelegateTestAccess::SetRetryDelay(*m_delegate, 0);
            DelegateTestAccess::SetDisplayManagerFactory(*m_delegate, [this](const std::wstring& n, int32_t, int32_t a) {
                return std::make_unique<DXGIDisplayManager>(m_delegate.get(), n, 9, a, -1, 30);  // no such output
            });
        }
        m_delegate->setConnectionId(L"conn-1");
        m_viewer = std::make_unique<rds_test::TestViewer>();
        ASSERT_TRUE(m_viewer->Init(1, false, 0, "host-token", &m_pki, &m_viewerDelegate));
        ASSERT_TRUE(m_viewer->StartConnection(m_pair.viewer, nullptr, false));
        ASSERT_TRUE(m_delegate->startHostConnectionChecked(false, &m_pki, m_pair.host, &m_pair.viewerAddress));
    }
    RecordingController m_controller;
    input_test::RecordingSink m_sink;  // outlives the delegate, which releases its keys through it
    rds_test::FakePKI m_pki;
    rds_test::RoleDelegate m_viewerDelegate;
    rds_test::LoopbackPair m_pair;
    std::unique_ptr<rds_test::TestViewer> m_viewer;
    std::unique_ptr<Ivra_MainAppConnectionDelegate> m_delegate;
    std::unique_ptr<ivra_capture_test::PrivateXServer> m_server;
    std::unique_ptr<ivra_capture_test::Painter> m_painter;
};

TEST_F(DelegateHostTest, ViewerReceivesTheCapturedStreamAndTheCursorAndTheHostCloses) {
    StartX(320, 240);
    Connect();
    ASSERT_TRUE(m_viewerDelegate.WaitFor("handleDisplayFramePacket", 3, 20000));
    {
        std::lock_guard<std::mutex> l(m_viewerDelegate.Mutex());
        ASSERT_FALSE(m_viewerDelegate.frames.empty());
        EXPECT_EQ(m_viewerDelegate.frames.front().width, 320u);
        EXPECT_EQ(m_viewerDelegate.frames.front().height, 240u);
        EXPECT_GT(m_viewerDelegate.frames.front().bytes.size(), 0u);
    }
    EXPECT_TRUE(m_delegate->IsDXGIStreamRunning());
    EXPECT_EQ(m_delegate->GetSourceVideoWidth(), 320u);
    EXPECT_EQ(m_controller.started.load(), 1);
    {
        std::lock_guard<std::mutex> l(m_controller.lock);
        ASSERT_FALSE(m_controller.deviceConnected.empty());
        EXPECT_EQ(m_controller.deviceConnected.front(), L"conn-1");
    }
    // The pointer moves on the host display: the viewer gets its location.
    XWarpPointer(m_painter->Dpy(), None, DefaultRootWindow(m_painter->Dpy()), 0, 0, 0, 0, 160, 120);
    XSync(m_painter->Dpy(), False);
    EXPECT_TRUE(m_viewerDelegate.WaitFor("UpdateCursorLocation", 1, 20000));
    // The host side ends the session: the viewer sees it, the capture is gone.
    m_delegate.reset();
    EXPECT_TRUE(m_viewerDelegate.WaitFor("ConnectionEnded", 1, 20000));
    EXPECT_EQ(Ivra::Video::Ivra_DuplicateDesktopTestAccess::RegistrySize(), 0u);
    std::lock_guard<std::mutex> l(m_controller.lock);
    EXPECT_TRUE(m_controller.live.empty());
}

// A host with more than one monitor: the viewer is offered the choice, and the monitor it picks is the one
// streamed, at its size; a change of the mirrored monitor streams the other one.
TEST_F(DelegateHostTest, TheMonitorTheViewerPicksIsTheOneStreamedAndAChangeStreamsTheOther) {
    StartX(640, 240);
    ASSERT_TRUE(m_painter->SetMonitor("LEFT", 0, 0, 400, 240));
    ASSERT_TRUE(m_painter->SetMonitor("RIGHT", 400, 0, 240, 240));
    Connect();
    auto poll = [](const std::function<bool()>& done, int ms) {
        for (int waited = 0; waited < ms; waited += 20) {
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return done();
    };
    ASSERT_TRUE(poll([&] { return m_viewer->m_MultipleDisplays.load(); }, 20000)) << "no choice offered";
    auto streamedWidth = [&] {
        std::lock_guard<std::mutex> l(m_viewerDelegate.Mutex());
        return m_viewerDelegate.frames.empty() ? 0u : m_viewerDelegate.frames.back().width;
    };
    m_viewer->RequestStartStream(1);
    ASSERT_TRUE(m_viewerDelegate.WaitFor("handleDisplayFramePacket", 3, 20000));
    // The monitors in the host's order: the screen's own output (640 wide), then LEFT and RIGHT.
    EXPECT_EQ(streamedWidth(), 400u) << "the stream is not the picked monitor's";
    EXPECT_EQ(m_delegate->getMirroredDisplay(), 1u);
    m_viewer->ChangeMirroredDisplay(2);
    EXPECT_TRUE(poll([&] { return streamedWidth() == 240u; }, 20000))
        << "the changed choice is not streamed (" << streamedWidth() << " wide)";
}

// The viewer's keys through the host, with the features both ends announced: a viewer with independent
// special keys sends its modifiers as key events of their own, so the flags of a text key add none; one
// without them gets the flagged modifiers pressed around the key. Ctrl and Alt held as their own events
// followed by a Delete key-down never reach the desktop, whether the host runs as the service (which
// announced the feature) or not; the keys around it go through.
TEST_F(DelegateHostTest, ViewerKeysFollowTheSessionsModifierRulesAndCtrlAltDelIsCaught) {
    rds_test::SharedPorts().platform.userSystem = true;  // both ends announce Ctrl+Alt+Del
    StartX(320, 240);
    Connect();
    ASSERT_TRUE(m_viewerDelegate.WaitFor("handleDisplayFramePacket", 1, 20000));
    input_test::RecordingSink& sink = m_sink;
    DelegateTestAccess::SetInputSink(*m_delegate, &sink, std::make_shared<input_test::UsKeymap>());
    const std::shared_ptr<Ivra_RDPHostConnection> host = m_delegate->getHostConnection();
    ASSERT_NE(host, nullptr);
    ASSERT_TRUE(host->m_PeerSupportsIndependentSpecialKeys.load());
    ASSERT_TRUE(host->m_PeerSupportsCtrlAltDel.load());
    host->m_PeerSupportsKeyUpEvents = true;  // separate key-down and key-up events
    EXPECT_TRUE(m_delegate->peer().modifiersAsSeparateEvents);
    EXPECT_TRUE(m_delegate->ctrlAltDelAllowed());

    auto keysAfter = [&](size_t from, size_t count) {
        for (int i = 0; i < 400 && sink.Keys().size() < from + count; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        const std::vector<std::string> all = sink.Keys();
        return std::vector<std::string>(all.begin() + long(std::min(from, all.size())), all.end());
    };
    using Keys = std::vector<std::string>;
    const std::string a("a\0", 2), x("x\0", 2);

    // Shift flagged on a text key: the viewer sent its Shift already (separate events) ...
    m_viewer->sendSingleKeyEvent(0, a, 0x02);
    EXPECT_EQ(keysAfter(0, 1), (Keys{"+65"}));
    // ... or it did not: the flagged Shift is pressed with the key.
    host->m_PeerSupportsIndependentSpecialKeys = false;
    EXPECT_FALSE(m_delegate->peer().modifiersAsSeparateEvents);
    m_viewer->sendSingleKeyEvent(0, a, 0x02);
    EXPECT_EQ(keysAfter(1, 2), (Keys{"+16", "+65"}));
    host->m_PeerSupportsIndependentSpecialKeys = true;

    const struct {
        const char* name;
        bool service;
    } cases[] = {{"as the service", true}, {"as a user", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rds_test::SharedPorts().platform.userSystem = c.service;
        EXPECT_EQ(m_delegate->ctrlAltDelAllowed(), c.service);
        const size_t from = sink.Keys().size();
        m_viewer->sendSingleKeyEvent(57, "", 0);     // left Ctrl down
        m_viewer->sendSingleKeyEvent(55, "", 0);     // left Alt down
        m_viewer->sendSingleKeyEvent(9, "", 0);      // Delete down: caught
        m_viewer->sendSingleKeyEvent(9, "", 0x40);   // Delete up
        m_viewer->sendSingleKeyEvent(55, "", 0x40);  // Alt up
        m_viewer->sendSingleKeyEvent(57, "", 0x40);  // Ctrl up
        m_viewer->sendSingleKeyEvent(9, "", 0);      // Delete alone goes through
        m_viewer->sendSingleKeyEvent(0, x, 0);       // a marker: everything before it was handled
        EXPECT_EQ(keysAfter(from, 7), (Keys{"+162", "+164", "-46", "-164", "-162", "+46", "+88"}));
    }
}

// The viewer's pointer through the host onto the captured monitor: the target is the display manager's
// injectors, the point a fraction of the captured stream.
TEST_F(DelegateHostTest, ViewerPointerLandsWhereTheCapturedStreamShowsIt) {
    StartX(320, 240);
    ::setenv("DISPLAY", m_server->Name().c_str(), 1);  // the injection's server: this test's own
    Connect();
    ASSERT_TRUE(m_viewerDelegate.WaitFor("handleDisplayFramePacket", 1, 20000));
    auto pointer = [&] {
        Window root, child;
        int x = -1, y = -1, wx, wy;
        unsigned mask;
        XQueryPointer(m_painter->Dpy(), DefaultRootWindow(m_painter->Dpy()), &root, &child, &x, &y, &wx, &wy, &mask);
        return std::make_pair(x, y);
    };
    for (const auto& [fx, fy] : {std::pair<double, double>{0.25, 0.5}, {0.75, 0.25}}) {
        m_viewer->sendSingleTouchEvent(0, 3, fx, fy, 1, 0x80);  // a pointer move
        const std::pair<int, int> want{int(fx * 320), int(fy * 240)};
        for (int i = 0; i < 400 && pointer() != want; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
        EXPECT_EQ(pointer(), want);
    }
}

TEST_F(DelegateHostTest, ViewerThatLeavesStopsTheStreamAndTheHostStaysHealthy) {
    StartX(320, 240);
    Connect();
    ASSERT_TRUE(m_viewerDelegate.WaitFor("handleDisplayFramePacket", 1, 20000));
    m_viewer.reset();
    // The connection's end stops the duplication thread, which stops the display stream.
    for (int i = 0; i < 400 && m_delegate->IsDXGIStreamRunning(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    EXPECT_FALSE(m_delegate->IsDXGIStreamRunning());
    EXPECT_GE(m_controller.ended.load(), 1);
}

// The capture thread blocks in the display manager's end at shut-down: deleting the delegate returns within
// the bound, logs the thread it leaves behind, and keeps the object alive for it; once the thread is free
// the object can be deleted for good.
TEST_F(DelegateHostTest, DeletingWithAStuckCaptureThreadIsBoundedAndKeepsTheObjectForTheThread) {
    StartX(320, 240);
    EndGate gate;
    Connect(false, [&](const std::wstring& name, int32_t output, int32_t adapter) {
        return std::make_unique<BlockingDisplayManager>(m_delegate.get(), name, output, adapter, gate);
    });
    ASSERT_TRUE(m_viewerDelegate.WaitFor("handleDisplayFramePacket", 1, 20000));
    const std::filesystem::path logFile = m_dir / "stuck.log";
    log_start(logFile.wstring().c_str(), 1);
    log_enable_all_modules(true);
    gate.Arm();

    Ivra_MainAppConnectionDelegate* delegate = m_delegate.release();
    const auto start = std::chrono::steady_clock::now();
    delete delegate;  // left behind: the object stays
    const auto took = std::chrono::steady_clock::now() - start;
    const std::string ring = Ivra::Logger::log_get_ring();
    log_stop();
    EXPECT_GE(took, std::chrono::milliseconds(Ivra::Utility::Ivra_Thread::kShutdownLimitMs - 500));
    EXPECT_LT(took, std::chrono::milliseconds(Ivra::Utility::Ivra_Thread::kShutdownLimitMs + 4000));
    EXPECT_NE(ring.find("Waiting for thread [Desktop Duplication Thread] to finish"), std::string::npos) << ring;
    EXPECT_NE(ring.find("Thread [Desktop Duplication Thread] did not finish within 5000 ms at shut-down: leaving it "
                        "behind"), std::string::npos) << ring;
    EXPECT_NE(ring.find("Keeping the connection delegate alive"), std::string::npos) << ring;
    {
        std::lock_guard<std::mutex> l(gate.lock);
        EXPECT_EQ(gate.blocked, 1);
        EXPECT_EQ(gate.ended, 0);
    }
    // The thread goes on with the object intact and ends; the object is then deleted for real.
    gate.Open();
    {
        std::unique_lock<std::mutex> l(gate.lock);
        ASSERT_TRUE(gate.changed.wait_for(l, std::chrono::seconds(10), [&] { return gate.ended == 1; }));
    }
    const auto again = std::chrono::steady_clock::now();
    delete delegate;
    EXPECT_LT(std::chrono::steady_clock::now() - again, std::chrono::seconds(3));
}

TEST_F(DelegateHostTest, FailingCaptureIsTriedTwentyTimesThenTheConnectionCloses) {
    StartX(320, 240);
    Connect(true);
    // The stream request of the viewer drives initDXGI; it fails and the viewer is told.
    EXPECT_TRUE(m_viewerDelegate.WaitFor("DesktopConnectionClosed", 1, 20000));
    EXPECT_EQ(DelegateTestAccess::CaptureAttempts(*m_delegate), 20);
    EXPECT_FALSE(m_delegate->IsDXGIStreamRunning());
}

TEST_F(DelegateHostTest, RelayedSocketWithRelaysOffIsRefusedAndNothingIsCreated) {
    m_controller.relayOff = true;
    Ivra_MainAppConnectionDelegate d(&m_controller, rds_test::SharedPorts().Ports(), &m_controller);
    EXPECT_FALSE(d.startHostConnectionChecked(true, &m_pki, -1, nullptr));
    EXPECT_EQ(m_controller.connectErrors.load(), 1);
    EXPECT_FALSE(d.hasHostConnection());
    // A failed direct set-up leaves no connection behind.
    EXPECT_FALSE(d.startHostConnectionChecked(false, &m_pki, -1, nullptr));
    EXPECT_FALSE(d.hasHostConnection());
}

// While the viewer extends onto a virtual display, its pointer, touches and pen go to the session's
// instance: through the instance's own injectors, at the display's place on the desktop.
TEST(DelegateInstanceInput, ExtendedInputGoesThroughTheInstanceAtItsDisplay) {
    // It ends instances the way the engine's controller does: it deletes them.
    struct OwningController : ivra_delegate_test::QuietController {
        std::atomic<int> destroyed{0};
        void destroyInstance(IvraInstance* i) override { delete i; ++destroyed; }
    } controller;
    Ivra_MainAppConnectionDelegate delegate(&controller, rds_test::SharedPorts().Ports(), &controller);
    input_test::RecordingSink sink;
    sink.width = 3500, sink.height = 1000;
    // The virtual display: 1000 x 800 at (2500, 100) of a 3500 x 1000 desktop, streamed at its size,
    // extending. The desktop is the display's, not the X screen the test runs on (narrower than it here).
    class ExtendedDisplay final : public IvraDirectTest::QuietDisplay {
    public:
        bool isMirrored() override { return false; }
        bool setPrimaryMonitorResolutionToNative(bool) override { return true; }
        Ivra::Input::VirtualScreenRect virtualScreenRect() override { return {0, 0, 3500, 1000}; }
        Ivra::Input::DirectDisplayView directDisplayView() override {
            Ivra::Input::DirectDisplayView v;
            v.encodedWidth = v.maxWidth = v.width = 1000;
            v.encodedHeight = v.maxHeight = v.height = 800;
            v.left = 2500, v.top = 100;
            return v;
        }
    };
    IvraDirectTest::NoticesDouble notices;
    IvraInstanceServices services;
    services.createDisplay = [](IvraInstance*) { return new ExtendedDisplay(); };
    services.notices = &notices;
    services.inputSink = &sink;
    auto instance = std::make_unique<IvraInstance>(services, &delegate);
    DelegateTestAccess::SetInstance(delegate, instance.get());
    Ivra::Sessions::Ivra_InjectorSet injectors;
    Ivra::Sessions::Ivra_VirtualDisplayView view;
    ASSERT_TRUE(delegate.instanceTarget(injectors, view));
    EXPECT_EQ(injectors.touch, instance->touchInjector());
    EXPECT_EQ(injectors.mouse, instance->mouseInjector());
    EXPECT_FALSE(view.mirrored);

    // A pointer move to the display's middle.
    const auto move = input_test::TouchBody(0, 3, 0.5, 0.5, 1, 0x80);
    delegate.processIndividualTouchEvent(move.data(), move.size());
    const std::vector<Ivra::Input::INPUT> mouse = sink.Mouse();
    ASSERT_FALSE(mouse.empty());
    EXPECT_NEAR(double(mouse.back().mi.dx) * 3500 / 65535, 3000, 1);
    EXPECT_NEAR(double(mouse.back().mi.dy) * 1000 / 65535, 500, 1);
    // A finger down and up at a quarter of it.
    const auto down = input_test::TouchBody(0, 0, 0.25, 0.25, 1, 0);
    const auto up = input_test::TouchBody(2, 0, 0.25, 0.25, 1, 0);
    delegate.processIndividualTouchEvent(down.data(), down.size());
    delegate.processIndividualTouchEvent(up.data(), up.size());
    ASSERT_TRUE(sink.WaitTouches([](const auto& passes) {
        for (const auto& pass : passes)
            for (const auto& c : pass)
                if (c.pointerFlags == Ivra::Input::kTouchFlagsUp) return true;
        return false;
    }));
    {
        std::lock_guard<std::mutex> l(sink.m);
        EXPECT_EQ(sink.touches.front().front().x, 2750);
        EXPECT_EQ(sink.touches.front().front().y, 300);
    }
    // A pen stroke's point.
    const auto pen = input_test::StylusBody(0, 0, 0.5, 0.25, 0.5, 0, 1.2);
    delegate.processIndividualStylusEvent(pen.data(), pen.size());
    {
        std::lock_guard<std::mutex> l(sink.m);
        ASSERT_FALSE(sink.pens.empty());
        EXPECT_EQ(sink.pens.back().x, 3000);
        EXPECT_EQ(sink.pens.back().y, 300);
    }
    // The instance ends: the pen is lifted through it while it is still there, then nothing reaches it.
    const size_t pensBefore = [&] { std::lock_guard<std::mutex> l(sink.m); return sink.pens.size(); }();
    instance.release();  // the controller deletes it
    delegate.InstanceDisconnected(false);
    EXPECT_EQ(controller.destroyed.load(), 1);
    {
        std::lock_guard<std::mutex> l(sink.m);
        EXPECT_GT(sink.pens.size(), pensBefore);
    }
    EXPECT_FALSE(delegate.instanceTarget(injectors, view));
}

TEST(DelegateBitRate, WideStreamsScaleTheLadderUpToTheCap) {
    struct Case { int32_t rate, width, expected; };
    for (const Case& c : {Case{10000000, 1920, 10000000}, Case{10000000, 1280, 10000000},
                          Case{10000000, 3840, 20000000}, Case{20000000, 3840, 35000000},
                          Case{-1, 3840, -1}}) {
        EXPECT_EQ(ScaleBitRateForWidth(c.rate, c.width), c.expected) << c.rate << " " << c.width;
    }
    Ivra_MainAppConnectionDelegate d(nullptr, rds_test::SharedPorts().Ports());
    EXPECT_EQ(d.getBitRate(), -1);  // no ladder
    EXPECT_FALSE(d.IsAtLowestBitRate());
    Ivra_BitRateSteps steps;
    steps.SetMaxBitRate(10000000);
    d.setBitRateSteps(&steps);
    EXPECT_EQ(d.getBitRate(), steps.GetBitRate());  // not streaming: the ladder's rate as it is
}

TEST(DelegateIds, MirrorRequestsResolveTheVirtualDisplay) {
    Ivra_MainAppConnectionDelegate d(nullptr, rds_test::SharedPorts().Ports());
    EXPECT_EQ(d.ResolveDisplayId(IvraRDSMirrorRequest{{1001, 2, 0}}), 2u);
    EXPECT_EQ(d.ResolveDisplayId(IvraRDSMirrorRequest{{0, 5, 0}}), 0u);
    EXPECT_EQ(d.GetApplicationVersion(), 3091u);
}

}  // namespace

namespace {

class RecordingReporter : public Ivra_ConnectionStateReporter {
public:
    bool ReportRDPConnectionState(const IvraConnectionStateData& d) override {
        std::lock_guard<std::mutex> l(lock);
        reports.push_back(d);
        changed.notify_all();
        return accept;
    }
    std::atomic<bool> accept{false};
    std::mutex lock;
    std::condition_variable changed;
    std::vector<IvraConnectionStateData> reports;
};

TEST(DelegateMonitor, ReportsPeriodicallyWithTheCountersAndStopsJoined) {
    RecordingReporter reporter;
    auto delegate = std::make_unique<Ivra_MainAppConnectionDelegate>(nullptr, rds_test::SharedPorts().Ports());
    Ivra_RDPConnectionMonitor& m = delegate->connectionMonitor();
    ConnectionMonitorTestAccess::SetReportPeriod(m, 20);
    m.Start(delegate.get(), &reporter, L"me@example.org");
    m.Start(delegate.get(), &reporter, L"other");  // already running: ignored
    {
        // The thread starts its meter afresh: count once the first report is out.
        std::unique_lock<std::mutex> l(reporter.lock);
        ASSERT_TRUE(reporter.changed.wait_for(l, std::chrono::seconds(20), [&] { return !reporter.reports.empty(); }));
    }
    delegate->RecordBytesSent(100);
    delegate->RecordBytesSent(50);
    delegate->RecordBytesReceived(7);
    delegate->RecordLatency(12);
    {
        std::unique_lock<std::mutex> l(reporter.lock);
        // A refused report is followed by the next one.
        ASSERT_TRUE(reporter.changed.wait_for(l, std::chrono::seconds(20), [&] {
            return reporter.reports.size() >= 2 && reporter.reports.back().m_sentBytes == 150;
        }));
        const IvraConnectionStateData& d = reporter.reports.back();
        EXPECT_EQ(d.m_myEmail, L"me@example.org");
        EXPECT_EQ(d.m_myRole, L"sender");
        EXPECT_EQ(d.m_type, L"extend");
        EXPECT_EQ(d.m_sentPackets, 2);
        EXPECT_EQ(d.m_recvBytes, 7);
        EXPECT_EQ(d.m_rttDelayMs, 12);
        EXPECT_EQ(d.m_remoteRes, L"0x0");
        EXPECT_EQ(d.m_proto, L"tcp-direct");
    }
    // The delegate goes away while the monitor runs: the monitor's thread is joined first.
    delegate.reset();
    EXPECT_EQ(Ivra_RDPConnectionMonitor::PlatformName(3), L"ios");
    EXPECT_EQ(Ivra_RDPConnectionMonitor::PlatformName(0), L"");
}

TEST(DelegateMonitor, ShortSessionSendsNoReport) {
    RecordingReporter reporter;
    Ivra_MainAppConnectionDelegate delegate(nullptr, rds_test::SharedPorts().Ports());
    delegate.connectionMonitor().Start(&delegate, &reporter, L"x");
    delegate.StopConnectionMonitor();
    EXPECT_FALSE(delegate.connectionMonitor().IsRunning());
    EXPECT_TRUE(reporter.reports.empty());
}

}  // namespace

namespace {
// A virtual monitor as the display driver plugs it in: a RandR monitor over the area beside the real one,
// from startDisplay to stopDisplay (or the session's end). Turned to portrait it swaps its sides. While it
// mirrors, it is off the desktop and the real monitor ("REAL" at the origin) takes its size when asked
// to, and gets its own size back when the mirroring ends.
class RandRMonitorDisplay final : public IvraSessionDisplay {
public:
    RandRMonitorDisplay(const std::string& server, int x, int realWidth = 320, int realHeight = 240)
        : m_x(x), m_realW(realWidth), m_realH(realHeight), m_painter(server) {}
    ~RandRMonitorDisplay() override { stopDisplay(); }
    bool isMirrored() override { return m_mirrored.load(); }
    void changeBitrate(int32_t) override {}
    void setNativeResolution(int32_t w, int32_t h, double) override {
        std::lock_guard<std::mutex> l(m_lock);
        m_w = w, m_h = h;
    }
    bool setDisplayOrientation(int32_t orientation) override {
        std::lock_guard<std::mutex> l(m_lock);
        orientations.push_back(orientation);
        if ((orientation == 32) != (m_h > m_w)) std::swap(m_w, m_h);
        if (m_plugged) PlugLocked();
        return true;
    }
    void setStreamingEnabled(bool on) override {
        std::lock_guard<std::mutex> l(m_lock);
        streaming.push_back(on);
    }
    void setHardwareCursorEnabled(bool) override {}
    void startDisplay(bool) override {
        std::lock_guard<std::mutex> l(m_lock);
        if (!m_mirrored) PlugLocked();
    }
    void stopDisplay() override {
        std::lock_guard<std::mutex> l(m_lock);
        UnplugLocked();
    }
    void forceMirror() override {
        std::lock_guard<std::mutex> l(m_lock);
        m_mirrored = true;
        UnplugLocked();
    }
    void forceUnmirror() override {
        std::lock_guard<std::mutex> l(m_lock);
        if (!m_mirrored) return;
        m_mirrored = false;
        m_painter.SetMonitor("REAL", 0, 0, m_realW, m_realH);
        PlugLocked();
    }
    void restartEncoder() override {}
    bool setPrimaryMonitorResolutionToNative(bool native) override {
        std::lock_guard<std::mutex> l(m_lock);
        if (!m_mirrored) return false;
        return native ? m_painter.SetMonitor("REAL", 0, 0, m_w, m_h) : m_painter.SetMonitor("REAL", 0, 0, m_realW, m_realH);
    }
    Ivra::Input::DirectDisplayView directDisplayView() override {
        std::lock_guard<std::mutex> l(m_lock);
        Ivra::Input::DirectDisplayView v;
        if (!m_plugged) return v;
        v.left = v.positionX = m_x;
        v.encodedWidth = v.maxWidth = v.width = m_w;
        v.encodedHeight = v.maxHeight = v.height = m_h;
        return v;
    }
    Ivra::Input::VirtualScreenRect virtualScreenRect() override { return {0, 0, m_x + m_w, m_h}; }
    uint32_t virtualMonitorTargetId() override {
        std::lock_guard<std::mutex> l(m_lock);
        return m_plugged ? 7 : 0;
    }
    std::vector<int32_t> Orientations() {
        std::lock_guard<std::mutex> l(m_lock);
        return orientations;
    }
    std::vector<bool> Streaming() {
        std::lock_guard<std::mutex> l(m_lock);
        return streaming;
    }

private:
    void PlugLocked() {
        if (m_w > 0 && m_h > 0 && m_painter.SetMonitor("IVRA-TEST", m_x, 0, m_w, m_h)) m_plugged = true;
    }
    void UnplugLocked() {
        if (!m_plugged) return;
        m_plugged = false;
        XRRDeleteMonitor(m_painter.Dpy(), DefaultRootWindow(m_painter.Dpy()), XInternAtom(m_painter.Dpy(), "IVRA-TEST", False));
        XSync(m_painter.Dpy(), False);
    }
    const int m_x, m_realW, m_realH;
    int32_t m_w = 0, m_h = 0;
    std::mutex m_lock;
    bool m_plugged = false;
    std::atomic<bool> m_mirrored{false};
    std::vector<int32_t> orientations;
    std::vector<bool> streaming;
    ivra_capture_test::Painter m_painter;
};

int MonitorCount(Display* d) {
    int n = 0;
    XRRMonitorInfo* m = XRRGetMonitors(d, DefaultRootWindow(d), True, &n);
    if (m) XRRFreeMonitors(m);
    return n;
}
}  // namespace

// A viewer that asks to extend: a monitor of its size is plugged in beside the real one, the stream is that
// monitor's picture at that size, and the monitor goes when the viewer leaves; a size the encoder cannot
// take is refused without a monitor.
TEST_F(DelegateHostTest, ExtendRequestPlugsAMonitorOfTheViewersSizeStreamsItAndUnplugsItWhenTheViewerLeaves) {
    StartX(960, 360);
    m_painter->Stop();
    ASSERT_TRUE(m_painter->SetMonitor("REAL", 0, 0, 320, 240));
    m_painter->Fill(0, 0, 960, 360, 0x000000);
    m_painter->Fill(320, 0, 640, 360, 0x3080C0);
    const std::string server = m_server->Name();
    std::atomic<RandRMonitorDisplay*> made{nullptr};
    m_controller.extendDisplay = [server, &made](IvraInstance*) { return made = new RandRMonitorDisplay(server, 320); };
    const int desktop = MonitorCount(m_painter->Dpy());

    ASSERT_TRUE(m_pair.Ok());
    m_delegate = std::make_unique<Ivra_MainAppConnectionDelegate>(&m_controller, rds_test::SharedPorts().Ports(), &m_controller);
    m_delegate->setConnectionId(L"conn-1");
    m_viewer = std::make_unique<rds_test::TestViewer>();
    ASSERT_TRUE(m_viewer->Init(2, false, 0, "host-token", &m_pki, &m_viewerDelegate));
    m_viewer->SetScreenSize(640, 360);
    ASSERT_TRUE(m_viewer->StartConnection(m_pair.viewer, nullptr, false));
    ASSERT_TRUE(m_delegate->startHostConnectionChecked(false, &m_pki, m_pair.host, &m_pair.viewerAddress));

    ASSERT_TRUE(m_viewerDelegate.WaitFor("handleDisplayFramePacket", 3, 20000));
    {
        std::lock_guard<std::mutex> l(m_viewerDelegate.Mutex());
        EXPECT_EQ(m_viewerDelegate.frames.back().width, 640u);
        EXPECT_EQ(m_viewerDelegate.frames.back().height, 360u);
    }
    EXPECT_EQ(MonitorCount(m_painter->Dpy()), desktop + 1);
    EXPECT_TRUE(m_delegate->IsVirtualDisplayActive());
    EXPECT_FALSE(m_delegate->IsVirtualDisplayMirroring());
    EXPECT_FALSE(m_delegate->IsDXGIStreamRunning());  // no monitor of the desktop is duplicated
    EXPECT_EQ(m_delegate->GetVirtualDisplayWidth(), 640);
    EXPECT_EQ(m_delegate->GetVirtualDisplayHeight(), 360);
    EXPECT_EQ(m_delegate->GetSourceVideoWidth(), 640u);
    {
        // The viewer's pointer lands on the virtual monitor.
        Ivra::Sessions::Ivra_InjectorSet injectors;
        Ivra::Sessions::Ivra_CaptureGeometry capture;
        ASSERT_TRUE(m_delegate->displayManagerTarget(injectors, capture));
        EXPECT_EQ(capture.originX, 320);
        EXPECT_EQ(capture.captureWidth, 640);
    }
    // The interface hears of the display; the display's own image loop encodes nothing (this session's
    // capture streams the monitor); the settings list finds the monitor by its target id.
    {
        std::lock_guard<std::mutex> l(m_controller.lock);
        ASSERT_EQ(m_controller.displaysStarted.size(), 1u);
        EXPECT_EQ(m_controller.displaysStarted[0].first, 31);
        EXPECT_EQ(m_controller.displaysStarted[0].second, L"conn-1");
    }
    ASSERT_NE(made.load(), nullptr);
    EXPECT_EQ(made.load()->Streaming(), std::vector<bool>{false});
    EXPECT_EQ(m_delegate->GetVirtualDisplayTargetId(), 7u);
    // The pointer on the virtual monitor: the viewer gets its place on that monitor, then its moves there;
    // on the real monitor it is off the viewer's picture.
    const auto cursorAt = [&](float x, float y, bool hidden) {
        return m_viewerDelegate.WaitUntil([&] {
            for (const auto& c : m_viewerDelegate.cursorLocations)
                if (std::abs(c[0] - x) < 0.01f && std::abs(c[1] - y) < 0.01f && (c[2] != 0) == hidden) return true;
            return false;
        }, 20000);
    };
    XWarpPointer(m_painter->Dpy(), None, DefaultRootWindow(m_painter->Dpy()), 0, 0, 0, 0, 320 + 320, 180);
    XSync(m_painter->Dpy(), False);
    EXPECT_TRUE(cursorAt(0.5f, 0.5f, false));
    XWarpPointer(m_painter->Dpy(), None, DefaultRootWindow(m_painter->Dpy()), 0, 0, 0, 0, 320 + 160, 90);
    XSync(m_painter->Dpy(), False);
    EXPECT_TRUE(cursorAt(0.25f, 0.25f, false));
    XWarpPointer(m_painter->Dpy(), None, DefaultRootWindow(m_painter->Dpy()), 0, 0, 0, 0, 100, 100);
    XSync(m_painter->Dpy(), False);
    EXPECT_TRUE(m_viewerDelegate.WaitUntil([&] {
        return !m_viewerDelegate.cursorLocations.empty() && m_viewerDelegate.cursorLocations.back()[2] != 0;
    }, 20000)) << "the pointer off the virtual monitor is hidden from the viewer";

    // The viewer goes away mid-session: the monitor goes with the connection.
    m_viewer.reset();
    for (int i = 0; i < 400 && (MonitorCount(m_painter->Dpy()) != desktop || m_delegate->IsVirtualDisplayActive()); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    EXPECT_EQ(MonitorCount(m_painter->Dpy()), desktop);
    EXPECT_FALSE(m_delegate->IsVirtualDisplayActive());
    {
        std::lock_guard<std::mutex> l(m_controller.lock);
        EXPECT_TRUE(m_controller.extendLive.empty());
    }

    m_delegate.reset();
    // Sizes no virtual display can have are refused before anything is made; a size that fits makes one,
    // which goes with its delegate.
    Ivra_MainAppConnectionDelegate fresh(&m_controller, rds_test::SharedPorts().Ports(), &m_controller);
    for (const auto& size : {std::pair<uint32_t, uint32_t>{0, 360}, {640, 0}, {10, 10}, {0xFFFFFFFFu, 1}}) {
        EXPECT_FALSE(fresh.HandleExtendRequest(size.first, size.second, 0, 0)) << size.first << "x" << size.second;
        EXPECT_EQ(MonitorCount(m_painter->Dpy()), desktop);
    }
    EXPECT_TRUE(fresh.HandleExtendRequest(640, 360, 0, 0));
    EXPECT_EQ(MonitorCount(m_painter->Dpy()), desktop + 1);
    fresh.closeConnection();
    EXPECT_EQ(MonitorCount(m_painter->Dpy()), desktop);
    std::lock_guard<std::mutex> l(m_controller.lock);
    EXPECT_TRUE(m_controller.extendLive.empty());
}

namespace {
// The size of the named RandR monitor, (0, 0) without it.
std::pair<int, int> MonitorSize(Display* d, const char* name) {
    int n = 0;
    std::pair<int, int> size{0, 0};
    XRRMonitorInfo* m = XRRGetMonitors(d, DefaultRootWindow(d), True, &n);
    const Atom wanted = XInternAtom(d, name, False);
    for (int i = 0; i < n; ++i)
        if (m[i].name == wanted) size = {m[i].width, m[i].height};
    if (m) XRRFreeMonitors(m);
    return size;
}
}  // namespace

// The viewer's virtual display in its other forms: turned by an extend-modify request, the monitor swaps
// its sides and the stream follows; mirroring, the viewer sees the primary monitor, which takes the
// viewer's size on the mirror request and the size of each matching resize; extending again, the primary
// monitor gets its own size back and the stream is the virtual monitor's again. Requests without a
// virtual display, with a cleared flag or with sizes no display can have are answered without a change.
TEST_F(DelegateHostTest, MirrorMatchingAndTurnsOfTheVirtualDisplayAreStreamedAtTheirSizes) {
    StartX(1280, 800);
    m_painter->Stop();
    ASSERT_TRUE(m_painter->SetMonitor("REAL", 0, 0, 320, 240));
    m_painter->Fill(0, 0, 1280, 800, 0x000000);
    m_painter->Fill(320, 0, 960, 800, 0x3080C0);
    const std::string server = m_server->Name();
    std::atomic<RandRMonitorDisplay*> made{nullptr};
    m_controller.extendDisplay = [server, &made](IvraInstance*) { return made = new RandRMonitorDisplay(server, 320); };
    const int desktop = MonitorCount(m_painter->Dpy());

    {
        Ivra_MainAppConnectionDelegate idle(&m_controller, rds_test::SharedPorts().Ports(), &m_controller);
        EXPECT_FALSE(idle.HandleMirrorMatchingResize(IvraRDSMirrorResize{{1, 800, 450}}, 0));
        EXPECT_FALSE(idle.HandleMirrorAddRequest(IvraRDSMirrorRequest{{1, 1001, 0}}, 0, false));
        EXPECT_FALSE(idle.HandleMirrorAddRequest(IvraRDSMirrorRequest{{1, 1001, 0}}, 4, true));  // no connection
        EXPECT_FALSE(idle.HandleExtendModify(true, IvraRDSWords<6>{{1001, 1, 20, 640, 360, 2}}, 0));
        EXPECT_EQ(idle.GetVirtualDisplayTargetId(), 0u);
    }

    ASSERT_TRUE(m_pair.Ok());
    m_delegate = std::make_unique<Ivra_MainAppConnectionDelegate>(&m_controller, rds_test::SharedPorts().Ports(), &m_controller);
    m_delegate->setConnectionId(L"conn-1");
    m_viewer = std::make_unique<rds_test::TestViewer>();
    ASSERT_TRUE(m_viewer->Init(2, false, 0, "host-token", &m_pki, &m_viewerDelegate));
    m_viewer->SetScreenSize(640, 360);
    ASSERT_TRUE(m_viewer->StartConnection(m_pair.viewer, nullptr, false));
    ASSERT_TRUE(m_delegate->startHostConnectionChecked(false, &m_pki, m_pair.host, &m_pair.viewerAddress));
    // Frames of this size arrive from now on.
    const auto streamedAt = [&](uint32_t w, uint32_t h) {
        return m_viewerDelegate.WaitUntil([&] {
            const auto& f = m_viewerDelegate.frames;
            return !f.empty() && f.back().width == w && f.back().height == h;
        }, 20000);
    };
    ASSERT_TRUE(streamedAt(640, 360));
    ASSERT_NE(made.load(), nullptr);
    RandRMonitorDisplay& display = *made.load();

    // Turned to portrait and back.
    EXPECT_FALSE(m_delegate->HandleExtendModify(false, IvraRDSWords<6>{{1001, 1, 20, 640, 360, 2}}, 0));
    EXPECT_EQ(display.Orientations(), std::vector<int32_t>{31});  // as the display started
    EXPECT_TRUE(m_delegate->HandleExtendModify(true, IvraRDSWords<6>{{1001, 1, 20, 640, 360, 2}}, 0));
    EXPECT_EQ(MonitorSize(m_painter->Dpy(), "IVRA-TEST"), (std::pair<int, int>{360, 640}));
    EXPECT_TRUE(streamedAt(360, 640));
    EXPECT_TRUE(m_delegate->HandleExtendModify(true, IvraRDSWords<6>{{1001, 1, 20, 640, 360, 1}}, 0));
    EXPECT_EQ(display.Orientations(), (std::vector<int32_t>{31, 32, 31}));
    EXPECT_TRUE(streamedAt(640, 360));

    // Mirroring: the virtual monitor leaves the desktop; a request for another display changes nothing.
    m_delegate->ForceMirror();
    EXPECT_TRUE(m_delegate->IsVirtualDisplayMirroring());
    EXPECT_EQ(MonitorCount(m_painter->Dpy()), desktop);
    EXPECT_FALSE(m_delegate->HandleMirrorAddRequest(IvraRDSMirrorRequest{{1, 2, 0}}, 0, false));
    EXPECT_FALSE(m_delegate->HandleMirrorAddRequest(IvraRDSMirrorRequest{{1, 0, 3}}, 0, false));
    EXPECT_EQ(MonitorSize(m_painter->Dpy(), "REAL"), (std::pair<int, int>{320, 240}));
    // The mirror request: the primary monitor takes the viewer's size and is what the viewer sees.
    EXPECT_TRUE(m_delegate->HandleMirrorAddRequest(IvraRDSMirrorRequest{{1, 1001, 0}}, 9, true));
    EXPECT_EQ(MonitorSize(m_painter->Dpy(), "REAL"), (std::pair<int, int>{640, 360}));
    // A matching resize: the primary monitor and the stream at the new size; zero sizes change nothing,
    // sizes no display can have are refused.
    EXPECT_TRUE(m_delegate->HandleMirrorMatchingResize(IvraRDSMirrorResize{{1, 800, 450}}, 0));
    EXPECT_EQ(MonitorSize(m_painter->Dpy(), "REAL"), (std::pair<int, int>{800, 450}));
    EXPECT_TRUE(streamedAt(800, 450));
    EXPECT_TRUE(m_delegate->IsVirtualDisplayMirroring());
    EXPECT_EQ(MonitorCount(m_painter->Dpy()), desktop);
    EXPECT_TRUE(m_delegate->HandleMirrorMatchingResize(IvraRDSMirrorResize{{1, 0, 450}}, 0));
    EXPECT_FALSE(m_delegate->HandleMirrorMatchingResize(IvraRDSMirrorResize{{1, 100000, 450}}, 0));
    EXPECT_EQ(MonitorSize(m_painter->Dpy(), "REAL"), (std::pair<int, int>{800, 450}));
    // The display's own image loop stays quiet through the restart.
    for (bool on : display.Streaming()) EXPECT_FALSE(on);

    // Extending again: the primary monitor has its own size back, the virtual monitor (at the last size)
    // is beside it and streamed.
    m_delegate->ForceExtend();
    EXPECT_FALSE(m_delegate->IsVirtualDisplayMirroring());
    EXPECT_EQ(MonitorSize(m_painter->Dpy(), "REAL"), (std::pair<int, int>{320, 240}));
    EXPECT_EQ(MonitorSize(m_painter->Dpy(), "IVRA-TEST"), (std::pair<int, int>{800, 450}));
    const size_t before = [&] {
        std::lock_guard<std::mutex> l(m_viewerDelegate.Mutex());
        return m_viewerDelegate.frames.size();
    }();
    EXPECT_TRUE(m_viewerDelegate.WaitUntil([&] { return m_viewerDelegate.frames.size() > before + 2; }, 20000));
    {
        Ivra::Sessions::Ivra_InjectorSet injectors;
        Ivra::Sessions::Ivra_CaptureGeometry capture;
        ASSERT_TRUE(m_delegate->displayManagerTarget(injectors, capture));
        EXPECT_EQ(capture.originX, 320);
        EXPECT_EQ(capture.captureWidth, 800);
    }

    m_viewer.reset();
    for (int i = 0; i < 400 && (MonitorCount(m_painter->Dpy()) != desktop || m_delegate->IsVirtualDisplayActive()); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    EXPECT_FALSE(m_delegate->IsVirtualDisplayActive());
    EXPECT_EQ(MonitorCount(m_painter->Dpy()), desktop);
}
