// ivra-direct-demo: the engine's device listener run headless, standing in for the controller (a test
// program, not installed). It finds devices (a manual address, the multiplexer, announcements), connects
// (--connect-first takes the first device seen, as a user's pick would), streams the X display to the
// device and injects the device's input on that display. One line per session event; at the end
//   sessions=N frames=N touches=N pen=N keys=N pointer=X,Y
// With --extend the session does not mirror the display: the display controller plugs a virtual monitor of
// the device's size in beside the real one (through the display driver; where no driver host runs, the
// demo starts the bus and display drivers under ivra-devhost itself and stops them at its end, also when
// it is killed) and streams that monitor.
//
// Without --display it runs in the GNOME Wayland session it finds (the compositor's screen-cast and
// remote-desktop services; the summary's pointer is then -1,-1, as no client can ask where it is).
//   ivra-direct-demo [--display :N] --seconds S [--manual IPv4] [--mux ADDRESS] [--udp-port P] [--tcp-port P]
//                    [--connect-first] [--extend [--build-dir DIR] [--window RRGGBB]]
// --window puts a window of that colour over the whole virtual monitor once it is plugged in.
#include "IvraDisplayQt/engine/IvraEngine.h"
#include "Platform/gfx/duplication.h"
#include "Subsystems/IvraVideo/Ivra_DisplayDriverInterface.h"
#include "Subsystems/sessions/direct/IvraDirect.h"
#include "Subsystems/sessions/direct/IvraDisplayServices.h"
#include "Subsystems/sessions/direct/IvraInstance.h"
#include "Subsystems/sessions/direct/IvraSessionDisplays.h"
#include "Subsystems/sessions/direct/IvraManager.h"
#include "Subsystems/utility/Ivra_BusPlugIn.h"
#include "Subsystems/utility/Ivra_Log.h"
#include "tests/demo_desktop.h"

#include <X11/Xlib.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

std::atomic<uint64_t> g_sessions{0}, g_frames{0}, g_touches{0}, g_pens{0}, g_keys{0};
std::mutex g_printLock;
void event(const char* format, const std::string& text = "") {
    std::lock_guard<std::mutex> l(g_printLock);
    std::printf("event: ");
    std::printf(format, text.c_str());
    std::printf("\n");
    std::fflush(stdout);
}

struct Options {
    std::string display, manual, mux, buildDir;
    double seconds = 0;
    int udpPort = 3839, tcpPort = 3840;
    bool connectFirst = false;
    bool extend = false;
    long windowColour = -1;
};

int Usage() {
    std::fprintf(stderr, "usage: ivra-direct-demo [--display :N] --seconds S [--manual IPv4] [--mux ADDRESS] "
                         "[--udp-port P] [--tcp-port P] [--connect-first] [--extend [--build-dir DIR] [--window RRGGBB]]\n");
    return 2;
}

bool Parse(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--connect-first") {
            o.connectFirst = true;
            continue;
        }
        if (a == "--extend") {
            o.extend = true;
            continue;
        }
        if (i + 1 >= argc) return false;
        const char* v = argv[++i];
        char* end = nullptr;
        if (a == "--display") o.display = v;
        else if (a == "--manual") o.manual = v;
        else if (a == "--mux") o.mux = v;
        else if (a == "--build-dir") o.buildDir = v;
        else if (a == "--window") {
            o.windowColour = std::strtol(v, &end, 16);
            if (*end || o.windowColour < 0 || o.windowColour > 0xFFFFFF) return false;
        }
        else if (a == "--seconds") {
            o.seconds = std::strtod(v, &end);
            if (*end || !(o.seconds > 0) || o.seconds > 86400) return false;
        } else if (a == "--udp-port" || a == "--tcp-port") {
            const long p = std::strtol(v, &end, 10);
            if (*end || p < 1 || p > 65535) return false;
            (a == "--udp-port" ? o.udpPort : o.tcpPort) = int(p);
        } else {
            return false;
        }
    }
    return o.seconds > 0;
}

