// ivra-session-launcher: see IvraDisplaySL.h.
#include "service-launcher/SystemParts.h"

#include <chrono>
#include <thread>

int main(int argc, char** argv) {
    using namespace IvraDisplaySL;
    std::unique_ptr<ServiceHost> host = MakeServiceHost();
    LogindConsoleSessions sessions;
    CapabilityProgramLauncher launcher;
    SessionLauncherService service(ServiceSystem{
        *host, sessions, launcher, [](uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }});
    return service.wmain(std::vector<std::string>(argv, argv + argc));
}
