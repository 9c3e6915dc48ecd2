// The stream connection over 127.0.0.1: both key exchanges, token verification, feature lists crossing,
// dispatch of unknown packets, closing from either side, hand-over of the socket, concurrent senders with
// a multi-frame message, and a slow reader behind a small send buffer.
#include "Subsystems/protocol/Ivra_RDPEncryptionSettings.h"
#include "Subsystems/protocol/tests/encryption_settings_test_access.h"
#include "Subsystems/protocol/tests/frame_stats_test_access.h"
#include "Subsystems/protocol/tests/rds_test_ports.h"
#include "Subsystems/protocol/Ivra_RDPFrameStats.h"
#include "Subsystems/protocol/Ivra_RDSBytes.h"
#include "Subsystems/protocol/tests/connection_support.h"
#include "Subsystems/protocol/tests/test_support.h"
#include "Subsystems/utility/Ivra_Log.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include <fcntl.h>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

using namespace Ivra::Protocol::RDS;
using rds_test::LoopbackPair;
using rds_test::RecordingDelegate;
using rds_test::TestConnection;

namespace {

constexpr uint64_t kViewerId = 0x1111222233334444ull;
constexpr uint64_t kHostId = 7;

std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class ConnectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_logPath = m_root.Dir() + "/connection.log";
        log_enable_all_modules(true);
        log_start(Utf8Wide(m_logPath).c_str(), 2);
        RDPEncryptionSettingsTestAccess::ResetProcessState();
        RDPFrameStatsTestAccess::Reset();
        ASSERT_TRUE(m_pair.Ok());
    }
    void TearDown() override {
        m_viewer.reset();
        m_host.reset();
        log_stop();
        RDPEncryptionSettingsTestAccess::ResetProcessState();
    }
    static std::wstring Utf8Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }
    // The log writes through a buffer: the file is read once the log has stopped, and a new one begun.
    bool LogContains(const std::string& text) {
        log_stop();
        m_logText += ReadFile(m_logPath);
        m_logPath = m_root.Dir() + "/connection" + std::to_string(++m_logFiles) + ".log";
        log_enable_all_modules(true);
        log_start(Utf8Wide(m_logPath).c_str(), 2);
        return m_logText.find(text) != std::string::npos;
    }

    // Makes both ends; PKI when asked (the host then plays a second PC with keys of its own).
    void Make(bool pki) {
        m_viewer = std::make_unique<TestConnection>(false, L"Client");
        m_host = std::make_unique<TestConnection>(true, L"Host");
        m_viewer->SetDelegate(&m_pki, &m_viewerDelegate);
        m_host->SetDelegate(&m_pki, &m_hostDelegate);
        m_viewer->m_Token = "host-token";
        if (!pki) return;
        {
            rds_test::TempRoot hostRoot;
            ASSERT_TRUE(m_hostKeys.InitKeyFilePaths(rds_test::SharedPorts().platform));
            ASSERT_TRUE(m_hostKeys.LoadOrGenerateDeviceKeyPair());
        }
        ASSERT_TRUE(m_hostKeys.GenerateSessionKeyPair());
        m_pki.deviceId = kViewerId;
        ASSERT_TRUE(Ivra_RDPEncryptionSettings::PublishPKIKeys());
        m_pki.deviceCerts[kHostId] = m_hostKeys.DevicePublicKeyPem();
        m_pki.sessionCerts[kHostId] = m_hostKeys.SessionPublicKeyPem();
        RDPEncryptionSettingsTestAccess::UsePublicKeyCrypto(m_host->m_EncryptionSettings, &m_hostKeys);
        m_host->keyObject = &m_hostKeys;
        m_viewer->remoteDeviceId = kHostId;
    }
    // The viewer starts first (its key message is what the host's start waits for).
    void Start() {
        ASSERT_TRUE(m_viewer->StartConnection(m_pair.viewer, nullptr, false));
        ASSERT_TRUE(m_host->StartConnection(m_pair.host, &m_pair.viewerAddress, false));
    }
    void Connect(bool pki) {
        Make(pki);
        Start();
        ASSERT_TRUE(m_hostDelegate.WaitFor("DeviceConnected"));
        ASSERT_TRUE(m_viewerDelegate.WaitFor("DeviceConnected"));
        ASSERT_TRUE(m_host->WaitSeenType(IvraRDSFeatureListType, IvraRDSFeatureListSubtype));
        ASSERT_TRUE(m_viewer->WaitSeenType(IvraRDSFeatureListType, IvraRDSFeatureListSubtype));
    }
    bool BothEnded() {
        return m_hostDelegate.WaitFor("ConnectionEnded") && m_viewerDelegate.WaitFor("ConnectionEnded");
    }

    rds_test::TempRoot m_root;
    rds_test::TraceCapture m_trace;
    std::string m_logPath;
    std::string m_logText;
    int m_logFiles = 0;
    rds_test::FakePKI m_pki;
    Ivra_RDPPublicKeyCrypto m_hostKeys;
    RecordingDelegate m_hostDelegate, m_viewerDelegate;
    LoopbackPair m_pair;
    std::unique_ptr<TestConnection> m_viewer, m_host;
};

}  // namespace

