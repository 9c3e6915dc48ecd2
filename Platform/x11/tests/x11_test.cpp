#include <gtest/gtest.h>

#include "Platform/x11/x11.h"

#include <cstdlib>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The server drops our connection (here: another client kills it, as a server that ends does): the process
// notes it and goes on; later calls on the dead connection fail instead of ending the program.
TEST(X11Test, LostConnectionDoesNotEndTheProcess) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display (DISPLAY is not set)";
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        Display* d = Platform::x11::OpenDisplay();
        if (!d) _exit(2);
        const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 10, 10, 0, 0, 0);
        XSync(d, False);
        Display* killer = XOpenDisplay(nullptr);
        if (!killer) _exit(3);
        XKillClient(killer, w);
        XSync(killer, False);
        XCloseDisplay(killer);
        XSync(d, False);  // the server has closed the connection: an I/O error
        XSync(d, False);  // and calls after it fail quietly
        XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 10, 10, 0, 0, 0);
        XFlush(d);
        _exit(Platform::x11::AnyConnectionLost() ? 0 : 4);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // This process's own connection is unaffected.
    Display* d = Platform::x11::OpenDisplay();
    ASSERT_NE(d, nullptr);
    XSync(d, False);
    XCloseDisplay(d);
    EXPECT_FALSE(Platform::x11::AnyConnectionLost());
}

}  // namespace
