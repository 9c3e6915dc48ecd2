// ivra-rds-demo: the remote-desktop road run from the command line, standing in for the application
// controller that is built later (a test program, not installed).
//
//   ivra-rds-demo host   [--display :N] --listen 127.0.0.1:PORT --password-hash HEX --token TEXT [--seconds S]
//   ivra-rds-demo viewer --display :M --connect 127.0.0.1:PORT --password-hash HEX --token TEXT [--seconds S]
//                        [--extend WxH]
//   the viewer also takes [--slow-present-ms N]: each picture takes N ms more on its way to the window (on
//   the decode thread), a viewer slower than the stream on purpose;
//   either side also takes [--stage-log FILE]: at its end it writes each frame's stage times there, one
//   line a frame: "CAPTURE_MS DROPPED T_damage T_captured T_converted T_encoded T_sent T_received
//   T_decoded T_presented" (monotonic microseconds, 0 for a stage this side did not see).
//
// The host serves that X display (without --display: the GNOME Wayland session it finds, through the
// compositor's screen-cast and remote-desktop services; its summary's pointer is then -1,-1) through the session manager's listener and a session delegate (capture,
// encoding, input injection, cursor, clipboard, audio when a sound server runs), one viewer after another,
// until its time is up; PORT 0 picks a free port and "listening on 127.0.0.1:PORT" is printed first. The
// viewer connects (password mode), shows the stream in the viewer window on its display and sends that
// window's input back; it prints "shown window=X,Y,W,H picture=X,Y,W,H" once pictures are on screen. With
// --extend the viewer asks the host for a virtual monitor of that size beside its desktop and shows that
// monitor instead; the host plugs it in through the display driver (starting the driver host under
// ivra-devhost where none runs) and unplugs it when the viewer goes. Each
// ends with one line of its own figures, "frames=N ...". The exit status is 0 when the side did its part.
#include "IvraDisplayQt/engine/IvraEngine.h"
#include "IvraDisplayQt/gui/IvraQtViewerFactory.h"
#include "Platform/gfx/duplication.h"
#include "Subsystems/IvraVideo/Viewer/Ivra_QtDesktopViewerQML.h"
#include "Subsystems/IvraVideo/Viewer/Ivra_VideoDecodePipeline.h"
#include "Subsystems/IvraVideo/Viewer/Ivra_ViewerPresentPath.h"
#include "Subsystems/IvraVideo/Viewer/Ivra_ViewerSeams.h"
#include "Subsystems/IvraVideo/Ivra_VideoPorts.h"
#include "Subsystems/protocol/Ivra_FrameStages.h"
#include "Subsystems/protocol/Ivra_RDPClientConnection.h"
#include "Subsystems/protocol/Ivra_RDPEncryptionSettings.h"
#include "Subsystems/protocol/Ivra_RDSSystemPorts.h"
#include "Subsystems/sessions/delegate/Ivra_DelegateController.h"
#include "Subsystems/sessions/delegate/Ivra_MainAppConnectionDelegate.h"
#include "Subsystems/sessions/delegate/Ivra_MainAppConnectionDelegate_rdp.h"
#include "Subsystems/sessions/delegate/Ivra_ScreenChoice.h"
#include "Subsystems/IvraVideo/Ivra_DisplayDriverInterface.h"
#include "Subsystems/sessions/direct/IvraDisplayServices.h"
#include "Subsystems/sessions/direct/IvraSessionDisplays.h"
#include "Subsystems/utility/Ivra_BusPlugIn.h"
#include "Subsystems/sessions/rdp/IvraRDP.h"
#include "Subsystems/utility/IvraSettingsStore.h"
#include "Subsystems/utility/Ivra_Log.h"
#include "Subsystems/utility/Ivra_ProtectedData.h"
#include "tests/demo_desktop.h"

#include <QGuiApplication>
#include <QPixmap>
#include <QPointer>
#include <QQuickWindow>
#include <QEventLoop>
#include <QTimer>

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

// Xlib last: its macros clash with Qt's and the protocol's names.
#include <X11/Xlib.h>

