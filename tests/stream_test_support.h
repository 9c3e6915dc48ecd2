// What the stream tests share: running a program without a shell, the block pattern they put on screen
// and how close a decoded picture comes to it.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace stream_test {

namespace fs = std::filesystem;

struct Result {
    int status = -1;
    std::string out, err;
};

inline std::string ReadAll(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

inline bool HaveProgram(const char* name) {
    for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"})
        if (access((std::string(dir) + "/" + name).c_str(), X_OK) == 0) return true;
    return false;
}

// Runs a program with its arguments (no shell), its output kept in files of the folder.
inline Result RunProgram(const fs::path& dir, std::vector<std::string> args) {
    const fs::path out = dir / "run.out", err = dir / "run.err";
    const pid_t pid = fork();
    if (pid == 0) {
        const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(o, 1);
        dup2(e, 2);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    Result r;
    int status = 0;
    waitpid(pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = ReadAll(out);
    r.err = ReadAll(err);
    return r;
}

// The picture the tests put on screen: blocks of different colours, in the captured area's coordinates.
inline uint32_t PatternAt(int x, int y) {
    const int bx = x / 40, by = y / 40;
    return static_cast<uint32_t>(((bx * 37) & 0xFF) << 16 | ((by * 59) & 0xFF) << 8 | (((bx + by) * 23) & 0xFF));
}

// The peak signal-to-noise ratio in dB of a decoded picture (BGRA, width x height, as many bytes as
// that takes) against the pattern; 99 for an exact copy.
inline double PatternPsnr(const std::string& bgra, int width, int height) {
    double se = 0;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const uint32_t want = PatternAt(x, y);
            const unsigned char* p = reinterpret_cast<const unsigned char*>(bgra.data()) + (y * width + x) * 4;
            for (int c = 0; c < 3; ++c) {
                const double d = static_cast<double>(p[c]) - ((want >> (8 * c)) & 0xFF);
                se += d * d;
            }
        }
    }
    const double mse = se / (static_cast<double>(width) * height * 3);
    return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

}  // namespace stream_test
