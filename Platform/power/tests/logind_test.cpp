// Power requests against a login manager on a bus of the test's own: a dbus-daemon started for the test,
// with a stand-in for logind's Inhibit call that hands out one end of a pipe per lock and sees it closed.
#include <gtest/gtest.h>

#include "Platform/power/power.h"

#include <dbus/dbus.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <poll.h>
#include <signal.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace Platform::power;

namespace {

class FakeLogind {
public:
    explicit FakeLogind(const std::string& address) {
        DBusError error;
        dbus_error_init(&error);
        m_bus = dbus_connection_open_private(address.c_str(), &error);
        if (!m_bus || !dbus_bus_register(m_bus, &error)) return;
        if (dbus_bus_request_name(m_bus, "org.freedesktop.login1", DBUS_NAME_FLAG_DO_NOT_QUEUE, &error) !=
            DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER)
            return;
        m_ok = true;
        m_thread = std::thread([this] { run(); });
    }
    ~FakeLogind() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
        if (m_bus) {
            dbus_connection_close(m_bus);
            dbus_connection_unref(m_bus);
        }
        for (int fd : m_readEnds) close(fd);
    }
    bool ok() const { return m_ok; }
    std::vector<std::string> locks() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_locks;
    }
    // How many of the handed-out locks are still held, waiting up to waitMs for each to be given back (the
    // bus daemon that passed the descriptor on may close its copy a moment later).
    int held(int waitMs = 0) {
        std::lock_guard<std::mutex> lock(m_mutex);
        int n = 0;
        for (int fd : m_readEnds) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, waitMs) == 0) ++n;  // no end of file yet
        }
        return n;
    }

private:
    void run() {
        while (!m_stop.load()) {
            dbus_connection_read_write(m_bus, 50);
            while (DBusMessage* m = dbus_connection_pop_message(m_bus)) {
                if (dbus_message_is_method_call(m, "org.freedesktop.login1.Manager", "Inhibit")) {
                    const char *what = nullptr, *who = nullptr, *why = nullptr, *mode = nullptr;
                    dbus_message_get_args(m, nullptr, DBUS_TYPE_STRING, &what, DBUS_TYPE_STRING, &who, DBUS_TYPE_STRING,
                                          &why, DBUS_TYPE_STRING, &mode, DBUS_TYPE_INVALID);
                    int pipeFds[2];
                    if (pipe(pipeFds) == 0) {
                        {
                            // Noted before the answer goes out, so the caller sees it once its call returns.
                            std::lock_guard<std::mutex> lock(m_mutex);
                            m_readEnds.push_back(pipeFds[0]);
                            m_locks.push_back(std::string(what ? what : "") + "/" + (who ? who : "") + "/" +
                                              (mode ? mode : ""));
                        }
                        DBusMessage* reply = dbus_message_new_method_return(m);
                        dbus_message_append_args(reply, DBUS_TYPE_UNIX_FD, &pipeFds[1], DBUS_TYPE_INVALID);
                        dbus_connection_send(m_bus, reply, nullptr);
                        dbus_connection_flush(m_bus);
                        dbus_message_unref(reply);
                        close(pipeFds[1]);
                    }
                }
                dbus_message_unref(m);
            }
        }
    }
    DBusConnection* m_bus = nullptr;
    bool m_ok = false;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    std::mutex m_mutex;
    std::vector<std::string> m_locks;
    std::vector<int> m_readEnds;
};

// A private dbus-daemon for this test; its address, or empty.
class PrivateBus {
public:
    PrivateBus() {
        int out[2];
        if (pipe(out) != 0) return;
        m_pid = fork();
        if (m_pid == 0) {
            dup2(out[1], 1);
            close(out[0]);
            execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--print-address", "--nopidfile",
                   static_cast<char*>(nullptr));
            _exit(127);
        }
        close(out[1]);
        char buffer[512] = {};
        size_t n = 0;
        pollfd p{out[0], POLLIN, 0};
        while (n < sizeof buffer - 1 && poll(&p, 1, 10000) > 0) {
            const ssize_t got = read(out[0], buffer + n, sizeof buffer - 1 - n);
            if (got <= 0) break;
            n += size_t(got);
            if (std::string(buffer).find('\n') != std::string::npos) break;
        }
        close(out[0]);
        m_address = std::string(buffer);
        if (!m_address.empty() && m_address.back() == '\n') m_address.pop_back();
    }
    ~PrivateBus() {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
        }
    }
    const std::string& address() const { return m_address; }

private:
    pid_t m_pid = -1;
    std::string m_address;
};

}  // namespace

TEST(PowerLogind, SleepAndIdleLocksAreTakenAndDropped) {
    PrivateBus bus;
    if (bus.address().empty()) GTEST_SKIP() << "dbus-daemon could not be started";
    FakeLogind logind(bus.address());
    ASSERT_TRUE(logind.ok());
    setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.address().c_str(), 1);
    unsetenv("DISPLAY");
    ReleaseAll();

    Result r = SetThreadExecutionState(ES_CONTINUOUS | ES_SYSTEM_REQUIRED);
    EXPECT_TRUE(r.sleepInhibited);
    EXPECT_FALSE(r.unserved);
    EXPECT_EQ(logind.locks(), (std::vector<std::string>{"sleep/Ivra Display/block"}));
    EXPECT_EQ(logind.held(), 1);
    // A repeated request keeps the one lock.
    SetThreadExecutionState(ES_CONTINUOUS | ES_SYSTEM_REQUIRED);
    EXPECT_EQ(logind.locks().size(), 1u);

    r = SetThreadExecutionState(ES_CONTINUOUS | ES_DISPLAY_REQUIRED);
    EXPECT_TRUE(r.idleInhibited);
    EXPECT_EQ(logind.locks().back(), "idle/Ivra Display/block");

    r = SetThreadExecutionState(ES_CONTINUOUS);
    EXPECT_FALSE(r.sleepInhibited);
    EXPECT_FALSE(r.idleInhibited);
    EXPECT_EQ(logind.held(5000), 0) << "every lock is given back";
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}