namespace {

using Ivra::Video::Viewer::Ivra_QtDesktopViewerQML;

struct Options {
    std::string role, display, address, passwordHash, token;
    std::string stageLog;  // where each frame's stage times go at the end (empty: nowhere)
    double seconds = 30;
    int extendWidth = 0, extendHeight = 0;  // viewer: the virtual monitor asked for (0: mirror)
    int slowPresentMs = 0;                   // viewer: added to each picture's way to the window
};

int Usage() {
    std::fprintf(stderr,
                 "usage: ivra-rds-demo host [--display :N] --listen 127.0.0.1:PORT --password-hash HEX --token TEXT "
                 "[--seconds S] [--stage-log FILE]\n"
                 "       ivra-rds-demo viewer --display :M --connect 127.0.0.1:PORT --password-hash HEX --token TEXT "
                 "[--seconds S] [--extend WxH] [--slow-present-ms N] [--stage-log FILE]\n");
    return 2;
}

bool IsHex(const std::string& s) {
    if (s.empty() || s.size() % 2) return false;
    for (char c : s)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

bool Parse(int argc, char** argv, Options& o) {
    if (argc < 2) return false;
    o.role = argv[1];
    if (o.role != "host" && o.role != "viewer") return false;
    for (int i = 2; i + 1 < argc; i += 2) {
        const std::string a = argv[i], v = argv[i + 1];
        if (a == "--display") o.display = v;
        else if ((a == "--listen" && o.role == "host") || (a == "--connect" && o.role == "viewer")) o.address = v;
        else if (a == "--password-hash") o.passwordHash = v;
        else if (a == "--token") o.token = v;
        else if (a == "--seconds") o.seconds = std::atof(v.c_str());
        else if (a == "--stage-log") o.stageLog = v;
        else if (a == "--slow-present-ms" && o.role == "viewer") {
            o.slowPresentMs = std::atoi(v.c_str());
            if (o.slowPresentMs < 0 || o.slowPresentMs > 5000) return false;
        }
        else if (a == "--extend" && o.role == "viewer") {
            char x = 0, rest = 0;
            if (std::sscanf(v.c_str(), "%d%c%d%c", &o.extendWidth, &x, &o.extendHeight, &rest) != 3 || x != 'x' ||
                o.extendWidth < 64 || o.extendHeight < 64 || o.extendWidth > 8192 || o.extendHeight > 8192)
                return false;
        } else return false;
    }
    if ((argc - 2) % 2) return false;
    return (!o.display.empty() || o.role == "host") && !o.address.empty() && IsHex(o.passwordHash) && !o.token.empty() && o.seconds > 0;
}

bool ParseAddress(const std::string& text, sockaddr_in& out) {
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos) return false;
    out = sockaddr_in{};
    out.sin_family = AF_INET;
    if (inet_pton(AF_INET, text.substr(0, colon).c_str(), &out.sin_addr) != 1) return false;
    char* end = nullptr;
    const long port = std::strtol(text.c_str() + colon + 1, &end, 10);
    if (!end || *end || port < 0 || port > 65535) return false;
    out.sin_port = htons(uint16_t(port));
    return true;
}

// Ends the process when what follows its making has not finished within the time: the log gets a line
// and its last line, and the status is 3.
constexpr int kShutdownBoundMs = 4000;
class ShutdownBound {
public:
    explicit ShutdownBound(int ms) : m_thread([this, ms] {
        std::unique_lock<std::mutex> l(m_lock);
        if (m_done.wait_for(l, std::chrono::milliseconds(ms), [this] { return m_finished; })) return;
        log_always_m(L"ivra-rds-demo", "Shut-down did not finish in time; ending.");
        std::fprintf(stdout, "event: shut-down did not finish in time\n");
        std::fflush(stdout);
        log_stop();
        _exit(3);
    }) {}
    ~ShutdownBound() {
        {
            std::lock_guard<std::mutex> l(m_lock);
            m_finished = true;
        }
        m_done.notify_all();
        m_thread.join();
    }

private:
    std::mutex m_lock;
    std::condition_variable m_done;
    bool m_finished = false;
    std::thread m_thread;
};

// SIGTERM or SIGINT ends either side's time early (the session ends as it would at its time).
std::atomic<bool> g_stopSignal{false};
void OnStopSignal(int) { g_stopSignal.store(true); }

std::mutex g_printLock;
void Say(const std::string& line) {
    std::lock_guard<std::mutex> l(g_printLock);
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}
std::string Narrow(const std::wstring& w) { return std::string(w.begin(), w.end()); }

// The program's part for the video pipelines: this demo has no main object to post to and no settings
// store; what the pipelines report is dropped.
class DemoVideoProgram final : public Ivra::Video::Ivra_VideoProgram {
public:
    bool rdpIsConnected() override { return false; }
    void rdpRestartStream() override {}
    bool isConfigurationMirrored() override { return false; }
    bool mainObjectExists() override { return true; }
    void reportGenericAnalyticEvent(const std::wstring&) override {}
    void showGPUDriverOutdatedDialog(const std::wstring&) override {}
    void postErrorMessage(const std::wstring&, const std::wstring&) override {}
    void reportConnectionStreaming(const std::wstring&) override {}
    void setMainSetting(const char*, const std::string&) override {}
    void updateStreamInfo(const std::string&, const std::string&) override {}
};

// The display driver's host process, started where none runs (as ivra-direct-demo --extend does): the
// bus driver with the display driver as its child, under ivra-devhost from this build. A thread of its
// own forks it and waits for it: the process gets its end-of-parent signal only when that thread ends, so
// it goes with this process however that ends, and never before (a session's thread that asked for it
// ends long before).
class DriverHost {
public:
    ~DriverHost() { stop(); }
    bool start() {
        stop();
        char self[4096];
        const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        if (n <= 0) return false;
        std::string buildDir(self, size_t(n));
        buildDir = buildDir.substr(0, buildDir.rfind('/'));
        buildDir = buildDir.substr(0, buildDir.rfind('/'));
        const std::string host = buildDir + "/Platform/devices/ivra-devhost";
        const std::string bus = buildDir + "/IvraPencil/driver/static/ivrabus.so";
        const std::string display = buildDir + "/IvraDisplayDriver/IvraDisplayDriver.so";
        for (const std::string& f : {host, bus, display})
            if (access(f.c_str(), R_OK) != 0) {
                std::fprintf(stderr, "ivra-rds-demo: %s is missing\n", f.c_str());
                return false;
            }
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return false;
        const std::string uid = std::to_string(getuid());
        auto args = std::make_shared<std::vector<std::string>>(std::vector<std::string>{
            host, "--driver", bus, "--instance", "ROOT\\IVRABUS\\0000", "--allow-uid", uid, "--param",
            "session-uid=" + uid, "--ready-fd", "3", "--child-driver",
            "{b76183fd-b849-41c0-9482-fbeb029eb276}\\ivradisplay=" + display});
        std::promise<pid_t> forked;
        std::future<pid_t> pid = forked.get_future();
        m_exited = false;
        m_thread = std::thread([this, args, fds, forked = std::move(forked)]() mutable {
            std::vector<char*> argv;
            for (std::string& a : *args) argv.push_back(a.data());
            argv.push_back(nullptr);
            const pid_t parent = getpid();
            const pid_t child = fork();
            if (child == 0) {
                prctl(PR_SET_PDEATHSIG, SIGTERM);
                if (getppid() != parent) _exit(1);
                dup2(fds[1], 3);
                execv(argv[0], argv.data());
                _exit(127);
            }
            forked.set_value(child);
            if (child > 0) {
                int status = 0;
                while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
                }
            }
            m_exited = true;
        });
        m_pid = pid.get();
        close(fds[1]);
        bool ready = false;
        if (m_pid > 0) {
            pollfd p{fds[0], POLLIN, 0};
            char buf[16];
            ready = poll(&p, 1, 10000) == 1 && read(fds[0], buf, sizeof buf) > 0;
        }
        close(fds[0]);
        if (!ready) stop();
        return ready;
    }
    void stop() {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            for (int i = 0; i < 100 && !m_exited.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (!m_exited.load()) kill(m_pid, SIGKILL);
        }
        if (m_thread.joinable()) m_thread.join();
        m_pid = -1;
    }
    pid_t pid() const { return m_pid; }

private:
    pid_t m_pid = -1;
    std::atomic<bool> m_exited{true};
    std::thread m_thread;
};