// Counts what reaches the display on the way to the real injection path.
class CountingSink final : public Ivra::Input::InputSink {
public:
    uint32_t sendInput(uint32_t count, const Ivra::Input::INPUT* in) override {
        for (uint32_t i = 0; i < count; ++i)
            if (in[i].type == Platform::input::kInputKeyboard && !(in[i].ki.flags & Platform::input::kKeyUp)) ++g_keys;
        return Ivra::Input::DefaultSink().sendInput(count, in);
    }
    bool sendTouchInput(uint32_t count, const Ivra::Input::POINTER_TOUCH_INFO* c) override {
        for (uint32_t i = 0; i < count; ++i)
            if (c[i].pointerFlags & Platform::input::kPointerFlagDown) ++g_touches;
        return Ivra::Input::DefaultSink().sendTouchInput(count, c);
    }
    bool injectPen(const Ivra::Input::PenFrame& f) override {
        ++g_pens;
        return Ivra::Input::DefaultSink().injectPen(f);
    }
    bool penAvailable() override { return true; }
    bool desktopSize(int& w, int& h) override { return Ivra::Input::DefaultSink().desktopSize(w, h); }
    void showCursor(bool show) override { Ivra::Input::DefaultSink().showCursor(show); }
};

// What the sessions' displays go through, as event lines; the frames that went out are counted, and with
// --window a window of that colour covers the virtual monitor while it is plugged in.
class DisplayEvents final : public IvraSessionDisplayObserver {
public:
    explicit DisplayEvents(long windowColour) : m_windowColour(windowColour) {}
    void displayEvent(const std::string& text) override { event("%s", text); }
    void frameSent() override { ++g_frames; }
    void virtualMonitorPlugged(int32_t x, int32_t y, int32_t w, int32_t h) override {
        if (m_windowColour < 0 || !std::getenv("DISPLAY")) return;
        std::lock_guard<std::mutex> l(m_lock);
        if (m_x11 || !(m_x11 = XOpenDisplay(nullptr))) return;
        XSetWindowAttributes a{};
        a.override_redirect = True;
        a.background_pixel = static_cast<unsigned long>(m_windowColour);
        m_window = XCreateWindow(m_x11, DefaultRootWindow(m_x11), x, y, static_cast<unsigned>(w),
                                 static_cast<unsigned>(h), 0, CopyFromParent, InputOutput, CopyFromParent,
                                 CWOverrideRedirect | CWBackPixel, &a);
        XMapRaised(m_x11, m_window);
        XSync(m_x11, False);
        event("window shown%s");
    }
    void virtualMonitorUnplugged() override {
        std::lock_guard<std::mutex> l(m_lock);
        if (!m_x11) return;
        XDestroyWindow(m_x11, m_window);
        XCloseDisplay(m_x11);
        m_x11 = nullptr;
        m_window = 0;
    }

private:
    const long m_windowColour;
    std::mutex m_lock;
    Display* m_x11 = nullptr;
    Window m_window = 0;
};

