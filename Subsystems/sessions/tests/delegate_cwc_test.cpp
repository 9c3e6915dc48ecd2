// Connect with code through the delegate: a host delegate and a viewer delegate on the protocol's real
// connections over loopback TCP, the host asking the test account service whether the requester may
// connect; the viewer's verdict table, e-mail masking, the status events, access levels and the swap
// from host to viewer on the same socket.
#include <gtest/gtest.h>
#include "Subsystems/protocol/tests/encryption_settings_test_access.h"
#include "Subsystems/protocol/tests/rds_test_ports.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <unistd.h>

#include "Subsystems/protocol/Ivra_RDPEncryptionSettings.h"
#include "Subsystems/protocol/tests/roles_support.h"
#include "Subsystems/sessions/delegate/Ivra_DelegateController.h"
#include "Subsystems/sessions/delegate/Ivra_MainAppConnectionDelegate.h"
#include "Subsystems/sessions/tests/delegate_test_access.h"
#include "Subsystems/sessions/tests/delegate_test_support.h"
#include "Subsystems/protocol/Ivra_RDPHostConnection.h"
#include "Subsystems/sessions/delegate/DXGIDisplayManager.h"
#include "Subsystems/utility/Ivra_ProcessIdentity.h"
#include "Subsystems/utility/tests/process_identity_test_access.h"
#include "Subsystems/utility/Ivra_Log.h"
#include "Subsystems/utility/Ivra_Text.h"
#include "Subsystems/utility/IvraPasswordHash.h"
#include "Subsystems/web/IvraWebManager.h"
#include "tests/peers/account_service/TestAccountService.h"

namespace {

using namespace Ivra::Protocol::RDS;

struct Response {
    int result;
    bool attended, viewOnly;
};
struct Event {
    int kind;
    Ivra_ConnectWithCodeEvent record;
    bool hasRecord;
};

// The controller and the interface as a recording double; its authorisation asks the account service
// the way the controller does.
class CwcController : public ivra_delegate_test::QuietController {
public:
    bool obfuscateConnectWithCodeEmail() override { return obfuscate; }
    std::string emailForRDP() override { return email; }
    IvraInstance* createNetworkInstance(void*) override { return nullptr; }
    void destroyInstance(IvraInstance*) override {}

    void reportConnectWithCodeEvent(int kind, const Ivra_ConnectWithCodeEvent* r) override {
        Note([&] { events.push_back({kind, r ? *r : Ivra_ConnectWithCodeEvent{}, r != nullptr}); });
    }
    bool authorizeConnectWithCode(uint64_t id, const std::wstring& mail, const std::wstring& address,
                                  uint32_t& out) override {
        int status = 0;
        bool authorized = false;
        if (web) web->AuthorizeConnectWithCode(id, WideToUtf8(mail), WideToUtf8(address), status, authorized);
        out = uint32_t(status);
        Note([&] { authorizations.push_back(WideToUtf8(mail)); });
        return authorized;
    }
    void checkConnectWithCodeAccess(const std::wstring& code, const std::wstring& identifier,
                                    const std::wstring& address, bool& accepted, bool& attendedOut,
                                    bool fileTransferOnly, const std::wstring& id) override {
        accepted = code == validCode;
        attendedOut = accepted && attended;
        Note([&] {
            checkedIdentifier = identifier;
            checkedAddress = address;
            checkedConnectionId = id;
            checkedFileTransferOnly = fileTransferOnly;
            ++checks;
        });
    }
    void sendConnectWithCodeResponse(int result, bool a, bool v) override {
        Note([&] { responses.push_back({result, a, v}); });
    }
    void connectWithCodeWaitForAccept() override { Note([&] { ++waits; }); }
    void connectWithCodeResponse(int result, const Ivra_ConnectWithCodeDetails& d, const std::wstring& id) override {
        Note([&] {
            uiResults.push_back(result);
            uiDetailsEmpty = d.senderDeviceID.empty() && d.requesterDeviceID.empty() && d.requesterIdentifier.empty() &&
                             d.senderDeviceType.empty() && d.senderDeviceOS.empty() && !d.attended && !d.control &&
                             id.empty();
        });
    }

