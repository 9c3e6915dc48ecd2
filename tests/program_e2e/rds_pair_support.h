// The parts of a two-program test of `ivra` that every such test uses: one PC (an X server of its own, the
// program's folders and the program), the X probe, and what a user does on an X display (find a window,
// press keys, read a pixel, close a window).
//
// A target that includes this defines IVRA_PROGRAM_PATH and IVRA_RDS_XPROBE_PATH.
#pragma once

#include "Subsystems/utility/IvraSettingsStore.h"
#include "Subsystems/utility/Ivra_ProtectedData.h"
#include "tests/program_test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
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

namespace rds_pair {

using program_test::ReadFile;
using program_test::WaitUntil;

// The account both PCs sign in to unless a test names another.
inline const char* const kEmail = "pair-owner@example.com";
inline const char* const kPassword = "Pair-Pa55word-k3Rv";

// The output of a short run of the X probe (grab, psnr, move, type, pointer).
inline std::string Probe(const std::vector<std::string>& args, const std::string& outFile) {
    std::vector<std::string> all = {IVRA_RDS_XPROBE_PATH};
    all.insert(all.end(), args.begin(), args.end());
    if (program_test::RunProgram(IVRA_RDS_XPROBE_PATH, all, {}, outFile, std::string(), 20000) != 0) return {};
    return ReadFile(outFile);
}

// A mapped top-level window by its title (no window manager runs: a direct child of the root).
struct TopWindow {
    Window id = 0;
    int x = 0, y = 0, width = 0, height = 0;
};
inline TopWindow FindTopWindow(const std::string& display, const std::string& title) {
    TopWindow found;
    Display* d = XOpenDisplay(display.c_str());
    if (!d) return found;
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });  // windows come and go between calls
    Window root = DefaultRootWindow(d), parent = 0, *children = nullptr;
    unsigned int n = 0;
    const Atom netName = XInternAtom(d, "_NET_WM_NAME", False), utf8 = XInternAtom(d, "UTF8_STRING", False);
    if (XQueryTree(d, root, &root, &parent, &children, &n)) {
        for (unsigned int i = 0; i < n && !found.id; ++i) {
            XWindowAttributes a;
            if (!XGetWindowAttributes(d, children[i], &a) || a.map_state != IsViewable) continue;
            Atom type;
            int format;
            unsigned long count, after;
            unsigned char* data = nullptr;
            std::string name;
            if (XGetWindowProperty(d, children[i], netName, 0, 1024, False, utf8, &type, &format, &count, &after, &data) ==
                    Success && data)
                name.assign(reinterpret_cast<char*>(data), count);
            if (data) XFree(data);
            if (name == title) found = {children[i], a.x, a.y, a.width, a.height};
        }
    }
    if (children) XFree(children);
    XCloseDisplay(d);
    return found;
}

// Keys pressed and let go through XTest, into the window that has the keyboard focus.
inline void PressKeys(const std::string& display, Window focus, const std::vector<KeySym>& keys) {
    Display* d = XOpenDisplay(display.c_str());
    if (!d) return;
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    if (focus) XSetInputFocus(d, focus, RevertToParent, CurrentTime);
    XSync(d, False);
    for (KeySym k : keys) {
        const KeyCode code = XKeysymToKeycode(d, k);
        XTestFakeKeyEvent(d, code, True, CurrentTime);
        XTestFakeKeyEvent(d, code, False, CurrentTime);
        XSync(d, False);
        std::this_thread::sleep_for(std::chrono::milliseconds(150));  // a user's pace between presses
    }
    XCloseDisplay(d);
}

// Text typed through XTest into the window that has the keyboard focus, with Shift held for the characters
// that need it (printable ASCII).
inline void TypeText(const std::string& display, const std::string& text) {
    Display* d = XOpenDisplay(display.c_str());
    if (!d) return;
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    const KeyCode shift = XKeysymToKeycode(d, XK_Shift_L);
    for (char c : text) {
        const KeySym sym = KeySym(static_cast<unsigned char>(c));
        const KeyCode code = XKeysymToKeycode(d, sym);
        if (!code) continue;
        int perCode = 0;
        KeySym* syms = XGetKeyboardMapping(d, code, 1, &perCode);
        const bool shifted = syms && perCode > 1 && syms[0] != sym && syms[1] == sym;
        if (syms) XFree(syms);
        if (shifted) XTestFakeKeyEvent(d, shift, True, CurrentTime);
        XTestFakeKeyEvent(d, code, True, CurrentTime);
        XTestFakeKeyEvent(d, code, False, CurrentTime);
        if (shifted) XTestFakeKeyEvent(d, shift, False, CurrentTime);
        XSync(d, False);
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
    }
    XCloseDisplay(d);
}

// The colour of one pixel of the screen (0xRRGGBB; -1 when it cannot be read).
inline long PixelAt(const std::string& display, int x, int y) {
    Display* d = XOpenDisplay(display.c_str());
    if (!d) return -1;
    XImage* image = XGetImage(d, DefaultRootWindow(d), x, y, 1, 1, AllPlanes, ZPixmap);
    const long pixel = image ? long(XGetPixel(image, 0, 0) & 0xFFFFFF) : -1;
    if (image) XDestroyImage(image);
    XCloseDisplay(d);
    return pixel;
}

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

inline std::string RectText(int x, int y, int w, int h) {
    return std::to_string(x) + "," + std::to_string(y) + "," + std::to_string(w) + "," + std::to_string(h);
}


// How often `what` occurs in the text.
inline size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// The last lines of the text.
inline std::string Tail(const std::string& text, int lines) {
    size_t at = text.size();
    for (int i = 0; i < lines && at > 0; ++i) at = text.rfind('\n', at - 1);
    return at == std::string::npos ? text : text.substr(at);
}

// The window `view` on the viewer's display shows the host's screen (PSNR of the window against the host
// display of hostWidth x hostHeight, at least 25 dB). The window paints on its own schedule (slowly on a
// loaded machine): compared until it matches. dir: where the pictures go.
inline bool ViewShowsTheHost(const Pc& host, int hostWidth, int hostHeight, const Pc& viewer, const TopWindow& view,
                             const std::string& dir, std::string* psnr, int ms = 40000) {
    return WaitUntil([&] {
        Probe({"grab", "--display", host.display(), "--rect", RectText(0, 0, hostWidth, hostHeight), "--out",
               dir + "/host.ppm"}, dir + "/g1");
        Probe({"grab", "--display", viewer.display(), "--rect", RectText(view.x, view.y, view.width, view.height),
               "--out", dir + "/viewer.ppm"}, dir + "/g2");
        const std::string out = Probe({"psnr", dir + "/viewer.ppm", dir + "/host.ppm"}, dir + "/psnr");
        const size_t at = out.find("psnr=");
        *psnr = at == std::string::npos ? std::string() : out.substr(at + 5);
        return !psnr->empty() && std::atof(psnr->c_str()) >= 25.0;
    }, ms);
}

}  // namespace rds_pair
