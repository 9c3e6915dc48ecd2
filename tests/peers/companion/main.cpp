// ivra-companion-sim: a simulated companion device on loopback for manual runs and scripted tests.
//   ivra-companion-sim [--port P] [--name NAME] [--uuid UUID] [--seconds S] [--session] [--rounds N]
// Listens on 127.0.0.1:P (3840 by default; 0 picks a port), prints "port=N", serves every host link
// until S seconds have passed (default: until killed), then prints one line per packet type received.
// With --session it also plays the session side (device updates, frame decoding, a script of N rounds of
// touches, pencil strokes and keys) and ends with
//   frames=N decoded=N decode_errors=N width=W height=H keepalives=N touches=N pen=N keys=N
// and, with --probe X,Y, the colour of that pixel in the last decoded frame: probe=RRGGBB. --screen WxH
// sets the device's screen (1280x720 unless given).
#include "companion_device.h"
#include "companion_session.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    IvraTestPeers::CompanionBehaviour behaviour;
    IvraTestPeers::SessionScript script;
    int port = 3840;
    int seconds = 0;
    bool session = false;
    for (int i = 1; i < argc; ++i) {
        const bool hasValue = i + 1 < argc;
        if (!std::strcmp(argv[i], "--session")) session = true;
        else if (hasValue && !std::strcmp(argv[i], "--port")) port = std::atoi(argv[++i]);
        else if (hasValue && !std::strcmp(argv[i], "--name")) behaviour.name = argv[++i];
        else if (hasValue && !std::strcmp(argv[i], "--uuid")) behaviour.uuid = argv[++i];
        else if (hasValue && !std::strcmp(argv[i], "--seconds")) seconds = std::atoi(argv[++i]);
        else if (hasValue && !std::strcmp(argv[i], "--rounds")) script.rounds = std::atoi(argv[++i]);
        else if (hasValue && !std::strcmp(argv[i], "--probe") &&
                 std::sscanf(argv[i + 1], "%d,%d", &script.probeX, &script.probeY) == 2 && ++i) {
        } else if (hasValue && !std::strcmp(argv[i], "--screen") &&
                   std::sscanf(argv[i + 1], "%dx%d", &script.width, &script.height) == 2 && script.width > 0 &&
                   script.height > 0 && ++i) {
        }
        else {
            std::fprintf(stderr,
                         "usage: %s [--port P] [--name NAME] [--uuid UUID] [--seconds S] [--session] [--rounds N] "
                         "[--probe X,Y] [--screen WxH]\n",
                         argv[0]);
            return 2;
        }
    }
    std::unique_ptr<IvraTestPeers::CompanionSession> sessionSide;
    std::unique_ptr<IvraTestPeers::CompanionDevice> plain;
    IvraTestPeers::CompanionDevice* device;
    if (session) {
        sessionSide = std::make_unique<IvraTestPeers::CompanionSession>(behaviour, script);
        device = &sessionSide->device();
    } else {
        plain = std::make_unique<IvraTestPeers::CompanionDevice>(behaviour);
        device = plain.get();
    }
    const uint16_t bound = device->listen(static_cast<uint16_t>(port));
    if (!bound) {
        std::fprintf(stderr, "cannot listen on port %d\n", port);
        return 1;
    }
    std::printf("port=%u\n", bound);
    if (seconds <= 0)
        for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    std::map<uint32_t, int> counts;
    for (const auto& p : device->packets()) ++counts[p.type];
    for (const auto& [type, count] : counts) std::printf("type=%u count=%d\n", type, count);
    if (sessionSide) {
        sessionSide->stop();
        std::printf("frames=%llu decoded=%llu decode_errors=%llu width=%d height=%d keepalives=%llu touches=%llu pen=%llu keys=%llu\n",
                    (unsigned long long)sessionSide->framesReceived(), (unsigned long long)sessionSide->framesDecoded(),
                    (unsigned long long)sessionSide->decodeErrors(), sessionSide->decodedWidth(),
                    sessionSide->decodedHeight(), (unsigned long long)sessionSide->keepAlivesAnswered(),
                    (unsigned long long)sessionSide->touchesSent(), (unsigned long long)sessionSide->pensSent(),
                    (unsigned long long)sessionSide->keysSent());
        if (script.probeX >= 0) {
            const int64_t colour = sessionSide->probeColour();
            if (colour < 0) std::printf("probe=none\n");
            else std::printf("probe=%06llX\n", static_cast<unsigned long long>(colour));
        }
    }
    return 0;
}
