// ivra-direct-demo: the engine's device listener run headless, standing in for the controller (a test
// program, not installed). It finds devices (a manual address, the multiplexer, announcements), connects
// (--connect-first takes the first device seen, as a user's pick would), streams the X display to the
// device and injects the device's input on that display. One line per session event; at the end
//   sessions=N frames=N touches=N pen=N keys=N pointer=X,Y
//
//   ivra-direct-demo --display :N --seconds S [--manual IPv4] [--mux ADDRESS] [--udp-port P] [--tcp-port P]
//                    [--connect-first]
#include "Platform/gfx/duplication.h"
#include "Subsystems/IvraVideo/Ivra_DuplicateDesktop.h"
#include "Subsystems/IvraVideo/Ivra_VideoPipeline.h"
#include "Subsystems/sessions/direct/IvraAppleUSB.h"
#include "Subsystems/sessions/direct/IvraDirect.h"
#include "Subsystems/sessions/direct/IvraInstance.h"
#include "Subsystems/sessions/direct/IvraManager.h"
#include "Subsystems/utility/Ivra_Log.h"

#include <X11/Xlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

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
    std::string display, manual, mux;
    double seconds = 0;
    int udpPort = 3839, tcpPort = 3840;
    bool connectFirst = false;
};

int Usage() {
    std::fprintf(stderr, "usage: ivra-direct-demo --display :N --seconds S [--manual IPv4] [--mux ADDRESS] "
                         "[--udp-port P] [--tcp-port P] [--connect-first]\n");
    return 2;
}

bool Parse(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--connect-first") {
            o.connectFirst = true;
            continue;
        }
        if (i + 1 >= argc) return false;
        const char* v = argv[++i];
        char* end = nullptr;
        if (a == "--display") o.display = v;
        else if (a == "--manual") o.manual = v;
        else if (a == "--mux") o.mux = v;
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
    return !o.display.empty() && o.seconds > 0;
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
};

// The display of a session: the whole X screen, captured and encoded, mirrored to the device.
class CaptureDisplay final : public IvraSessionDisplay {
public:
    explicit CaptureDisplay(IvraInstance* instance) : m_instance(instance) {}
    ~CaptureDisplay() override { stopDisplay(); }
    bool isMirrored() override { return true; }
    void changeBitrate(int32_t b) override {
        std::lock_guard<std::mutex> l(m_lock);
        m_bitRate = b;
        if (m_pipeline) m_pipeline->SetBitRate(b);
    }
    void setNativeResolution(int32_t w, int32_t h, double) override {
        // Every device update carries the screen; it is shown when it changes.
        const std::string text = std::to_string(w) + "x" + std::to_string(h);
        std::lock_guard<std::mutex> l(m_lock);
        if (text == m_native) return;
        m_native = text;
        event("device screen %s", text);
    }
    bool setDisplayOrientation(int32_t o) override {
        (void)o;
        return true;
    }
    void setStreamingEnabled(bool) override {}
    void setHardwareCursorEnabled(bool) override {}
    void startDisplay(bool) override {
        std::lock_guard<std::mutex> l(m_lock);
        if (m_capturer) return;
        Ivra::Video::Ivra_DuplicateDesktop* capturer = Ivra::Video::Ivra_DuplicateDesktop::Acquire(0, 0);
        std::lock_guard<std::recursive_mutex> r(Ivra::Video::Ivra_DuplicateDesktop::RegistryLock());
        if (!capturer->Initialize()) {
            event("capture failed%s");
            capturer->ReleaseShared();
            return;
        }
        m_pipeline = new Ivra_VideoPipeline(m_instance);
        m_pipeline->SetFrameRate(30);
        if (m_bitRate > 0) m_pipeline->SetBitRate(m_bitRate);
        const Platform::gfx::OutputDesc d = capturer->GetOutputDesc();
        m_width = d.DesktopCoordinates.right - d.DesktopCoordinates.left;
        m_height = d.DesktopCoordinates.bottom - d.DesktopCoordinates.top;
        const int32_t state = m_pipeline->Configure(capturer->GetDevice(), capturer->GetDeviceContext(), m_width,
                                                    m_height, 0, 0);
        capturer->SetVideoPipeline(m_pipeline);
        capturer->SetDrawCursorOnFrame(false);
        if (state != Ivra::Video::kPipelineReadyToEncode) {
            event("pipeline not ready%s");
            capturer->ReleaseShared();
            return;
        }
        m_capturer = capturer;
        capturer->StartDXGICapture();
        event("display started %s", std::to_string(m_width) + "x" + std::to_string(m_height));
    }
    void stopDisplay() override {
        std::lock_guard<std::mutex> l(m_lock);
        if (!m_capturer) return;
        m_capturer->StopDXGICapture();
        m_capturer->ReleaseShared();  // the capturer owns the pipeline it was given
        m_capturer = nullptr;
        m_pipeline = nullptr;
        event("display stopped%s");
    }
    void forceMirror() override {}
    void forceUnmirror() override {}
    void restartEncoder() override {
        std::lock_guard<std::mutex> l(m_lock);
        if (m_pipeline) m_pipeline->ForceKeyFrame();
    }
    void setPrimaryMonitorResolutionToNative(bool) override {}
    Ivra::Input::DirectDisplayView directDisplayView() override {
        int32_t ew = 0, eh = 0;
        {
            std::lock_guard<std::mutex> l(m_lock);
            if (m_pipeline) m_pipeline->GetEncodedSize(&ew, &eh);
            if (ew <= 0 || eh <= 0) {
                ew = m_width;
                eh = m_height;
            }
        }
        Ivra::Input::DirectDisplayView v;
        v.encodedWidth = ew;
        v.encodedHeight = eh;
        v.maxWidth = v.width = m_width;
        v.maxHeight = v.height = m_height;
        return v;
    }
    Ivra::Input::VirtualScreenRect virtualScreenRect() override { return {0, 0, m_width, m_height}; }
    Ivra::Video::Ivra_EncoderPipeline* videoPipeline() override { return m_pipeline; }

private:
    IvraInstance* m_instance;
    std::mutex m_lock;
    Ivra::Video::Ivra_DuplicateDesktop* m_capturer = nullptr;
    Ivra_VideoPipeline* m_pipeline = nullptr;
    int32_t m_bitRate = -1;
    int32_t m_width = 0, m_height = 0;
    std::string m_native;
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

class NoUSB final : public IvraUSBInterface {
public:
    void setAOAPEnabled(bool) override {}
    bool findAccessory() override { return false; }
    bool accessorySeen() override { return false; }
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
    ::setenv("DISPLAY", o.display.c_str(), 1);
    Platform::gfx::SetDesktopName(o.display);
    if (!std::getenv("IVRA_FORCE_ENCODER")) ::setenv("IVRA_FORCE_ENCODER", "4", 1);  // x264: packets of type 200
    if (!o.mux.empty()) IvraAppleUSB::SetMuxAddress(o.mux);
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

