// A private X server per test (so layout changes never reach other tests) and an animated client of our
// own that paints the root window.
#pragma once

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace ivra_capture_test {

// Starts "Xvfb -displayfd" with a screen of the given size; Name() is empty when it could not start.
class PrivateXServer {
public:
    // extra: further arguments of the server ("-dpi", "96", ...).
    PrivateXServer(int width, int height, const std::vector<std::string>& extra = {}) {
        int fds[2];
        if (pipe(fds) != 0) return;
        const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
        const std::string fd = std::to_string(fds[1]);
        std::vector<std::string> args = {"Xvfb", "-displayfd", fd, "-screen", "0", screen, "-nolisten", "tcp",
                                         "-noreset", "+extension", "RANDR", "+extension", "MIT-SHM"};
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        // A child of its own that the kernel ends with the test process, even when that one crashes.
        const pid_t parent = getpid();
        m_pid = fork();
        if (m_pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (getppid() != parent) _exit(127);
            close(fds[0]);
            const int devnull = open("/dev/null", O_WRONLY);
            if (devnull >= 0) dup2(devnull, 2);
            execvp("Xvfb", argv.data());
            _exit(127);
        }
        close(fds[1]);
        if (m_pid < 0) {
            close(fds[0]);
            return;
        }
        std::string number;
        struct pollfd p{fds[0], POLLIN, 0};
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            if (poll(&p, 1, 200) > 0) {
                char c;
                const ssize_t n = read(fds[0], &c, 1);
                if (n <= 0 || c == '\n') break;
                number.push_back(c);
            }
        }
        close(fds[0]);
        if (!number.empty()) m_name = ":" + number;
    }
    ~PrivateXServer() {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            int status = 0;
            waitpid(m_pid, &status, 0);
        }
        if (!m_reservedLock.empty()) {
            unlink(m_reservedLock.c_str());
            unlink(("/tmp/.X11-unix/X" + m_name.substr(1)).c_str());
        }
    }
    const std::string& Name() const { return m_name; }
    // Ends the server at once, as a crash would. Its display number stays taken until this object goes:
    // the server's lock file names this process from before the kill on, so that no other test's server
    // starts under that name while the dead server's clients still try to connect to it again.
    void Kill() {
        if (m_pid <= 0) return;
        ReserveName();
        kill(m_pid, SIGKILL);
        int status = 0;
        waitpid(m_pid, &status, 0);
        m_pid = -1;
    }

private:
    void ReserveName() {
        if (m_name.size() < 2) return;
        const std::string lock = "/tmp/.X" + m_name.substr(1) + "-lock";
        const std::string temp = lock + ".reserved";
        char text[16];
        const int n = std::snprintf(text, sizeof(text), "%10d\n", static_cast<int>(getpid()));
        const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0444);
        if (fd < 0) return;
        const bool written = write(fd, text, static_cast<size_t>(n)) == n;
        close(fd);
        if (written && rename(temp.c_str(), lock.c_str()) == 0) {
            m_reservedLock = lock;
        } else {
            unlink(temp.c_str());
        }
    }

    pid_t m_pid = -1;
    std::string m_name;
    std::string m_reservedLock;
};

// One private 1920x1080 server for the whole test process, started on first use and ended when the process
// ends: for tests that share a test program with others and whose X connections the platform layer keeps
// open for the life of the process.
inline PrivateXServer& ProcessXServer() {
    static PrivateXServer server(1920, 1080);
    return server;
}

// Paints rectangles on the root window from its own connection.
class Painter {
public:
    explicit Painter(const std::string& display) {
        XInitThreads();
        XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
        XSetIOErrorHandler([](Display*) { return 0; });
        m_display = XOpenDisplay(display.c_str());
        if (m_display) XSetIOErrorExitHandler(m_display, [](Display*, void*) {}, nullptr);
        if (m_display) m_gc = XCreateGC(m_display, DefaultRootWindow(m_display), 0, nullptr);
    }
    ~Painter() {
        Stop();
        if (m_display) {
            XFreeGC(m_display, m_gc);
            XCloseDisplay(m_display);
        }
    }
    bool Ok() const { return m_display != nullptr; }
    Display* Dpy() const { return m_display; }

    void Fill(int x, int y, int w, int h, unsigned long rgb) {
        XSetForeground(m_display, m_gc, rgb);
        XFillRectangle(m_display, DefaultRootWindow(m_display), m_gc, x, y, static_cast<unsigned>(w),
                       static_cast<unsigned>(h));
        XSync(m_display, False);
    }
    // A bar that moves across the area every periodMs, painted every stepMs, until Stop.
    void Animate(int x, int y, int w, int h, int stepMs) {
        Stop();
        m_run = true;
        m_thread = std::thread([=, this] {
            int frame = 0;
            while (m_run.load()) {
                Fill(x, y, w, h, 0x202020);
                Fill(x + (frame * 7) % std::max(1, w - 20), y, 20, h, 0xF0F0F0);
                ++frame;
                std::this_thread::sleep_for(std::chrono::milliseconds(stepMs));
            }
        });
    }
    void Stop() {
        m_run = false;
        if (m_thread.joinable()) m_thread.join();
    }
    // A RandR monitor without outputs over an area of the screen (replaced when the name exists).
    bool SetMonitor(const char* name, int x, int y, int w, int h) {
        XRRMonitorInfo* m = XRRAllocateMonitor(m_display, 0);
        if (!m) return false;
        m->name = XInternAtom(m_display, name, False);
        XRRDeleteMonitor(m_display, DefaultRootWindow(m_display), m->name);
        m->x = x;
        m->y = y;
        m->width = w;
        m->height = h;
        m->mwidth = w / 4;
        m->mheight = h / 4;
        XRRSetMonitor(m_display, DefaultRootWindow(m_display), m);
        XRRFreeMonitors(m);
        XSync(m_display, False);
        return true;
    }

private:
    Display* m_display = nullptr;
    GC m_gc{};
    std::atomic<bool> m_run{false};
    std::thread m_thread;
};

}  // namespace ivra_capture_test