    // Waits for the condition, checking it on every record and every 10 ms (some conditions are the
    // connections' own state), for up to 20 s.
    bool WaitUntil(const std::function<bool()>& done) {
        std::unique_lock<std::mutex> l(lock);
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            changed.wait_for(l, std::chrono::milliseconds(10));
        }
        return true;
    }
    template <class F>
    void Note(F f) {
        {
            std::lock_guard<std::mutex> l(lock);
            f();
        }
        changed.notify_all();
    }

    IvraWebManager* web = nullptr;
    bool obfuscate = false, attended = false;
    std::wstring validCode = L"777-123";
    std::string email;

    std::mutex lock;
    std::condition_variable changed;
    std::vector<Event> events;
    std::vector<std::string> authorizations;
    std::vector<Response> responses;
    std::vector<int> uiResults;
    bool uiDetailsEmpty = false;
    int waits = 0, checks = 0;
    std::wstring checkedIdentifier, checkedAddress, checkedConnectionId;
    bool checkedFileTransferOnly = true;
};

TEST(DelegateConnectWithCode, EmailMaskingHidesTheLocalPartOnly) {
    const struct {
        const wchar_t* in;
        const wchar_t* out;
    } cases[] = {
        {L"alice@example.org", L"*****@example.org"},
        {L"a@b.c", L"*****@b.c"},  // a one-character local part still shows five asterisks
        {L"@example.org", L"@example.org"},
        {L"no-at-sign", L"no-at-sign"},
        {L"", L""},
        {L"x@y@z", L"*****@y@z"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Ivra_MainAppConnectionDelegate::MaskConnectWithCodeEmail(c.in), c.out) << std::string(WideToUtf8(c.in));
}

TEST(DelegateConnectWithCode, ViewerVerdictTable) {
    const struct {
        bool accepted, attended, viewOnly, fullControlRequired, clientType1;
        Response expected;
    } cases[] = {
        {true, false, false, false, false, {0, false, false}},
        {true, true, true, false, false, {0, true, true}},
        {true, true, true, true, true, {0, true, true}},     // view only to client type 1: accepted anyway
        {true, true, true, true, false, {2, false, false}},  // full control required, view only granted
        {true, false, true, true, false, {1, false, false}},
        {false, false, false, false, false, {1, false, false}},
        {false, true, false, false, true, {2, false, false}},
    };
    for (const auto& c : cases) {
        CwcController controller;
        Ivra_MainAppConnectionDelegate d(&controller, rds_test::SharedPorts().Ports(), &controller);
        d.ConnectWithCodeResponseReceived(c.accepted, c.attended, c.viewOnly, c.fullControlRequired, c.clientType1);
        ASSERT_EQ(controller.responses.size(), 1u);
        EXPECT_EQ(controller.responses[0].result, c.expected.result);
        EXPECT_EQ(controller.responses[0].attended, c.expected.attended);
        EXPECT_EQ(controller.responses[0].viewOnly, c.expected.viewOnly);
        const bool refused = c.expected.result != 0;
        ASSERT_EQ(controller.events.size(), refused ? 1u : 0u);
        if (refused) {
            EXPECT_EQ(controller.events[0].kind, 2);
            EXPECT_EQ(controller.events[0].record.role, L"guest");
            EXPECT_EQ(controller.events[0].record.failureReason, L"Access denied");
            EXPECT_TRUE(controller.events[0].record.requestEmail.empty());
        }
    }
}

TEST(DelegateConnectWithCode, StatusEventsCancelWaitAndLevelsWithoutAConnection) {
    CwcController c;
    Ivra_MainAppConnectionDelegate d(&c, rds_test::SharedPorts().Ports(), &c);
    d.ReportCrossAccountPrompt(L"host");
    d.ReportAccessType(L"guest", 2, L"Attended");
    const struct {
        bool attended, granted, viewOnly;
        const wchar_t* text;
        int level;
    } modes[] = {{true, true, false, L"Attended", 1}, {false, true, true, L"Unattended", 2},
                 {false, false, true, L"Unattended", 0}};
    for (const auto& m : modes) d.ReportAccessMode(L"guest", m.attended, m.granted, m.viewOnly);
    d.ReportConnectionRequest(L"host", L"Guest validation failed", L"g@x.org", L"10.1.2.3", 99, 403);
    ASSERT_EQ(c.events.size(), 6u);
    EXPECT_EQ(c.events[0].kind, 0);
    EXPECT_EQ(c.events[0].record.role, L"host");
    EXPECT_EQ(c.events[1].kind, 1);
    EXPECT_EQ(c.events[1].record.accessText, L"Attended");
    EXPECT_EQ(c.events[1].record.accessLevel, 2);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(c.events[2 + i].kind, 1);
        EXPECT_EQ(c.events[2 + i].record.accessText, modes[i].text);
        EXPECT_EQ(c.events[2 + i].record.accessLevel, modes[i].level);
    }
    const auto& failed = c.events[5].record;
    EXPECT_EQ(c.events[5].kind, 2);
    EXPECT_EQ(failed.failureReason, L"Guest validation failed");
    EXPECT_EQ(failed.requestEmail, L"g@x.org");
    EXPECT_EQ(failed.requestAddress, L"10.1.2.3");
    EXPECT_EQ(failed.requestDeviceId, 99u);
    EXPECT_EQ(failed.serverResponse, 403);

    d.ConnectWithCodeCancelled();
    d.ConnectWithCodeAwaitingAuthorization();
    ASSERT_EQ(c.uiResults.size(), 1u);
    EXPECT_EQ(c.uiResults[0], 5);
    EXPECT_TRUE(c.uiDetailsEmpty);
    EXPECT_EQ(c.waits, 1);
    // Without a connection: level 0, and the controller's calls do nothing.
    EXPECT_EQ(d.getConnectWithCodeAccessLevel(), 0);
    EXPECT_FALSE(d.respondToConnectWithCodeRequest(true, false));  // no host connection takes it
    d.resetConnectWithCodeState();
    d.setConnectWithCodeTexts("1", "a@b", 0);
    d.RequestBecomeClient(0);  // no host connection: nothing
    EXPECT_TRUE(d.waitForRoleSwap(0));
    EXPECT_FALSE(d.hasClientConnection());
    // Without a controller nothing is authorised or accepted.
    Ivra_MainAppConnectionDelegate alone(nullptr, rds_test::SharedPorts().Ports());
    uint32_t out = 7;
    EXPECT_FALSE(alone.AuthorizeConnectWithCode(1, "a@b", "1.2.3.4", out));
    EXPECT_EQ(out, 0u);
    bool accepted = true, awaiting = true;
    alone.HandleConnectWithCodeRequest(false, "777-123", "a@b", "10.1.2.3", accepted, awaiting, false);
    EXPECT_FALSE(accepted);
    EXPECT_FALSE(awaiting);
}

