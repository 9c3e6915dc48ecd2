// What the tablet roads of the real program share: a private X server laid out as scripts/run.sh lays it
// out (a 1920x1080 monitor on a wide screen), the driver host of the virtual bus and display driver beside
// it, `ivra` signed in to the test account service from a stored sign-in, and the checks of a tablet's
// session: its picture against the screen, and drags of a finger against the X pointer.
// Included once per test program (its names are in an unnamed namespace).
#pragma once

#include <gtest/gtest.h>

// The Qt headers come before the X ones (which define Bool).
#include "Subsystems/utility/IvraPasswordHash.h"
#include "Subsystems/utility/IvraSettingsStore.h"
#include "Subsystems/utility/Ivra_ProtectedData.h"
#include "companion_session.h"
#include "tests/peers/account_service/TestAccountService.h"
#include "tests/program_test_support.h"
#include "Subsystems/IvraVideo/tests/x11_capture_support.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

using program_test::ReadFile;
using program_test::WaitUntil;

const char* const kEmail = "tablet-owner@example.com";
const char* const kPassword = "Tablet-Road-Pa55word-k3";
constexpr int kTabletWidth = 1280, kTabletHeight = 720;

struct Rect {
    int x = 0, y = 0, w = 0, h = 0;
};

// The virtual monitors on the screen (RandR monitors named IVRA-...).
inline std::vector<Rect> VirtualMonitors(Display* d) {
    std::vector<Rect> found;
    int n = 0;
    XRRMonitorInfo* m = XRRGetMonitors(d, DefaultRootWindow(d), True, &n);
    for (int i = 0; i < n; ++i) {
        char* name = XGetAtomName(d, m[i].name);
        if (name && std::string(name).rfind("IVRA-", 0) == 0) found.push_back({m[i].x, m[i].y, m[i].width, m[i].height});
        if (name) XFree(name);
    }
    if (m) XRRFreeMonitors(m);
    return found;
}

inline bool Near(int64_t a, int64_t b, int tolerance) {
    for (int shift : {0, 8, 16}) {
        const int d = int((a >> shift) & 0xFF) - int((b >> shift) & 0xFF);
        if (d > tolerance || d < -tolerance) return false;
    }
    return true;
}

// The driver host as scripts/run.sh starts it: the virtual bus, which loads the display driver on its
// display child. It ends with the test process however that ends.
class DriverHost {
public:
    explicit DriverHost(const std::vector<std::string>& env) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return;
        const std::string uid = std::to_string(getuid());
        std::vector<std::string> args = {IVRA_DEVHOST_PATH, "--driver", IVRA_BUS_DRIVER_PATH, "--instance",
                                         "ROOT\\IVRABUS\\0000", "--allow-uid", uid, "--param", "session-uid=" + uid,
                                         "--ready-fd", "3", "--child-driver",
                                         std::string("{b76183fd-b849-41c0-9482-fbeb029eb276}\\ivradisplay=") +
                                             IVRA_DISPLAY_DRIVER_PATH};
        const pid_t parent = getpid();
        m_pid = fork();
        if (m_pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (getppid() != parent) _exit(1);
            dup2(fds[1], 3);
            for (const std::string& e : env) putenv(strdup(e.c_str()));
            std::vector<char*> argv;
            for (std::string& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(fds[1]);
        pollfd p{fds[0], POLLIN, 0};
        char buf[16];
        m_ready = m_pid > 0 && poll(&p, 1, 10000) == 1 && read(fds[0], buf, sizeof buf) > 0;
        close(fds[0]);
    }
    ~DriverHost() {
        if (m_pid <= 0) return;
        kill(m_pid, SIGTERM);
        if (program_test::FinishProgram(m_pid, 10000) == -1) std::fprintf(stderr, "the driver host was killed\n");
    }
    bool ready() const { return m_ready; }

private:
    pid_t m_pid = -1;
    bool m_ready = false;
};

// A window of one colour over an area of the screen, recoloured on demand.
class ColourWindow {
public:
    ColourWindow(Display* d, const Rect& r, unsigned long colour) : m_d(d) {
        XSetWindowAttributes a{};
        a.override_redirect = True;
        a.background_pixel = colour;
        m_w = XCreateWindow(d, DefaultRootWindow(d), r.x, r.y, unsigned(r.w), unsigned(r.h), 0, CopyFromParent,
                            InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &a);
        XMapRaised(d, m_w);
        XSync(d, False);
    }
    ~ColourWindow() {
        XDestroyWindow(m_d, m_w);
        XSync(m_d, False);
    }
    void recolour(unsigned long colour) {
        XSetWindowBackground(m_d, m_w, colour);
        XClearWindow(m_d, m_w);
        XSync(m_d, False);
    }

private:
    Display* m_d;
    Window m_w;
};

// The program on its own X server with its own folders, signed in from a stored sign-in; the driver host
// runs beside it unless withDriverHost says otherwise. storeSettings adds a road's own settings.
class TabletProgram : public ::testing::Test {
protected:
    void SetUp() override {
        m_x = std::make_unique<ivra_capture_test::PrivateXServer>(screenWidth(), 1080, std::vector<std::string>{"-dpi", "96"});
        if (m_x->Name().empty()) GTEST_SKIP() << "Xvfb could not start";
        const std::string layout =
            "DISPLAY=" + m_x->Name() + " xrandr --setmonitor REAL-OUTPUT 1920/508x1080/286+0+0 screen >/dev/null 2>&1";
        if (system(layout.c_str()) != 0) GTEST_SKIP() << "xrandr could not lay the screen out (no RandR monitors)";
        m_display = XOpenDisplay(m_x->Name().c_str());
        ASSERT_NE(m_display, nullptr);
        XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });

