// Stands in for the program that the launchers start. It writes its arguments and working folder, one
// per line, to the file that IVRA_STUB_RECORD names, then stays for as long as IVRA_STUB_STAY_MS says
// (default: it ends at once).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>

int main(int argc, char** argv) {
    if (const char* record = getenv("IVRA_STUB_RECORD")) {
        const std::string tmp = std::string(record) + ".tmp";
        {
            std::ofstream f(tmp);
            for (int i = 0; i < argc; ++i) f << argv[i] << "\n";
            char cwd[4096] = {};
            f << "cwd=" << (getcwd(cwd, sizeof cwd) ? cwd : "") << "\n";
        }
        std::rename(tmp.c_str(), record);
    }
    if (const char* stay = getenv("IVRA_STUB_STAY_MS"))
        std::this_thread::sleep_for(std::chrono::milliseconds(atoi(stay)));
    return 0;
}
