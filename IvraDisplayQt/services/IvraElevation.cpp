#include "IvraDisplayQt/services/IvraElevation.h"

#include "Platform/process/process.h"

#include <sys/stat.h>

namespace {
bool Startable(const std::string& program) {
    struct stat st;
    return !program.empty() && program[0] == '/' && stat(program.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           stat(IvraPkexecElevation::kPkexec, &st) == 0;
}

pid_t Spawn(const std::string& program, const std::vector<std::string>& arguments) {
    if (!Startable(program)) return -1;
    std::vector<std::string> argv = {IvraPkexecElevation::kPkexec, program};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return Platform::process::Spawn(IvraPkexecElevation::kPkexec, argv);
}
}  // namespace

bool IvraPkexecElevation::Start(const std::string& program, const std::vector<std::string>& arguments) {
    const pid_t pid = Spawn(program, arguments);
    if (pid <= 0) return false;
    Platform::process::ReapInBackground(pid);
    return true;
}

bool IvraPkexecElevation::Run(const std::string& program, const std::vector<std::string>& arguments) {
    const pid_t pid = Spawn(program, arguments);
    int code = -1;
    return pid > 0 && Platform::process::WaitForExit(pid, 0xFFFFFFFFu, &code) && code == 0;
}
