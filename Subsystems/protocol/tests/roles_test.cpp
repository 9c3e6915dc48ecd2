// Both real roles over 127.0.0.1 with recording delegates: key exchanges, token, display list, stream
// start and stop, frames, cursor, audio, input, connect with code, the host's admission gate, closing,
// and bodies whose counts and lengths claim more than they hold.
#include "Subsystems/protocol/Ivra_RDPEncryptionSettings.h"
#include "Subsystems/protocol/tests/encryption_settings_test_access.h"
#include "Subsystems/protocol/tests/frame_stats_test_access.h"
#include "Subsystems/protocol/tests/rds_test_ports.h"
#include "Subsystems/protocol/Ivra_RDPFrameStats.h"
#include "Subsystems/protocol/Ivra_RDSBytes.h"
#include "Subsystems/protocol/tests/roles_support.h"
#include "Subsystems/protocol/tests/test_support.h"
#include "Subsystems/utility/Ivra_Log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <algorithm>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

using namespace Ivra::Protocol::RDS;
using rds_test::LoopbackPair;
using rds_test::RoleDelegate;
using rds_test::TestHost;
using rds_test::TestViewer;

namespace {

constexpr uint64_t kViewerId = 0x1111222233334444ull;
constexpr uint64_t kHostId = 7;

std::vector<uint8_t> Words(std::initializer_list<uint32_t> words) {
    std::vector<uint8_t> out(words.size() * 4);
    size_t i = 0;
    for (uint32_t w : words) PutBE32(out.data() + 4 * i++, w);
    return out;
}

std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = uint8_t(seed + i * 7 + (i >> 8));
    return v;
}

class RolesTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_logPath = m_root.Dir() + "/roles.log";
        log_enable_all_modules(true);
        log_start(Wide(m_logPath).c_str(), 2);
        RDPEncryptionSettingsTestAccess::ResetProcessState();
        RDPFrameStatsTestAccess::Reset();
        ASSERT_TRUE(m_pair.Ok());
        m_hostDelegate.publicToken = "host-token";
    }
    void TearDown() override {
        m_viewer.reset();
        m_host.reset();
        log_stop();
        RDPEncryptionSettingsTestAccess::ResetProcessState();
    }
    static std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }
    std::string LogText() {
        log_stop();
        std::ifstream in(m_logPath);
        std::stringstream s;
        s << in.rdbuf();
        m_logText += s.str();
        m_logPath = m_root.Dir() + "/roles" + std::to_string(++m_logFiles) + ".log";
        log_enable_all_modules(true);
        log_start(Wide(m_logPath).c_str(), 2);
        return m_logText;
    }

    void Make(uint32_t clientType, bool pki = false, const std::string& token = "host-token") {
        m_viewer = std::make_unique<TestViewer>();
        m_host = std::make_unique<TestHost>();
        uint64_t remote = 0;
        if (pki) {
            {
                rds_test::TempRoot hostRoot;
                ASSERT_TRUE(m_hostKeys.InitKeyFilePaths(rds_test::SharedPorts().platform));
                ASSERT_TRUE(m_hostKeys.LoadOrGenerateDeviceKeyPair());
            }
            ASSERT_TRUE(m_hostKeys.GenerateSessionKeyPair());
            m_pki.deviceId = kViewerId;
            ASSERT_TRUE(Ivra_RDPEncryptionSettings::LoadOrGenerateDeviceKeyPair(&m_pki, rds_test::SharedPorts().platform));
            ASSERT_TRUE(Ivra_RDPEncryptionSettings::PublishPKIKeys());
            m_pki.deviceCerts[kHostId] = m_hostKeys.DevicePublicKeyPem();
            m_pki.sessionCerts[kHostId] = m_hostKeys.SessionPublicKeyPem();
            RDPEncryptionSettingsTestAccess::UsePublicKeyCrypto(m_host->m_EncryptionSettings, &m_hostKeys);
            m_host->keyObject = &m_hostKeys;
            remote = kHostId;
        }
        ASSERT_TRUE(m_host->Init(false, &m_pki, &m_hostDelegate));
        ASSERT_TRUE(m_viewer->Init(clientType, false, remote, token, &m_pki, &m_viewerDelegate));
    }
    void StartViewer() { ASSERT_TRUE(m_viewer->StartConnection(m_pair.viewer, nullptr, false)); }
    void StartHost() { ASSERT_TRUE(m_host->StartConnection(m_pair.host, &m_pair.viewerAddress, false)); }
    void Connect(uint32_t clientType, bool pki = false) {
        Make(clientType, pki);
        StartViewer();
        StartHost();
        ASSERT_TRUE(m_viewerDelegate.WaitFor("DesktopConnectSuccessful"));
        ASSERT_TRUE(m_hostDelegate.WaitFor("DeviceConnected"));
        ASSERT_TRUE(m_viewerDelegate.WaitFor("DeviceConnected"));
    }
    // Starts the stream of a one-display host and waits until the viewer asked for audio.
    void Stream() {
        Connect(1);
        ASSERT_TRUE(m_hostDelegate.WaitFor("StreamStarted"));
        ASSERT_TRUE(m_viewerDelegate.WaitFor("StartAudioPlayback"));
    }
    // A guest that asks with the access code "123-456" and waits for the host user's answer.
    void ConnectAwaitingGuest() {
        m_hostDelegate.awaitApproval = true;
        Make(1);
        m_host->forceCrossAccount = true;
        m_viewer->SetConnectWithCodeInfo("123-456", "guest@example.org", false);
        StartViewer();
        StartHost();
        ASSERT_TRUE(m_viewerDelegate.WaitFor("ConnectWithCodeAwaitingAuthorization"));
    }
    bool BothEnded() {
        return m_hostDelegate.WaitFor("ConnectionEnded") && m_viewerDelegate.WaitFor("ConnectionEnded");
    }

    rds_test::TempRoot m_root;
    rds_test::TraceCapture m_trace;
    std::string m_logPath, m_logText;
    int m_logFiles = 0;
    rds_test::FakePKI m_pki;
    Ivra_RDPPublicKeyCrypto m_hostKeys;
    RoleDelegate m_hostDelegate, m_viewerDelegate;
    LoopbackPair m_pair;
    std::unique_ptr<TestViewer> m_viewer;
    std::unique_ptr<TestHost> m_host;
};

}  // namespace

// Video frames and other display packets are handled in the order they were sent, also while a slow
// handler keeps packets waiting behind it (a frame is never handed over before what came ahead of it).
TEST_F(RolesTest, FramesAndCursorPacketsAreHandledInTheOrderSentBehindASlowHandler) {
    Stream();
    {
        std::lock_guard<std::mutex> l(m_viewerDelegate.Mutex());
        m_viewerDelegate.onCursorLocation = [] { std::this_thread::sleep_for(std::chrono::milliseconds(20)); };
    }
    const std::string kFrame = "handleDisplayFramePacket", kCursor = "UpdateCursorLocation";
    const std::vector<std::string> order = {kCursor, kFrame, kFrame, kCursor, kFrame, kCursor, kCursor, kFrame, kFrame};
    const auto frame = Pattern(9000, 3);
    for (const std::string& what : order) {
        if (what == kFrame)
            m_host->SendVideoData(frame.data(), frame.size(), 2, 1000, 1280, 720);
        else
            m_host->sendRDPPacket(IvraRDSDisplayStreamType, IvraRDSCursorLocationSubtype, 0);
    }
    ASSERT_TRUE(m_viewerDelegate.WaitFor(kFrame, 5));
    ASSERT_TRUE(m_viewerDelegate.WaitFor(kCursor, 4));
    std::vector<std::string> seen;
    for (const std::string& c : m_viewerDelegate.Calls())
        if (c == kFrame || c == kCursor) seen.push_back(c);
    EXPECT_EQ(seen, order);
}