// The display driver's virtual-monitor child, asked for through the bus; the driver host is started
// first where none answers. False when no driver can be had.
bool OpenDisplayDriver(DriverHost& driverHost) {
    auto open = [] {
        Ivra::Video::Ivra_DisplayDriverHandlePtr h = Ivra::Video::Ivra_DisplayDriverInterface::OpenDriver();
        if (h || !Ivra::Utility::PlugIvraHardware(Ivra::Utility::IvraBusDeviceDisplay, true)) return h;
        for (int i = 0; i < 100 && !h; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            h = Ivra::Video::Ivra_DisplayDriverInterface::OpenDriver();
        }
        return h;
    };
    if (open()) return true;
    if (!driverHost.start()) return false;
    Say("event: driver host started, process " + std::to_string(driverHost.pid()));
    return open() != nullptr;
}

// The controller's part for both roles: settings, policies and the notices, counted.
class DemoController : public Ivra_DelegateController, public Ivra_DeviceSessionFactory {
public:
    explicit DemoController(std::string token) : m_token(std::move(token)) {}
    void reportGenericAnalyticEvent(const std::wstring&) override {}
    void rdpStartStreamSignal(const std::wstring&) override { ++streamsStarted; }
    void rdpStopStreamSignal(const std::wstring&) override {}
    void desktopConnectSuccessful(const std::wstring& id) override {
        ++connectsSucceeded;
        Say("event: connected " + Narrow(id));
    }
    void desktopConnectionClosed(const std::wstring&) override { Say("event: connection closed"); }
    void sendDeviceConnected(const std::wstring& id) override {
        ++sessions;
        Say("event: session started " + Narrow(id));
    }
    void desktopConnectError(const std::wstring& text) override { Say("event: connect error " + Narrow(text)); }
    void updateKMSConnection(const std::wstring&) override {}
    void showNotificationForRDPStarted() override {}
    void showUnableToStartDXGINotification() override { Say("event: capture unavailable"); }
    void connectionEnded(const std::wstring&) override {
        ++ended;
        Say("event: session ended");
        if (onEnded) onEnded();
    }
    void screenOrientationChanged(int) override {}
    void displayStarted(int32_t orientation, const std::wstring& id) override {
        Say("event: display started " + std::to_string(orientation) + " " + Narrow(id));
    }
    int frameRateSetting() override { return 60; }
    int qualitySetting() override { return 0; }
    bool privacyModeRequested() override { return false; }
    bool clipboardSyncAllowed() override { return true; }
    bool clipboardAllowedByPolicy() override { return true; }
    bool audioSharingAllowed() override { return true; }
    bool rdpDisabledByPolicy() override { return false; }
    bool relayDisabledByPolicy() override { return true; }
    bool obfuscateConnectWithCodeEmail() override { return true; }
    std::string publicToken() override { return m_token; }
    bool booleanFeatureFlag(const std::string&, bool d) override { return d; }
    std::string emailForRDP() override { return ""; }
    int numberOfHostConnections() override { return rdp ? rdp->getNumberOfHostConnections() : 0; }
    IvraInstance* createNetworkInstance(void*) override { return new IvraInstance(m_sessionServices); }
    void destroyInstance(IvraInstance* instance) override {
        bool extend = false;
        {
            std::lock_guard<std::mutex> l(m_extendLock);
            extend = m_extendSessions.erase(instance) > 0;
        }
        if (extend) instance->destroyInstance(true);  // unplugs its monitor
        delete instance;
    }
    // A viewer's virtual monitor: a session whose display is the display controller's virtual monitor
    // beside this desktop (the settings store is the engine's, set before the first session).
    IvraInstance* createExtendInstance(IvraRemoteDesktopLink* delegate) override {
        std::lock_guard<std::mutex> l(m_extendLock);
        if (!settings || !displayServices) return nullptr;
        // The bus takes the display child away with the last monitor: it is asked for again each time (the
        // engine's display services open its handle afresh).
        if (!OpenDisplayDriver(m_driverHost)) {
            Say("event: no display driver answers");
            return nullptr;
        }
        auto* instance = new IvraInstance(m_extendServices, delegate);
        m_extendSessions.insert(instance);
        return instance;
    }
    IvraSettingsStore* settings = nullptr;            // host: the engine's
    IvraDisplayServices* displayServices = nullptr;  // host: the engine's
    Ivra::Video::Ivra_VideoProgram& videoProgram() override { return m_videoProgram; }
    // Frames sent, counted on their way to the connection.
    void videoFrameSent() override { ++frames; }
    std::atomic<uint64_t> frames{0};

