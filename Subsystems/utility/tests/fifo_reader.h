// Reading what a test peer writes into a FIFO, with a time-out.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <string>
#include <unistd.h>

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