TEST_F(RolesTest, OneDisplayStreamsFramesCursorAndAudioInOrder) {
    Stream();
    EXPECT_FALSE(m_host->m_EncryptionSettings.IsPKIInUse());
    EXPECT_EQ(m_viewerDelegate.Count("DisplayListReceived"), 1);
    EXPECT_EQ(m_hostDelegate.Count("initDXGI"), 1);
    EXPECT_EQ(m_hostDelegate.Count("StartCursorThread"), 1);
    EXPECT_EQ(m_hostDelegate.Count("StartAudioCapture"), 1);
    EXPECT_TRUE(m_host->m_AudioRequested);
    {
        std::lock_guard<std::mutex> l(m_hostDelegate.Mutex());
        EXPECT_EQ(m_hostDelegate.captureBits, std::vector<uint32_t>{16}) << "format code 1 captures 16 bits";
    }
    EXPECT_TRUE(m_host->m_MirrorMode) << "a real monitor is mirrored";

    // Frames of every chunk shape, in order, numbered one after the other.
    const std::vector<size_t> sizes = {10000, 0, 1, 3992, 4000, 4008, 100000};
    const uint32_t first = Ivra_RDPClientConnection::ReceivedFrameCount() + 1;
    for (size_t i = 0; i < sizes.size(); ++i) {
        const auto frame = Pattern(sizes[i], uint8_t(i));
        m_host->SendVideoData(frame.data(), frame.size(), 2, 1000 + i, 1280, 720);
    }
    ASSERT_TRUE(m_viewerDelegate.WaitFor("handleDisplayFramePacket", int(sizes.size())));
    {
        std::lock_guard<std::mutex> l(m_viewerDelegate.Mutex());
        ASSERT_EQ(m_viewerDelegate.frames.size(), sizes.size());
        for (size_t i = 0; i < sizes.size(); ++i) {
            const auto& f = m_viewerDelegate.frames[i];
            EXPECT_EQ(f.bytes, Pattern(sizes[i], uint8_t(i))) << "frame " << i;
            EXPECT_EQ(f.number, first + i);
            EXPECT_EQ(f.codec, 2u);
            EXPECT_EQ(f.width, 1280u);
            EXPECT_EQ(f.height, 720u);
        }
    }

    // Cursor (the host announced cursor packets) and audio data.
    m_host->sendRDPPacket(IvraRDSDisplayStreamType, IvraRDSCursorLocationSubtype, 0);
    m_host->sendRDPPacket(IvraRDSDisplayStreamType, IvraRDSCursorImageSubtype, 0);
    const auto pcm = Pattern(3000, 9);
    ASSERT_TRUE(m_host->SendAudioStreamData(pcm.data(), pcm.size()));
    ASSERT_TRUE(m_viewerDelegate.WaitFor("AcceptAudioData"));
    ASSERT_TRUE(m_viewerDelegate.WaitFor("UpdateCursorImage"));
    {
        std::lock_guard<std::mutex> l(m_viewerDelegate.Mutex());
        ASSERT_EQ(m_viewerDelegate.cursorLocations.size(), 1u);
        EXPECT_EQ(m_viewerDelegate.cursorLocations[0][0], 12.5f);
        EXPECT_EQ(m_viewerDelegate.cursorLocations[0][1], -3.25f);
        EXPECT_EQ(m_viewerDelegate.cursorLocations[0][2], 0.f);
        EXPECT_EQ(m_viewerDelegate.cursorImages[0], std::vector<uint8_t>(50, 0x89));
        EXPECT_EQ(m_viewerDelegate.audio[0], pcm);
    }

    // Stop: the host pauses; a start for the same duplicated display resumes without a reply.
    m_hostDelegate.dxgiRunning = true;
    m_viewer->sendRDPPacket(IvraRDSDisplayStreamType, IvraRDSDisplayStopStreamSubtype, 0);
    ASSERT_TRUE(m_hostDelegate.WaitFor("StopCursorThread"));
    m_viewer->RequestStartStream(m_host->m_StreamDisplayId);
    ASSERT_TRUE(m_hostDelegate.WaitUntil([&] {
        return m_hostDelegate.streamingActive.size() >= 2 && m_hostDelegate.streamingActive.back() == 1;
    }));
    EXPECT_EQ(m_hostDelegate.Count("initDXGI"), 1) << "resumed, not restarted";

    // Input from the viewer reaches the host's injection; key events go raw without key-up support.
    m_viewer->sendSingleTouchEvent(1, 0, 0.25, 0.75, 1, 0);
    m_viewer->sendSingleKeyEvent(0, std::string("a\0", 2), 1);
    m_viewer->sendSingleStylusEvent(1, 0, 0.5, 0.5, 0.9, 0, 0);
    ASSERT_TRUE(m_hostDelegate.WaitFor("processIndividualStylusEvent"));
    EXPECT_EQ(m_hostDelegate.Count("processIndividualTouchEvent"), 1);
    EXPECT_EQ(m_hostDelegate.Count("processIndividualRawKeyEvent"), 1);
    {
        std::lock_guard<std::mutex> l(m_hostDelegate.Mutex());
        EXPECT_EQ(m_hostDelegate.touches[0].size(), kTouchPayloadSize);
        EXPECT_EQ(m_hostDelegate.styluses[0].size(), kStylusPayloadSize);
        // The key event comes with its text block: FF FE, "a" in UTF-16LE, a zero byte.
        const std::vector<uint8_t>& key = m_hostDelegate.rawKeys[0];
        ASSERT_EQ(key.size(), kKeyPayloadSize + 5);
        EXPECT_EQ(GetBE32(key.data() + kKeyPayloadSize - 4), 5u);
        EXPECT_EQ(std::vector<uint8_t>(key.end() - 5, key.end()), (std::vector<uint8_t>{0xFF, 0xFE, 'a', 0, 0}));
    }

    m_viewer->CloseConnection();
    ASSERT_TRUE(BothEnded());
    // Handled by the processing thread, which may come after the receive thread's end of connection.
    EXPECT_TRUE(m_hostDelegate.WaitFor("DesktopConnectionClosed"));
}

TEST_F(RolesTest, PublicKeyExchangeThenStream) {
    Make(1, true);
    StartViewer();
    StartHost();
    ASSERT_TRUE(m_hostDelegate.WaitFor("StreamStarted"));
    EXPECT_TRUE(m_host->m_EncryptionSettings.IsPKIInUse());
    EXPECT_EQ(m_host->m_EncryptionSettings.RemoteDeviceId(), kViewerId);
    const auto frame = Pattern(9000, 3);
    m_host->SendVideoData(frame.data(), frame.size(), 1, 5, 1280, 720);
    ASSERT_TRUE(m_viewerDelegate.WaitFor("handleDisplayFramePacket"));
    std::lock_guard<std::mutex> l(m_viewerDelegate.Mutex());
    EXPECT_EQ(m_viewerDelegate.frames[0].bytes, frame);
}

struct DisplayCountCase {
    size_t displays;
    int listsReported;
    bool streamStarts;
};
class DisplayListTest : public RolesTest, public ::testing::WithParamInterface<DisplayCountCase> {};

TEST_P(DisplayListTest, OneDisplayStartsAtOnceSeveralWaitNoneStops) {
    m_hostDelegate.displayCount = GetParam().displays;
    // The base sends no list without thumbnails: an empty list is sent raw to a viewer that asks for
    // nothing by itself, and a later request gets a list of one.
    Make(GetParam().displays == 0 ? 0 : 1);
    if (GetParam().displays == 0) m_hostDelegate.displayCount = 1;
    StartViewer();
    StartHost();
    ASSERT_TRUE(m_viewerDelegate.WaitFor("DesktopConnectSuccessful"));
    if (GetParam().displays == 0) m_host->SendRaw(IvraRDSDisplayListType, IvraRDSDisplayListResponseSubtype, Words({1, 0}));
    if (GetParam().streamStarts) {
        ASSERT_TRUE(m_hostDelegate.WaitFor("StreamStarted"));
    } else if (GetParam().listsReported) {
        ASSERT_TRUE(m_viewerDelegate.WaitFor("DisplayListReceived"));
        EXPECT_TRUE(m_viewer->m_MultipleDisplays);
        m_viewer->RequestStartStream(1);
        ASSERT_TRUE(m_hostDelegate.WaitFor("StreamStarted"));
        EXPECT_EQ(m_host->m_StreamDisplayId, 1u);
        EXPECT_FALSE(m_viewer->m_MultipleDisplays);
    }
    // A round trip after everything above: what was not done by now is not done at all.
    m_viewer->RequestDisplayList();
    ASSERT_TRUE(m_viewerDelegate.WaitFor("DisplayListReceived", GetParam().listsReported + 1));
    if (GetParam().displays == 0) {
        ASSERT_TRUE(m_hostDelegate.WaitFor("StreamStarted"));
        EXPECT_EQ(m_hostDelegate.Count("initDXGI"), 1) << "only the second list (one display) started a stream";
        EXPECT_TRUE(LogText().find("ERROR - Received IvraRDSDisplayListResponsePacket with numberOfDisplays == 0") !=
                    std::string::npos);
    }
}
INSTANTIATE_TEST_SUITE_P(Counts, DisplayListTest,
                         ::testing::Values(DisplayCountCase{0, 0, false}, DisplayCountCase{1, 1, true},
                                           DisplayCountCase{2, 1, false}));

