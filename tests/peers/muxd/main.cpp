// ivra-test-muxd: the test USB multiplexer as a process, with one simulated tablet plugged in.
//   ivra-test-muxd [--unix PATH] [--name NAME] [--screen WxH]
// Listens on loopback TCP (or on the UNIX socket PATH), prints "address=A" in the form of the program's
// "UsbMuxAddress" setting, and hands every Connect to the tablet, which plays the session side of a
// companion device (answers the host, decodes the frames it gets). Prints "tablet: decoding WxH frames"
// once the first frames decode; on SIGTERM, SIGINT or SIGHUP it unplugs the tablet, prints
// "frames=N decoded=N decode_errors=N" and ends.
#include "companion_session.h"
#include "test_multiplexer.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    std::string unixPath;
    IvraTestPeers::CompanionBehaviour behaviour;
    behaviour.name = "Demo Tablet";
    IvraTestPeers::SessionScript script;
    script.rounds = 0;  // no scripted touches: the tablet only shows what it is sent
    for (int i = 1; i < argc; ++i) {
        const bool value = i + 1 < argc;
        if (value && !std::strcmp(argv[i], "--unix")) unixPath = argv[++i];
        else if (value && !std::strcmp(argv[i], "--name")) behaviour.name = argv[++i];
        else if (value && !std::strcmp(argv[i], "--screen") &&
                 std::sscanf(argv[i + 1], "%dx%d", &script.width, &script.height) == 2 && script.width > 0 &&
                 script.height > 0 && script.width <= 8192 && script.height <= 8192) {
            ++i;
        } else {
            std::fprintf(stderr, "usage: %s [--unix PATH] [--name NAME] [--screen WxH]\n", argv[0]);
            return 2;
        }
    }
    // The stop signals are taken in this thread only (blocked before any other thread exists).
    sigset_t stops;
    sigemptyset(&stops);
    for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stops, s);
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);
    signal(SIGPIPE, SIG_IGN);

    IvraTestPeers::TestMultiplexer mux({});
    const std::string address = unixPath.empty() ? mux.listenTcp() : mux.listenUnix(unixPath);
    if (address.empty()) {
        std::fprintf(stderr, "cannot listen%s%s\n", unixPath.empty() ? "" : " on ", unixPath.c_str());
        return 1;
    }
    auto tablet = std::make_unique<IvraTestPeers::CompanionSession>(behaviour, script);
    IvraTestPeers::MuxDevice device;
    device.device = &tablet->device();
    mux.setDevices({device});
    std::printf("address=%s\n", address.c_str());

    bool told = false;
    const timespec tick{0, 500 * 1000 * 1000};
    while (sigtimedwait(&stops, nullptr, &tick) <= 0) {
        if (!told && tablet->framesDecoded() > 0) {
            std::printf("tablet: decoding %dx%d frames\n", tablet->decodedWidth(), tablet->decodedHeight());
            told = true;
        }
    }
    mux.setDevices({});
    tablet->stop();
    mux.stop();
    std::printf("frames=%llu decoded=%llu decode_errors=%llu\n", (unsigned long long)tablet->framesReceived(),
                (unsigned long long)tablet->framesDecoded(), (unsigned long long)tablet->decodeErrors());
    return 0;
}
