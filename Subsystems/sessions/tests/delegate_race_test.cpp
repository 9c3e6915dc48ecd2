// The delegate's connections while other threads use them: new sessions and role swaps, round after
// round, on one delegate whose connection is read all the while by an encoder output (video), the
// captured-audio callback, the connection monitor (its thread and direct reports) and the session
// manager's questions. Built a second time under ThreadSanitizer and under AddressSanitizer
// (delegate.cmake), where a connection freed under a reader, or read unsynchronised, fails the run.
#include <gtest/gtest.h>
#include "Subsystems/protocol/tests/encryption_settings_test_access.h"
#include "Subsystems/protocol/tests/rds_test_ports.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "Subsystems/IvraVideo/tests/video_test_access.h"
#include "Subsystems/IvraVideo/tests/video_test_support.h"
#include "Subsystems/protocol/Ivra_RDPClientConnection.h"
#include "Subsystems/protocol/Ivra_RDPHostConnection.h"
#include "Subsystems/protocol/tests/roles_support.h"
#include "Subsystems/sessions/delegate/Ivra_MainAppConnectionDelegate.h"
#include "Subsystems/sessions/tests/delegate_test_access.h"
#include "Subsystems/sessions/tests/delegate_test_support.h"
// Xlib last: its macros clash with the protocol buffers headers.
#include "Subsystems/IvraVideo/tests/x11_capture_support.h"

namespace {

using namespace Ivra::Protocol::RDS;

// Counts what the monitor reported (from its own thread).
class CountingReporter : public Ivra_ConnectionStateReporter {
public:
    bool ReportRDPConnectionState(const IvraConnectionStateData& d) override {
        ++reports;
        if (d.m_myRole.empty()) ++empty;
        return true;
    }
    std::atomic<int> reports{0}, empty{0};
};

class RaceController : public ivra_delegate_test::QuietController {
public:
    Ivra_ConnectionStateReporter* connectionStateReporter() override { return &reporter; }
    bool audioSharingAllowed() override { return true; }
    CountingReporter reporter;
};

class DelegateRaceTest : public ivra_video_test::VideoFixture {
protected:
    void SetUp() override {
        VideoFixture::SetUp();
        Ivra_VideoPipelineTestAccess::ResetProcessState();
        RDPEncryptionSettingsTestAccess::ResetProcessState();
        m_server = std::make_unique<ivra_capture_test::PrivateXServer>(320, 240);
        if (m_server->Name().empty()) GTEST_SKIP() << "Xvfb could not be started here";
        Platform::gfx::SetDesktopName(m_server->Name());
    }
    void TearDown() override {
        StopReaders();
        m_delegate.reset();
        m_peers.clear();
        RDPEncryptionSettingsTestAccess::ResetProcessState();
        VideoFixture::TearDown();
    }

    // Readers of the connection on threads of their own, as the program's threads read it. They send only
    // over a connection whose key exchange is through (as the program's do: a stream, its sound and its
    // cursor follow the set-up), and hold that connection meanwhile: while they hold it, no new one can
    // take its place, so nothing reaches a connection still in its key exchange.
    template <class F>
    void Reader(F f) {
        m_readers.emplace_back([this, f] {
            while (m_run.load()) {
                {
                    const auto held = m_delegate->getCurrentConnection();
                    if (held && held->m_KeyExchangeReported.load()) f();
                }
                std::this_thread::sleep_for(std::chrono::microseconds(700));
            }
        });
    }
    void StartReaders() {
        m_run = true;
        const std::vector<uint8_t> frame(600, 0x5A), samples(256, 0x11);
        Reader([this, frame] {  // the encoder's output thread
            m_delegate->sendVideoData(frame.data(), int32_t(frame.size()), 1, 0, 1280, 720);
            if (++m_readerPasses % 64 == 0) m_delegate->restartStream();
        });
        Reader([this, samples] {  // the audio capture device's thread
            DelegateTestAccess::CapturedAudio(*m_delegate, samples.data(), samples.size());
        });
        Reader([this] { m_delegate->sendPacket(IvraRDSDisplayStreamType, IvraRDSCursorLocationSubtype, 0); });
        // Reports as the monitor builds them, and the session manager's questions, at any time.
        m_readers.emplace_back([this] {
            while (m_run.load()) {
                (void)m_delegate->connectionMonitor().BuildReport();
                (void)m_delegate->isConnectionActive();
                (void)m_delegate->getMirroredDisplay();
                (void)m_delegate->peer();
                (void)m_delegate->peerSupportsCursorPackets();
                if (auto c = m_delegate->remoteStreamConnection()) (void)c->m_IsClosing.load();
                std::this_thread::sleep_for(std::chrono::microseconds(300));
            }
        });
    }
    void StopReaders() {
        m_run = false;
        for (auto& t : m_readers) t.join();
        m_readers.clear();
    }

    // A new viewer on a fresh socket pair; the delegate takes it as its new host session.
    rds_test::TestViewer* NewHostSession(uint32_t clientType) {
        auto pair = std::make_unique<rds_test::LoopbackPair>();
        if (!pair->Ok()) return nullptr;
        auto peer = std::make_unique<rds_test::TestViewer>();
        auto delegate = std::make_unique<rds_test::RoleDelegate>();
        if (!peer->Init(clientType, false, 0, "host-token", &m_pki, delegate.get())) return nullptr;
        if (!peer->StartConnection(pair->viewer, nullptr, false)) return nullptr;
        const bool started = m_delegate->startHostConnectionChecked(false, &m_pki, pair->host, &pair->viewerAddress);
        rds_test::TestViewer* raw = peer.get();
        m_peers.push_back({std::move(pair), std::move(delegate), std::move(peer)});
        // Old peers are ended from time to time (each holds a few threads).
        while (m_peers.size() > 3) m_peers.erase(m_peers.begin());
        return started ? raw : nullptr;
    }
    rds_test::RoleDelegate& LastPeerDelegate() { return *m_peers.back().delegate; }