TEST_F(RolesTest, FailedStreamStartTellsTheViewer) {
    m_hostDelegate.dxgiStarts = false;
    Connect(1);
    ASSERT_TRUE(m_viewerDelegate.WaitFor("DesktopConnectionClosed"));
    ASSERT_TRUE(m_hostDelegate.WaitFor("DesktopConnectionClosed"));
    EXPECT_EQ(m_hostDelegate.Count("DesktopConnectionClosed"), 1);
    EXPECT_EQ(m_hostDelegate.Count("StreamStarted"), 0);
    EXPECT_EQ(m_host->m_StreamDisplayId, 0u);
}

TEST_F(RolesTest, HostClosesAndTheViewerSeesIt) {
    Connect(0);
    m_host->CloseConnection();
    ASSERT_TRUE(BothEnded());
    EXPECT_TRUE(m_viewerDelegate.WaitFor("DesktopConnectionClosed"));
    m_host->CloseConnection();  // twice: nothing more happens
}

// The admission gate ---------------------------------------------------------------------------------------

struct GatedPacket {
    uint32_t type, subtype;
    std::vector<uint8_t> body;
};
// Packets whose handling shows in the host delegate's records.
std::vector<GatedPacket> ControlPackets() {
    std::vector<uint8_t> touch(8 + 16 + kTouchPayloadSize, 0);
    PutBE32(touch.data(), 2);
    PutBE32(touch.data() + 4, 1);
    PutBE32(touch.data() + 8, 1);
    PutBE32(touch.data() + 12, 0);
    PutBE32(touch.data() + 16, uint32_t(16 + kTouchPayloadSize));
    return {
        {IvraRDSRemoteEventType, IvraRDSRemoteEventWrappedSubtype, touch},
        {IvraRDSDisplayStreamType, IvraRDSDisplayStartStreamSubtype, Words({2, 0, 2, 2, 0, 0})},
        {IvraRDSDisplayExtendType, IvraRDSDisplayExtendAddSubtype, Words({1, 1, 20, 800, 600, 0})},
        {IvraRDSDisplayMirrorType, IvraRDSDisplayMirrorAddRequest, Words({1, 1001, 0})},
        {IvraRDSAudioStreamType, IvraRDSAudioStartStreamSubtype, {0, 0, 0, 1, 0, 1, 0, 0, 0, 2, 0, 0, 0xBB, 0x80}},
        {IvraRDSKMSType, IvraRDSKMSStartRequestSubtype, {}},
        {IvraRDSSettingsType, IvraRDSSettingsChangeRequestSubtype, Words({2, 1, 0x00060000, 5})},
        {IvraRDSDisplayMirrorType, IvraRDSDisplayMirrorMirrorMatchingResizeSubtype, Words({1, 800, 600})},
        {IvraRDSDisplayStreamType, IvraRDSDisplayStartStreamMirrorSubtype, Words({0, 2})},
        {IvraRDSDisplayExtendType, IvraRDSDisplayExtendDestroySubtype, {}},
        {IvraRDSDisplayMirrorType, IvraRDSDisplayMirrorDestroySubtype, {}},
    };
}
// (The display removals show as DisconnectInstance, which the end of every connection calls too: the
// tests that count them do so while the connection is up.)
int HandledControl(RoleDelegate& d) {
    int n = 0;
    for (const char* name : {"processIndividualTouchEvent", "initDXGI", "HandleExtendRequest", "HandleMirrorAddRequest",
                             "SetAudioCaptureOptions", "HandleMirrorMatchingResize", "StartCursorThread",
                             "RequestBecomeClient"})
        n += d.Count(name);
    return n;
}

TEST_F(RolesTest, GateDropsEverythingBeforeTheTokenIsVerified) {
    m_hostDelegate.displayCount = 2;  // the viewer then starts no stream of its own
    Make(0);
    StartViewer();
    // Sent before the viewer's token: the host reads them first.
    for (const auto& p : ControlPackets()) m_viewer->SendRaw(p.type, p.subtype, p.body);
    m_viewer->SendRaw(IvraRDSDisplayListType, IvraRDSDisplayListRequestSubtype, {});
    StartHost();
    ASSERT_TRUE(m_hostDelegate.WaitFor("DeviceConnected"));
    ASSERT_TRUE(m_viewerDelegate.WaitFor("DesktopConnectSuccessful"));
    // A round trip after verification proves the early packets were read (and dropped) by now.
    m_viewer->SendRaw(IvraRDSDisplayListType, IvraRDSDisplayListRequestSubtype, {});
    ASSERT_TRUE(m_viewerDelegate.WaitFor("DisplayListReceived"));
    EXPECT_EQ(m_viewerDelegate.Count("DisplayListReceived"), 1) << "the early list request was not answered";
    EXPECT_EQ(HandledControl(m_hostDelegate), 0);
    EXPECT_EQ(m_hostDelegate.Count("StartCursorThread"), 0);
    EXPECT_EQ(m_hostDelegate.Count("processIndividualTouchEvent"), 0);
    const std::string log = LogText();
    EXPECT_NE(log.find("Dropping dret:dewt packets: the viewer is not verified yet"), std::string::npos);
}

TEST_F(RolesTest, GateDropsWhatIsQueuedBehindABadToken) {
    Make(0, false, "wrong-token");
    StartViewer();
    StartHost();
    ASSERT_TRUE(m_viewerDelegate.WaitFor("KeyExchangeCompleted"));
    for (const auto& p : ControlPackets()) m_viewer->SendRaw(p.type, p.subtype, p.body);
    ASSERT_TRUE(BothEnded());
    EXPECT_EQ(HandledControl(m_hostDelegate), 0);
    EXPECT_EQ(m_hostDelegate.Count("ClientVerificationCompleted"), 0);
}

