// The account road of the real program, driven as a user drives it: `ivra` signed out on a private X
// server shows its sign-in page; Return there sends the browser (a BROWSER script) to the account
// service's sign-in page; the service's answer handed to a second start signs the first one in (this PC
// published, the device web socket open, the signed-in page shown); the sign-in outlives a restart; and
// quitting from the notification area while signed in ends the program cleanly, with nothing left behind.
#include <gtest/gtest.h>

#include "IvraDisplayQt/tests/child_process.h"
#include "Subsystems/IvraVideo/tests/x11_capture_support.h"
#include "Subsystems/utility/IvraPasswordHash.h"
#include "Subsystems/utility/Ivra_Text.h"
#include "Subsystems/utility/Ivra_Version.h"
#include "Subsystems/web/IvraWebManager.h"
#include "tests/peers/account_service/TestAccountService.h"
#include "tests/program_e2e/signin_support.h"
#include "tests/program_e2e/x_window_support.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using IvraTest::ChildProcess;

namespace {

using signin_test::Capture;
using signin_test::Page;
using signin_test::PageShown;
using signin_test::Picture;
using signin_test::ProcessesWithEnvironment;
using signin_test::QueryValue;

const char* const kEmail = "keyboard.user@example.com";
const char* const kPassword = "Keyb0ard-Fixture-zq81";
const char* const kTitle = "Ivra Display";

std::string ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

bool WaitUntil(const std::function<bool()>& done, int ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return done();
}

// The program's main window: a mapped direct child of the root with the title (no window manager runs).
Window FindMainWindow(Display* d) { return program_test::FindTopWindow(d, kTitle).id; }

// A mapped override-redirect window of the process (a popup such as the tray's menu); 0 when none.
Window FindPopupOf(Display* d, pid_t pid) {
    Window root = DefaultRootWindow(d), parent = 0, *children = nullptr, found = 0;
    unsigned int n = 0;
    if (!XQueryTree(d, root, &root, &parent, &children, &n)) return 0;
    const Atom pidAtom = XInternAtom(d, "_NET_WM_PID", False);
    for (unsigned int i = 0; i < n && !found; ++i) {
        XWindowAttributes a;
        if (!XGetWindowAttributes(d, children[i], &a) || a.map_state != IsViewable || !a.override_redirect) continue;
        Atom type;
        int format;
        unsigned long count, after;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(d, children[i], pidAtom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data) ==
                Success && data && count == 1) {
            if (pid_t(*reinterpret_cast<long*>(data)) == pid) found = children[i];
        }
        if (data) XFree(data);
    }
    if (children) XFree(children);
    return found;
}

