// What tests of programs and users share: reading what a test peer writes into a FIFO, with a time-out,
// and running a piece of the test as an unprivileged user.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

// Everything written into the FIFO until its writer closes it; empty when nobody wrote within timeoutMs.
inline std::string ReadFifo(const std::string& path, int timeoutMs = 10000) {
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK);
    if (fd < 0) return {};
    std::string out;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) <= 0) break;
        char buf[512];
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return out;
}

// Runs fn as an unprivileged user (in a forked child, as nobody, when we are root) and returns its
// result: 200 when the child could not become that user, 201 when it did not end normally.
inline int RunAsOtherUser(const std::function<int()>& fn) {
    if (geteuid() != 0) return fn();
    const pid_t pid = fork();
    if (pid == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(200);
        _exit(fn());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 201;
}
