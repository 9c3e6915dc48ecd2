// ivra-launch: see IvraLaunch.h.
#include "IvraLaunch/LinuxLauncherSystem.h"

#include <string>

int main(int argc, char** argv) {
    // The whole command line after the program's name.
    std::string commandLine;
    for (int i = 1; i < argc; ++i) commandLine += (i > 1 ? " " : "") + std::string(argv[i]);
    IvraLaunch::LinuxLauncherSystem system;
    IvraLaunch::Launcher launcher(system);
    return launcher.launcherMain(commandLine);
}