class AccountRoad : public ::testing::Test {
protected:
    void SetUp() override {
        m_x = std::make_unique<ivra_capture_test::PrivateXServer>(1920, 1080, std::vector<std::string>{"-dpi", "96"});
        if (m_x->Name().empty()) GTEST_SKIP() << "Xvfb could not start";
        char pattern[] = "/tmp/ivra-e2e-signin-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
        for (const char* sub : {"root", "rt", "tmp", "home", "data", "config", "service"}) {
            ASSERT_TRUE(std::filesystem::create_directories(m_dir + "/" + sub));
            chmod((m_dir + "/" + sub).c_str(), 0700);
        }
        ASSERT_TRUE(IvraTestPeer::MakeSelfSignedCertificate(m_dir + "/service", &m_cert, &m_key)) << "openssl req failed";
        m_service = std::make_unique<IvraTestPeer::TestAccountService>();
        m_service->SetAccount(kEmail, HashAccountPassword(kPassword));
        ASSERT_TRUE(m_service->Start(m_cert, m_key));
        // The program's main store points its web services at the service.
        const std::string ini = m_dir + "/root/AppData/Roaming/ivra";
        std::filesystem::create_directories(ini);
        std::ofstream(ini + "/ivra.ini") << "[General]\nOkayToSendAnalytics=0\nignoreAMDSMissing=true\nignoreAMDSStopped=true\nServicesBaseURL=" << m_service->BaseUrl()
                                          << "\nServicesCAFile=" << m_cert << "\n";
        // The browser records the page it is sent to (written whole, then moved into place).
        m_page = m_dir + "/page.txt";
        const std::string browser = m_dir + "/browser.sh";
        std::ofstream(browser) << "#!/bin/sh\nprintf '%s' \"$1\" > '" << m_page << ".new' && mv '" << m_page << ".new' '"
                               << m_page << "'\n";
        chmod(browser.c_str(), 0700);
        m_env = {"DISPLAY=" + m_x->Name(), "IVRA_ROOT=" + m_dir + "/root", "IVRA_RUNTIME_DIR=" + m_dir + "/rt",
                 "XDG_RUNTIME_DIR=" + m_dir + "/rt", "TMPDIR=" + m_dir + "/tmp", "HOME=" + m_dir + "/home",
                 "XDG_DATA_HOME=" + m_dir + "/data", "XDG_DATA_DIRS=" + m_dir + "/data",
                 "XDG_CONFIG_HOME=" + m_dir + "/config", "XDG_CURRENT_DESKTOP=", "DESKTOP_SESSION=",
                 "KDE_FULL_SESSION=", "GNOME_DESKTOP_SESSION_ID=",
                 "BROWSER=" + browser, "DBUS_SESSION_BUS_ADDRESS=disabled:", "QT_QPA_PLATFORM=xcb",
                 "LIBGL_ALWAYS_SOFTWARE=1"};
        m_display = XOpenDisplay(m_x->Name().c_str());
        ASSERT_NE(m_display, nullptr);
        XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });  // windows come and go between calls
    }
    void TearDown() override {
        // Whatever the test left running ends here: SIGTERM, then SIGKILL after a bound.
        for (auto* p : {&m_second, &m_first, &m_trayHost}) {
            if (!*p) continue;
            (*p)->kill(SIGTERM);
            if ((*p)->wait(6000) < 0) (*p)->kill(SIGKILL);
            p->reset();
        }
        if (m_display) XCloseDisplay(m_display);
        if (m_service) m_service->Stop();
        if (!m_dir.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(m_dir, ec);
        }
    }

    std::unique_ptr<ChildProcess> ivra(std::vector<std::string> args) {
        args.insert(args.begin(), IVRA_PROGRAM_PATH);
        return std::make_unique<ChildProcess>(args, m_env);
    }
    std::string log() const { return ReadFile(m_dir + "/tmp/ivra.log"); }
    Picture window() {
        XSync(m_display, False);
        return Capture(m_display, FindMainWindow(m_display));
    }
    bool waitForPage(Page page, int ms) {
        return WaitUntil([&] { return PageShown(window()) == page; }, ms);
    }
    // Return into the main window, as from the keyboard (no window manager: the focus is set first).
    void pressReturn() {
        const Window w = FindMainWindow(m_display);
        ASSERT_NE(w, 0u);
        signin_test::PressReturn(m_display, w);
    }
    // The tokens that the account pages hand the browser once the user has signed in there.
    // The browser's answer, as the service's page sends it to the ivra: scheme.
    std::string Answer(const std::string& state) {
        const std::string answer = signin_test::BrowserAnswer(*m_service, m_cert, kEmail, kPassword, state, &m_token);
        EXPECT_FALSE(answer.empty()) << "the sign-in at the service failed";
        return answer;
    }
    // Signed out, the window shows the sign-in page; Return sends the browser to the service's page; the
    // answer given to a second start signs the first in. The page the browser was sent to.
    std::string SignInFromTheKeyboard() {
        m_first = ivra({"/SHOW"});
        EXPECT_TRUE(waitForPage(Page::SignIn, 30000)) << "the sign-in page within 30 s";
        if (::testing::Test::HasFailure()) return {};
        EXPECT_FALSE(std::filesystem::exists(m_page)) << "the browser was sent somewhere before Return";
        pressReturn();
        if (!WaitUntil([&] { return std::filesystem::exists(m_page); }, 20000)) {
            ADD_FAILURE() << "Return sent the browser nowhere";
            return {};
        }
        const std::string page = ReadFile(m_page);
        const std::string state = QueryValue(page, "state");
        EXPECT_EQ(state.size(), 32u) << page;
        m_second = ivra({Answer(state)});
        EXPECT_EQ(m_second->wait(15000), 0) << "the second start hands the answer over and ends with 0";
        m_second.reset();
        return page;
    }
    // SIGTERM or the tray's quit: the program ends within 5 s with status 0, its log ending the logger's
    // way, and no process of it left.
    void expectEnded(ChildProcess& p, std::chrono::steady_clock::time_point begin) {
        EXPECT_EQ(p.wait(5000), 0) << "status 0 within 5 s";
        EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5));
        std::string text = log();
        while (!text.empty() && text.back() == '\n') text.pop_back();
        const std::string last = text.substr(text.rfind('\n') + 1);
        const std::string end = "Logging stopped.";
        EXPECT_TRUE(last.size() >= end.size() && last.compare(last.size() - end.size(), end.size(), end) == 0)
            << "the log's last line: " << last;
        // (The tray host, a peer of the test, runs on.)
        std::vector<pid_t> left;
        EXPECT_TRUE(WaitUntil([&] {
            left = ProcessesWithEnvironment("IVRA_ROOT=" + m_dir + "/root");
            if (m_trayHost) left.erase(std::remove(left.begin(), left.end(), m_trayHost->pid()), left.end());
            return left.empty();
        }, 3000)) << "a process of the program outlived it: " << (left.empty() ? "" : ReadFile("/proc/" + std::to_string(left[0]) + "/cmdline"));
    }

    std::unique_ptr<ivra_capture_test::PrivateXServer> m_x;
    Display* m_display = nullptr;
    std::string m_dir, m_cert, m_key, m_page, m_token;
    std::vector<std::string> m_env;
    std::unique_ptr<IvraTestPeer::TestAccountService> m_service;
    std::unique_ptr<ChildProcess> m_first, m_second, m_trayHost;
};

