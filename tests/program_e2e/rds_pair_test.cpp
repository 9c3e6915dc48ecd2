// Two real `ivra` programs on one account of the test account service, each with its own state folder,
// home, runtime folder and X server: the remote-desktop road between them as a user drives it.
#include "Subsystems/utility/IvraPasswordHash.h"

#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

// Last: it brings the X headers, whose macros clash with names of the headers above.
#include "tests/program_e2e/rds_pair_support.h"

namespace {

using ivra_pair::Count;
using ivra_pair::CloseTopWindow;
using ivra_pair::FindTopWindow;
using ivra_pair::kEmail;
using ivra_pair::kPassword;
using ivra_pair::Pc;
using ivra_pair::PixelAt;
using ivra_pair::PressKeys;
using ivra_pair::TopWindow;
using program_test::ReadFile;
using program_test::WaitUntil;
using rds_pair::HostScene;
using rds_pair::Probe;
using rds_pair::Tail;

class RdsPair : public ::testing::Test {
protected:
    void SetUp() override {
        m_folder = std::make_unique<program_test::TempFolder>("ivra-rds-pair");
        ASSERT_FALSE(m_folder->Path().empty());
        std::string key;
        ASSERT_TRUE(IvraTestPeer::MakeSelfSignedCertificate(m_folder->Path(), &m_cert, &key)) << "openssl is needed";
        m_service.SetAccount(kEmail, HashAccountPassword(kPassword));
        ASSERT_TRUE(m_service.Start(m_cert, key));
        m_host = std::make_unique<Pc>("host", m_folder->Path(), 1280, 720);
        m_viewer = std::make_unique<Pc>("viewer", m_folder->Path(), 1920, 1080);
        if (!m_host->hasDisplay() || !m_viewer->hasDisplay()) GTEST_SKIP() << "Xvfb could not start";
        // The account's service offers clipboard sharing; each PC's own setting allows it or not.
        m_service.SetV2Configuration(R"({"meta": {"pc-enable-clipboard-sync": true}})");
        for (Pc* pc : {m_host.get(), m_viewer.get()})
            pc->storeSignIn(m_service.BaseUrl(), m_cert, true);
    }
    void TearDown() override {
        // A sanitized build of the program reports races and threads never joined on its output.
        for (Pc* pc : {m_host.get(), m_viewer.get()}) {
            if (!pc) continue;
            pc->stop();
            EXPECT_EQ(program_test::SanitizerReports(ReadFile(pc->dir() + "/out.txt")), "")
                << "the sanitizer reports of the " << pc->name() << " program";
        }
        for (Pc* pc : {m_host.get(), m_viewer.get()})
            if (pc && HasFailure()) std::cerr << "--- " << pc->name() << " log tail\n" << Tail(pc->log(), 60);
        // IVRA_E2E_KEEP=DIR keeps both programs' logs of a run there.
        if (const char* keep = std::getenv("IVRA_E2E_KEEP"))
            for (Pc* pc : {m_host.get(), m_viewer.get()})
                if (pc) std::ofstream(std::string(keep) + "/" + pc->name() + ".log") << pc->log();
        m_host.reset();
        m_viewer.reset();
        m_service.Stop();
    }
    void StartBothAndList();
    TopWindow MirrorFromTheDevicesPage();
    void MirrorTheHostsClient(std::unique_ptr<HostScene>& scene, TopWindow& view);
    bool ViewShowsTheHost(const TopWindow& view, std::string* psnr);