// Host and viewer delegates on loopback, the host asking the account service.
class CwcLoopbackTest : public ::testing::Test {
protected:
    void SetUp() override {
        Ivra::Protocol::RDS::RDPEncryptionSettingsTestAccess::ResetProcessState();
        char tmpl[] = "/tmp/ivra-cwc-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        std::string cert, key;
        ASSERT_TRUE(IvraTestPeer::MakeSelfSignedCertificate(m_dir, &cert, &key)) << "openssl req failed";
        m_service = std::make_unique<IvraTestPeer::TestAccountService>();
        m_service->SetAccount("owner@example.com", HashAccountPassword("pw-of-owner"));
        ASSERT_TRUE(m_service->Start(cert, key));
        m_web = std::make_unique<IvraWebManager>(false, 15);
        const std::string base = m_service->BaseUrl();
        m_web->SetServicesBaseOverride(std::wstring(base.begin(), base.end()));
        m_web->SetTrustedCAFile(cert);
        m_web->SetAppVersion(L"3.0.9.1");
        m_web->SetServerEnvironment(0);
        m_web->SetThisDeviceName(L"host-pc");
        m_web->SetThisDeviceUUID(L"host-uuid");
        m_web->SetUserCredentials(L"owner@example.com", L"pw-of-owner");
        ASSERT_EQ(m_web->SignIn(), IWR_OK);
        m_hostController.web = m_web.get();
    }
    void TearDown() override {
        m_viewerDelegate.reset();
        m_hostDelegate.reset();
        m_web.reset();
        m_service.reset();
        Ivra::Protocol::RDS::RDPEncryptionSettingsTestAccess::ResetProcessState();
        std::filesystem::remove_all(m_dir);
    }
    // The viewer asks with an access code; the host treats it as a peer of another account.
    void Connect(const std::string& code, const std::string& email, bool relayed = false) {
        ASSERT_TRUE(m_pair.Ok());
        m_hostDelegate = std::make_unique<Ivra_MainAppConnectionDelegate>(&m_hostController, rds_test::SharedPorts().Ports(), &m_hostController);
        m_hostDelegate->setConnectionId(L"cwc-conn");
        m_viewerDelegate = std::make_unique<Ivra_MainAppConnectionDelegate>(&m_viewerController, rds_test::SharedPorts().Ports(), &m_viewerController);
        m_viewerDelegate->setConnectWithCodeTexts(code, email, 0);
        auto* viewer = new rds_test::TestViewer();
        m_viewerDelegate->setClientConnection(viewer, nullptr);
        m_viewerDelegate->setConnectWithCodeTexts(code, email, 0);
        ASSERT_TRUE(viewer->Init(3, false, 0, "host-token", &m_pki, m_viewerDelegate.get()));
        ASSERT_TRUE(viewer->StartConnection(m_pair.viewer, nullptr, false));
        m_host = new rds_test::TestHost();
        m_host->forceCrossAccount = true;
        m_hostDelegate->setHostConnection(m_host);
        ASSERT_TRUE(m_host->Init(relayed, &m_pki, m_hostDelegate.get()));
        ASSERT_TRUE(m_host->StartConnection(m_pair.host, &m_pair.viewerAddress, false));
    }
    std::string m_dir;
    std::unique_ptr<IvraTestPeer::TestAccountService> m_service;
    std::unique_ptr<IvraWebManager> m_web;
    CwcController m_hostController, m_viewerController;
    rds_test::FakePKI m_pki;
    rds_test::LoopbackPair m_pair;
    rds_test::TestHost* m_host = nullptr;  // owned by the host delegate
    std::unique_ptr<Ivra_MainAppConnectionDelegate> m_hostDelegate, m_viewerDelegate;
};