TEST_F(ConnectionTest, AMissingPortIsRefusedAtConstructionWithItsName) {
    rds_test::FakePorts ports;
    struct {
        const char* name;
        Ivra_RDSConnectionPorts given;
        const char* missing;
    } cases[] = {{"no display", {nullptr, &ports.platform}, "the display port is missing"},
                 {"no platform", {&ports.display, nullptr}, "the platform port is missing"},
                 {"neither", {}, "the display and platform port is missing"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            TestConnection refused(true, L"Host", c.given);
            ADD_FAILURE() << "built without a port";
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find(c.missing), std::string::npos) << e.what();
        }
    }
    EXPECT_TRUE(LogContains("Ivra_RDPConnection: the display port is missing"));
    EXPECT_TRUE(LogContains("Ivra_RDPConnection: the platform port is missing"));
    TestConnection built(true, L"Host", ports.Ports());
    EXPECT_TRUE(built.IsHost());
}

TEST_F(ConnectionTest, PasswordModeHandshakeAndNegotiation) {
    Connect(false);
    EXPECT_FALSE(m_host->m_EncryptionSettings.IsPKIInUse());
    for (RecordingDelegate* d : {&m_hostDelegate, &m_viewerDelegate}) {
        EXPECT_EQ(d->Count("KeyExchangeCompleted"), 1);
        EXPECT_EQ(d->Count("ClientVerificationCompleted"), 1);
        EXPECT_EQ(d->Count("StartConnectionMonitor"), 1);
    }
    EXPECT_TRUE(m_host->m_ClientVerified);
    EXPECT_EQ(m_host->m_PeerVersion, 30091u) << "3.0.9.1 from the token request";
    EXPECT_EQ(m_viewer->m_PeerVersion, 30091u) << "and from the full confirmation";
    EXPECT_FALSE(m_host->m_PeerUsesShortToken);
    // What each side learnt from the other's list.
    EXPECT_TRUE(m_host->m_PeerSupports60FPS);
    EXPECT_TRUE(m_host->m_PeerSupportsHEVCAnnexB);
    EXPECT_FALSE(m_host->m_PeerSupportsVirtualDisplayMirroring) << "the viewer sends 24 with 0";
    EXPECT_TRUE(m_viewer->m_PeerSupportsMirroredScreenSwitching);
    EXPECT_TRUE(m_viewer->m_PeerSupportsVirtualDisplayMirroring);
    EXPECT_EQ(m_viewer->m_PeerClientType, 4);
    EXPECT_EQ(m_host->m_PeerClientType, 4);
    // Each side sent its list once.
    const auto countLists = [](TestConnection& c) {
        int n = 0;
        for (const auto& p : c.Seen()) n += p.type == IvraRDSFeatureListType;
        return n;
    };
    EXPECT_EQ(countLists(*m_host), 1);
    EXPECT_EQ(countLists(*m_viewer), 1);
    EXPECT_FALSE(LogContains("host-token")) << "no token is written to the log";
    EXPECT_TRUE(LogContains("Remote Application Version Reported is 3.0.9.1 (30091)"));
}

