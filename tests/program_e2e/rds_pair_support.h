// What the two-program tests of `ivra` share besides the launch of the pair (ivra_pair_launch.h): the X
// probe (pictures, PSNR, pointer), the host's test client, typing text, and whether the viewer window
// shows the host.
//
// A target that includes this defines IVRA_PROGRAM_PATH and IVRA_RDS_XPROBE_PATH.
#pragma once

#include "tests/program_test_support.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

// Last: it brings the X headers, whose macros clash with names of other headers.
#include "tests/program_e2e/ivra_pair_launch.h"

namespace rds_pair {

using namespace ivra_pair;

// The output of a short run of the X probe (grab, psnr, move, type, pointer).
inline std::string Probe(const std::vector<std::string>& args, const std::string& outFile) {
    std::vector<std::string> all = {IVRA_RDS_XPROBE_PATH};
    all.insert(all.end(), args.begin(), args.end());
    if (program_test::RunProgram(IVRA_RDS_XPROBE_PATH, all, {}, outFile, std::string(), 20000) != 0) return {};
    return ReadFile(outFile);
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
