// What the tests of the auxiliary programs and drivers share: a private folder of the test (with the
// program's roots below it), waiting for a condition with a time-out, reading a file whole, and running a
// program with extra environment entries and its output in files.
#pragma once

#include "Platform/process/process.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace program_test {

inline std::string ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

// True once done() is; false when it is not within ms.
inline bool WaitUntil(const std::function<bool()>& done, int ms = 15000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
}

// A folder of the test's own under /tmp, removed with everything in it at the end (a program of the
// test that is still finishing a write gets a moment).
class TempFolder {
public:
    explicit TempFolder(const char* prefix) {
        std::string pattern = std::string("/tmp/") + prefix + "-XXXXXX";
        if (mkdtemp(pattern.data())) m_path = pattern;
    }
    ~TempFolder() {
        for (int attempt = 0; attempt < 20 && !m_path.empty(); ++attempt) {
            std::error_code ec;
            std::filesystem::remove_all(m_path, ec);
            if (!ec) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
};

// A folder of the test's own under which the program keeps its state and its runtime objects
// (IVRA_ROOT is <folder>/root, IVRA_RUNTIME_DIR <folder>/rt) for as long as the object lives.
class PrivateRoots : public TempFolder {
public:
    explicit PrivateRoots(const char* prefix) : TempFolder(prefix) {
        setenv("IVRA_ROOT", (Path() + "/root").c_str(), 1);
        setenv("IVRA_RUNTIME_DIR", (Path() + "/rt").c_str(), 1);
    }
    ~PrivateRoots() {
        unsetenv("IVRA_ROOT");
        unsetenv("IVRA_RUNTIME_DIR");
    }
};

// The sanitizer reports in a program's output (a sanitized build prints them on standard error: a data
// race, a thread that was never joined, a lock misuse...): empty when there are none, else the reports,
// cut to a readable size.
inline std::string SanitizerReports(const std::string& output, size_t limit = 20000) {
    std::string found;
    for (const char* mark : {"WARNING: ThreadSanitizer", "ERROR: AddressSanitizer", "ERROR: LeakSanitizer"}) {
        for (size_t at = output.find(mark); at != std::string::npos && found.size() < limit;
             at = output.find(mark, at + 1)) {
            size_t end = output.find("\n==================", at);
            end = end == std::string::npos ? output.size() : end;
            found += output.substr(at, std::min(end - at, limit)) + "\n";
        }
    }
    return found.size() > limit ? found.substr(0, limit) + "...\n" : found;
}

// Starts the program with args (args[0] its name) and extra "NAME=value" environment entries; standard
// output goes to outFile and standard error to errFile (the same file for both when errFile is empty).
inline pid_t StartProgram(const std::string& path, std::vector<std::string> args, const std::vector<std::string>& env,
                          const std::string& outFile, const std::string& errFile = std::string()) {
    const pid_t pid = fork();
    if (pid == 0) {
        const int out = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = errFile.empty() ? out : open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(out, 1);
        dup2(err, 2);
        for (const std::string& entry : env) putenv(strdup(entry.c_str()));
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(path.c_str(), argv.data());
        _exit(127);
    }
    return pid;
}

// Its exit code; -1 when it did not end within ms (it is killed then).
inline int FinishProgram(pid_t pid, uint32_t ms = 60000) {
    int code = -1;
    if (!Platform::process::WaitForExit(pid, ms, &code)) {
        kill(pid, SIGKILL);
        Platform::process::WaitForExit(pid, 5000);
        return -1;
    }
    return code;
}

inline int RunProgram(const std::string& path, std::vector<std::string> args, const std::vector<std::string>& env,
                      const std::string& outFile, const std::string& errFile = std::string(), uint32_t ms = 60000) {
    return FinishProgram(StartProgram(path, std::move(args), env, outFile, errFile), ms);
}

}  // namespace program_test