    // Viewer role: the program's viewer (none for the host) and the monitors.
    Ivra_ViewerFactory* viewerFactory() override { return factory; }
    void reportScreens(const std::vector<Ivra_ScreenChoice>& screens, const std::wstring&) override {
        Say("event: host monitors " + std::to_string(screens.size()));
    }

    std::atomic<int> streamsStarted{0}, connectsSucceeded{0}, sessions{0}, ended{0};
    std::atomic<uint64_t> cursorMoves{0}, cursorImages{0}, presented{0};
    std::function<void()> onEnded;
    IvraRDP* rdp = nullptr;
    Ivra_ViewerFactory* factory = nullptr;

    // Each new window reports itself once its tenth picture is on screen.
    void WindowMade(IvraQtViewerWindow& window) {
        Ivra_QtDesktopViewerQML* v = &window.viewer();
        v->SetPresentedCallback([this, v] {
            if (++presented == 10) ReportWindow(v);  // on the GUI thread
        });
    }

private:
    static void ReportWindow(Ivra_QtDesktopViewerQML* v) {
        QQuickWindow* w = v->GetWindow();
        if (!w) return;
        // The controller brings the viewer to the front with the keyboard, as a user's click would.
        w->requestActivate();
        const QRect g = w->geometry();
        const auto b = v->GetPictureBounds();
        char text[200];
        std::snprintf(text, sizeof(text), "shown window=%d,%d,%d,%d picture=%d,%d,%d,%d", g.x(), g.y(), g.width(),
                      g.height(), int(b.left), int(b.top), int(b.right - b.left), int(b.bottom - b.top));
        Say(text);
    }
    std::string m_token;
    // What a remote-desktop session of this program is given: no display controller of its own, and
    // notices that nobody here shows.
    struct QuietNotices final : IvraSessionNotices {
        void sendDeviceConnectionErrorOccured() override {}
        void displayStarted(int32_t, const std::wstring&) override {}
        void displayDisconnected(const std::wstring&, bool) override {}
        void updateConnectionStatistics(const IvraConnectionStatistics&, const std::wstring&) override {}
        void describeConnection(IvraRemoteDesktopLink*, std::wstring&, std::wstring&) override {}
    } m_sessionNotices;
    const IvraInstanceServices m_sessionServices = [this] {
        IvraInstanceServices s;
        s.createDisplay = [](IvraInstance*) -> IvraSessionDisplay* { return nullptr; };
        s.notices = &m_sessionNotices;
        return s;
    }();
    DemoVideoProgram m_videoProgram;
    // The viewers' virtual monitors.
    struct DisplayEvents final : IvraSessionDisplayObserver {
        void displayEvent(const std::string& text) override { Say("event: " + text); }
    } m_displayEvents;
    std::mutex m_extendLock;
    DriverHost m_driverHost;
    std::set<IvraInstance*> m_extendSessions;
    const IvraInstanceServices m_extendServices = [this] {
        IvraInstanceServices s;
        s.createDisplay = [this](IvraInstance* i) -> IvraSessionDisplay* {
            return new IvraExtendSessionDisplay(i, *displayServices, &m_displayEvents);
        };
        s.notices = &m_sessionNotices;
        return s;
    }();
};

