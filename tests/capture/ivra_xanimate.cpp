// ivra-xanimate: a full-screen animation on an X display for the capture benchmark.
//   ivra-xanimate --display :N --seconds S --fps F [--area WxH]
// Every frame repaints the whole root window (or, with --area, a W x H part of it at its top left, as a
// video playing in a window): a background that changes shade and moving bars.
#include <X11/Xlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

int main(int argc, char** argv) {
    std::string display;
    double seconds = 10;
    int fps = 60;
    int areaW = 0, areaH = 0;
    bool areaOk = true;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--display") display = argv[i + 1];
        else if (a == "--seconds") seconds = std::atof(argv[i + 1]);
        else if (a == "--fps") fps = std::atoi(argv[i + 1]);
        else if (a == "--area") areaOk = std::sscanf(argv[i + 1], "%dx%d", &areaW, &areaH) == 2 && areaW > 0 && areaH > 0;
    }
    if (display.empty() || fps < 1 || !(seconds > 0) || !areaOk) {
        std::fprintf(stderr, "usage: ivra-xanimate --display :N --seconds S --fps F [--area WxH]\n");
        return 2;
    }
    Display* d = XOpenDisplay(display.c_str());
    if (!d) {
        std::fprintf(stderr, "ivra-xanimate: cannot open %s\n", display.c_str());
        return 1;
    }
    const Window root = DefaultRootWindow(d);
    int w = DisplayWidth(d, DefaultScreen(d)), h = DisplayHeight(d, DefaultScreen(d));
    if (areaW > 0) {
        w = std::min(w, areaW);
        h = std::min(h, areaH);
    }
    GC gc = XCreateGC(d, root, 0, nullptr);
    const auto period = std::chrono::microseconds(1000000 / fps);
    const auto start = std::chrono::steady_clock::now();
    auto next = start;
    for (int frame = 0; std::chrono::steady_clock::now() - start < std::chrono::duration<double>(seconds); ++frame) {
        const unsigned shade = static_cast<unsigned>(frame * 3) & 0x7F;
        XSetForeground(d, gc, (shade << 16) | ((0x7F - shade) << 8) | 0x40);
        XFillRectangle(d, root, gc, 0, 0, static_cast<unsigned>(w), static_cast<unsigned>(h));
        for (int bar = 0; bar < 8; ++bar) {
            XSetForeground(d, gc, 0xFFFFFFu - static_cast<unsigned>(bar) * 0x202020u);
            const int x = (frame * 12 + bar * w / 8) % w;
            XFillRectangle(d, root, gc, x, 0, static_cast<unsigned>(w / 32), static_cast<unsigned>(h));
        }
        XSync(d, False);
        next += period;
        std::this_thread::sleep_until(next);
    }
    XFreeGC(d, gc);
    XCloseDisplay(d);
    return 0;
}
