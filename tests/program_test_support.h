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
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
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

// A child process with its standard input and output on pipes, driven one line at a time (the test
// peers that take commands, such as the test login manager).
class PipedChild {
public:
    bool Start(const std::string& path, std::vector<std::string> args) {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return false;
        m_pid = fork();
        if (m_pid == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(path.c_str(), argv.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        m_in = in[1];
        m_out = out[0];
        return m_pid > 0;
    }
    // Reads up to the next line, waiting at most ms.
    bool ReadLine(std::string* line, int ms = 10000) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            const size_t nl = m_buffer.find('\n');
            if (nl != std::string::npos) {
                *line = m_buffer.substr(0, nl);
                m_buffer.erase(0, nl + 1);
                return true;
            }
            const int left = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
            if (left <= 0) return false;
            pollfd p{m_out, POLLIN, 0};
            if (poll(&p, 1, left) <= 0) return false;
            char buf[256];
            const ssize_t n = read(m_out, buf, sizeof buf);
            if (n <= 0) return false;
            m_buffer.append(buf, static_cast<size_t>(n));
        }
    }
    bool Send(const std::string& line) {
        const std::string text = line + "\n";
        if (write(m_in, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return false;
        std::string answer;
        while (ReadLine(&answer))
            if (answer == "ok " + line) return true;
        return false;
    }
    void Stop(int signal = SIGTERM) {
        if (m_pid <= 0) return;
        kill(m_pid, signal);
        if (!Platform::process::WaitForExit(m_pid, 5000)) {
            kill(m_pid, SIGKILL);
            Platform::process::WaitForExit(m_pid, 5000);
        }
        m_pid = -1;
        close(m_in);
        close(m_out);
        m_buffer.clear();
    }
    ~PipedChild() { Stop(SIGKILL); }
    pid_t Pid() const { return m_pid; }

private:
    pid_t m_pid = -1;
    int m_in = -1, m_out = -1;
    std::string m_buffer;
};

// A socket of systemd's notification protocol, as NOTIFY_SOCKET names it to a service program.
class NotifySocket {
public:
    explicit NotifySocket(const std::string& path) {
        m_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        if (m_fd >= 0 && bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            close(m_fd);
            m_fd = -1;
        }
    }
    ~NotifySocket() {
        if (m_fd >= 0) close(m_fd);
    }
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;
    bool Bound() const { return m_fd >= 0; }
    // True once a message that holds wanted ("READY=1") arrives within ms.
    bool Receive(const std::string& wanted, int ms = 10000) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (m_fd >= 0 && std::chrono::steady_clock::now() < end) {
            pollfd p{m_fd, POLLIN, 0};
            if (poll(&p, 1, 200) <= 0) continue;
            char buf[512] = {};
            const ssize_t n = recv(m_fd, buf, sizeof buf - 1, 0);
            if (n > 0 && std::string(buf, static_cast<size_t>(n)).find(wanted) != std::string::npos) return true;
        }
        return false;
    }

private:
    int m_fd = -1;
};

}  // namespace program_test
