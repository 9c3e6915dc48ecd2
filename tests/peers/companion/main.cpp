// ivra-companion-sim: a simulated companion device on loopback for manual runs and scripted tests.
//   ivra-companion-sim [--port P] [--name NAME] [--uuid UUID] [--seconds S]
// Listens on 127.0.0.1:P (3840 by default; 0 picks a port), prints "port=N", serves every host link
// until S seconds have passed (default: until killed), then prints one line per packet type received.
#include "companion_device.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>

int main(int argc, char** argv) {
    IvraTestPeers::CompanionBehaviour behaviour;
    int port = 3840;
    int seconds = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--port")) port = std::atoi(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--name")) behaviour.name = argv[i + 1];
        else if (!std::strcmp(argv[i], "--uuid")) behaviour.uuid = argv[i + 1];
        else if (!std::strcmp(argv[i], "--seconds")) seconds = std::atoi(argv[i + 1]);
        else {
            std::fprintf(stderr, "usage: %s [--port P] [--name NAME] [--uuid UUID] [--seconds S]\n", argv[0]);
            return 2;
        }
    }
    IvraTestPeers::CompanionDevice device(behaviour);
    const uint16_t bound = device.listen(static_cast<uint16_t>(port));
    if (!bound) {
        std::fprintf(stderr, "cannot listen on port %d\n", port);
        return 1;
    }
    std::printf("port=%u\n", bound);
    std::fflush(stdout);
    if (seconds <= 0)
        for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    std::map<uint32_t, int> counts;
    for (const auto& p : device.packets()) ++counts[p.type];
    for (const auto& [type, count] : counts) std::printf("type=%u count=%d\n", type, count);
    return 0;
}
