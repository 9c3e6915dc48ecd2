// Starts ivra-devhost with a driver library for a test and stops it again.
#pragma once

#include "Platform/process/process.h"

#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace devhost_test {

class DevHostRunner {
public:
    // Starts the host and waits (at most 10 s) until it reports that its driver is ready.
    bool Start(const std::string& hostPath, const std::string& driverPath, const std::string& instanceId,
               const std::vector<std::string>& extraArgs = {}) {
        int fds[2];
        if (pipe(fds) != 0) return false;
        fcntl(fds[0], F_SETFD, FD_CLOEXEC);
        std::vector<std::string> args = {"ivra-devhost", "--driver", driverPath, "--instance", instanceId,
                                         "--ready-fd", std::to_string(fds[1])};
        args.insert(args.end(), extraArgs.begin(), extraArgs.end());
        m_pid = Platform::process::Spawn(hostPath, args);
        close(fds[1]);
        bool ready = false;
        if (m_pid > 0) {
            pollfd p{fds[0], POLLIN, 0};
            char buf[16] = {};
            ready = poll(&p, 1, 10000) == 1 && read(fds[0], buf, sizeof buf) > 0;
        }
        close(fds[0]);
        return ready;
    }
    // Stops the host (SIGTERM) and waits at most 10 s for it; true when it ended cleanly.
    bool Stop() {
        if (m_pid <= 0) return true;
        kill(m_pid, SIGTERM);
        int code = -1;
        const bool ended = Platform::process::WaitForExit(m_pid, 10000, &code);
        if (!ended) {
            kill(m_pid, SIGKILL);
            Platform::process::WaitForExit(m_pid, 10000);
        }
        m_pid = -1;
        return ended && code == 0;
    }
    ~DevHostRunner() { Stop(); }
    pid_t Pid() const { return m_pid; }

private:
    pid_t m_pid = -1;
};

}  // namespace devhost_test
