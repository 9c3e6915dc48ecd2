#include <gtest/gtest.h>

#include "Platform/x11/x11.h"

#include <X11/extensions/XInput2.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>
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
        Display* other = Platform::x11::OpenDisplay();
        if (!other || Platform::x11::IsDead(d)) _exit(5);
        XSync(d, False);  // the server has closed the connection: an I/O error
        // That connection alone is dead; it is never called into again, and closing it does not talk to it.
        if (!Platform::x11::IsDead(d) || Platform::x11::IsDead(other) || !Platform::x11::IsDead(nullptr)) _exit(6);
        XSync(d, False);  // a call that slips through fails quietly
        XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 10, 10, 0, 0, 0);
        XFlush(d);
        Platform::x11::CloseDisplay(d);
        XSync(other, False);
        Platform::x11::CloseDisplay(other);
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
    Platform::x11::CloseDisplay(d);
    EXPECT_FALSE(Platform::x11::AnyConnectionLost());
}

// Threads that each open a connection, use the input extension on it for the first time and close it
// again, all at once: the last close of one must not pull the extension's state from under another.
TEST(X11Test, ConnectionsOpenedAndClosedOnManyThreadsAtOnce) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display (DISPLAY is not set)";
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&failures] {
            for (int i = 0; i < 40; ++i) {
                Display* d = Platform::x11::OpenDisplay();
                if (!d) {
                    ++failures;
                    return;
                }
                unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
                XISetMask(bits, XI_RawMotion);
                XIEventMask mask{XIAllMasterDevices, sizeof bits, bits};
                XISelectEvents(d, DefaultRootWindow(d), &mask, 1);
                XSync(d, False);
                Platform::x11::CloseDisplay(d);
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_FALSE(Platform::x11::AnyConnectionLost());
}

}  // namespace