class DemoViewerSession;

// The program's viewer windows, with the cursor's updates counted on their way in, and their input counted
// by the demo's session on its way out.
class CountingViewerFactory : public Ivra_ViewerFactory {
public:
    CountingViewerFactory(Ivra_ViewerFactory& inner, DemoController& controller, DemoViewerSession& session)
        : m_inner(inner), m_controller(controller), m_session(session) {}
    std::unique_ptr<Ivra_ViewerWindow> createViewer(float aspect, const std::wstring& id,
                                                    Ivra::Video::Viewer::Ivra_ViewerSession& session) override;

private:
    std::unique_ptr<Ivra_ViewerWindow> wrap(std::unique_ptr<Ivra_ViewerWindow> w) {
        if (!w) return w;
        return std::make_unique<Window>(std::move(w), m_controller);
    }

    class Window : public Ivra_ViewerWindow {
    public:
        Window(std::unique_ptr<Ivra_ViewerWindow> inner, DemoController& c) : m_inner(std::move(inner)), m_c(c) {}
        bool configureStream(int32_t w, int32_t h, int32_t codec) override { return m_inner->configureStream(w, h, codec); }
        void show() override { m_inner->show(); }
        void presentFrame(const uint8_t* b, size_t n, uint64_t f) override { m_inner->presentFrame(b, n, f); }
        void setCursorPosition(double x, double y, bool hidden) override {
            ++m_c.cursorMoves;
            m_inner->setCursorPosition(x, y, hidden);
        }
        void setCursorImage(const Ivra_Bitmap& image, uint32_t hx, uint32_t hy, uint32_t w, uint32_t h) override {
            ++m_c.cursorImages;
            m_inner->setCursorImage(image, hx, hy, w, h);
        }
        void showSecureDesktopLock() override { m_inner->showSecureDesktopLock(); }
        void showProtectedContentWarning() override { m_inner->showProtectedContentWarning(); }

    private:
        std::unique_ptr<Ivra_ViewerWindow> m_inner;
        DemoController& m_c;
    };
    Ivra_ViewerFactory& m_inner;
    DemoController& m_controller;
    DemoViewerSession& m_session;
};

// The controller's part for the viewer window: no settings of its own (every one at its default), its
// pictures straight from the pipeline; the interface's part: nothing to show.
// The windows' decoded pictures come here: each goes to the window of the moment.
class DemoViewerHost : public Ivra::Video::Viewer::Ivra_DesktopViewerHost {
public:
    IvraQtViewerFactory* viewers = nullptr;  // set once the factory exists
    int slowPresentMs = 0;                    // each picture waits this long before it goes to the window
    void getDesktopViewerSize(int32_t& width, int32_t& height) override {
        if (!viewers) return;
        viewers->withCurrentWindow([&](IvraQtViewerWindow* w) {
            if (!w) return;
            width = w->viewer().GetWidth();
            height = w->viewer().GetHeight();
        });
    }
    void presentDesktopViewerFrame(QImage* image) override {
        if (slowPresentMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(slowPresentMs));
        bool presented = false;
        if (viewers) {
            viewers->withCurrentWindow([&](IvraQtViewerWindow* w) {
                if (!w) return;
                w->viewer().PresentImage(image);
                presented = true;
            });
        }
        if (!presented) delete image;
    }
    // Nothing is drawn into the pictures: the window may take the decoder's own (unless each is held back).
    bool passesPicturesUnchanged() override { return slowPresentMs == 0; }
    bool isFitScreenEnabled() override { return false; }
    void userResizeViewWindowFinished() override {}
    void viewWindowFullscreenChange() override {}
    void ReportGenericAnalyticEvent(const std::string&) override {}
    std::string settingValue(const std::string&) override { return ""; }
    void setSettingValue(const std::string&, const std::string&) override {}
    bool GetBoolFeatureFlag(const std::string&, bool d) override { return d; }
};
class DemoViewerUi : public Ivra::Video::Viewer::Ivra_ViewerUi {
public:
    void toUI_showProtectedContentDialog(int32_t) override {}
    void queryMirroredDisplay() override {}
    void requestDisplayList() override {}
    void toUI_showMirrorDisplaySelectionDialog() override {}
};

