// Connect with code between two real `ivra` programs of two accounts (each PC signed in to an account
// service of its own, each with its own X server and folders): the host's user opens attended access with
// an access code, the viewer's user types the host's Device ID and that code, the host's user answers the
// request dialog, all by keyboard on the two displays.
#include "Subsystems/utility/IvraPasswordHash.h"
#include "tests/peers/account_service/TestAccountService.h"

#include <gtest/gtest.h>

#include <cpprest/json.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

// Last: it brings the X headers, whose macros clash with names of the headers above.
#include "tests/program_e2e/rds_pair_support.h"
#include "tests/program_e2e/ui_tree_support.h"

namespace {

using namespace rds_pair;
namespace json = web::json;

const char* const kHostEmail = "host-owner@example.com";
const char* const kHostPassword = "Host-Pa55word-x7Qe";
const char* const kViewerEmail = "guest@example.org";
const char* const kViewerPassword = "Guest-Pa55word-m2Wd";
// The two accounts: user ids and the first device id each service gives.
constexpr int64_t kHostUser = 1001, kViewerUser = 2002;
constexpr uint64_t kHostDevice = 5000, kViewerDevice = 7000;
const char* const kAccessCode = "Attend#2026x";
constexpr int kHostWidth = 1280, kHostHeight = 720;

// Whether the keyboard focus mark (a 2 px border of the focus colour) is drawn at this point.
bool FocusMarkAt(const std::string& display, int x, int y) {
    const unsigned long colour = PixelAt(display, x, y);
    return colour == 0xC2410C || colour == 0xFFB347;  // the light theme's, the dark theme's
}

// Tab (from the window's current focus) until `reached`, at most `presses` times.
bool TabUntil(const std::string& display, Window w, const std::function<bool()>& reached, int presses = 40) {
    PressKeys(display, w, {});
    if (reached()) return true;
    for (int i = 0; i < presses; ++i) {
        PressKeys(display, 0, {XK_Tab});
        if (WaitUntil(reached, 500)) return true;
    }
    return false;
}

// IVRA_E2E_KEEP=DIR: a picture of the PC's screen there (NAME.ppm), to see where a run went wrong.
void Shot(const Pc& pc, const std::string& name) {
    const char* keep = std::getenv("IVRA_E2E_KEEP");
    if (!keep) return;
    const std::string dir = keep;
    Probe({"grab", "--display", pc.display(), "--rect", RectText(0, 0, pc.name() == "host" ? kHostWidth : 1920,
                                                                  pc.name() == "host" ? kHostHeight : 1080),
           "--out", dir + "/" + name + ".ppm"}, dir + "/grab.out");
}

// The host user's answers in the request dialog.
enum class Answer { View, Control, Deny };

class CwcPair : public ::testing::Test {
protected:
    void SetUp() override {
        m_folder = std::make_unique<program_test::TempFolder>("ivra-cwc-pair");
        ASSERT_FALSE(m_folder->Path().empty());
        std::string key;
        ASSERT_TRUE(IvraTestPeer::MakeSelfSignedCertificate(m_folder->Path(), &m_cert, &key)) << "openssl is needed";
        m_hostService.SetAccount(kHostEmail, HashAccountPassword(kHostPassword));
        m_viewerService.SetAccount(kViewerEmail, HashAccountPassword(kViewerPassword));
        m_hostService.SetUserId(kHostUser, kHostDevice);
        m_viewerService.SetUserId(kViewerUser, kViewerDevice);
        // Sessions between PCs are encrypted with the keys each account publishes.
        for (auto* s : {&m_hostService, &m_viewerService}) {
            s->SetV2Configuration(R"({"meta": {"pc-pki-v1-enabled": true}})");
            ASSERT_TRUE(s->Start(m_cert, key));
        }
        m_host = std::make_unique<Pc>("host", m_folder->Path(), kHostWidth, kHostHeight);
        m_viewer = std::make_unique<Pc>("viewer", m_folder->Path(), 1920, 1080);
        if (!m_host->hasDisplay() || !m_viewer->hasDisplay()) GTEST_SKIP() << "Xvfb could not start";
        m_host->storeSignIn(m_hostService.BaseUrl(), m_cert, false, kHostEmail, kHostPassword);
        m_viewer->storeSignIn(m_viewerService.BaseUrl(), m_cert, false, kViewerEmail, kViewerPassword);
    }
    void TearDown() override {
        for (Pc* pc : {m_host.get(), m_viewer.get()})
            if (pc && HasFailure()) std::cerr << "--- " << pc->name() << " log tail\n" << Tail(pc->log(), 80);
        // IVRA_E2E_KEEP=DIR keeps both programs' logs of a run there, and both screens of a failed one.
        if (const char* keep = std::getenv("IVRA_E2E_KEEP"))
            for (Pc* pc : {m_host.get(), m_viewer.get()}) {
                if (pc) std::ofstream(std::string(keep) + "/" + pc->name() + ".log") << pc->log();
                if (pc && HasFailure()) Shot(*pc, pc->name() + "-at-failure");
            }
        m_host.reset();
        m_viewer.reset();
        m_hostService.Stop();
        m_viewerService.Stop();
    }

