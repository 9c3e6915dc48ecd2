// A child program with its standard input and output on pipes (standard error is passed through), read
// line by line with a time-out. The child is killed when the object goes.
#pragma once

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace IvraTest {

class ChildProcess {
public:
    // env: extra "NAME=value" entries over this process's environment. uid/gid: run as that user (root only).
    ChildProcess(const std::vector<std::string>& args, const std::vector<std::string>& env, int uid = -1,
                 int gid = -1) {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
        m_pid = fork();
        if (m_pid == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            for (const std::string& e : env) putenv(strdup(e.c_str()));
            if (gid >= 0 && setgid(gid) != 0) _exit(126);
            if (uid >= 0 && setuid(uid) != 0) _exit(126);
            std::vector<char*> argv;
            for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        m_in = in[1];
        m_out = out[0];
    }
    ~ChildProcess() {
        if (m_pid > 0 && !m_reaped) {
            ::kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        if (m_in >= 0) close(m_in);
        if (m_out >= 0) close(m_out);
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return m_pid; }

    // The next line without its line feed; empty when none came within the time.
    std::string readLine(int timeoutMs) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            const size_t nl = m_buffer.find('\n');
            if (nl != std::string::npos) {
                std::string line = m_buffer.substr(0, nl);
                m_buffer.erase(0, nl + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
            if (left <= 0 || m_out < 0) return {};
            pollfd p{m_out, POLLIN, 0};
            if (poll(&p, 1, int(left)) <= 0) continue;
            char chunk[4096];
            const ssize_t n = read(m_out, chunk, sizeof(chunk));
            if (n <= 0) {
                close(m_out);
                m_out = -1;
                return {};
            }
            m_buffer.append(chunk, size_t(n));
        }
    }
    // Reads lines until one contains text; false when none did within the time.
    bool waitForLine(const std::string& text, int timeoutMs, std::string* all = nullptr) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < deadline) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
            const std::string line = readLine(int(left));
            if (all) *all += line + "\n";
            if (line.find(text) != std::string::npos) return true;
            if (m_out < 0) return false;
        }
        return false;
    }
    void writeInput(const std::string& text) {
        if (m_in >= 0 && write(m_in, text.data(), text.size()) < 0) {
        }
    }
    void closeInput() {
        if (m_in >= 0) close(m_in);
        m_in = -1;
    }
    void kill(int sig) {
        if (m_pid > 0 && !m_reaped) ::kill(m_pid, sig);
    }
    // The exit status (128 + signal when killed by one); -1 when still running after the time.
    int wait(int timeoutMs) {
        if (m_reaped) return m_status;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            int status = 0;
            const pid_t r = waitpid(m_pid, &status, WNOHANG);
            if (r == m_pid) {
                m_reaped = true;
                m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                return m_status;
            }
            if (std::chrono::steady_clock::now() >= deadline) return -1;
            usleep(10 * 1000);
        }
    }

private:
    pid_t m_pid = -1;
    int m_in = -1, m_out = -1;
    bool m_reaped = false;
    int m_status = -1;
    std::string m_buffer;
};

}  // namespace IvraTest
