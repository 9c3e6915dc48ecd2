// ivra-display-guard: started by a driver host's display framework with the read end of a pipe. It
// keeps the list of RandR monitors and shared objects the host made; when the pipe ends (the host ended,
// also by a crash or a kill), it deletes the monitors still listed, gives the screen its size back and
// removes the shared objects, so nothing the host made is left behind.
#include "Platform/display/display.h"
#include "Platform/wdf/guard_protocol.h"
#include "Platform/wdf/xdesktop.h"
#include "Platform/x11/x11.h"

#include <X11/extensions/Xrandr.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

int main(int argc, char** argv) {
    int fd = -1;
    for (int i = 1; i + 1 < argc; ++i)
        if (strcmp(argv[i], "--fd") == 0) fd = atoi(argv[i + 1]);
    if (fd < 0) {
        fprintf(stderr, "usage: ivra-display-guard --fd FD\n");
        return 2;
    }
    // Only the end of the pipe ends the guard: a signal to the host's process group must not take it along.
    setsid();
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGTERM, SIG_IGN);
    signal(SIGINT, SIG_IGN);
    signal(SIGHUP, SIG_IGN);
    signal(SIGPIPE, SIG_IGN);

    std::set<std::string> monitors, objects;
    int width = 0, height = 0;
    std::string pending;
    char buf[4096];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(buf, static_cast<size_t>(n));
        size_t nl;
        while ((nl = pending.find('\n')) != std::string::npos) {
            const std::string line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            if (line.rfind("S ", 0) == 0) {
                sscanf(line.c_str() + 2, "%d %d", &width, &height);
            } else if (line.size() > 3 && line[2] == ' ') {
                const std::string name = line.substr(3);
                std::set<std::string>& set = line[0] == 'M' ? monitors : objects;
                if (line[1] == '+') set.insert(name);
                else set.erase(name);
            }
        }
    }
    for (const std::string& object : objects) shm_unlink(object.c_str());
    if (monitors.empty()) return 0;
    for (const std::string& name : monitors) Platform::display::RemoveVirtualTarget(name);
    Display* d = Platform::x11::OpenDisplay();
    if (!d) return 1;
    const Window root = DefaultRootWindow(d);
    std::vector<Atom> atoms;
    for (const std::string& name : monitors) {
        const Atom atom = XInternAtom(d, name.c_str(), False);
        atoms.push_back(atom);
        XRRDeleteMonitor(d, root, atom);
    }
    XSync(d, False);
    if (width > 0 && height > 0) Platform::wdf::xdesktop::ShrinkScreen(d, root, atoms, width, height);
    Platform::x11::CloseDisplay(d);
    return 0;
}
