// What the input layer's tests share: the X fixture (the screen to the test alone and a connection of its
// own), a pointer move, and this test program started again as a child.
#pragma once

#include "Platform/display/tests/screen_layout.h"
#include "Platform/input/input.h"

#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include "Platform/x11/x11.h"

#include <spawn.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

extern char** environ;

namespace input_test {

// Skips without a display; else holds the screen lock and a connection (m_display) for the test. A test
// that changes the input state undoes it in its TearDown before calling this one's.
class XInputTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display (DISPLAY is not set)";
        m_lock = std::make_unique<Platform::display::ScreenLock>();
        ASSERT_TRUE(m_lock->Ok());
        m_display = static_cast<Display*>(Platform::x11::OpenDisplay());
        ASSERT_NE(m_display, nullptr);
    }
    void TearDown() override {
        if (m_display) XCloseDisplay(m_display);
    }
    std::unique_ptr<Platform::display::ScreenLock> m_lock;
    Display* m_display = nullptr;
};

// A move of the pointer to (x, y) in absolute coordinates (0 to 65535 across the desktop).
inline Platform::input::Input MouseMove(int x, int y) {
    Platform::input::Input in;
    in.type = Platform::input::kInputMouse;
    in.mi.dx = x;
    in.mi.dy = y;
    in.mi.flags = Platform::input::kMouseMove | Platform::input::kMouseAbsolute;
    return in;
}

// Starts this test program again, its environment with one variable more (the child's part of a test
// reads it) and its standard output a pipe: the child's pid and in *readEnd the pipe's reading end; -1
// when it could not start.
inline pid_t SpawnSelf(const std::string& extraVariable, int* readEnd) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.push_back(extraVariable);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    int out[2];
    if (pipe(out) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    char self[] = "/proc/self/exe";
    char* argv[] = {self, nullptr};
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (rc != 0) {
        close(out[0]);
        return -1;
    }
    *readEnd = out[0];
    return pid;
}

}  // namespace input_test
