// Tests that change the X screen: a lock on the screen shared by every process that uses the same X display,
// and a monitor layout of the test's own for the lifetime of an object.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace Platform::display {

namespace screen_lock_detail {
// The lock file of the X display that DISPLAY names, taken exclusively; -1 when it cannot be had within
// 100 seconds.
inline int TakeScreenLock() {
    const char* display = std::getenv("DISPLAY");
    std::string name = display ? display : "none";
    for (char& c : name) {
        if (c == '/' || c == ':' || c == '.') c = '_';
    }
    const std::string path = "/tmp/ivra-x11-screen-" + name + ".lock";
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return -1;
    // flock has no time-out: take it on a helper thread and give up after 100 seconds.
    auto taken = std::async(std::launch::async, [fd] { return ::flock(fd, LOCK_EX) == 0; });
    if (taken.wait_for(std::chrono::seconds(100)) != std::future_status::ready || !taken.get()) {
        std::thread([fut = std::move(taken)]() mutable { fut.wait(); }).detach();
        return -1;
    }
    return fd;
}
}  // namespace screen_lock_detail

// The X screen to this test alone, for tests that only need the lock.
class ScreenLock {
public:
    ScreenLock() : m_fd(screen_lock_detail::TakeScreenLock()) {}
    ~ScreenLock() {
        if (m_fd >= 0) ::close(m_fd);
    }
    ScreenLock(const ScreenLock&) = delete;
    ScreenLock& operator=(const ScreenLock&) = delete;
    bool Ok() const { return m_fd >= 0; }

private:
    int m_fd = -1;
};

// Replaces the monitor layout of the X screen for the lifetime of the object. It first takes the screen
// lock, so parallel tests never see each other's layouts; the first monitor takes over the screen's outputs,
// and every monitor is removed again at the end. (In the library ivra_platform_display_testing.)
class TestLayout {
public:
    struct Monitor {
        std::string name;
        int x = 0, y = 0, width = 0, height = 0;
        bool primary = false;
    };
    explicit TestLayout(const std::vector<Monitor>& monitors);
    ~TestLayout();
    TestLayout(const TestLayout&) = delete;
    TestLayout& operator=(const TestLayout&) = delete;
    bool Ok() const { return m_ok; }

private:
    std::vector<std::string> m_names;
    void* m_connection = nullptr;  // a Display*, kept open: the server drops its layout when its last client leaves
    int m_lockFd = -1;
    bool m_ok = false;
};

}  // namespace Platform::display