        m_dir = std::make_unique<program_test::TempFolder>("ivra-tablet-road");
        const std::string& d = m_dir->Path();
        for (const char* sub : {"root", "rt", "tmp", "home", "data", "config"}) mkdir((d + "/" + sub).c_str(), 0700);
        // This process writes the program's settings and seals its password with the program's key.
        setenv("IVRA_ROOT", (d + "/root").c_str(), 1);
        setenv("IVRA_RUNTIME_DIR", (d + "/rt").c_str(), 1);
        m_env = {"DISPLAY=" + m_x->Name(), "IVRA_ROOT=" + d + "/root", "IVRA_RUNTIME_DIR=" + d + "/rt",
                 "TMPDIR=" + d + "/tmp", "HOME=" + d + "/home", "XDG_DATA_HOME=" + d + "/data",
                 "XDG_CONFIG_HOME=" + d + "/config", "XDG_RUNTIME_DIR=" + d + "/rt",
                 "DBUS_SESSION_BUS_ADDRESS=disabled:", "QT_QPA_PLATFORM=xcb", "LIBGL_ALWAYS_SOFTWARE=1",
                 std::string("IVRA_DISPLAY_GUARD=") + IVRA_DISPLAY_GUARD_PATH,
                 // The software encoder, whose pictures the simulated tablet decodes.
                 "IVRA_FORCE_ENCODER=4"};

        std::string cert, key;
        ASSERT_TRUE(IvraTestPeer::MakeSelfSignedCertificate(d, &cert, &key)) << "openssl could not make a certificate";
        ASSERT_TRUE(m_service.Start(cert, key));
        m_service.SetAccount(kEmail, HashAccountPassword(kPassword));

        // What a user who signed in before leaves behind: the account and its sealed password, and the
        // service's address and trust.
        {
            IvraSettingsStore settings;
            settings.setValue(IvraSettingsStore::MainStore, "OkayToSendAnalytics", 0);  // asked before: no
            settings.setValue(IvraSettingsStore::MainStore, "ignoreAMDSMissing", true);  // and no Apple-service dialog
            settings.setValue(IvraSettingsStore::MainStore, "ignoreAMDSStopped", true);
            settings.setValue(IvraSettingsStore::MainStore, "ServicesBaseURL", QString::fromStdString(m_service.BaseUrl()));
            settings.setValue(IvraSettingsStore::MainStore, "ServicesCAFile", QString::fromStdString(cert));
            settings.setValue(IvraSettingsStore::MainStore, "IvraEmailForRDP", QString(kEmail));
            settings.setValue(IvraSettingsStore::MainStore, "IvraPasswordForRDP",
                              QString::fromStdString(ProtectString(kPassword)));
            storeSettings(settings);
        }
        if (HasFatalFailure()) return;