TEST_F(RolesTest, ConnectWithCodeGatesUntilTheGrantAndViewOnlyAfterIt) {
    ConnectAwaitingGuest();
    EXPECT_EQ(m_viewerDelegate.Count("ReportCrossAccountPrompt"), 1);
    {
        std::lock_guard<std::mutex> l(m_hostDelegate.Mutex());
        EXPECT_EQ(m_hostDelegate.lastAccessCode, "123-456");
        EXPECT_EQ(m_hostDelegate.lastEmail, "guest@example.org");
    }
    // Before the grant: nothing but the code gets through; the display list waits.
    for (const auto& p : ControlPackets()) m_viewer->SendRaw(p.type, p.subtype, p.body);
    m_viewer->SendRaw(IvraRDSSettingsType, IvraRDSSettingsRequestSubtype, {});
    // A latency round trip (allowed) behind them: once it is back, the host has read them all.
    const int latencies = m_viewerDelegate.Count("RecordLatency");
    m_viewer->sendRDPPacket(IvraRDSTimingType, IvraRDSTimingRequestSubtype, 0);
    ASSERT_TRUE(m_viewerDelegate.WaitFor("RecordLatency", latencies + 1));
    EXPECT_EQ(m_viewerDelegate.Count("DisplayListReceived"), 0) << "the list waits for the grant";
    // Attended approval, view only: the deferred display list follows the grant, and the one display
    // is streamed (starting the stream is allowed).
    m_host->RespondToAttendedAccessRequest(true, true);
    ASSERT_TRUE(m_viewerDelegate.WaitFor("ConnectWithCodeResponseReceived"));
    ASSERT_TRUE(m_hostDelegate.WaitFor("StreamStarted"));
    // The viewer asks for the stream before it hands the list on: wait for its report.
    ASSERT_TRUE(m_viewerDelegate.WaitFor("DisplayListReceived"));
    EXPECT_EQ(m_viewerDelegate.Count("DisplayListReceived"), 1);
    EXPECT_TRUE(m_viewer->m_ViewOnly);
    EXPECT_EQ(m_hostDelegate.Count("initDXGI"), 1) << "only the stream started after the grant";
    EXPECT_EQ(m_hostDelegate.Count("processIndividualTouchEvent"), 0);
    EXPECT_EQ(m_hostDelegate.Count("HandleExtendRequest"), 0);

    // View only: input, sharing, display creation, changes and removal, and the role swap are dropped
    // (the stream and sound requests among them are allowed).
    m_viewer->sendSingleTouchEvent(1, 0, 0.5, 0.5, 1, 0);
    for (const auto& p : ControlPackets()) m_viewer->SendRaw(p.type, p.subtype, p.body);
    m_viewer->RequestDisplayList();  // allowed: a round trip behind the dropped ones
    ASSERT_TRUE(m_viewerDelegate.WaitFor("DisplayListReceived", 2));
    EXPECT_EQ(m_hostDelegate.Count("processIndividualTouchEvent"), 0);
    EXPECT_EQ(m_hostDelegate.Count("HandleExtendRequest"), 0);
    EXPECT_EQ(m_hostDelegate.Count("HandleMirrorAddRequest"), 0);
    EXPECT_EQ(m_hostDelegate.Count("HandleMirrorMatchingResize"), 0);
    EXPECT_EQ(m_hostDelegate.Count("RequestBecomeClient"), 0) << "a view-only guest took the host's role";
    EXPECT_EQ(m_hostDelegate.Count("DisconnectInstance"), 0) << "a view-only guest removed the host's display";
    EXPECT_EQ(m_host->m_KMSState, 0);
    const std::string log = LogText();
    EXPECT_NE(log.find("Dropping dret:dewt packets: connect-with-code access was not granted"), std::string::npos);
    EXPECT_NE(log.find("Dropping dret:dewt packets: the viewer is view only"), std::string::npos);
    size_t count = 0;
    for (size_t at = 0; (at = log.find("Dropping dret:dewt packets: the viewer is view only", at)) != std::string::npos;
         ++at)
        ++count;
    EXPECT_EQ(count, 1u) << "each refusal is logged once";
    EXPECT_EQ(log.find("guest@example.org"), std::string::npos) << "the e-mail is not logged in the clear";
    EXPECT_EQ(log.find("123-456"), std::string::npos) << "nor the access code";
}

// A connect-with-code guest that waits for approval: closing (its own closing message, or the host's
// refusal of its code) must not open the gate for what it queued behind.
struct ClosingCase {
    const char* name;
    bool viewerSendsClose;  // else the host refuses the code
};
class ClosingGateTest : public RolesTest, public ::testing::WithParamInterface<ClosingCase> {};

TEST_P(ClosingGateTest, NothingQueuedBehindACloseIsInjected) {
    const bool viewerCloses = GetParam().viewerSendsClose;
    m_hostDelegate.awaitApproval = viewerCloses;
    m_hostDelegate.authorize = viewerCloses;
    // A slow check, so that what the guest sends after its code is queued behind it.
    if (!viewerCloses) m_hostDelegate.authorizeDelayMs = 300;
    Make(1);
    m_host->forceCrossAccount = true;
    m_viewer->SetConnectWithCodeInfo("123-456", "guest@example.org", false);
    StartViewer();
    StartHost();
    if (viewerCloses) {
        ASSERT_TRUE(m_viewerDelegate.WaitFor("ConnectWithCodeAwaitingAuthorization"));
        m_viewer->SendRaw(IvraRDSConnectionControlType, IvraRDSConnectionControlClosingSubtype, {});
    } else {
        ASSERT_TRUE(m_viewerDelegate.WaitFor("ReportCrossAccountPrompt"));
    }
    for (int i = 0; i < 40; ++i) {
        m_viewer->sendSingleTouchEvent(1, 0, 0.5, 0.5, 1, 0);
        for (const auto& p : ControlPackets()) m_viewer->SendRaw(p.type, p.subtype, p.body);
    }
    ASSERT_TRUE(m_hostDelegate.WaitFor("ConnectionEnded"));
    m_host.reset();  // every thread of the host has ended
    EXPECT_EQ(m_hostDelegate.Count("processIndividualTouchEvent"), 0);
    EXPECT_EQ(HandledControl(m_hostDelegate), 0);
    EXPECT_EQ(m_hostDelegate.Count("ReportAccessMode"), 0);
}

