// Stands in for the program that the service starts. In the folder that IVRA_STUB_DIR names it writes
// "started-<pid>" (its arguments, working folder, display, session, service identity and capability
// bounding set, one per line), then waits on the service's shutdown semaphore and, once the service releases it,
// writes "released-<pid>" and ends by itself. When the file "exit-at-once" is in that folder it ends
// right after starting instead; with "open-late" it first writes "launched-<pid>" and waits a while before
// it opens the semaphore.
#include "Platform/sync/sync.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

void WriteFile(const std::string& path, const std::string& text) {
    {
        std::ofstream f(path + ".tmp");
        f << text;
    }
    std::rename((path + ".tmp").c_str(), path.c_str());
}

std::string Line(const char* name) {
    const char* v = getenv(name);
    return std::string(name) + "=" + (v ? v : "(unset)") + "\n";
}

}  // namespace

int main(int argc, char** argv) {
    const char* dir = getenv("IVRA_STUB_DIR");
    if (!dir) return 2;
    const std::string folder = dir;
    struct stat st;
    // "open-late": it says it runs, then takes a while before it opens the semaphore.
    if (stat((folder + "/open-late").c_str(), &st) == 0) {
        WriteFile(folder + "/launched-" + std::to_string(getpid()), "");
        usleep(700 * 1000);
    }
    std::string text = "argc=" + std::to_string(argc) + "\n";
    char cwd[4096] = {};
    text += std::string("cwd=") + (getcwd(cwd, sizeof cwd) ? cwd : "") + "\n";
    text += Line("DISPLAY") + Line("IVRA_SERVICE_IDENTITY") + Line("IVRA_SERVICE_NAME") + Line("XDG_SESSION_ID");
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("CapBnd:", 0) == 0) text += line + "\n";
    (void)argv;
    auto semaphore = Platform::sync::Semaphore::OpenNamed("Global\\IvraAppShutdown");
    text += std::string("semaphore=") + (semaphore ? "open" : "none") + "\n";
    const std::string pid = std::to_string(getpid());
    WriteFile(folder + "/started-" + pid, text);
    if (stat((folder + "/exit-at-once").c_str(), &st) == 0) return 0;
    if (!semaphore) return 3;
    // The service identity's instance closes itself when the service signals it.
    const int32_t r = semaphore->Wait(120000);
    WriteFile(folder + "/released-" + pid, r == Platform::sync::kWaitObject0 ? "released\n" : "timeout\n");
    return 0;
}