TEST_F(CwcLoopbackTest, UnattendedCodeIsAuthorisedByTheServiceAndGrantsFullControl) {
    m_service->AllowCwcRequester(0);  // the viewer's device id in the password mode
    m_viewerController.obfuscate = true;
    Connect("777-123", "alice@example.org");
    ASSERT_TRUE(m_viewerController.WaitUntil([&] { return !m_viewerController.responses.empty(); }));
    {
        std::lock_guard<std::mutex> l(m_viewerController.lock);
        EXPECT_EQ(m_viewerController.responses[0].result, 0);
        EXPECT_FALSE(m_viewerController.responses[0].attended);
        EXPECT_FALSE(m_viewerController.responses[0].viewOnly);
    }
    std::lock_guard<std::mutex> l(m_hostController.lock);
    ASSERT_EQ(m_hostController.authorizations.size(), 1u);
    EXPECT_EQ(m_hostController.authorizations[0], "alice@example.org");  // the service gets the real e-mail
    EXPECT_EQ(m_hostController.checkedIdentifier, L"*****@example.org");  // the user sees it masked
    // Wrong codes are counted by the address the request came through, not by the e-mail text.
    EXPECT_EQ(m_hostController.checkedAddress, L"127.0.0.1");
    EXPECT_EQ(m_hostController.checkedConnectionId, L"cwc-conn");
    EXPECT_FALSE(m_hostController.checkedFileTransferOnly);
    EXPECT_EQ(m_service->Requests().back().target, "/v2/cwc/authorize");
    bool presented = false;
    for (const auto& e : m_hostController.events) presented = presented || (e.kind == 5 && !e.hasRecord);
    EXPECT_TRUE(presented);
    EXPECT_EQ(m_hostDelegate->getConnectWithCodeAccessLevel(), 2);
}

