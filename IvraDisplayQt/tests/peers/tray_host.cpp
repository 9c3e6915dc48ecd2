// A notification-area host for tests: owns _NET_SYSTEM_TRAY_S0 on the display that DISPLAY names, docks the
// icons that ask (the XEmbed system-tray protocol) and reports on standard output: "ready", then
// "docked 0x<window>" and "gone 0x<window>". It ends at the end of its standard input.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <set>

int main() {
    Display* d = XOpenDisplay(nullptr);
    if (!d) {
        std::printf("no display\n");
        return 1;
    }
    const int screen = DefaultScreen(d);
    const Window root = RootWindow(d, screen);
    const Window host = XCreateSimpleWindow(d, root, 0, 0, 240, 48, 0, 0, WhitePixel(d, screen));
    const Atom selection = XInternAtom(d, "_NET_SYSTEM_TRAY_S0", False);
    const Atom opcode = XInternAtom(d, "_NET_SYSTEM_TRAY_OPCODE", False);
    const Atom manager = XInternAtom(d, "MANAGER", False);
    const Atom orientation = XInternAtom(d, "_NET_SYSTEM_TRAY_ORIENTATION", False);
    const Atom xembed = XInternAtom(d, "_XEMBED", False);
    long horizontal = 0;
    XChangeProperty(d, host, orientation, XA_CARDINAL, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&horizontal), 1);
    XSelectInput(d, host, SubstructureNotifyMask | StructureNotifyMask);
    XMapWindow(d, host);
    XSetSelectionOwner(d, selection, host, CurrentTime);
    if (XGetSelectionOwner(d, selection) != host) {
        std::printf("not owner\n");
        return 1;
    }
    XClientMessageEvent announce{};
    announce.type = ClientMessage;
    announce.window = root;
    announce.message_type = manager;
    announce.format = 32;
    announce.data.l[0] = CurrentTime;
    announce.data.l[1] = long(selection);
    announce.data.l[2] = long(host);
    XSendEvent(d, root, False, StructureNotifyMask, reinterpret_cast<XEvent*>(&announce));
    XFlush(d);
    std::printf("ready\n");
    std::fflush(stdout);

    std::set<Window> icons;
    int x = 0;
    pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {0, POLLIN, 0}};
    for (;;) {
        while (XPending(d)) {
            XEvent e;
            XNextEvent(d, &e);
            if (e.type == ClientMessage && e.xclient.message_type == opcode && e.xclient.data.l[1] == 0) {
                const Window icon = Window(e.xclient.data.l[2]);
                if (icons.insert(icon).second) {
                    XSelectInput(d, icon, StructureNotifyMask);
                    XReparentWindow(d, icon, host, x, 0);
                    x += 24;
                    XResizeWindow(d, icon, 22, 22);
                    XMapRaised(d, icon);
                    XClientMessageEvent notify{};
                    notify.type = ClientMessage;
                    notify.window = icon;
                    notify.message_type = xembed;
                    notify.format = 32;
                    notify.data.l[0] = CurrentTime;
                    notify.data.l[1] = 0;  // XEMBED_EMBEDDED_NOTIFY
                    notify.data.l[3] = long(host);
                    notify.data.l[4] = 0;
                    XSendEvent(d, icon, False, NoEventMask, reinterpret_cast<XEvent*>(&notify));
                    XFlush(d);
                    std::printf("docked 0x%lx\n", icon);
                    std::fflush(stdout);
                }
            } else if (e.type == DestroyNotify && icons.erase(e.xdestroywindow.window)) {
                std::printf("gone 0x%lx\n", e.xdestroywindow.window);
                std::fflush(stdout);
            } else if (e.type == ReparentNotify && e.xreparent.parent != host && icons.erase(e.xreparent.window)) {
                std::printf("gone 0x%lx\n", e.xreparent.window);
                std::fflush(stdout);
            }
        }
        if (poll(fds, 2, 1000) < 0) continue;
        if (fds[1].revents) {
            char c[64];
            if (read(0, c, sizeof(c)) <= 0) break;
        }
    }
    XCloseDisplay(d);
    return 0;
}
