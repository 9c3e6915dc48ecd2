// The program's windows as a user meets them on an X server without a window manager: found by title,
// typed into through XTest, and looked at pixel by pixel.
#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace program_test {

// A mapped top-level window by its title (no window manager runs: a direct child of the root).
struct TopWindow {
    Window id = 0;
    int x = 0, y = 0, width = 0, height = 0;
};
// Every mapped top-level window of that title, bottom to top (a program's main window and its boxes), on an
// open connection; windows that go away meanwhile are passed over.
inline std::vector<TopWindow> TopWindowsTitled(Display* d, const std::string& title) {
    std::vector<TopWindow> found;
    Window root = DefaultRootWindow(d), parent = 0, *children = nullptr;
    unsigned int n = 0;
    const Atom netName = XInternAtom(d, "_NET_WM_NAME", False), utf8 = XInternAtom(d, "UTF8_STRING", False);
    if (XQueryTree(d, root, &root, &parent, &children, &n)) {
        for (unsigned int i = 0; i < n; ++i) {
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
            if (name == title) found.push_back({children[i], a.x, a.y, a.width, a.height});
        }
    }
    if (children) XFree(children);
    return found;
}
inline TopWindow FindTopWindow(Display* d, const std::string& title) {
    const std::vector<TopWindow> all = TopWindowsTitled(d, title);
    return all.empty() ? TopWindow() : all.front();
}
inline TopWindow FindTopWindow(const std::string& display, const std::string& title) {
    Display* d = XOpenDisplay(display.c_str());
    if (!d) return TopWindow();
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });  // windows come and go between calls
    const TopWindow found = FindTopWindow(d, title);
    XCloseDisplay(d);
    return found;
}

inline std::vector<TopWindow> TopWindowsTitled(const std::string& display, const std::string& title) {
    Display* d = XOpenDisplay(display.c_str());
    if (!d) return {};
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });  // windows come and go between calls
    const std::vector<TopWindow> found = TopWindowsTitled(d, title);
    XCloseDisplay(d);
    return found;
}
// One of them other than `except`; 0 when there is none.
inline Window OtherTopWindow(const std::string& display, const std::string& title, Window except) {
    for (const TopWindow& w : TopWindowsTitled(display, title))
        if (w.id != except) return w.id;
    return 0;
}

// Keys pressed and let go through XTest, into the window that has the keyboard focus (focus given first
// when not 0).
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

}  // namespace program_test
