// Two real `ivra` programs on one account of the test account service, each with its own state folder,
// home, runtime folder and X server: the remote-desktop road between them as a user drives it.
#include "Subsystems/utility/IvraPasswordHash.h"
#include "Subsystems/utility/IvraSettingsStore.h"
#include "Subsystems/utility/Ivra_ProtectedData.h"
#include "tests/peers/account_service/TestAccountService.h"
#include "tests/program_test_support.h"

#include <gtest/gtest.h>

#include <cpprest/json.h>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <vector>

// Last: the X headers define names that Qt's headers use.
#include "Subsystems/IvraVideo/tests/x11_capture_support.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include "tests/program_e2e/x_window_support.h"

namespace {

using program_test::FindTopWindow;
using program_test::PixelAt;
using program_test::PressKeys;
using program_test::ReadFile;
using program_test::TopWindow;
using program_test::WaitUntil;
namespace json = web::json;

const char* const kEmail = "pair-owner@example.com";
const char* const kPassword = "Pair-Pa55word-k3Rv";

// The output of a short run of the X probe (grab, psnr, move, type, pointer).
std::string Probe(const std::vector<std::string>& args, const std::string& outFile) {
    std::vector<std::string> all = {IVRA_RDS_XPROBE_PATH};
    all.insert(all.end(), args.begin(), args.end());
    if (program_test::RunProgram(IVRA_RDS_XPROBE_PATH, all, {}, outFile, std::string(), 20000) != 0) return {};
    return ReadFile(outFile);
}

// What a window manager does when the user closes a window: WM_DELETE_WINDOW to it.
void CloseTopWindow(const std::string& display, Window w) {
    Display* d = XOpenDisplay(display.c_str());
    if (!d) return;
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = long(XInternAtom(d, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, w, False, NoEventMask, &e);
    XSync(d, False);
    XCloseDisplay(d);
}

// One PC: an X server, the program's folders and the program itself.
class Pc {
public:
    Pc(const std::string& name, const std::string& folder, int width, int height)
        : m_name(name), m_dir(folder + "/" + name) {
        m_x = std::make_unique<ivra_capture_test::PrivateXServer>(width, height, std::vector<std::string>{"-dpi", "96"});
        for (const char* sub : {"", "/root", "/run", "/tmp", "/home", "/data", "/config"})
            mkdir((m_dir + sub).c_str(), 0700);
    }
    ~Pc() { stop(); }
    bool hasDisplay() const { return !m_x->Name().empty(); }
    const std::string& display() const { return m_x->Name(); }
    const std::string& name() const { return m_name; }
    const std::string& dir() const { return m_dir; }

    // The account service and the stored sign-in (the account's e-mail and its sealed password) in ivra.ini.
    void storeSignIn(const std::string& baseUrl, const std::string& caFile, bool clipboard) {
        setenv("IVRA_ROOT", (m_dir + "/root").c_str(), 1);
        {
            IvraSettingsStore s;
            s.setValue(IvraSettingsStore::MainStore, "ServicesBaseURL", QString::fromStdString(baseUrl));
            s.setValue(IvraSettingsStore::MainStore, "ServicesCAFile", QString::fromStdString(caFile));
            s.setValue(IvraSettingsStore::MainStore, "IvraEmailForRDP", QString(kEmail));
            s.setValue(IvraSettingsStore::MainStore, "IvraPasswordForRDP", QString::fromStdString(ProtectString(kPassword)));
            s.setValue(IvraSettingsStore::MainStore, "IvraAllowClipboardSync", clipboard ? "true" : "false");
        }
        unsetenv("IVRA_ROOT");
    }
    void start() {
        const std::vector<std::string> env = {
            "DISPLAY=" + display(), "IVRA_ROOT=" + m_dir + "/root", "IVRA_RUNTIME_DIR=" + m_dir + "/run",
            "TMPDIR=" + m_dir + "/tmp", "HOME=" + m_dir + "/home", "XDG_DATA_HOME=" + m_dir + "/data",
            "XDG_CONFIG_HOME=" + m_dir + "/config", "XDG_RUNTIME_DIR=" + m_dir + "/run",
            "DBUS_SESSION_BUS_ADDRESS=disabled:", "QT_QPA_PLATFORM=xcb", "LIBGL_ALWAYS_SOFTWARE=1", "IVRA_LOG_LEVEL=2"};
        m_pid = program_test::StartProgram(IVRA_PROGRAM_PATH, {IVRA_PROGRAM_PATH, "/SHOW"}, env, m_dir + "/out.txt");
    }
    // SIGTERM, then SIGKILL past the bound; the exit code (-1 when it had to be killed).
    int stop() {
        if (m_pid <= 0) return m_exit;
        kill(m_pid, SIGTERM);
        m_exit = program_test::FinishProgram(m_pid, 30000);
        m_pid = -1;
        return m_exit;
    }
    std::string log() const { return ReadFile(m_dir + "/tmp/ivra.log"); }
    bool logHas(const std::string& text, int ms) const {
        return WaitUntil([&] { return log().find(text) != std::string::npos; }, ms);
    }
    // The first match of the pattern's group in the log.
    std::string fromLog(const std::string& pattern) const {
        std::smatch m;
        const std::string text = log();
        return std::regex_search(text, m, std::regex(pattern)) ? m[1].str() : std::string();
    }

    // The port of the remote-desktop listener (0 before it listens).
    int listeningPort() const {
        const std::string text = log();
        size_t at = text.rfind("Listening on port ");
        if (at != std::string::npos) return std::atoi(text.c_str() + at + 18);
        at = text.rfind("Binding TCP listening socket");
        if (at == std::string::npos || (at = text.find("port:", at)) == std::string::npos) return 0;
        return std::atoi(text.c_str() + at + 5);
    }

private:
    std::string m_name, m_dir;
    std::unique_ptr<ivra_capture_test::PrivateXServer> m_x;
    pid_t m_pid = -1;
    int m_exit = 0;
};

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
    bool ViewShowsTheHost(const TopWindow& view, std::string* psnr);
    static size_t Count(const std::string& text, const std::string& what) {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    }
    bool FrameWith(const std::string& text) const {
        for (const std::string& f : m_service.ReceivedFrames())
            if (f.rfind("ONLINE ", 0) == 0 && f.find(text) != std::string::npos) return true;
        return false;
    }
    static std::string Tail(const std::string& text, int lines) {
        size_t at = text.size();
        for (int i = 0; i < lines && at > 0; ++i) at = text.rfind('\n', at - 1);
        return at == std::string::npos ? text : text.substr(at);
    }

    IvraTestPeer::TestAccountService m_service;
    std::unique_ptr<program_test::TempFolder> m_folder;
    std::string m_cert;
    std::unique_ptr<Pc> m_host, m_viewer;
    std::map<std::string, std::string> m_uuids;
};

// Both programs signed in and listening; the service's device list (each PC as the other sees it, reachable
// on the loopback address) pushed to both.
void RdsPair::StartBothAndList() {
    m_host->start();
    m_viewer->start();
    ASSERT_TRUE(WaitUntil([&] { return m_service.OpenSockets() >= 2; }, 60000)) << "both programs signed in";
    json::value list = json::value::array();
    size_t i = 0;
    for (Pc* pc : {m_host.get(), m_viewer.get()}) {
        ASSERT_TRUE(pc->logHas("Pushing Publish Data to Web Socket", 60000)) << pc->name() << " published itself";
        const std::string uuid = pc->fromLog("m_Uuid '([^']+)'");
        ASSERT_FALSE(uuid.empty()) << pc->name();
        // The port it listens on reaches the service.
        int published = 0;
        ASSERT_TRUE(WaitUntil([&] {
            published = pc->listeningPort();
            return published > 0 && FrameWith("\"internal_port\":" + std::to_string(published) + ",");
        }, 60000)) << pc->name() << " published the port it listens on (" << published << ")";
        json::value d = json::value::object();
        d["device_name"] = json::value::string(pc->name() == "host" ? "Host PC" : "Viewer PC");
        d["device_id"] = json::value::number(int(5100 + i++));
        d["device_uuid"] = json::value::string(uuid);
        d["public_token"] = json::value::string(m_service.PublicToken());  // the account's, as the service lists it
        d["device_type"] = json::value::string("Windows");
        d["device_os"] = json::value::string("Linux");
        json::value info = json::value::object();
        info["public_port"] = json::value::number(published);
        info["internal_port"] = json::value::number(published);
        info["public_ip"] = json::value::string("127.0.0.1");
        info["supports_proxies"] = json::value::boolean(false);
        json::value features = json::value::array();
        features[0] = json::value::string("extend");
        info["features"] = features;
        d["server_info"] = info;
        list[list.size()] = d;
        m_uuids[pc->name()] = uuid;
    }
    m_service.SetDevicesJson(list.serialize());
    m_service.PushToAll("DEVICES 0 " + list.serialize());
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

// The X side of a host display: a test client covering the screen (a still pattern, a moving square, a
// text field that prints what it receives).
class HostScene {
public:
    HostScene(const std::string& display, const std::string& folder) : m_out(folder + "/scene.out") {
        m_pid = program_test::StartProgram(IVRA_RDS_XPROBE_PATH,
                                           {IVRA_RDS_XPROBE_PATH, "scene", "--display", display, "--seconds", "280"}, {},
                                           m_out);
    }
    ~HostScene() {
        kill(m_pid, SIGTERM);
        program_test::FinishProgram(m_pid, 5000);
    }
    bool ready(int ms) const { return WaitUntil([&] { return ReadFile(m_out).find("ready") != std::string::npos; }, ms); }
    std::string output() const { return ReadFile(m_out); }

private:
    std::string m_out;
    pid_t m_pid = -1;
};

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

std::string RectText(int x, int y, int w, int h) {
    return std::to_string(x) + "," + std::to_string(y) + "," + std::to_string(w) + "," + std::to_string(h);
}

// Mirrors the host from the viewer's devices page by keyboard: Tab until the host's "Mirror" tile has the
// focus, then Return; the viewer window that shows the host's screen.
TopWindow RdsPair::MirrorFromTheDevicesPage() {
    TopWindow page, view;
    EXPECT_TRUE(WaitUntil([&] { return (page = FindTopWindow(m_viewer->display(), "Ivra Display")).id != 0; }, 30000));
    if (!page.id) return view;
    // The first device card's "Mirror" tile (window coordinates at scale 1): white, and filled with the
    // accent colour while it has the focus.
    const int tileX = page.x + 372, tileY = page.y + 292;
    auto tileFocused = [&] {
        const long p = PixelAt(m_viewer->display(), tileX, tileY);
        return p >= 0 && (p & 0xFF) > 0xC0 && (p >> 16) < 0x80;
    };
    if (!WaitUntil([&] { return PixelAt(m_viewer->display(), tileX, tileY) == 0xFFFFFF || tileFocused(); }, 20000)) {
        ADD_FAILURE() << "the device card is not drawn (" << std::hex << PixelAt(m_viewer->display(), tileX, tileY) << ")";
        return view;
    }
    PressKeys(m_viewer->display(), page.id, {});
    bool focused = tileFocused();  // still focused from an earlier choice
    for (int presses = 0; presses < 30 && !focused; ++presses) {
        PressKeys(m_viewer->display(), 0, {XK_Tab});
        focused = WaitUntil(tileFocused, 1000);
    }
    if (!focused) {
        ADD_FAILURE() << "Tab never reached the Mirror tile";
        return view;
    }
    const size_t starts = Count(m_viewer->log(), "handleStartRdpMirrorConnection");
    PressKeys(m_viewer->display(), 0, {XK_Return});
    EXPECT_TRUE(WaitUntil([&] { return Count(m_viewer->log(), "handleStartRdpMirrorConnection") > starts; }, 10000));
    EXPECT_TRUE(WaitUntil([&] { return (view = FindTopWindow(m_viewer->display(), "Ivra View Window")).id != 0; }, 60000))
        << "no viewer window";
    return view;
}

// The viewer window shows the host's screen (PSNR of the window against the host display, at least 25 dB).
// The window paints on its own schedule (slowly on a loaded machine): compared until it matches.
bool RdsPair::ViewShowsTheHost(const TopWindow& view, std::string* psnr) {
    const std::string dir = m_folder->Path();
    return WaitUntil([&] {
        Probe({"grab", "--display", m_host->display(), "--rect", "0,0,1280,720", "--out", dir + "/host.ppm"}, dir + "/g1");
        Probe({"grab", "--display", m_viewer->display(), "--rect", RectText(view.x, view.y, view.width, view.height),
               "--out", dir + "/viewer.ppm"}, dir + "/g2");
        const std::string out = Probe({"psnr", dir + "/viewer.ppm", dir + "/host.ppm"}, dir + "/psnr");
        const size_t at = out.find("psnr=");
        *psnr = at == std::string::npos ? std::string() : out.substr(at + 5);
        return !psnr->empty() && std::atof(psnr->c_str()) >= 25.0;
    }, 40000);
}

TEST_F(RdsPair, MirroringFromTheDevicesPageShowsTheHostDesktopAndCarriesTheViewersMouseAndKeys) {
    StartBothAndList();
    if (HasFatalFailure()) return;
    // The host's test client comes up over its window.
    ASSERT_TRUE(WaitUntil([&] { return FindTopWindow(m_host->display(), "Ivra Display").id != 0; }, 30000));
    HostScene scene(m_host->display(), m_host->dir());
    ASSERT_TRUE(scene.ready(20000)) << "the host's test client did not start";
    ASSERT_TRUE(m_viewer->logHas("The remote devices page lists 1 devices", 30000));

    const TopWindow view = MirrorFromTheDevicesPage();
    ASSERT_NE(view.id, 0u);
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

    // The host's page lists the session with a Disconnect button (window coordinates at scale 1; a blue
    // focus mark beside it while it has the focus): Tab reaches it, Return ends the session.
    const TopWindow hostPage = FindTopWindow(m_host->display(), "Ivra Display");
    ASSERT_NE(hostPage.id, 0u);
    const int buttonX = hostPage.x + 730, buttonY = hostPage.y + 140, markX = hostPage.x + 721;
    auto buttonShown = [&] { return PixelAt(m_host->display(), buttonX, buttonY) == 0xF76353; };
    ASSERT_TRUE(WaitUntil(buttonShown, 20000)) << "the host's page shows the session";
    PressKeys(m_host->display(), hostPage.id, {});
    bool focused = false;
    for (int presses = 0; presses < 30 && !focused; ++presses) {
        PressKeys(m_host->display(), 0, {XK_Tab});
        focused = WaitUntil([&] { return PixelAt(m_host->display(), markX, buttonY) == 0x2F9BFF; }, 1000);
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