TEST_F(ConnectionTest, PublicKeyHandshake) {
    Connect(true);
    EXPECT_TRUE(m_host->m_EncryptionSettings.IsPKIInUse());
    EXPECT_TRUE(m_viewer->m_EncryptionSettings.IsPKIInUse());
    EXPECT_FALSE(m_host->m_CrossAccount) << "same account on both sides";
    EXPECT_EQ(m_hostDelegate.Count("KeyExchangeCompleted"), 1);
    EXPECT_EQ(m_viewerDelegate.Count("ClientVerificationCompleted"), 1);
    EXPECT_TRUE(m_trace.Contains("[Client] AES Key good!"));
    EXPECT_TRUE(m_trace.Contains("[Host] AES Key good!"));
}

struct TokenCase {
    const char* name;
    std::string hostToken, viewerToken;
};
class BadTokenTest : public ConnectionTest, public ::testing::WithParamInterface<TokenCase> {};

TEST_P(BadTokenTest, ClosesTheConnection) {
    Make(false);
    m_hostDelegate.publicToken = GetParam().hostToken;
    m_viewer->m_Token = GetParam().viewerToken;
    Start();
    ASSERT_TRUE(BothEnded());
    EXPECT_EQ(m_hostDelegate.Count("ClientVerificationCompleted"), 0);
    EXPECT_EQ(m_viewerDelegate.Count("ClientVerificationCompleted"), 0);
    EXPECT_FALSE(m_host->m_ClientVerified);
    EXPECT_TRUE(m_viewerDelegate.WaitFor("DesktopConnectionClosed")) << "the viewer saw the closing message";
    EXPECT_TRUE(m_trace.Contains("[Host] Verify bad."));
    std::lock_guard<std::mutex> l(m_hostDelegate.Mutex());
    EXPECT_NE(std::find(m_hostDelegate.analytics.begin(), m_hostDelegate.analytics.end(),
                        L"RDP Token Verification Failed"),
              m_hostDelegate.analytics.end());
}
INSTANTIATE_TEST_SUITE_P(Tokens, BadTokenTest,
                         ::testing::Values(TokenCase{"wrong", "host-token", "host-tokeN"},
                                           TokenCase{"prefix", "host-token", "host-tok"},
                                           TokenCase{"both_empty", "", ""}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConnectionTest, UnknownPacketsAreDroppedAndTheConnectionGoesOn) {
    Connect(false);
    m_viewer->SendRaw(MakeFourCC("zzzz"), MakeFourCC("yyyy"), {1, 2, 3});
    m_viewer->SendRaw(IvraRDSUDPNegotiationType, IvraRDSUDPNegotiationSubtype, {});
    ASSERT_TRUE(m_host->WaitSeenType(IvraRDSUDPNegotiationType, IvraRDSUDPNegotiationSubtype));
    EXPECT_TRUE(m_trace.Contains("[Host] Unrecognized or improperly handled packet: [processPacket]  zzzz:yyyy"));
    EXPECT_TRUE(LogContains("[Host] Unrecognized packet: [processPacket] zzzz:yyyy"));
    EXPECT_TRUE(LogContains("Warning - Not processing UDP negotiation packet because we no longer support UDP!"));
    EXPECT_TRUE(m_host->m_IsConnected);

    // An unknown type on the sending side takes a message number and sends nothing.
    const uint32_t before = m_viewer->m_FrameCounter;
    uint64_t sentBefore;
    {
        std::lock_guard<std::mutex> l(m_viewerDelegate.Mutex());
        sentBefore = m_viewerDelegate.bytesSent;
    }
    m_viewer->sendRDPPacket(MakeFourCC("qqqq"), MakeFourCC("rrrr"), 0);
    m_viewer->sendRDPPacket(IvraRDSDisplayStreamType, IvraRDSDisplayStartStreamFailureSubtype, 0);
    m_viewer->sendRDPPacket(IvraRDSClipboardType, IvraRDSClipboardRequestClipboardDataTypesSubtype, 0);
    m_viewer->sendRDPPacket(IvraRDSFileTransferType, MakeFourCC("ftxx"), 0);
    EXPECT_EQ(m_viewer->m_FrameCounter, before + 4);
    {
        std::lock_guard<std::mutex> l(m_viewerDelegate.Mutex());
        EXPECT_EQ(m_viewerDelegate.bytesSent, sentBefore);
    }
    EXPECT_TRUE(LogContains("[Client] Unrecognized packet: [sendRDPPacket] qqqq:rrrr"));
    EXPECT_TRUE(LogContains("[Client] Unrecognized packet: [SendClipboardPacket] clip:clpa"));
    EXPECT_TRUE(LogContains("[Client] Unrecognized packet: [SendFileTransferPacket] ftrt:ftxx"));
}

class CloseTest : public ConnectionTest, public ::testing::WithParamInterface<bool> {};

TEST_P(CloseTest, FromEitherSideAndTwice) {
    const bool viewerCloses = GetParam();
    Connect(false);
    TestConnection& closer = viewerCloses ? *m_viewer : *m_host;
    RecordingDelegate& other = viewerCloses ? m_hostDelegate : m_viewerDelegate;
    closer.CloseConnection();
    ASSERT_TRUE(BothEnded());
    ASSERT_EQ(m_host->m_ReceiveThread.WaitForFinish(5000), Platform::sync::kWaitObject0);
    ASSERT_EQ(m_viewer->m_ReceiveThread.WaitForFinish(5000), Platform::sync::kWaitObject0);
    EXPECT_TRUE(other.WaitFor("DesktopConnectionClosed")) << "the closing message arrived";
    EXPECT_EQ(m_hostDelegate.Count("ConnectionEnded"), 1);
    EXPECT_EQ(m_viewerDelegate.Count("ConnectionEnded"), 1);
    EXPECT_EQ(m_host->m_TCPCommunicationSocket, kInvalidSocket);
    EXPECT_EQ(m_viewer->m_TCPCommunicationSocket, kInvalidSocket);
    EXPECT_EQ(m_host->m_EncryptionSettings.Crypto().KeyExchangeState(), 0u) << "keys reset for a new start";
    closer.CloseConnection();
    EXPECT_TRUE(LogContains("Ignoring call to CloseConnection because we are not connected!"));
}
INSTANTIATE_TEST_SUITE_P(Sides, CloseTest, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "viewer" : "host"); });

