// Runs the openssl command line (no shell) and returns what it wrote to standard output.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace IvraTest {

inline bool RunOpenSsl(const std::vector<std::string>& args, std::string* out) {
    int fds[2];
    if (pipe(fds) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::vector<char*> argv;
    std::string program = "openssl";
    argv.push_back(program.data());
    std::vector<std::string> copy = args;
    for (std::string& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, "openssl", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        return false;
    }
    out->clear();
    char buf[4096];
    for (ssize_t n; (n = read(fds[0], buf, sizeof(buf))) > 0;) out->append(buf, size_t(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

inline std::string Hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// PBKDF2-HMAC-SHA512 by the command line, raw bytes.
inline bool OpenSslPbkdf2(const std::string& password, const std::string& salt, int iterations, int keyLength,
                          std::string* key) {
    return RunOpenSsl({"kdf", "-keylen", std::to_string(keyLength), "-kdfopt", "digest:SHA512", "-kdfopt",
                       "hexpass:" + Hex(password), "-kdfopt", "salt:" + salt, "-kdfopt",
                       "iter:" + std::to_string(iterations), "-binary", "PBKDF2"},
                      key);
}

}  // namespace IvraTest