INSTANTIATE_TEST_SUITE_P(Roles, ClosingGateTest,
                         ::testing::Values(ClosingCase{"GuestCloses", true}, ClosingCase{"HostRefusesTheCode", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Many access codes queued behind a slow check, and an owner that deletes the connection in
// ConnectionEnded (on its receive thread): the connection is freed only after its threads are done
// with it, and after the end nothing queued but connection control is handled.
TEST_F(RolesTest, OwnerDeletesInConnectionEndedWhileCodesAreQueued) {
    m_hostDelegate.awaitApproval = true;
    m_hostDelegate.authorizeDelayMs = 100;
    Make(1);
    m_host->forceCrossAccount = true;
    m_viewer->SetConnectWithCodeInfo("123-456", "guest@example.org", false);
    std::atomic<bool> deleted{false};
    TestHost* host = m_host.release();
    m_hostDelegate.onConnectionEnded = [&] {
        delete host;
        deleted = true;
        m_hostDelegate.Record("Deleted");
    };
    ASSERT_TRUE(m_viewer->StartConnection(m_pair.viewer, nullptr, false));
    ASSERT_TRUE(host->StartConnection(m_pair.host, &m_pair.viewerAddress, false));
    ASSERT_TRUE(m_viewerDelegate.WaitFor("ConnectWithCodeAwaitingAuthorization"));
    std::vector<uint8_t> code(17 + 3 + 5, 0);
    PutBE32(code.data(), 2);
    code[8] = 0;
    PutBE32(code.data() + 9, 3);
    PutBE32(code.data() + 13, 5);
    memcpy(code.data() + 17, "777a@b.c", 8);
    for (int i = 0; i < 40; ++i)
        m_viewer->SendRaw(IvraRDSCrossAccountType, IvraRDSCrossAccountAccessCodeSubtypeV2, code);
    // The first code of these is being checked: the guest goes away.
    ASSERT_TRUE(m_hostDelegate.WaitFor("AuthorizeConnectWithCode", 2));
    m_viewer->CloseConnection();
    ASSERT_TRUE(m_hostDelegate.WaitFor("Deleted", 1, 20000));
    EXPECT_TRUE(deleted);
    EXPECT_LT(m_hostDelegate.Count("AuthorizeConnectWithCode"), 10) << "queued codes were handled after the end";
}

// An ended host connection started again for another peer trusts nothing of the first one: the second
// peer's packets sent before its (wrong) token are not handled.
TEST_F(RolesTest, RestartedHostStartsUnverified) {
    m_hostDelegate.displayCount = 2;  // no stream of its own
    Connect(0);
    EXPECT_TRUE(m_host->m_ClientVerified);
    m_viewer->CloseConnection();
    ASSERT_TRUE(BothEnded());
    const int handledBefore = HandledControl(m_hostDelegate);
    const int verifiedBefore = m_hostDelegate.Count("ClientVerificationCompleted");

    LoopbackPair second;
    ASSERT_TRUE(second.Ok());
    RoleDelegate strangerDelegate;
    TestViewer stranger;
    ASSERT_TRUE(stranger.Init(0, false, 0, "not-the-token", &m_pki, &strangerDelegate));
    ASSERT_TRUE(stranger.StartConnection(second.viewer, nullptr, false));
    for (const auto& p : ControlPackets()) stranger.SendRaw(p.type, p.subtype, p.body);
    stranger.SendRaw(IvraRDSDisplayListType, IvraRDSDisplayListRequestSubtype, {});
    ASSERT_TRUE(m_host->StartConnection(second.host, &second.viewerAddress, false));
    ASSERT_TRUE(m_hostDelegate.WaitFor("ConnectionEnded", 2));
    ASSERT_TRUE(strangerDelegate.WaitFor("ConnectionEnded"));
    EXPECT_EQ(HandledControl(m_hostDelegate), handledBefore);
    EXPECT_EQ(m_hostDelegate.Count("ClientVerificationCompleted"), verifiedBefore);
    EXPECT_EQ(strangerDelegate.Count("DisplayListReceived"), 0);
    EXPECT_FALSE(m_host->m_ClientVerified);
}

// An access-code V2 body: version 2, no masking, the file-transfer-only byte, the code and the e-mail.
std::vector<uint8_t> AccessCodeV2(bool fileTransferOnly, const std::string& code, const std::string& email) {
    std::vector<uint8_t> body(17, 0);
    PutBE32(body.data(), 2);
    body[8] = fileTransferOnly ? 1 : 0;
    PutBE32(body.data() + 9, uint32_t(code.size()));
    PutBE32(body.data() + 13, uint32_t(email.size()));
    body.insert(body.end(), code.begin(), code.end());
    body.insert(body.end(), email.begin(), email.end());
    return body;
}

// A feature list that comes before the token: the host neither reports the device nor prompts for a
// code for a peer whose token then fails.
TEST_F(RolesTest, FeatureListBeforeTheTokenActsForNobody) {
    Make(1, false, "wrong-token");
    m_host->forceCrossAccount = true;
    StartViewer();
    m_viewer->SendRaw(IvraRDSFeatureListType, IvraRDSFeatureListSubtype, Words({1, 12, 0}));
    // The host's own confirmation, sent to the host: it confirms nothing.
    m_viewer->SendRaw(IvraRDSClientTokenType, IvraRDSClientTokenVerificationSuccessSubtype, Words({1, 0x03000901, 0}));
    StartHost();
    ASSERT_TRUE(BothEnded());
    m_host.reset();
    EXPECT_EQ(m_hostDelegate.Count("ClientVerificationCompleted"), 0);
    EXPECT_EQ(m_hostDelegate.Count("DeviceConnected"), 0);
    EXPECT_EQ(m_hostDelegate.Count("ReportCrossAccountPrompt"), 0);
    EXPECT_EQ(m_viewerDelegate.Count("ReportCrossAccountPrompt"), 0);
}

TEST_F(RolesTest, FeatureListBeforeTheTokenIsFollowedUpAfterIt) {
    m_hostDelegate.displayCount = 2;
    Make(0);
    StartViewer();
    m_viewer->SendRaw(IvraRDSFeatureListType, IvraRDSFeatureListSubtype, Words({1, 12, 0}));
    StartHost();
    ASSERT_TRUE(m_hostDelegate.WaitFor("DeviceConnected"));
    const auto calls = m_hostDelegate.Calls();
    const auto verified = std::find(calls.begin(), calls.end(), "ClientVerificationCompleted");
    const auto connected = std::find(calls.begin(), calls.end(), "DeviceConnected");
    EXPECT_TRUE(verified < connected) << "the device is reported only after the token";
}

// A grant for file transfer only gives neither the desktop nor input, and no later code widens it.
TEST_F(RolesTest, FileTransferOnlyGrantGivesNoStreamOrInput) {
    Make(1);
    m_host->forceCrossAccount = true;
    m_viewer->promptAnswer = AccessCodeV2(true, "777", "a@b.c\n[Host] forged line");
    StartViewer();
    StartHost();
    ASSERT_TRUE(m_viewerDelegate.WaitFor("ConnectWithCodeResponseReceived"));
    EXPECT_TRUE(m_host->m_AccessGranted);
    // A second, full code, then input and display requests.
    m_viewer->SendRaw(IvraRDSCrossAccountType, IvraRDSCrossAccountAccessCodeSubtypeV2, AccessCodeV2(false, "777", "a@b.c"));
    m_viewer->sendSingleTouchEvent(1, 0, 0.5, 0.5, 1, 0);
    for (const auto& p : ControlPackets()) m_viewer->SendRaw(p.type, p.subtype, p.body);
    m_viewer->RequestDisplayList();
    const int latencies = m_viewerDelegate.Count("RecordLatency");
    m_viewer->sendRDPPacket(IvraRDSTimingType, IvraRDSTimingRequestSubtype, 0);
    ASSERT_TRUE(m_viewerDelegate.WaitFor("RecordLatency", latencies + 1));
    EXPECT_EQ(m_hostDelegate.Count("HandleConnectWithCodeRequest"), 1);
    EXPECT_EQ(m_hostDelegate.Count("processIndividualTouchEvent"), 0);
    EXPECT_EQ(HandledControl(m_hostDelegate), 0);
    EXPECT_EQ(m_viewerDelegate.Count("DisplayListReceived"), 0);
    const std::string log = LogText();
    EXPECT_EQ(log.find("\n[Host] forged line"), std::string::npos) << "the peer's newline ended a log line";
    EXPECT_NE(log.find("@b.c\\x0a[Host] forged line"), std::string::npos);
}

// What each peer may change on the host: every packet type and subtype of the catalogue, sent one at a
// time by a guest that answers nothing, against four peers. A packet the host should not act on (one
// that only the host sends, or one this peer may not send) must change nothing.
enum HostChange : unsigned {
    kNothing = 0,
    kState = 1,      // stream, capture, sound, the connect-with-code prompt, the clipboard link
    kRole = 2,       // the host turns into the viewer of its peer
    kInput = 4,      // injected input, keyboard-and-mouse sharing
    kClipboard = 8,  // the host's clipboard is written
    kDisplays = 16,  // a display is created, changed, rescaled or removed
    kEnded = 32,     // the session ends
};

std::string ChangeText(unsigned c) {
    std::string out;
    const char* names[] = {"state", "role", "input", "clipboard", "displays", "ended"};
    for (int i = 0; i < 6; ++i)
        if (c & (1u << i)) out += std::string(out.empty() ? "" : "+") + names[i];
    return out.empty() ? "nothing" : out;
}

// The host delegate's calls by what they change; the others (counters, notices) change none of these.
unsigned ChangeOfCall(const std::string& name) {
    static const std::map<std::string, unsigned> changes = {
        {"initDXGI", kState},
        {"SetStreamingActive", kState},
        {"StopDesktopDuplication", kState},
        {"StartCursorThread", kState},
        {"StopCursorThread", kState},
        {"SetAudioCaptureOptions", kState},
        {"StartAudioCapture", kState},
        {"StopAudioCapture", kState},
        {"StopAudioPlayback", kState},
        {"AuthorizeConnectWithCode", kState},
        {"HandleConnectWithCodeRequest", kState},
        {"ClipboardDataTypesReceived", kState},
        {"DisableClipboardSharing", kState},
        {"RequestBecomeClient", kRole},
        {"processIndividualTouchEvent", kInput},
        {"processIndividualKeyEvent", kInput},
        {"processIndividualRawKeyEvent", kInput},
        {"processIndividualStylusEvent", kInput},
        {"ClipboardDataReceived", kClipboard},
        {"HandleExtendRequest", kDisplays},
        {"HandleExtendModify", kDisplays},
        {"HandleMirrorAddRequest", kDisplays},
        {"HandleMirrorMatchingResize", kDisplays},
        {"ForceMirror", kDisplays},
        {"ForceExtend", kDisplays},
        {"DisconnectInstance", kDisplays},
        {"InstanceDisconnected", kDisplays},
        {"ConnectionEnded", kEnded},
    };
    const auto it = changes.find(name);
    return it == changes.end() ? kNothing : it->second;
}

enum GuestPeer { kBeforeAdmission, kViewOnly, kFullControlByCode, kSameAccount };
constexpr unsigned Peers(std::initializer_list<GuestPeer> peers) {
    unsigned mask = 0;
    for (GuestPeer p : peers) mask |= 1u << p;
    return mask;
}
constexpr unsigned kEveryPeer = Peers({kBeforeAdmission, kViewOnly, kFullControlByCode, kSameAccount});
constexpr unsigned kAdmitted = Peers({kViewOnly, kFullControlByCode, kSameAccount});
constexpr unsigned kFullControl = Peers({kFullControlByCode, kSameAccount});

struct GuestPacket {
    uint32_t type, subtype;
    // Nothing: as the viewer's own send family builds it.
    std::optional<std::vector<uint8_t>> body;
    unsigned changes;  // what the packet changes on the host when it is handled
    unsigned handled;  // the peers whose packet is handled
};

// In the order sent: each packet finds the host as the ones before left it (the extend request while
// the host duplicates no monitor, the mirror request after the stream started with fit screen on, the
// removals last, the close at the very end).
std::vector<GuestPacket> EveryGuestPacket() {
    std::vector<uint8_t> touch(8 + 16 + kTouchPayloadSize, 0);
    PutBE32(touch.data(), 2);
    PutBE32(touch.data() + 4, 1);
    PutBE32(touch.data() + 8, 1);
    PutBE32(touch.data() + 16, uint32_t(16 + kTouchPayloadSize));
    auto code = Words({1, 0, 3, 5});
    for (char c : std::string("777a@b.c")) code.push_back(uint8_t(c));
    const std::vector<uint8_t> codeV2 = AccessCodeV2(false, "777", "a@b.c");
    // One DPI scaling option of 150 %, as the settings message encodes it.
    const std::vector<uint8_t> scaling = {0x0A, 0x03, 0x08, 0x96, 0x01};
    const auto nothing = [](uint32_t type, uint32_t subtype) {
        return GuestPacket{type, subtype, std::vector<uint8_t>{}, kNothing, kEveryPeer};
    };
    return {
        {IvraRDSTimingType, IvraRDSTimingRequestSubtype, Words({1, 0, 0}), kNothing, kEveryPeer},
        {IvraRDSTimingType, IvraRDSTimingResponseSubtype, Words({1, 0, 0}), kNothing, kEveryPeer},
        nothing(IvraRDSTimingType, IvraRDSTimingFrameSubtype),
        {IvraRDSClientTokenType, IvraRDSClientTokenVerificationSubtype, std::nullopt, kNothing, kEveryPeer},
        nothing(IvraRDSClientTokenType, IvraRDSClientTokenVerificationSuccessSubtype),
        {IvraRDSFeatureListType, IvraRDSFeatureListSubtype, Words({1, 0}), kNothing, kEveryPeer},
        nothing(IvraRDSFrameStatsType, IvraRDSFrameStatsSubtype),
        nothing(IvraRDSUDPNegotiationType, IvraRDSUDPInformationSubtype),
        nothing(IvraRDSUDPNegotiationType, IvraRDSUDPNegotiationSubtype),
        nothing(IvraRDSDisplayListType, IvraRDSDisplayListRequestSubtype),
        nothing(IvraRDSDisplayListType, IvraRDSDisplayListResponseSubtype),
        // A code asks the host user (once access was decided, no code is looked at again).
        {IvraRDSCrossAccountType, IvraRDSCrossAccountAccessCodeSubtype, code, kState,
         Peers({kBeforeAdmission, kSameAccount})},
        {IvraRDSCrossAccountType, IvraRDSCrossAccountAccessCodeSubtypeV2, codeV2, kState,
         Peers({kBeforeAdmission, kSameAccount})},
        nothing(IvraRDSCrossAccountType, IvraRDSCrossAccountPromptSubtype),
        nothing(IvraRDSCrossAccountType, IvraRDSCrossAccountAccessResponseSubtype),
        nothing(IvraRDSCrossAccountType, IvraRDSCrossAccountAwaitingAuthorization),
        {IvraRDSAudioStreamType, IvraRDSAudioStartStreamSubtype,
         std::vector<uint8_t>{0, 0, 0, 1, 0, 1, 0, 0, 0, 2, 0, 0, 0xBB, 0x80}, kState, kAdmitted},
        {IvraRDSAudioStreamType, IvraRDSAudioStopStreamSubtype, std::vector<uint8_t>{}, kState, kAdmitted},
        nothing(IvraRDSAudioStreamType, IvraRDSAudioStartStreamSuccessSubtype),
        nothing(IvraRDSAudioStreamType, IvraRDSAudioStartStreamFailureSubtype),
        nothing(IvraRDSAudioStreamType, IvraRDSAudioStopStreamSuccessSubtype),
        nothing(IvraRDSAudioStreamType, IvraRDSAudioStreamDataSubtype),
        nothing(IvraRDSClipboardType, IvraRDSClipboardRequestClipboardDataTypesSubtype),
        {IvraRDSClipboardType, IvraRDSClipboardResponseClipboardDataTypesSubtype, std::vector<uint8_t>{}, kState,
         kAdmitted},
        {IvraRDSClipboardType, IvraRDSClipboardResponseClipboardDataSubtype, std::vector<uint8_t>{}, kClipboard,
         kFullControl},
        nothing(IvraRDSClipboardType, IvraRDPClipboardReinitalizeSubtype),
        {IvraRDSClipboardType, IvraRDSClipboardClipboardDisableDisableDataTypesSubtype, std::vector<uint8_t>{},
         kState, kAdmitted},
        {IvraRDSDisplayExtendType, IvraRDSDisplayExtendAddSubtype, Words({1, 1, 20, 800, 600, 0}),
         kState | kDisplays, kFullControl},
        {IvraRDSDisplayExtendType, IvraRDSDisplayExtendModifySubtype, Words({1, 0, 1, 20, 800, 600, 0}), kDisplays,
         kFullControl},
        nothing(IvraRDSDisplayExtendType, IvraRDSDisplayExtendResolutionListSubtype),
        nothing(IvraRDSDisplayExtendType, IvraRDSDisplayExtendSuccessSubtype),
        {IvraRDSDisplayMirrorType, IvraRDSDisplayMirrorMirrorMatchingResizeSubtype, Words({1, 800, 600}), kDisplays,
         kFullControl},
        {IvraRDSDisplayStreamType, IvraRDSDisplayStartStreamSubtype, Words({2, 0, 2, 2}), kState, kAdmitted},
        // Fit screen on: the virtual display is made to mirror the monitor.
        {IvraRDSSettingsType, IvraRDSSettingsChangeRequestSubtype, Words({2, 1, 0x00030000, 1}), kState | kDisplays,
         kFullControl},
        {IvraRDSDisplayMirrorType, IvraRDSDisplayMirrorAddRequest, Words({1, 1001, 0}), kDisplays, kFullControl},
        {IvraRDSSettingsType, IvraRDSSettingsChangeProtoSubtype, scaling, kDisplays, kFullControl},
        nothing(IvraRDSSettingsType, IvraRDSSettingsRequestSubtype),
        nothing(IvraRDSSettingsType, IvraRDSSettingsRequestProtoSubtype),
        nothing(IvraRDSSettingsType, IvraRDSChangeMirrorDisplaySuccessSubtype),
        nothing(IvraRDSDisplayMirrorType, IvraRDSDisplayMirrorSuccessSubtype),
        nothing(IvraRDSDisplayMirrorType, IvraRDSDisplayMirrorFailureSubtype),
        {IvraRDSDisplayStreamType, IvraRDSDisplayStopStreamSubtype, Words({1, 0}), kState, kAdmitted},
        {IvraRDSDisplayStreamType, IvraRDSDisplayStartStreamExtendSubtype, Words({1, 0}), kNothing, kEveryPeer},
        nothing(IvraRDSDisplayStreamType, IvraRDSDisplayStartStreamSuccessSubtype),
        nothing(IvraRDSDisplayStreamType, IvraRDSDisplayStartStreamFailureSubtype),
        nothing(IvraRDSDisplayStreamType, IvraRDSDisplayStopStreamSuccessSubtype),
        nothing(IvraRDSDisplayStreamType, IvraRDSCursorLocationSubtype),
        nothing(IvraRDSDisplayStreamType, IvraRDSCursorImageSubtype),
        nothing(IvraRDSDisplayStreamType, IvraRDSVideoFrameSubtype),
        // Start mirror: the host is asked to view its peer instead.
        {IvraRDSDisplayStreamType, IvraRDSDisplayStartStreamMirrorSubtype, Words({0, 2}), kRole,
         Peers({kSameAccount})},
        {IvraRDSRemoteEventType, IvraRDSRemoteEventWrappedSubtype, touch, kInput, kFullControl},
        nothing(IvraRDSRemoteEventType, IvraRDSRemoteEventKeySubtype),
        nothing(IvraRDSRemoteEventType, IvraRDSRemoteEventTouchSubtype),
        {IvraRDSKMSType, IvraRDSKMSStartRequestSubtype, std::vector<uint8_t>{}, kInput, kFullControl},
        nothing(IvraRDSKMSType, IvraRDSKMSStartResponseSubtype),
        nothing(IvraRDSKMSType, IvraRDSKMSStopRequestSubtype),
        nothing(IvraRDSProtectedContentType, IvraRDSProtectedContentShownSubtype),
        nothing(IvraRDSSecureDesktopType, IvraRDSSecureDesktopShownSubtype),
        nothing(IvraRDSFileTransferType, 0),
        nothing(MakeFourCC("zzzz"), MakeFourCC("zzzz")),
        // Removal of the mirrored and of the extended display.
        {IvraRDSDisplayMirrorType, IvraRDSDisplayMirrorDestroySubtype, std::vector<uint8_t>{}, kState | kDisplays,
         kFullControl},
        {IvraRDSDisplayExtendType, IvraRDSDisplayExtendDestroySubtype, std::vector<uint8_t>{}, kState | kDisplays,
         kFullControl},
        {IvraRDSConnectionControlType, IvraRDSConnectionControlClosingSubtype, std::vector<uint8_t>{}, kEnded,
         kEveryPeer},
    };
}

struct GuestPeerCase {
    const char* name;
    GuestPeer peer;
};
class HostChangesTest : public RolesTest, public ::testing::WithParamInterface<GuestPeerCase> {
protected:
    // Connects the guest as the peer under test; it then answers nothing.
    void ConnectGuest(GuestPeer peer) {
        m_hostDelegate.displayCount = 2;  // no stream of the viewer's own
        m_hostDelegate.awaitApproval = true;  // a code never grants by itself
        if (peer == kSameAccount) {
            Connect(1);
            ASSERT_TRUE(m_viewerDelegate.WaitFor("DisplayListReceived"));
        } else {
            ConnectAwaitingGuest();
            if (HasFatalFailure()) return;
            if (peer != kBeforeAdmission) {
                m_host->RespondToAttendedAccessRequest(true, peer == kViewOnly);
                ASSERT_TRUE(m_viewerDelegate.WaitFor("ConnectWithCodeResponseReceived"));
                ASSERT_TRUE(m_viewerDelegate.WaitFor("DisplayListReceived"));
            }
        }
        m_host->m_ClipboardSharingEnabled = true;
        m_viewer->deaf = true;
        ASSERT_TRUE(Handled());
    }
    // Sends a marker behind what was sent and waits until the host handled it.
    bool Handled() {
        const uint32_t marker = ++m_marker;
        m_viewer->SendRaw(IvraRDSTimingType, IvraRDSTimingFrameSubtype, {}, marker);
        for (int waited = 0; waited < 20000 && m_host->handledMarker != marker; ++waited)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return m_host->handledMarker == marker;
    }
    // What the packet changed on the host.
    unsigned Send(const GuestPacket& p) {
        const size_t calls = m_hostDelegate.Calls().size();
        const uint8_t kms = m_host->m_KMSState;
        const size_t dpi = rds_test::SharedPorts().display.DpiCalls().size();
        if (p.body)
            m_viewer->SendRaw(p.type, p.subtype, *p.body);
        else
            m_viewer->sendRDPPacket(p.type, p.subtype, 0);
        const bool ends = p.type == IvraRDSConnectionControlType;
        if (ends ? !m_hostDelegate.WaitFor("ConnectionEnded", 1, 20000) : !Handled()) return ~0u;
        unsigned seen = kNothing;
        const auto all = m_hostDelegate.Calls();
        for (size_t i = calls; i < all.size(); ++i) seen |= ChangeOfCall(all[i]);
        if (m_host->m_KMSState != kms) seen |= kInput;
        if (rds_test::SharedPorts().display.DpiCalls().size() != dpi) seen |= kDisplays;
        // The end of a session stops its stream and removes its displays.
        if (seen & kEnded) seen &= ~(kState | kDisplays);
        return seen;
    }
    uint32_t m_marker = 0;
};

TEST_P(HostChangesTest, EachPacketChangesOnlyWhatThePeerMay) {
    const GuestPeer peer = GetParam().peer;
    ASSERT_NO_FATAL_FAILURE(ConnectGuest(peer));
    for (const GuestPacket& p : EveryGuestPacket()) {
        const unsigned expected = (p.handled & (1u << peer)) ? p.changes : kNothing;
        const unsigned seen = Send(p);
        ASSERT_NE(seen, ~0u) << FourCCPairText(p.type, p.subtype) << " was not handled in time";
        EXPECT_EQ(ChangeText(seen), ChangeText(expected))
            << FourCCPairText(p.type, p.subtype) << " from a peer " << GetParam().name;
    }
    const std::string log = LogText();
    EXPECT_EQ(log.find("guest@example.org"), std::string::npos) << "the e-mail is not logged in the clear";
    EXPECT_EQ(log.find("123-456"), std::string::npos) << "nor the access code";
    if (peer == kViewOnly || peer == kFullControlByCode) {
        const std::string line = std::string("Dropping dsps:dstm packets: ") +
                                 (peer == kViewOnly ? "the viewer is view only"
                                                    : "only a full-control viewer of this account may swap roles");
        EXPECT_NE(log.find(line), std::string::npos) << line;
    }
}

INSTANTIATE_TEST_SUITE_P(Roles, HostChangesTest,
                         ::testing::Values(GuestPeerCase{"BeforeAdmission", kBeforeAdmission},
                                           GuestPeerCase{"ViewOnly", kViewOnly},
                                           GuestPeerCase{"FullControlByCode", kFullControlByCode},
                                           GuestPeerCase{"SameAccount", kSameAccount}),
                         [](const auto& info) { return std::string(info.param.name); });

// Deadlines: a peer that stops half-way through the key exchange, or never sends its token, is
// closed once the deadline has passed (and it is said once).
struct DeadlineCase {
    const char* name;
    int stage;  // 0: host, the viewer sent part of its key; 1: viewer, the host says nothing; 2: host, no token
};
class DeadlineTest : public RolesTest, public ::testing::WithParamInterface<DeadlineCase> {};

TEST_P(DeadlineTest, HalfDoneHandshakeIsClosed) {
    const int stage = GetParam().stage;
    Make(0);
    // Only the side under test has a deadline; one that leaves time for the key exchange (slow under the
    // sanitizers) when the token is what is missing.
    const uint32_t deadline = stage == 2 ? 3000 : 300;
    m_host->SetHandshakeDeadlineMs(stage == 1 ? 0 : deadline);
    m_viewer->SetHandshakeDeadlineMs(stage == 1 ? deadline : 0);
    RoleDelegate& ended = stage == 1 ? m_viewerDelegate : m_hostDelegate;
    if (stage == 0) {
        const uint8_t part[24] = {1, 2, 3, 4};  // no pre-header, then nothing more of the key message
        ASSERT_EQ(write(m_pair.viewer, part, sizeof(part)), ssize_t(sizeof(part)));
        StartHost();
    } else if (stage == 1) {
        StartViewer();
    } else {
        m_viewer->withholdToken = true;
        StartViewer();
        StartHost();
        ASSERT_TRUE(m_hostDelegate.WaitFor("KeyExchangeCompleted"));
    }
    ASSERT_TRUE(ended.WaitFor("ConnectionEnded", 1, 8000)) << "the half-done handshake was not given up";
    EXPECT_EQ(m_hostDelegate.Count("ClientVerificationCompleted"), 0);
    const std::string log = LogText();
    const std::string line = std::string(stage == 2 ? "Token verification" : "Key exchange") + " not completed within " +
                             std::to_string(deadline) + " ms; closing the connection";
    size_t count = 0;
    for (size_t at = 0; (at = log.find(line, at)) != std::string::npos; ++at) ++count;
    EXPECT_EQ(count, 1u) << line;
}

INSTANTIATE_TEST_SUITE_P(Roles, DeadlineTest,
                         ::testing::Values(DeadlineCase{"HostPartialKey", 0}, DeadlineCase{"ViewerSilentHost", 1},
                                           DeadlineCase{"HostNoToken", 2}),
                         [](const auto& info) { return std::string(info.param.name); });

struct CodeCase {
    const char* name;
    bool authorize, accept;
    const char* status;  // host's ReportConnectionRequest, if any
};
class ConnectWithCodeTest : public RolesTest, public ::testing::WithParamInterface<CodeCase> {};

TEST_P(ConnectWithCodeTest, CodePaths) {
    m_hostDelegate.authorize = GetParam().authorize;
    m_hostDelegate.acceptCode = GetParam().accept;
    Make(1);
    m_host->forceCrossAccount = true;
    m_viewer->SetConnectWithCodeInfo("777", "a@b.c", false);
    StartViewer();
    StartHost();
    ASSERT_TRUE(m_viewerDelegate.WaitFor("ConnectWithCodeResponseReceived"));
    bool granted;
    {
        std::lock_guard<std::mutex> l(m_viewerDelegate.Mutex());
        granted = m_viewerDelegate.accessGrants[0];
    }
    const bool expectGrant = GetParam().authorize && GetParam().accept;
    EXPECT_EQ(granted, expectGrant);
    if (expectGrant) {
        ASSERT_TRUE(m_hostDelegate.WaitFor("StreamStarted")) << "the deferred list was sent on the grant";
        EXPECT_EQ(m_hostDelegate.Count("ReportAccessMode"), 1);
    } else {
        ASSERT_TRUE(BothEnded());
        EXPECT_EQ(m_hostDelegate.Count("initDXGI"), 0);
        // The refusal itself reports "Access denied"; the reason is reported after the close, so it may
        // come after the end of the connection.
        const std::string text = GetParam().status;
        const std::wstring status(text.begin(), text.end());
        EXPECT_TRUE(m_hostDelegate.WaitUntil([&] {
            const auto& s = m_hostDelegate.connectionRequestStatuses;
            return std::find(s.begin(), s.end(), status) != s.end();
        })) << text;
    }
}
INSTANTIATE_TEST_SUITE_P(Paths, ConnectWithCodeTest,
                         ::testing::Values(CodeCase{"granted", true, true, nullptr},
                                           CodeCase{"no_code_matched", true, false, "No access codes matched"},
                                           CodeCase{"not_authorized", false, true, "Guest validation failed"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Hostile lengths ------------------------------------------------------------------------------------------

TEST_F(RolesTest, ViewerDropsBodiesThatClaimMoreThanTheyHold) {
    Connect(0);
    std::vector<uint8_t> frame(56 + 10, 0);
    PutBE64(frame.data() + 48, 11);  // one byte more than present
    m_host->SendRaw(IvraRDSDisplayStreamType, IvraRDSVideoFrameSubtype, frame);
    std::vector<uint8_t> hugeFrame(56, 0);
    PutBE64(hugeFrame.data() + 48, ~0ull);
    m_host->SendRaw(IvraRDSDisplayStreamType, IvraRDSVideoFrameSubtype, hugeFrame);
    m_host->SendRaw(IvraRDSDisplayListType, IvraRDSDisplayListResponseSubtype, Words({1, 0xFFFFFFFF, 1, 0, 10, 10, 5}));
    m_host->SendRaw(IvraRDSDisplayListType, IvraRDSDisplayListResponseSubtype, Words({1, 1, 1, 0, 10, 10, 0xFFFFFFF0}));
    m_host->SendRaw(IvraRDSDisplayStreamType, IvraRDSCursorImageSubtype, Words({1, 0, 1, 1, 32, 32, 0xFFFFFFFF}));
    auto audio = Words({1, 0, 0, 100});
    audio.resize(16 + 99);
    m_host->SendRaw(IvraRDSAudioStreamType, IvraRDSAudioStreamDataSubtype, audio);
    m_host->SendRaw(IvraRDSCrossAccountType, IvraRDSCrossAccountAccessResponseSubtype, {0, 0, 0});
    // A sound frame after them: delivered, and the only one.
    std::vector<uint8_t> good(56 + 4, 0);
    PutBE64(good.data() + 48, 4);
    m_host->SendRaw(IvraRDSDisplayStreamType, IvraRDSVideoFrameSubtype, good);
    ASSERT_TRUE(m_viewerDelegate.WaitFor("handleDisplayFramePacket"));
    EXPECT_EQ(m_viewerDelegate.Count("handleDisplayFramePacket"), 1);
    EXPECT_EQ(m_viewerDelegate.Count("DisplayListReceived"), 0);
    EXPECT_EQ(m_viewerDelegate.Count("UpdateCursorImage"), 0);
    EXPECT_EQ(m_viewerDelegate.Count("AcceptAudioData"), 0);
    EXPECT_EQ(m_viewerDelegate.Count("ConnectWithCodeResponseReceived"), 0);
    EXPECT_TRUE(m_viewer->m_IsConnected);
}

TEST_F(RolesTest, HostDropsBodiesThatClaimMoreThanTheyHold) {
    Connect(0);
    // Access code: lengths beyond the body, and lengths whose sum wraps.
    auto code = Words({1, 0, 5, 0xFFFFFFFF});
    code.insert(code.end(), {'a', 'b', 'c', 'd', 'e'});
    m_viewer->SendRaw(IvraRDSCrossAccountType, IvraRDSCrossAccountAccessCodeSubtype, code);
    auto codeV2 = Words({1, 0});
    codeV2.push_back(0);
    const auto lengths = Words({0x80000000u, 0x80000000u});
    codeV2.insert(codeV2.end(), lengths.begin(), lengths.end());
    m_viewer->SendRaw(IvraRDSCrossAccountType, IvraRDSCrossAccountAccessCodeSubtypeV2, codeV2);
    // Wrapped events: a count far beyond the records, a record longer than the body, a too-short record.
    auto events = Words({2, 1000, 1, 0, 16 + 46, 16});
    events.resize(8 + 16 + 46);
    m_viewer->SendRaw(IvraRDSRemoteEventType, IvraRDSRemoteEventWrappedSubtype, events);
    m_viewer->SendRaw(IvraRDSRemoteEventType, IvraRDSRemoteEventWrappedSubtype, Words({2, 1, 1, 0, 0xFFFFFFFF, 16}));
    m_viewer->SendRaw(IvraRDSRemoteEventType, IvraRDSRemoteEventWrappedSubtype, Words({2, 1, 1, 0, 4, 16}));
    // A key event whose text block claims more than the body holds.
    auto key = Words({2, 1, 1, 1, 16 + 46, 16});
    key.resize(8 + 16 + 46);
    PutBE32(key.data() + 8 + 16 + 42, 1000);
    m_viewer->SendRaw(IvraRDSRemoteEventType, IvraRDSRemoteEventWrappedSubtype, key);
    // Settings: a count far beyond the entries; only the one present entry applies.
    m_viewer->SendRaw(IvraRDSSettingsType, IvraRDSSettingsChangeRequestSubtype, Words({2, 0xFFFFFFFF, 0x00010000, 1}));
    m_viewer->RequestDisplayList();
    ASSERT_TRUE(m_viewerDelegate.WaitFor("DisplayListReceived"));
    EXPECT_EQ(m_hostDelegate.Count("AuthorizeConnectWithCode"), 0);
    EXPECT_EQ(m_hostDelegate.Count("processIndividualTouchEvent"), 1) << "the one record that fits";
    EXPECT_EQ(m_hostDelegate.Count("processIndividualRawKeyEvent"), 0) << "nor a key whose text is not there";
    EXPECT_TRUE(m_host->m_MirrorMode);
    EXPECT_TRUE(m_host->m_IsConnected);
}