// Remote desktop switched off by policy ends a host connection at its next packet; a viewer ignores it.
TEST_F(ConnectionTest, PolicyEndsOnlyAHostConnection) {
    Connect(false);
    m_viewerDelegate.policyAllows = false;
    m_host->SendRaw(IvraRDSSecureDesktopType, IvraRDSSecureDesktopShownSubtype, {});
    ASSERT_TRUE(m_viewer->WaitSeenType(IvraRDSSecureDesktopType, IvraRDSSecureDesktopShownSubtype));
    m_host->SendRaw(IvraRDSSecureDesktopType, IvraRDSSecureDesktopShownSubtype, {});
    EXPECT_TRUE(m_viewer->m_IsConnected);
    m_hostDelegate.policyAllows = false;
    m_viewer->SendRaw(IvraRDSSecureDesktopType, IvraRDSSecureDesktopShownSubtype, {});
    EXPECT_TRUE(m_hostDelegate.WaitFor("ConnectionEnded"));
    EXPECT_TRUE(m_viewerDelegate.WaitFor("ConnectionEnded")) << "the viewer sees the end of the stream";
}

// The host side is handed over: no closing message, the socket stays open, and a new connection
// continues on it with the same keys.
TEST_F(ConnectionTest, HandOverKeepsTheSocketForTheNextConnection) {
    Connect(false);
    const int socket = m_host->m_TCPCommunicationSocket;
    m_host->m_HandedOver = true;
    m_host->CloseConnection();
    ASSERT_EQ(m_host->m_ReceiveThread.WaitForFinish(5000), Platform::sync::kWaitObject0);
    EXPECT_EQ(m_hostDelegate.Count("ConnectionEnded"), 0) << "no clean-up";
    EXPECT_NE(fcntl(socket, F_GETFD), -1) << "the socket is still open";
    EXPECT_TRUE(m_viewer->m_IsConnected) << "the viewer saw no closing message";

    RecordingDelegate nextDelegate;
    TestConnection next(true, L"Next");
    next.SetDelegate(nullptr, &nextDelegate);
    next.m_EncryptionSettings.Assign(m_host->m_EncryptionSettings);
    ASSERT_TRUE(next.StartConnection(socket, nullptr, true));
    m_viewer->SendRaw(IvraRDSSecureDesktopType, IvraRDSSecureDesktopShownSubtype, {9});
    EXPECT_TRUE(next.WaitSeenType(IvraRDSSecureDesktopType, IvraRDSSecureDesktopShownSubtype));
    next.sendRDPPacket(IvraRDSSettingsType, IvraRDSSettingsRequestSubtype, 0);
    EXPECT_TRUE(m_viewer->WaitSeenType(IvraRDSSettingsType, IvraRDSSettingsRequestSubtype));
    next.CloseConnection();
    EXPECT_TRUE(nextDelegate.WaitFor("ConnectionEnded"));
    EXPECT_TRUE(m_viewerDelegate.WaitFor("ConnectionEnded"));
}