// Each new window goes to the demo's controller; the window shows the cursor itself.
class DemoViewerRoute final : public IvraQtViewerRoute {
public:
    explicit DemoViewerRoute(DemoController& controller) : m_controller(controller) {}
    void windowMade(IvraQtViewerWindow& window, const std::wstring&) override { m_controller.WindowMade(window); }
    void windowGone(IvraQtViewerWindow&) override {}
    bool cursorPosition(IvraQtViewerWindow&, double, double, bool) override { return false; }
    bool cursorImage(IvraQtViewerWindow&, const QImage&, int, int, int, int) override { return false; }

private:
    DemoController& m_controller;
};

// What the viewer window's pipeline has decoded (0 without a window).
uint64_t DecodedFrames(IvraQtViewerFactory& viewers) {
    uint64_t decoded = 0;
    viewers.withCurrentWindow([&](IvraQtViewerWindow* w) {
        if (w && w->pipeline()) decoded = w->pipeline()->GetDecodedFrameCount();
    });
    return decoded;
}

// The viewer window's session: the delegate's (its input goes out on the viewer connection), with the
// demo's counts, and a close of the window ends the demo.
class DemoViewerSession : public Ivra::Video::Viewer::Ivra_ViewerSession {
public:
    Ivra_MainAppConnectionDelegate* delegate = nullptr;  // set before the connection starts
    Ivra::Video::Viewer::Ivra_ViewerSession* inner = nullptr;  // the delegate's, set with the first window
    void sendPointerEvent(uint32_t t, uint32_t b, double x, double y, uint32_t p, uint32_t tap) override {
        ++pointers;
        inner->sendPointerEvent(t, b, x, y, p, tap);
    }
    void sendKeyEvent(uint8_t special, const std::string& text, uint8_t flags) override {
        ++keys;
        inner->sendKeyEvent(special, text, flags);
    }
    void handlePenEvent(uint32_t action, bool barrel, double x, double y, uint32_t pressure, int32_t tiltX,
                        int32_t tiltY, bool hover, int32_t curve) override {
        ++pens;
        inner->handlePenEvent(action, barrel, x, y, pressure, tiltX, tiltY, hover, curve);
    }
    void sendStylusEvent(uint32_t phase, uint32_t buttons, double x, double y, double p, double az, double alt) override {
        inner->sendStylusEvent(phase, buttons, x, y, p, az, alt);
    }
    void closeConnection() override {
        Say("event: viewer window closed");
        closeRequested = true;
    }
    void sendExtendModifyRequest(int32_t w, int32_t h) override { inner->sendExtendModifyRequest(w, h); }
    bool isViewerConnectedOrConnecting() override { return inner->isViewerConnectedOrConnecting(); }
    int32_t viewerMode() override { return inner->viewerMode(); }
    bool isViewerClosing() override { return inner->isViewerClosing(); }
    bool isRelayed() override { return inner->isRelayed(); }
    bool viewerOrientation(int32_t& o) override { return inner->viewerOrientation(o); }
    bool remoteSupports(uint32_t feature) override {
        switch (feature) {  // the features this demo's viewer takes up
        case Ivra::Video::Viewer::kFeatureSupportsCursorPackets:
        case Ivra::Video::Viewer::kFeatureSupportsKeyUpEvents:
        case Ivra::Video::Viewer::kFeatureSupportsIndependentSpecialKeys:
        case Ivra::Video::Viewer::kFeatureSupportsMirroredScreenSwitching: return inner->remoteSupports(feature);
        default: return false;
        }
    }
    uint32_t getRemoteClientType() override { return 0; }
    bool streamSize(int32_t& w, int32_t& h) override { return inner->streamSize(w, h); }
    std::atomic<uint64_t> pointers{0}, keys{0}, pens{0};
    std::atomic<bool> closeRequested{false};
};

std::unique_ptr<Ivra_ViewerWindow> CountingViewerFactory::createViewer(float aspect, const std::wstring& id,
                                                                      Ivra::Video::Viewer::Ivra_ViewerSession& session) {
    m_session.inner = &session;
    return wrap(m_inner.createViewer(aspect, id, m_session));
}

// Settings under IVRA_ROOT: the password hash in its stored (protected) form.
void WriteStageLog(const std::string& path) {
    if (path.empty()) return;
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f) {
        std::fprintf(stderr, "ivra-rds-demo: cannot write %s\n", path.c_str());
        return;
    }
    for (const auto& frame : Ivra::Protocol::RDS::Ivra_FrameStages::Process().Snapshot()) {
        std::fprintf(f, "%llu %d", (unsigned long long)frame.captureTimeMs, frame.dropped ? 1 : 0);
        for (int64_t t : frame.us) std::fprintf(f, " %lld", (long long)t);
        std::fputc('\n', f);
    }
    std::fclose(f);
}

void StorePasswordHash(IvraSettingsStore& settings, const std::string& hex) {
    settings.setValue(IvraSettingsStore::MainStore, "IvraPasswordHashHexString", QString::fromStdString(ProtectString(hex)));
}

