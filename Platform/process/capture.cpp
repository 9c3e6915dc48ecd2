#include "Platform/process/capture.h"

#include "Platform/process/process.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace Platform::process {

CapturedRun RunCaptured(const std::string& path, const std::vector<std::string>& args, uint32_t timeoutMs,
                        size_t maxOutputBytes, bool mergeErrors) {
    CapturedRun run;
    if (path.empty() || path[0] != '/') {
        run.startError = kErrorInvalidParameter;
        return run;
    }
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        run.startError = ErrorFromErrno(errno);
        return run;
    }
    std::vector<std::string> argStrings = args.empty() ? std::vector<std::string>{path} : args;
    std::vector<char*> argv;
    for (std::string& s : argStrings) argv.push_back(s.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    if (mergeErrors) {
        posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    } else {
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (rc != 0) {
        close(out[0]);
        run.startError = ErrorFromErrno(rc);
        return run;
    }
    run.started = true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    char buffer[16384];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            run.timedOut = true;
            break;
        }
        pollfd p{out[0], POLLIN, 0};
        const int r = poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) continue;
        const ssize_t got = read(out[0], buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;  // every writer has closed its end
        const size_t room = maxOutputBytes > run.output.size() ? maxOutputBytes - run.output.size() : 0;
        if (static_cast<size_t>(got) > room) run.truncated = true;
        run.output.append(buffer, std::min(room, static_cast<size_t>(got)));
    }
    close(out[0]);
    if (run.timedOut) kill(pid, SIGKILL);
    int status = 0;
    // Output closed before the deadline: the tool ends now, or it is killed at the deadline.
    for (;;) {
        const pid_t w = waitpid(pid, &status, run.timedOut ? 0 : WNOHANG);
        if (w == pid) break;
        if (w < 0 && errno != EINTR) return run;
        if (w == 0) {
            if (std::chrono::steady_clock::now() >= deadline) {
                run.timedOut = true;
                kill(pid, SIGKILL);
                continue;
            }
            usleep(2000);
        }
    }
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}

std::string FindProgramIn(const std::string& name, const std::vector<std::string>& folders) {
    if (name.empty() || name.find('/') != std::string::npos) return {};
    for (const std::string& folder : folders) {
        if (folder.empty() || folder[0] != '/') continue;
        const std::string path = folder + (folder.back() == '/' ? "" : "/") + name;
        struct stat st;
        if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0) return path;
    }
    return {};
}

}  // namespace Platform::process