// Eight threads send small packets while a 300 KB message travels in 4096-byte frames between them:
// every message number is distinct and every packet arrives, the big one intact.
TEST_F(ConnectionTest, ConcurrentSendersAndAMultiFrameMessage) {
    Connect(false);
    constexpr int kThreads = 8, kPerThread = 150;
    std::vector<uint8_t> big(300 * 1024);
    for (size_t i = 0; i < big.size(); ++i) big[i] = uint8_t(i * 7 + (i >> 10));
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t)
        senders.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i)
                m_viewer->SendRaw(IvraRDSSecureDesktopType, IvraRDSSecureDesktopShownSubtype,
                                  {uint8_t(t), uint8_t(i), uint8_t(i >> 8)});
        });
    m_viewer->SendMultiFrame(IvraRDSDisplayStreamType, IvraRDSVideoFrameSubtype, big, 4096);
    for (auto& s : senders) s.join();

    ASSERT_TRUE(m_host->WaitSeen([&](const std::vector<rds_test::SeenPacket>& seen) {
        int small = 0;
        bool bigSeen = false;
        for (const auto& p : seen) {
            small += p.type == IvraRDSSecureDesktopType;
            bigSeen |= p.subtype == IvraRDSVideoFrameSubtype;
        }
        return small == kThreads * kPerThread && bigSeen;
    }));
    std::set<uint32_t> numbers;
    std::set<std::pair<int, int>> smalls;
    for (const auto& p : m_host->Seen()) {
        EXPECT_TRUE(numbers.insert(p.number).second) << "message number " << p.number << " used twice";
        if (p.subtype == IvraRDSVideoFrameSubtype) {
            EXPECT_EQ(p.body, big);
        }
        if (p.type == IvraRDSSecureDesktopType && p.body.size() == 3) smalls.insert({p.body[0], p.body[1] | (p.body[2] << 8)});
    }
    EXPECT_EQ(smalls.size(), size_t(kThreads * kPerThread));
    EXPECT_FALSE(LogContains("Incomplete Packet Send Detected"));
}

// The host's receive thread stalls while the viewer sends 6.4 MB through a 4 KB send buffer: the sender
// waits for the socket and every message arrives whole once the reader goes on.
TEST_F(ConnectionTest, SlowReaderSmallSendBuffer) {
    const int small = 4096;
    setsockopt(m_pair.viewer, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    const int receiveBuffer = 256 * 1024;  // far below the 6.4 MB sent, above the loopback segment size
    setsockopt(m_pair.host, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer));
    Connect(false);
    m_host->m_ClipboardSharingEnabled = true;
    constexpr int kMessages = 100;
    m_hostDelegate.gate.Reset();
    std::thread sender([&] {
        for (int i = 0; i < kMessages; ++i) {
            IvraClipboardProto::IvraClipboardData data;
            data.set_data(std::string(64 * 1024, char('a' + i % 26)) + std::to_string(i));
            m_viewer->sendRDPProtoPacket(IvraRDSClipboardType, IvraRDSClipboardResponseClipboardDataSubtype, data);
        }
    });
    ASSERT_TRUE(m_hostDelegate.WaitFor("GateWait"));
    m_hostDelegate.gate.Set();
    sender.join();
    ASSERT_TRUE(m_hostDelegate.WaitFor("ClipboardDataReceived", kMessages, 30000));
    std::lock_guard<std::mutex> l(m_hostDelegate.Mutex());
    for (int i = 0; i < kMessages; ++i)
        EXPECT_EQ(m_hostDelegate.clipboardData[size_t(i)].data(),
                  std::string(64 * 1024, char('a' + i % 26)) + std::to_string(i));
    EXPECT_FALSE(LogContains("Incomplete Packet Send Detected"));
}

