#include "xtest_support.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xcomposite.h>

#include <set>

namespace ivra_viewer_test {

XTestInput::XTestInput() : m_display(XOpenDisplay(nullptr)) {}
XTestInput::~XTestInput() {
    if (m_display) XCloseDisplay(static_cast<Display*>(m_display));
}
void XTestInput::MoveTo(int x, int y) {
    XTestFakeMotionEvent(static_cast<Display*>(m_display), -1, x, y, CurrentTime);
    XFlush(static_cast<Display*>(m_display));
}
void XTestInput::Button(unsigned button, bool down) {
    XTestFakeButtonEvent(static_cast<Display*>(m_display), button, down ? True : False, CurrentTime);
    XFlush(static_cast<Display*>(m_display));
}
void XTestInput::Type(uint32_t keysym) {
    Display* d = static_cast<Display*>(m_display);
    const KeyCode code = XKeysymToKeycode(d, keysym);
    XTestFakeKeyEvent(d, code, True, CurrentTime);
    XTestFakeKeyEvent(d, code, False, CurrentTime);
    XFlush(d);
}
void XTestInput::Key(uint32_t keysym, bool down) {
    Display* d = static_cast<Display*>(m_display);
    XTestFakeKeyEvent(d, XKeysymToKeycode(d, keysym), down ? True : False, CurrentTime);
    XFlush(d);
}
void XTestInput::Sync() { XSync(static_cast<Display*>(m_display), False); }

bool XTestInput::GrabWindow(unsigned long window, int& width, int& height, std::vector<uint32_t>& pixels) {
    Display* d = static_cast<Display*>(m_display);
    static std::set<unsigned long> redirected;
    if (!redirected.count(window)) {
        XCompositeRedirectWindow(d, window, CompositeRedirectAutomatic);
        redirected.insert(window);
        XSync(d, False);
        return false;  // drawn into its own storage from the next frame on
    }
    XWindowAttributes a;
    if (!XGetWindowAttributes(d, window, &a) || a.map_state != IsViewable) return false;
    const Pixmap pm = XCompositeNameWindowPixmap(d, window);
    XImage* img = XGetImage(d, pm, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
    XFreePixmap(d, pm);
    if (!img) return false;
    width = a.width;
    height = a.height;
    pixels.resize(static_cast<size_t>(width) * height);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) pixels[static_cast<size_t>(y) * width + x] = 0xFF000000u | (XGetPixel(img, x, y) & 0xFFFFFFu);
    }
    XDestroyImage(img);
    return true;
}

}  // namespace ivra_viewer_test
