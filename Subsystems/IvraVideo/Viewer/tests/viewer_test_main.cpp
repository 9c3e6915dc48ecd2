// The viewer tests' program. Tests of the viewer windows get an X server of their own (a private Xvfb, so
// that no other test's pointer, keyboard focus or windows get in the way); the others run on the offscreen
// platform. Without Xvfb the window tests use $DISPLAY, and without that they skip.
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QGuiApplication>

#include <cstdlib>
#include <string>

namespace {

pid_t g_xvfb = -1;

bool NeedsDisplay(const std::string& filter) {
    return filter == "*" || filter.find("Window") != std::string::npos || filter.find("Lifetime") != std::string::npos;
}

// Starts Xvfb on a free display number and points DISPLAY at it; false when it cannot run.
bool StartPrivateXvfb() {
    int fds[2];
    if (pipe(fds) != 0) return false;
    const std::string fd = std::to_string(fds[1]);
    const char* argv[] = {"Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1920x1080x24", "-nolisten", "tcp",
                          "+extension", "RANDR", "+extension", "Composite", "-noreset", nullptr};
    g_xvfb = fork();
    if (g_xvfb == 0) {
        // The server goes with this process, also when a test crashes.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        close(fds[0]);
        const int null = open("/dev/null", O_WRONLY);
        if (null >= 0) dup2(null, 2);
        execvp("Xvfb", const_cast<char**>(argv));
        _exit(127);
    }
    close(fds[1]);
    if (g_xvfb < 0) {
        close(fds[0]);
        return false;
    }
    std::string number;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;  // written once the server listens
    close(fds[0]);
    if (number.empty()) {
        kill(g_xvfb, SIGTERM);
        waitpid(g_xvfb, nullptr, 0);
        g_xvfb = -1;
        return false;
    }
    ::setenv("DISPLAY", (":" + number).c_str(), 1);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    bool x = false;
    if (NeedsDisplay(::testing::GTEST_FLAG(filter))) {
        x = StartPrivateXvfb();
        if (!x) {
            const char* display = std::getenv("DISPLAY");
            x = display && *display;
        }
    }
    ::setenv("QT_QPA_PLATFORM", x ? "xcb" : "offscreen", 1);
#ifdef IVRA_VIEWER_TESTS_OPENGL
    // The OpenGL scene graph whatever the rasteriser (the present path would choose the software one on
    // a software rasteriser): what a machine with a GPU runs, drawn here by the software rasteriser.
    ::setenv("QT_QUICK_BACKEND", "opengl", 1);
#endif
    // Frames rendered on this thread: a test sees each one before it looks at the screen. With
    // --threaded-render-loop, on the scene graph's own render thread instead.
    bool threaded = false;
    for (int i = 1; i < argc; ++i) threaded = threaded || std::string(argv[i]) == "--threaded-render-loop";
    ::setenv("QSG_RENDER_LOOP", threaded ? "threaded" : "basic", threaded ? 1 : 0);
    int result;
    {
        QGuiApplication app(argc, argv);
        result = RUN_ALL_TESTS();
    }
    if (g_xvfb > 0) {
        kill(g_xvfb, SIGTERM);
        waitpid(g_xvfb, nullptr, 0);
    }
    return result;
}
