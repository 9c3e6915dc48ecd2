// What tests of the X clipboard share: the skip without xclip (the other client of the tests), an X server of
// the test program's own, the screen to the test alone, the copies of that other client, and the clipboard
// taken back afterwards.
#pragma once

#include "Platform/clipboard/clipboard.h"
#include "Platform/display/tests/screen_layout.h"

#include <gtest/gtest.h>

#include "Subsystems/IvraVideo/tests/x11_capture_support.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace clipboard_test {

class ClipboardXTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::system("command -v xclip >/dev/null") != 0) GTEST_SKIP() << "xclip is not installed";
        // The clipboard is the X server's: a program of another test that owns it there (and takes it back)
        // would stand between the test and its xclip. The test works on a server of its own.
        if (ivra_capture_test::ProcessXServer().Name().empty()) GTEST_SKIP() << "Xvfb could not be started here";
        if (const char* display = std::getenv("DISPLAY")) m_oldDisplay = display;
        setenv("DISPLAY", ivra_capture_test::ProcessXServer().Name().c_str(), 1);
        m_lock = std::make_unique<Platform::display::ScreenLock>();
        ASSERT_TRUE(m_lock->Ok());
        m_x = XOpenDisplay(nullptr);
        ASSERT_NE(m_x, nullptr);
    }
    void TearDown() override {
        // Every xclip of the test ends with it (a copy it still serves, or one still on its way in).
        for (pid_t pid : m_xclips) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
        m_xclips.clear();
        if (m_x) XCloseDisplay(m_x);
        m_x = nullptr;
        if (m_lock) Platform::clipboard::WriteText("");
        if (!m_oldDisplay.empty()) setenv("DISPLAY", m_oldDisplay.c_str(), 1);
    }

    // Copies `data` with xclip, as another program would (`type` as its target, else text), and returns once
    // the X server has made that xclip the clipboard's owner. xclip runs in the foreground as a child of the
    // test, its output away from the test's own, and is ended in TearDown.
    void Copy(const std::string& data, const char* type = nullptr) {
        const Atom clipboard = XInternAtom(m_x, "CLIPBOARD", False);
        const Window before = XGetSelectionOwner(m_x, clipboard);
        // xclip takes the selection after it has read all of its input; wait for the server to show it. One
        // that ended without it (it could not reach the loaded server) is started again.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        int starts = 0, lastStatus = -1;
        pid_t pid = -1;
        Window owner = before;
        while ((owner == before || owner == 0) && std::chrono::steady_clock::now() < deadline) {
            if (pid < 0) {
                pid = StartXclip(data, type);
                ASSERT_GT(pid, 0);
                ++starts;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            owner = XGetSelectionOwner(m_x, clipboard);
            int status = 0;
            if ((owner == before || owner == 0) && ::waitpid(pid, &status, WNOHANG) == pid) {
                lastStatus = status;
                m_xclips.erase(std::find(m_xclips.begin(), m_xclips.end(), pid));
                pid = -1;
            }
        }
        ASSERT_TRUE(owner != before && owner != 0) << "xclip did not take the clipboard: owner before " << before
                                                   << ", now " << owner << ", " << starts
                                                   << " starts, last exit status " << lastStatus;
    }

    // Starts xclip in the foreground as a child of the test, `data` on its standard input.
    pid_t StartXclip(const std::string& data, const char* type) {
        std::vector<std::string> args = {"xclip", "-quiet", "-selection", "clipboard", "-i"};
        if (type) {
            args.push_back("-t");
            args.push_back(type);
        }
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        int in[2];
        if (::pipe2(in, O_CLOEXEC) != 0) return -1;
        const pid_t parent = ::getpid();
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);  // never outlives a test that crashed
            if (::getppid() != parent) ::_exit(127);
            ::dup2(in[0], 0);
            const int devnull = ::open("/dev/null", O_WRONLY);
            ::dup2(devnull, 1);
            ::dup2(devnull, 2);
            ::execvp("xclip", argv.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::signal(SIGPIPE, SIG_IGN);  // an xclip that ends early is seen by its exit, not by killing the test
        if (pid < 0) {
            ::close(in[1]);
            return -1;
        }
        m_xclips.push_back(pid);
        size_t written = 0;
        while (written < data.size()) {
            const ssize_t n = ::write(in[1], data.data() + written, data.size() - written);
            if (n <= 0) break;
            written += static_cast<size_t>(n);
        }
        ::close(in[1]);
        return pid;
    }

    std::unique_ptr<Platform::display::ScreenLock> m_lock;
    Display* m_x = nullptr;
    std::vector<pid_t> m_xclips;
    std::string m_oldDisplay;
};

}  // namespace clipboard_test