    Display* x = XOpenDisplay(o.display.c_str());
    if (!x) {
        std::fprintf(stderr, "ivra-direct-demo: cannot open display %s\n", o.display.c_str());
        return 1;
    }

    // The video pipeline sends through the session's link.
    Ivra::Video::Ivra_VideoSessionHooks hooks;
    hooks.isActiveWithDisplay = [](IvraInstance* i) { return IvraInstance::isActiveWithDisplay(i); };
    hooks.isActiveDirectSession = [](IvraInstance* i) { return IvraInstance::isActiveDirectSession(i); };
    hooks.isPaused = [](IvraInstance* i) { return i && i->isOutputPaused(); };
    hooks.sendDirectFrame = [](IvraInstance* i, uint8_t* packet, int32_t length) -> int32_t {
        if (!IvraInstance::isActiveDirectSession(i)) return -1;
        const int32_t sent = i->link()->sendFrame(packet, length);
        if (sent > 0) ++g_frames;
        return sent;
    };
    Ivra::Video::SetVideoSessionHooks(hooks);

    static CountingSink sink;
    IvraInstanceServices is;
    is.createDisplay = [](IvraInstance* i) -> IvraSessionDisplay* { return new CaptureDisplay(i); };
    is.inputSink = &sink;
    is.displayStarted = [](int32_t orientation, const std::wstring&) {
        event("device orientation %s", std::to_string(orientation));
    };
    is.displayDisconnected = [](const std::wstring&, bool) { event("session ended%s"); };
    is.sendDeviceConnectionErrorOccured = [] { event("connection error%s"); };
    IvraSetInstanceServices(is);

    static Controller controller;
    static NoUSB usb;
    IvraManagerServices ms;
    ms.controller = &controller;
    ms.createUSB = []() -> IvraUSBInterface* { return &usb; };
    ms.createInstance = [](int socket, const uint8_t* key) -> IvraSessionInstance* {
        event(key ? "handshake done, %sencrypted" : "handshake done, %sunencrypted", "");
        return key ? new IvraInstance(socket, key) : new IvraInstance(socket);
    };
    ms.plugDisplay = [](bool) { return true; };
    ms.stopLog = [] {};
    ms.quitApplication = [] {};
    ms.relaunchApplication = [](const std::wstring&) {};
    IvraManager::setServices(ms);
    IvraManager::setWirelessPorts(uint16_t(o.udpPort), uint16_t(o.tcpPort));
    IvraManager::setWifiEnabled(true);

    IvraManager::listenLoopStart();
    if (!o.manual.empty()) {
        if (!IvraManager::setManualConnectionTarget(o.manual)) {
            std::fprintf(stderr, "ivra-direct-demo: %s is no IPv4 address\n", o.manual.c_str());
            return 2;
        }
        event("manual connection to %s", o.manual);
        IvraManager::makeManualConnection(o.manual);
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(o.seconds);
    bool picked = false;
    std::thread engine([&] {
        while (std::chrono::steady_clock::now() < end && IvraManager::runTick()) {
            if (o.connectFirst && !picked && !IvraManager::currentInstance()) {
                const auto seen = IvraManager::seenDevices();
                if (!seen.empty()) {
                    picked = true;
                    event("picked %s", seen.front().address);
                    IvraManager::makeManualConnection(seen.front().address);
                }
            }
        }
    });
    engine.join();
    if (IvraManager::currentInstance()) IvraManager::instanceDisconnected(IvraManager::currentInstance(), true);
    controller.shuttingDown = true;
    IvraManager::listenLoopShutdown();

    Window root, child;
    int rx = 0, ry = 0, wx, wy;
    unsigned mask;
    XQueryPointer(x, DefaultRootWindow(x), &root, &child, &rx, &ry, &wx, &wy, &mask);
    XCloseDisplay(x);
    std::printf("sessions=%llu frames=%llu touches=%llu pen=%llu keys=%llu pointer=%d,%d\n",
                (unsigned long long)g_sessions.load(), (unsigned long long)g_frames.load(),
                (unsigned long long)g_touches.load(), (unsigned long long)g_pens.load(),
                (unsigned long long)g_keys.load(), rx, ry);
    return 0;
}
