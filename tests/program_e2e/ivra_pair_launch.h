// Two real `ivra` programs on one account of the test account service, each with its own state folder, home,
// runtime folder and X server, and the viewer mirroring the host from its devices page by keyboard: what the
// remote-desktop tests of the program and the glass-to-glass benchmark share. No test framework here: each
// step answers with true/false and a reason.
//
// The including target defines IVRA_PROGRAM_PATH (the `ivra` program) and links ivra_utility,
// ivra_test_account_service, ivra_platform_process, X11 and Xtst.
#pragma once

#include "Subsystems/utility/IvraSettingsStore.h"
#include "Subsystems/utility/Ivra_ProtectedData.h"
#include "tests/peers/account_service/TestAccountService.h"
#include "tests/program_test_support.h"

#include <cpprest/json.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <utility>
#include <vector>

// Last: the X headers define names that Qt's headers use.
#include "Subsystems/IvraVideo/tests/x11_capture_support.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include "tests/program_e2e/x_window_support.h"

namespace ivra_pair {

using program_test::ReadFile;
using program_test::WaitUntil;

inline const char* const kEmail = "pair-owner@example.com";
inline const char* const kPassword = "Pair-Pa55word-k3Rv";

using program_test::FindTopWindow;
using program_test::PixelAt;
using program_test::PressKeys;
using program_test::TopWindow;

// What a window manager does when the user closes a window: WM_DELETE_WINDOW to it.
inline void CloseTopWindow(const std::string& display, Window w) {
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

inline size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// One PC: an X server (its own, or one the caller runs), the program's folders and the program itself.
class Pc {
public:
    // With an X server of its own of that size.
    Pc(const std::string& name, const std::string& folder, int width, int height) : m_name(name), m_dir(folder + "/" + name) {
        m_x = std::make_unique<ivra_capture_test::PrivateXServer>(width, height, std::vector<std::string>{"-dpi", "96"});
        m_display = m_x->Name();
        makeFolders();
    }
    // On the caller's X server (at 96 dpi, as the devices page's places below assume).
    Pc(const std::string& name, const std::string& folder, const std::string& display)
        : m_name(name), m_dir(folder + "/" + name), m_display(display) {
        makeFolders();
    }
    ~Pc() { stop(); }
    Pc(const Pc&) = delete;
    Pc& operator=(const Pc&) = delete;
    bool hasDisplay() const { return !m_display.empty(); }
    const std::string& display() const { return m_display; }
    const std::string& name() const { return m_name; }
    const std::string& dir() const { return m_dir; }
    pid_t pid() const { return m_pid; }

    // The account service and the stored sign-in (the account's e-mail and its sealed password) in ivra.ini.
    void storeSignIn(const std::string& baseUrl, const std::string& caFile, bool clipboard,
                     const std::string& email = kEmail, const std::string& password = kPassword) {
        store({{"ServicesBaseURL", baseUrl},
               {"ServicesCAFile", caFile},
               {"IvraEmailForRDP", email},
               {"IvraPasswordForRDP", protect(password)},
               {"IvraAllowClipboardSync", clipboard ? "true" : "false"}});
    }
    // The text sealed as this PC's program seals it (its key lies under its IVRA_ROOT).
    std::string protect(const std::string& text) const {
        setenv("IVRA_ROOT", (m_dir + "/root").c_str(), 1);
        const std::string sealed = ProtectString(text);
        unsetenv("IVRA_ROOT");
        return sealed;
    }
    // Values of the main store in ivra.ini, written before the program starts.
    void store(const std::vector<std::pair<std::string, std::string>>& values) {
        setenv("IVRA_ROOT", (m_dir + "/root").c_str(), 1);
        {
            IvraSettingsStore s;
            for (const auto& v : values)
                s.setValue(IvraSettingsStore::MainStore, QString::fromStdString(v.first), QString::fromStdString(v.second));
        }
        unsetenv("IVRA_ROOT");
    }
    // Also in the program's environment from the next start on ("NAME=value").
    void addEnvironment(const std::string& entry) { m_moreEnvironment.push_back(entry); }
    void start() {
        std::vector<std::string> env = {
            "DISPLAY=" + display(), "IVRA_ROOT=" + m_dir + "/root", "IVRA_RUNTIME_DIR=" + m_dir + "/run",
            "TMPDIR=" + m_dir + "/tmp", "HOME=" + m_dir + "/home", "XDG_DATA_HOME=" + m_dir + "/data",
            "XDG_CONFIG_HOME=" + m_dir + "/config", "XDG_RUNTIME_DIR=" + m_dir + "/run",
            "DBUS_SESSION_BUS_ADDRESS=disabled:", "QT_QPA_PLATFORM=xcb", "LIBGL_ALWAYS_SOFTWARE=1", "IVRA_LOG_LEVEL=2"};
        env.insert(env.end(), m_moreEnvironment.begin(), m_moreEnvironment.end());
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
    void makeFolders() {
        for (const char* sub : {"", "/root", "/run", "/tmp", "/home", "/data", "/config"})
            mkdir((m_dir + sub).c_str(), 0700);
        // Answered before: no analytics, and no Apple-service dialog over the windows looked at.
        store({{"OkayToSendAnalytics", "0"}, {"ignoreAMDSMissing", "true"}, {"ignoreAMDSStopped", "true"}});
    }
    std::string m_name, m_dir;
    std::unique_ptr<ivra_capture_test::PrivateXServer> m_x;
    std::string m_display;
    pid_t m_pid = -1;
    std::vector<std::string> m_moreEnvironment;
    int m_exit = 0;
};

// True when an "ONLINE" frame a program sent to the service holds the text.
inline bool FrameWith(const IvraTestPeer::TestAccountService& service, const std::string& text) {
    for (const std::string& f : service.ReceivedFrames())
        if (f.rfind("ONLINE ", 0) == 0 && f.find(text) != std::string::npos) return true;
    return false;
}

// Both programs started, signed in and listening; the service's device list (each PC as the other sees it,
// reachable on the loopback address) pushed to both. uuids: each PC's device id by its name.
inline bool StartBothAndList(IvraTestPeer::TestAccountService& service, Pc& host, Pc& viewer,
                             std::map<std::string, std::string>* uuids, std::string* error) {
    namespace json = web::json;
    host.start();
    viewer.start();
    if (!WaitUntil([&] { return service.OpenSockets() >= 2; }, 60000)) {
        *error = "both programs did not sign in";
        return false;
    }
    json::value list = json::value::array();
    size_t i = 0;
    for (Pc* pc : {&host, &viewer}) {
        if (!pc->logHas("Pushing Publish Data to Web Socket", 60000)) {
            *error = pc->name() + " did not publish itself";
            return false;
        }
        const std::string uuid = pc->fromLog("m_Uuid '([^']+)'");
        if (uuid.empty()) {
            *error = pc->name() + " logged no device id";
            return false;
        }
        // The port it listens on reaches the service.
        int published = 0;
        if (!WaitUntil([&] {
                published = pc->listeningPort();
                return published > 0 && FrameWith(service, "\"internal_port\":" + std::to_string(published) + ",");
            }, 60000)) {
            *error = pc->name() + " did not publish the port it listens on (" + std::to_string(published) + ")";
            return false;
        }
        json::value d = json::value::object();
        d["device_name"] = json::value::string(pc == &host ? "Host PC" : "Viewer PC");
        d["device_id"] = json::value::number(int(5100 + i++));
        d["device_uuid"] = json::value::string(uuid);
        d["public_token"] = json::value::string(service.PublicToken());  // the account's, as the service lists it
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
        if (uuids) (*uuids)[pc->name()] = uuid;
    }
    service.SetDevicesJson(list.serialize());
    service.PushToAll("DEVICES 0 " + list.serialize());
    return true;
}

// Mirrors the host from the viewer's devices page by keyboard: Tab until the host's "Mirror" tile has the
// focus, then Return; the viewer window that shows the host's screen (id 0 and the reason on failure).
inline TopWindow MirrorFromTheDevicesPage(const Pc& viewer, std::string* error) {
    TopWindow page, view;
    if (!WaitUntil([&] { return (page = FindTopWindow(viewer.display(), "Ivra Display")).id != 0; }, 30000)) {
        *error = "the viewer's main window is not shown";
        return view;
    }
    // The first device card's "Mirror" tile (window coordinates at scale 1): white, and filled with the
    // accent colour while it has the focus.
    const int tileX = page.x + 372, tileY = page.y + 292;
    auto tileFocused = [&] {
        const long p = PixelAt(viewer.display(), tileX, tileY);
        return p >= 0 && (p & 0xFF) > 0xC0 && (p >> 16) < 0x80;
    };
    if (!WaitUntil([&] { return PixelAt(viewer.display(), tileX, tileY) == 0xFFFFFF || tileFocused(); }, 20000)) {
        char text[80];
        std::snprintf(text, sizeof(text), "the device card is not drawn (%lx)", PixelAt(viewer.display(), tileX, tileY));
        *error = text;
        return view;
    }
    PressKeys(viewer.display(), page.id, {});
    bool focused = tileFocused();  // still focused from an earlier choice
    for (int presses = 0; presses < 30 && !focused; ++presses) {
        PressKeys(viewer.display(), 0, {XK_Tab});
        focused = WaitUntil(tileFocused, 1000);
    }
    if (!focused) {
        *error = "Tab never reached the Mirror tile";
        return view;
    }
    const size_t starts = Count(viewer.log(), "handleStartRdpMirrorConnection");
    PressKeys(viewer.display(), 0, {XK_Return});
    if (!WaitUntil([&] { return Count(viewer.log(), "handleStartRdpMirrorConnection") > starts; }, 10000)) {
        *error = "Return on the Mirror tile started no connection";
        return view;
    }
    if (!WaitUntil([&] { return (view = FindTopWindow(viewer.display(), "Ivra View Window")).id != 0; }, 60000))
        *error = "no viewer window";
    return view;
}

}  // namespace ivra_pair