int RunHost(const Options& o, const sockaddr_in& address) {
    DemoController controller(o.token);
    // The engine with the remote-desktop host's role: this machine's display, clocks and platform for every
    // connection of the run, and the session manager making a session delegate for each. The demo stands in
    // for the controller and keeps the sessions on the loopback address.
    IvraEngineOptions roles;
    roles.remoteDesktopHost = true;
    IvraEnginePorts ports;
    ports.delegateController = &controller;
    ports.deviceSessions = &controller;  // its virtual monitors go through the demo's driver host
    ports.localAddresses = [] { return std::set<std::string>{"127.0.0.1"}; };
    auto engine = std::make_unique<IvraEngine>(roles, ports);
    StorePasswordHash(engine->settings(), o.passwordHash);
    controller.settings = &engine->settings();
    controller.displayServices = &engine->displayServices();
    IvraRDP* rdp = engine->sessionManager();
    controller.rdp = rdp;
    engine->start();
    rdp->portMapping().setPorts(ntohs(address.sin_port), ntohs(address.sin_port));

    // The engine's listen thread takes one viewer after another; the port is announced once it is known.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(o.seconds);
    bool announced = false;
    while (!g_stopSignal.load() && std::chrono::steady_clock::now() < deadline) {
        if (!announced) {
            if (int port = rdp->listeningPort()) {
                rdp->portMapping().setPorts(port, port);
                Say("listening on 127.0.0.1:" + std::to_string(port));
                announced = true;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(announced ? 100 : 20));
    }
    engine->stop();  // wakes and ends the listener
    // The end is bounded: a wait that does not end (a thread stuck in a library call) is named in the log
    // and the process ends anyway, with a status that says so.
    ShutdownBound bound(kShutdownBoundMs);

    Display* dpy = o.display.empty() ? nullptr : XOpenDisplay(o.display.c_str());
    int px = -1, py = -1;
    if (dpy) {
        Window root, child;
        int wx, wy;
        unsigned mask;
        XQueryPointer(dpy, DefaultRootWindow(dpy), &root, &child, &px, &py, &wx, &wy, &mask);
        XCloseDisplay(dpy);
    }
    engine.reset();  // ends the sessions
    WriteStageLog(o.stageLog);
    char line[200];
    std::snprintf(line, sizeof(line), "frames=%llu sessions=%d streams=%d ended=%d pointer=%d,%d",
                  (unsigned long long)controller.frames.load(), controller.sessions.load(), controller.streamsStarted.load(),
                  controller.ended.load(), px, py);
    Say(line);
    return controller.sessions.load() > 0 ? 0 : 1;
}

void ViewerSummary(uint64_t received, uint64_t decoded, DemoController& controller, DemoViewerSession& session) {
    char line[300];
    std::snprintf(line, sizeof(line),
                  "frames=%llu decoded=%llu shown=%llu cursor_images=%llu cursor_moves=%llu pointer_events=%llu "
                  "key_events=%llu ended=%d",
                  (unsigned long long)received, (unsigned long long)decoded,
                  (unsigned long long)controller.presented.load(), (unsigned long long)controller.cursorImages.load(),
                  (unsigned long long)controller.cursorMoves.load(), (unsigned long long)session.pointers.load(),
                  (unsigned long long)session.keys.load(), controller.ended.load());
    Say(line);
}

// Qt ends the process (exit with 1) when the viewer's X server goes away, as at a log-out. The session is
// over then, and the viewer ends as it does at its own end: its summary, its log's last line, status 0.
// (The connection to the host closes with the process.)
std::function<void()> g_viewerSummary;
std::string g_viewerDisplay;
void EndWhenTheXServerWentAway() {
    if (!g_viewerSummary) return;
    if (Display* d = XOpenDisplay(g_viewerDisplay.c_str())) {
        XCloseDisplay(d);  // the server is there: this end is Qt's for another reason
        return;
    }
    Say("event: the X server went away");
    g_viewerSummary();
    log_stop();
    std::fflush(stdout);
    _exit(0);
}

int RunViewer(const Options& o, const sockaddr_in& address, int argc, char** argv) {
    ::setenv("QT_QPA_PLATFORM", "xcb", 0);
    Ivra::Video::Viewer::PresentUpdatesAtOnce();
    QGuiApplication app(argc, argv);
    DemoController controller(o.token);
    DemoViewerSession session;
    DemoViewerHost viewerHost;
    DemoViewerUi viewerUi;
    DemoViewerRoute route(controller);
    IvraQtViewerFactory viewers(viewerHost, viewerUi, &route);
    viewerHost.viewers = &viewers;
    viewerHost.slowPresentMs = o.slowPresentMs;
    CountingViewerFactory counting(viewers, controller, session);
    controller.factory = &counting;
    controller.onEnded = [&app] { QMetaObject::invokeMethod(&app, [&app] { app.quit(); }, Qt::QueuedConnection); };
    // The engine with the viewer's role: the settings store and this machine's stream ports; the program's
    // viewer windows come through the controller's factory. The demo stands in for the controller's connect.
    IvraEngineOptions roles;
    roles.remoteDesktopViewer = true;
    IvraEnginePorts ports;
    ports.delegateController = &controller;
    ports.deviceSessions = &controller;
    IvraEngine engine(roles, ports);
    StorePasswordHash(engine.settings(), o.passwordHash);
    Ivra_MainAppPKIServiceDelegate pki(nullptr, &engine.settings());  // the stored password hash is the engine store's
    Ivra::Protocol::RDS::Ivra_RDSSystemPorts& system = engine.protocolPorts();
    Ivra::Protocol::RDS::Ivra_RDPEncryptionSettings::LoadOrGenerateDeviceKeyPair(&pki, system.platform);
    auto delegate = std::make_unique<Ivra_MainAppConnectionDelegate>(&controller, system.Ports(), &controller);
    delegate->setConnectionId(L"viewer-1");
    session.delegate = delegate.get();
    engine.start();

    // The host's listener is bound again after each viewer: a refused connect is tried again for a while.
    int s = -1;
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (s < 0) break;
        const int one = 1;
        setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        if (::connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) break;
        const int error = errno;
        ::close(s);
        s = -1;
        errno = error;
        if (error != ECONNREFUSED || std::chrono::steady_clock::now() > giveUp) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (s < 0) {
        Say(std::string("event: cannot connect: ") + std::strerror(errno));
        Say("frames=0 decoded=0 shown=0 cursor_images=0 cursor_moves=0 pointer_events=0 key_events=0 ended=0");
        return 1;
    }
    int status = 0;
    // Mirroring the host's monitor (client type 1), or extending its desktop by a monitor of the asked size (2).
    const bool extend = o.extendWidth > 0;
    if (extend) delegate->setViewerScreenSize(o.extendWidth, o.extendHeight);
    if (!delegate->startClientConnection(extend ? 2 : 1, false, 0, o.token, &pki, s, &address, nullptr, false)) {
        Say("event: the viewer connection did not start");
        status = 1;
    } else {
        g_viewerDisplay = o.display;
        g_viewerSummary = [&] {
            ViewerSummary(delegate->framesReceived(), DecodedFrames(viewers), controller, session);
        };
        static const bool registered = std::atexit(EndWhenTheXServerWentAway) == 0;
        (void)registered;
        QTimer::singleShot(int(o.seconds * 1000), &app, [&app] { app.quit(); });
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, &app, [&] {
            if (session.closeRequested.load() || g_stopSignal.load()) app.quit();
        });
        poll.start(100);
        app.exec();
    }
    const uint64_t decoded = DecodedFrames(viewers);
    const uint64_t received = delegate->framesReceived();
    g_viewerSummary = nullptr;
    // The window is closed while the GUI thread still runs events: a session the host ends at this moment
    // deletes its window from the connection's thread, which needs the GUI thread to finish.
    QEventLoop closing;
    std::thread closer([&] {
        delegate->closeConnection();
        QMetaObject::invokeMethod(&closing, "quit", Qt::QueuedConnection);
    });
    closing.exec();
    closer.join();
    delegate.reset();  // the pipeline and whatever is left of the session (on this, the GUI thread)
    WriteStageLog(o.stageLog);
    ViewerSummary(received, decoded, controller, session);
    if (status == 0 && received == 0) status = 1;
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    Options o;
    if (!Parse(argc, argv, o)) return Usage();
    sockaddr_in address{};
    if (!ParseAddress(o.address, address) || address.sin_addr.s_addr != htonl(INADDR_LOOPBACK)) {
        std::fprintf(stderr, "ivra-rds-demo: the address must be 127.0.0.1:PORT\n");
        return 2;
    }
    if (o.role == "viewer" && address.sin_port == 0) {
        std::fprintf(stderr, "ivra-rds-demo: the viewer needs the host's port\n");
        return 2;
    }
    if (const char* logPath = std::getenv("IVRA_DEMO_LOG")) {
        const std::string p(logPath);
        log_start(std::wstring(p.begin(), p.end()).c_str(), 2);
        log_enable_all_modules(true);
    }
    if (!ChooseDemoDesktop("ivra-rds-demo", o.display)) return 1;
    if (!std::getenv("IVRA_FORCE_ENCODER")) ::setenv("IVRA_FORCE_ENCODER", "4", 1);  // x264
    int status = 0;
    if (o.role == "host") {
        struct sigaction sa {};
        sa.sa_handler = OnStopSignal;
        sigaction(SIGTERM, &sa, nullptr);
        sigaction(SIGINT, &sa, nullptr);
        status = RunHost(o, address);
    } else {
        // SIGTERM or SIGINT ends the viewer's time early, with its figures (a benchmark stops it so).
        struct sigaction sa {};
        sa.sa_handler = OnStopSignal;
        sigaction(SIGTERM, &sa, nullptr);
        sigaction(SIGINT, &sa, nullptr);
        status = RunViewer(o, address, argc, argv);
    }
    log_stop();  // the log's last line
    return status;
}