TEST_F(AccountRoad, ReturnOnTheSignInPageSignsInThroughTheBrowserAndTheSignInOutlivesARestart) {
    const std::string page = SignInFromTheKeyboard();
    ASSERT_FALSE(page.empty());
    EXPECT_EQ(page.rfind(m_service->BaseUrl() + "/ivra/sign-in?", 0), 0u) << page;
    EXPECT_EQ(QueryValue(page, "product"), "ivra");
    EXPECT_EQ(QueryValue(page, "platform"), "Linux");

    // The first start signed in: this PC published at the service over its device web socket, and the
    // window shows the signed-in page.
    ASSERT_GE(m_service->WaitForFrame("ONLINE ", std::chrono::seconds(30)), 0) << "this PC was not published";
    EXPECT_TRUE(WaitUntil([&] { return m_service->OpenSockets() == 1; }, 20000));
    EXPECT_TRUE(waitForPage(Page::SignedIn, 20000)) << "the signed-in page within 20 s";
    // The program's requests and its device web socket carry its version, and the service knows this PC by
    // its name (at most 15 characters of the host name).
    const std::string version = WideToUtf8(GetVersionString());
    char host[256] = {0};
    ASSERT_EQ(gethostname(host, sizeof(host) - 1), 0);
    const std::string name = signin_test::PercentEncoded(std::string(host).substr(0, 15));
    int sockets = 0, configurations = 0;
    for (const IvraTestPeer::RecordedRequest& r : m_service->Requests()) {
        EXPECT_EQ(r.userAgent.find("unknown"), std::string::npos) << r.target << ": " << r.userAgent;
        if (r.target.rfind("/ws/", 0) == 0) {
            ++sockets;
            EXPECT_EQ(r.target.substr(r.target.rfind("/pc/")), "/pc/" + version);
        }
        if (r.target.rfind("/v2/windows?", 0) == 0) {
            ++configurations;
            EXPECT_EQ(QueryValue(r.target, "device_name"), name) << r.target;
        }
    }
    EXPECT_EQ(sockets, 1);
    EXPECT_GT(configurations, 0);
    // Neither the token nor the password's hash that the answer carried reached the log.
    const std::string text = log();
    ASSERT_FALSE(m_token.empty());
    EXPECT_EQ(text.find(m_token), std::string::npos) << "the token reached the log";
    EXPECT_EQ(text.find(HashAccountPassword(kPassword)), std::string::npos) << "the password's hash reached the log";

    // SIGTERM; the next start signs in silently from what was stored: the device web socket opens again and
    // the browser is not sent anywhere.
    std::filesystem::remove(m_page);
    const size_t accepted = m_service->SocketsAccepted();
    const size_t frames = m_service->ReceivedFrames().size();
    const auto stop = std::chrono::steady_clock::now();
    m_first->kill(SIGTERM);
    expectEnded(*m_first, stop);
    EXPECT_TRUE(WaitUntil([&] { return m_service->OpenSockets() == 0; }, 10000)) << "the web socket outlived the program";
    m_first = ivra({"/SHOW"});
    ASSERT_TRUE(WaitUntil([&] { return m_service->SocketsAccepted() > accepted; }, 30000))
        << "no device web socket after the restart";
    EXPECT_GE(m_service->WaitForFrame("ONLINE ", std::chrono::seconds(20), frames), 0) << "not published again";
    EXPECT_TRUE(waitForPage(Page::SignedIn, 30000)) << "the signed-in page after the restart";
    EXPECT_FALSE(std::filesystem::exists(m_page)) << "the browser was sent to " << ReadFile(m_page);
}