    IvraTestPeer::TestAccountService m_service;
    std::unique_ptr<program_test::TempFolder> m_folder;
    std::string m_cert;
    std::unique_ptr<Pc> m_host, m_viewer;
    std::map<std::string, std::string> m_uuids;
};

// Both programs signed in and listening, each listed to the other.
void RdsPair::StartBothAndList() {
    std::string error;
    ASSERT_TRUE(ivra_pair::StartBothAndList(m_service, *m_host, *m_viewer, &m_uuids, &error)) << error;
}

TEST_F(RdsPair, EachListsTheOtherOnItsRemoteDevicesPage) {
    StartBothAndList();
    if (HasFatalFailure()) return;
    // Two programs on one machine: each listens on a port of its own and publishes that one.
    EXPECT_NE(m_host->listeningPort(), m_viewer->listeningPort());
    for (Pc* pc : {m_host.get(), m_viewer.get()}) {
        // The interface is handed the list without this PC itself.
        EXPECT_TRUE(pc->logHas("The remote devices page lists 1 devices", 30000)) << pc->name();
        EXPECT_EQ(pc->log().find("bind failed"), std::string::npos) << pc->name();
    }
    EXPECT_EQ(m_host->stop(), 0);
    EXPECT_EQ(m_viewer->stop(), 0);
}

// The X clipboard of one display, as another program there uses it: xclip owns a copy (it serves it until
// someone else copies) and reads the current one.
class XClipboard {
public:
    explicit XClipboard(const std::string& folder) : m_folder(folder) {}
    ~XClipboard() {
        for (pid_t pid : m_owners) {
            kill(pid, SIGTERM);
            program_test::FinishProgram(pid, 5000);
        }
    }
    static bool Available() { return std::system("command -v xclip >/dev/null") == 0; }
    void copy(const std::string& display, const std::string& text) {
        const std::string in = m_folder + "/clip-in-" + std::to_string(m_owners.size());
        std::ofstream(in) << text;
        m_owners.push_back(program_test::StartProgram(
            "/usr/bin/xclip", {"xclip", "-quiet", "-selection", "clipboard", "-i", in}, {"DISPLAY=" + display},
            m_folder + "/clip-owner.out"));
    }
    std::string read(const std::string& display) const {
        const std::string out = m_folder + "/clip-out";
        if (program_test::RunProgram("/usr/bin/xclip", {"xclip", "-o", "-selection", "clipboard"},
                                     {"DISPLAY=" + display}, out, m_folder + "/clip-err", 5000) != 0)
            return {};
        return ReadFile(out);
    }

private:
    std::string m_folder;
    std::vector<pid_t> m_owners;
};

// Mirrors the host from the viewer's devices page by keyboard; the viewer window that shows the host's screen.
TopWindow RdsPair::MirrorFromTheDevicesPage() {
    std::string error;
    const TopWindow view = ivra_pair::MirrorFromTheDevicesPage(*m_viewer, &error);
    if (!view.id) ADD_FAILURE() << error;
    return view;
}

// The viewer window shows the host's screen.
bool RdsPair::ViewShowsTheHost(const TopWindow& view, std::string* psnr) {
    return rds_pair::ViewShowsTheHost(*m_host, 1280, 720, *m_viewer, view, m_folder->Path(), psnr);
}

// Both programs started and listed, the host's test client over its window, and the viewer mirroring the
// host from its devices page into view.
void RdsPair::MirrorTheHostsClient(std::unique_ptr<HostScene>& scene, TopWindow& view) {
    StartBothAndList();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(WaitUntil([&] { return FindTopWindow(m_host->display(), "Ivra Display").id != 0; }, 30000));
    scene = std::make_unique<HostScene>(m_host->display(), m_host->dir());
    ASSERT_TRUE(scene->ready(20000)) << "the host's test client did not start";
    ASSERT_TRUE(m_viewer->logHas("The remote devices page lists 1 devices", 30000));
    view = MirrorFromTheDevicesPage();
    ASSERT_NE(view.id, 0u);
}

TEST_F(RdsPair, MirroringFromTheDevicesPageShowsTheHostDesktopAndCarriesTheViewersMouseAndKeys) {
    std::unique_ptr<HostScene> client;
    TopWindow view;
    MirrorTheHostsClient(client, view);
    if (HasFatalFailure()) return;
    HostScene& scene = *client;
    std::string psnr;
    ASSERT_TRUE(ViewShowsTheHost(view, &psnr)) << "the viewer window matches the host display (PSNR " << psnr << " dB)";
    const std::string dir = m_folder->Path();
    // The account's feature flags reach the sessions: both offer clipboard sharing, which the service
    // switches on for this account.
    for (Pc* pc : {m_host.get(), m_viewer.get()})
        EXPECT_TRUE(pc->logHas("IvraFeatureSupportsClipboardSharing (35) 1", 5000)) << pc->name();

    // A pointer move in the viewer window (the active window: no window manager, so the one with the
    // focus) takes the host pointer to the same place of its display. The viewer holds moves off for a
    // moment after it places its own cursor: the move is made again until it arrives.
    PressKeys(m_viewer->display(), view.id, {});
    const int tx = view.x + view.width / 4, ty = view.y + view.height / 4;
    const int hx = 1280 * (tx - view.x) / view.width, hy = 720 * (ty - view.y) / view.height;
    std::string pointer;
    auto hostPointerNear = [&] {
        pointer = Probe({"pointer", "--display", m_host->display()}, dir + "/p");
        int x = -1, y = -1;
        return std::sscanf(pointer.c_str(), "pointer=%d,%d", &x, &y) == 2 && std::abs(x - hx) <= 4 && std::abs(y - hy) <= 4;
    };
    bool followed = false;
    for (int attempt = 0; attempt < 8 && !followed; ++attempt) {
        Probe({"move", "--display", m_viewer->display(), std::to_string(tx + attempt % 2), std::to_string(ty)}, dir + "/m");
        followed = WaitUntil(hostPointerNear, 2500);
    }
    EXPECT_TRUE(followed) << "the host pointer follows the viewer's move to " << hx << "," << hy << ", it is at " << pointer;

    // Keys typed in the viewer window reach the host's client.
    PressKeys(m_viewer->display(), view.id, {XK_i, XK_v, XK_r, XK_a, XK_2, XK_6});
    EXPECT_TRUE(WaitUntil([&] { return scene.output().find("ivra26") != std::string::npos; }, 20000))
        << "the typed keys reach the host's client: " << scene.output().substr(0, 300);

    EXPECT_EQ(m_viewer->stop(), 0);
    EXPECT_EQ(m_host->stop(), 0);
}

// A viewer whose window draws through the OpenGL scene graph (a machine with a GPU; here the software
// rasteriser, told to) shows the decoder's planes as they are, converted by the scene graph's shader:
// the host's screen still appears, with the viewer's own cursor over it.
TEST_F(RdsPair, OnTheOpenGLSceneGraphTheViewerShowsTheDecodersPlanes) {
    m_viewer->addEnvironment("QT_QUICK_BACKEND=opengl");
    std::unique_ptr<HostScene> client;
    TopWindow view;
    MirrorTheHostsClient(client, view);
    if (HasFatalFailure()) return;
    // Pictures decoded before the window has loaded take the image road; the planes follow once it has.
    EXPECT_TRUE(m_viewer->logHas("Pictures go to the window as the decoder's planes, converted in a shader", 90000));
    std::string psnr;
    EXPECT_TRUE(ViewShowsTheHost(view, &psnr)) << "the viewer window matches the host display (PSNR " << psnr << " dB)";
    EXPECT_EQ(m_viewer->stop(), 0);
    EXPECT_EQ(m_host->stop(), 0);
}

TEST_F(RdsPair, ADisconnectFromEitherSideEndsTheSessionOnBothAndReturnsThemToTheirPages) {
    StartBothAndList();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(m_viewer->logHas("The remote devices page lists 1 devices", 30000));
    TopWindow view = MirrorFromTheDevicesPage();
    ASSERT_NE(view.id, 0u);
    std::string psnr;
    ASSERT_TRUE(ViewShowsTheHost(view, &psnr)) << "PSNR " << psnr << " dB";

    CloseTopWindow(m_viewer->display(), view.id);
    EXPECT_TRUE(WaitUntil([&] { return FindTopWindow(m_viewer->display(), "Ivra View Window").id == 0; }, 20000))
        << "the viewer window is gone";
    // Both sides end the session: the host's connection ends, the viewer's page is back.
    EXPECT_TRUE(m_viewer->logHas("handleDesktopConnectionClosed", 20000));
    EXPECT_TRUE(m_host->logHas("handleRDPStopStream RDPHost_", 20000));
    // From the page the viewer connects again, and sees the host again.
    view = MirrorFromTheDevicesPage();
    ASSERT_NE(view.id, 0u);
    EXPECT_TRUE(ViewShowsTheHost(view, &psnr)) << "PSNR " << psnr << " dB";

    // The host's page lists the session with a Disconnect button (window coordinates at scale 1; the
    // focus mark beside it while it has the focus): Tab reaches it, Return ends the session.
    const TopWindow hostPage = FindTopWindow(m_host->display(), "Ivra Display");
    ASSERT_NE(hostPage.id, 0u);
    const int buttonX = hostPage.x + 730, buttonY = hostPage.y + 140, markX = hostPage.x + 721;
    auto buttonShown = [&] { return PixelAt(m_host->display(), buttonX, buttonY) == 0xC62828; };
    ASSERT_TRUE(WaitUntil(buttonShown, 20000)) << "the host's page shows the session";
    PressKeys(m_host->display(), hostPage.id, {});
    bool focused = false;
    for (int presses = 0; presses < 30 && !focused; ++presses) {
        PressKeys(m_host->display(), 0, {XK_Tab});
        focused = WaitUntil([&] {
            const unsigned long colour = PixelAt(m_host->display(), markX, buttonY);
            return colour == 0xC2410C || colour == 0xFFB347;  // the light theme's, the dark theme's
        }, 1000);
    }
    ASSERT_TRUE(focused) << "Tab never reached the host's Disconnect button";
    const size_t closed = Count(m_viewer->log(), "handleDesktopConnectionClosed");
    PressKeys(m_host->display(), 0, {XK_Return});
    EXPECT_TRUE(WaitUntil([&] { return FindTopWindow(m_viewer->display(), "Ivra View Window").id == 0; }, 20000))
        << "the viewer window is gone after the host's disconnect";
    EXPECT_TRUE(WaitUntil([&] { return Count(m_viewer->log(), "handleDesktopConnectionClosed") > closed; }, 20000));
    EXPECT_TRUE(WaitUntil([&] { return !buttonShown(); }, 20000)) << "the host's page no longer lists the session";
    // The viewer's page is usable again: it connects once more.
    view = MirrorFromTheDevicesPage();
    EXPECT_NE(view.id, 0u);
    EXPECT_EQ(m_viewer->stop(), 0);
    EXPECT_EQ(m_host->stop(), 0);
}

// Text copied on either PC can be pasted on the other while both allow the sync; a PC whose user turned the
// sync off neither sends its clipboard nor takes the other's.
class RdsPairClipboard : public RdsPair, public ::testing::WithParamInterface<bool> {};

TEST_P(RdsPairClipboard, CopiedTextCrossesOnlyWhileBothPcsAllowIt) {
    if (!XClipboard::Available()) GTEST_SKIP() << "xclip is not installed";
    const bool hostAllows = GetParam();
    m_host->storeSignIn(m_service.BaseUrl(), m_cert, hostAllows);
    StartBothAndList();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(m_viewer->logHas("The remote devices page lists 1 devices", 30000));
    const TopWindow view = MirrorFromTheDevicesPage();
    ASSERT_NE(view.id, 0u);
    std::string psnr;
    ASSERT_TRUE(ViewShowsTheHost(view, &psnr)) << "PSNR " << psnr << " dB";

    XClipboard clipboard(m_folder->Path());
    const std::string fromViewer = "copied on the viewer \xc3\xa9\xe2\x82\xac 1";
    const std::string fromHost = "copied on the host \xe2\x9c\x93 2";
    if (hostAllows) {
        // The viewer's copy is the host's clipboard, and the host's next copy is the viewer's.
        clipboard.copy(m_viewer->display(), fromViewer);
        EXPECT_TRUE(WaitUntil([&] { return clipboard.read(m_host->display()) == fromViewer; }, 20000))
            << "the host's clipboard holds \"" << clipboard.read(m_host->display()) << "\"";
        clipboard.copy(m_host->display(), fromHost);
        EXPECT_TRUE(WaitUntil([&] { return clipboard.read(m_viewer->display()) == fromHost; }, 20000))
            << "the viewer's clipboard holds \"" << clipboard.read(m_viewer->display()) << "\"";
    } else {
        // The host has sync off: the session runs, and the clipboards stay each PC's own.
        EXPECT_TRUE(m_host->logHas("Clipboard feature is not enabled", 20000));
        clipboard.copy(m_viewer->display(), fromViewer);
        clipboard.copy(m_host->display(), fromHost);
        EXPECT_FALSE(WaitUntil([&] { return clipboard.read(m_host->display()) == fromViewer; }, 6000));
        EXPECT_EQ(clipboard.read(m_host->display()), fromHost);
        EXPECT_NE(clipboard.read(m_viewer->display()), fromHost);
    }
    EXPECT_EQ(m_viewer->stop(), 0);
    EXPECT_EQ(m_host->stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(HostSetting, RdsPairClipboard, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Allowed" : "Off"; });

}  // namespace
