// Running a tool and taking what it prints: the program is started from an absolute path with an
// argument vector (never through a shell or the search path), its output is read through a pipe up to a
// size limit, and a tool that does not end within the time-out is killed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Platform::process {

struct CapturedRun {
    bool started = false;
    int startError = 0;      // a status code of process.h when it could not be started
    bool timedOut = false;   // killed at the time-out
    int exitCode = -1;       // the exit status, or 128 + signal
    bool truncated = false;  // the output went past the limit (the rest was read and discarded)
    std::string output;      // standard output (and standard error when asked for)
};

// Runs path with args (args[0] is the program's name) and the caller's environment, standard input from
// /dev/null; standard error goes to the output with mergeErrors, else to /dev/null.
CapturedRun RunCaptured(const std::string& path, const std::vector<std::string>& args, uint32_t timeoutMs,
                        size_t maxOutputBytes = 1u << 20, bool mergeErrors = false);

// The first of the folders that holds an executable file of that name, as an absolute path; empty when
// none does.
std::string FindProgramIn(const std::string& name, const std::vector<std::string>& folders);

}  // namespace Platform::process