// A timing request with the short 12-byte body is answered and stored; the viewer's full frame
// statistics go back with the answer and land in the host's getters.
// A peer that stopped reading while another thread's send waits for the socket: CloseConnection still
// returns at once (the waiting send gives up, the closing message waits only briefly).
TEST_F(ConnectionTest, CloseReturnsAtOnceAgainstAPeerThatStoppedReading) {
    const int small = 4096;
    setsockopt(m_pair.viewer, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    setsockopt(m_pair.host, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    Connect(false);
    m_hostDelegate.gate.Reset();  // the host's receive thread stops reading at its next packet
    ASSERT_TRUE(m_hostDelegate.WaitFor("GateWait"));
    uint64_t base;
    {
        std::lock_guard<std::mutex> l(m_viewerDelegate.Mutex());
        base = m_viewerDelegate.bytesSent;
    }
    // One message far larger than the buffers: its send holds the socket until the peer reads.
    std::thread sender([&] {
        IvraClipboardProto::IvraClipboardData data;
        data.set_data(std::string(8 * 1024 * 1024, 'x'));
        m_viewer->sendRDPProtoPacket(IvraRDSClipboardType, IvraRDSClipboardResponseClipboardDataSubtype, data);
    });
    // Its first bytes went out: from here the send waits for a peer that does not read.
    if (!m_viewerDelegate.WaitUntil([&] { return m_viewerDelegate.bytesSent > base + 12000; })) {
        m_hostDelegate.gate.Set();
        sender.join();
        FAIL() << "the large message never started";
    }
    const auto start = std::chrono::steady_clock::now();
    m_viewer->CloseConnection();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    EXPECT_LT(took.count(), 5000) << "CloseConnection waited for the stalled send";
    sender.join();
    m_hostDelegate.gate.Set();
    ASSERT_TRUE(m_viewerDelegate.WaitFor("ConnectionEnded"));
}

TEST_F(ConnectionTest, TimingRequestAnswerAndFrameStatistics) {
    Connect(false);
    std::vector<uint8_t> body(12);
    PutBE32(body.data(), 2);
    PutBE64(body.data() + 4, 123456789);
    m_host->SendRaw(IvraRDSTimingType, IvraRDSTimingRequestSubtype, body);
    ASSERT_TRUE(m_host->WaitSeenType(IvraRDSTimingType, IvraRDSTimingResponseSubtype));
    // The host's own timing requests (one a second) may come before or after ours: look at what the
    // handling of ours left.
    EXPECT_TRUE(m_viewer->WaitSeen([&](const std::vector<rds_test::SeenPacket>& seen) {
        for (const auto& p : seen)
            if (p.type == IvraRDSTimingType && p.subtype == IvraRDSTimingRequestSubtype && p.body == body)
                return p.lastTimingRequestClock == 123456789u;
        return false;
    }));
    EXPECT_EQ(RDPFrameStatsTestAccess::ClockOffset(), 0) << "no offset sample from a 12-byte body";

    // Full statistics: offset known, 60 frames.
    Ivra_RDPFrameStats& stats = Ivra_RDPFrameStats::Process();
    for (int i = 0; i < 8; ++i) stats.RecordClockOffsetSample(100, uint64_t(GetSystemTimeMs() - 1000), GetSystemTimeMs());
    ASSERT_NE(RDPFrameStatsTestAccess::ClockOffset(), 0);
    for (uint32_t n = 0; n < 60; ++n) {
        stats.RecordFrameSendTime(n, uint64_t(GetSystemTimeMs() - RDPFrameStatsTestAccess::ClockOffset() - 40));
        RecordFrameLatency(n);
    }
    m_host->SendRaw(IvraRDSTimingType, IvraRDSTimingRequestSubtype, body);
    ASSERT_TRUE(m_host->WaitSeenType(IvraRDSFrameStatsType, IvraRDSFrameStatsSubtype));
    EXPECT_GE(m_host->GetAverageFrameTime(), 40u);
    EXPECT_GE(m_host->GetMedianFrameTime(), 40u);
}