    struct Peer {
        std::unique_ptr<rds_test::LoopbackPair> pair;
        std::unique_ptr<rds_test::RoleDelegate> delegate;
        std::unique_ptr<rds_test::TestViewer> peer;
        ~Peer() {
            peer.reset();  // before the delegate it calls
            delegate.reset();
        }
        Peer(std::unique_ptr<rds_test::LoopbackPair> p, std::unique_ptr<rds_test::RoleDelegate> d,
             std::unique_ptr<rds_test::TestViewer> v)
            : pair(std::move(p)), delegate(std::move(d)), peer(std::move(v)) {}
        Peer(Peer&&) = default;
        Peer& operator=(Peer&&) = default;
    };

    std::unique_ptr<ivra_capture_test::PrivateXServer> m_server;
    RaceController m_controller;
    rds_test::FakePKI m_pki;
    std::unique_ptr<Ivra_MainAppConnectionDelegate> m_delegate;
    std::vector<Peer> m_peers;
    std::vector<std::thread> m_readers;
    std::atomic<bool> m_run{false};
    std::atomic<uint64_t> m_readerPasses{0};
};

TEST_F(DelegateRaceTest, NewSessionsAndRoleSwapsWhileEveryReaderUsesTheConnection) {
    m_delegate = std::make_unique<Ivra_MainAppConnectionDelegate>(&m_controller, rds_test::SharedPorts().Ports(), &m_controller);
    m_delegate->setConnectionId(L"race");
    ConnectionMonitorTestAccess::SetReportPeriod(m_delegate->connectionMonitor(), 1);
    m_delegate->StartConnectionMonitor();
    StartReaders();
    constexpr int kRounds = 24;
    int swaps = 0, streamed = 0;
    for (int round = 0; round < kRounds; ++round) {
        const int kind = round % 4;
        // 0: replaced at once, before its set-up is through; 1: replaced once the picture flows (the
        // capture and cursor threads run); 2: the viewer asks to be viewed (role swap), and the next round
        // replaces the new viewer connection; 3: a viewer that only watches, replaced while it verifies.
        rds_test::TestViewer* peer = NewHostSession(kind == 2 ? 3 : 1);
        ASSERT_NE(peer, nullptr) << "round " << round;
        if (kind == 1) {
            if (LastPeerDelegate().WaitFor("handleDisplayFramePacket", 1, 20000)) ++streamed;
        } else if (kind == 2) {
            ASSERT_TRUE(LastPeerDelegate().WaitFor("ClientVerificationCompleted", 1, 20000)) << "round " << round;
            peer->SendRaw(IvraRDSDisplayStreamType, IvraRDSDisplayStartStreamMirrorSubtype, {0, 0, 0, 0, 0, 0, 0, 0});
            for (int i = 0; i < 2000 && !m_delegate->hasClientConnection(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            ASSERT_TRUE(m_delegate->waitForRoleSwap(20000)) << "round " << round;
            if (m_delegate->hasClientConnection()) ++swaps;
        } else if (kind == 3) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2 * round));
        }
    }
    StopReaders();
    // Every kind of round ran for real, with the readers busy all through.
    EXPECT_EQ(swaps, kRounds / 4);
    EXPECT_GE(streamed, 1);
    EXPECT_GT(m_readerPasses.load(), uint64_t(kRounds));
    EXPECT_GT(m_controller.reporter.reports.load(), 0);
    // The last session is still whole; the delegate ends it with its threads.
    EXPECT_TRUE(m_delegate->hasHostConnection() || m_delegate->hasClientConnection());
    m_delegate.reset();
}

// A reader that holds the connection while the session is torn down: the connection is deleted only
// once that reader lets it go, on the thread that tore it down.
TEST_F(DelegateRaceTest, AConnectionHeldByAReaderOutlivesItsSessionUntilTheReaderLetsGo) {
    m_delegate = std::make_unique<Ivra_MainAppConnectionDelegate>(&m_controller, rds_test::SharedPorts().Ports(), &m_controller);
    ASSERT_NE(NewHostSession(3), nullptr);
    ASSERT_TRUE(LastPeerDelegate().WaitFor("ClientVerificationCompleted", 1, 20000));
    std::weak_ptr<Ivra_RDPHostConnection> watch = m_delegate->getHostConnection();
    std::atomic<bool> released{false};
    std::thread reader([&] {
        auto held = watch.lock();
        EXPECT_NE(held, nullptr);
        if (!held) return;
        // Once the delegate no longer gives it out, its end has begun: the next set-up waits for us.
        for (int i = 0; i < 4000 && m_delegate->getHostConnection() == held; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_NE(m_delegate->getHostConnection(), held);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        // Ended (closed, or its peer gone first), and still whole: under AddressSanitizer a freed one fails here.
        EXPECT_TRUE(held->m_IsClosing.load() || !held->m_IsConnected.load());
        released = true;
    });
    ASSERT_NE(NewHostSession(3), nullptr);  // drops the old connection: waits for the reader
    EXPECT_TRUE(released.load());
    EXPECT_TRUE(watch.expired());
    reader.join();
}

}  // namespace