    void StartBoth();
    void OpenAttendedAccess();
    void ConnectWithTheHostsCode();
    // Both started, the host's attended access open and the viewer's request for it made.
    void RequestWithTheHostsCode();
    bool AnswerTheRequest(Answer answer);

    IvraTestPeer::TestAccountService m_hostService, m_viewerService;
    std::unique_ptr<program_test::TempFolder> m_folder;
    std::string m_cert, m_deviceId;
    std::unique_ptr<Pc> m_host, m_viewer;
};

// Both programs signed in, each to its account; the host has its Device ID and listens. What the two
// accounts' services would share is shared: each PC's public keys (with the owner account) and, for the
// host's Device ID, the host's connection record; the host's service admits the viewer's device.
void CwcPair::StartBoth() {
    // The host's window is read from its item tree.
    m_host->addEnvironment("IVRA_UI_TREE_FILE=" + m_host->dir() + "/ui-tree.txt");
    m_host->start();
    m_viewer->start();
    for (auto* s : {&m_hostService, &m_viewerService})
        ASSERT_TRUE(WaitUntil([&] { return s->OpenSockets() >= 1; }, 60000)) << "both programs signed in";
    ASSERT_TRUE(m_host->logHas("Pushing Publish Data to Web Socket", 60000)) << "the host published itself";
    ASSERT_TRUE(WaitUntil([&] { return !(m_deviceId = m_hostService.CwcCode()).empty(); }, 30000))
        << "the host got its connect-with-code Device ID";
    ASSERT_TRUE(m_host->logHas("Created Device ID with WebAPI", 30000));
    int port = 0;
    ASSERT_TRUE(WaitUntil([&] { return (port = m_host->listeningPort()) > 0; }, 60000));
    const std::string uuid = m_host->fromLog("m_Uuid '([^']+)'");
    ASSERT_FALSE(uuid.empty());
    for (int kind : {1, 2}) {
        std::string hostKey, viewerKey;
        ASSERT_TRUE(WaitUntil([&] {
            hostKey = m_hostService.StoredKey(kind, kHostDevice);
            viewerKey = m_viewerService.StoredKey(kind, kViewerDevice);
            return !hostKey.empty() && !viewerKey.empty();
        }, 60000)) << "both PCs published their keys of kind " << kind;
        m_viewerService.AddForeignKey(kind, kHostDevice, hostKey, kHostUser);
        m_hostService.AddForeignKey(kind, kViewerDevice, viewerKey, kViewerUser);
    }
    json::value d = json::value::object(true);
    d["deviceId"] = json::value::number(int(kHostDevice));
    d["deviceName"] = json::value::string("Host PC");
    d["deviceOS"] = json::value::string("Linux");
    d["deviceType"] = json::value::string("Windows");
    d["deviceUuid"] = json::value::string(uuid);
    d["internalPort"] = json::value::number(port);
    d["ipv4"] = json::value::string("127.0.0.1");
    d["lastPublished"] = json::value::string("");
    d["publicIP"] = json::value::string("127.0.0.1");
    d["publicKey"] = json::value::string("");
    d["publicPort"] = json::value::number(port);
    d["publicToken"] = json::value::string(m_hostService.PublicToken());
    d["supportsProxies"] = json::value::boolean(false);
    d["userID"] = json::value::number(int(kHostUser));
    m_viewerService.SetCwcDevice(m_deviceId, d.serialize());
    m_hostService.AllowCwcRequester(kViewerDevice);
}

// The main window's Remote Devices page, chosen by keyboard in the navigation pane: the window.
TopWindow OpenRemoteDevicesPage(const Pc& pc) {
    TopWindow page;
    EXPECT_TRUE(WaitUntil([&] { return (page = FindTopWindow(pc.display(), "Ivra Display")).id != 0; }, 30000));
    if (!page.id) return page;
    // The navigation button (window coordinates at scale 1) is framed by the focus mark while it has the focus.
    if (!TabUntil(pc.display(), page.id, [&] { return FocusMarkAt(pc.display(), page.x + 1, page.y + 150); })) {
        ADD_FAILURE() << pc.name() << ": Tab never reached the Remote Devices button";
        return TopWindow{};
    }
    PressKeys(pc.display(), 0, {XK_Return});
    return page;
}

// The host's user opens attended access: the box of the attended row (Space), then the new access code
// typed twice in the dialog that opens, Return saves.
void CwcPair::OpenAttendedAccess() {
    const TopWindow page = OpenRemoteDevicesPage(*m_host);
    ASSERT_NE(page.id, 0u);
    ASSERT_TRUE(TabUntil(m_host->display(), page.id, [&] { return FocusMarkAt(m_host->display(), page.x + 268, page.y + 255); }))
        << "Tab never reached the attended access box";
    PressKeys(m_host->display(), 0, {XK_space});
    // The dialog that opens: its two entries are framed in the focus colour while they have the focus.
    const std::string& d = m_host->display();
    ASSERT_TRUE(TabUntil(d, 0, [&] { return FocusMarkAt(d, page.x + 220, page.y + 225); }, 8))
        << "the access-code dialog did not open, or Tab never reached its first entry";
    TypeText(d, kAccessCode);
    ASSERT_TRUE(TabUntil(d, 0, [&] { return FocusMarkAt(d, page.x + 220, page.y + 295); }, 4))
        << "Tab never reached the dialog's second entry";
    TypeText(d, kAccessCode);
    PressKeys(d, 0, {XK_Return});
    ASSERT_TRUE(WaitUntil([&] { return m_hostService.CwcEnabled(); }, 20000))
        << "the host turned connect with code on at its service";
}

void CwcPair::RequestWithTheHostsCode() {
    StartBoth();
    if (HasFatalFailure()) return;
    OpenAttendedAccess();
    if (HasFatalFailure()) return;
    ConnectWithTheHostsCode();
}

// The viewer's user types the host's Device ID and the access code on its Remote Devices page; Return in
// the code's entry connects.
void CwcPair::ConnectWithTheHostsCode() {
    const TopWindow page = OpenRemoteDevicesPage(*m_viewer);
    ASSERT_NE(page.id, 0u);
    ASSERT_TRUE(TabUntil(m_viewer->display(), page.id, [&] { return FocusMarkAt(m_viewer->display(), page.x + 718, page.y + 133); }))
        << "Tab never reached the Remote Device ID entry";
    TypeText(m_viewer->display(), m_deviceId);
    ASSERT_TRUE(TabUntil(m_viewer->display(), 0, [&] { return FocusMarkAt(m_viewer->display(), page.x + 718, page.y + 210); }, 5))
        << "Tab never reached the Access Code entry";
    TypeText(m_viewer->display(), kAccessCode);
    PressKeys(m_viewer->display(), 0, {XK_Return});
    ASSERT_TRUE(m_viewer->logHas("connectWithSharingCode, looking up device id: " + m_deviceId, 10000));
}

// The host's user answers the request dialog by keyboard: Tab until the answer's button has the focus
// mark, then Return. The dialog (window coordinates at scale 1) is up while its red Deny button is drawn.
bool CwcPair::AnswerTheRequest(Answer answer) {
    const std::string& d = m_host->display();
    const TopWindow page = FindTopWindow(d, "Ivra Display");
    if (!page.id) return false;
    // The dialog is as tall as its texts: the Deny button's top is looked for down its column.
    int denyTop = -1;
    auto dialogShown = [&] {
        for (int y = 280; y < 420; ++y)
            if (PixelAt(d, page.x + 530, page.y + y) == 0xC62828) return (denyTop = y) >= 0;
        return false;
    };
    if (!WaitUntil(dialogShown, 30000)) {
        ADD_FAILURE() << "the host shows no request dialog";
        return false;
    }
    // The top edge of each button's focus mark.
    const int markX = answer == Answer::View ? 360 : answer == Answer::Control ? 440 : 552;
    if (!TabUntil(d, page.id, [&] { return FocusMarkAt(d, page.x + markX, page.y + denyTop - 2); }, 8)) {
        ADD_FAILURE() << "Tab never reached the answer's button";
        return false;
    }
    PressKeys(d, 0, {XK_Return});
    return WaitUntil([&] { return !dialogShown(); }, 10000);
}

// The host's pointer (x, y), or (-1, -1).
std::pair<int, int> HostPointer(const Pc& host, const std::string& dir) {
    const std::string out = Probe({"pointer", "--display", host.display()}, dir + "/pointer.out");
    int x = -1, y = -1;
    if (std::sscanf(out.c_str(), "pointer=%d,%d", &x, &y) != 2) return {-1, -1};
    return {x, y};
}

// Attended access with full control: the host's user allows control; the viewer window shows the host's
// desktop and the viewer's keys reach the host's client; closing the viewer window ends the session on
// both sides and each is back on its page.
TEST_F(CwcPair, AnAttendedRequestGrantedWithControlShowsTheHostAndCarriesTheKeysUntilTheViewerDisconnects) {
    RequestWithTheHostsCode();
    if (HasFatalFailure()) return;
    // The host's service admitted the viewer's device, and the host's user is asked.
    EXPECT_TRUE(m_host->logHas("Connect-with-code request for attended access: asking the user.", 30000));
    EXPECT_TRUE(m_viewer->logHas("IvraRDSCrossAccountAwaitingAuthorization", 30000));
    ASSERT_TRUE(AnswerTheRequest(Answer::Control));
    EXPECT_TRUE(m_viewer->logHas("Connect with Code Request Accepted", 30000));
    TopWindow view;
    ASSERT_TRUE(WaitUntil([&] { return (view = FindTopWindow(m_viewer->display(), "Ivra View Window")).id != 0; }, 60000))
        << "no viewer window";
    HostScene scene(m_host->display(), m_host->dir());
    ASSERT_TRUE(scene.ready(20000)) << "the host's test client did not start";
    const std::string dir = m_folder->Path();
    std::string psnr;
    ASSERT_TRUE(ViewShowsTheHost(*m_host, kHostWidth, kHostHeight, *m_viewer, view, dir, &psnr))
        << "the viewer window matches the host display (PSNR " << psnr << " dB)";
    // Keys typed in the viewer window reach the host's client.
    PressKeys(m_viewer->display(), view.id, {XK_c, XK_w, XK_c, XK_4, XK_2});
    EXPECT_TRUE(WaitUntil([&] { return scene.output().find("cwc42") != std::string::npos; }, 20000))
        << "the typed keys reach the host's client: " << scene.output().substr(0, 300);
    EXPECT_EQ(m_host->log().find("but we were view only"), std::string::npos);

    CloseTopWindow(m_viewer->display(), view.id);
    EXPECT_TRUE(WaitUntil([&] { return FindTopWindow(m_viewer->display(), "Ivra View Window").id == 0; }, 20000))
        << "the viewer window is gone";
    EXPECT_TRUE(m_viewer->logHas("handleDesktopConnectionClosed", 20000));
    EXPECT_TRUE(m_host->logHas("handleRDPStopStream RDPHost_", 20000));
    EXPECT_EQ(m_viewer->stop(), 0);
    EXPECT_EQ(m_host->stop(), 0);
}

// The log's lines that match the pattern.
std::string Lines(const std::string& log, const std::string& pattern) {
    std::string out, line;
    std::istringstream in(log);
    const std::regex re(pattern);
    while (std::getline(in, line))
        if (std::regex_search(line, re)) out += line + "\n";
    return out;
}

// A viewer that reached the host by code is shown on the host: its floating window names who is connected
// and how, and its Disconnect ends the session on both PCs.
TEST_F(CwcPair, TheHostsFloatingWindowShowsWhoIsConnectedAndItsDisconnectEndsTheSession) {
    RequestWithTheHostsCode();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(AnswerTheRequest(Answer::Control));
    TopWindow view;
    ASSERT_TRUE(WaitUntil([&] { return (view = FindTopWindow(m_viewer->display(), "Ivra View Window")).id != 0; }, 60000))
        << "no viewer window";
    const std::string treeFile = m_host->dir() + "/ui-tree.txt";
    ui_tree::Tree t = ui_tree::WaitFor(treeFile, [](const ui_tree::Tree& t) { return t.named("connectedToText") != nullptr; },
                                       30000);
    const ui_tree::Item* connectedTo = t.named("connectedToText");
    ASSERT_NE(connectedTo, nullptr) << "the host shows no floating window; its tree:\n" << t.text;
    EXPECT_EQ(connectedTo->prop("text").rfind("Connected To: ", 0), 0u) << connectedTo->prop("text");
    EXPECT_GT(connectedTo->prop("text").size(), std::string("Connected To: ").size()) << "nobody named";
    const ui_tree::Item* how = t.named("connectionTypeText");
    ASSERT_NE(how, nullptr);
    EXPECT_EQ(how->prop("text"), "Connection Type: Attended | View with Control");
    const ui_tree::Item* disconnect = t.named("floatingDisconnectButton");
    ASSERT_NE(disconnect, nullptr);
    {
        // It stays on top under a window manager; the bare X server here has none, so it is raised.
        Display* d = XOpenDisplay(m_host->display().c_str());
        ASSERT_NE(d, nullptr);
        const TopWindow floating = FindTopWindow(d, "Floating Window");
        EXPECT_NE(floating.id, 0u) << "no floating window on the host's screen";
        if (floating.id) XRaiseWindow(d, floating.id);
        XSync(d, False);
        XCloseDisplay(d);
    }
    ui_tree::Click(m_host->display(), *disconnect);
    EXPECT_TRUE(WaitUntil([&] { return FindTopWindow(m_viewer->display(), "Ivra View Window").id == 0; }, 30000))
        << "the viewer window stayed after the host's Disconnect at " << disconnect->windowX << "+"
        << disconnect->number("x") << "," << disconnect->windowY << "+" << disconnect->number("y")
        << "; the host's close requests:\n" << Lines(m_host->log(), "Close|close|isconnect");
    EXPECT_TRUE(m_viewer->logHas("handleDesktopConnectionClosed", 20000));
    t = ui_tree::WaitFor(treeFile, [](const ui_tree::Tree& t) { return t.named("connectedToText") == nullptr; }, 20000);
    EXPECT_EQ(t.named("connectedToText"), nullptr) << "the floating window stayed after the session ended";
    EXPECT_EQ(m_viewer->stop(), 0);
    EXPECT_EQ(m_host->stop(), 0);
}

// The host's user first denies the request: the viewer is told and is back on its page, from which it asks
// again. The second request is granted view only: the picture comes, the viewer's pointer and keys do not
// reach the host, and the picture still comes after them.
TEST_F(CwcPair, ADeniedRequestIsToldToTheViewerAndViewOnlyAccessShowsTheHostButRefusesItsInput) {
    RequestWithTheHostsCode();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(AnswerTheRequest(Answer::Deny));
    // The host refuses and closes; the viewer is told in its connecting dialog, whose Ok (window
    // coordinates at scale 1) the user presses.
    EXPECT_TRUE(m_viewer->logHas("Connect with Code Request Rejected", 30000));
    EXPECT_TRUE(m_host->logHas("Cleaning up TCP Connection", 30000));
    const std::string& vd = m_viewer->display();
    const TopWindow page = FindTopWindow(vd, "Ivra Display");
    ASSERT_NE(page.id, 0u);
    auto okShown = [&] { return PixelAt(vd, page.x + 570, page.y + 359) == 0x1A73D9; };
    ASSERT_TRUE(WaitUntil(okShown, 20000)) << "the viewer's connecting dialog does not show the refusal";
    PressKeys(vd, page.id, {XK_Return});
    ASSERT_TRUE(WaitUntil([&] { return !okShown(); }, 10000)) << "Ok did not close the connecting dialog";
    EXPECT_EQ(FindTopWindow(vd, "Ivra View Window").id, 0u);

    // From its page the viewer asks again (the entries kept what was typed): Return in the code's entry.
    // The dialog may still be leaving as the first Return comes: pressed again until the request starts.
    const size_t asked = Count(m_host->log(), "asking the user.");
    const char* const lookUp = "connectWithSharingCode, looking up device id";
    const size_t started = Count(m_viewer->log(), lookUp);
    bool again = false;
    for (int attempt = 0; attempt < 4 && !again; ++attempt) {
        ASSERT_TRUE(TabUntil(vd, page.id, [&] { return FocusMarkAt(vd, page.x + 718, page.y + 210); }))
            << "Tab never reached the Access Code entry";
        PressKeys(vd, 0, {XK_Return});
        again = WaitUntil([&] { return Count(m_viewer->log(), lookUp) > started; }, 5000);
    }
    ASSERT_TRUE(again) << "Return in the Access Code entry did not ask again";
    ASSERT_TRUE(WaitUntil([&] { return Count(m_host->log(), "asking the user.") > asked; }, 30000))
        << "the second request did not reach the host's user";
    ASSERT_TRUE(AnswerTheRequest(Answer::View));
    EXPECT_TRUE(m_viewer->logHas("Connect with Code Request Accepted", 30000));
    TopWindow view;
    ASSERT_TRUE(WaitUntil([&] { return (view = FindTopWindow(vd, "Ivra View Window")).id != 0; }, 60000))
        << "no viewer window";
    HostScene scene(m_host->display(), m_host->dir());
    ASSERT_TRUE(scene.ready(20000)) << "the host's test client did not start";
    const std::string dir = m_folder->Path();
    std::string psnr;
    ASSERT_TRUE(ViewShowsTheHost(*m_host, kHostWidth, kHostHeight, *m_viewer, view, dir, &psnr))
        << "the viewer window matches the host display (PSNR " << psnr << " dB)";

    // The viewer's pointer moves and keys go out to the host, which drops them: its pointer stays where it
    // was and its client gets no key.
    const std::pair<int, int> before = HostPointer(*m_host, dir);
    ASSERT_NE(before.first, -1);
    PressKeys(vd, view.id, {});
    const int tx = view.x + view.width / 4, ty = view.y + view.height / 4;
    const char* const sent = "Sending IvraRDSRemoteEventWrappedSubtype";
    const size_t sentBefore = Count(m_viewer->log(), sent);
    bool out = false;
    for (int attempt = 0; attempt < 8 && !out; ++attempt) {
        Probe({"move", "--display", vd, std::to_string(tx + attempt % 2), std::to_string(ty)}, dir + "/m");
        out = WaitUntil([&] { return Count(m_viewer->log(), sent) > sentBefore; }, 2500);
    }
    EXPECT_TRUE(out) << "the viewer sent no pointer move";
    EXPECT_TRUE(m_host->logHas("packets: the viewer is view only", 20000)) << "the host did not drop the input";
    const size_t sentAfterMoves = Count(m_viewer->log(), sent);
    PressKeys(vd, view.id, {XK_c, XK_w, XK_c, XK_4, XK_2});
    EXPECT_TRUE(WaitUntil([&] { return Count(m_viewer->log(), sent) > sentAfterMoves; }, 20000))
        << "the viewer sent no keys";
    EXPECT_FALSE(WaitUntil([&] { return scene.output().find("cwc") != std::string::npos; }, 3000))
        << "keys of a view-only viewer reached the host's client: " << scene.output().substr(0, 300);
    EXPECT_EQ(HostPointer(*m_host, dir), before) << "the host's pointer moved for a view-only viewer";
    // The picture still comes.
    EXPECT_TRUE(ViewShowsTheHost(*m_host, kHostWidth, kHostHeight, *m_viewer, view, dir, &psnr)) << "PSNR " << psnr;
    EXPECT_EQ(m_viewer->stop(), 0);
    EXPECT_EQ(m_host->stop(), 0);
}

}  // namespace