        if (!withDriverHost()) return;
        m_driverHost = std::make_unique<DriverHost>(m_env);
        ASSERT_TRUE(m_driverHost->ready()) << "the driver host did not start";
    }
    virtual bool withDriverHost() const { return true; }
    // The X screen's width, which is also the most it can grow to.
    virtual int screenWidth() const { return 5760; }
    virtual void storeSettings(IvraSettingsStore&) {}

    void TearDown() override {
        stopIvra();
        m_driverHost.reset();
        m_service.Stop();
        if (m_display) XCloseDisplay(m_display);
        m_display = nullptr;
        unsetenv("IVRA_ROOT");
        unsetenv("IVRA_RUNTIME_DIR");
    }

    void startIvra(const std::vector<std::string>& args = {"ivra"}) {
        m_ivra = program_test::StartProgram(IVRA_PROGRAM_PATH, args, m_env, m_dir->Path() + "/ivra.out");
        ASSERT_GT(m_ivra, 0);
    }
    // SIGTERM, then SIGKILL after a bound; the exit code (-1: it had to be killed).
    int stopIvra() {
        if (m_ivra <= 0) return 0;
        kill(m_ivra, SIGTERM);
        const int code = program_test::FinishProgram(m_ivra, 20000);
        m_ivra = -1;
        return code;
    }
    // Signed in: the account's device web socket is open.
    bool waitForSignIn() {
        return WaitUntil([&] { return m_service.OpenSockets() > 0; }, 60000);
    }
    std::string log() const { return ReadFile(m_dir->Path() + "/tmp/ivra.log"); }
    std::string logTail() const {
        const std::string l = log();
        return l.size() > 6000 ? l.substr(l.size() - 6000) : l;
    }
    size_t logCount(const std::string& text) const {
        const std::string l = log();
        size_t n = 0;
        for (size_t at = l.find(text); at != std::string::npos; at = l.find(text, at + 1)) ++n;
        return n;
    }
    bool logHas(const std::string& text, int ms) const {
        return WaitUntil([&] { return log().find(text) != std::string::npos; }, ms);
    }

    // The one virtual monitor once it is on the screen (w 0: none came).
    Rect waitForVirtualMonitor(int ms) {
        Rect r;
        WaitUntil([&] {
            const std::vector<Rect> v = VirtualMonitors(m_display);
            if (v.size() == 1) r = v.front();
            return v.size() == 1;
        }, ms);
        return r;
    }
    bool waitForNoVirtualMonitor(int ms) {
        return WaitUntil([&] { return VirtualMonitors(m_display).empty(); }, ms);
    }
    void pointer(int& x, int& y) {
        Window root, child;
        int wx, wy;
        unsigned mask;
        XQueryPointer(m_display, DefaultRootWindow(m_display), &root, &child, &x, &y, &wx, &wy, &mask);
    }
    int64_t screenPixel(int x, int y) {
        XImage* image = XGetImage(m_display, DefaultRootWindow(m_display), x, y, 1, 1, AllPlanes, ZPixmap);
        if (!image) return -1;
        const int64_t p = int64_t(XGetPixel(image, 0, 0) & 0xFFFFFF);
        XDestroyImage(image);
        return p;
    }

    // What the tablet shows is what the X screen shows on its monitor: four quarters of the monitor in
    // colours of their own, sampled on a grid away from the quarters' edges, then the colours turned round.
    void expectTabletShowsItsMonitor(IvraTestPeers::CompanionSession& tablet, const Rect& monitor) {
        const int halfW = monitor.w / 2, halfH = monitor.h / 2;
        std::vector<std::unique_ptr<ColourWindow>> quarters;
        const unsigned long palette[] = {0x3080C0, 0xC04818, 0x20A040, 0xE0D020};
        for (int q = 0; q < 4; ++q)
            quarters.push_back(std::make_unique<ColourWindow>(
                m_display, Rect{monitor.x + (q % 2) * halfW, monitor.y + (q / 2) * halfH, halfW, halfH}, palette[q]));
        std::vector<std::pair<int, int>> grid;
        for (int gy = 0; gy < 4; ++gy)
            for (int gx = 0; gx < 4; ++gx)
                grid.push_back({monitor.w * (2 * gx + 1) / 8, monitor.h * (2 * gy + 1) / 8});
        for (int turn = 0; turn < 2; ++turn) {
            for (int q = 0; q < 4; ++q) quarters[size_t(q)]->recolour(palette[(q + turn) % 4]);
            std::vector<int64_t> screen;
            for (const auto& [x, y] : grid) {
                screen.push_back(screenPixel(monitor.x + x, monitor.y + y));
                const int quarter = (x >= halfW ? 1 : 0) + (y >= halfH ? 2 : 0);
                ASSERT_EQ(screen.back(), int64_t(palette[(quarter + turn) % 4])) << "the screen does not show the quarters";
            }
            std::vector<int64_t> shown;
            const bool same = WaitUntil([&] {
                shown = tablet.latestColours(grid);
                for (size_t i = 0; i < grid.size(); ++i)
                    if (!Near(shown[i], screen[i], 24)) return false;
                return true;
            }, 15000);
            std::string report;
            for (size_t i = 0; i < grid.size(); ++i) {
                char line[96];
                std::snprintf(line, sizeof line, "  (%d,%d) screen %06llX tablet %06llX\n", grid[i].first,
                              grid[i].second, (long long)screen[i], (long long)shown[i]);
                report += line;
            }
            EXPECT_TRUE(same) << "the tablet's picture differs from the screen (turn " << turn << "):\n" << report;
        }
    }

    // Each drag of a finger on the tablet leaves the pointer where the finger lifted, on its monitor.
    void expectDragsEndWhereTheFingerLifted(IvraTestPeers::CompanionSession& tablet, const Rect& monitor) {
        struct Drag {
            double fromX, fromY, toX, toY;
        };
        const int socket = tablet.linkSocket();
        ASSERT_GE(socket, 0);
        for (const Drag& drag : {Drag{300, 200, 420, 260}, Drag{1000, 600, 700, 150}, Drag{40, 700, 1240, 20}}) {
            auto send = [&](uint32_t type, double x, double y) {
                ASSERT_TRUE(tablet.device().sendOn(socket, tablet.packet(1, type, 0, tablet.touchRecord(x, y, -1))));
                usleep(20000);  // drags closer than 10 ms apart are dropped by the host
            };
            send(135, drag.fromX, drag.fromY);
            for (int step = 1; step <= 3; ++step)
                send(133, drag.fromX + (drag.toX - drag.fromX) * step / 4, drag.fromY + (drag.toY - drag.fromY) * step / 4);
            send(134, drag.toX, drag.toY);
            const int wantX = monitor.x + int(drag.toX), wantY = monitor.y + int(drag.toY);
            int x = 0, y = 0;
            EXPECT_TRUE(WaitUntil([&] {
                pointer(x, y);
                return std::abs(x - wantX) <= 2 && std::abs(y - wantY) <= 2;
            }, 5000)) << "the pointer is at " << x << "," << y << ", the finger lifted at " << wantX << "," << wantY;
        }
    }

    std::unique_ptr<ivra_capture_test::PrivateXServer> m_x;
    Display* m_display = nullptr;
    std::unique_ptr<program_test::TempFolder> m_dir;
    std::vector<std::string> m_env;
    IvraTestPeer::TestAccountService m_service;
    std::unique_ptr<DriverHost> m_driverHost;
    pid_t m_ivra = -1;
};

}  // namespace
