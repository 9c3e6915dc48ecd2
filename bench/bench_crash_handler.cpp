// The crash handler's time from the signal to the record written (goal < 50 ms), measured by the handler
// itself in children that crash, against its peer: writing and syncing a file of the same size here.
#include "Platform/process/process.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

int main(int argc, char** argv) {
    const int runs = argc > 1 ? atoi(argv[1]) : 15;
    char tmpl[] = "/tmp/ivra-bench-crash-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    const std::string dir = tmpl;
    std::vector<double> handlerMs, peerMs;
    for (int i = 0; i < runs; ++i) {
        const std::string db = dir + "/db" + std::to_string(i), log = dir + "/log" + std::to_string(i);
        Platform::process::SpawnOptions o;
        o.closeStandardStreams = true;
        const pid_t pid = Platform::process::Spawn(IVRA_CRASH_CHILD_PATH, {"ivra-crash-child", db, log, "null"}, o);
        Platform::process::WaitForExit(pid, 20000, nullptr);
        for (const auto& e : fs::directory_iterator(db + "/pending")) {
            if (e.path().extension() != ".record") continue;
            std::ifstream in(e.path(), std::ios::binary);
            std::stringstream s;
            s << in.rdbuf();
            const std::string record = s.str();
            const size_t at = record.rfind("handler-ns ");
            if (at == std::string::npos) continue;
            handlerMs.push_back(atof(record.c_str() + at + 11) / 1e6);
            // The peer: the same bytes written and synced in one go.
            const auto t0 = std::chrono::steady_clock::now();
            const int fd = open((dir + "/peer").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (write(fd, record.data(), record.size()) < 0) return 1;
            fsync(fd);
            close(fd);
            peerMs.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        }
    }
    fs::remove_all(dir);
    if (handlerMs.empty()) {
        printf("no record was written\n");
        return 1;
    }
    std::sort(handlerMs.begin(), handlerMs.end());
    std::sort(peerMs.begin(), peerMs.end());
    const double h = handlerMs[handlerMs.size() / 2], p = peerMs[peerMs.size() / 2];
    printf("crash handler, signal to record written: median %.2f ms, max %.2f ms over %zu crashes (goal < 50 ms)\n", h,
           handlerMs.back(), handlerMs.size());
    printf("plain write+fsync of the same bytes: median %.2f ms; handler / plain write = %.2fx\n", p, p > 0 ? h / p : 0.0);
    return 0;
}