// The driver host the demo starts where none runs: the virtual bus, which loads the display driver on its
// display child, as scripts/run.sh starts it for the program. It ends with the demo (also when the demo is
// killed: the host is told by the system and unplugs its monitors on the way out).
class DriverHost {
public:
    ~DriverHost() { stop(); }
    bool start(const std::string& buildDir) {
        const std::string host = buildDir + "/Platform/devices/ivra-devhost";
        const std::string bus = buildDir + "/IvraPencil/driver/static/ivrabus.so";
        const std::string display = buildDir + "/IvraDisplayDriver/IvraDisplayDriver.so";
        for (const std::string& f : {host, bus, display})
            if (access(f.c_str(), R_OK) != 0) {
                std::fprintf(stderr, "ivra-direct-demo: %s is missing\n", f.c_str());
                return false;
            }
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return false;
        const std::string uid = std::to_string(getuid());
        std::vector<std::string> args = {host, "--driver", bus, "--instance", "ROOT\\IVRABUS\\0000", "--allow-uid", uid,
                                         "--param", "session-uid=" + uid, "--ready-fd", "3", "--child-driver",
                                         "{b76183fd-b849-41c0-9482-fbeb029eb276}\\ivradisplay=" + display};
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const pid_t parent = getpid();
        m_pid = fork();
        if (m_pid == 0) {
            // The host goes when this process goes, however it ends.
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (getppid() != parent) _exit(1);
            dup2(fds[1], 3);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(fds[1]);
        bool ready = false;
        if (m_pid > 0) {
            pollfd p{fds[0], POLLIN, 0};
            char buf[16];
            ready = poll(&p, 1, 10000) == 1 && read(fds[0], buf, sizeof buf) > 0;
        }
        close(fds[0]);
        if (!ready) {
            stop();
            return false;
        }
        return true;
    }
    void stop() {
        if (m_pid <= 0) return;
        kill(m_pid, SIGTERM);
        int status = 0;
        for (int i = 0; i < 100 && waitpid(m_pid, &status, WNOHANG) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (waitpid(m_pid, &status, WNOHANG) == 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, &status, 0);
        }
        m_pid = -1;
    }

    pid_t pid() const { return m_pid; }

private:
    pid_t m_pid = -1;
};

class Controller final : public IvraControllerInterface {
public:
    std::atomic<bool> shuttingDown{false};
    bool isLoggedIn() override { return true; }
    bool isShuttingDown() override { return shuttingDown.load(); }
    bool isSuspended() override { return false; }
    bool isRestartRequested() override { return false; }
    bool preventSleepSetting() override { return false; }
    bool disablePreventSleep() override { return true; }
    bool disableConnectionPreventSleep() override { return true; }
    bool screenSharingAllowed() override { return true; }
    bool stylusNotificationEnabled() override { return false; }
    bool frameRate30Mark() override { return false; }
    void withStylusApplications(const std::function<void(std::vector<std::wstring>&)>&) override {}
    void sendDeviceConnected(const std::wstring&) override {
        ++g_sessions;
        event("session started%s");
    }
    void sendConnectFailed(const std::wstring&) override { event("connect failed%s"); }
    void sendChangeInSeenDevice() override { event("seen devices changed%s"); }
    void showNotificationForNewAppleUSBConnection() override { event("new USB device%s"); }
    void showNotificationForNewAndroidUSBConnection() override {}
    void showNotificationForAndroidUSBDebuggingDisabled() override {}
    void showNotificationForConnectingTo(const std::string& name) override { event("connecting to %s", name); }
    void showStylusHelpNotification(const std::wstring&) override {}
    void updateAppleServiceStateSignal() override {}
    void updateConnectedControlsSignal(const std::wstring&) override {}
    void ReportSwitchingConnection(bool toWireless) override {
        event("session moved to %s", toWireless ? "Wi-Fi" : "USB");
    }
};

// The controller's notices of a session, as event lines.
class Notices final : public IvraSessionNotices {
public:
    void sendDeviceConnectionErrorOccured() override { event("connection error%s"); }
    void displayStarted(int32_t orientation, const std::wstring&) override {
        event("device orientation %s", std::to_string(orientation));
    }
    void displayDisconnected(const std::wstring&, bool) override { event("session ended%s"); }
    void updateConnectionStatistics(const IvraConnectionStatistics&, const std::wstring&) override {}
    void describeConnection(IvraRemoteDesktopLink*, std::wstring&, std::wstring&) override {}
};

class Ui final : public IvraUiSignalsInterface {
public:
    void toUI_showAutoconnectOption(const std::string&, bool) override {}
};

}  // namespace

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    Options o;
    if (!Parse(argc, argv, o)) return Usage();
    if (const char* logPath = std::getenv("IVRA_DEMO_LOG")) {
        const std::string p(logPath);
        log_start(std::wstring(p.begin(), p.end()).c_str(), 2);
        log_enable_all_modules(true);
    }
    if (!ChooseDemoDesktop("ivra-direct-demo", o.display)) return 1;
    if (!std::getenv("IVRA_FORCE_ENCODER")) ::setenv("IVRA_FORCE_ENCODER", "4", 1);  // x264: packets of type 200
    // Only the checks this program serves run.
    ::setenv("IVRA_DISABLE_PERIODIC_ANDROID_WIRED_CHECK", "1", 0);
    ::setenv("IVRA_DISABLE_PERIODIC_AUTH_CHECK", "1", 0);
    ::setenv("IVRA_DISABLE_PERIODIC_SCREEN_SAVER_PREVENT", "1", 0);
    ::setenv("IVRA_DISABLE_PERIODIC_SLEEP_PREVENT", "1", 0);
    ::setenv("IVRA_DISABLE_STYLUS_APPLICATION_CHECK", "1", 0);
    ::setenv("IVRA_DISABLE_DISPLAY_DRIVER_LOADING", "1", 0);
    if (o.mux.empty()) {
        ::setenv("IVRA_DISABLE_PERIODIC_APPLE_WIRED_CHECK", "1", 0);
        ::setenv("IVRA_DISABLE_PERIODIC_APPLE_SERVICE_CHECK", "1", 0);
    }

    Display* x = o.display.empty() ? nullptr : XOpenDisplay(o.display.c_str());
    if (!x && !o.display.empty()) {
        std::fprintf(stderr, "ivra-direct-demo: cannot open display %s\n", o.display.c_str());
        return 1;
    }


    // Extending: the display driver, started here where no driver host runs.
    static DriverHost driverHost;
    if (o.extend) {
        // The display driver is the bus's display child, which the bus brings up when asked to plug it in.
        auto openDisplayChild = [] {
            Ivra::Video::Ivra_DisplayDriverHandlePtr h = Ivra::Video::Ivra_DisplayDriverInterface::OpenDriver();
            if (h || !Ivra::Utility::PlugIvraHardware(Ivra::Utility::IvraBusDeviceDisplay, true)) return h;
            for (int i = 0; i < 100 && !h; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                h = Ivra::Video::Ivra_DisplayDriverInterface::OpenDriver();
            }
            return h;
        };
        Ivra::Video::Ivra_DisplayDriverHandlePtr handle = openDisplayChild();
        if (!handle) {
            std::string buildDir = o.buildDir;
            if (buildDir.empty()) {
                char self[4096];
                const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
                if (n > 0) buildDir = std::string(self, size_t(n));
                buildDir = buildDir.substr(0, buildDir.rfind('/'));
                buildDir = buildDir.substr(0, buildDir.rfind('/'));
            }
            if (!driverHost.start(buildDir)) {
                std::fprintf(stderr, "ivra-direct-demo: the driver host did not start\n");
                return 1;
            }
            event("driver host started, process %s", std::to_string(driverHost.pid()));
            handle = openDisplayChild();
        }
        if (!handle) {
            std::fprintf(stderr, "ivra-direct-demo: no display driver answers\n");
            return 1;
        }
        // The controllers open the driver themselves, as the program does.
        handle.reset();
    }

    // The engine with the device listener's role; the demo stands in for the controller, the interface and
    // the display driver's plug (the bus child is plugged in above) and counts what reaches the input sink.
    static CountingSink sink;
    static DisplayEvents displayEvents(o.windowColour);
    static Notices notices;
    static Controller controller;
    static Ui ui;
    IvraEngineOptions eo;
    eo.directListener = true;
    eo.announcementPort = uint16_t(o.udpPort);
    eo.devicePort = uint16_t(o.tcpPort);
    eo.wifiEnabled = true;
    eo.extendDisplays = o.extend;
    eo.usbMuxAddress = o.mux;
    IvraEnginePorts ports;
    ports.listenerController = &controller;
    ports.uiSignals = &ui;
    ports.sessionNotices = &notices;
    ports.sessionDisplayObserver = &displayEvents;
    ports.inputSink = &sink;
    ports.plugDisplay = [](bool) { return true; };
    ports.sessionHandshakeDone = [](const uint8_t* key) {
        event(key ? "handshake done, %sencrypted" : "handshake done, %sunencrypted", "");
    };
    bool picked = false;
    ports.afterListenerPass = [&picked, &o] {
        if (o.connectFirst && !picked && !IvraManager::currentInstance()) {
            const auto seen = IvraManager::seenDevices();
            if (!seen.empty()) {
                picked = true;
                event("picked %s", seen.front().address);
                IvraManager::makeManualConnection(seen.front().address);
            }
        }
    };
    // The manual connection is asked for on the engine thread, before the listener's first pass.
    bool manualRefused = false;
    ports.afterListenerStart = [&manualRefused, &o] {
        if (o.manual.empty()) return;
        if (!IvraManager::setManualConnectionTarget(o.manual)) {
            manualRefused = true;
            return;
        }
        event("manual connection to %s", o.manual);
        IvraManager::makeManualConnection(o.manual);
    };
    IvraEngine engine(eo, ports);
    engine.start();
    if (manualRefused) {
        std::fprintf(stderr, "ivra-direct-demo: %s is no IPv4 address\n", o.manual.c_str());
        return 2;
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(o.seconds));
    engine.stop();  // ends the session that runs, then the listener

    Window root, child;
    int rx = -1, ry = -1, wx, wy;
    unsigned mask;
    if (x) {
        XQueryPointer(x, DefaultRootWindow(x), &root, &child, &rx, &ry, &wx, &wy, &mask);
        XCloseDisplay(x);
    }
    if (o.extend) {
        driverHost.stop();
    }
    std::printf("sessions=%llu frames=%llu touches=%llu pen=%llu keys=%llu pointer=%d,%d\n",
                (unsigned long long)g_sessions.load(), (unsigned long long)g_frames.load(),
                (unsigned long long)g_touches.load(), (unsigned long long)g_pens.load(),
                (unsigned long long)g_keys.load(), rx, ry);
    return 0;
}
