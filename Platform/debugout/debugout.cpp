#include "Platform/debugout/debugout.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <unistd.h>

namespace Platform::debugout {

namespace {
std::mutex g_mutex;
std::function<void(std::string_view)> g_sink;

bool DebuggerAttached() {
    int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[4096];
    const ssize_t n = read(fd, buf, sizeof(buf) - 1);
    close(fd);
    if (n <= 0) return false;
    buf[n] = 0;
    const char* p = strstr(buf, "TracerPid:");
    return p && atoi(p + 10) != 0;
}

void WriteAll(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n <= 0) return;
        text.remove_prefix(size_t(n));
    }
}
}  // namespace

void Destination::Replace(std::function<void(std::string_view)> sink) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_sink = std::move(sink);
}

void Write(std::string_view utf8) {
    // The sink runs outside the lock: a sink that fails (a crash handler then writes more trace lines
    // on this thread) must not find the lock taken.
    std::function<void(std::string_view)> sink;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        sink = g_sink;
    }
    if (sink) {
        sink(utf8);
        return;
    }
    const char* dest = getenv("IVRA_DEBUG_OUTPUT");
    if (dest && *dest) {
        if (!strcmp(dest, "-") || !strcmp(dest, "stderr")) {
            WriteAll(2, utf8);
            return;
        }
        int fd = open(dest, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd >= 0) {
            WriteAll(fd, utf8);
            close(fd);
        }
        return;
    }
    static const bool attached = DebuggerAttached();
    if (attached) WriteAll(2, utf8);
}

}  // namespace Platform::debugout