// The tray's "Quit Ivra" while signed in: the program ends within its bound with its log closed, nothing of
// it runs on, the icon goes, the service sees the PC go, and the keyboard and the pointer are free.
TEST_F(AccountRoad, QuittingFromTheTrayWhileSignedInEndsTheProgramAndLeavesNothingGrabbed) {
    m_trayHost = std::make_unique<ChildProcess>(std::vector<std::string>{IVRA_TRAY_HOST_PATH}, m_env);
    ASSERT_EQ(m_trayHost->readLine(5000), "ready");
    ASSERT_FALSE(SignInFromTheKeyboard().empty());
    ASSERT_GE(m_service->WaitForFrame("ONLINE ", std::chrono::seconds(30)), 0) << "this PC was not published";
    ASSERT_TRUE(waitForPage(Page::SignedIn, 20000)) << "the signed-in page within 20 s";
    const std::string docked = m_trayHost->readLine(10000);
    ASSERT_EQ(docked.rfind("docked 0x", 0), 0u) << docked;
    const Window icon = Window(std::strtoul(docked.c_str() + 7, nullptr, 16));

    // The icon's menu (the right button on it), and its last entry, "Quit Ivra", clicked.
    int x = 0, y = 0;
    Window child = 0;
    ASSERT_TRUE(XTranslateCoordinates(m_display, icon, DefaultRootWindow(m_display), 11, 11, &x, &y, &child));
    XTestFakeMotionEvent(m_display, -1, x, y, 0);
    XTestFakeButtonEvent(m_display, 3, True, 0);
    XTestFakeButtonEvent(m_display, 3, False, 0);
    XSync(m_display, False);
    Window menu = 0;
    ASSERT_TRUE(WaitUntil([&] { return (menu = FindPopupOf(m_display, m_first->pid())) != 0; }, 10000)) << "no menu";
    XWindowAttributes a;
    ASSERT_TRUE(XGetWindowAttributes(m_display, menu, &a));
    ASSERT_TRUE(WaitUntil([&] {
        const Picture p = Capture(m_display, menu);
        return !p.pixels.empty() && std::count(p.pixels.begin(), p.pixels.end(), p.pixels[0]) < long(p.pixels.size());
    }, 10000)) << "the menu was never painted";
    XTestFakeMotionEvent(m_display, -1, a.x + a.width / 2, a.y + a.height * 3 / 4, 0);
    const auto quit = std::chrono::steady_clock::now();
    XTestFakeButtonEvent(m_display, 1, True, 0);
    XTestFakeButtonEvent(m_display, 1, False, 0);
    XSync(m_display, False);
    expectEnded(*m_first, quit);
    EXPECT_NE(log().find("handleQuitApplication"), std::string::npos) << "not ended by the tray's quit";
    EXPECT_EQ(m_trayHost->readLine(3000).rfind("gone ", 0), 0u) << "the icon went with the program";
    EXPECT_TRUE(WaitUntil([&] { return m_service->OpenSockets() == 0; }, 10000)) << "the web socket outlived the program";
    // Nothing holds the keyboard or the pointer.
    const Window root = DefaultRootWindow(m_display);
    EXPECT_EQ(XGrabKeyboard(m_display, root, False, GrabModeAsync, GrabModeAsync, CurrentTime), GrabSuccess);
    EXPECT_EQ(XGrabPointer(m_display, root, False, ButtonPressMask, GrabModeAsync, GrabModeAsync, None, None, CurrentTime),
              GrabSuccess);
    XUngrabPointer(m_display, CurrentTime);
    XUngrabKeyboard(m_display, CurrentTime);
    XSync(m_display, False);
}

// A quit while the sign-in still waits for the service (which never answers): the program ends within its
// bound all the same, cleanly, with nothing of it left, and the sign-in is not lost.
TEST_F(AccountRoad, AQuitWhileTheSignInWaitsForASilentServiceEndsInTimeAndLosesNothing) {
    m_service->ForceHang("/v2/windows");
    ASSERT_FALSE(SignInFromTheKeyboard().empty());
    ASSERT_GE(m_service->WaitForRequests("/v2/windows", 1, std::chrono::seconds(20)), 1u)
        << "the sign-in asked the service nothing";
    const auto stop = std::chrono::steady_clock::now();
    m_first->kill(SIGTERM);
    expectEnded(*m_first, stop);
    // Nothing of the sign-in was lost: with the service answering again, the next start signs in silently.
    m_service->ClearForced();
    const size_t accepted = m_service->SocketsAccepted();
    m_first = ivra({"/SHOW"});
    EXPECT_TRUE(WaitUntil([&] { return m_service->SocketsAccepted() > accepted; }, 40000)) << "not signed in at the next start";
    EXPECT_TRUE(waitForPage(Page::SignedIn, 20000));
}

}  // namespace