// Through the relay every requester has the relay's address: the route also names the device that the
// service authorised for the request.
TEST_F(CwcLoopbackTest, ARelayedRequestIsCountedByTheRelayAndTheAuthorisedDevice) {
    m_service->AllowCwcRequester(0);
    Connect("777-123", "alice@example.org", true);
    ASSERT_TRUE(m_viewerController.WaitUntil([&] { return !m_viewerController.responses.empty(); }));
    std::lock_guard<std::mutex> l(m_hostController.lock);
    EXPECT_EQ(m_hostController.checks, 1);
    EXPECT_EQ(m_hostController.checkedAddress, L"relay 127.0.0.1 device 0");
}

TEST_F(CwcLoopbackTest, AttendedRequestWaitsForTheUserWhoGrantsViewOnly) {
    m_service->AllowCwcRequester(0);
    m_hostController.attended = true;
    Connect("777-123", "bob@example.org");
    ASSERT_TRUE(m_viewerController.WaitUntil([&] { return m_viewerController.waits == 1; }));
    EXPECT_TRUE(m_viewerController.responses.empty());
    EXPECT_EQ(m_hostController.checkedIdentifier, L"bob@example.org");  // no masking asked for
    // The user answers on the GUI thread.
    EXPECT_TRUE(m_hostDelegate->respondToConnectWithCodeRequest(true, true));
    ASSERT_TRUE(m_viewerController.WaitUntil([&] { return !m_viewerController.responses.empty(); }));
    {
        std::lock_guard<std::mutex> l(m_viewerController.lock);
        EXPECT_EQ(m_viewerController.responses[0].result, 0);
        EXPECT_TRUE(m_viewerController.responses[0].attended);
        EXPECT_TRUE(m_viewerController.responses[0].viewOnly);
    }
    EXPECT_EQ(m_hostDelegate->getConnectWithCodeAccessLevel(), 1);
}

// A guest that came with a code never takes the host's role, whether it was granted view only or full
// control: the delegate refuses the swap itself (asked directly here, past the connection's gate), keeps
// the host connection, and logs the refusal once for the connection.
class CwcRoleSwapTest : public CwcLoopbackTest, public ::testing::WithParamInterface<bool> {};

TEST_P(CwcRoleSwapTest, GuestWithACodeKeepsTheHostAHost) {
    const bool viewOnly = GetParam();
    m_service->AllowCwcRequester(0);
    m_hostController.attended = true;
    Connect("777-123", "bob@example.org");
    ASSERT_TRUE(m_viewerController.WaitUntil([&] { return m_viewerController.waits == 1; }));
    EXPECT_TRUE(m_hostDelegate->respondToConnectWithCodeRequest(true, viewOnly));
    ASSERT_TRUE(m_viewerController.WaitUntil([&] { return !m_viewerController.responses.empty(); }));
    EXPECT_EQ(m_hostDelegate->getConnectWithCodeAccessLevel(), viewOnly ? 1 : 2);
    const std::filesystem::path logFile = std::filesystem::path(m_dir) / "swap.log";
    log_start(logFile.wstring().c_str(), 1);
    log_enable_all_modules(true);
    m_hostDelegate->RequestBecomeClient(2);
    m_hostDelegate->RequestBecomeClient(2);
    EXPECT_TRUE(m_hostDelegate->waitForRoleSwap(20000));
    log_stop();
    std::ifstream in(logFile);
    const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(m_hostDelegate->hasHostConnection());
    EXPECT_FALSE(m_hostDelegate->hasClientConnection()) << "a guest with a code took the host's role";
    EXPECT_TRUE(m_host->m_IsConnected.load());
    EXPECT_FALSE(m_host->m_HandedOver.load());
    const std::string line = "Refusing to switch from host to client";
    size_t count = 0;
    for (size_t at = 0; (at = log.find(line, at)) != std::string::npos; ++at) ++count;
    EXPECT_EQ(count, 1u) << log;
    EXPECT_EQ(log.find("Switching from host to client"), std::string::npos) << log;
    EXPECT_EQ(log.find("bob@example.org"), std::string::npos) << "the e-mail is not logged in the clear";
}
INSTANTIATE_TEST_SUITE_P(Grants, CwcRoleSwapTest, ::testing::Values(true, false),
                         [](const auto& info) { return std::string(info.param ? "ViewOnly" : "FullControl"); });

TEST_F(CwcLoopbackTest, RequesterTheServiceRefusesIsTurnedAwayAndTheViewerCloses) {
    // No requester is allowed: the service answers 403.
    Connect("777-123", "mallory@example.org");
    ASSERT_TRUE(m_viewerController.WaitUntil([&] {
        for (const auto& e : m_viewerController.events)
            if (e.kind == 2) return !m_viewerController.responses.empty();
        return false;
    }));
    {
        std::lock_guard<std::mutex> l(m_viewerController.lock);
        EXPECT_EQ(m_viewerController.responses[0].result, 1);
        bool denied = false;
        for (const auto& e : m_viewerController.events)
            denied = denied || (e.kind == 2 && e.record.failureReason == L"Access denied");
        EXPECT_TRUE(denied);
    }
    {
        std::lock_guard<std::mutex> l(m_hostController.lock);
        EXPECT_EQ(m_hostController.checks, 0) << "an unauthorised request is never shown to the user";
        bool validation = false;
        for (const auto& e : m_hostController.events)
            validation = validation || (e.kind == 2 && e.record.failureReason == L"Guest validation failed" &&
                                        e.record.serverResponse == 403 &&
                                        e.record.requestEmail == L"mallory@example.org");
        EXPECT_TRUE(validation);
    }
    // The refused viewer's connection closes.
    ASSERT_TRUE(m_viewerController.WaitUntil([&] {
        const auto c = m_viewerDelegate->getClientConnection();
        return c && !c->m_IsConnected.load();
    }));
    EXPECT_TRUE(m_viewerController.WaitUntil([&] { return m_hostDelegate->getConnectWithCodeAccessLevel() == 0; }));
}

TEST_F(CwcLoopbackTest, WrongCodeIsRefusedAfterTheServiceAuthorisedTheRequester) {
    m_service->AllowCwcRequester(0);
    Connect("000-000", "eve@example.org");
    ASSERT_TRUE(m_viewerController.WaitUntil([&] { return !m_viewerController.responses.empty(); }));
    EXPECT_NE(m_viewerController.responses[0].result, 0);
    EXPECT_TRUE(m_hostController.WaitUntil([&] {
        for (const auto& e : m_hostController.events)
            if (e.kind == 2 && e.record.failureReason == L"No access codes matched") return true;
        return false;
    }));
    EXPECT_EQ(m_hostController.checks, 1);
}

// The peer of a role swap: a viewer that asks the host to view it instead, then records the stream
// request that the former host sends on the same socket.
class SwapPeer : public rds_test::TestViewer {
public:
    std::mutex lock;
    std::condition_variable changed;
    std::vector<uint32_t> streamSubtypes;

protected:
    void ProcessDisplayStreamPacket(const Header& h, const uint8_t* body, size_t length) override {
        {
            std::lock_guard<std::mutex> l(lock);
            streamSubtypes.push_back(h.subtype);
        }
        changed.notify_all();
        rds_test::TestViewer::ProcessDisplayStreamPacket(h, body, length);
    }
};

TEST(DelegateRoleSwap, HostBecomesViewerOnTheSameSocketAndAsksForTheDisplay) {
    Ivra::Protocol::RDS::RDPEncryptionSettingsTestAccess::ResetProcessState();
    rds_test::LoopbackPair pair;
    ASSERT_TRUE(pair.Ok());
    rds_test::FakePKI pki;
    rds_test::RoleDelegate peerDelegate;
    CwcController controller;
    controller.email = "owner@example.com";
    auto peer = std::make_unique<SwapPeer>();
    ASSERT_TRUE(peer->Init(3, false, 0, "host-token", &pki, &peerDelegate));
    ASSERT_TRUE(peer->StartConnection(pair.viewer, nullptr, false));
    auto host = std::make_unique<Ivra_MainAppConnectionDelegate>(&controller, rds_test::SharedPorts().Ports(), &controller);
    host->setConnectionId(L"swap-conn");
    ASSERT_TRUE(host->startHostConnectionChecked(false, &pki, pair.host, &pair.viewerAddress));
    ASSERT_TRUE(peerDelegate.WaitFor("ClientVerificationCompleted", 1, 20000));
    // The peer asks to be viewed: mirror-stream start for display 2.
    peer->SendRaw(IvraRDSDisplayStreamType, IvraRDSDisplayStartStreamMirrorSubtype, {0, 0, 0, 0, 0, 0, 0, 2});
    {
        std::unique_lock<std::mutex> l(peer->lock);
        ASSERT_TRUE(peer->changed.wait_for(l, std::chrono::seconds(20), [&] {
            for (uint32_t s : peer->streamSubtypes)
                if (s == IvraRDSDisplayStartStreamSubtype) return true;
            return false;
        })) << "the former host's stream request did not arrive (or could not be decrypted)";
    }
    ASSERT_TRUE(host->waitForRoleSwap(20000));
    EXPECT_TRUE(host->hasClientConnection());
    EXPECT_FALSE(host->hasHostConnection());
    ASSERT_NE(host->getClientConnection(), nullptr);
    EXPECT_EQ(host->getClientConnection()->m_RequestedDisplayId.load(), 2u);
    // The keys and the verification carry over: no second key exchange, no second token.
    EXPECT_TRUE(host->getClientConnection()->m_KeyExchangeReported.load());
    EXPECT_TRUE(host->getClientConnection()->m_ClientVerified.load());
    // The socket stayed open: no close message reached the peer.
    EXPECT_EQ(peerDelegate.Count("ConnectionEnded"), 0);
    EXPECT_TRUE(peer->m_IsConnected.load());
    // The new viewer ends cleanly with its delegate; the peer sees the end.
    host.reset();
    EXPECT_TRUE(peerDelegate.WaitFor("ConnectionEnded", 1, 20000));
    Ivra::Protocol::RDS::RDPEncryptionSettingsTestAccess::ResetProcessState();
}

// Under the service identity a locked (or secure) desktop captures the primary monitor.
TEST(DelegateLockedDesktop, MonitorChoiceTable) {
    if (geteuid() != 0) GTEST_SKIP() << "the service identity needs root";
    const struct {
        bool system, locked;
        uint32_t desired;
        const wchar_t* captured;
        int32_t effective;
        bool moved;
    } cases[] = {
        {true, true, 1, L"PRIMARY", 0, true},
        {true, false, 1, L"SECOND", 1, false},
        {false, true, 1, L"SECOND", 1, false},
        {true, true, 0, L"PRIMARY", 0, false},
        {true, true, 7, L"PRIMARY", 0, true},
        {false, false, 7, L"PRIMARY", 0, false},  // beyond the list: the primary monitor
    };
    for (const auto& c : cases) {
        if (c.system) setenv("IVRA_SERVICE_IDENTITY", "LocalSystem", 1);
        else unsetenv("IVRA_SERVICE_IDENTITY");
        Ivra_Process::ProcessIdentityTestAccess::ResetUserSystem();
        CwcController controller;
        Ivra_MainAppConnectionDelegate d(&controller, rds_test::SharedPorts().Ports(), &controller);
        auto* connection = new Ivra_RDPHostConnection(rds_test::SharedPorts().Ports());
        d.setHostConnection(connection);
        connection->m_StreamDisplayId = c.desired;  // what the viewer's stream request named
        connection->m_SessionLocked = c.locked;
        Ivra_MonitorRecord primary, second;
        primary.deviceName = L"PRIMARY";
        primary.right = 640, primary.bottom = 480;
        second.deviceName = L"SECOND";
        second.outputNumber = 1;
        second.left = 640, second.right = 1280, second.bottom = 480;
        ThumbnailGeneratorTestAccess::SetRecords(d.thumbnailGenerator(), {primary, second});
        std::vector<std::wstring> asked;
        DelegateTestAccess::SetDisplayManagerFactory(d, [&](const std::wstring& name, int32_t, int32_t) {
            asked.push_back(name);
            return std::unique_ptr<DXGIDisplayManager>();
        });
        EXPECT_FALSE(d.initDXGI());  // no capture here: the choice is what counts
        ASSERT_FALSE(asked.empty());
        EXPECT_EQ(asked[0], c.captured) << c.system << c.locked << c.desired;
        EXPECT_EQ(d.effectiveMonitor(), c.effective);
        EXPECT_EQ(d.movedToPrimaryWhileLocked(), c.moved);
    }
    unsetenv("IVRA_SERVICE_IDENTITY");
    Ivra_Process::ProcessIdentityTestAccess::ResetUserSystem();
}

}  // namespace
